"""Restores of a VM backup through the real binary: the platform simulator
stands in for the platform and the qvfd stand-in for the backup tool.

Each test backs up the seeded VM "web" first (full, and incremental where
needed), then restores the archive into a new VM or into the original VM and
compares the disks with what the backup held.
"""
import json
import os
import pathlib
import subprocess
import uuid

import pytest

from conftest import (read_log, run_module, three_disk_sim_seed, unique_vm_id,
                      write_module_config)
from module_runs import fetch_altered, wait_for

MEDIA = "media-e2e"
CLOUDBROKER = "/restmachine/cloudbroker"


# ---- helpers ----------------------------------------------------------

def archive_name(tag):
    """A record id no other test process uses (the resource lock is system-wide)."""
    return "%s-%d-%s" % (tag, os.getpid(), uuid.uuid4().hex[:8])


def backup(root, sim, work, archive, reference=None):
    args = ["-b", sim.vm_id, "-2" if reference else "-1", "-d", work, "-n", archive,
            "-m", MEDIA, "-T", "task-" + archive]
    if reference:
        args += ["-s", reference]
    result = run_module(root, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    return work / (archive + ".snap")


def restore(root, work, archive, snapshot, params=""):
    module_params = "last:true" + ("," + params if params else "")
    return run_module(root, "-r", archive, "-d", work, "-m", MEDIA, "-T", "task-r-" + archive,
                      "-M", snapshot, "-e", module_params)


def disk_hash(sim, disk_id):
    return sim.control("/disk/read?diskId=%d&length=0" % disk_id)["sha256"]


def vm_by_name(sim, name):
    matches = [vm for vm in sim.state()["vms"] if vm["name"] == name]
    assert len(matches) == 1, [vm["name"] for vm in sim.state()["vms"]]
    return matches[0]


def calls(sim, op):
    return [r for r in sim.journal() if r["path"] == CLOUDBROKER + op]


def shared_files(sim):
    return sorted(p.name for p in sim.local_backup_path.iterdir())


@pytest.fixture
def sim_seed(tmp_path):
    return three_disk_sim_seed(tmp_path)


@pytest.fixture
def setup(tmp_path, qv_root, sim):
    write_module_config(qv_root, sim)
    work = tmp_path / "work"
    work.mkdir()
    rest = tmp_path / "restore"
    rest.mkdir()
    return qv_root, sim, work, rest


# ---- into a new VM ----------------------------------------------------

def test_restore_into_new_vm_takes_the_next_free_name_and_rebuilds_the_vm(setup):
    root, sim, work, rest = setup
    archive = archive_name("full")
    wanted = [disk_hash(sim, d) for d in (512, 510, 511)]
    snapshot = backup(root, sim, work, archive)
    sim.add_vms([{"name": "web_1", "rgId": 7}, {"name": "web_2", "rgId": 7}])
    sim.write_disk(510, b"changed after the backup")
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot)

    assert result.returncode == 0, result.stdout + read_log(root)
    new_vm = vm_by_name(sim, "web_3")
    assert (new_vm["techStatus"], new_vm["cpus"], new_vm["ram"]) == ("STOPPED", 2, 2048)
    assert [(i["netType"], i["netId"]) for i in new_vm["interfaces"]] == [("VINS", sim.network_id)]
    disks = new_vm["disks"]
    assert [(d["type"], d["sizeMax"], d["pool"]) for d in disks] == [
        ("B", 1, "data01"), ("D", 2, "data01"), ("T", 1, "data02")]
    assert [disk_hash(sim, d["id"]) for d in disks] == wanted
    # Data disks created and attached before any restore; the boot disk restored last.
    ops = [r["path"][len(CLOUDBROKER):] for r in sim.journal() if r["path"].startswith(CLOUDBROKER)]
    assert ops.index("/kvmx86/createBlank") < ops.index("/disks/create")
    assert max(i for i, op in enumerate(ops) if op == "/compute/diskAttach") < ops.index(
        "/backup/restoreDiskFromBackup")
    restored = [int(dict(r["fields"])["diskId"]) for r in calls(sim, "/backup/restoreDiskFromBackup")]
    assert restored == [disks[1]["id"], disks[2]["id"], disks[0]["id"]]
    assert shared_files(sim) == []
    assert not any(rest.iterdir()), "restore directory left behind"


def created_but_answered_502(sim):
    """The platform makes the VM; a gateway loses the answer and says 502."""
    sim.fault("/kvmx86/createBlank", status=502, body="<html>502 Bad Gateway</html>", after=True)


def created_but_the_connection_dropped(sim):
    """The platform makes the VM; the connection closes before any answer."""
    sim.fault("/kvmx86/createBlank", drop=True, after=True)


def taken_by_another_run_after_the_list(sim):
    """The run's list is read before another run creates web_1; the platform
    itself then refuses web_1 (400)."""
    status, listed = sim.call("/compute/list")
    assert status == 200, listed
    sim.add_vms([{"name": "web_1", "rgId": 7}])
    sim.fault("/compute/list", status=200, body=listed)


@pytest.mark.parametrize("prepare, code, answers, made, line", [
    pytest.param(created_but_answered_502, 7, [("web_1", 502)], ["web_1"],
                 "the platform did not answer the creation of VM web_1 with a refusal: "
                 "a VM of that name may have been created", id="created-answered-502"),
    pytest.param(created_but_the_connection_dropped, 7, [("web_1", None)], ["web_1"],
                 "the platform did not answer the creation of VM web_1 with a refusal: "
                 "a VM of that name may have been created", id="created-connection-dropped"),
    pytest.param(taken_by_another_run_after_the_list, 0, [("web_1", 400), ("web_2", 200)],
                 ["web_1", "web_2"], "the name web_1 was taken meanwhile; trying the next free one",
                 id="refused-400-name-taken"),
])
def test_only_a_refused_name_gives_way_to_the_next_free_one(setup, prepare, code, answers, made, line):
    root, sim, work, rest = setup
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive)
    before = {vm["id"] for vm in sim.state()["vms"]}
    prepare(sim)
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot)

    log = read_log(root)
    assert result.returncode == code, result.stdout + log
    assert line in log
    creations = calls(sim, "/kvmx86/createBlank")
    assert [(dict(r["fields"])["name"], r["status"]) for r in creations] == answers
    assert [vm["name"] for vm in sim.state()["vms"] if vm["id"] not in before] == made


def test_restore_of_an_incremental_backup_gives_the_data_as_of_that_backup(setup):
    root, sim, work, rest = setup
    full = archive_name("full")
    full_snap = backup(root, sim, work, full)
    sim.write_disk(sim.data_disk_id, b"written between the backups" * 100, offset=4096)
    wanted = disk_hash(sim, sim.data_disk_id)
    incr = archive_name("incr")
    incr_snap = backup(root, sim, work, incr, reference=full_snap)
    sim.write_disk(sim.data_disk_id, b"written after the incremental", offset=4096)

    result = restore(root, rest, incr, incr_snap)

    assert result.returncode == 0, result.stdout + read_log(root)
    data = vm_by_name(sim, "web_1")["disks"][1]
    assert data["name"] == "data-a"
    assert disk_hash(sim, data["id"]) == wanted
    assert shared_files(sim) == []


def test_restore_to_original_vm_in_capitals_goes_to_a_new_vm(setup):
    root, sim, work, rest = setup
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive)
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot, "restore_to_original_vm:YES")

    assert result.returncode == 0, result.stdout + read_log(root)
    vm_by_name(sim, "web_1")
    assert vm_by_name(sim, "web")["techStatus"] == "STARTED"
    assert all(int(dict(r["fields"])["computeId"]) != sim.vm_id for r in calls(sim, "/compute/stop"))


def test_failing_disk_restore_empties_the_shared_directory_and_exits_7(setup):
    root, sim, work, rest = setup
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive)
    sim.task_fault(task="restore", error="injected restore failure")

    result = restore(root, rest, archive, snapshot)

    assert result.returncode == 7, result.stdout + read_log(root)
    log = read_log(root)
    assert "with error: injected restore failure" in log
    assert ": Unable to restore disk for VM: " in log
    assert shared_files(sim) == []


def test_backup_without_boot_disk_fails_before_any_request(setup):
    """A VM backed up without a disk of type B cannot be made anew: the restore
    fails with a clear line and asks the platform for nothing."""
    root, sim, work, rest = setup
    sim.vm_id = sim.add_vms([{"id": unique_vm_id(), "name": "bare", "rgId": 7, "disks": [
        {"name": "only-data", "type": "D", "sizeMax": 1, "sepId": 1, "pool": "data01",
         "pattern": "BARE-"}]}])[0]
    archive = archive_name("bare")
    snapshot = backup(root, sim, work, archive)
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot)

    assert result.returncode == 7, result.stdout + read_log(root)
    assert 'there is no boot disk (type "B") in VM config' in read_log(root)
    ops = {r["path"] for r in sim.journal()}
    assert not ops & {CLOUDBROKER + "/compute/list", CLOUDBROKER + "/kvmx86/createBlank",
                      CLOUDBROKER + "/disks/create"}
    assert shared_files(sim) == []


def test_snapshot_holding_a_fifo_is_refused_and_stays(setup, tmp_path):
    """A snapshot may hold only regular files and directories: one with a FIFO
    ends the restore with 2 before anything is unpacked, and the file stays."""
    root, sim, work, rest = setup
    staging = tmp_path / "staging"
    staging.mkdir()
    (staging / "rec.meta").write_text("meta")
    os.mkfifo(staging / "pipe")
    snapshot = work / "rec.snap"
    subprocess.run(["/bin/tar", "czf", str(snapshot), "-C", str(staging), "."], check=True)
    archive = archive_name("fifo")

    result = restore(root, rest, archive, snapshot)

    assert result.returncode == 2, result.stdout + read_log(root)
    assert snapshot.exists()
    log = read_log(root)
    assert ("Error: int QvModuleUniversal::unpack_snapshot_file(const string&): snapshot file %s is not "
            "unpacked: it may hold only regular files and directories, its listing shows: prw"
            % snapshot) in log
    assert "Error: Unable to unpack snapshot file: %s\n" % snapshot in log
    assert "Removing obsolete snapshot file" not in log
    assert calls(sim, "/compute/list") == []


# ---- into the original VM ---------------------------------------------

@pytest.mark.parametrize("state", ["STARTED", "STOPPED"])
def test_restore_into_original_vm_stops_it_and_restores_in_ascending_id_order(setup, state):
    root, sim, work, rest = setup
    disks = (510, 511, 512)
    wanted = {d: disk_hash(sim, d) for d in disks}
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive)
    for d in disks:
        sim.write_disk(d, b"overwritten after the backup")
    sim.update_vm(sim.vm_id, techStatus=state)
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot, "restore_to_original_vm:yes")

    assert result.returncode == 0, result.stdout + read_log(root)
    assert {d: disk_hash(sim, d) for d in disks} == wanted
    stops = calls(sim, "/compute/stop")
    assert [int(dict(r["fields"])["computeId"]) for r in stops] == ([sim.vm_id] if state == "STARTED" else [])
    assert vm_by_name(sim, "web")["techStatus"] == "STOPPED"
    restored = [int(dict(r["fields"])["diskId"]) for r in calls(sim, "/backup/restoreDiskFromBackup")]
    assert restored == [510, 511, 512]
    assert calls(sim, "/kvmx86/createBlank") == []
    assert shared_files(sim) == []


# ---- requests that the platform carried out, answered 502 -----------------

def may_appear_in_the_shared_directory(sim, root, journal):
    return ("the request that starts the export of %s/backup-%d-%d-*.qcow2 was answered with "
            "neither a task nor a refusal; an export may appear in %s"
            % (sim.local_backup_path, sim.vm_id, sim.boot_disk_id, sim.local_backup_path))


def the_image_stays(sim, root, journal):
    image = sim.local_backup_path / dict(journal[0]["fields"])["backupFile"]
    return ("the image %s stays in place: the request to restore a disk from it was answered with "
            "neither a task nor a refusal, and the platform may read it" % image)


def the_disk_and_its_new_vm(sim, root, journal):
    new_vm = vm_by_name(sim, "web_1")
    return ("the platform did not answer the creation of disk data-a for the new VM web_1 (%d) "
            "with a refusal: a disk of that name may have been created; the VM stays" % new_vm["id"])


@pytest.mark.parametrize("endpoint, operation, code, named", [
    pytest.param("/backup/createDiskBackup", "backup", 6, may_appear_in_the_shared_directory,
                 id="export"),
    pytest.param("/backup/restoreDiskFromBackup", "restore", 7, the_image_stays, id="disk-restore"),
    pytest.param("/disks/create", "restore", 7, the_disk_and_its_new_vm, id="disk-creation"),
])
def test_a_request_carried_out_and_answered_502_is_never_repeated_and_names_what_may_exist(
        setup, endpoint, operation, code, named):
    root, sim, work, rest = setup
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive) if operation == "restore" else None
    sim.fault(endpoint, status=502, body="<html>502 Bad Gateway</html>", after=True)
    # A disk restore that the platform took on reads its image a while later.
    sim.task_fault(task="restore", status=None, start_after=3)
    sim.clear_journal()

    if operation == "restore":
        result = restore(root, rest, archive, snapshot)
    else:
        result = run_module(root, "-b", sim.vm_id, "-1", "-d", work, "-n", archive_name("run"),
                            "-m", MEDIA, "-T", "task-502")

    log = read_log(root)
    assert result.returncode == code, result.stdout + log
    journal = calls(sim, endpoint)
    assert len(journal) == 1, journal
    assert named(sim, root, journal) in log, log
    if endpoint == "/backup/restoreDiskFromBackup":
        # The task that the platform started finds its image and restores the disk.
        image = sim.local_backup_path / dict(journal[0]["fields"])["backupFile"]
        assert image.exists()
        task = wait_for_task(sim, "restore")
        assert (task["status"], task["error"]) == ("OK", ""), task
        image.unlink()


def wait_for_task(sim, kind, timeout=30):
    """The one task of `kind` once it has ended."""
    def ended():
        tasks = [t for t in sim.state()["tasks"] if t["kind"] == kind]
        return tasks if tasks and all(t["done"] for t in tasks) else None
    tasks = wait_for(ended, timeout=timeout, what="the end of the %s task" % kind)
    assert len(tasks) == 1, tasks
    return tasks[0]


# ---- what a fetched record holds ------------------------------------------

# The content of a host file that no restore may read.
HOST_PATTERN = b"HOST-KEY-BYTES-"
BOOT_DISK = 512  # of three_disk_sim_seed


def host_key_image(root, tmp_path):
    """The installation's keys/master-key, made a qcow2 image of HOST_PATTERN so
    that a platform given it would restore it into a disk."""
    raw = tmp_path / "host.raw"
    raw.write_bytes(HOST_PATTERN * (1024 * 1024 // len(HOST_PATTERN)))
    key = root / "keys" / "master-key"
    subprocess.run(["qemu-img", "convert", "-f", "raw", "-O", "qcow2", str(raw), str(key)],
                   check=True)
    return key


def move_shared_directory(root, sim, directory):
    """The platform's backup path and the module's local_backup_path name
    `directory` from now on."""
    sim.settings(backupPathMap={sim.hypervisor_backup_path: str(directory)})
    sim.local_backup_path = pathlib.Path(directory)
    write_module_config(root, sim)


@pytest.mark.parametrize("shared_on", ["same-file-system", "other-file-system"])
def test_an_image_that_is_a_link_to_a_host_file_is_refused_and_never_read(setup, tmp_path,
                                                                          request, shared_on):
    root, sim, work, rest = setup
    if shared_on == "other-file-system":
        move_shared_directory(root, sim, request.getfixturevalue("other_fs_dir"))
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive)
    key = host_key_image(root, tmp_path)
    key_content = key.read_bytes()
    fetch_altered(root, {str(BOOT_DISK): ("link", str(key))})
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot)

    log = read_log(root)
    assert result.returncode == 7, result.stdout + log
    assert "/%d is a symbolic link" % BOOT_DISK in log, log
    assert key.read_bytes() == key_content
    # No image was placed through the link, and the platform was asked to
    # read none: no disk of it holds the key's bytes.
    assert shared_files(sim) == []
    assert calls(sim, "/backup/restoreDiskFromBackup") == []
    for disk in sim.state()["disks"]:
        assert HOST_PATTERN not in sim.read_disk(disk["id"]), disk


@pytest.mark.parametrize("member, text", [
    pytest.param("date", "20240101\n[2024-01-01 00:00:00] Info: forged entry", id="date-with-lf"),
    pytest.param("time", "000000\r[2024-01-01 00:00:00] Info: forged entry", id="time-with-cr"),
])
def test_a_backup_time_of_another_shape_ends_7_and_reaches_neither_log_nor_platform(
        setup, member, text):
    root, sim, work, rest = setup
    archive = archive_name("full")
    snapshot = backup(root, sim, work, archive)
    times = {str(d): {"date": "20240101", "time": "000000"} for d in (512, 510, 511)}
    times["510"][member] = text
    fetch_altered(root, {"backup_disks_time": ("text", json.dumps(times))})
    sim.clear_journal()

    result = restore(root, rest, archive, snapshot)

    log = read_log(root)
    assert result.returncode == 7, result.stdout + log
    assert ("can't name the image of the disk: 510 after its backup date and time: the %s is not "
            "%d decimal digits" % (member, 8 if member == "date" else 6)) in log
    assert "forged entry" not in log + result.stdout
    assert calls(sim, "/backup/restoreDiskFromBackup") == []
    for request in sim.journal():
        assert not [v for _, v in request["fields"] if "\n" in v or "\r" in v], request
    assert shared_files(sim) == []
