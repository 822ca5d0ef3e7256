"""A cancel against a slow or stuck platform ends within the shutdown's grace.

The backup client cancels with SIGTERM and expects the module to end; one that
does not gets SIGKILL and leaves its lock behind. A shutdown waits for a
platform task that the run started (an export, a disk restore) at most 20 s
after the signal, the time of its status requests included, and holds the
signal off for the request that starts such a task at most as long. What the
platform may still write or read stays and is named in an Error; nothing else
of the run is left, and the lock's name is gone.

Each test prints the time from the signal to the end of the process.
"""
import shutil
import signal
import time

import pytest

from conftest import read_log, write_module_config
from module_runs import (ModuleRun, backup, backup_args, lock_path, restore_args, shared_files,
                         wait_for)

# The grace plus the margin of the handler's own bound: no cancel takes longer.
SHUTDOWN_BOUND = 30
CREATE = "/backup/createDiskBackup"
TASKS = "/tasks/get"


def tasks_of(sim, kind):
    return [t for t in sim.state()["tasks"] if t["kind"] == kind]


def polled(sim, kind, n=1):
    """The n-th task of `kind` has answered at least one status request."""
    return lambda: len(tasks_of(sim, kind)) >= n and tasks_of(sim, kind)[n - 1]["polls"] >= 1


def journalled(sim, suffix):
    return lambda: any(r["path"].endswith(suffix) for r in sim.journal())


def cancel(run, sig=signal.SIGTERM):
    """Signals the run; returns (exit status, output, seconds from the signal to the end)."""
    pid = run.pid
    start = time.monotonic()
    run.signal(sig)
    code, out = run.finish(timeout=SHUTDOWN_BOUND + 30)
    elapsed = time.monotonic() - start
    print("signal to exit: %.1f s" % elapsed)
    return code, out, elapsed, pid


def assert_ended(root, code, out, elapsed, pid, lock):
    log = read_log(root)
    left = lock.exists()
    if left:  # no later test sees this name
        lock.unlink()
    assert code == 17, out + log
    assert elapsed < SHUTDOWN_BOUND, log
    assert log.count("Module was terminated. PID: ") == 1, log
    assert "Info: Module was terminated. PID: %d\n" % pid in log
    assert not left, log
    return log


@pytest.fixture
def work(tmp_path):
    w = tmp_path / "work"
    w.mkdir()
    return w


def backup_with_a_second_export_that_never_ends(qv_root, sim, work, tmp_path):
    """A backup whose first disk's export has finished and whose second disk's
    export never does, once that one is polled; returns (run, its task id). The
    creation requests are held a moment so that the fault is in place when the
    second task is made."""
    sim.fault(CREATE, delay=1.5, count=2)
    run = ModuleRun(qv_root, backup_args(sim, work, "run1", "-1"), tmp_path / "run.out")
    wait_for(lambda: tasks_of(sim, "backup") and tasks_of(sim, "backup")[0]["done"],
             what="first export")
    sim.task_fault(task="backup", status="OK", polls=100000)
    wait_for(polled(sim, "backup", 2), what="poll of the second export")
    return run, tasks_of(sim, "backup")[1]["guid"]


def test_export_that_never_finishes_is_awaited_only_within_the_grace(qv_root, sim, work, tmp_path):
    # The first disk's export finishes and is listed; the second one's never
    # finishes.
    write_module_config(qv_root, sim)
    run, second = backup_with_a_second_export_that_never_ends(qv_root, sim, work, tmp_path)
    assert len(shared_files(sim)) == 1

    code, out, elapsed, pid = cancel(run)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, sim.vm_id))
    assert ": waiting at most " in log and " seconds for the export task %s to end." % second in log
    assert ("finish_pending_task(): the export task %s is still running; the platform may still "
            "write %s/backup-%d-%d-*.qcow2\n" % (second, sim.local_backup_path, sim.vm_id,
                                                 sim.data_disk_id)) in log, log
    assert shared_files(sim) == []  # the finished export is removed


def test_status_answers_slower_than_the_poll_still_end_within_the_grace(qv_root, sim, work,
                                                                        tmp_path):
    write_module_config(qv_root, sim, timeout="60")
    sim.task_fault(task="backup", status="OK", polls=100000)
    sim.fault(TASKS, delay=8, count=None)
    run = ModuleRun(qv_root, backup_args(sim, work, "run1", "-1"), tmp_path / "run.out")
    wait_for(journalled(sim, TASKS), what="first status answer")
    task = tasks_of(sim, "backup")[0]["guid"]

    code, out, elapsed, pid = cancel(run)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, sim.vm_id))
    assert "the export task %s is still running" % task in log
    assert shared_files(sim) == []


def test_unanswered_export_request_with_no_time_out_ends_within_the_bound(qv_root, sim, work,
                                                                          tmp_path):
    # timeout 0: no limit of its own on the request. The shutdown signal is
    # held off for it no longer than the grace.
    write_module_config(qv_root, sim, timeout="0")
    sim.fault(CREATE, delay=600)
    run = ModuleRun(qv_root, backup_args(sim, work, "run1", "-1"), tmp_path / "run.out")
    wait_for(journalled(sim, "/grid/addCustomBackupPath"), what="the request before the export")
    time.sleep(1)

    code, out, elapsed, pid = cancel(run)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, sim.vm_id))
    assert ("finish_pending_task(): the request that starts the export of %s/backup-%d-%d-*.qcow2 "
            "was answered with neither a task nor a refusal; an export may appear in %s\n"
            % (sim.local_backup_path, sim.vm_id, sim.boot_disk_id, sim.local_backup_path)) in log
    assert shared_files(sim) == []


@pytest.mark.parametrize("finishes", [False, True], ids=["still-running", "ends-within-grace"])
def test_restore_task_in_progress_keeps_its_image_until_it_ends(finishes, qv_root, sim, work,
                                                                tmp_path):
    write_module_config(qv_root, sim)
    done = backup(qv_root, sim, work, "rec1", "-1")
    assert done.returncode == 0, done.stdout
    restore_dir = tmp_path / "restore"
    restore_dir.mkdir()
    # The first disk restore ends a few polls after the signal, or never.
    sim.task_fault(task="restore", status="OK", polls=4 if finishes else 100000)
    run = ModuleRun(qv_root, restore_args(restore_dir, "rec1", work / "rec1.snap"),
                    tmp_path / "run.out")
    wait_for(polled(sim, "restore"), what="poll of the first disk restore")
    task = tasks_of(sim, "restore")[0]["guid"]
    placed = shared_files(sim)
    assert placed

    code, out, elapsed, pid = cancel(run)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, "rec1"))
    assert not (restore_dir / "rec1.rest").exists()
    if finishes:
        assert tasks_of(sim, "restore")[0]["done"]
        assert shared_files(sim) == []
        assert " stays in place" not in log
    else:
        image = next(r for r in sim.journal() if r["path"].endswith("/backup/restoreDiskFromBackup"))
        name = dict(image["fields"])["backupFile"]
        assert shared_files(sim) == [name]
        assert ("clean_up_after_deployment(): the image %s/%s stays in place: the restore task %s "
                "has not ended and may still read it\n" % (sim.local_backup_path, name, task)) in log
        (sim.local_backup_path / name).unlink()


def signal_then_cancel(run, first, second):
    """Sends `first`, then `second` a second later; one of them is SIGTERM. Returns
    (exit status, output, seconds from the SIGTERM to the end, pid)."""
    pid = run.pid
    run.signal(first)
    sent_first = time.monotonic()
    time.sleep(1)
    run.signal(second)
    sent_term = sent_first if first == signal.SIGTERM else time.monotonic()
    code, out = run.finish(timeout=SHUTDOWN_BOUND + 60)
    elapsed = time.monotonic() - sent_term
    print("SIGTERM to exit: %.1f s" % elapsed)
    return code, out, elapsed, pid


PAUSE_AND_CANCEL = [(signal.SIGTSTP, signal.SIGTERM), (signal.SIGTERM, signal.SIGTSTP)]
PAUSE_AND_CANCEL_IDS = ["pause-then-cancel", "cancel-then-pause"]


@pytest.mark.parametrize("first,second", PAUSE_AND_CANCEL, ids=PAUSE_AND_CANCEL_IDS)
def test_pause_during_an_unanswered_export_request_never_holds_the_cancel(first, second, qv_root,
                                                                         sim, work, tmp_path):
    # No SIGCONT comes: a cancel during a pause ends the run all the same.
    write_module_config(qv_root, sim, timeout="0")
    sim.fault(CREATE, delay=600)
    run = ModuleRun(qv_root, backup_args(sim, work, "run1", "-1"), tmp_path / "run.out")
    wait_for(journalled(sim, "/grid/addCustomBackupPath"), what="the request before the export")
    time.sleep(1)

    code, out, elapsed, pid = signal_then_cancel(run, first, second)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, sim.vm_id))
    assert ("the request that starts the export of %s/backup-%d-%d-*.qcow2 was answered with "
            "neither a task nor a refusal"
            % (sim.local_backup_path, sim.vm_id, sim.boot_disk_id)) in log
    assert shared_files(sim) == []


def test_pause_during_a_disk_restore_request_never_holds_the_cancel(qv_root, sim, work, tmp_path):
    write_module_config(qv_root, sim)
    done = backup(qv_root, sim, work, "rec1", "-1")
    assert done.returncode == 0, done.stdout
    write_module_config(qv_root, sim, timeout="0")
    restore_dir = tmp_path / "restore"
    restore_dir.mkdir()
    sim.fault("/backup/restoreDiskFromBackup", delay=600)
    run = ModuleRun(qv_root, restore_args(restore_dir, "rec1", work / "rec1.snap"),
                    tmp_path / "run.out")
    wait_for(lambda: shared_files(sim), what="the first placed image")
    time.sleep(1)

    code, out, elapsed, pid = signal_then_cancel(run, signal.SIGTSTP, signal.SIGTERM)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, "rec1"))
    placed = shared_files(sim)
    assert len(placed) == 1, placed
    assert ("clean_up_after_deployment(): the image %s/%s stays in place: the request to restore "
            "a disk from it was answered with neither a task nor a refusal"
            % (sim.local_backup_path, placed[0])) in log, log
    assert not (restore_dir / "rec1.rest").exists()
    (sim.local_backup_path / placed[0]).unlink()


def test_slow_logins_and_a_silent_status_keep_the_whole_shutdown_within_its_bound(
        qv_root, sim, work, tmp_path):
    # After the signal every login is answered only after 15 s and no status
    # at all: the wait's status request gets what is left of the grace, the
    # release's login its floor, and the run ends on its normal road.
    write_module_config(qv_root, sim, timeout="60")
    run, second = backup_with_a_second_export_that_never_ends(qv_root, sim, work, tmp_path)
    sim.fault("/v1/oauth/access_token", delay=15, count=None)
    sim.fault(TASKS, delay=600, count=None)

    code, out, elapsed, pid = cancel(run)

    log = assert_ended(qv_root, code, out, elapsed, pid, lock_path(qv_root, sim.vm_id))
    assert "the export task %s is still running" % second in log
    assert shared_files(sim) == [], log  # the finished export is removed
