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

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("QV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("QV_BUILD_DIR", SOURCE_DIR / "build"))
MODULE_BIN = BUILD_DIR / "didaror_urorad" / "qv_module_didaror_urorad"
QVFD_FAKE = SOURCE_DIR / "fakes" / "qvfd" / "qvfd"
SIMULATOR = SOURCE_DIR / "fakes" / "platform" / "simulator.py"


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
    """Runs the real module binary with QORVANE_ROOT=root and returns the CompletedProcess."""
    e = dict(os.environ)
    e["QORVANE_ROOT"] = str(root)
    if env:
        e.update(env)
    return subprocess.run([str(MODULE_BIN), *map(str, args)], env=e, capture_output=True,
                          text=True, timeout=timeout, **kwargs)
