"""Signals on real runs of the framework: qv_test_module backs up a data file through
the qvfd stand-in, slowed down with QVFD_FAKE_DELAY, while the test pauses, resumes or
ends it."""
import os
import re
import shutil
import signal
import subprocess
import time

from conftest import BUILD_DIR, read_log

TEST_MODULE_BIN = BUILD_DIR / "tests" / "qv_test_module"


def module_env(root, **extra):
    env = dict(os.environ)
    env["QORVANE_ROOT"] = str(root)
    env.update(extra)
    return env


def run_test_module(root, *args, env=None, timeout=60):
    return subprocess.run([str(TEST_MODULE_BIN), *map(str, args)], env=module_env(root, **(env or {})),
                          capture_output=True, text=True, timeout=timeout)


def spawn_test_module(root, *args, env=None):
    """Starts qv_test_module in the background, its standard output on a pipe."""
    proc = subprocess.Popen([str(TEST_MODULE_BIN), *map(str, args)], env=module_env(root, **(env or {})),
                            stdout=subprocess.PIPE, text=True)
    proc.lines = []
    return proc


def start_test_module(root, tmp_path, resource, delay, blocks, archive="arch"):
    """Starts a backup of `blocks` blocks with qvfd sleeping `delay` seconds per block."""
    work = tmp_path / f"work-{archive}"
    work.mkdir()
    proc = spawn_test_module(root, "-b", resource, "-d", work, "-n", archive, "-m", "ms", "-T", "1",
                             "-e", f"data_blocks:{blocks}", env={"QVFD_FAKE_DELAY": delay})
    proc.work = work
    return proc


def wait_for_qvfd(proc):
    """Reads the module's output up to qvfd's pid line; returns qvfd's pid."""
    for line in proc.stdout:
        proc.lines.append(line)
        m = re.match(r"QVFD PID: (\d+)$", line.strip())
        if m:
            return int(m.group(1))
    raise AssertionError("qvfd never started: " + "".join(proc.lines))


def finish(proc, timeout=60):
    rest, _ = proc.communicate(timeout=timeout)
    return "".join(proc.lines) + rest


def state(pid):
    """'R', 'S', 'T', ... of a process; None once it is gone or a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            s = f.read()
    except FileNotFoundError:
        return None
    st = s[s.rindex(")") + 2]
    return None if st == "Z" else st


def wait_until(pred, limit=10.0):
    end = time.monotonic() + limit
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def hooks(root):
    path = root / "var" / "hooks.trace"
    return path.read_text().split() if path.exists() else []


def test_backup_runs_the_hooks_in_order(qv_root, tmp_path):
    proc = start_test_module(qv_root, tmp_path, "vm-plain", delay="0", blocks=2)
    out = finish(proc)
    assert proc.returncode == 0, out
    assert out.startswith(f"MODULE PID:{proc.pid}\n")
    assert hooks(qv_root) == ["load_module_config", "resource_exists", "prepare_resource_before_backup",
                              "release_resource_after_backup"]
    assert f"MAIN ARCHIVE FILENAME:{proc.work}/arch.snap\n" in out


def test_sigterm_while_qvfd_runs(qv_root, tmp_path):
    proc = start_test_module(qv_root, tmp_path, "vm-term", delay="0.5", blocks=40)
    qvfd = wait_for_qvfd(proc)
    proc.send_signal(signal.SIGTERM)
    out = finish(proc)
    assert proc.returncode == 17, out
    assert wait_until(lambda: state(qvfd) is None)
    assert hooks(qv_root)[-1] == "release_resource_after_backup"
    assert f"PID was terminated: {qvfd}\n" in out
    assert "MAIN ARCHIVE FILENAME:" not in out
    log = read_log(qv_root)
    assert log.count("Module was terminated. PID: ") == 1
    assert log.splitlines()[-1].endswith(f"Info: Module was terminated. PID: {proc.pid}")
    # The lock's name went with the process: the same resource runs again.
    again = run_test_module(qv_root, "-b", "vm-term", "-d", proc.work, "-n", "again", "-m", "ms", "-T", "2")
    assert again.returncode == 0, again.stdout


def test_sigtstp_then_sigcont_pause_and_resume_qvfd(qv_root, tmp_path):
    proc = start_test_module(qv_root, tmp_path, "vm-pause", delay="0.1", blocks=20)
    qvfd = wait_for_qvfd(proc)
    proc.send_signal(signal.SIGTSTP)
    assert wait_until(lambda: state(qvfd) == "T")
    time.sleep(0.5)
    assert state(qvfd) == "T"
    assert state(proc.pid) != "T"  # the module itself stays able to act on signals
    proc.send_signal(signal.SIGCONT)
    out = finish(proc)
    assert proc.returncode == 0, out
    assert f"sent signal {int(signal.SIGTSTP)} to the process: {qvfd}\n" in out
    assert f"sent signal {int(signal.SIGCONT)} to the process: {qvfd}\n" in out
    assert "Packed: 100% (20/20 blocks)" in out
    assert f"MAIN ARCHIVE FILENAME:{proc.work}/arch.snap\n" in out
    log = read_log(qv_root)
    assert log.index(f"Module pid: {proc.pid} put on pause\n") < \
        log.index(f"Module pid: {proc.pid} continue working\n")


def test_sigterm_while_paused(qv_root, tmp_path):
    proc = start_test_module(qv_root, tmp_path, "vm-paused-term", delay="0.3", blocks=40)
    qvfd = wait_for_qvfd(proc)
    proc.send_signal(signal.SIGTSTP)
    assert wait_until(lambda: state(qvfd) == "T")
    proc.send_signal(signal.SIGTERM)
    out = finish(proc)
    assert proc.returncode == 17, out
    assert wait_until(lambda: state(qvfd) is None)
    assert hooks(qv_root)[-1] == "release_resource_after_backup"


def test_sigterm_during_an_apply_replica(qv_root, tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    made = run_test_module(qv_root, "-A", "vm-replica", "-d", source, "-n", "rep1", "-m", "ms", "-T", "1",
                           "-e", "data_blocks:40")
    assert made.returncode == 0, made.stdout
    shutil.copy(source / "rep1.snap", source / "again.snap")  # the unpack consumes the first
    work = tmp_path / "replica"
    work.mkdir()
    proc = spawn_test_module(qv_root, "-R", "rep1", "-d", work, "-m", "ms", "-T", "2",
                             "-M", source / "rep1.snap", env={"QVFD_FAKE_DELAY": "0.3"})
    qvfd = wait_for_qvfd(proc)
    reference = work / "rep1.snap_dir"
    assert reference.is_dir()
    proc.send_signal(signal.SIGTERM)
    out = finish(proc)
    assert proc.returncode == 17, out
    assert wait_until(lambda: state(qvfd) is None)
    assert not reference.exists()
    log = read_log(qv_root)
    assert f"Info: Remove obsolete snapshot directory: {reference}\n" in log
    assert log.splitlines()[-1].endswith(f"Info: Module was terminated. PID: {proc.pid}")
    assert hooks(qv_root)[-2:] == ["load_module_config", "before_restore"]
    # The lock's name went with the process: the same record is applied again, to the end.
    again = run_test_module(qv_root, "-R", "rep1", "-d", work, "-m", "ms", "-T", "3",
                            "-M", source / "again.snap")
    assert again.returncode == 0, again.stdout
    assert hooks(qv_root)[-5:] == ["load_module_config", "before_restore", "after_restore",
                                   "after_restore_last_file", "deployment(replica)"]
    assert not (work / "again.snap_dir").exists()
    assert (work / "data.bin").stat().st_size == 40 * 16384
