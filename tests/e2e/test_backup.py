"""VM backup through the real module binary, the platform simulator and the qvfd stand-in.

A backup exports every disk of the VM into the shared directory, hands the exports with
vm.config and backup_disks_time to qvfd and removes the exports afterwards.
"""
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tarfile

import pytest

from conftest import MODULE_BIN, read_log, write_module_config
from module_runs import MEDIA, backup, edit_snapshot_disks, shared_files, wait_for

PREFIX = "virtual bool QvModuleDidarorUrorad::prepare_resource_before_backup(const bool&)"


def restore_archive(root, work, name, target):
    """Restores the archive `name` through the qvfd stand-in into `target`; returns its files."""
    snap_dir = work / (name + ".unpacked")
    with tarfile.open(work / (name + ".snap")) as tar:
        tar.extractall(snap_dir)
    meta = next(snap_dir.rglob("*.meta"))
    target.mkdir(parents=True)
    done = subprocess.run(
        [str(root / "bin" / "qvfd"), "-a", "sha2", "-2", "-b", "16384", "-R", name, "-M", MEDIA,
         "-T", "1", "-s", "/var/tasks//task_secret_1", "-m", str(meta), "-d", str(target)],
        env=dict(os.environ, QORVANE_ROOT=str(root)), capture_output=True, text=True, timeout=60,
        cwd="/")
    assert done.returncode == 0, done.stdout + done.stderr
    return sorted(p.name for p in target.iterdir()), snap_dir


def raw_image(qcow2, tmp_path):
    raw = tmp_path / (qcow2.name + ".raw")
    subprocess.run(["qemu-img", "convert", "-f", "qcow2", "-O", "raw", str(qcow2), str(raw)],
                   check=True)
    return raw.read_bytes()


def assert_ok(run):
    assert run.returncode == 0, run.stdout + run.stderr


def test_full_backup_archives_config_times_and_one_image_per_disk(qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    run = backup(qv_root, sim, work, "full1", "-1")
    assert_ok(run)
    lines = run.stdout.splitlines()
    assert "MAIN ARCHIVE FILENAME:%s/full1.snap" % work in lines
    assert "MAIN SNAPSHOT FILENAME:%s/full1.snap" % work in lines
    assert "MAIN ARCHIVE SIGN FILENAME:%s/full1.signature" % work in lines
    assert list(sim.local_backup_path.iterdir()) == []

    files, snap_dir = restore_archive(qv_root, work, "full1", tmp_path / "restored")
    assert files == sorted(["vm.config", "backup_disks_time", str(sim.boot_disk_id),
                            str(sim.data_disk_id)])
    restored = tmp_path / "restored"
    config = json.loads((restored / "vm.config").read_text())
    assert [d["id"] for d in config["disks"]] == [sim.boot_disk_id, sim.data_disk_id]
    times = json.loads((restored / "backup_disks_time").read_text())
    assert list(times) == [str(sim.boot_disk_id), str(sim.data_disk_id)]
    disks = json.loads((snap_dir / "vms_disks.json").read_text())[str(sim.vm_id)]
    assert [d["diskId"] for d in disks] == list(times)
    assert raw_image(restored / str(sim.data_disk_id), tmp_path) == sim.read_disk(sim.data_disk_id)


def test_incremental_stores_only_changed_blocks_and_restores_the_new_content(qv_root, sim,
                                                                             tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    assert_ok(backup(qv_root, sim, work, "full1", "-1"))
    shutil.copy(work / "full1.snap", work / "base.snap")  # the reference is consumed by the run

    sim.write_disk(sim.data_disk_id, b"changed block " * 100, offset=64 * 1024)
    stats = tmp_path / "stats.jsonl"
    run = backup(qv_root, sim, work, "incr1", "-2", "-s", work / "base.snap",
                 env={"QVFD_FAKE_STATS": str(stats)})
    assert_ok(run)
    log = read_log(qv_root)
    assert "already contains disk: %d. Calculation increment" % sim.data_disk_id in log
    assert list(sim.local_backup_path.iterdir()) == []

    run_stats = [json.loads(line) for line in stats.read_text().splitlines()][-1]
    assert run_stats["operation"] == "backup"
    # The boot disk is unchanged; the data disk differs in the written range only.
    assert 0 < run_stats["blocks_new"] <= 4, run_stats
    assert run_stats["blocks_total"] > 10 * run_stats["blocks_new"], run_stats

    files, _ = restore_archive(qv_root, work, "incr1", tmp_path / "restored")
    assert str(sim.data_disk_id) in files
    assert (raw_image(tmp_path / "restored" / str(sim.data_disk_id), tmp_path)
            == sim.read_disk(sim.data_disk_id))


def test_incremental_after_a_disk_was_added_archives_the_new_disk(qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    assert_ok(backup(qv_root, sim, work, "full1", "-1"))
    shutil.copy(work / "full1.snap", work / "base.snap")

    status, body = sim.call("/disks/create", [("accountId", "3"), ("gid", "1"), ("name", "extra"),
                                              ("type", "D"), ("size", "1"), ("sep_id", "1"),
                                              ("pool", "data01")])
    assert status == 200, body
    new_disk = int(body)
    status, body = sim.call("/compute/diskAttach", [("computeId", str(sim.vm_id)),
                                                    ("diskId", str(new_disk))])
    assert status == 200, body
    sim.write_disk(new_disk, b"fresh disk data" * 50)

    assert_ok(backup(qv_root, sim, work, "incr1", "-2", "-s", work / "base.snap"))
    assert list(sim.local_backup_path.iterdir()) == []
    files, snap_dir = restore_archive(qv_root, work, "incr1", tmp_path / "restored")
    assert str(new_disk) in files
    times = json.loads((tmp_path / "restored" / "backup_disks_time").read_text())
    assert str(new_disk) in times
    disks = json.loads((snap_dir / "vms_disks.json").read_text())[str(sim.vm_id)]
    assert [d["diskId"] for d in disks] == [str(sim.boot_disk_id), str(sim.data_disk_id),
                                            str(new_disk)]
    assert (raw_image(tmp_path / "restored" / str(new_disk), tmp_path)
            == sim.read_disk(new_disk))


MISSING_EXPORT = (PREFIX + ": provided disk %s does not exist. Can't backup this disk. "
                  "It looks like user provided wrong local or hypervisor backup path\n")


def test_incremental_after_a_disk_was_removed_names_its_base_file(qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    assert_ok(backup(qv_root, sim, work, "full1", "-1"))
    shutil.copy(work / "full1.snap", work / "base.snap")
    with tarfile.open(work / "base.snap") as tar:
        tar.extractall(tmp_path / "base")
    base = json.loads((tmp_path / "base" / "vms_disks.json").read_text())[str(sim.vm_id)]
    data = next(d for d in base if d["diskId"] == str(sim.data_disk_id))
    status, body = sim.call("/compute/diskDetach", [("computeId", str(sim.vm_id)),
                                                    ("diskId", str(sim.data_disk_id))])
    assert status == 200, body

    run = backup(qv_root, sim, work, "incr1", "-2", "-s", work / "base.snap")

    assert run.returncode == 6, run.stdout
    missing = "%s/backup-%d-%d-%s-%s.qcow2" % (sim.local_backup_path, sim.vm_id,
                                              sim.data_disk_id, data["date"], data["time"])
    assert MISSING_EXPORT % missing in run.stdout
    assert "MAIN ARCHIVE FILENAME:" not in run.stdout
    assert list(sim.local_backup_path.iterdir()) == []


def test_local_path_other_than_the_platforms_names_the_first_disk(qv_root, sim, tmp_path):
    elsewhere = tmp_path / "not-the-export-directory"
    elsewhere.mkdir()
    write_module_config(qv_root, sim, local_backup_path=str(elsewhere))

    run = backup(qv_root, sim, tmp_path / "work", "full1", "-1")

    assert run.returncode == 6, run.stdout
    # Every export finished, into the directory the module does not look at.
    exports = sorted(p.name for p in sim.local_backup_path.iterdir())
    assert [int(name.split("-")[2]) for name in exports] == [sim.boot_disk_id, sim.data_disk_id]
    assert MISSING_EXPORT % ("%s/%s" % (elsewhere, exports[0])) in run.stdout
    assert "MAIN ARCHIVE FILENAME:" not in run.stdout


def test_incremental_without_base_fails_and_leaves_no_export(qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    (work / "other.meta").write_text("{}")
    run = backup(qv_root, sim, work, "incr1", "-2", "-s", work / "other.meta")
    assert run.returncode == 6, run.stdout
    assert (PREFIX + ": run incremental backup without first performing a full VM backup: %d"
            % sim.vm_id) in run.stdout
    assert list(sim.local_backup_path.iterdir()) == []


def test_task_ending_in_error_gives_the_task_error_lines_and_exit_6(qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    sim.task_fault(task="backup", error="hypervisor refused the export")
    run = backup(qv_root, sim, tmp_path / "work", "full1", "-1")
    assert run.returncode == 6, run.stdout
    assert (PREFIX + ": failed to backup disk: %d with error: hypervisor refused the export"
            % sim.boot_disk_id) in run.stdout
    assert PREFIX + ": It looks like an RODEV internal error. " in run.stdout
    assert (PREFIX + ": If the current version of RODEV does not support backup while the VM is "
            "powered on, shut down the VM and try the backup again.") in run.stdout
    assert "MAIN ARCHIVE FILENAME:" not in run.stdout
    assert list(sim.local_backup_path.iterdir()) == []


def test_a_line_end_in_the_task_error_forges_no_log_line(qv_root, sim, tmp_path):
    write_module_config(qv_root, sim)
    sim.task_fault(task="backup", error="refused\n[2026-01-01 00:00:00] Info: forged\r")
    run = backup(qv_root, sim, tmp_path / "work", "full1", "-1")
    assert run.returncode == 6, run.stdout
    shown = (PREFIX + ": failed to backup disk: %d with error: "
             "refused\\n[2026-01-01 00:00:00] Info: forged\\r\n" % sim.boot_disk_id)
    for text in (run.stdout, read_log(qv_root)):
        assert shown in text
        assert not any(line.startswith("[2026-01-01 00:00:00]") for line in text.splitlines())


def test_sigterm_during_the_export_loop_removes_the_listed_exports(qv_root, sim, tmp_path):
    # The boot disk's export needs one unfinished poll (one 5-second sleep); the data disk's
    # task then finishes only during the shutdown, so the module is in its export loop with
    # one export listed and one in progress, which the shutdown waits for and removes.
    write_module_config(qv_root, sim)
    sim.settings(pollsToComplete=1)
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, QORVANE_ROOT=str(qv_root))
    proc = subprocess.Popen([str(MODULE_BIN), "-1", "-b", str(sim.vm_id), "-d", str(work), "-n",
                             "full1", "-m", MEDIA, "-T", "1"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: any(t["kind"] == "backup" and t["polls"] >= 1
                             for t in sim.state()["tasks"]))
        sim.task_fault(task="backup", status="OK", polls=3)
        wait_for(lambda: len([t for t in sim.state()["tasks"] if t["kind"] == "backup"]) == 2
                 and list(sim.local_backup_path.glob("backup-*")))
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 17, out
    assert "Module was terminated. PID: %d" % proc.pid in out
    assert all(t["done"] for t in sim.state()["tasks"])
    assert list(sim.local_backup_path.iterdir()) == []

    # The resource lock is gone: the next backup of the VM runs.
    sim.clear_faults()
    sim.settings(pollsToComplete=0)
    assert_ok(backup(qv_root, sim, work, "full2", "-1"))


# ---- what the platform's answers and the base snapshot name ----------------

ANOTHER_RUNS_CONTENT = b"another run's export"


def another_runs_file(sim, name):
    """A file of another run in the shared directory."""
    path = sim.local_backup_path / name
    path.write_bytes(ANOTHER_RUNS_CONTENT)
    return path


def listed_lines(work, name):
    """The entry lines of the list file of the backup `name` (none when it was not written)."""
    path = work / (name + ".qvfd.list")
    return path.read_text().split("\n")[1:] if path.exists() else []


@pytest.mark.parametrize("vm_of, disk_of", [
    pytest.param(lambda sim: 999999, lambda sim: sim.boot_disk_id, id="another-vm"),
    pytest.param(lambda sim: sim.vm_id, lambda sim: sim.data_disk_id, id="another-disk-of-the-vm"),
])
def test_export_answer_naming_another_file_fails_and_leaves_that_file(qv_root, sim, tmp_path,
                                                                       vm_of, disk_of):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    other = another_runs_file(sim, "backup-%d-%d-20240101-000000.qcow2" % (vm_of(sim), disk_of(sim)))
    # The boot disk's export task ends naming that file.
    sim.task_fault(task="backup", status="OK", error="",
                   result=[{"backupPath": "%s/%s" % (sim.hypervisor_backup_path, other.name)}])

    run = backup(qv_root, sim, work, "full1", "-1")

    assert run.returncode == 6, run.stdout
    assert (PREFIX + ": the export of disk %d of VM %d names another file, which is neither "
            "archived nor removed: %s" % (sim.boot_disk_id, sim.vm_id, other)) in run.stdout
    assert other.read_bytes() == ANOTHER_RUNS_CONTENT
    assert shared_files(sim) == [other.name]
    assert not [line for line in listed_lines(work, "full1") if other.name in line]
    assert "MAIN ARCHIVE FILENAME:" not in run.stdout


def entry_of_another_vm(disks):
    disks.append({"backupPath": "/srv/didaror/backups/", "vmid": "999999", "diskId": "1",
                  "date": "20240101", "time": "000000"})


def date_with_a_line_break(disks):
    disks[0]["date"] = "20240101\n   etc : stolen-etc"


@pytest.mark.parametrize("edit, line", [
    pytest.param(entry_of_another_vm, ": vms_disks.json of the reference snapshot lists under VM "
                 "{vm} a disk of another VM: 999999", id="entry-of-another-vm"),
    pytest.param(date_with_a_line_break, "{parse}: the record of disk {boot} names no export "
                 "file: the date is not 8 decimal digits", id="date-with-a-line-break"),
])
def test_base_snapshot_entry_of_another_vm_or_shape_fails_the_incremental(qv_root, sim, tmp_path,
                                                                         edit, line):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    assert_ok(backup(qv_root, sim, work, "full1", "-1"))
    shutil.copy(work / "full1.snap", work / "base.snap")
    edit_snapshot_disks(work / "base.snap", sim.vm_id, edit)
    other = another_runs_file(sim, "backup-999999-1-20240101-000000.qcow2")

    run = backup(qv_root, sim, work, "incr1", "-2", "-s", work / "base.snap")

    assert run.returncode == 6, run.stdout
    parse = ("std::string QvModuleDidarorUrorad::parse_json_disk_as_local_backup_path(const "
             "boost::json::value&)")
    assert line.format(vm=sim.vm_id, boot=sim.boot_disk_id, parse=parse) in read_log(qv_root)
    assert other.read_bytes() == ANOTHER_RUNS_CONTENT
    assert shared_files(sim) == [other.name]
    assert not [entry for entry in listed_lines(work, "incr1")
                if other.name in entry or "stolen-etc" in entry]
    assert "MAIN ARCHIVE FILENAME:" not in run.stdout
