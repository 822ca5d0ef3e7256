"""SIGTERM and SIGINT at every phase of a VM backup and of a VM restore.

The real binary runs against the platform simulator and the qvfd stand-in. A
phase is held open with the simulator's delays and never-finishing tasks, the
stand-in's QVFD_FAKE_DELAY, or strace holding the module's file renames, and
the test signals the module once it is there. Whatever the phase: exit status
17, the termination line logged once, nothing of the run left in the shared
directory, and the resource lock gone (a next run on the same resource passes
the lock).
"""
import shutil
import signal
import time
from dataclasses import dataclass, field

import pytest

from conftest import read_log, run_module, write_module_config
from module_runs import (ModuleRun, backup, backup_args, process_gone, restore_args,
                         shared_files, slow_renames, wait_for)

TOKEN = "/v1/oauth/access_token"


def backup_tasks(sim):
    return [t for t in sim.state()["tasks"] if t["kind"] == "backup"]


def restore_tasks(sim):
    return [t for t in sim.state()["tasks"] if t["kind"] == "restore"]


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
    # one that never finishes (its creation request is held 1.5 s for this).
    wait_for(lambda: backup_tasks(c.sim) and backup_tasks(c.sim)[0]["done"], what="first export")
    c.sim.task_fault(task="backup", status="OK", polls=1000)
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
    "backup-export-wait-first-disk": Case(
        "backup", reach_task_polled(backup_tasks),
        arm=lambda sim: sim.task_fault(task="backup", status="OK", polls=1000)),
    "backup-export-wait-later-disk": Case(
        "backup", reach_later_export,
        arm=lambda sim: sim.fault("/backup/createDiskBackup", delay=1.5, count=2)),
    "backup-increment-move": Case("backup", reach_log("Calculation increment"), incremental=True,
                                  wrapper=tuple(slow_renames())),
    "backup-qvfd": Case("backup", reach_qvfd, env={"QVFD_FAKE_DELAY": "0.05"}),
    "backup-release": Case("backup", reach_release, env={"QVFD_FAKE_DELAY": "0.003"}),
    "restore-qvfd": Case("restore", reach_qvfd, env={"QVFD_FAKE_DELAY": "0.05"}),
    "restore-placement": Case("restore", reach_restore_placement, wrapper=tuple(slow_renames())),
    "restore-disk-restore-poll": Case(
        "restore", reach_task_polled(restore_tasks),
        arm=lambda sim: sim.task_fault(task="restore", status="OK", polls=1000)),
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
    assert shared_files(sim) == [], out
    assert "MAIN ARCHIVE FILENAME:" not in out

    # The lock is gone: a next run on the same resource gets past it to its
    # own next check (no archive name: 5; no snapshot: the unpack error).
    if case.operation == "backup":
        probe = run_module(qv_root, "-1", "-b", sim.vm_id, "-d", work, "-m", "media1", "-T", "2")
        assert probe.returncode == 5, probe.stdout
    else:
        assert not restore_dir.exists() or not any(
            p.name.startswith("rec1") for p in restore_dir.iterdir()), list(restore_dir.iterdir())
        probe = run_module(qv_root, "-r", "rec1", "-d", tmp_path / "probe", "-m", "media1",
                           "-T", "2", "-e", "last:true")
        assert "Unable to unpack snapshot file: " in probe.stdout, probe.stdout
