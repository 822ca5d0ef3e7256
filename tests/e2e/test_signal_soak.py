"""SIGTERM or SIGINT at random moments of real backups and restores (signal_soak.py).

A few runs per scenario with fresh seeds; scripts/soak runs many more. A
failure prints each failing run with its seed, signal, delay, what it left and
the command that replays it.
"""
import random

import pytest

from signal_soak import SCENARIOS, run_batch, summary_line

RUNS = 4


@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_signal_at_a_random_moment_leaves_nothing_behind(scenario, tmp_path):
    seeds = [random.getrandbits(32) for _ in range(RUNS)]
    results = run_batch(scenario, tmp_path / "batch", seeds)
    failed = [r for r in results if r.problems]
    if failed:
        pytest.fail("\n".join([summary_line(scenario, results)] + [r.describe() for r in failed]),
                    pytrace=False)
