"""The platform simulator answers as the platform does: token, authenticated
calls, disk exports as real qcow2 files, faults, HTTPS."""
import http.client
import json
import re
import subprocess

import pytest

from conftest import default_sim_seed
from platform_sim import PlatformSim, TOKEN_PATH, CLOUDBROKER

EXPORT_NAME = re.compile(r"backup-(\d+)-(\d+)-(\d{8})-(\d{6})\.qcow2")


def wait_task(sim, token, guid, polls=10):
    answers = []
    for _ in range(polls):
        status, body = sim.call("/tasks/get", [("auditId", guid)], token)
        assert status == 200, body
        answers.append(json.loads(body))
        if answers[-1]["completed"]:
            return answers
    pytest.fail("task %s never completed: %s" % (guid, answers))


def test_token_then_authenticated_call_over_one_connection(sim):
    conn = http.client.HTTPConnection("127.0.0.1", sim.port, timeout=10)
    form = ("grant_type=client_credentials&client_id=%s&client_secret=%s&response_type=id_token"
            % (sim.client_id, sim.client_secret))
    conn.request("POST", TOKEN_PATH, form, {"Content-Type": "application/x-www-form-urlencoded"})
    r = conn.getresponse()
    token = json.loads(r.read())["access_token"]
    assert r.status == 200 and token
    sock = conn.sock

    conn.request("POST", CLOUDBROKER + "/compute/get", "computeId=%d" % sim.vm_id,
                 {"Authorization": "bearer " + token})
    r = conn.getresponse()
    vm = json.loads(r.read())
    assert r.status == 200
    assert conn.sock is sock, "keep-alive: the second request reuses the connection"
    conn.close()

    assert (vm["gid"], vm["rgId"], vm["name"], vm["techStatus"]) == (1, 7, "web", "STARTED")
    assert vm["interfaces"][0]["netType"] == "VINS" and vm["interfaces"][0]["netId"] == sim.network_id
    assert [(d["id"], d["type"], d["vmid"]) for d in vm["disks"]] == [
        (sim.boot_disk_id, "B", sim.vm_id), (sim.data_disk_id, "D", sim.vm_id)]

    journal = sim.journal()
    assert [e["path"] for e in journal] == [TOKEN_PATH, CLOUDBROKER + "/compute/get"]
    assert [k for k, _ in journal[0]["fields"]] == ["grant_type", "client_id", "client_secret", "response_type"]
    assert ["Authorization", "bearer " + token] in journal[1]["headers"]


def test_compute_get_lists_disks_in_the_vms_own_order(tmp_path):
    """The seed's order, attached disks at the end; a new VM starts with its boot disk."""
    seed = default_sim_seed(tmp_path / "shared", vm_id=100)
    seed["vms"][0]["disks"].reverse()  # the data disk before the boot disk
    with PlatformSim(seed, tmp_path / "sim") as sim:
        token = sim.token()

        def disks(vm_id):
            status, body = sim.call("/compute/get", [("computeId", vm_id)], token)
            assert status == 200, body
            return [(d["name"], d["type"]) for d in json.loads(body)["disks"]]

        assert disks(100) == [("data", "D"), ("boot", "B")]
        status, extra = sim.call("/disks/create", [("accountId", 3), ("gid", 1), ("name", "extra"),
                                                   ("type", "T"), ("size", 1), ("sep_id", 1),
                                                   ("pool", "data01")], token)
        assert status == 200, extra
        assert sim.call("/compute/diskAttach", [("computeId", 100), ("diskId", extra)],
                        token) == (200, "true")
        assert disks(100) == [("data", "D"), ("boot", "B"), ("extra", "T")]

        status, new_vm = sim.call("/kvmx86/createBlank", [("rgId", 7), ("name", "fresh"), ("cpu", 1),
                                                          ("ram", 512), ("bootDisk", 1), ("sepId", 1),
                                                          ("pool", "data01")], token)
        assert status == 200, new_vm
        assert disks(new_vm) == [("bootdisk", "B")]


def test_bad_credentials_and_tokens_answer_401(sim):
    assert sim.login(client_secret="wrong")[0] == 401
    assert sim.login(client_id="nobody")[0] == 401
    for token in ("not-a-token", ""):
        status, _ = sim.call("/compute/list", token=token)
        assert status == 401, token
    assert sim.call("/compute/list")[0] == 200


def test_disk_export_writes_qcow2_and_restore_reads_it_back(sim):
    token = sim.token()
    original = sim.read_disk(sim.data_disk_id)

    assert sim.call("/grid/addCustomBackupPath", [("gridId", 1), ("path", sim.hypervisor_backup_path)],
                    token) == (200, "true")
    status, body = sim.call("/grid/addCustomBackupPath",
                            [("gridId", 1), ("path", sim.hypervisor_backup_path)], token)
    assert status == 400 and "already in the list of custom backup paths" in body

    sim.settings(pollsToComplete=2)
    status, body = sim.call("/backup/createDiskBackup", [
        ("computeId", sim.vm_id), ("diskId", sim.data_disk_id),
        ("backupPath", sim.hypervisor_backup_path), ("async", "true")], token)
    assert status == 200 and body.startswith('"') and body.endswith('"')
    answers = wait_task(sim, token, body.strip('"'))
    assert [a["completed"] for a in answers] == [False, False, True]
    assert answers[-1]["status"] != "ERROR"
    backup_path = answers[-1]["result"][0]["backupPath"]

    name = backup_path.rsplit("/", 1)[1]
    assert backup_path == sim.hypervisor_backup_path + "/" + name
    m = EXPORT_NAME.fullmatch(name)
    assert m and (int(m[1]), int(m[2])) == (sim.vm_id, sim.data_disk_id)
    export = sim.local_backup_path / name
    info = json.loads(subprocess.run(["qemu-img", "info", "--output=json", str(export)],
                                     capture_output=True, check=True, text=True).stdout)
    assert info["format"] == "qcow2" and info["virtual-size"] == len(original)

    # Scribble over the disk, then restore it from the export.
    sim.write_disk(sim.data_disk_id, b"\xff" * 4096, offset=8192)
    assert sim.read_disk(sim.data_disk_id) != original
    sim.settings(pollsToComplete=0)
    restore = [("computeId", sim.vm_id), ("diskId", sim.data_disk_id),
               ("backupPath", sim.hypervisor_backup_path), ("backupFile", name), ("async", "1")]
    status, body = sim.call("/backup/restoreDiskFromBackup", restore, token)
    assert status == 200
    assert wait_task(sim, token, body.strip('"'))[-1]["status"] == "ERROR", "a running VM is refused"
    assert sim.call("/compute/stop", [("computeId", sim.vm_id), ("force", "true")], token) == (200, "true")
    status, body = sim.call("/backup/restoreDiskFromBackup", restore, token)
    assert wait_task(sim, token, body.strip('"'))[-1]["status"] == "OK"
    assert sim.read_disk(sim.data_disk_id) == original


def test_injected_faults_take_effect_once(sim):
    token = sim.token()
    sim.fault("/compute/get", status=500, body="platform is down")
    vm = [("computeId", sim.vm_id)]
    assert sim.call("/compute/get", vm, token) == (500, "platform is down")
    assert sim.call("/compute/get", vm, token)[0] == 200

    sim.task_fault("backup", error="disk is locked")
    status, body = sim.call("/backup/createDiskBackup", [
        ("computeId", sim.vm_id), ("diskId", sim.boot_disk_id),
        ("backupPath", sim.hypervisor_backup_path), ("async", "true")], token)
    done = wait_task(sim, token, body.strip('"'))[-1]
    assert (done["status"], done["error"]) == ("ERROR", "disk is locked")
    assert list(sim.local_backup_path.iterdir()) == []
    assert [e["status"] for e in sim.journal() if e["path"].endswith("/compute/get")] == [500, 200]


def test_https_with_self_signed_certificate(tmp_path, sim_seed):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    with PlatformSim(sim_seed, tmp_path / "sim", cert=cert, key=key) as sim:
        assert sim.url.startswith("https://")
        status, body = sim.call("/compute/list")
        assert status == 200
        assert [vm["name"] for vm in json.loads(body)["data"]] == ["web"]
