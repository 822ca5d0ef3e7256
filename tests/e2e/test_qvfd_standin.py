"""The qvfd stand-in on its own: backup, incremental, restore, failures, pause.

Runs <root>/bin/qvfd directly with the command lines the framework builds.
"""
import json
import os
import signal
import subprocess
import time

import pytest

BLOCK = 4096


def qvfd(root, *args, env=None, cwd="/"):
    e = dict(os.environ, QORVANE_ROOT=str(root))
    e.update(env or {})
    return subprocess.run([str(root / "bin" / "qvfd"), *map(str, args)], env=e, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


def head(*extra):
    return ["-a", "sha2", "-2", "-b", str(BLOCK), *extra]


def write_list(path, files):
    lines = ["QVFD file list:"] + [f"   {local} : {name}" for local, name in sorted(files.items())]
    path.write_text("\n".join(lines) + "\n")
    return path


def make_sources(base):
    """A config file, a disk image with random blocks and a hole, a name in a subfolder."""
    src = base / "src dir 'q'"
    src.mkdir()
    (src / "vm.config").write_text('{"gid":1,"disks":[{"id":42}]}')
    disk = src / "disk.qcow2"
    with open(disk, "wb") as f:
        f.write(os.urandom(5 * BLOCK + 123))
        f.seek(12 * BLOCK)
        f.write(os.urandom(BLOCK))
        f.truncate(20 * BLOCK + 7)
    (src / "empty").write_bytes(b"")
    files = {src / "vm.config": "vm.config", disk: "42", src / "empty": "sub/empty"}
    return files, disk


def stats_of(path, operation):
    return [json.loads(line) for line in path.read_text().splitlines()
            if json.loads(line)["operation"] == operation][-1]


def backup_args(mode, work, name, list_file, reference=None):
    (work / f"{name}.snap_dir").mkdir(parents=True, exist_ok=True)
    meta = work / f"{name}.snap_dir" / f"{name}.meta"
    args = head("-c", list_file, "-x", "/keys/master-key,/keys/secret-key.pem")
    if reference:
        args += ["-S", reference]
    args += ["-z", "fast"]
    if mode == "store":
        args += ["-M", "media 1", "-N", name, "-T", "7", "-s", "/var/tasks//task_secret_7", "-m", meta]
    else:
        args += ["-n", work / f"{name}.qvfd", "-m", meta]
    return args, meta


def restore_args(mode, work, name, meta, target):
    if mode == "store":
        return head("-R", name, "-M", "media 1", "-T", "7", "-s", "/var/tasks//task_secret_7",
                    "-m", meta, "-d", target)
    return head("-r", work / f"{name}.qvfd", "-d", target)


def assert_ok(run):
    assert run.returncode == 0, run.stdout + run.stderr


def test_list_file_backup_restores_every_file_byte_identical_and_lists_it(qv_root, tmp_path):
    files, disk = make_sources(tmp_path)
    work = tmp_path / "work"
    args, meta = backup_args("store", work, "full1", write_list(tmp_path / "a.list", files))

    backup = qvfd(qv_root, *args)
    assert_ok(backup)
    lines = backup.stdout.splitlines()
    assert lines[0] == f"QVFD PID: {int(lines[0][len('QVFD PID: '):])}"
    assert any(line.startswith("Packed: ") for line in lines)
    assert any(line.startswith("Transferred: ") for line in lines)
    assert (qv_root / "var" / "qvfd_store" / "media%201" / "archives" / "full1.json").is_file()

    target = work / "full1.rest"
    restore = qvfd(qv_root, *restore_args("store", work, "full1", meta, target), cwd=tmp_path)
    assert_ok(restore)
    assert any(line.startswith("Unpacked: ") for line in restore.stdout.splitlines())
    for local, name in files.items():
        assert (target / name).read_bytes() == local.read_bytes(), name
    assert os.stat(target / "42").st_blocks * 512 < disk.stat().st_size  # zero blocks stay holes

    listing = qvfd(qv_root, "-l", meta, "-v", "1")
    assert_ok(listing)
    assert sorted(line.split()[-1] for line in listing.stdout.splitlines()) == ["42", "sub/empty", "vm.config"]


@pytest.mark.parametrize("mode", ["store", "autonomous"])
def test_incremental_stores_only_the_changed_block_and_restores_the_new_state(qv_root, tmp_path, mode):
    files, disk = make_sources(tmp_path)
    list_file = write_list(tmp_path / "a.list", files)
    work = tmp_path / "work"
    stats = tmp_path / "stats.jsonl"
    env = {"QVFD_FAKE_STATS": str(stats)}

    args, full_meta = backup_args(mode, work, "full", list_file)
    assert_ok(qvfd(qv_root, *args, env=env))
    full = stats_of(stats, "backup")
    assert full["blocks_new"] == 8  # 6 data blocks of the disk + 1 after the hole + vm.config

    with open(disk, "r+b") as f:
        f.seek(3 * BLOCK + 10)
        f.write(b"changed")
    args, incr_meta = backup_args(mode, work, "incr", list_file, reference=full_meta)
    assert_ok(qvfd(qv_root, *args, env=env))
    incr = stats_of(stats, "backup")
    assert (incr["blocks_new"], incr["blocks_total"]) == (1, full["blocks_total"])

    target = work / "incr.rest"
    assert_ok(qvfd(qv_root, *restore_args(mode, work, "incr", incr_meta, target), env=env))
    assert (target / "42").read_bytes() == disk.read_bytes()
    assert (target / "vm.config").read_bytes() == (disk.parent / "vm.config").read_bytes()
    assert stats_of(stats, "restore")["files"] == 3


def test_failures_end_with_non_zero_status_and_a_message(qv_root, tmp_path):
    files, _ = make_sources(tmp_path)
    work = tmp_path / "work"
    good = write_list(tmp_path / "good.list", files)
    escaping = write_list(tmp_path / "bad.list", {tmp_path / "src dir 'q'" / "vm.config": "../outside"})
    args, ok_meta = backup_args("store", work, "ok", good)
    assert_ok(qvfd(qv_root, *args))
    cases = [
        ("fail switch", backup_args("store", work, "f1", good)[0], {"QVFD_FAKE_FAIL": "3"}, 3),
        ("name leaving the restore folder", backup_args("store", work, "f2", escaping)[0], {}, 1),
        ("unknown record", restore_args("store", work, "nothing", ok_meta, work / "r"), {}, 1),
        ("unknown option", head("-c", good, "--bogus"), {}, 2),
    ]
    for label, args, env, status in cases:
        run = qvfd(qv_root, *args, env=env)
        assert run.returncode == status, label
        assert run.stderr.startswith("qvfd: error: "), label
        if status == 3:
            assert run.stdout.startswith("QVFD PID: ")
            assert not (work / "f1.snap_dir" / "f1.meta").exists()
    assert not (tmp_path / "outside").exists()


def test_stops_on_sigtstp_and_goes_on_after_sigcont(qv_root, tmp_path):
    files, _ = make_sources(tmp_path)
    args, meta = backup_args("autonomous", tmp_path / "work", "p", write_list(tmp_path / "a.list", files))
    env = dict(os.environ, QORVANE_ROOT=str(qv_root), QVFD_FAKE_DELAY="0.02")
    proc = subprocess.Popen([str(qv_root / "bin" / "qvfd"), *map(str, args)], env=env,
                            stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().startswith("QVFD PID: ")
    proc.send_signal(signal.SIGTSTP)
    deadline = time.monotonic() + 5
    while open(f"/proc/{proc.pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
        assert time.monotonic() < deadline, "qvfd did not stop"
        time.sleep(0.01)
    proc.send_signal(signal.SIGCONT)
    assert proc.wait(timeout=30) == 0
    assert meta.is_file()
