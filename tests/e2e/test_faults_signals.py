"""SIGTERM and SIGINT at every phase of a VM backup and of a VM restore.

The real binary runs against the platform simulator and the qvfd stand-in. A
phase is held open with the simulator's delays and never-finishing tasks, the
stand-in's QVFD_FAKE_DELAY, or strace holding the module's file renames, and
the test signals the module once it is there. Whatever the phase: exit status
17, the termination line logged once, nothing of the run left in the shared
directory, and the resource lock gone (a next run on the same resource passes
the lock).

Two shutdowns are held on purpose: one whose main flow is stopped inside its
write of the verbose trace to standard error, one whose clean-up's login is
answered only after a minute, well within the configured request time-out
but far past the shutdown's grace. Both must end the same way as every phase
above, the second within the grace.
"""
import fcntl
import os
import platform
import select
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass, field

import pytest

from conftest import MODULE_BIN, read_log, run_module, write_module_config
from module_runs import (ModuleRun, backup, backup_args, lock_path, process_gone, restore_args,
                         shared_files, slow_renames, wait_for)

TOKEN = "/v1/oauth/access_token"


def backup_tasks(sim):
    return [t for t in sim.state()["tasks"] if t["kind"] == "backup"]


def restore_tasks(sim):
    return [t for t in sim.state()["tasks"] if t["kind"] == "restore"]


def assert_backup_not_refused(root, sim, work):
    """A next backup of the VM passes the resource lock: without an archive
    name it ends at that check (5), not at the lock (2)."""
    probe = run_module(root, "-1", "-b", sim.vm_id, "-d", work, "-m", "media1", "-T", "2")
    assert probe.returncode == 5, probe.stdout


@dataclass
class Case:
    """A backup or restore run held at one phase: `arm` prepares the platform
    before the start, `reach` waits (and steers) until the run is in the phase."""
    operation: str                  # "backup" or "restore"
    reach: object
    arm: object = None
    incremental: bool = False
    env: dict = field(default_factory=dict)
    wrapper: tuple = ()


def reach_log(text):
    return lambda c: wait_for(lambda: c.run.log_has(text), what=repr(text))


def reach_task_polled(tasks, n=1):
    return lambda c: wait_for(lambda: len(tasks(c.sim)) >= n and tasks(c.sim)[n - 1]["polls"] >= 1,
                              what="poll of task %d" % n)


def reach_later_export(c):
    # The first export finishes and is listed; the second disk's task is made
    # one that finishes only during the shutdown (its creation request is
    # held 1.5 s for this).
    wait_for(lambda: backup_tasks(c.sim) and backup_tasks(c.sim)[0]["done"], what="first export")
    c.sim.task_fault(task="backup", status="OK", polls=3)
    reach_task_polled(backup_tasks, 2)(c)
    assert shared_files(c.sim), "the first export is not in the shared directory"


def reach_qvfd(c):
    wait_for(c.run.qvfd_pid, what="qvfd pid line")


def reach_release(c):
    # Once qvfd runs, the next token request (the release's login) is held.
    qvfd = wait_for(c.run.qvfd_pid, what="qvfd pid line")
    c.sim.fault(TOKEN, delay=6)
    wait_for(lambda: process_gone(qvfd), what="end of qvfd")
    time.sleep(0.5)
    assert shared_files(c.sim), "the exports are gone before the release"


def reach_restore_placement(c):
    # The first data disk is created, then its image is moved (renames held 1.5 s).
    wait_for(lambda: any(r["path"].endswith("/disks/create") for r in c.sim.journal()),
             what="data disk creation")
    time.sleep(0.3)


CASES = {
    "backup-before-login": Case("backup", reach_log("Copy name: "),
                                arm=lambda sim: sim.fault(TOKEN, delay=6)),
    # The export in progress finishes during the shutdown, which waits for it
    # and removes its file.
    "backup-export-wait-first-disk": Case(
        "backup", reach_task_polled(backup_tasks),
        arm=lambda sim: sim.task_fault(task="backup", status="OK", polls=3)),
    "backup-export-wait-later-disk": Case(
        "backup", reach_later_export,
        arm=lambda sim: sim.fault("/backup/createDiskBackup", delay=1.5, count=2)),
    "backup-increment-move": Case("backup", reach_log("Calculation increment"), incremental=True,
                                  wrapper=tuple(slow_renames())),
    "backup-qvfd": Case("backup", reach_qvfd, env={"QVFD_FAKE_DELAY": "0.05"}),
    "backup-release": Case("backup", reach_release, env={"QVFD_FAKE_DELAY": "0.003"}),
    "restore-qvfd": Case("restore", reach_qvfd, env={"QVFD_FAKE_DELAY": "0.05"}),
    "restore-placement": Case("restore", reach_restore_placement, wrapper=tuple(slow_renames())),
    # The disk restore in progress ends during the shutdown, which waits for
    # it before it removes the image.
    "restore-disk-restore-poll": Case(
        "restore", reach_task_polled(restore_tasks),
        arm=lambda sim: sim.task_fault(task="restore", status="OK", polls=4)),
}


class Ctx:
    pass


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("name", list(CASES))
def test_signal_at_each_phase_ends_with_17_and_leaves_nothing_behind(name, sig, qv_root, sim,
                                                                     tmp_path):
    case = CASES[name]
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    c = Ctx()
    c.sim = sim

    if case.operation == "backup":
        args = backup_args(sim, work, "run1", "-1")
        if case.incremental:
            assert backup(qv_root, sim, work, "base", "-1").returncode == 0
            shutil.copy(work / "base.snap", work / "ref.snap")
            args = backup_args(sim, work, "run1", "-2", "-s", work / "ref.snap")
    else:
        done = backup(qv_root, sim, work, "rec1", "-1")
        assert done.returncode == 0, done.stdout
        restore_dir = tmp_path / "restore"
        restore_dir.mkdir()
        args = restore_args(restore_dir, "rec1", work / "rec1.snap")
    assert shared_files(sim) == []

    if case.arm:
        case.arm(sim)
    c.run = ModuleRun(qv_root, args, tmp_path / "run.out", env=case.env, wrapper=case.wrapper)
    pid = c.run.pid
    case.reach(c)
    qvfd = c.run.qvfd_pid()
    c.run.signal(sig)
    code, out = c.run.finish()

    assert code == 17, out
    log = read_log(qv_root)
    assert log.count("Module was terminated. PID: ") == 1, log
    assert "Info: Module was terminated. PID: %d\n" % pid in log
    if qvfd is not None:
        assert wait_for(lambda: process_gone(qvfd), timeout=5, what="end of qvfd")
    sim.clear_faults()
    time.sleep(0.2)  # a held request may still be answered by the platform
    # A task the run had started was waited for: no export appears later, and
    # no image was removed while the platform read it.
    assert all(t["done"] for t in backup_tasks(sim) + restore_tasks(sim)), sim.state()["tasks"]
    assert shared_files(sim) == [], out
    assert "MAIN ARCHIVE FILENAME:" not in out

    # The lock is gone: a next run on the same resource gets past it to its
    # own next check (no archive name: 5; no snapshot: the unpack error).
    if case.operation == "backup":
        assert_backup_not_refused(qv_root, sim, work)
    else:
        assert not restore_dir.exists() or not any(
            p.name.startswith("rec1") for p in restore_dir.iterdir()), list(restore_dir.iterdir())
        probe = run_module(qv_root, "-r", "rec1", "-d", tmp_path / "probe", "-m", "media1",
                           "-T", "2", "-e", "last:true")
        assert "Unable to unpack snapshot file: " in probe.stdout, probe.stdout


# ---- a held shutdown ------------------------------------------------------

WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}.get(platform.machine())
PIPE_PAGE = 4096


def blocked_syscall(pid):
    """(number, first argument) of the system call the main thread of `pid` is
    blocked in; None while it runs or once it has gone."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        return None
    if len(fields) < 2 or fields[0] in ("running", "-1"):
        return None
    return int(fields[0]), int(fields[1], 16)


class HeldStderr:
    """The standard error of a module run: a pipe of one page that a thread
    drains until the test holds it; the test then fills it up so that the
    module's next write to standard error blocks."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe()
        fcntl.fcntl(self.write_fd, fcntl.F_SETPIPE_SZ, PIPE_PAGE)
        # The test's own, non-blocking way in: a second open of the pipe, so
        # the module's descriptor stays blocking.
        self._filler = os.open("/proc/self/fd/%d" % self.write_fd, os.O_WRONLY | os.O_NONBLOCK)
        self._draining = threading.Event()
        self._draining.set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while not self._stop.is_set():
            if not self._draining.is_set():
                time.sleep(0.02)
            elif select.select([self.read_fd], [], [], 0.05)[0] and not os.read(self.read_fd, 65536):
                return

    def started(self):
        """Call once the module runs: the test's copy of the module's end goes."""
        os.close(self.write_fd)
        self.write_fd = None

    def hold(self):
        self._draining.clear()
        time.sleep(0.2)  # a read under way ends
        for size in (PIPE_PAGE, 512, 64, 8, 1):
            try:
                while True:
                    os.write(self._filler, b"#" * size)
            except BlockingIOError:
                pass

    def release(self):
        self._draining.set()

    def close(self):
        self._stop.set()
        self._thread.join()
        for fd in (self._filler, self.read_fd, self.write_fd):
            if fd is not None:
                os.close(fd)


def test_sigterm_while_the_verbose_trace_write_is_held_ends_with_17(qv_root, sim, tmp_path):
    """The main flow is stopped inside its write of the REST client's trace to
    standard error; the clean-up writes that trace too and must not wait for it."""
    if WRITE_SYSCALL is None:
        pytest.skip("number of write(2) unknown on " + platform.machine())
    write_module_config(qv_root, sim, curl_verbose="")
    work = tmp_path / "work"
    work.mkdir()
    out_file = tmp_path / "run.out"
    lock = lock_path(qv_root, sim.vm_id)
    stderr = HeldStderr()
    proc = code = None
    try:
        with open(out_file, "w") as out:
            proc = subprocess.Popen([str(MODULE_BIN), *map(str, backup_args(sim, work, "run1", "-1"))],
                                    env=dict(os.environ, QORVANE_ROOT=str(qv_root),
                                             QVFD_FAKE_DELAY="0.005"),
                                    stdout=out, stderr=stderr.write_fd, stdin=subprocess.DEVNULL,
                                    start_new_session=True)
        stderr.started()
        # While qvfd packs both exports the test holds standard error: the
        # release's login after qvfd is the next request, and its trace blocks.
        wait_for(lambda: "QVFD PID: " in out_file.read_text(), what="qvfd pid line")
        stderr.hold()
        wait_for(lambda: blocked_syscall(proc.pid) == (WRITE_SYSCALL, 2), timeout=15,
                 what="main thread blocked writing standard error")
        assert len(shared_files(sim)) == 2
        assert lock.exists()
        proc.send_signal(signal.SIGTERM)
        try:  # the handler takes the main thread out of its write
            wait_for(lambda: blocked_syscall(proc.pid) != (WRITE_SYSCALL, 2), timeout=2,
                     what="signal handled")
        except AssertionError:
            pass
        stderr.release()
        try:
            code = proc.wait(30)
        except subprocess.TimeoutExpired:
            pass
    finally:
        if proc is not None and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        stderr.close()
        left = lock.exists()
        if left:  # no other test sees this name
            lock.unlink()

    log = read_log(qv_root)
    assert code is not None, "still running 30 s after SIGTERM:\n" + log
    assert code == 17, log
    assert log.count("Module was terminated. PID: ") == 1, log
    assert "Info: Module was terminated. PID: %d\n" % proc.pid in log
    assert not left
    assert shared_files(sim) == []
    assert_backup_not_refused(qv_root, sim, work)


# The clean-up's login is answered after this many seconds: within the
# configured time-out, far past the shutdown's grace.
SLOW_LOGIN = 70


def test_clean_up_whose_login_outlasts_the_grace_ends_within_it_and_removes_the_exports(
        qv_root, sim, tmp_path):
    write_module_config(qv_root, sim, timeout="120")
    work = tmp_path / "work"
    work.mkdir()
    c = Ctx()
    c.sim = sim
    # Held while qvfd runs: both exports are listed, and the clean-up's one
    # request is its login.
    c.run = ModuleRun(qv_root, backup_args(sim, work, "run1", "-1"), tmp_path / "run.out",
                      env={"QVFD_FAKE_DELAY": "0.05"})
    pid = c.run.pid
    reach_qvfd(c)
    assert len(shared_files(sim)) == 2
    lock = lock_path(qv_root, sim.vm_id)
    assert lock.exists()
    sim.fault(TOKEN, delay=SLOW_LOGIN, count=None)
    start = time.monotonic()
    c.run.signal(signal.SIGTERM)
    code, out = c.run.finish(timeout=SLOW_LOGIN + 60)
    elapsed = time.monotonic() - start
    print("signal to exit: %.1f s" % elapsed)
    sim.clear_faults()
    left = lock.exists()
    if left:  # no other test sees this name
        lock.unlink()

    log = read_log(qv_root)
    assert code == 17, out
    assert elapsed < 30, log  # the grace and the margin of the handler's bound
    assert not left, log
    assert log.count("Module was terminated. PID: ") == 1, log
    assert "Info: Module was terminated. PID: %d\n" % pid in log
    # Without its login the shutdown's release still removes this run's
    # finished exports: no later call would.
    assert shared_files(sim) == []
    assert_backup_not_refused(qv_root, sim, work)
