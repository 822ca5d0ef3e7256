"""qvfd faults in a VM backup and a VM restore: qvfd ends with a non-zero
status, is killed by a signal, or announces a process id that is not a
number. The backup ends with 6 and the restore with 7, both normally; the
backup's exports are removed from the shared directory, a failed restore
removes its restore directory, and no qvfd process outlives the module.
"""
import os
import signal

import pytest

from conftest import write_module_config
from module_runs import (ModuleRun, backup, backup_args, process_gone, restore_args,
                         shared_files, wait_for)

RUN_QVFD = ("bool QvModuleUniversal::run_qvfd_command(const string&, std::string&, pid_t&, "
            "std::string&)")
BACKUP_WORK_KEPT = {"run1.snap_dir", "run1vm.config", "run1backup_disks_time", "run1.qvfd.list"}

# name: (environment of the run, signal the test sends to qvfd once it runs, line expected)
FAULTS = {
    "exit-status-1": ({"QVFD_FAKE_FAIL": "1"}, None, None),
    "exit-status-255": ({"QVFD_FAKE_FAIL": "255"}, None, None),
    "killed-by-SIGKILL": ({"QVFD_FAKE_DELAY": "0.05"}, signal.SIGKILL, None),
    "killed-by-SIGTERM": ({"QVFD_FAKE_DELAY": "0.05"}, signal.SIGTERM, None),
    "bad-pid-line": ({"QVFD_FAKE_BAD_PID": "1"}, None, RUN_QVFD + ": "),
}


def run_with_fault(root, args, tmp_path, fault):
    env, sig, _ = FAULTS[fault]
    run = ModuleRun(root, args, tmp_path / "run.out", env=env)
    if sig is not None:
        qvfd = wait_for(run.qvfd_pid, what="qvfd pid line")
        os.kill(qvfd, sig)
    code, out = run.finish()
    return code, out


def assert_no_qvfd_left(out):
    for line in out.splitlines():
        if line.startswith("QVFD PID: ") and line[10:].isdigit():
            assert process_gone(int(line[10:])), line


@pytest.mark.parametrize("fault", list(FAULTS))
def test_backup_with_failing_qvfd_ends_with_6_and_removes_the_exports(fault, qv_root, sim,
                                                                    tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()

    code, out = run_with_fault(qv_root, backup_args(sim, work, "run1", "-1"), tmp_path, fault)

    assert code == 6, out
    line = FAULTS[fault][2]
    if line:
        assert line in out, out
    assert "MAIN ARCHIVE FILENAME:" not in out
    assert shared_files(sim) == []
    left = {p.name for p in work.iterdir()}
    assert left <= BACKUP_WORK_KEPT, left
    assert_no_qvfd_left(out)


@pytest.mark.parametrize("fault", list(FAULTS))
def test_restore_with_failing_qvfd_ends_with_7_and_removes_its_directory(fault, qv_root, sim,
                                                                       tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    done = backup(qv_root, sim, work, "rec1", "-1")
    assert done.returncode == 0, done.stdout
    target = tmp_path / "restore"
    target.mkdir()
    sim.clear_journal()

    code, out = run_with_fault(qv_root, restore_args(target, "rec1", work / "rec1.snap"),
                               tmp_path, fault)

    assert code == 7, out
    line = FAULTS[fault][2]
    if line:
        assert line in out, out
    assert list(target.iterdir()) == [], "restore directory left behind"
    assert shared_files(sim) == []
    # No deployment after a failed qvfd run: the platform is not asked to change anything.
    assert not [r for r in sim.journal() if not r["path"].endswith(("/access_token",))], \
        [r["path"] for r in sim.journal()]
    assert_no_qvfd_left(out)
