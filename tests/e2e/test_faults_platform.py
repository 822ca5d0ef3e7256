"""Platform faults on every endpoint that a VM backup and a VM restore call.

Each case makes the simulator answer the first request to one endpoint with a
fault (HTTP 500, HTTP 401, a body that is not JSON, an empty body, or an
answer later than the module's `timeout`), runs the real binary and checks the
exit code and the line that the module's design gives for that failure, that
the process ended normally (no signal, no 13), and that no file of the run
stays in the shared directory or in the work directory beyond what a failed
run keeps there.
"""
import shutil

import pytest

from conftest import default_sim_seed, make_root, run_module, start_sim, write_module_config
from module_runs import backup, restore_args, shared_files

TOKEN = "/v1/oauth/access_token"
BACKUP_HOOK = "virtual bool QvModuleDidarorUrorad::prepare_resource_before_backup(const bool&)"
DEPLOYMENT = "virtual bool QvModuleDidarorUrorad::deployment(const bool&)"

# The module waits 1 s for an answer; the late answer comes after 1.5 s, and
# as a 504, so that the platform does not carry out the request the module
# has given up on.
TIMEOUT = "1"
FAULTS = {
    "500": dict(status=500, body='{"error":"internal"}'),
    "401": dict(status=401, body='{"error":"invalid_token"}'),
    "not-json": dict(status=200, body="<html>gateway</html>"),
    "empty": dict(status=200, body=""),
    "timeout": dict(status=504, body="late", delay=1.5),
}
FAILED_REQUEST = ("500", "401", "timeout")
ODD_ANSWER = ("not-json", "empty")


def table(rows):
    """Expands {endpoint: {fault names: (exit code, line)}} into parametrize cases."""
    cases = []
    for endpoint, outcomes in rows.items():
        for faults, outcome in outcomes.items():
            for fault in (faults if isinstance(faults, tuple) else (faults,)):
                cases.append(pytest.param(endpoint, fault, *outcome, id=endpoint + "-" + fault))
    return cases


# ---- backup -------------------------------------------------------------

BACKUP_CASES = table({
    TOKEN: {FAILED_REQUEST + ODD_ANSWER: (6, BACKUP_HOOK + ": unable to login to platform")},
    "/compute/get": {FAILED_REQUEST + ("empty",): (6, BACKUP_HOOK + ": unable to get {vm} VM config"),
                     "not-json": (6, BACKUP_HOOK + ": exception: ")},
    "/grid/addCustomBackupPath": {FAILED_REQUEST: (6, BACKUP_HOOK + ": failed to add backup path"),
                                  ODD_ANSWER: (0, "MAIN ARCHIVE FILENAME:")},
    "/backup/createDiskBackup": {
        FAILED_REQUEST + ("empty",): (6, BACKUP_HOOK + ": failed to create backup of disk with disk ID: {boot}"),
        "not-json": (6, BACKUP_HOOK + ": exception: ")},
    "/tasks/get": {FAILED_REQUEST + ODD_ANSWER: (6, BACKUP_HOOK + ": exception: ")},
})

# What a failed backup may leave in its work directory: the snapshot
# directory and the record files written before the failure.
BACKUP_WORK_KEPT = {"run1.snap_dir", "run1vm.config", "run1backup_disks_time", "run1.qvfd.list"}


def assert_ended_normally(run, code, line):
    out = run.stdout + run.stderr
    assert run.returncode == code, out
    assert line in out, out
    if code != 0:
        assert "MAIN ARCHIVE FILENAME:" not in out


@pytest.mark.parametrize("endpoint, fault, code, line", BACKUP_CASES)
def test_backup_platform_fault(endpoint, fault, code, line, qv_root, sim, tmp_path):
    write_module_config(qv_root, sim, timeout=TIMEOUT)
    sim.fault(endpoint, **FAULTS[fault])
    if endpoint == "/tasks/get":
        # The export is still running when the status request fails. An export
        # that the platform finishes after the module has given up never had
        # its name told to the module and is out of its reach; here the
        # platform does not get that far.
        sim.task_fault(task="backup", status="OK", polls=1000)
    work = tmp_path / "work"

    run = backup(qv_root, sim, work, "run1", "-1")

    assert_ended_normally(run, code, line.format(vm=sim.vm_id, boot=sim.boot_disk_id))
    assert shared_files(sim) == []
    if code != 0:
        left = {p.name for p in work.iterdir()}
        assert left <= BACKUP_WORK_KEPT, left


# ---- restore ------------------------------------------------------------

RESTORE_CASES = table({
    TOKEN: {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": unable to run module on this client. See logs")},
    "/compute/list": {FAILED_REQUEST + ("empty",): (7, DEPLOYMENT + ": unable to get VM list"),
                      "not-json": (7, DEPLOYMENT + ": exception: ")},
    "/kvmx86/createBlank": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": unable to create new VM withparameters: ")},
    "/compute/stop": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": Can't stop VM: ")},
    "/compute/get": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": there is no object in VM config")},
    "/compute/netAttach": {
        FAILED_REQUEST: (0, DEPLOYMENT + ": unable to attach network with parameters: netType=VINS, netId = "),
        ODD_ANSWER: (0, "MODULE PID:")},
    "/disks/create": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": unable to create data disk")},
    "/compute/diskAttach": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": failed to attach disks to VM with ID: ")},
    "/disks/get": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": failed to attach disks to VM with ID: ")},
    "/backup/restoreDiskFromBackup": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": Unable to restore disk for VM: ")},
    "/tasks/get": {FAILED_REQUEST + ODD_ANSWER: (7, DEPLOYMENT + ": Unable to restore disk for VM: ")},
})


@pytest.fixture(scope="module")
def backed_up(tmp_path_factory):
    """One simulator, installation root and full backup of "web" shared by the restore
    cases; each case restores it anew into a new VM."""
    base = tmp_path_factory.mktemp("restore-faults")
    shared = base / "shared-backup"
    shared.mkdir()
    seed = default_sim_seed(shared)
    sim = start_sim(seed, base / "sim")
    try:
        root = make_root(base)
        write_module_config(root, sim, timeout=TIMEOUT)
        work = base / "work"
        done = backup(root, sim, work, "rec1", "-1")
        assert done.returncode == 0, done.stdout
        yield root, sim, work / "rec1.snap"
    finally:
        sim.stop()


@pytest.mark.parametrize("endpoint, fault, code, line", RESTORE_CASES)
def test_restore_platform_fault(endpoint, fault, code, line, backed_up, tmp_path):
    root, sim, snapshot = backed_up
    sim.clear_faults()
    sim.fault(endpoint, **FAULTS[fault])
    target = tmp_path / "restore"
    target.mkdir()
    own_snapshot = tmp_path / snapshot.name  # a restore consumes its snapshot file
    shutil.copy(snapshot, own_snapshot)

    run = run_module(root, *restore_args(target, "rec1", own_snapshot))

    assert_ended_normally(run, code, line)
    # Only a refusal (the 401) says that the platform started nothing. After
    # no answer, a 5xx or a 200 without a task id it may have taken the
    # restore on and read the image, which therefore stays, named in an Error.
    neither = ("the request to restore a disk from it was answered with neither a task nor a "
               "refusal, and the platform may read it")
    kept = {
        "500": neither,
        "timeout": neither,
        "empty": neither,
        # Whatever a 200 answer holds is taken for the task's id, as the
        # restore reads it; a task whose end is never seen may still read it.
        "not-json": "the restore task %s has not ended and may still read it"
                    % FAULTS["not-json"]["body"],
    }
    if endpoint == "/backup/restoreDiskFromBackup" and fault in kept:
        left = shared_files(sim)
        for name in left:
            (sim.local_backup_path / name).unlink()
        assert len(left) == 1, left
        assert ("the image %s/%s stays in place: %s" % (sim.local_backup_path, left[0], kept[fault])
                in run.stdout), run.stdout
    assert shared_files(sim) == []
    assert list(target.iterdir()) == [], "restore directory left behind"
