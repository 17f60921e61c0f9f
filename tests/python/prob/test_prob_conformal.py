"""The conformal residual quantile functions: the finite-sample rule, the window checks, the group, weighted,
nearest-neighbour and rolling-origin forms, against plain Python statements of the same rules."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z

WINDOW = (5, 5, 8, 8)


def invalid(message):
    return "^" + ("invalid input: " + message).replace("(", r"\(").replace(")", r"\)") + "$"


def conformal(residuals, alpha):
    ordered = sorted(residuals)
    k = math.ceil((1 - alpha) * (len(ordered) + 1))
    return ordered[min(len(ordered) - 1, max(k, 1) - 1)]


def test_signatures():
    window = "train_end_exclusive, calibration_start, calibration_end_exclusive, test_start"
    expected = {
        "prob_split_conformal_residual_quantile_value": f"(actual, prediction, alpha, {window})",
        "prob_weighted_conformal_residual_quantile_value": f"(actual, prediction, weights, alpha, {window})",
        "prob_group_conformal_residual_quantiles_value": f"(actual, prediction, groups, alpha, {window})",
        "prob_rolling_origin_conformal_residual_quantiles_value": "(actual, prediction, cutoffs, alpha)",
        "prob_nearest_conformal_residual_quantiles_value": (
            f"(actual, prediction, calibration_x, calibration_y, query_x, query_y, neighbor_count, alpha, {window}, "
            "backend=None)"
        ),
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(z, name))) == text


@pytest.mark.parametrize(
    "alpha, expected",
    [(0.5, 3.0), (0.2, 4.0), (0.1, 4.0), (0.7, 2.0), (0.99, 1.0)],
)
def test_split_form(alpha, expected):
    actual, zeros = [1.0, 2.0, 3.0, 4.0], [0.0] * 4
    assert z.prob_split_conformal_residual_quantile_value(actual, zeros, alpha, *WINDOW) == expected
    assert conformal([1.0, 2.0, 3.0, 4.0], alpha) == expected


def test_split_and_weighted_agree_with_plain_rules_on_random_rows():
    rng = np.random.default_rng(3)
    actual, prediction = rng.normal(size=501), rng.normal(size=501)
    residuals = np.abs(actual - prediction)
    weights = rng.random(501) + 0.01
    for alpha in (0.05, 0.1, 0.5, 0.9):
        assert z.prob_split_conformal_residual_quantile_value(actual, prediction, alpha, *WINDOW) == conformal(
            residuals.tolist(), alpha
        )
        order = np.argsort(residuals, kind="stable")
        running = np.cumsum(weights[order])
        first = np.argmax(running >= (1 - alpha) * running[-1])
        assert z.prob_weighted_conformal_residual_quantile_value(
            actual, prediction, weights, alpha, *WINDOW
        ) == residuals[order[first]]


def test_weighted_form():
    # No finite-sample correction: four unit weights at alpha 0.5 give the second residual.
    assert z.prob_weighted_conformal_residual_quantile_value([1, 2, 3, 4], [0] * 4, [1] * 4, 0.5, *WINDOW) == 2.0
    # Residuals 1, 2, 3 with weights 1, 1, 2: the running total reaches 2 at the residual 2.
    assert z.prob_weighted_conformal_residual_quantile_value([1, 2, 3], [0] * 3, [1, 1, 2], 0.5, *WINDOW) == 2.0
    with pytest.raises(ValueError, match=invalid("weights must be positive")):
        z.prob_weighted_conformal_residual_quantile_value([1, 2, 3], [0] * 3, [1, 0, 2], 0.5, *WINDOW)
    with pytest.raises(ValueError, match=invalid("actual and weights must have the same length")):
        z.prob_weighted_conformal_residual_quantile_value([1, 2, 3], [0] * 3, [1, 2], 0.5, *WINDOW)


@pytest.mark.parametrize(
    "window, message",
    [
        ((0, 0, 1, 1), "training split must contain at least one row"),
        ((5, 3, 8, 8), "training rows must end before calibration rows start"),
        ((5, 5, 5, 5), "calibration split must contain at least one row"),
        ((5, 5, 8, 7), "calibration rows must end before test rows start"),
    ],
)
def test_window_messages(window, message):
    args = ([1.0, 2.0], [0.0, 0.0])
    calls = [
        lambda: z.prob_split_conformal_residual_quantile_value(*args, 0.5, *window),
        lambda: z.prob_weighted_conformal_residual_quantile_value(*args, [1.0, 1.0], 0.5, *window),
        lambda: z.prob_group_conformal_residual_quantiles_value(*args, ["a", "b"], 0.5, *window),
        lambda: z.prob_nearest_conformal_residual_quantiles_value(*args, [0, 1], [0, 1], [0], [0], 1, 0.5, *window),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=invalid(message)):
            call()


def test_window_is_checked_before_alpha_and_rows_and_never_against_them():
    with pytest.raises(ValueError, match=invalid("training split must contain at least one row")):
        z.prob_split_conformal_residual_quantile_value([], [1.0], 7.0, 0, 0, 1, 1)
    with pytest.raises(ValueError, match=invalid("alpha must be finite and in (0, 1)")):
        z.prob_split_conformal_residual_quantile_value([], [1.0], 1.0, *WINDOW)
    with pytest.raises(ValueError, match=invalid("actual and prediction must have the same length")):
        z.prob_split_conformal_residual_quantile_value([], [1.0], 0.5, *WINDOW)
    # (5, 5, 8, 8) passes with only four rows.
    assert z.prob_split_conformal_residual_quantile_value([1, 2, 3, 4], [0] * 4, 0.5, 5, 5, 8, 8) == 3.0
    with pytest.raises(OverflowError):
        z.prob_split_conformal_residual_quantile_value([1.0], [0.0], 0.5, -1, 5, 8, 8)


def test_group_form():
    text = z.prob_group_conformal_residual_quantiles_value([1.0, 2.0, 3.0], [0.0] * 3, ["b", "a", "b"], 0.5, *WINDOW)
    # a holds the second row alone; b holds residuals 1 and 3, k = ceil(0.5 * 3) = 2.
    assert text == '{"a":2.0,"b":3.0}'
    assert list(json.loads(text)) == ["a", "b"]
    with pytest.raises(ValueError, match=invalid("groups length must match actual length")):
        z.prob_group_conformal_residual_quantiles_value([1.0, 2.0], [0.0] * 2, ["a"], 0.5, *WINDOW)
    with pytest.raises(TypeError, match=r"^argument 'groups': "):
        z.prob_group_conformal_residual_quantiles_value([1.0, 2.0], [0.0] * 2, ["a", 1], 0.5, *WINDOW)
    # Labels in byte order: capitals before lower case, multi-byte text last.
    rng = np.random.default_rng(5)
    labels = [["B", "a", "b", "é"][i % 4] for i in range(40)]
    actual, prediction = rng.normal(size=40), rng.normal(size=40)
    document = json.loads(
        z.prob_group_conformal_residual_quantiles_value(actual, prediction, labels, 0.2, *WINDOW)
    )
    assert list(document) == ["B", "a", "b", "é"]
    for label, value in document.items():
        rows = [abs(a - p) for a, p, g in zip(actual, prediction, labels) if g == label]
        assert value == conformal(rows, 0.2)


def test_rolling_origin_form():
    actual, zeros = [1.0, 5.0, 2.0, 4.0], [0.0] * 4
    assert z.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, [3, 2, 3], 0.5) == [2.0, 5.0, 2.0]
    for cutoffs, message in [
        ([3, 0], "each cutoff must be inside the calibration history"),
        ([5], "each cutoff must be inside the calibration history"),
        ([], "cutoffs must contain at least one cutoff"),
        ([1], "calibration split must contain at least one row"),
    ]:
        with pytest.raises(ValueError, match=invalid(message)):
            z.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, cutoffs, 0.5)
    with pytest.raises(OverflowError):
        z.prob_rolling_origin_conformal_residual_quantiles_value(actual, zeros, [-1], 0.5)


def plain_nearest(actual, prediction, cx, cy, qx, qy, k, alpha):
    residuals = [abs(a - p) for a, p in zip(actual, prediction)]
    out = []
    for x, y in zip(qx, qy):
        order = sorted(range(len(cx)), key=lambda i: ((cx[i] - x) ** 2 + (cy[i] - y) ** 2, i))
        out.append(conformal([residuals[i] for i in order[:k]], alpha))
    return out


def test_nearest_form():
    actual, zeros = [1.0, 2.0, 3.0, 4.0], [0.0] * 4
    cx, cy = [0.0, 1.0, 2.0, 3.0], [0.0] * 4
    call = z.prob_nearest_conformal_residual_quantiles_value
    assert call(actual, zeros, cx, cy, [0.0, 3.0], [0.0, 0.0], 2, 0.5, *WINDOW) == [2.0, 4.0]
    # More neighbours than calibration rows uses them all.
    assert call(actual, zeros, cx, cy, [0.0], [0.0], 50, 0.5, *WINDOW) == [3.0]
    # Rows 1 and 3 tie at distance 1 from the query at 2: the earlier row is taken.
    assert call(actual, zeros, cx, cy, [2.0], [0.0], 2, 0.99, *WINDOW, backend="cpu") == [2.0]
    rng = np.random.default_rng(9)
    n, q = 300, 70  # 21,000 pairs: the accelerated distances run on "auto"
    a, p = rng.normal(size=n), rng.normal(size=n)
    cx, cy, qx, qy = (rng.random(size) * 50 for size in (n, n, q, q))
    expected = plain_nearest(a, p, cx, cy, qx, qy, 20, 0.1)
    assert call(a, p, cx, cy, qx, qy, 20, 0.1, *WINDOW) == expected
    assert call(a, p, cx, cy, qx, qy, 20, 0.1, *WINDOW, backend="auto") == expected


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"neighbor_count": 0}, "neighbor_count must be positive"),
        ({"calibration_x": [0.0]}, "calibration_x and calibration_y must have the same length"),
        ({"calibration_x": [0.0], "calibration_y": [0.0]}, "calibration_x and actual must have the same length"),
        ({"query_y": []}, "query_x and query_y must have the same length"),
        ({"query_x": [], "query_y": []}, "query_x and query_y must contain at least one value"),
    ],
)
def test_nearest_messages(changes, message):
    args = dict(actual=[1.0, 2.0], prediction=[0.0, 0.0], calibration_x=[0.0, 1.0], calibration_y=[0.0, 1.0],
                query_x=[0.0], query_y=[0.0], neighbor_count=1, alpha=0.5, train_end_exclusive=5,
                calibration_start=5, calibration_end_exclusive=8, test_start=8)
    args.update(changes)
    with pytest.raises(ValueError, match=invalid(message)):
        z.prob_nearest_conformal_residual_quantiles_value(**args)


def test_nearest_reports_the_backend_before_the_window():
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu; "):
        z.prob_nearest_conformal_residual_quantiles_value([1.0], [0.0], [0.0], [0.0], [0.0], [0.0], 1, 0.5,
                                                          0, 0, 0, 0, backend="gpu")
