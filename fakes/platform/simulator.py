#!/usr/bin/python3
"""Stand-in for the Didaror Urorad cloud platform's REST service.

A threaded HTTP/1.1 (or HTTPS) server on loopback that answers the OAuth token
request and the cloud-broker operations the backup module uses, keeps VMs,
disks (raw image files), networks, custom backup paths and asynchronous tasks
for its whole life, writes disk exports as real qcow2 files with qemu-img and
restores disks from them.  Tests drive it through the JSON control interface
under /_sim/.  See README.md beside this file.

Python 3 standard library only.
"""
import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

CLOUDBROKER = "/restmachine/cloudbroker"
TOKEN_PATH = "/v1/oauth/access_token"
ALREADY_KNOWN = "already in the list of custom backup paths"
DEFAULT_SIZE_UNIT = 1024 * 1024
TASK_JOIN_SECONDS = 120


class ApiError(Exception):
    """An answer other than 200: status and body text."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def dumps(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# --------------------------------------------------------------------------
# Platform state
# --------------------------------------------------------------------------

class Platform:
    """Everything the service knows; every method takes `lock` itself."""

    def __init__(self, seed, state_dir):
        self.lock = threading.RLock()
        self.state_dir = os.path.abspath(state_dir)
        self.image_dir = os.path.join(self.state_dir, "disks")
        os.makedirs(self.image_dir, exist_ok=True)

        self.clients = {}
        for c in seed.get("clients", []):
            self.clients[str(c["clientId"])] = str(c["clientSecret"])
        self.tokens = set()
        self.size_unit = int(seed.get("sizeUnit", DEFAULT_SIZE_UNIT))
        self.polls_to_complete = int(seed.get("pollsToComplete", 0))
        self.backup_path_map = {}
        for hv, local in seed.get("backupPathMap", {}).items():
            self.backup_path_map[_norm_dir(hv)] = os.path.abspath(local)
        self.grids = {}
        for g in seed.get("grids", []):
            self.grids[int(g["id"])] = {"id": int(g["id"]), "name": str(g.get("name", "grid-%s" % g["id"]))}
        self.rgs = {}
        for rg in seed.get("resourceGroups", []):
            self._add_rg(int(rg["id"]), int(rg["accountId"]), int(rg["gid"]), rg.get("name"))
        self.networks = {}
        for n in seed.get("networks", []):
            self.networks[(str(n.get("type", "VINS")), int(n["id"]))] = {
                "id": int(n["id"]), "type": str(n.get("type", "VINS")), "name": str(n.get("name", ""))}
        self.backup_paths = {}   # gid -> [path]
        self.vms = {}            # id -> vm dict (disks as list of ids)
        self.vm_order = []
        self.disks = {}          # id -> disk dict
        self.tasks = {}          # guid -> task dict
        self.task_faults = []
        self.next_vm_id = 1
        self.next_disk_id = 1
        for vm in seed.get("vms", []):
            self.add_vm(vm)

    # ---- helpers -------------------------------------------------------

    def _add_rg(self, rg_id, account_id, gid, name=None):
        if rg_id not in self.rgs:
            self.rgs[rg_id] = {"id": rg_id, "accountId": account_id, "gid": gid,
                               "name": name or "rg-%d" % rg_id}
        if gid not in self.grids:
            self.grids[gid] = {"id": gid, "name": "grid-%d" % gid}

    def image_path(self, disk_id):
        return os.path.join(self.image_dir, "disk-%d.raw" % disk_id)

    def _make_image(self, disk_id, size_bytes, pattern=None):
        path = self.image_path(disk_id)
        with open(path, "wb") as f:
            if pattern:
                unit = pattern.encode("utf-8")
                block = unit * max(1, (1 << 20) // len(unit))
                left = size_bytes
                while left > 0:
                    chunk = block[:left]
                    f.write(chunk)
                    left -= len(chunk)
            f.truncate(size_bytes)
        return path

    def _new_disk(self, disk_seed, account_id, gid, vmid):
        with self.lock:
            disk_id = int(disk_seed["id"]) if "id" in disk_seed else self.next_disk_id
            if disk_id in self.disks:
                raise ApiError(400, "disk %d exists already" % disk_id)
            self.next_disk_id = max(self.next_disk_id, disk_id + 1)
            size_max = int(disk_seed.get("sizeMax", 1))
            disk = {
                "id": disk_id,
                "vmid": vmid,
                "accountId": int(disk_seed.get("accountId", account_id)),
                "gid": int(disk_seed.get("gid", gid)),
                "sizeMax": size_max,
                "sepId": int(disk_seed.get("sepId", 1)),
                "name": str(disk_seed.get("name", "disk-%d" % disk_id)),
                "type": str(disk_seed.get("type", "D")),
                "pool": str(disk_seed.get("pool", "data01")),
                "status": "ASSIGNED" if vmid else "CREATED",
            }
            self.disks[disk_id] = disk
        self._make_image(disk_id, size_max * self.size_unit, disk_seed.get("pattern"))
        return disk

    def add_vm(self, disk_seed):
        """Adds a VM from a seed/control description; returns its id."""
        with self.lock:
            vm_id = int(disk_seed["id"]) if "id" in disk_seed else self.next_vm_id
            if vm_id in self.vms:
                raise ApiError(400, "VM %d exists already" % vm_id)
            self.next_vm_id = max(self.next_vm_id, vm_id + 1)
            rg_id = int(disk_seed.get("rgId", 1))
            rg = self.rgs.get(rg_id)
            account_id = int(disk_seed.get("accountId", rg["accountId"] if rg else 1))
            gid = int(disk_seed.get("gid", rg["gid"] if rg else 1))
            self._add_rg(rg_id, account_id, gid)
            vm = {
                "id": vm_id,
                "accountId": account_id,
                "rgId": rg_id,
                "gid": gid,
                "name": str(disk_seed.get("name", "vm-%d" % vm_id)),
                "desc": str(disk_seed.get("desc", "")),
                "cpus": int(disk_seed.get("cpus", 1)),
                "ram": int(disk_seed.get("ram", 1024)),
                "techStatus": str(disk_seed.get("techStatus", "STARTED")),
                "status": str(disk_seed.get("status", "ENABLED")),
                "interfaces": [],
                "disks": [],
            }
            for itf in disk_seed.get("interfaces", []):
                vm["interfaces"].append(self._interface(str(itf["netType"]), int(itf["netId"]), len(vm["interfaces"])))
            self.vms[vm_id] = vm
            self.vm_order.append(vm_id)
        for d in disk_seed.get("disks", []):
            disk = self._new_disk(d, account_id, gid, vm_id)
            with self.lock:
                vm["disks"].append(disk["id"])
        return vm_id

    @staticmethod
    def _interface(net_type, net_id, index):
        return {"netType": net_type, "netId": net_id, "name": "eth%d" % index,
                "mac": "52:54:00:%02x:%02x:%02x" % ((net_id >> 8) & 0xff, net_id & 0xff, index & 0xff),
                "ipAddress": "10.%d.%d.%d" % ((net_id >> 8) & 0xff, net_id & 0xff, 10 + index)}

    def _devicename(self, disk):
        vm = self.vms.get(disk["vmid"])
        if vm is None or disk["id"] not in vm["disks"]:
            return ""
        index = vm["disks"].index(disk["id"])
        return "vd" + chr(ord("a") + index % 26)

    def disk_view(self, disk, with_image=False):
        view = {k: disk[k] for k in ("id", "vmid", "accountId", "gid", "sizeMax", "sepId",
                                     "name", "type", "pool", "status")}
        view["devicename"] = self._devicename(disk)
        if with_image:
            path = self.image_path(disk["id"])
            view["image"] = path
            view["imageSize"] = os.path.getsize(path) if os.path.exists(path) else None
        return view

    def vm_view(self, vm, with_image=False):
        view = {k: vm[k] for k in ("id", "accountId", "rgId", "gid", "name", "desc", "cpus", "ram",
                                   "techStatus", "status")}
        view["interfaces"] = [dict(i) for i in vm["interfaces"]]
        view["disks"] = [self.disk_view(self.disks[d], with_image) for d in vm["disks"]]
        return view

    def vm(self, vm_id):
        vm = self.vms.get(vm_id)
        if vm is None:
            raise ApiError(404, "Compute with id %d not found" % vm_id)
        return vm

    def disk(self, disk_id):
        disk = self.disks.get(disk_id)
        if disk is None:
            raise ApiError(404, "Disk with id %d not found" % disk_id)
        return disk

    def map_backup_path(self, hv_path):
        """Local directory that a hypervisor-side backup path maps to, or None."""
        norm = _norm_dir(hv_path)
        if any(part == ".." for part in norm.split("/")):
            return None
        for hv, local in sorted(self.backup_path_map.items(), key=lambda kv: -len(kv[0])):
            if norm == hv:
                return local
            prefix = hv if hv.endswith("/") else hv + "/"
            if norm.startswith(prefix):
                return os.path.join(local, norm[len(prefix):])
        return None

    # ---- tasks ---------------------------------------------------------

    def new_task(self, kind, work, describe):
        """Starts `work` (returns the task result list) in the background."""
        guid = str(uuid.uuid4())
        fault = None
        with self.lock:
            for f in self.task_faults:
                if f["task"] in (kind, "any"):
                    fault = f
                    f["count"] -= 1
                    if f["count"] == 0:
                        self.task_faults.remove(f)
                    break
            polls = self.polls_to_complete
            if fault is not None and fault.get("polls") is not None:
                polls = int(fault["polls"])
            task = {"guid": guid, "kind": kind, "polls": 0, "pollsToComplete": polls,
                    "done": False, "status": "PROCESSING", "error": "", "result": [],
                    "describe": describe, "created": time.time()}
            self.tasks[guid] = task

        def run():
            if fault is not None and fault.get("startAfter"):
                time.sleep(fault["startAfter"])
            if fault is not None and "status" in fault:
                status = str(fault["status"])
                error = str(fault.get("error", "injected task failure"))
                result = fault.get("result", [])
            else:
                try:
                    result, status, error = work(), "OK", ""
                except Exception as e:  # the task ends in error, the service goes on
                    result, status, error = [], "ERROR", str(e)
            with self.lock:
                task.update(status=status, error=error, result=result, done=True)

        worker = threading.Thread(target=run, daemon=True)
        task["worker"] = worker
        worker.start()
        return guid

    def task_answer(self, guid):
        with self.lock:
            task = self.tasks.get(guid)
            if task is None:
                raise ApiError(404, "Task with auditId %s not found" % guid)
            task["polls"] += 1
            due = task["polls"] > task["pollsToComplete"]
            worker = task["worker"]
        if due:
            worker.join(TASK_JOIN_SECONDS)
        with self.lock:
            if due and task["done"]:
                return {"guid": guid, "completed": True, "status": task["status"],
                        "error": task["error"], "result": task["result"],
                        "stage": task["describe"], "updateTime": int(time.time())}
            return {"guid": guid, "completed": False, "status": "PROCESSING", "error": "",
                    "result": [], "stage": task["describe"], "updateTime": int(time.time())}

    def task_view(self, task):
        return {k: task[k] for k in ("guid", "kind", "polls", "pollsToComplete", "done", "status",
                                     "error", "result", "describe")}

    # ---- whole state for /_sim/state ----------------------------------

    def snapshot(self):
        with self.lock:
            return {
                "vms": [self.vm_view(self.vms[i], True) for i in self.vm_order],
                "disks": [self.disk_view(d, True) for d in sorted(self.disks.values(), key=lambda d: d["id"])],
                "networks": list(self.networks.values()),
                "resourceGroups": list(self.rgs.values()),
                "grids": list(self.grids.values()),
                "backupPaths": {str(g): list(p) for g, p in self.backup_paths.items()},
                "backupPathMap": dict(self.backup_path_map),
                "tasks": [self.task_view(t) for t in self.tasks.values()],
                "taskFaults": [dict(f) for f in self.task_faults],
                "settings": {"pollsToComplete": self.polls_to_complete, "sizeUnit": self.size_unit},
                "stateDir": self.state_dir,
            }


def _norm_dir(path):
    path = str(path)
    while len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    return path


def _plain_file_name(name):
    return bool(name) and "/" not in name and name not in (".", "..") and "\0" not in name


def _qemu_img(*args):
    proc = subprocess.run(["qemu-img", *args], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("qemu-img %s failed: %s" % (args[0], (proc.stderr or proc.stdout).strip()))


# --------------------------------------------------------------------------
# Cloud-broker operations: path -> handler(platform, form) -> answer text
# --------------------------------------------------------------------------

class Form:
    def __init__(self, fields):
        self.fields = fields
        self.map = {}
        for k, v in fields:
            self.map.setdefault(k, v)

    def text(self, name):
        if name not in self.map:
            raise ApiError(400, "Missing parameter %s" % name)
        return self.map[name]

    def int(self, name):
        value = self.text(name)
        if not re.fullmatch(r"-?\d+", value):
            raise ApiError(400, "Parameter %s must be an integer, got '%s'" % (name, value))
        return int(value)

    def bool(self, name, default=None):
        if name not in self.map and default is not None:
            return default
        value = self.text(name).lower()
        if value in ("1", "true"):
            return True
        if value in ("0", "false"):
            return False
        raise ApiError(400, "Parameter %s must be a boolean, got '%s'" % (name, value))


def op_compute_list(p, form):
    with p.lock:
        data = [{"id": vm["id"], "accountId": vm["accountId"], "rgId": vm["rgId"], "name": vm["name"],
                 "desc": vm["desc"], "techStatus": vm["techStatus"], "status": vm["status"]}
                for vm in (p.vms[i] for i in p.vm_order)]
    return dumps({"data": data, "entryCount": len(data)})


def op_compute_get(p, form):
    vm_id = form.int("computeId")
    with p.lock:
        return dumps(p.vm_view(p.vm(vm_id)))


def op_disks_get(p, form):
    disk_id = form.int("diskId")
    with p.lock:
        return dumps(p.disk_view(p.disk(disk_id)))


def op_disks_create(p, form):
    account_id, gid = form.int("accountId"), form.int("gid")
    name, dtype = form.text("name"), form.text("type")
    size, sep_id, pool = form.int("size"), form.int("sep_id"), form.text("pool")
    if dtype not in ("B", "D", "T"):
        raise ApiError(400, "Disk type must be one of B, D, T, got '%s'" % dtype)
    if size <= 0:
        raise ApiError(400, "Disk size must be positive, got %d" % size)
    disk = p._new_disk({"name": name, "type": dtype, "sizeMax": size, "sepId": sep_id, "pool": pool},
                       account_id, gid, 0)
    return str(disk["id"])


def op_compute_disk_action(action):
    def handler(p, form):
        vm_id, disk_id = form.int("computeId"), form.int("diskId")
        with p.lock:
            vm, disk = p.vm(vm_id), p.disk(disk_id)
            if action == "diskAttach":
                if disk["vmid"] and disk["vmid"] != vm_id:
                    raise ApiError(400, "Disk %d is attached to compute %d" % (disk_id, disk["vmid"]))
                if disk_id not in vm["disks"]:
                    vm["disks"].append(disk_id)
                disk.update(vmid=vm_id, status="ASSIGNED")
            else:
                if disk_id not in vm["disks"]:
                    raise ApiError(400, "Disk %d is not attached to compute %d" % (disk_id, vm_id))
                vm["disks"].remove(disk_id)
                disk.update(vmid=0, status="CREATED")
        return "true"
    return handler


def op_disks_delete(p, form):
    disk_id, detach = form.int("diskId"), form.bool("detach")
    with p.lock:
        disk = p.disk(disk_id)
        if disk["vmid"]:
            if not detach:
                raise ApiError(400, "Disk %d is attached to compute %d" % (disk_id, disk["vmid"]))
            vm = p.vms.get(disk["vmid"])
            if vm and disk_id in vm["disks"]:
                vm["disks"].remove(disk_id)
        del p.disks[disk_id]
    try:
        os.remove(p.image_path(disk_id))
    except FileNotFoundError:
        pass
    return "true"


def op_compute_delete(p, form):
    vm_id = form.int("computeId")
    form.bool("permanently")
    with p.lock:
        vm = p.vm(vm_id)
        gone = list(vm["disks"])
        for d in gone:
            p.disks.pop(d, None)
        del p.vms[vm_id]
        p.vm_order.remove(vm_id)
    for d in gone:
        try:
            os.remove(p.image_path(d))
        except FileNotFoundError:
            pass
    return "true"


def op_create_blank(p, form):
    rg_id, name = form.int("rgId"), form.text("name")
    cpu, ram, boot = form.int("cpu"), form.int("ram"), form.int("bootDisk")
    sep_id, pool = form.int("sepId"), form.text("pool")
    if cpu <= 0 or ram <= 0 or boot <= 0:
        raise ApiError(400, "cpu, ram and bootDisk must be positive")
    # The name check and the creation are one step, as on the platform: of two
    # requests for one name, one is refused.
    with p.lock:
        rg = p.rgs.get(rg_id)
        if rg is None:
            raise ApiError(404, "Resource group %d not found" % rg_id)
        if any(vm["rgId"] == rg_id and vm["name"] == name for vm in p.vms.values()):
            raise ApiError(400, "Compute with name %s already exists in resource group %d" % (name, rg_id))
        vm_id = p.add_vm({"name": name, "rgId": rg_id, "accountId": rg["accountId"], "gid": rg["gid"],
                          "cpus": cpu, "ram": ram, "techStatus": "STOPPED",
                          "disks": [{"name": "bootdisk", "type": "B", "sizeMax": boot,
                                     "sepId": sep_id, "pool": pool}]})
    return str(vm_id)


def op_compute_stop(p, form):
    vm_id = form.int("computeId")
    form.bool("force", default=False)
    with p.lock:
        p.vm(vm_id)["techStatus"] = "STOPPED"
    return "true"


def op_net_attach(p, form):
    vm_id, net_type, net_id = form.int("computeId"), form.text("netType"), form.int("netId")
    with p.lock:
        vm = p.vm(vm_id)
        if (net_type, net_id) not in p.networks:
            raise ApiError(404, "Network %s %d not found" % (net_type, net_id))
        itf = p._interface(net_type, net_id, len(vm["interfaces"]))
        vm["interfaces"].append(itf)
    return "true"


def op_add_backup_path(p, form):
    gid, path = form.int("gridId"), form.text("path")
    if not path:
        raise ApiError(400, "Backup path must not be empty")
    with p.lock:
        if gid not in p.grids:
            raise ApiError(404, "Grid %d not found" % gid)
        known = p.backup_paths.setdefault(gid, [])
        if path in known:
            raise ApiError(400, "Path %s is %s of grid %d" % (path, ALREADY_KNOWN, gid))
        known.append(path)
    return "true"


def _vm_disk(p, vm_id, disk_id):
    vm, disk = p.vm(vm_id), p.disk(disk_id)
    if disk_id not in vm["disks"]:
        raise ApiError(400, "Disk %d does not belong to compute %d" % (disk_id, vm_id))
    return vm, disk


def op_create_disk_backup(p, form):
    vm_id, disk_id = form.int("computeId"), form.int("diskId")
    backup_path, is_async = form.text("backupPath"), form.bool("async")
    if not backup_path:
        raise ApiError(400, "Backup path must not be empty")
    with p.lock:
        _vm_disk(p, vm_id, disk_id)

    def work():
        local_dir = p.map_backup_path(backup_path)
        if local_dir is None or not os.path.isdir(local_dir):
            raise RuntimeError("Backup path %s is not reachable from the hypervisor" % backup_path)
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
        name = "backup-%d-%d-%s.qcow2" % (vm_id, disk_id, stamp)
        target = os.path.join(local_dir, name)
        partial = os.path.join(local_dir, ".%s.partial" % name)
        try:
            _qemu_img("convert", "-f", "raw", "-O", "qcow2", p.image_path(disk_id), partial)
            os.replace(partial, target)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
        return [{"backupPath": _norm_dir(backup_path).rstrip("/") + "/" + name, "backupFile": name,
                 "computeId": vm_id, "diskId": disk_id}]

    guid = p.new_task("backup", work, "backup of disk %d of compute %d" % (disk_id, vm_id))
    if not is_async:
        p.tasks[guid]["worker"].join(TASK_JOIN_SECONDS)
    return dumps(guid)


def op_delete_disk_backup(p, form):
    backup_path, backup_file = form.text("backupPath"), form.text("backupFile")
    if not _plain_file_name(backup_file):
        raise ApiError(400, "Invalid backup file name %s" % backup_file)
    local_dir = p.map_backup_path(backup_path)
    if local_dir is None:
        raise ApiError(404, "Backup path %s not found" % backup_path)
    try:
        os.remove(os.path.join(local_dir, backup_file))
    except FileNotFoundError:
        raise ApiError(404, "Backup file %s not found in %s" % (backup_file, backup_path))
    return "true"


def op_restore_disk(p, form):
    vm_id, disk_id = form.int("computeId"), form.int("diskId")
    backup_path, backup_file = form.text("backupPath"), form.text("backupFile")
    is_async = form.bool("async")
    if not _plain_file_name(backup_file):
        raise ApiError(400, "Invalid backup file name %s" % backup_file)
    with p.lock:
        _vm_disk(p, vm_id, disk_id)

    def work():
        with p.lock:
            vm, disk = _vm_disk(p, vm_id, disk_id)
            if vm["techStatus"] != "STOPPED":
                raise RuntimeError("Compute %d must be stopped to restore disk %d" % (vm_id, disk_id))
            size = disk["sizeMax"] * p.size_unit
        local_dir = p.map_backup_path(backup_path)
        if local_dir is None:
            raise RuntimeError("Backup path %s is not reachable from the hypervisor" % backup_path)
        source = os.path.join(local_dir, backup_file)
        if not os.path.isfile(source):
            raise RuntimeError("Backup file %s not found in %s" % (backup_file, backup_path))
        image = p.image_path(disk_id)
        partial = image + ".restoring"
        try:
            _qemu_img("convert", "-f", "qcow2", "-O", "raw", source, partial)
            got = os.path.getsize(partial)
            if got > size:
                raise RuntimeError("Backup file %s (%d bytes) is larger than disk %d (%d bytes)"
                                   % (backup_file, got, disk_id, size))
            os.truncate(partial, size)
            os.replace(partial, image)
        finally:
            if os.path.exists(partial):
                os.remove(partial)
        return []

    guid = p.new_task("restore", work, "restore of disk %d of compute %d" % (disk_id, vm_id))
    if not is_async:
        p.tasks[guid]["worker"].join(TASK_JOIN_SECONDS)
    return dumps(guid)


def op_tasks_get(p, form):
    return dumps(p.task_answer(form.text("auditId")))


OPERATIONS = {
    "/compute/list": op_compute_list,
    "/compute/get": op_compute_get,
    "/disks/get": op_disks_get,
    "/disks/create": op_disks_create,
    "/compute/diskAttach": op_compute_disk_action("diskAttach"),
    "/compute/diskDetach": op_compute_disk_action("diskDetach"),
    "/disks/delete": op_disks_delete,
    "/compute/delete": op_compute_delete,
    "/kvmx86/createBlank": op_create_blank,
    "/compute/stop": op_compute_stop,
    "/compute/netAttach": op_net_attach,
    "/grid/addCustomBackupPath": op_add_backup_path,
    "/backup/createDiskBackup": op_create_disk_backup,
    "/backup/deleteDiskBackup": op_delete_disk_backup,
    "/backup/restoreDiskFromBackup": op_restore_disk,
    "/tasks/get": op_tasks_get,
}


# --------------------------------------------------------------------------
# Journal and faults
# --------------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.journal = []
        self.faults = []
        self.seq = 0

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.journal.append(entry)

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f.get("method") and f["method"] != method:
                    continue
                if path == f["path"] or path.endswith(f["path"]):
                    if f["count"] is not None:
                        f["count"] -= 1
                        if f["count"] <= 0:
                            self.faults.remove(f)
                    return dict(f)
        return None


def parse_form(raw):
    """Ordered [name, value] pairs of a form body, undecoded and decoded."""
    raw_pairs, pairs = [], []
    if raw:
        for part in raw.split("&"):
            if not part:
                continue
            name, _, value = part.partition("=")
            raw_pairs.append([name, value])
            pairs.append([urllib.parse.unquote_plus(name, errors="replace"),
                          urllib.parse.unquote_plus(value, errors="replace")])
    return raw_pairs, pairs


# --------------------------------------------------------------------------
# HTTP
# --------------------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "DidarorUroradSim/1.0"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("simulator: " + (fmt % args) + "\n")

    def reply(self, status, body, ctype="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        reason = http.server.BaseHTTPRequestHandler.responses.get(status, ("Status",))[0]
        head = ("HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\n" % (status, reason, self.server_version, self.date_time_string(),
                                            ctype, len(data)))
        if self.close_connection:
            head += "Connection: close\r\n"
        self.wfile.write(head.encode("latin-1") + b"\r\n" + data)
        self.wfile.flush()
        self.log_request(status, len(data))

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PUT(self):
        self.dispatch("PUT")

    def dispatch(self, method):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/_sim/"):
            self.control(method, url, body)
            return
        raw = body.decode("utf-8", errors="replace")
        raw_fields, fields = parse_form(raw)
        entry = {"time": time.time(), "method": method, "path": url.path, "query": url.query,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": raw,
                 "rawFields": raw_fields, "fields": fields}
        fault = self.server.recorder.take_fault(method, url.path)
        status, answer = self.api(method, url.path, fields, fault)
        entry["status"] = status
        self.server.recorder.record(entry)
        if status is None:   # injected connection drop
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.reply(status, answer)

    def api(self, method, path, fields, fault):
        """Returns (status, body); status None drops the connection."""
        if fault:
            if fault.get("delay"):
                time.sleep(float(fault["delay"]))
            if not fault.get("after"):
                injected = self.injected(fault)
                if injected:
                    return injected
        status, answer = self.operation(method, path, fields)
        if fault and fault.get("after"):
            # The request was carried out and its effect stays; its answer is lost.
            return self.injected(fault) or (status, answer)
        return status, answer

    @staticmethod
    def injected(fault):
        """The answer a request fault puts in place of the operation's; None for none."""
        if fault.get("drop"):
            return None, ""
        if fault.get("status") is not None:
            return int(fault["status"]), str(fault.get("body", ""))
        return None

    def operation(self, method, path, fields):
        """Carries out a platform request; returns (status, body)."""
        p = self.server.platform
        try:
            if method != "POST":
                raise ApiError(405, "Method %s not allowed" % method)
            if path.endswith(TOKEN_PATH):
                return 200, self.token(Form(fields))
            where = path.find(CLOUDBROKER + "/")
            if where < 0:
                raise ApiError(404, "Unknown endpoint %s" % path)
            op = OPERATIONS.get(path[where + len(CLOUDBROKER):])
            if op is None:
                raise ApiError(404, "Unknown endpoint %s" % path)
            self.check_token()
            return 200, op(p, Form(fields))
        except ApiError as e:
            return e.status, e.message
        except Exception as e:  # a fault of the simulator itself
            return 500, "internal error: %s" % e

    def token(self, form):
        p = self.server.platform
        if form.map.get("grant_type") != "client_credentials":
            raise ApiError(400, dumps({"error": "unsupported_grant_type"}))
        cid, secret = form.map.get("client_id"), form.map.get("client_secret")
        if cid not in p.clients or not secrets.compare_digest(p.clients[cid].encode(), (secret or "").encode()):
            raise ApiError(401, dumps({"error": "invalid_client"}))
        token = secrets.token_urlsafe(32)
        with p.lock:
            p.tokens.add(token)
        return dumps({"access_token": token, "token_type": "bearer", "expires_in": 86400})

    def check_token(self):
        auth = self.headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        with self.server.platform.lock:
            ok = scheme.lower() == "bearer" and token.strip() in self.server.platform.tokens
        if not ok:
            raise ApiError(401, "Invalid or missing bearer token")

    # ---- control interface ----------------------------------------------

    def control(self, method, url, body):
        try:
            data = json.loads(body.decode("utf-8")) if body.strip() else {}
            status, answer = 200, self.control_op(method, url.path, urllib.parse.parse_qs(url.query), data)
        except ApiError as e:
            status, answer = e.status, {"error": e.message}
        except (ValueError, KeyError, TypeError) as e:
            status, answer = 400, {"error": "%s: %s" % (type(e).__name__, e)}
        self.reply(status, dumps(answer))

    def control_op(self, method, path, query, data):
        p, rec = self.server.platform, self.server.recorder
        key = (method, path)
        if key == ("GET", "/_sim/journal"):
            since = int(query.get("since", ["0"])[0])
            with rec.lock:
                return {"requests": [e for e in rec.journal if e["seq"] > since]}
        if key == ("POST", "/_sim/journal/clear"):
            with rec.lock:
                rec.journal.clear()
            return {"ok": True}
        if key == ("POST", "/_sim/fault"):
            if "task" in data:
                fault = {"task": str(data["task"]), "count": int(data.get("count", 1))}
                if data.get("startAfter") is not None:
                    fault["startAfter"] = float(data["startAfter"])
                # A task that only starts late does its real work, unless a
                # status is given as well.
                if "startAfter" not in fault or data.get("status") is not None:
                    fault["status"] = str(data.get("status") or "ERROR")
                    fault["error"] = str(data.get("error", "injected task failure"))
                if "result" in data:
                    fault["result"] = data["result"]
                if data.get("polls") is not None:
                    fault["polls"] = int(data["polls"])
                if fault["task"] not in ("backup", "restore", "any") or fault["count"] < 1:
                    raise ApiError(400, "task must be backup, restore or any; count at least 1")
                with p.lock:
                    p.task_faults.append(fault)
                return {"ok": True}
            fault = {"path": str(data["path"]), "method": data.get("method"),
                     "status": data.get("status"), "body": str(data.get("body", "")),
                     "delay": float(data.get("delay", 0)), "drop": bool(data.get("drop", False)),
                     "after": bool(data.get("after", False)),
                     "count": None if data.get("count", 1) is None else int(data.get("count", 1))}
            with rec.lock:
                rec.faults.append(fault)
            return {"ok": True}
        if key == ("POST", "/_sim/fault/clear"):
            with rec.lock:
                rec.faults.clear()
            with p.lock:
                p.task_faults.clear()
            return {"ok": True}
        if key == ("GET", "/_sim/state"):
            return p.snapshot()
        if key == ("POST", "/_sim/settings"):
            with p.lock:
                if "pollsToComplete" in data:
                    p.polls_to_complete = int(data["pollsToComplete"])
                for hv, local in data.get("backupPathMap", {}).items():
                    p.backup_path_map[_norm_dir(hv)] = os.path.abspath(local)
                return {"pollsToComplete": p.polls_to_complete, "backupPathMap": dict(p.backup_path_map)}
        if key == ("POST", "/_sim/vm"):
            ids = [p.add_vm(disk_seed) for disk_seed in data.get("vms", [])]
            count = int(data.get("count", 0))
            template = dict(data.get("template", {}))
            prefix = str(data.get("namePrefix", "vm-"))
            for i in range(count):
                disk_seed = dict(template)
                disk_seed.pop("id", None)
                with p.lock:
                    disk_seed["name"] = "%s%d" % (prefix, p.next_vm_id)
                    ids.append(p.add_vm(disk_seed))
            return {"ids": ids}
        if key == ("POST", "/_sim/vm/update"):
            with p.lock:
                vm = p.vm(int(data["id"]))
                for field in ("name", "desc", "cpus", "ram", "techStatus", "status"):
                    if field in data:
                        vm[field] = type(vm[field])(data[field])
                return p.vm_view(vm, True)
        if key == ("POST", "/_sim/disk/write"):
            disk_id, offset = int(data["diskId"]), int(data.get("offset", 0))
            chunk = base64.b64decode(data["data"])
            with p.lock:
                disk = p.disk(disk_id)
                size = disk["sizeMax"] * p.size_unit
                if offset < 0 or offset + len(chunk) > size:
                    raise ApiError(400, "write outside disk %d of %d bytes" % (disk_id, size))
                with open(p.image_path(disk_id), "r+b") as f:
                    f.seek(offset)
                    f.write(chunk)
            return {"ok": True, "written": len(chunk)}
        if key == ("GET", "/_sim/disk/read"):
            disk_id = int(query["diskId"][0])
            with p.lock:
                p.disk(disk_id)
                with open(p.image_path(disk_id), "rb") as f:
                    whole = f.read()
            offset = int(query.get("offset", ["0"])[0])
            length = int(query.get("length", [str(len(whole))])[0])
            return {"diskId": disk_id, "size": len(whole), "sha256": hashlib.sha256(whole).hexdigest(),
                    "data": base64.b64encode(whole[offset:offset + length]).decode("ascii")}
        raise ApiError(404, "unknown control request %s %s" % (method, path))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, platform, ssl_context=None, verbose=False):
        super().__init__(address, Handler)
        self.platform = platform
        self.recorder = Recorder()
        self.ssl_context = ssl_context
        self.verbose = verbose

    def finish_request(self, request, client_address):
        # Runs on the connection's own thread: the TLS handshake of one slow
        # client never holds up the accept loop.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_context is not None:
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("simulator: TLS handshake failed: %s\n" % e)
                return
            try:
                self.RequestHandlerClass(request, client_address, self)
            finally:
                request.close()
            return
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Didaror Urorad platform simulator")
    ap.add_argument("--seed", required=True, help="seed JSON file")
    ap.add_argument("--state-dir", help="directory for disk images (default: a temporary one)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--cert", help="PEM certificate: serve HTTPS")
    ap.add_argument("--key", help="PEM private key of --cert")
    ap.add_argument("--polls", type=int, help="override pollsToComplete of the seed")
    ap.add_argument("--verbose", action="store_true", help="log requests on stderr")
    args = ap.parse_args(argv)
    if bool(args.cert) != bool(args.key):
        ap.error("--cert and --key go together")

    with open(args.seed, encoding="utf-8") as f:
        seed = json.load(f)
    own_state_dir = args.state_dir is None
    state_dir = tempfile.mkdtemp(prefix="didaror-sim-") if own_state_dir else args.state_dir
    platform = Platform(seed, state_dir)
    if args.polls is not None:
        platform.polls_to_complete = args.polls

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    server = Server((args.host, args.port), platform, context, args.verbose)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if own_state_dir:
            shutil.rmtree(state_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
