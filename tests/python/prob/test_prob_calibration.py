"""The PIT histogram and the benchmark calibration report: JSON texts and key orders, worked values, the
order of the checks and agreement with plain statements of the binning and grouping rules."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z


def invalid(message):
    return "^" + ("invalid input: " + message).replace("(", r"\(").replace(")", r"\)") + "$"


def test_signatures():
    assert str(inspect.signature(z.prob_pit_bins_value)) == "(actual, quantiles, predictions, bins, backend=None)"
    assert str(inspect.signature(z.prob_benchmark_calibration_report_fields_value)) == (
        "(actual, lower, upper, horizons, spatial_blocks, residual_morans_i_after_calibration=None)"
    )


@pytest.mark.parametrize("backend", [None, "cpu", "metal"])
def test_pit_worked_example(backend):
    text = z.prob_pit_bins_value([0.5, 1.5, 3.0], [0.25, 0.5, 0.75], [[1.0, 2.0, 3.0]] * 3, 2, backend)
    assert text == '{"edges":[0.0,0.5,1.0],"counts":[2,1]}'


@pytest.mark.parametrize(
    "actual, levels, rows, bins, counts",
    [
        ([7.0], [0.1, 0.9], [[1.0, 7.0]], 10, [0] * 9 + [1]),  # at the last quantile: bin 9
        ([0.0, 9.0], [0.5], [[1.0], [1.0]], 1, [2]),
        ([2.5], [0.25, 0.5, 0.75], [[1.0, 2.0, 3.0]], 4, [0, 0, 1, 0]),
        ([2.0], [0.2, 0.5, 0.8], [[1.0, 3.0, 1.5]], 10, [0, 0, 1] + [0] * 7),  # the scan stops at 3.0
        ([1.0, 2.0], [], [[], []], 3, [2, 0, 0]),
    ],
)
def test_pit_bins(actual, levels, rows, bins, counts):
    for backend in ("cpu", "auto"):
        document = json.loads(z.prob_pit_bins_value(actual, levels, rows, bins, backend))
        assert document["counts"] == counts
        assert document["edges"] == [k / bins for k in range(bins + 1)]


def test_pit_agrees_with_a_plain_scan():
    rng = np.random.default_rng(11)
    levels = np.linspace(0.1, 0.9, 9)
    actual = rng.normal(size=3000)
    rows = np.sort(actual[:, None] + rng.normal(size=(3000, 9)), axis=1)
    expected = [0] * 7
    for y, row in zip(actual, rows):
        u = 0.0
        for level, value in zip(levels, row):
            if y < value:
                break
            u = level
        expected[min(6, math.floor(u * 7))] += 1
    assert json.loads(z.prob_pit_bins_value(actual, levels, rows, 7))["counts"] == expected
    auto = json.loads(z.prob_pit_bins_value(actual, levels, rows, 7, "auto"))["counts"]
    assert sum(auto) == 3000 and sum(abs(a - b) for a, b in zip(auto, expected)) <= 4


def test_pit_checks():
    with pytest.raises(ValueError, match=invalid("bins must be positive")):
        z.prob_pit_bins_value([1.0], [0.5], [[1.0]], 0)
    # Forecast checks come before the bin count, the bin count before the backend.
    with pytest.raises(ValueError, match=invalid("alpha must be finite and in (0, 1)")):
        z.prob_pit_bins_value([1.0], [1.0], [[1.0]], 0, "gpu")
    with pytest.raises(ValueError, match=invalid("bins must be positive")):
        z.prob_pit_bins_value([1.0], [0.5], [[1.0]], 0, "gpu")
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu"):
        z.prob_pit_bins_value([1.0], [0.5], [[1.0]], 1, "gpu")
    with pytest.raises(OverflowError):
        z.prob_pit_bins_value([1.0], [0.5], [[1.0]], -1)
    # A bin count beyond memory is a MemoryError, not a crash.
    with pytest.raises(MemoryError):
        z.prob_pit_bins_value([1.0], [0.5], [[1.0]], 2**62)


def test_report_worked_example():
    text = z.prob_benchmark_calibration_report_fields_value(
        [1.0, 2.0, 3.0, 9.0], [0.0, 2.0, 3.5, 0.0], [1.0, 4.0, 4.0, 1.0], [10, 2, 10, 9],
        ["north", "east", "north", "east"], -0.5,
    )
    assert text == (
        '{"coverage_by_horizon":{"2":1.0,"9":0.0,"10":0.5},"coverage_by_spatial_block":{"east":0.5,"north":0.5},'
        '"width_by_horizon":{"2":2.0,"9":1.0,"10":0.75},"residual_morans_i_after_calibration":-0.5}'
    )
    omitted = json.loads(z.prob_benchmark_calibration_report_fields_value([1.0], [0.0], [2.0], [1], ["a"]))
    assert omitted["residual_morans_i_after_calibration"] is None


def test_report_agrees_with_plain_grouping():
    rng = np.random.default_rng(12)
    n = 500
    actual = rng.normal(size=n)
    lower = actual - rng.random(n) + 0.3
    upper = lower + rng.random(n)
    horizons = rng.integers(1, 13, size=n).tolist()
    blocks = [f"block-{k}" for k in rng.integers(0, 5, size=n)]
    document = json.loads(z.prob_benchmark_calibration_report_fields_value(actual, lower, upper, horizons, blocks))
    assert list(document["coverage_by_horizon"]) == [str(h) for h in sorted(set(horizons))]
    for h in set(horizons):
        rows = [i for i in range(n) if horizons[i] == h]
        covered = [lower[i] <= actual[i] <= upper[i] for i in rows]
        assert document["coverage_by_horizon"][str(h)] == pytest.approx(sum(covered) / len(rows), rel=1e-15)
        assert document["width_by_horizon"][str(h)] == pytest.approx(
            sum(upper[i] - lower[i] for i in rows) / len(rows), rel=1e-12
        )
    assert list(document["coverage_by_spatial_block"]) == sorted(set(blocks))


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"lower": [0.0]}, "actual and lower must have the same length"),
        ({"upper": [math.nan, 2.0]}, "upper must contain only finite values"),
        ({"horizons": [1]}, "horizons length must match actual length"),
        ({"spatial_blocks": ["a"]}, "spatial_blocks length must match actual length"),
        ({"residual_morans_i_after_calibration": math.nan},
         "residual_morans_i_after_calibration must be finite when provided"),
        ({"lower": [0.0, 3.0]}, "lower bounds must be less than or equal to upper bounds"),
    ],
)
def test_report_messages(changes, message):
    args = dict(actual=[1.0, 2.0], lower=[0.0, 1.0], upper=[2.0, 2.5], horizons=[1, 2], spatial_blocks=["a", "b"])
    args.update(changes)
    with pytest.raises(ValueError, match=invalid(message)):
        z.prob_benchmark_calibration_report_fields_value(**args)


def test_report_argument_types():
    with pytest.raises(TypeError, match=r"^argument 'spatial_blocks': "):
        z.prob_benchmark_calibration_report_fields_value([1.0], [0.0], [2.0], [1], [3])
    with pytest.raises(OverflowError):
        z.prob_benchmark_calibration_report_fields_value([1.0], [0.0], [2.0], [-1], ["a"])
