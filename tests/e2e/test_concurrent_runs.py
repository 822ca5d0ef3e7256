"""Module runs of one installation at the same time against one platform.

Each run names what it puts into the shared directory and the work directory
so that no other run can meet it there: two restores of one VM's backups into
new VMs must each give their VM their own backup's disks, and backups of
several VMs must each archive their own exports and remove them. Runs that
meet on one VM are ordered by the VM's lock: a restore into the original VM
holds it as a backup of the VM does, and the run that comes second ends 2
without touching the VM.
"""
import datetime
import json
import pathlib
import re
import shutil
import signal

import pytest

from conftest import read_log, run_module, three_disk_sim_seed, write_module_config
from module_runs import (MEDIA, ModuleRun, backup, lock_path, restore_args,
                         shared_files, vm_lock_path, wait_for)

CLOUDBROKER = "/restmachine/cloudbroker"

# Pairs of restores started together. Both runs copy three images each into
# the shared directory within about the same second, so that a name the two
# shared would be met in most rounds.
RESTORE_ROUNDS = 10


def disk_hash(sim, disk_id):
    return sim.control("/disk/read?diskId=%d&length=0" % disk_id)["sha256"]


def finish_all(runs, root):
    ends = [run.finish(timeout=180) for run in runs]
    for code, output in ends:
        assert code == 0, output + read_log(root)


@pytest.fixture
def sim_seed(tmp_path):
    return three_disk_sim_seed(tmp_path)


def test_two_restores_of_one_vm_at_once_each_give_their_vm_their_own_backup(
        qv_root, sim, tmp_path, other_fs_dir):
    # The restore directories lie on another file system than the shared
    # directory, so that every placement is a copy, the slow kind of move.
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    disks = {"B": 512, "D": 510, "T": 511}
    # Two points in time of the VM, told apart in a new VM by its CPU count.
    backups = {}
    for cpus, archive in ((2, "first-%d" % sim.vm_id), (4, "second-%d" % sim.vm_id)):
        sim.update_vm(sim.vm_id, cpus=cpus)
        for disk_id in disks.values():
            sim.write_disk(disk_id, ("%s at %d cpus" % (archive, cpus)).encode() * 64)
        run = backup(qv_root, sim, work, archive, "-1")
        assert run.returncode == 0, run.stdout + read_log(qv_root)
        backups[cpus] = (archive, {t: disk_hash(sim, d) for t, d in disks.items()})

    for round_number in range(RESTORE_ROUNDS):
        runs = []
        for archive, _ in backups.values():
            directory = other_fs_dir / ("%s-%d" % (archive, round_number))
            directory.mkdir()
            # A restore consumes its snapshot file.
            snapshot = shutil.copy(work / (archive + ".snap"), directory / "record.snap")
            runs.append(ModuleRun(qv_root, restore_args(directory, archive, snapshot),
                                  tmp_path / ("%s-%d.out" % (archive, round_number))))
        finish_all(runs, qv_root)

    new_vms = [vm for vm in sim.state()["vms"] if vm["id"] != sim.vm_id]
    assert len(new_vms) == 2 * RESTORE_ROUNDS
    assert len({vm["name"] for vm in new_vms}) == len(new_vms)
    for vm in new_vms:
        _, wanted = backups[vm["cpus"]]
        got = {d["type"]: disk_hash(sim, d["id"]) for d in vm["disks"]}
        assert got == wanted, "%s (%d cpus) holds disks of another backup" % (vm["name"], vm["cpus"])
    assert shared_files(sim) == []


def test_backups_of_several_vms_at_once_archive_their_own_disks_and_leave_no_export(
        qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    template = {"rgId": 7, "disks": [
        {"name": "boot", "type": "B", "sizeMax": 1, "sepId": 1, "pool": "data01", "pattern": "B-"},
        {"name": "data", "type": "D", "sizeMax": 2, "sepId": 1, "pool": "data01", "pattern": "D-"},
    ]}
    vm_ids = [sim.vm_id] + sim.add_vms(count=3, template=template)
    # One work directory for all, as the backup client gives it.
    work = tmp_path / "work"
    work.mkdir()
    runs = [ModuleRun(qv_root, ["-1", "-b", vm_id, "-d", work, "-n", "full-%d" % vm_id,
                                "-m", MEDIA, "-T", "task-%d" % vm_id],
                      tmp_path / ("backup-%d.out" % vm_id))
            for vm_id in vm_ids]
    finish_all(runs, qv_root)

    assert shared_files(sim) == []
    vms = {vm["id"]: vm for vm in sim.state()["vms"]}
    store = qv_root / "var" / "qvfd_store" / MEDIA / "archives"
    for vm_id in vm_ids:
        record = json.loads((store / ("full-%d.json" % vm_id)).read_text())
        names = sorted(f["name"] for f in record["files"])
        assert names == sorted(["vm.config", "backup_disks_time"]
                               + [str(d["id"]) for d in vms[vm_id]["disks"]]), vm_id


# ---- runs that meet on one VM ------------------------------------------

# Pairs of restores into the original VM started together. Every disk restore
# is answered late, so that a restore's deployment lasts seconds and the two
# runs' deployments always overlap unless one is kept out.
ORIGINAL_VM_ROUNDS = 5
SLOW_DISK_RESTORE = 0.5
DISKS = (510, 511, 512)


def journal_calls(sim, op):
    return [r for r in sim.journal() if r["path"] == CLOUDBROKER + op]


def export_stamp(file_name):
    """"20260105-031500" of a placed image "backup-<vm>-<disk>-20260105-031500.qcow2"."""
    return re.fullmatch(r"backup-\d+-\d+-(\d{8}-\d{6})\.qcow2", file_name).group(1)


def two_backups_of_the_vm(qv_root, sim, work):
    """Two full backups of the VM with different disk contents, exported in
    different seconds, so that the file names of their restores tell them
    apart. Returns ({archive: disk hashes}, the last stamp of the first)."""
    backups = {}
    boundary = None
    for archive in ("first-%d" % sim.vm_id, "second-%d" % sim.vm_id):
        if boundary is not None:
            # The second backup's exports are stamped in a later second.
            wait_for(lambda: datetime.datetime.now().strftime("%Y%m%d-%H%M%S") > boundary,
                     what="the next second")
        for disk_id in DISKS:
            sim.write_disk(disk_id, ("%s of disk %d" % (archive, disk_id)).encode() * 64)
        run = backup(qv_root, sim, work, archive, "-1")
        assert run.returncode == 0, run.stdout + read_log(qv_root)
        backups[archive] = {d: disk_hash(sim, d) for d in DISKS}
        if boundary is None:
            boundary = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    return backups, boundary


def refusal_line(vm_id):
    return "Info: Can't run more than one task on the resource: '%d' at the same time" % vm_id


def held_vm_error(vm_id):
    return ("Error: virtual bool QvModuleDidarorUrorad::deployment(const bool&): the VM %d is held "
            "by another run; nothing was written to it" % vm_id)


def test_two_restores_into_the_original_vm_at_once_are_ordered_by_the_vms_lock(
        qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    backups, boundary = two_backups_of_the_vm(qv_root, sim, work)
    first, second = backups
    sim.fault("/backup/restoreDiskFromBackup", delay=SLOW_DISK_RESTORE, count=None)

    outcomes = []
    for round_number in range(ORIGINAL_VM_ROUNDS):
        sim.update_vm(sim.vm_id, techStatus="STARTED")
        sim.clear_journal()
        runs = {}
        for archive in backups:
            directory = tmp_path / ("%s-%d" % (archive, round_number))
            directory.mkdir()
            snapshot = shutil.copy(work / (archive + ".snap"), directory / "record.snap")
            runs[archive] = ModuleRun(
                qv_root, restore_args(directory, archive, snapshot, "restore_to_original_vm:yes"),
                tmp_path / ("%s-%d.out" % (archive, round_number)))
        ends = {archive: run.finish(timeout=180) for archive, run in runs.items()}
        codes = {archive: code for archive, (code, _) in ends.items()}
        log = read_log(qv_root)
        context = "round %d: %s\n%s" % (round_number, codes, log)

        # The VM holds exactly one backup's disks, and that backup's run ended 0.
        now = {d: disk_hash(sim, d) for d in DISKS}
        held = [archive for archive, hashes in backups.items() if hashes == now]
        assert len(held) == 1, context
        held = held[0]
        other = second if held == first else first
        assert codes[held] == 0, context
        # The disk restores of the runs never interleave: each run that got
        # the VM restored its three disks in one block, the VM's holder last.
        owners = [first if export_stamp(dict(r["fields"])["backupFile"]) <= boundary else second
                  for r in journal_calls(sim, "/backup/restoreDiskFromBackup")]
        if codes[other] == 7:
            # Met at its deployment, after its snapshot was used up: a failure.
            assert owners == [held] * len(DISKS), context
            assert refusal_line(sim.vm_id) in log, context
            assert held_vm_error(sim.vm_id) in log, context
        else:
            assert codes[other] == 0, context
            assert owners == [other] * len(DISKS) + [held] * len(DISKS), context
        outcomes.append(tuple(sorted(codes.values())))
        assert not vm_lock_path(qv_root, sim.vm_id).exists(), context
        assert shared_files(sim) == [], context
    print("original-VM rounds (exit codes):", outcomes)


def test_restore_into_the_original_vm_while_a_backup_holds_it_fails_and_leaves_it(
        qv_root, sim, tmp_path):
    # The restore learns its VM from the fetched record, after it has used up
    # its snapshot file: meeting the VM's lock then fails it (7), naming the
    # VM, and the backup goes on to its end.
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    archive = "earlier-%d" % sim.vm_id
    run = backup(qv_root, sim, work, archive, "-1")
    assert run.returncode == 0, run.stdout + read_log(qv_root)
    for disk_id in DISKS:
        sim.write_disk(disk_id, b"written after the backup" * 64)
    sim.update_vm(sim.vm_id, techStatus="STARTED")
    before = {d: disk_hash(sim, d) for d in DISKS}

    # A backup whose qvfd waits for `go` holds the VM's lock meanwhile.
    vm_lock = vm_lock_path(qv_root, sim.vm_id)
    go = tmp_path / "go"
    holder = ModuleRun(qv_root, ["-1", "-b", sim.vm_id, "-d", work, "-n", "later-%d" % sim.vm_id,
                                 "-m", MEDIA, "-T", "t-later"],
                       tmp_path / "holder.out", env={"QVFD_FAKE_WAIT_FOR": str(go)})
    try:
        wait_for(holder.qvfd_pid, timeout=60, what="the holder's qvfd")
        assert vm_lock.exists()
        sim.clear_journal()
        rest = tmp_path / "restore"
        rest.mkdir()
        snapshot = shutil.copy(work / (archive + ".snap"), rest / "record.snap")
        result = run_module(qv_root, *restore_args(rest, archive, snapshot,
                                                   "restore_to_original_vm:yes"))
        log = read_log(qv_root)
        assert result.returncode == 7, result.stdout + log
        assert refusal_line(sim.vm_id) in log
        assert held_vm_error(sim.vm_id) in log
        # Nothing of the VM touched: no stop, no disk restore, the disks as they were.
        assert journal_calls(sim, "/compute/stop") == []
        assert journal_calls(sim, "/backup/restoreDiskFromBackup") == []
        assert {d: disk_hash(sim, d) for d in DISKS} == before
        assert [vm["techStatus"] for vm in sim.state()["vms"] if vm["id"] == sim.vm_id] == ["STARTED"]
        # This run's restore directory is gone; the holder's lock is still there.
        assert [p.name for p in rest.iterdir() if p.name.endswith(".rest")] == []
        assert vm_lock.exists()
    finally:
        go.touch()
        code, out = holder.finish(timeout=120)
    assert code == 0, out + read_log(qv_root)
    assert not vm_lock.exists()
    assert shared_files(sim) == []


def test_shutdown_of_a_restore_into_the_original_vm_removes_the_vms_lock(qv_root, sim, tmp_path):
    # The first request about the VM is answered long after the module's
    # shutdown, which comes as soon as the VM's lock is seen.
    write_module_config(qv_root, sim, timeout="120")
    work = tmp_path / "work"
    archive = "full-%d" % sim.vm_id
    run = backup(qv_root, sim, work, archive, "-1")
    assert run.returncode == 0, run.stdout + read_log(qv_root)
    rest = tmp_path / "restore"
    rest.mkdir()
    snapshot = shutil.copy(work / (archive + ".snap"), rest / "record.snap")
    sim.fault("/compute/get", delay=240, count=None)
    vm_lock, record_lock = vm_lock_path(qv_root, sim.vm_id), lock_path(qv_root, archive)
    restore = ModuleRun(qv_root, restore_args(rest, archive, snapshot, "restore_to_original_vm:yes"),
                        tmp_path / "restore.out")
    try:
        wait_for(vm_lock.exists, timeout=60, what="the VM's lock")
        restore.signal(signal.SIGTERM)
    finally:
        code, out = restore.finish(timeout=60)
    left = [p for p in (vm_lock, record_lock) if p.exists()]
    for p in left:  # no other test sees these names
        p.unlink()
    assert code == 17, out + read_log(qv_root)
    assert left == []


# ---- one VM, one lock, whatever spells it ---------------------------------

# Each disk restore is answered this late: once the first one is in the
# journal, the restore holds the VM through the other two, at least twice as
# long, which leaves a busy machine ample time to start the backup.
HELD_DISK_RESTORE = 5


def held_restore_refuses_a_backup(qv_root, sim, tmp_path, work, args, resource, backup_type=("-1",)):
    """Runs the restore `args` with every disk restore answered late and, once
    the first one is asked for, backs up `resource()` into `work` (a full
    backup, or `backup_type`). The backup must end 2 before any request about
    the VM, and the restore end 0. Returns the resource that was backed up."""
    sim.fault("/backup/restoreDiskFromBackup", delay=HELD_DISK_RESTORE, count=None)
    restore = ModuleRun(qv_root, args, tmp_path / "restore.out")
    try:
        wait_for(lambda: journal_calls(sim, "/backup/restoreDiskFromBackup"), timeout=60,
                 what="the first disk restore")
        target = resource()
        sim.clear_journal()
        during = run_module(qv_root, *backup_type, "-b", target, "-d", work, "-n", "during-" + target,
                            "-m", MEDIA, "-T", "t-during")
        # What a backup asks of the platform about a VM, which a restore never asks.
        asked = (journal_calls(sim, "/backup/createDiskBackup")
                 + journal_calls(sim, "/grid/addCustomBackupPath"))
    finally:
        code, out = restore.finish(timeout=120)
    sim.clear_faults()
    log = read_log(qv_root)
    assert code == 0, out + log
    assert during.returncode == 2, during.stdout + log
    assert asked == []
    return target


def backup_during_a_restore_into_the_vm(qv_root, sim, tmp_path, archive, resource):
    """Backs up the VM as `archive`, changes its disks, then restores that
    backup into the VM and, while the restore is held at its second disk
    restore, backs up `resource`. The backup must be refused before any
    request about the VM, and the restore end 0 with the backup's disks."""
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    run = backup(qv_root, sim, work, archive, "-1")
    assert run.returncode == 0, run.stdout + read_log(qv_root)
    wanted = {d: disk_hash(sim, d) for d in DISKS}
    for disk_id in DISKS:
        sim.write_disk(disk_id, b"written after the backup" * 64)

    rest = tmp_path / "restore"
    rest.mkdir()
    snapshot = shutil.copy(work / (archive + ".snap"), rest / "record.snap")
    held_restore_refuses_a_backup(
        qv_root, sim, tmp_path, work, restore_args(rest, archive, snapshot, "restore_to_original_vm:yes"),
        lambda: resource)
    assert refusal_line(sim.vm_id) in read_log(qv_root)
    assert {d: disk_hash(sim, d) for d in DISKS} == wanted
    assert not vm_lock_path(qv_root, sim.vm_id).exists()
    assert shared_files(sim) == []
    return work


def test_restore_of_the_record_named_like_the_vm_into_it_keeps_a_backup_of_the_vm_out(
        qv_root, sim, tmp_path):
    # Record ids and VM ids are both numbers: the record "<vm id>" restored
    # into that VM holds the record's lock and the VM's, two names apart.
    backup_during_a_restore_into_the_vm(qv_root, sim, tmp_path, str(sim.vm_id), str(sim.vm_id))


def test_a_vm_id_written_with_leading_zeros_meets_the_vms_lock(qv_root, sim, tmp_path):
    zeros = "00%d" % sim.vm_id
    work = backup_during_a_restore_into_the_vm(qv_root, sim, tmp_path, "full-%d" % sim.vm_id, zeros)

    # Backups of "<id>" and of "00<id>" at once: one of them is kept out.
    # The one that gets the VM waits in its qvfd, holding the VM's lock,
    # until the other has ended.
    go = tmp_path / "go"
    runs = [ModuleRun(qv_root, ["-1", "-b", resource, "-d", work, "-n", "at-once-%s" % resource,
                                "-m", MEDIA, "-T", "t-" + resource],
                      tmp_path / ("at-once-%s.out" % resource), env={"QVFD_FAKE_WAIT_FOR": str(go)})
            for resource in (str(sim.vm_id), zeros)]
    try:
        wait_for(lambda: any(run.proc.poll() is not None for run in runs), timeout=120,
                 what="the end of the run kept out")
    finally:
        go.touch()
        codes = sorted(run.finish(timeout=180)[0] for run in runs)
    assert codes == [0, 2], read_log(qv_root)
    for value in (sim.vm_id, zeros):
        assert not lock_path(qv_root, value).exists()
    assert not vm_lock_path(qv_root, sim.vm_id).exists()
    assert shared_files(sim) == []


@pytest.mark.parametrize("spelling", ["%d", "00%d"])
def test_an_incremental_refused_by_the_vms_lock_keeps_its_reference_snapshot(
        qv_root, sim, tmp_path, spelling):
    # Exit 2 means that nothing was used up: the scheduled incremental that
    # meets a restore into its VM runs again later from the same command line.
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    archive = "full-%d" % sim.vm_id
    run = backup(qv_root, sim, work, archive, "-1")
    assert run.returncode == 0, run.stdout + read_log(qv_root)
    reference = work / (archive + ".snap")
    content = reference.read_bytes()
    rest = tmp_path / "restore"
    rest.mkdir()
    snapshot = shutil.copy(reference, rest / "record.snap")
    target = spelling % sim.vm_id
    incremental = ("-2", "-s", str(reference))

    held_restore_refuses_a_backup(
        qv_root, sim, tmp_path, work, restore_args(rest, archive, snapshot, "restore_to_original_vm:yes"),
        lambda: target, backup_type=incremental)
    log = read_log(qv_root)
    assert refusal_line(sim.vm_id) in log
    assert "Removing obsolete snapshot file: %s\n" % reference not in log
    assert "Resource doesn't exist" not in log
    assert reference.read_bytes() == content
    assert not (work / (archive + ".snap_dir")).exists()

    again = run_module(qv_root, *incremental, "-b", target, "-d", work, "-n", "during-" + target,
                       "-m", MEDIA, "-T", "t-again")
    assert again.returncode == 0, again.stdout + read_log(qv_root)
    assert not reference.exists()  # used up by the run that did the work
    assert not vm_lock_path(qv_root, sim.vm_id).exists()
    assert shared_files(sim) == []


def test_shutdown_of_a_backup_of_a_vm_id_with_leading_zeros_removes_both_lock_names(
        qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    zeros = "00%d" % sim.vm_id
    sim.fault("/backup/createDiskBackup", delay=3, count=None)
    run = ModuleRun(qv_root, ["-1", "-b", zeros, "-d", work, "-n", "zeros-%d" % sim.vm_id,
                              "-m", MEDIA, "-T", "t-zeros"], tmp_path / "zeros.out")
    names = [lock_path(qv_root, zeros), vm_lock_path(qv_root, sim.vm_id)]
    try:
        wait_for(lambda: all(p.exists() for p in names), timeout=60, what="both lock names")
        run.signal(signal.SIGTERM)
    finally:
        code, out = run.finish(timeout=60)
    left = [p for p in names if p.exists()]
    for p in left:  # no other test sees these names
        p.unlink()
    assert code == 17, out + read_log(qv_root)
    assert left == []


# ---- the locks of VMs and of records never meet ---------------------------

def test_restores_whose_record_ids_are_each_others_vm_ids_both_end_0(qv_root, sim, tmp_path):
    # Record "<B>" holds a backup of VM A, record "<A>" one of VM B. Restored
    # at once, each into its original VM, the two runs share no record and no
    # VM. Every disk restore is answered late, so that each run's deployment
    # falls within the other run's whole length.
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    template = {"rgId": 7, "disks": [
        {"name": "boot", "type": "B", "sizeMax": 1, "sepId": 1, "pool": "data01", "pattern": "B-"},
        {"name": "data", "type": "D", "sizeMax": 2, "sepId": 1, "pool": "data01", "pattern": "D-"},
    ]}
    vm_a = sim.vm_id
    [vm_b] = sim.add_vms(count=1, template=template)
    vms = {vm["id"]: vm for vm in sim.state()["vms"]}
    disks = {vm_id: [d["id"] for d in vms[vm_id]["disks"]] for vm_id in (vm_a, vm_b)}
    records = {vm_a: str(vm_b), vm_b: str(vm_a)}
    wanted = {}
    for vm_id, record in records.items():
        for disk_id in disks[vm_id]:
            sim.write_disk(disk_id, ("VM %d, disk %d" % (vm_id, disk_id)).encode() * 64)
        run = run_module(qv_root, "-1", "-b", vm_id, "-d", work, "-n", record, "-m", MEDIA,
                         "-T", "t-" + record)
        assert run.returncode == 0, run.stdout + read_log(qv_root)
        wanted[vm_id] = {d: disk_hash(sim, d) for d in disks[vm_id]}
        for disk_id in disks[vm_id]:
            sim.write_disk(disk_id, b"written after the backup" * 64)

    sim.fault("/backup/restoreDiskFromBackup", delay=SLOW_DISK_RESTORE, count=None)
    runs = []
    for record in records.values():
        directory = tmp_path / ("restore-" + record)
        directory.mkdir()
        snapshot = shutil.copy(work / (record + ".snap"), directory / "record.snap")
        runs.append(ModuleRun(qv_root, restore_args(directory, record, snapshot,
                                                    "restore_to_original_vm:yes"),
                              tmp_path / ("restore-%s.out" % record)))
    codes = [run.finish(timeout=180)[0] for run in runs]
    sim.clear_faults()

    log = read_log(qv_root)
    assert codes == [0, 0], log
    for vm_id, record in records.items():
        assert {d: disk_hash(sim, d) for d in disks[vm_id]} == wanted[vm_id], vm_id
        assert not vm_lock_path(qv_root, vm_id).exists()
        assert not lock_path(qv_root, record).exists()
    assert shared_files(sim) == []


def test_a_backup_of_the_new_vm_while_a_restore_fills_it_ends_2(qv_root, sim, tmp_path):
    # A policy over every VM finds the new VM while its disks are restored.
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    archive = "full-%d" % sim.vm_id
    run = backup(qv_root, sim, work, archive, "-1")
    assert run.returncode == 0, run.stdout + read_log(qv_root)
    [vm] = [vm for vm in sim.state()["vms"] if vm["id"] == sim.vm_id]
    wanted = {d["type"]: disk_hash(sim, d["id"]) for d in vm["disks"]}

    rest = tmp_path / "restore"
    rest.mkdir()
    snapshot = shutil.copy(work / (archive + ".snap"), rest / "record.snap")
    new_id = int(held_restore_refuses_a_backup(
        qv_root, sim, tmp_path, work, restore_args(rest, archive, snapshot),
        lambda: str(next(vm["id"] for vm in sim.state()["vms"] if vm["id"] != sim.vm_id))))
    assert refusal_line(new_id) in read_log(qv_root)
    [new_vm] = [vm for vm in sim.state()["vms"] if vm["id"] == new_id]
    assert {d["type"]: disk_hash(sim, d["id"]) for d in new_vm["disks"]} == wanted
    assert not vm_lock_path(qv_root, new_id).exists()
    assert shared_files(sim) == []


# ---- applied replicas -------------------------------------------------------

def test_two_replicas_applied_at_once_into_one_directory_never_mix(qv_root, sim, tmp_path):
    # Two records of the VM, applied into new VMs through one work directory.
    # The first one's qvfd waits inside that directory; the second comes
    # meanwhile and must leave the directory, and its snapshot file, alone.
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    wanted = {}
    for archive in ("first-%d" % sim.vm_id, "second-%d" % sim.vm_id):
        for disk_id in DISKS:
            sim.write_disk(disk_id, ("%s of disk %d" % (archive, disk_id)).encode() * 64)
        run = backup(qv_root, sim, work, archive, "-1")
        assert run.returncode == 0, run.stdout + read_log(qv_root)
        types = {d["id"]: d["type"] for vm in sim.state()["vms"] if vm["id"] == sim.vm_id
                 for d in vm["disks"]}
        wanted[archive] = {types[d]: disk_hash(sim, d) for d in DISKS}
    first, second = wanted
    target = tmp_path / "replica"
    target.mkdir()
    snapshots = {}
    for archive in wanted:
        snapshots[archive] = shutil.copy(work / (archive + ".snap"), tmp_path / (archive + ".snap"))

    def apply_args(archive):
        return ["-R", archive, "-d", target, "-m", MEDIA, "-T", "t-" + archive,
                "-M", snapshots[archive]]

    go = tmp_path / "go"
    holder = ModuleRun(qv_root, apply_args(first), tmp_path / "first.out",
                       env={"QVFD_FAKE_WAIT_FOR": str(go)})
    try:
        wait_for(holder.qvfd_pid, timeout=60, what="the first replica's qvfd")
        content = pathlib.Path(snapshots[second]).read_bytes()
        late = run_module(qv_root, *apply_args(second))
    finally:
        go.touch()
        code, out = holder.finish(timeout=120)
    log = read_log(qv_root)
    assert code == 0, out + log
    assert late.returncode == 7, late.stdout + log
    assert ("Error: int QvModuleUniversal::hold_work_directory(): work directory is in use by "
            "another run: %s" % target) in log
    assert pathlib.Path(snapshots[second]).read_bytes() == content
    assert not (target / (second + ".snap_dir")).exists()

    new_vms = [vm for vm in sim.state()["vms"] if vm["id"] != sim.vm_id]
    assert len(new_vms) == 1, new_vms
    assert {d["type"]: disk_hash(sim, d["id"]) for d in new_vms[0]["disks"]} == wanted[first]
    assert shared_files(sim) == []
