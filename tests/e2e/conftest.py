"""Shared fixtures of the black-box suite.

Every test gets its own installation root (QORVANE_ROOT) in a tmp_path, with
the main configuration file holding fresh identifier settings (mode 0600) and
the qvfd stand-in installed as bin/qvfd.
"""
import os
import pathlib
import secrets
import shutil
import string
import subprocess
import tempfile

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("QV_BUILD_DIR", SOURCE_DIR / "build"))
MODULE_BIN = BUILD_DIR / "didaror_urorad" / "qv_module_didaror_urorad"
QVFD_FAKE = SOURCE_DIR / "fakes" / "qvfd" / "qvfd"
SIMULATOR = SOURCE_DIR / "fakes" / "platform" / "simulator.py"


# ---- sanitizer build -----------------------------------------------------
# ctest sets QV_SANITIZED=1 in the AddressSanitizer/UBSan build. Every program
# the suite starts then writes its sanitizer reports into one directory of this
# run (log_path), and a test after which a report appeared fails with it. A
# report cannot hide behind an expected exit code that way.

SANITIZED = os.environ.get("QV_SANITIZED") == "1"
SANITIZER_REPORTS = None
if SANITIZED:
    SANITIZER_REPORTS = pathlib.Path(tempfile.mkdtemp(prefix="qv_sanitizer_reports_"))
    for _var, _name in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        _opts = os.environ.get(_var, "")
        os.environ[_var] = (_opts + ":" if _opts else "") + f"log_path={SANITIZER_REPORTS / _name}"


def _is_instrumented(path: pathlib.Path) -> bool:
    try:
        return b"__asan_init" in path.read_bytes()
    except OSError:
        return False


@pytest.fixture(scope="session", autouse=True)
def sanitized_binary():
    """In the sanitizer build the module under test must be the instrumented one."""
    if SANITIZED:
        assert MODULE_BIN.exists(), f"{MODULE_BIN} was not built"
        assert _is_instrumented(MODULE_BIN), f"{MODULE_BIN} is not built with the sanitizers"
    yield
    if SANITIZER_REPORTS is not None:
        shutil.rmtree(SANITIZER_REPORTS, ignore_errors=True)


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    """Fails the test when a program it started wrote a sanitizer report."""
    yield
    if SANITIZER_REPORTS is None:
        return
    reports = sorted(SANITIZER_REPORTS.iterdir())
    if reports:
        texts = [f"--- {p.name}\n{p.read_text(errors='replace')}" for p in reports]
        for p in reports:
            p.unlink()
        pytest.fail("sanitizer report:\n" + "\n".join(texts), pytrace=False)


def write_main_config(root: pathlib.Path) -> pathlib.Path:
    """Writes etc/config.file with a random identifier key and IV, mode 0600."""
    path = root / "etc" / "config.file"
    path.parent.mkdir(parents=True, exist_ok=True)
    key = "".join(secrets.choice(string.digits) for _ in range(93))
    iv = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(15))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"identifier_key {key}\nidentifier_iv {iv}\n")
    os.chmod(path, 0o600)
    return path


def make_root(base: pathlib.Path) -> pathlib.Path:
    root = base / "qvroot"
    for d in ("etc", "log", "bin", "keys", "var/tasks", "scripts"):
        (root / d).mkdir(parents=True, exist_ok=True)
    write_main_config(root)
    if QVFD_FAKE.exists():
        shutil.copy2(QVFD_FAKE, root / "bin" / "qvfd")
        os.chmod(root / "bin" / "qvfd", 0o755)
    return root


@pytest.fixture
def qv_root(tmp_path):
    """A fresh installation root; QORVANE_ROOT points at it for run_module."""
    return make_root(tmp_path)


def run_module(root, *args, timeout=120, env=None, **kwargs):
    """Runs the real module binary with QORVANE_ROOT=root and returns the CompletedProcess
    (its output as text unless text=False is given: then as the bytes written)."""
    e = dict(os.environ)
    e["QORVANE_ROOT"] = str(root)
    if env:
        e.update(env)
    kwargs.setdefault("text", True)
    return subprocess.run([str(MODULE_BIN), *map(str, args)], env=e, capture_output=True,
                          timeout=timeout, **kwargs)


# ---- platform simulator -------------------------------------------------

import itertools  # noqa: E402

from platform_sim import PlatformSim  # noqa: E402

SIM_CLIENT_ID = "qv-backup-client"
SIM_HYPERVISOR_BACKUP_PATH = "/srv/didaror/backups"
SIM_BOOT_PATTERN = "BOOT-DISK-BLOCK-"
SIM_DATA_PATTERN = "DATA-DISK-BLOCK-"
_sim_ids = itertools.count(1)


def unique_vm_id():
    """A VM id no other running test process uses (the resource lock is system-wide)."""
    return os.getpid() * 1000 + next(_sim_ids) % 1000


def default_sim_seed(local_backup_dir, vm_id=None):
    """One started VM "web" with a boot disk (type B, 1 MiB of SIM_BOOT_PATTERN) and a data
    disk (type D, 2 MiB of SIM_DATA_PATTERN) on one network; exports land in local_backup_dir."""
    vm_id = vm_id if vm_id is not None else unique_vm_id()
    return {
        "clients": [{"clientId": SIM_CLIENT_ID, "clientSecret": secrets.token_urlsafe(24)}],
        "pollsToComplete": 0,
        "sizeUnit": 1024 * 1024,
        "backupPathMap": {SIM_HYPERVISOR_BACKUP_PATH: str(local_backup_dir)},
        "networks": [{"id": 31, "type": "VINS", "name": "backup-net"}],
        "vms": [{
            "id": vm_id, "name": "web", "desc": "web server", "accountId": 3, "rgId": 7, "gid": 1,
            "cpus": 2, "ram": 2048, "techStatus": "STARTED",
            "interfaces": [{"netType": "VINS", "netId": 31}],
            "disks": [
                {"id": 501, "name": "boot", "type": "B", "sizeMax": 1, "sepId": 1, "pool": "data01",
                 "pattern": SIM_BOOT_PATTERN},
                {"id": 502, "name": "data", "type": "D", "sizeMax": 2, "sepId": 1, "pool": "data01",
                 "pattern": SIM_DATA_PATTERN},
            ],
        }],
    }


def three_disk_sim_seed(tmp_path):
    """default_sim_seed with "web" holding a boot disk listed first but numbered above its
    two data disks (types D and T), so that vm.config order and id order differ."""
    backup_dir = tmp_path / "shared-backup"
    backup_dir.mkdir(exist_ok=True)
    seed = default_sim_seed(backup_dir, unique_vm_id())
    seed["vms"][0]["disks"] = [
        {"id": 512, "name": "boot", "type": "B", "sizeMax": 1, "sepId": 1, "pool": "data01",
         "pattern": SIM_BOOT_PATTERN},
        {"id": 510, "name": "data-a", "type": "D", "sizeMax": 2, "sepId": 1, "pool": "data01",
         "pattern": "DATA-A-"},
        {"id": 511, "name": "data-b", "type": "T", "sizeMax": 1, "sepId": 1, "pool": "data02",
         "pattern": "DATA-B-"},
    ]
    return seed


@pytest.fixture
def sim_seed(tmp_path):
    """The seed of the `sim` fixture; override it in a test module for another platform."""
    backup_dir = tmp_path / "shared-backup"
    backup_dir.mkdir(exist_ok=True)
    return default_sim_seed(backup_dir)


def start_sim(seed, work_dir):
    """Starts a platform simulator over plain HTTP for `seed`.

    Besides the PlatformSim interface it carries: vm_id, boot_disk_id, data_disk_id,
    network_id, client_id, client_secret, hypervisor_backup_path, local_backup_path.
    """
    s = PlatformSim(seed, work_dir).start()
    vm = seed["vms"][0] if seed.get("vms") else None
    s.vm_id = vm["id"] if vm else None
    disks = vm["disks"] if vm else []
    s.boot_disk_id = next((d["id"] for d in disks if d["type"] == "B"), None)
    s.data_disk_id = next((d["id"] for d in disks if d["type"] != "B"), None)
    s.network_id = seed["networks"][0]["id"] if seed.get("networks") else None
    s.client_id = seed["clients"][0]["clientId"]
    s.client_secret = seed["clients"][0]["clientSecret"]
    hv, local = next(iter(seed["backupPathMap"].items()))
    s.hypervisor_backup_path, s.local_backup_path = hv, pathlib.Path(local)
    return s


@pytest.fixture
def sim(tmp_path, sim_seed):
    """A running platform simulator (start_sim) for this test only."""
    s = start_sim(sim_seed, tmp_path / "sim")
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def other_fs_dir(tmp_path):
    """A directory on another file system than tmp_path, which holds the work and
    restore directories and the default shared directory: a tmpfs mounted for
    this test, else one under /dev/shm."""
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


# ---- module configuration -----------------------------------------------

def write_module_config(root, sim, **overrides):
    """Writes <root>/etc/qv_module_didaror_urorad.conf (mode 0600) for the simulator `sim`.

    Keys are the configuration file's own; `overrides` replace or add values (a value of
    None drops the key). Returns the path.
    """
    values = {
        "url": sim.url,
        "login_url": sim.url,
        "client_id": sim.client_id,
        "client_secret": sim.client_secret,
        "hypervisor_backup_path": sim.hypervisor_backup_path,
        "local_backup_path": str(sim.local_backup_path),
        "timeout": "10",
    }
    values.update(overrides)
    path = pathlib.Path(root) / "etc" / "qv_module_didaror_urorad.conf"
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        for key, value in values.items():
            if value is None:
                continue
            f.write(f"{key} {value}\n" if value != "" else f"{key}\n")
    return path


def read_log(root):
    """The module's log file under `root` ('' when absent)."""
    path = pathlib.Path(root) / "log" / "qv_module_didaror_urorad.log"
    return path.read_text(errors="replace") if path.exists() else ""
