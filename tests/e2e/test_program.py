"""The program's command line through the real binary: version, usage, properties,
capability answers, a refused command line, and the per-resource lock."""
import re
import subprocess

import pytest

from conftest import MODULE_BIN, read_log, run_module
from test_signals import start_test_module, wait_for_qvfd, run_test_module

LOG_LINE = r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] "


def test_version_prints_major_and_minor(qv_root):
    r = run_module(qv_root, "-V")
    assert (r.returncode, r.stdout) == (0, "2.0\n")


def test_usage_without_options_then_the_refusal(qv_root):
    r = run_module(qv_root)
    assert r.returncode == 14
    assert r.stdout.startswith("This utility is a part of Qorvane project\n"
                               "Version: 2.0.cd9d4a7\n"
                               f"Usage: {MODULE_BIN}\n"
                               "       -V (show version)\n")
    assert "compress_type: 1 - no compress, 2 - fast, 3 - optimal, 4 - best\n" in r.stdout
    assert re.search(LOG_LINE + r"Error: Wrong combination of options\n$", r.stdout)


def test_help_lists_the_options_and_performs_nothing(qv_root):
    r = run_module(qv_root, "-h")
    assert r.returncode == 1
    assert "Options description:\n  -h [ --help ]" in r.stdout
    assert "\n  -G [ --memory-threshold ] arg         Allowed amount of memory\n" in r.stdout


def test_module_properties(qv_root):
    r = run_module(qv_root, "--show-module-properties")
    assert r.returncode == 0
    lines = r.stdout.split("\n")
    assert lines[:2] == ["Module properties:", ""]
    assert all(line.endswith(": true") and len(line) == 73 for line in lines[2:7])
    assert lines[7] == "Location of the restriction list" + " " * 35 + ": "
    assert len(lines) == 8


@pytest.mark.parametrize("args", [["-1"], ["-2"], ["-D"], ["-a"], ["--autonomous"]])
def test_capability_answers_are_yes(qv_root, args):
    r = run_module(qv_root, *args)
    assert (r.returncode, r.stdout) == (0, "")


@pytest.mark.parametrize("args,message", [
    (["-1", "-2"], None),
    (["-b", "vm1", "-T", "7"], "You must define media-server before task ID"),
])
def test_wrong_combination_exits_14_with_one_error_line(qv_root, args, message):
    r = run_module(qv_root, *args)
    assert r.returncode == 14
    pattern = re.compile(LOG_LINE + r"Error: Wrong combination of options$", re.M)
    log = read_log(qv_root)
    assert len(pattern.findall(log)) == 1
    assert len(pattern.findall(r.stdout)) == 1
    if message:
        assert f"Error: {message}\n" in log


def test_second_process_on_a_locked_resource_exits_2(qv_root, tmp_path):
    first = start_test_module(qv_root, tmp_path, "locked-vm", delay="0.3", blocks=30)
    try:
        wait_for_qvfd(first)
        work = tmp_path / "work2"
        work.mkdir()
        r = run_test_module(qv_root, "-b", "locked-vm", "-d", work, "-n", "other", "-m", "ms", "-T", "2")
        assert r.returncode == 2
        assert r.stdout.startswith("MODULE PID:")
        assert "Can't run more than one task on the resource: 'locked-vm' at the same time" in r.stdout
        # Another resource is not excluded.
        r = run_test_module(qv_root, "-b", "free-vm", "-d", work, "-n", "third", "-m", "ms", "-T", "3")
        assert r.returncode == 0, r.stdout
    finally:
        # SIGTERM, not SIGKILL: the first process removes its lock's name.
        first.terminate()
        try:
            first.wait(timeout=30)
        except subprocess.TimeoutExpired:
            first.kill()
            first.wait()
