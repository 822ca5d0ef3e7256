"""Module runs of one installation at the same time against one platform.

Each run names what it puts into the shared directory and the work directory
so that no other run can meet it there: two restores of one VM's backups into
new VMs must each give their VM their own backup's disks, and backups of
several VMs must each archive their own exports and remove them.
"""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import read_log, three_disk_sim_seed, write_module_config
from module_runs import MEDIA, ModuleRun, backup, restore_args, shared_files

# Pairs of restores started together. Both runs copy three images each into
# the shared directory within about the same second, so that a name the two
# shared would be met in most rounds.
RESTORE_ROUNDS = 10


@pytest.fixture
def other_fs_dir(tmp_path):
    """A directory on another file system than tmp_path, which holds the shared
    directory: a tmpfs mounted for this test, else one under /dev/shm."""
    mount_point = tmp_path / "tmpfs"
    mount_point.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "qv-e2e-tmpfs",
                              str(mount_point)], capture_output=True).returncode == 0
    if mounted:
        directory = mount_point
    elif pathlib.Path("/dev/shm").is_dir():
        directory = pathlib.Path(tempfile.mkdtemp(prefix="qv_e2e_", dir="/dev/shm"))
    else:
        pytest.skip("neither a tmpfs mount nor /dev/shm is available")
    try:
        if os.stat(directory).st_dev == os.stat(tmp_path).st_dev:
            pytest.skip("no file system other than the shared directory's")
        yield directory
    finally:
        if mounted:
            subprocess.run(["umount", str(mount_point)], check=False)
        else:
            shutil.rmtree(directory, ignore_errors=True)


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
