"""A short run of the generative fuzz of every registered member (tests/fuzz_members.py), and the rule it
judges each call by."""
import os
import pathlib
import subprocess
import sys

import pytest

from isolated_run import PYTHONPATH

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "fuzz_members.py"
sys.path.insert(0, str(SCRIPT.parent))
import fuzz_members  # noqa: E402


class Panic(BaseException):
    pass


def raising(error):
    def call():
        raise error
    return call


@pytest.mark.parametrize(
    "call, verdict",
    [
        (lambda: 1, None),
        (raising(ValueError("bad rows")), None),
        (raising(MemoryError("cannot allocate 5 elements")), None),
        (raising(KeyError("k")), None),
        (raising(SystemError("error return without exception set")),
         "SystemError: error return without exception set"),
        (raising(ValueError()), "ValueError with an empty message"),
        (raising(MemoryError()), "MemoryError with an empty message"),
        (raising(Panic("index 7 out of range")), f"{__name__}.Panic: index 7 out of range"),
    ],
)
def test_a_call_passes_when_it_returns_or_raises_a_described_exception(call, verdict):
    assert fuzz_members.judge(call) == verdict


def test_every_registered_member_is_fuzzed():
    from zandrel import _native as z
    labels = {label for label, *_ in fuzz_members.members(z)}
    for name in z.__all__:
        assert name in labels
    assert "ZandrelRegressor.save" in labels and "ZandrelRegressor.n_threads" in labels


def test_a_short_fuzz_run_is_clean():
    result = subprocess.run(
        [sys.executable, str(SCRIPT), "--cases", "300", "--jobs", "2", "--seed", "11", "--timeout", "20"],
        capture_output=True, text=True, timeout=600, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    assert result.returncode == 0, result.stdout + result.stderr
    assert " 300 cases " in " " + result.stdout and ", 0 failed" in result.stdout


def test_the_counts_pass_gives_count_parameters_hostile_counts(tmp_path):
    here = os.getcwd()
    try:
        world = fuzz_members.World(False, str(tmp_path))  # it works in a folder of its own
        seen = set()
        for index in range(60):
            case = world.counts_case(5, index)
            values = list(case.args) + list(case.kwargs.values())
            seen.update(v for v in values if isinstance(v, int) and v in fuzz_members.HOSTILE_COUNTS)
    finally:
        os.chdir(here)
    assert len(seen) >= 3
    assert fuzz_members.is_count_name("horizon") and fuzz_members.is_count_name("n_estimators")
    assert fuzz_members.is_count_name("negative_samples") and fuzz_members.is_count_name("max_depth")
    assert not fuzz_members.is_count_name("backend") and not fuzz_members.is_count_name("n_threads")
    assert not fuzz_members.is_count_name("seed") and not fuzz_members.is_count_name("learning_rate")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="hostile counts may allocate gigabytes, which the sanitizer's memory cannot be capped for")
def test_a_short_counts_run_stops_every_long_call():
    # SIGINT after 1 s; the grace is wide here so a loaded machine's slow unwinding is not a failure, while a
    # loop that never looks still is.
    result = subprocess.run(
        [sys.executable, str(SCRIPT), "--counts", "--cases", "150", "--jobs", "2", "--seed", "3", "--grace", "10"],
        capture_output=True, text=True, timeout=900, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    assert result.returncode == 0, result.stdout + result.stderr
    assert " 150 cases " in " " + result.stdout and ", 0 failed" in result.stdout
