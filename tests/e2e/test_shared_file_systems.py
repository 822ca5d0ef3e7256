"""Incremental backups and restores whose shared directory lies on a file system
that takes fewer calls than a local one. The module puts a file at a final
name without ever replacing one there; it must still do so where

  - the file system refuses a rename that keeps an existing target: a FUSE
    mount (bindfs) of the shared directory, made by the test;
  - the file system refuses that rename and hard links too, as FAT, exFAT and
    SMB shares without links do: a preloaded shim gives those answers for
    every target under the shared directory.
"""
import ctypes
import errno
import os
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, read_log, run_module, three_disk_sim_seed, write_module_config
from module_runs import MEDIA, edit_snapshot_disks

NO_LINK_SHIM = BUILD_DIR / "tests" / "libqv_no_link_shim.so"
RENAME_NOREPLACE = 1
AT_FDCWD = -100
# The base's export time as the test rewrites it in the base snapshot, so that
# the incremental backup's fresh export always moves to another name.
OLD_DATE, OLD_TIME = "20000101", "000000"


def fuse_unusable():
    """The reason why no FUSE file system can be mounted here, or None."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return "/dev/fuse cannot be opened: %s" % e
    return None


def rename_noreplace(source, target):
    """renameat2(RENAME_NOREPLACE); 0, or the errno of its failure."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(source), AT_FDCWD, os.fsencode(target),
                      RENAME_NOREPLACE) == 0:
        return 0
    return ctypes.get_errno()


class Shared:
    def __init__(self, view, env=None, refusals=None):
        self.view = view          # the shared directory as the module and the platform see it
        self.env = env or {}      # the module's extra environment
        self.refusals = refusals  # file of the shim's refusals


@pytest.fixture(params=["fuse", "no-links"])
def shared(request, tmp_path):
    view = tmp_path / "shared-backup"
    view.mkdir()
    if request.param == "no-links":
        assert NO_LINK_SHIM.exists(), "%s was not built" % NO_LINK_SHIM
        refusals = tmp_path / "refusals"
        preload = str(NO_LINK_SHIM)
        env = {"QV_REFUSE_UNDER": str(view), "QV_REFUSALS": str(refusals)}
        if os.environ.get("QV_SANITIZED") == "1":
            # The shim comes before the sanitizers' run-time in the preload list.
            asan = os.environ.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        env["LD_PRELOAD"] = preload
        yield Shared(view, env, refusals)
        return

    reason = fuse_unusable()
    if reason:
        pytest.skip(reason)
    assert shutil.which("bindfs"), "bindfs is not installed (scripts/install-deps)"
    real = tmp_path / "shared-real"
    real.mkdir()
    mounted = subprocess.run(["bindfs", str(real), str(view)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip("FUSE is not usable here: bindfs: " + mounted.stderr.strip())
    try:
        # What this case stands for: the flag is refused, and not by this test.
        probe = view / "probe"
        probe.write_bytes(b"")
        assert rename_noreplace(probe, view / "probe-target") == errno.EINVAL
        probe.unlink()
        yield Shared(view)
    finally:
        unmount = ["fusermount3", "-u"] if shutil.which("fusermount3") else ["umount"]
        if subprocess.run([*unmount, str(view)], capture_output=True).returncode != 0:
            subprocess.run([*unmount, "-z" if unmount[0] == "fusermount3" else "-l", str(view)],
                           capture_output=True)


@pytest.fixture
def sim_seed(tmp_path, shared):
    seed = three_disk_sim_seed(tmp_path)
    seed["backupPathMap"] = {k: str(shared.view) for k in seed["backupPathMap"]}
    return seed


def disk_hash(sim, disk_id):
    return sim.control("/disk/read?diskId=%d&length=0" % disk_id)["sha256"]


def age_base_snapshot(snapshot, vm_id):
    """Rewrites the export time of every disk of `vm_id` in the snapshot file to
    OLD_DATE and OLD_TIME; the other members stay as they are."""
    def age(disks):
        for disk in disks:
            disk["date"], disk["time"] = OLD_DATE, OLD_TIME
    edit_snapshot_disks(snapshot, vm_id, age)


def test_incremental_backup_and_restore_into_a_new_vm_end_0(qv_root, sim, shared, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    disks = (512, 510, 511)

    def module(*args):
        result = run_module(qv_root, *args, env=shared.env)
        assert result.returncode == 0, result.stdout + read_log(qv_root)
        assert sorted(os.listdir(shared.view)) == []

    module("-b", sim.vm_id, "-1", "-d", work, "-n", "full", "-m", MEDIA, "-T", "t-full")
    shutil.copy(work / "full.snap", work / "base.snap")  # a backup consumes its reference
    age_base_snapshot(work / "base.snap", sim.vm_id)
    sim.write_disk(510, b"written between the backups" * 100, offset=4096)
    wanted = [disk_hash(sim, d) for d in disks]

    # Every fresh export goes to the base's name, which no file holds.
    module("-b", sim.vm_id, "-2", "-s", work / "base.snap", "-d", work, "-n", "incr", "-m",
           MEDIA, "-T", "t-incr")
    log = read_log(qv_root)
    for d in disks:
        assert "already contains disk: %d. Calculation increment" % d in log

    sim.write_disk(510, b"written after the incremental", offset=4096)
    rest = tmp_path / "restore"
    rest.mkdir()
    module("-r", "incr", "-d", rest, "-m", MEDIA, "-T", "t-r-incr", "-M", work / "incr.snap",
           "-e", "last:true")
    new_vm = [vm for vm in sim.state()["vms"] if vm["name"] == "web_1"]
    assert len(new_vm) == 1, [vm["name"] for vm in sim.state()["vms"]]
    assert [disk_hash(sim, d["id"]) for d in new_vm[0]["disks"]] == wanted
    log = read_log(qv_root)
    for d in new_vm[0]["disks"]:
        assert "created disk: backup-%d-%d-%s-%s.qcow2" % (
            new_vm[0]["id"], d["id"], OLD_DATE, OLD_TIME) in log

    if shared.refusals is not None:
        # The module met both refusals: for the three exports of the backup
        # and for the three images of the restore.
        refused = shared.refusals.read_text().splitlines()
        assert refused.count("renameat2") == 6, refused
        assert refused.count("link") == 6, refused
