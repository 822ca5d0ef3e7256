"""Restores of autonomous archives (local archive files, no media server).

The restore directory of such a restore is named after the text behind
"_full_" in the archive's name, so the archives a_full_X and b_full_X meet
in X.rest: a run holds that directory for itself, and a second run stops
without touching it. The calls of one restore chain (the full backup, then
the incremental one with -i) follow one another in the same directory.
"""
import hashlib
import os
import pathlib
import shutil
import signal

import pytest

from conftest import read_log, run_module, write_module_config
from module_runs import ModuleRun, lock_path, session_processes, slow_renames, wait_for


def disk_hash(sim, disk_id):
    return sim.control("/disk/read?diskId=%d&length=0" % disk_id)["sha256"]


def vm_disks(sim):
    return {d: disk_hash(sim, d) for d in (sim.boot_disk_id, sim.data_disk_id)}


def new_vm_disks(sim, name):
    """Hashes of the disks of the new VM `name`, keyed by the original disk ids."""
    vms = [vm for vm in sim.state()["vms"] if vm["name"] == name]
    assert len(vms) == 1, [vm["name"] for vm in sim.state()["vms"]]
    by_type = {d["type"]: disk_hash(sim, d["id"]) for d in vms[0]["disks"]}
    return {sim.boot_disk_id: by_type["B"], sim.data_disk_id: by_type["D"]}


def new_vm_names(sim):
    return sorted(vm["name"] for vm in sim.state()["vms"] if vm["name"] != "web")


def autonomous_backup(root, sim, work, name, reference=None):
    """An autonomous backup of the VM into work/<name>.qvfd; returns its snapshot file."""
    args = ["-b", sim.vm_id, "--autonomous", "-d", work, "-n", name]
    args += ["-2", "-s", reference] if reference else ["-1"]
    result = run_module(root, *args)
    assert result.returncode == 0, result.stdout + read_log(root)
    assert (work / (name + ".qvfd")).is_file()
    return work / (name + ".snap")


def restore_args(work, rest, name, last=True, patch=None):
    args = ["-r", work / (name + ".qvfd"), "--autonomous", "-d", rest,
            "-M", work / (name + ".snap"), "-e", "last:" + ("true" if last else "false")]
    return args + (["-i", patch] if patch else [])


def tree(directory):
    """Every file below `directory`: relative name -> digest of its content."""
    return {str(p.relative_to(directory)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in pathlib.Path(directory).rglob("*") if p.is_file()}


@pytest.fixture
def dirs(qv_root, sim, tmp_path):
    """The module's configuration, and empty work and restore work directories."""
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    rest = tmp_path / "rest"
    rest.mkdir()
    return work, rest


@pytest.fixture
def two_backups(qv_root, sim, dirs):
    """Full autonomous backups a_full_X and b_full_X of the VM at two points in
    time; returns (work, restore work directory, disks of a, disks of b)."""
    work, rest = dirs
    wanted = {}
    for name in ("a_full_X", "b_full_X"):
        for disk_id in (sim.boot_disk_id, sim.data_disk_id):
            sim.write_disk(disk_id, ("%s on disk %d" % (name, disk_id)).encode() * 64)
        wanted[name] = vm_disks(sim)
        autonomous_backup(qv_root, sim, work, name)
    return work, rest, wanted["a_full_X"], wanted["b_full_X"]


def test_second_run_into_a_held_restore_directory_fails_and_leaves_it(qv_root, sim, tmp_path,
                                                                      two_backups):
    work, rest, disks_a, _ = two_backups
    restore_dir = rest / "X.rest"
    go = tmp_path / "go"
    holder = ModuleRun(qv_root, restore_args(work, rest, "a_full_X"), tmp_path / "a.out",
                       env={"QVFD_FAKE_WAIT_FOR": str(go)})
    try:
        # The holder's qvfd has started: its restore directory is set up and
        # held, and the run waits until the test lets it go on.
        wait_for(holder.qvfd_pid, timeout=60, what="qvfd of the first restore")
        before = tree(restore_dir)
        assert before, "the holder's snapshot is unpacked in its restore directory"

        second = run_module(qv_root, *restore_args(work, rest, "b_full_X"))
        after = tree(restore_dir)
    finally:
        go.touch()
        code, output = holder.finish(timeout=120)
    log = read_log(qv_root)
    assert second.returncode == 7, second.stdout + log
    assert ("Error: virtual int QvModuleUniversal::define_restore_directory(): restore "
            "directory is in use by another run: %s\n" % restore_dir) in log
    assert after == before
    assert code == 0, output + read_log(qv_root)
    assert new_vm_names(sim) == ["web_1"]
    assert new_vm_disks(sim, "web_1") == disks_a
    assert not restore_dir.exists()
    assert list(sim.local_backup_path.iterdir()) == []


def test_qvfd_of_a_killed_run_keeps_its_restore_directory_until_it_ends(qv_root, sim, tmp_path,
                                                                        two_backups):
    work, rest, _, disks_b = two_backups
    restore_dir = rest / "X.rest"
    spare_snapshot = shutil.copy(work / "b_full_X.snap", tmp_path / "b_full_X.snap")
    go = tmp_path / "go"
    # The killed run's qvfd waits for `go` after its pid line, then writes
    # the archive a_full_X into the restore directory.
    killed = ModuleRun(qv_root, restore_args(work, rest, "a_full_X"), tmp_path / "a.out",
                       env={"QVFD_FAKE_WAIT_FOR": str(go)})
    try:
        wait_for(killed.qvfd_pid, timeout=60, what="qvfd of the first restore")
        # Only the module is killed: its qvfd lives on.
        os.kill(killed.pid, signal.SIGKILL)
        killed.finish(timeout=60)
        assert session_processes(killed.proc.pid), "the killed run's qvfd still runs"
        # A killed run leaves its resource lock; that is not this test's subject.
        lock_path(qv_root, work / "a_full_X.qvfd").unlink(missing_ok=True)

        # The next run into the same directory, at once. Its renames are slow:
        # whatever lands in the directory after its own qvfd has ended would
        # reach its VM's disks.
        following = ModuleRun(qv_root, restore_args(work, rest, "b_full_X"), tmp_path / "b.out",
                              wrapper=tuple(slow_renames()))
        wait_for(lambda: following.proc.poll() is not None or "Unpacked: 100%" in following.output(),
                 timeout=120, what="the next run's end or its qvfd's")
        go.touch()
        wait_for(lambda: not session_processes(killed.proc.pid), timeout=60,
                 what="the end of the killed run's qvfd")
        code, output = following.finish(timeout=180)
    finally:
        go.touch()
        for pid in session_processes(killed.proc.pid):
            os.kill(pid, signal.SIGKILL)

    # The killed run's qvfd holds the directory until the test lets it go,
    # which comes only after the next run has ended or reached its own qvfd:
    # the next run is refused, whatever the timing.
    log = read_log(qv_root)
    assert code == 7, output + log
    assert ("Error: virtual int QvModuleUniversal::define_restore_directory(): restore "
            "directory is in use by another run: %s\n" % restore_dir) in log
    assert new_vm_names(sim) == []
    # Once that qvfd has ended, the directory is taken over as it is.
    shutil.copy(spare_snapshot, work / "b_full_X.snap")
    again = run_module(qv_root, *restore_args(work, rest, "b_full_X"))
    assert again.returncode == 0, again.stdout + read_log(qv_root)
    assert new_vm_disks(sim, "web_1") == disks_b
    assert not restore_dir.exists()


def test_autonomous_chain_restores_the_last_backup_into_a_new_vm(qv_root, sim, dirs):
    work, rest = dirs
    full_snapshot = autonomous_backup(qv_root, sim, work, "vm_full_C1")
    sim.write_disk(sim.data_disk_id, b"written between the backups" * 200, offset=8192)
    wanted = vm_disks(sim)
    autonomous_backup(qv_root, sim, work, "vm_incr_C1", reference=full_snapshot)
    sim.write_disk(sim.data_disk_id, b"written after the incremental", offset=8192)

    # The full backup first, into C1.rest, which stays for the next call.
    first = run_module(qv_root, *restore_args(work, rest, "vm_full_C1", last=False))
    assert first.returncode == 0, first.stdout + read_log(qv_root)
    assert {"vm.config", "backup_disks_time"} <= set(tree(rest / "C1.rest"))
    assert new_vm_names(sim) == []
    # Then the incremental one patches that directory and makes the VM.
    last = run_module(qv_root, *restore_args(work, rest, "vm_incr_C1", patch="C1"))

    assert last.returncode == 0, last.stdout + read_log(qv_root)
    assert new_vm_names(sim) == ["web_1"]
    assert new_vm_disks(sim, "web_1") == wanted
    assert list(rest.iterdir()) == []
    assert list(sim.local_backup_path.iterdir()) == []
