"""SIGTERM or SIGINT at a random moment of a real backup or restore, many times.

A batch is one installation root, one platform simulator and one VM; its runs
of one scenario go one after another (they share the resource lock). The
batch first runs the operation a few times without a signal, which must
succeed and leave nothing, and again after every few runs, and takes the
median duration of the last ones as the window of the signal: each run draws the signal (SIGTERM or SIGINT) and its moment,
uniformly in the window made a little wider so that some signals land before
the handling is in force or after the work is done, from a seed of its own.

Whatever the moment, a run must end within PROMPT_END seconds of the signal and
then show either exit status 17 with exactly one termination line of its pid,
or the end of a process the signal found without handling (killed by it, or
the normal exit status when it came after the work) and no termination line.
In every case: no resource lock file, no export or placed image (hidden
partial copies included) in the shared directory, also once the platform has
finished the tasks the run started, no restore directory, and no process left
in the module's session.

The e2e suite runs a few runs per scenario (test_signal_soak.py); scripts/soak
runs many, several batches at a time:

    signal_soak.py [--runs N] [--jobs J] [--scenario NAME]... [--window W] [--seed S]

--window W draws the moments from W seconds instead of the measured window
(a small W aims at the start-up). --seed replays the run of that seed
(printed with every failure) N times (default once) per scenario: the same
signal at the same moment of the window. A race may need several replays to
show again.
"""
import argparse
import concurrent.futures
import os
import pathlib
import random
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

from conftest import default_sim_seed, make_root, read_log, start_sim, write_module_config
from module_runs import (ModuleRun, backup, backup_args, lock_path, process_gone, restore_args,
                         session_processes, shared_files, vm_lock_path, wait_for)

SIGNALS = (signal.SIGTERM, signal.SIGINT)
# The signal's moment is drawn from [0, WINDOW_WIDENING x the unsignalled duration].
WINDOW_WIDENING = 1.15
# Unsignalled runs whose median duration is the window (after one warm-up run),
# and one more such run after every REMEASURE_EVERY signalled runs.
MEASURED_RUNS = 3
REMEASURE_EVERY = 10
# Seconds a run may take from its signal to its end. Against a simulator that
# answers at once the clean-up takes a second or two: a run that ends later
# was held, also when it ends by itself at the module's own bound on the
# shutdown (30 s after the signal), and its thread stacks are taken (with gdb,
# when installed).
PROMPT_END = 15
# A run still going this many seconds after its signal has hung and is killed.
RUN_BOUND = 90
# Seconds the children of a run that ended may take to go.
CHILD_GRACE = 5
# Seconds the platform may take to finish the tasks a run left running.
TASK_GRACE = 30
TERMINATION_LINE = "Module was terminated. PID: "
RECORD = "rec"


@dataclass(frozen=True)
class Scenario:
    operation: str      # "backup" or "restore"
    verbose: bool = False
    # A SIGTSTP comes near the shutdown signal, before or after it, and no
    # SIGCONT: a pause never holds a cancel.
    paused: bool = False


SCENARIOS = {
    "backup": Scenario("backup"),
    "backup-verbose": Scenario("backup", verbose=True),
    "restore-new-vm": Scenario("restore"),
    "backup-paused": Scenario("backup", paused=True),
    "restore-paused": Scenario("restore", paused=True),
}
# Seconds from the pause to the shutdown signal in the paused scenarios; a
# negative one puts the pause after the signal.
PAUSE_GAP = (-1.0, 1.5)


@dataclass
class RunResult:
    scenario: str
    seed: int
    signal: int
    delay: float
    window: float
    pause_gap: float = None         # seconds from the pause to the signal; None: no pause
    pid: int = 0
    code: int = None
    after_signal: float = 0.0       # seconds from the signal to the end
    elapsed: float = 0.0            # seconds from the start to the end
    ended_before_signal: bool = False
    problems: list = field(default_factory=list)
    requests: str = ""              # the run's platform requests, timed from the signal
    output: str = ""
    log: str = ""

    @property
    def kind(self):
        if self.problems:
            return "failure"
        return "exit17" if self.code == 17 else "other"

    def describe(self):
        lines = ["%s seed=%d signal=%s delay=%.3fs window=%.3fs%s pid=%d exit=%s %s" % (
            self.scenario, self.seed, signal.Signals(self.signal).name if self.signal else "none",
            self.delay, self.window,
            "" if self.pause_gap is None else " SIGTSTP %.3fs before it" % self.pause_gap,
            self.pid, self.code, "(ended before the signal)" if self.ended_before_signal
            else "end=%.1fs after the signal" % self.after_signal)]
        lines += ["  - " + p for p in self.problems]
        lines.append("  platform requests (seconds from the signal): " + self.requests)
        lines.append("  replay: scripts/soak --scenario %s --seed %d --window %.3f"
                     % (self.scenario, self.seed, self.window))
        tail = self.log.splitlines()[-12:]
        if tail:
            lines.append("  log (last lines):")
            lines += ["    " + line for line in tail]
        return "\n".join(lines)


def draw(seed, window):
    """The signal, its delay and the pause's gap before it of the run `seed` in `window`."""
    rng = random.Random(seed)
    return rng.choice(SIGNALS), rng.uniform(0.0, window), rng.uniform(*PAUSE_GAP)


class Batch:
    """Runs of one scenario against one installation root and one simulator."""

    def __init__(self, scenario, base):
        self.name = scenario
        self.scenario = SCENARIOS[scenario]
        self.base = pathlib.Path(base)
        self.base.mkdir(parents=True, exist_ok=True)
        self.count = 0
        self.window = 0.0
        self.root = make_root(self.base)
        shared = self.base / "shared-backup"
        shared.mkdir()
        self.sim = start_sim(default_sim_seed(shared), self.base / "sim")
        try:
            write_module_config(self.root, self.sim,
                                curl_verbose="" if self.scenario.verbose else None)
            if self.scenario.operation == "restore":
                # The record that every restore of the batch reads; each run
                # gets a copy of its snapshot (a restore consumes it).
                work = self.base / "record"
                done = backup(self.root, self.sim, work, RECORD, "-1")
                if done.returncode != 0:
                    raise RuntimeError("the record's backup failed:\n" + done.stdout + done.stderr)
                self.snapshot = work / (RECORD + ".snap")
            self.lock = lock_path(self.root, self.sim.vm_id if self.scenario.operation == "backup"
                                  else RECORD)
            # The first run stores every block and warms the caches.
            self.durations = []
            for _ in range(1 + MEASURED_RUNS):
                self.measure()
            del self.durations[0]
        except BaseException:
            self.close()
            raise

    def close(self):
        self.sim.stop()

    def measure(self):
        """An unsignalled run, which must succeed and leave nothing; the window
        follows the median duration of the last few (the machine's load changes)."""
        measured = self.run(seed=None)
        if measured.problems or measured.code != 0:
            raise RuntimeError("the unsignalled run failed:\n" + measured.describe() + "\n"
                               + measured.output)
        self.durations.append(measured.elapsed)
        self.window = statistics.median(self.durations[-MEASURED_RUNS:]) * WINDOW_WIDENING

    def run_many(self, seeds, window=None):
        results = []
        for i, seed in enumerate(seeds):
            if i and i % REMEASURE_EVERY == 0:
                self.measure()
            results.append(self.run(seed, window))
        return results

    def _args(self, n):
        if self.scenario.operation == "backup":
            work = self.base / ("work%d" % n)
            work.mkdir()
            return backup_args(self.sim, work, "run%d" % n, "-1"), None
        restore_dir = self.base / ("restore%d" % n)
        restore_dir.mkdir()
        snapshot = self.base / ("rec%d.snap" % n)
        shutil.copy(self.snapshot, snapshot)
        return restore_args(restore_dir, RECORD, snapshot), restore_dir

    def run(self, seed, window=None):
        """One run; seed None runs without a signal (after_signal is then the
        whole duration)."""
        window = self.window if window is None else window
        sig, delay, gap = draw(seed, window) if seed is not None else (0, 0.0, 0.0)
        result = RunResult(self.name, seed if seed is not None else -1, sig, delay,
                           window or 0.0, gap if sig and self.scenario.paused else None)
        n = self.count
        self.count += 1
        args, restore_dir = self._args(n)
        log_offset = len(read_log(self.root))
        self.sim.clear_journal()
        start = time.monotonic()
        run = ModuleRun(self.root, args, self.base / ("run%d.out" % n))
        result.pid = run.proc.pid
        signalled = start
        signalled_wall = time.time()
        if sig:
            # The pause, when it comes first; the signal then at its moment.
            events = [(delay, sig)]
            if result.pause_gap is not None:
                events.append((max(0.0, delay - result.pause_gap), signal.SIGTSTP))
            for moment, what in sorted(events, key=lambda e: (e[0], e[1] != signal.SIGTSTP)):
                time.sleep(max(0.0, start + moment - time.monotonic()))
                if what != sig:
                    os.kill(result.pid, what)
                    continue
                # Not reaped before this, so the pid is still the module's,
                # ended or not.
                result.ended_before_signal = process_gone(result.pid)
                os.kill(result.pid, sig)
                signalled = time.monotonic()
                signalled_wall = time.time()
        ended = wait_end(result.pid, signalled + PROMPT_END)
        if not ended:
            stacks = self.base / ("run%d.stacks" % n)
            if thread_stacks(result.pid, stacks):
                result.problems.append("thread stacks %ds after the signal: %s"
                                       % (PROMPT_END, stacks))
            ended = wait_end(result.pid, signalled + RUN_BOUND)
        result.after_signal = time.monotonic() - signalled
        result.elapsed = time.monotonic() - start
        try:
            result.code, result.output = run.finish(5 if ended else 0)
        except subprocess.TimeoutExpired:  # finish() has killed the session
            result.problems.append("no end within %ds of the signal (hang)" % RUN_BOUND)
            result.output = run.output()
        if PROMPT_END < result.after_signal <= RUN_BOUND:
            result.problems.append("ended only %.1fs after the signal (held)"
                                   % result.after_signal)
        result.log = read_log(self.root)[log_offset:]
        result.requests = " ".join(
            "%s%+.3f" % ("/".join(r["path"].split("/")[-2:]), r["time"] - signalled_wall)
            for r in self.sim.journal())
        self._check(result, restore_dir)
        if not result.problems:
            for path in (self.base / ("work%d" % n), restore_dir):
                if path is not None:
                    shutil.rmtree(path, ignore_errors=True)
        return result

    def _check(self, result, restore_dir):
        problems = result.problems
        lines = result.log.count(TERMINATION_LINE)
        own = result.log.count("%s%d\n" % (TERMINATION_LINE, result.pid))
        if result.code == 17:
            if lines != 1 or own != 1:
                problems.append("exit 17 with %d termination lines (%d of pid %d)"
                                % (lines, own, result.pid))
        elif result.code in (0, -result.signal):
            if lines:
                problems.append("exit %d with %d termination lines" % (result.code, lines))
        elif result.code is not None:
            problems.append("unexpected exit status %d" % result.code)

        # What the run left; each leftover is removed once recorded, so that
        # the next run of the batch starts clean.
        try:
            gone = wait_for(lambda: not session_processes(result.pid), timeout=CHILD_GRACE,
                            what="end of the session")
        except AssertionError:
            gone = False
        if not gone:
            procs = session_processes(result.pid)
            problems.append("processes left in the session: %s" % ", ".join(
                "%d (%s)" % (p, _cmdline(p)) for p in procs))
            for p in procs:
                _kill(p)
        # The run's own lock, and the lock of every VM it may have held: the
        # backed-up VM, or the VM a restore created.
        locks = [self.lock] + [vm_lock_path(self.root, vm["id"]) for vm in self.sim.state()["vms"]]
        for lock in locks:
            if lock.exists():
                problems.append("lock file left: %s" % lock)
                lock.unlink()
        # An export that the platform finishes after the end is left as much
        # as one the module did not remove; the two are told apart.
        at_end = shared_files(self.sim)
        running = self._wait_for_tasks()
        if running:
            problems.append("platform tasks still running after %ds: %s" % (TASK_GRACE, running))
        files = shared_files(self.sim)
        if at_end:
            problems.append("left in the shared directory: %s" % ", ".join(at_end))
        later = [name for name in files if name not in at_end]
        if later:
            problems.append("written into the shared directory after the end by a platform task "
                            "that was running at the end: %s" % ", ".join(later))
        for name in files:
            (self.sim.local_backup_path / name).unlink()
        if restore_dir is not None:
            entries = sorted(p.name for p in restore_dir.iterdir())
            if entries:
                problems.append("left in the restore directory %s: %s"
                                % (restore_dir, ", ".join(entries)))

    def _wait_for_tasks(self):
        deadline = time.monotonic() + TASK_GRACE
        while True:
            running = [t["guid"] for t in self.sim.state()["tasks"] if not t["done"]]
            if not running or time.monotonic() > deadline:
                return running
            time.sleep(0.05)


def wait_end(pid, deadline):
    """True once the child `pid` (not reaped yet) has ended; False at the
    time.monotonic() `deadline`."""
    fd = os.pidfd_open(pid)
    try:
        return bool(select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0])
    finally:
        os.close(fd)


def thread_stacks(pid, path):
    """Writes the stacks of every thread of `pid` into `path`; False without gdb."""
    if shutil.which("gdb") is None:
        return False
    with open(path, "w") as out:
        subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                       stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=60)
    return True


def _cmdline(pid):
    try:
        raw = pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()
    except OSError:
        return "?"
    return raw.replace(b"\0", b" ").decode(errors="replace").strip()


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_batch(scenario, base, seeds, window=None):
    """Runs one batch of `scenario` with the run seeds `seeds`; returns the results."""
    batch = Batch(scenario, base)
    try:
        return batch.run_many(seeds, window)
    finally:
        batch.close()


def summary_line(scenario, results):
    counts = {"exit17": 0, "other": 0, "failure": 0}
    for r in results:
        counts[r.kind] += 1
    killed = sum(1 for r in results if r.kind == "other" and r.code < 0)
    slowest = max((r.after_signal for r in results), default=0.0)
    return ("%-15s runs %4d  exit-17 %4d  other-exit %4d (killed %d, normal %d)  failures %4d  "
            "slowest end %.1fs after the signal" % (
                scenario, len(results), counts["exit17"], counts["other"], killed,
                counts["other"] - killed, counts["failure"], slowest))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, help="runs per scenario (default 200, 1 with --seed)")
    parser.add_argument("--jobs", type=int, default=4, help="batches running at a time")
    parser.add_argument("--scenario", action="append", choices=sorted(SCENARIOS),
                        help="scenario to run (default: all)")
    parser.add_argument("--seed", type=int, help="replay the run with this seed")
    parser.add_argument("--window", type=float,
                        help="window of the signal's moment in seconds (default: measured)")
    parser.add_argument("--keep", action="store_true", help="keep the runs' directories")
    opts = parser.parse_args(argv)
    scenarios = opts.scenario or list(SCENARIOS)
    runs = opts.runs if opts.runs is not None else (1 if opts.seed is not None else 200)

    top = pathlib.Path(tempfile.mkdtemp(prefix="qv_soak_"))
    master = random.Random()
    plans = []  # (scenario, batch directory, seeds), the scenarios interleaved
    if opts.seed is not None:
        plans = [(scenario, top / scenario, [opts.seed] * runs) for scenario in scenarios]
    else:
        seeds = {scenario: [master.getrandbits(32) for _ in range(runs)] for scenario in scenarios}
        jobs = max(1, min(opts.jobs, runs))
        for j in range(jobs):
            for scenario in scenarios:
                plans.append((scenario, top / ("%s-%d" % (scenario, j)), seeds[scenario][j::jobs]))

    results = {s: [] for s in scenarios}
    setup_errors = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        futures = {pool.submit(run_batch, s, d, seeds, opts.window): s for s, d, seeds in plans}
        for future in concurrent.futures.as_completed(futures):
            scenario = futures[future]
            try:
                results[scenario] += future.result()
            except Exception as e:  # a batch that could not start counts as failed
                setup_errors.append("%s: batch set-up failed: %s" % (scenario, e))

    failed = False
    for scenario in scenarios:
        for r in results[scenario]:
            if r.problems:
                failed = True
                print(r.describe())
    for error in setup_errors:
        failed = True
        print(error)
    for scenario in scenarios:
        print(summary_line(scenario, results[scenario]))
    if opts.keep or failed:
        print("run directories: %s" % top)
    else:
        shutil.rmtree(top, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
