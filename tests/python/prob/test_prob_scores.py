"""The six probabilistic score functions: worked values, agreement with plain NumPy formulas on random rows,
the fixed order of their checks, exact messages and argument conversion."""
import inspect
import math

import numpy as np
import pytest

from zandrel import _native as z

UNKNOWN_GPU = (
    "invalid input: unknown compute backend gpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"
)


def invalid(message):
    return "^" + ("invalid input: " + message).replace("(", r"\(").replace(")", r"\)") + "$"


def test_signatures():
    expected = {
        "prob_pinball_loss_value": "(actual, prediction, quantile, backend=None, sample_weight=None)",
        "prob_interval_coverage_value": "(actual, lower, upper, backend=None, sample_weight=None)",
        "prob_mean_interval_width_value": "(lower, upper, backend=None, sample_weight=None)",
        "prob_brier_score_value": "(targets, probabilities, backend=None, sample_weight=None)",
        "prob_crps_approximation_value": "(actual, quantiles, predictions, backend=None)",
        "prob_weighted_interval_score_value": "(actual, median, intervals, backend=None)",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(z, name))) == text


# Worked values, each computed by hand.
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: z.prob_pinball_loss_value([1.0, 2.0], [1.5, 1.0], 0.5), 0.375),
        (lambda: z.prob_pinball_loss_value([1.0, 2.0], [1.5, 1.0], 0.9), 0.475),
        # Weights (2, 0): the first row's loss alone, 0.1 * 0.5.
        (lambda: z.prob_pinball_loss_value([1.0, 2.0], [1.5, 1.0], 0.9, sample_weight=[2.0, 0.0]), 0.05),
        (lambda: z.prob_pinball_loss_value([1.0, 2.0], [1.5, 1.0], 0.5, sample_weight=[-0.0, 1.0]), 0.5),
        # Bounds are inclusive: 1 on its lower bound and 2 on its upper bound count; 5 does not.
        (lambda: z.prob_interval_coverage_value([1.0, 2.0, 5.0], [1.0, 0.0, 0.0], [3.0, 2.0, 4.0]), 2.0 / 3.0),
        (lambda: z.prob_interval_coverage_value([1.0, 9.0], [0.0, 1.0], [2.0, 5.0], sample_weight=[1.0, 3.0]), 0.25),
        (lambda: z.prob_mean_interval_width_value([0.0, 1.0, 2.0], [2.0, 1.0, 6.0]), 2.0),
        (lambda: z.prob_mean_interval_width_value([0.0, 1.0], [2.0, 5.0], sample_weight=[1.0, 3.0]), 3.5),
        (lambda: z.prob_brier_score_value([0.0, 1.0, 1.0], [0.0, 1.0, 0.5]), 0.25 / 3.0),
        (lambda: z.prob_brier_score_value([0.0, 1.0], [0.5, 0.0], sample_weight=[3.0, 1.0]), (0.75 + 1.0) / 4.0),
        # One row, levels (0.1, 0.5, 0.9), predictions (1, 2, 3), actual 2: losses 0.1, 0, 0.1.
        (lambda: z.prob_crps_approximation_value([2.0], [0.1, 0.5, 0.9], [[1.0, 2.0, 3.0]]), 2 * 0.2 / 3),
        # Levels need not be sorted.
        (lambda: z.prob_crps_approximation_value([2.0], [0.9, 0.1], [[3.0, 1.0]]), 2 * 0.2 / 2),
        # One alpha 0.2 interval of width 2, every observation inside it and equal to its median.
        (
            lambda: z.prob_weighted_interval_score_value(
                [1.0, 2.0, 3.0], [1.0, 2.0, 3.0], [(0.2, [0.0, 1.0, 2.0], [2.0, 3.0, 4.0])]
            ),
            1.0 / 3.0,
        ),
        # 1 below the lower bound adds 2 / 0.2 * 1 to a width of 2: (0.1 * 12) / 0.6.
        (lambda: z.prob_weighted_interval_score_value([1.0], [1.0], [(0.2, [2.0], [4.0])]), 2.0),
    ],
)
def test_worked_values(call, expected):
    assert call() == pytest.approx(expected, rel=1e-15, abs=0)


def test_crps_without_levels_is_nan():
    assert math.isnan(z.prob_crps_approximation_value([1.0, 2.0], [], [[], []]))
    assert math.isnan(z.prob_crps_approximation_value([1.0], [], [[]], backend="metal"))


def reference_scores(rng, n, weighted):
    actual = rng.normal(size=n)
    prediction = actual + rng.normal(size=n)
    lower = np.minimum(actual, prediction) - rng.random(n) * (rng.random(n) < 0.8)
    upper = lower + rng.random(n) * 2.0
    targets = (rng.random(n) < 0.4).astype(float)
    probabilities = rng.random(n)
    levels = np.array([0.05, 0.25, 0.5, 0.75, 0.95])
    quantile_rows = np.sort(actual[:, None] + rng.normal(size=(n, levels.size)), axis=1)
    median = prediction
    intervals = [(0.2, lower, upper), (0.5, lower + 0.1 * (upper - lower), upper - 0.1 * (upper - lower))]
    w = rng.random(n) * 3.0 if weighted else np.ones(n)
    q = 0.3

    def pinball(level, r):
        return np.maximum(level * r, (level - 1.0) * r)

    expected = {
        "pinball": np.sum(w * pinball(q, actual - prediction)) / np.sum(w),
        "coverage": np.sum(w * ((lower <= actual) & (actual <= upper))) / np.sum(w),
        "width": np.sum(w * (upper - lower)) / np.sum(w),
        "brier": np.sum(w * (probabilities - targets) ** 2) / np.sum(w),
        "crps": 2.0 * np.mean(pinball(levels[None, :], actual[:, None] - quantile_rows)),
    }
    score = 0.5 * np.abs(actual - median)
    for alpha, lo, hi in intervals:
        interval = (hi - lo) + (2 / alpha) * np.maximum(lo - actual, 0) + (2 / alpha) * np.maximum(actual - hi, 0)
        score = score + alpha / 2 * interval
    expected["wis"] = np.sum(score) / ((0.5 + sum(a / 2 for a, _, _ in intervals)) * n)
    weights = w if weighted else None

    def computed(backend):
        return {
            "pinball": z.prob_pinball_loss_value(actual, prediction, q, backend, weights),
            "coverage": z.prob_interval_coverage_value(actual, lower, upper, backend, weights),
            "width": z.prob_mean_interval_width_value(lower, upper, backend, weights),
            "brier": z.prob_brier_score_value(targets, probabilities, backend, weights),
            "crps": z.prob_crps_approximation_value(actual, levels, quantile_rows, backend),
            "wis": z.prob_weighted_interval_score_value(actual, median, intervals, backend),
        }

    return expected, computed


@pytest.mark.parametrize("weighted", [False, True])
def test_scores_agree_with_numpy_formulas(weighted):
    expected, computed = reference_scores(np.random.default_rng(7 + weighted), 10_000, weighted)
    results = {}
    for backend, rel in [("cpu", 1e-12), (None, 1e-12), ("auto", 1e-6)]:
        results[backend] = computed(backend)
        for key, value in results[backend].items():
            assert value == pytest.approx(expected[key], rel=rel, abs=0), (backend, key)
    # "auto" took the single-precision path: the differences come from the affine kernel there.
    assert results["auto"]["pinball"] != results["cpu"]["pinball"]
    assert results["auto"]["crps"] != results["cpu"]["crps"]
    # Lists, tuples and arrays of other dtypes convert element by element to the same values.
    assert z.prob_pinball_loss_value((1, 2), np.array([1.5, 1.0], dtype=np.float32), np.float64(0.5)) == 0.375


def test_backend_names():
    assert z.prob_pinball_loss_value([1.0, 2.0], [1.5, 1.0], 0.5, backend="CPU") == 0.375
    with pytest.raises(TypeError, match=r"^argument 'backend': "):
        z.prob_pinball_loss_value([1.0], [1.0], 0.5, backend=1)
    with pytest.raises(ValueError, match="^" + UNKNOWN_GPU.replace("(", r"\(").replace(")", r"\)") + "$"):
        z.prob_brier_score_value([1.0], [1.0], backend="gpu")


def test_argument_conversion():
    with pytest.raises(TypeError, match=r"^argument 'actual': a str cannot be taken as a list$"):
        z.prob_pinball_loss_value("12", [1.0, 2.0], 0.5)
    with pytest.raises(TypeError, match=r"^argument 'predictions': "):
        z.prob_crps_approximation_value([1.0], [0.5], ["1"])
    with pytest.raises(TypeError, match=r"^argument 'intervals': "):
        z.prob_weighted_interval_score_value([1.0], [1.0], [[0.2, [0.0], [2.0]]])
    with pytest.raises(TypeError, match=r"^argument 'intervals': a str cannot be taken as a list$"):
        z.prob_weighted_interval_score_value([1.0], [1.0], "intervals")
    # A tuple of the wrong length: the module-wide message, without the argument's name.
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        z.prob_weighted_interval_score_value([1.0], [1.0], [(0.2, [0.0])])
    with pytest.raises(TypeError, match=r"^argument 'sample_weight': "):
        z.prob_pinball_loss_value([1.0], [1.0], 0.5, None, [object()])
    # Fortran-ordered and strided arrays read in logical index order.
    rows = np.asfortranarray([[1.0, 2.0, 3.0], [0.0, 1.0, 2.0]])
    assert z.prob_crps_approximation_value([2.0, 1.0], [0.1, 0.5, 0.9], rows) == pytest.approx(
        2 * 0.4 / 6, rel=1e-15
    )
    assert z.prob_pinball_loss_value(np.arange(8.0)[::2], np.zeros(4), 0.5) == 1.5


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: z.prob_pinball_loss_value([], [], 0.5), "actual and prediction must contain at least one value"),
        (lambda: z.prob_pinball_loss_value([1, 2, 3], [1, 2], 0.5), "actual and prediction must have the same length"),
        # A NaN prediction is reported before the length difference.
        (
            lambda: z.prob_pinball_loss_value([1, 2, 3], [math.nan, 2], 0.5),
            "prediction must contain only finite values",
        ),
        *[
            (lambda q=q: z.prob_pinball_loss_value([1.0], [1.0], q),
             "quantile must be finite and strictly between zero and one")
            for q in (0.0, -0.0, 1.0, math.nan, math.inf)
        ],
        (
            lambda: z.prob_pinball_loss_value([1.0, 2.0], [1.0, 2.0], 0.5, None, [0.0, 0.0]),
            "sample_weight must contain at least one positive value",
        ),
        (lambda: z.prob_pinball_loss_value([1.0], [1.0], 0.5, None, [-1.0]), "sample_weight must be nonnegative"),
        (
            lambda: z.prob_interval_coverage_value([1.0, 2.0], [0.0, 0.0], [2.0, 3.0], None, [1.0]),
            "actual and sample_weight must have the same length",
        ),
        (
            lambda: z.prob_interval_coverage_value([1.0], [2.0], [1.0]),
            "lower bounds must be less than or equal to upper bounds",
        ),
        (
            lambda: z.prob_mean_interval_width_value([0.0, 0.0], [2.0, 3.0], None, [1.0]),
            "lower and sample_weight must have the same length",
        ),
        (lambda: z.prob_brier_score_value([0.5], [0.5]), "targets must contain only zero and one"),
        (lambda: z.prob_brier_score_value([1.0], [1.5]), "probabilities must be between zero and one"),
        (
            lambda: z.prob_brier_score_value([1.0, 0.0], [1.0, 0.0], None, [1.0]),
            "targets and sample_weight must have the same length",
        ),
        (lambda: z.prob_crps_approximation_value([], [0.5], []), "actual must contain at least one value"),
        (
            lambda: z.prob_crps_approximation_value([1, 2, 3], [0.5], [[1], [2]]),
            "actual and predictions must have the same row count",
        ),
        (lambda: z.prob_crps_approximation_value([1.0], [1.0], [[1.0]]), "alpha must be finite and in (0, 1)"),
        (
            lambda: z.prob_crps_approximation_value([math.nan, 1.0], [0.5], [[1.0, 2.0], [math.nan]]),
            "each prediction row must match quantiles length",
        ),
        (
            lambda: z.prob_crps_approximation_value([math.nan, 1.0], [0.5], [[1.0], [math.nan]]),
            "prediction row must contain only finite values",
        ),
        (
            lambda: z.prob_crps_approximation_value([math.nan], [0.5], [[1.0]]),
            "actual must contain only finite values",
        ),
        (
            lambda: z.prob_weighted_interval_score_value([1.0], [1.0], []),
            "intervals must contain at least one central interval",
        ),
        (
            lambda: z.prob_weighted_interval_score_value([1.0], [1.0], [(0.0, [0.0], [2.0])]),
            "alpha must be finite and in (0, 1)",
        ),
        (
            lambda: z.prob_weighted_interval_score_value([1.0], [1.0, 2.0], []),
            "actual and median must have the same length",
        ),
    ],
)
def test_messages(call, message):
    with pytest.raises(ValueError, match=invalid(message)):
        call()


def test_order_of_backend_and_weight_checks():
    bad_weights = [-1.0, 1.0]
    # The pinball loss resolves the backend first; the other three metrics check the weights first.
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu"):
        z.prob_pinball_loss_value([1.0, 2.0], [1.0, 2.0], 0.5, "gpu", bad_weights)
    for call in (
        lambda: z.prob_interval_coverage_value([1.0, 2.0], [0.0, 0.0], [2.0, 3.0], "gpu", bad_weights),
        lambda: z.prob_mean_interval_width_value([0.0, 0.0], [2.0, 3.0], "gpu", bad_weights),
        lambda: z.prob_brier_score_value([0.0, 1.0], [0.5, 0.5], "gpu", bad_weights),
    ):
        with pytest.raises(ValueError, match=invalid("sample_weight must be nonnegative")):
            call()
    # Every interval is checked before the backend.
    with pytest.raises(ValueError, match=invalid("lower bounds must be less than or equal to upper bounds")):
        z.prob_weighted_interval_score_value([1.0], [1.0], [(0.2, [0.0], [2.0]), (0.5, [3.0], [2.0])], "gpu")
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu"):
        z.prob_weighted_interval_score_value([1.0], [1.0], [(0.2, [0.0], [2.0])], "gpu")
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu"):
        z.prob_crps_approximation_value([1.0], [0.5], [[1.0]], "gpu")


def test_array_and_list_arguments_give_the_same_scores():
    rng = np.random.default_rng(21)
    actual = rng.normal(size=400)
    levels = np.array([0.2, 0.5, 0.8])
    rows = actual[:, None] + rng.normal(size=(400, 3))
    from_array = z.prob_crps_approximation_value(actual, levels, rows)
    assert from_array == z.prob_crps_approximation_value(actual.tolist(), levels.tolist(), rows.tolist())
    single = rows.astype(np.float32)
    assert z.prob_crps_approximation_value(actual, levels, single) == z.prob_crps_approximation_value(
        actual, levels, single.astype(np.float64)
    )
    with pytest.raises(ValueError, match=invalid("each prediction row must match quantiles length")):
        z.prob_crps_approximation_value(actual, levels[:2], rows)
    rows[399, 2] = math.inf
    with pytest.raises(ValueError, match=invalid("prediction row must contain only finite values")):
        z.prob_pit_bins_value(actual, levels, rows, 4)
    with pytest.raises(ValueError, match=invalid("actual must contain only finite values")):
        z.prob_pinball_loss_value(np.array([1.0, math.nan]), np.zeros(2), 0.5)
    # Empty arrays (which may carry no data pointer) are refused like empty lists.
    for empty in ([], np.empty(0)):
        with pytest.raises(ValueError, match=invalid("targets and probabilities must contain at least one value")):
            z.prob_brier_score_value(empty, empty)


def test_large_arguments_are_copied_and_checked_whole():
    # Enough values that the copy and the finiteness scan are split between workers.
    rng = np.random.default_rng(23)
    actual = rng.normal(size=700_000)
    levels = np.array([0.05, 0.2, 0.4, 0.6, 0.8, 0.95])
    rows = actual[:, None] + rng.normal(size=(700_000, 6))
    r = actual[:, None] - rows
    expected = 2.0 * np.mean(np.maximum(levels * r, (levels - 1.0) * r))
    assert z.prob_crps_approximation_value(actual, levels, rows) == pytest.approx(expected, rel=1e-12, abs=0)
    rows[-1, -1] = math.nan
    with pytest.raises(ValueError, match=invalid("prediction row must contain only finite values")):
        z.prob_crps_approximation_value(actual, levels, rows)


def test_crps_keeps_one_running_total_in_row_then_level_order():
    # Enough pairs for the terms to be formed by several workers ahead of the running total.
    rng = np.random.default_rng(29)
    actual = rng.normal(size=40_000) * 1e3
    levels = np.array([0.1, 0.3, 0.5, 0.7, 0.9])
    rows = actual[:, None] + rng.standard_cauchy(size=(40_000, 5))
    total = 0.0
    for term in (2.0 * np.maximum(levels * (actual[:, None] - rows), (levels - 1.0) * (actual[:, None] - rows))).ravel():
        total += float(term)
    assert z.prob_crps_approximation_value(actual, levels, rows) == total / rows.size


@pytest.mark.parametrize(
    "actual_at, row_at, backend, message",
    [
        (123, None, None, "actual must contain only finite values"),
        (None, (39_999, 4), None, "prediction row must contain only finite values"),
        (5, (30_000, 0), None, "prediction row must contain only finite values"),
        (5, None, "gpu", "actual must contain only finite values"),
        (None, None, "gpu", None),
    ],
)
def test_crps_on_large_blocks_reports_non_finite_values_before_the_backend(actual_at, row_at, backend, message):
    rng = np.random.default_rng(31)
    actual = rng.normal(size=40_000)
    rows = actual[:, None] + rng.normal(size=(40_000, 5))
    if actual_at is not None:
        actual[actual_at] = math.inf
    if row_at is not None:
        rows[row_at] = math.nan
    expected = invalid(message) if message else r"^invalid input: unknown compute backend gpu"
    with pytest.raises(ValueError, match=expected):
        z.prob_crps_approximation_value(actual, [0.1, 0.3, 0.5, 0.7, 0.9], rows, backend)


@pytest.mark.parametrize(
    "actual_at, prediction_at, quantile, backend, message",
    [
        (70_000, None, 0.3, None, "actual must contain only finite values"),
        (None, 5, 0.3, None, "prediction must contain only finite values"),
        (9, 5, 0.3, "gpu", "actual must contain only finite values"),
        (None, 5, 1.5, None, "prediction must contain only finite values"),
        (None, None, 1.5, None, "quantile must be finite and strictly between zero and one"),
    ],
)
def test_pinball_on_large_arrays_checks_values_before_quantile_and_backend(
    actual_at, prediction_at, quantile, backend, message
):
    rng = np.random.default_rng(37)
    actual, prediction = rng.normal(size=(2, 90_000))
    if actual_at is not None:
        actual[actual_at] = math.nan
    if prediction_at is not None:
        prediction[prediction_at] = -math.inf
    with pytest.raises(ValueError, match=invalid(message)):
        z.prob_pinball_loss_value(actual, prediction, quantile, backend)


def test_pinball_keeps_one_running_total_in_row_order():
    rng = np.random.default_rng(41)
    actual = rng.standard_cauchy(size=90_000)
    prediction = rng.normal(size=90_000)
    e = actual - prediction
    total = 0.0
    for term in np.maximum(0.7 * e, (0.7 - 1.0) * e):
        total += float(term)
    assert z.prob_pinball_loss_value(actual, prediction, 0.7) == total / e.size


def test_crps_of_finite_values_whose_differences_overflow_is_infinite():
    actual = np.full(40_000, 1.5e308)
    rows = np.full((40_000, 3), -1.5e308)
    assert z.prob_crps_approximation_value(actual, [0.2, 0.5, 0.8], rows) == math.inf


def test_interval_items_may_be_tuple_subclasses():
    from collections import namedtuple

    Interval = namedtuple("Interval", "alpha lower upper")
    assert z.prob_weighted_interval_score_value([1.0], [1.0], [Interval(0.2, [2.0], [4.0])]) == pytest.approx(2.0)


def test_a_sequence_claiming_an_impossible_length_is_a_memory_error():
    class Endless:
        def __len__(self):
            return 2**60

        def __getitem__(self, index):
            return 1.0

    with pytest.raises(MemoryError):
        z.prob_pinball_loss_value(Endless(), [1.0], 0.5)
    with pytest.raises(MemoryError):
        z.prob_crps_approximation_value([1.0], [0.5], Endless())
