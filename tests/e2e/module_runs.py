"""Runs of the real module binary that a test watches while they go on: start a
backup or a restore in the background, wait for a phase, signal it, collect its
end. Shared by the backup, restore, fault-campaign and signal-soak tests.
"""
import hashlib
import hmac
import io
import json
import os
import pathlib
import re
import subprocess
import tarfile
import time

from conftest import MODULE_BIN, read_log, run_module

MEDIA = "media1"

# Runs the module under strace with every rename of its main thread held for a
# while, so that a test can act between a file move and what follows it.
SLOW_RENAME_SECONDS = 1.5


def slow_renames(seconds=SLOW_RENAME_SECONDS):
    calls = "rename,renameat,renameat2"
    prefix = []
    if os.environ.get("QV_SANITIZED") == "1":
        # LeakSanitizer cannot stop the threads of a traced process and then
        # reports whatever the main thread's stack holds as leaked.
        asan = os.environ.get("ASAN_OPTIONS", "")
        prefix = ["env", "ASAN_OPTIONS=" + (asan + ":" if asan else "") + "detect_leaks=0"]
    return prefix + ["strace", "-o", "/dev/null", "-e", "trace=" + calls,
                     "-e", "inject=%s:delay_enter=%d" % (calls, int(seconds * 1_000_000))]


def wait_for(predicate, timeout=30, what="condition"):
    """Polls `predicate` every 0.05 s; returns its first true value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(what + " not reached within %ss" % timeout)


def backup_args(sim, work, name, *extra):
    """Command line of a backup of the simulator's VM into `work` under the archive `name`."""
    return [*extra, "-b", sim.vm_id, "-d", work, "-n", name, "-m", MEDIA, "-T", "1"]


def restore_args(work, archive, snapshot, params=""):
    """Command line of the last restore of `archive` (snapshot `snapshot`) into `work`."""
    module_params = "last:true" + ("," + params if params else "")
    return ["-r", archive, "-d", work, "-m", MEDIA, "-T", "r-" + archive, "-M", snapshot,
            "-e", module_params]


def backup(root, sim, work, name, *extra, env=None):
    """A finished backup run (CompletedProcess); `work` is made when missing."""
    pathlib.Path(work).mkdir(parents=True, exist_ok=True)
    return run_module(root, *backup_args(sim, work, name, *extra), env=env)


def shared_files(sim):
    """Every entry of the shared backup directory, hidden ones included."""
    return sorted(p.name for p in sim.local_backup_path.iterdir())


def edit_snapshot_disks(snapshot, vm_id, edit):
    """Rewrites the snapshot file in place: `edit` gets the list of disk records
    that its vms_disks.json holds under `vm_id` and may change it; every other
    member stays as it is."""
    with tarfile.open(snapshot) as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar]
    with tarfile.open(snapshot, "w:gz") as tar:
        for member, data in members:
            if pathlib.PurePath(member.name).name == "vms_disks.json":
                table = json.loads(data)
                edit(table[str(vm_id)])
                data = json.dumps(table).encode()
                member.size = len(data)
            tar.addfile(member, io.BytesIO(data) if data is not None else None)


# Installed as <root>/bin/qvfd by fetch_altered: the qvfd stand-in (beside it as
# qvfd-standin) restores the record, then the members named in
# qvfd-changes.json are given back as the changes say.
_ALTERING_QVFD = """#!/usr/bin/python3
import json, os, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
code = subprocess.call([os.path.join(here, "qvfd-standin")] + args)
if code == 0 and "-d" in args:
    directory = args[args.index("-d") + 1]
    with open(os.path.join(here, "qvfd-changes.json")) as f:
        changes = json.load(f)
    for name, (kind, value) in changes.items():
        path = os.path.join(directory, name)
        if os.path.lexists(path):
            os.remove(path)
        if kind == "link":
            os.symlink(value, path)
        else:
            with open(path, "w") as f:
                f.write(value)
sys.exit(code)
"""


def fetch_altered(root, changes):
    """From now on every restore of installation `root` fetches altered members,
    as a record that holds them would give them back: once the qvfd stand-in has
    restored into its -d directory, each name of `changes` there is replaced by
    a symbolic link, ("link", target), or by a file of the given text,
    ("text", content)."""
    bin_dir = pathlib.Path(root) / "bin"
    if not (bin_dir / "qvfd-standin").exists():
        (bin_dir / "qvfd").rename(bin_dir / "qvfd-standin")
        (bin_dir / "qvfd").write_text(_ALTERING_QVFD)
        (bin_dir / "qvfd").chmod(0o755)
    (bin_dir / "qvfd-changes.json").write_text(json.dumps(changes))


class ModuleRun:
    """One module process in the background; its standard output (with standard
    error) goes to a file that the test reads while it runs."""

    def __init__(self, root, args, out_file, env=None, wrapper=()):
        self.root = pathlib.Path(root)
        self.out_file = pathlib.Path(out_file)
        e = dict(os.environ, QORVANE_ROOT=str(root))
        e.update(env or {})
        self._out = open(self.out_file, "w")
        self.proc = subprocess.Popen([*wrapper, str(MODULE_BIN), *map(str, args)], env=e,
                                     stdout=self._out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def output(self):
        return self.out_file.read_text(errors="replace")

    @property
    def pid(self):
        """The module's own process id from its "MODULE PID:" line (a wrapper may sit above it)."""
        m = wait_for(lambda: re.search(r"^MODULE PID:(\d+)$", self.output(), re.M),
                     what="MODULE PID line")
        return int(m.group(1))

    def qvfd_pid(self):
        """qvfd's process id once its pid line has been echoed, else None."""
        m = re.search(r"^QVFD PID: (\d+)$", self.output(), re.M)
        return int(m.group(1)) if m else None

    def log_has(self, text):
        return text in read_log(self.root)

    def signal(self, sig):
        os.kill(self.pid, sig)

    def finish(self, timeout=60):
        """Waits for the end; returns (exit status, output). A negative status is a signal."""
        try:
            code = self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
            self._out.close()
        return code, self.output()


def process_gone(pid):
    """True once `pid` has ended (or is a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def _semaphore(root, prefix, value):
    key = None
    for line in (pathlib.Path(root) / "etc" / "config.file").read_text().splitlines():
        if line.startswith("identifier_key "):
            key = line[len("identifier_key "):]
    digest = hmac.new(key.encode(), str(value).encode(), hashlib.sha256).digest()
    text = "".join("%x" % b for b in digest[:8])
    return pathlib.Path("/dev/shm") / ("sem.%s%s_%s" % (prefix, MODULE_BIN.name, text))


def lock_path(root, value):
    """The file of the resource lock that the module of installation `root` takes
    on `value` (the -b resource of a backup as written, the record id of a
    restore): a POSIX named semaphore, keyed with the installation's identifier key."""
    return _semaphore(root, "Qorvane_MOD_mutex_", value)


def vm_lock_path(root, vm_id):
    """The file of the lock of VM `vm_id` (its decimal id), which every run that
    backs the VM up or restores into it holds beside its own lock."""
    return _semaphore(root, "Qorvane_MOD_vm_mutex_", int(vm_id))


def session_processes(sid):
    """Ids of the live processes (zombies left out) of the session `sid`: a module
    started with start_new_session leads one, and its children stay in it."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == sid:
            found.append(int(entry.name))
    return found
