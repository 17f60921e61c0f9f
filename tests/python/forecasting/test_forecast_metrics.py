"""ForecastMetricSet and the forecast metric functions: matching and its failures in check order, the metric
definitions against independent NumPy sums, MASE pooling, RMSSE/WRMSSE, level aggregation, competition
scores and ordered weights; end to end on rolling-origin folds of a random panel."""
import inspect
import json
import math
import re
from datetime import datetime, timedelta

import numpy as np
import pytest

from zandrel import _native as z

M = z.ForecastMetricSet


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def result(*preds):
    return z.ForecastResult([(s, t, h, m, v) for s, t, h, m, v in preds])


def close(a, b, rel=1e-12):
    return math.isclose(a, b, rel_tol=rel, abs_tol=0.0)


@pytest.fixture(params=["method", "instance", "function"])
def evaluate(request):
    # a static method: callable on the class and on an instance alike
    return {"method": M.evaluate, "instance": M(1.0).evaluate, "function": z.forecast_evaluate_metrics}[request.param]


def test_signatures_and_registration_order():
    assert M.__text_signature__ == "(mae=0.0, rmse=0.0, normalized_rmse=0.0, wape=0.0, smape=0.0, bias=0.0, mase=None)"
    assert str(inspect.signature(M.evaluate)) == "(forecast, actuals, training_actuals=None, mase_seasonality=None)"
    assert str(inspect.signature(M.to_json)) == "(self, /)"
    sigs = {
        "forecast_evaluate_metrics": "(forecast, actuals, training_actuals=None, mase_seasonality=None)",
        "rmsse_scale_value": "(train, seasonal_period=1)",
        "wrmsse_value": "(series, seasonal_period=1)",
        "aggregate_equal_level_wrmsse_value": "(level_scores)",
        "competition_forecast_metrics_value": "(training_series, actuals, forecasts, seasonality, baseline_smape=None, baseline_mase=None)",
        "ordered_nonnegative_weights_value": "(ids, raw_weights)",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(z, name))) == sig
    names = list(z.__all__)
    order = ["utility_ordinary_kriging_leave_one_out_diagnostics", "rmsse_scale_value", "wrmsse_value",
             "aggregate_equal_level_wrmsse_value", "ordered_nonnegative_weights_value",
             "competition_forecast_metrics_value", "forecast_evaluate_metrics"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)


def test_constructor_stores_without_checks():
    m = M()
    assert (m.mae, m.rmse, m.normalized_rmse, m.wape, m.smape, m.bias, m.mase) == (0.0,) * 6 + (None,)
    assert m.to_json() == '{"mae":0.0,"rmse":0.0,"normalized_rmse":0.0,"wape":0.0,"smape":0.0,"bias":0.0,"mase":null}'
    m = M(float("nan"), -1, float("inf"), 2.5, 3, 4, 0.5)
    assert math.isnan(m.mae) and m.rmse == -1.0 and m.mase == 0.5
    assert m.to_json() == '{"mae":null,"rmse":-1.0,"normalized_rmse":null,"wape":2.5,"smape":3.0,"bias":4.0,"mase":0.5}'
    with pytest.raises(TypeError, match="mae"):
        M(None)
    with pytest.raises(TypeError, match="bias"):
        M(bias="x")


def test_one_pair_worked_example(evaluate):
    m = evaluate(result(("a", "2024-03-01", 1, "m", 110.0)), [("a", "2024-03-01 00:00:00", 1, 100.0)])
    assert (m.mae, m.rmse, m.bias) == (10.0, 10.0, 10.0)
    assert close(m.normalized_rmse, 0.1) and close(m.wape, 0.1) and close(m.smape, 20 / 210)
    assert m.mase is None


def test_metrics_match_numpy_on_random_pairs(evaluate):
    rng = np.random.default_rng(5)
    n = 40
    f = rng.normal(5, 3, n)
    a = rng.normal(5, 3, n)
    f[3] = a[3] = 0.0  # left out of sMAPE only
    preds = [("s%d" % (i % 4), "2024-01-%02d" % (i // 4 + 1), 1 + i % 3, "m", float(f[i])) for i in range(n)]
    actuals = [(s, t, h, float(a[i])) for i, (s, t, h, _, _) in enumerate(preds)]
    actuals.reverse()  # order of actuals does not matter for the values
    m = evaluate(result(*preds), actuals)
    e = f - a
    keep = (np.abs(f) + np.abs(a)) > 0
    assert close(m.mae, np.mean(np.abs(e)), 1e-12)
    assert close(m.rmse, np.sqrt(np.mean(e**2)), 1e-12)
    assert close(m.bias, np.mean(e), 1e-9)
    assert close(m.normalized_rmse, np.sqrt(np.mean(e**2)) / np.mean(np.abs(a)), 1e-12)
    assert close(m.wape, np.sum(np.abs(e)) / np.sum(np.abs(a)), 1e-12)
    assert close(m.smape, np.mean(2 * np.abs(e[keep]) / (np.abs(f[keep]) + np.abs(a[keep]))), 1e-12)


@pytest.mark.parametrize(
    "f, a, want",
    [
        ([0.0, 0.0], [0.0, 0.0], dict(mae=0.0, normalized_rmse=0.0, wape=0.0, smape=0.0)),
        ([3.0, 0.0], [0.0, 0.0], dict(mae=1.5, normalized_rmse=math.sqrt(4.5) / 1e-12, wape=0.0, smape=2.0)),
        ([2.0, 0.0], [1.0, 0.0], dict(mae=0.5, bias=0.5, smape=2 / 3, wape=1.0)),
    ],
)
def test_zero_cases(evaluate, f, a, want):
    preds = [("a", "2024-01-0%d" % (i + 1), 1, "m", v) for i, v in enumerate(f)]
    actuals = [("a", "2024-01-0%d" % (i + 1), 1, v) for i, v in enumerate(a)]
    m = evaluate(result(*preds), actuals)
    for key, value in want.items():
        assert close(getattr(m, key), value), key


@pytest.mark.parametrize(
    "preds, actuals, message",
    [
        ([("a", "2024-01-01", 1, "m", 1.0)], [], "forecast metrics require at least one actual value"),
        ([("a", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-01", 1, "n", 2.0)], [("a", "2024-01-01", 1, 1.0)],
         "duplicate forecast for series a, timestamp 2024-01-01 00:00:00, horizon 1"),
        ([("a", "2024-01-01", 1, "m", 1.0)], [("b", "2024-01-01", 1, float("nan"))], "actual forecast values must be finite"),
        ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-01", 1, 1.0), ("a", "2024-01-01T00:00", 1, 2.0)],
         "duplicate actual for series a, timestamp 2024-01-01 00:00:00, horizon 1"),
        ([("a", "2024-01-01", 1, "m", 1.0)], [("a", "2024-01-01", 2, 1.0)],
         "missing forecast for series a, timestamp 2024-01-01 00:00:00, horizon 2"),
        ([("a", "2024-01-01", 1, "m", 1.0), ("a", "2024-01-02 06:30", 2, "m", 1.0)], [("a", "2024-01-01", 1, 1.0)],
         "forecast has no matching actual for series a, timestamp 2024-01-02 06:30:00, horizon 2"),
    ],
)
def test_matching_failures(evaluate, preds, actuals, message):
    with invalid(message):
        evaluate(result(*preds), actuals)


ONE = result(("a", "2024-01-10", 1, "m", 5.0))
ACT = [("a", "2024-01-10", 1, 4.0)]


def train(values, series="a"):
    return [(series, "2024-01-%02d" % (i + 1), 1, v) for i, v in enumerate(values)]


@pytest.mark.parametrize(
    "training, m, message",
    [
        (None, 0, "MASE seasonality must be positive"),
        (train([float("nan")]), 0, "MASE seasonality must be positive"),
        (None, 1, "MASE requires training actuals"),
        (train([1.0, float("inf")]), 1, "training actual values must be finite"),
        (train([1.0] * 7) + train([2.0] * 3, "b"), 7, "MASE requires more training rows than the seasonality"),
        (train([3.0, 3.0, 3.0]), 1, "MASE scale must be non-zero"),
    ],
)
def test_mase_failures(evaluate, training, m, message):
    with invalid(message):
        evaluate(ONE, ACT, training, m)


def test_mase_is_pooled_over_series_and_sorted_by_time(evaluate):
    a = [1.0, 4.0, 2.0, 8.0]
    b = [10.0, 10.0, 13.0]
    training = train(a) + train(b, "b") + train([7.0], "c")  # c is too short for period 1 and adds nothing
    pooled = (3 + 2 + 6 + 0 + 3) / (3 + 2)
    m = evaluate(ONE, ACT, training, 1)
    assert close(m.mase, 1.0 / pooled)
    shuffled = [training[i] for i in (5, 0, 7, 3, 1, 4, 2, 6)]
    assert evaluate(ONE, ACT, shuffled, 1).mase == m.mase
    assert close(evaluate(ONE, ACT, training, 2).mase, 1.0 / ((1 + 4 + 3) / 3))


def test_no_seasonality_ignores_training_actuals(evaluate):
    m = evaluate(ONE, ACT, train([float("nan"), 1.0]))
    assert m.mase is None and m.mae == 1.0


@pytest.mark.parametrize(
    "actuals, exc, match",
    [
        ("abc", TypeError, "actuals"),
        ([["a", "2024-01-10", 1, 4.0]], TypeError, "actuals"),
        ([("a", "2024-01-10", 1)], ValueError, "^expected tuple of length 4, but got tuple of length 3$"),
        ([("a", "2024-01-10", -1, 4.0)], OverflowError, None),
        ([("a", "yesterday", 1, 4.0)], ValueError, "^invalid input: forecast timestamp yesterday is not parseable$"),
    ],
)
def test_actual_conversions(evaluate, actuals, exc, match):
    with pytest.raises(exc, match=match):
        evaluate(ONE, actuals)


def test_forecast_must_be_a_forecast_result(evaluate):
    with pytest.raises(TypeError, match="forecast"):
        evaluate(M(), ACT)
    with pytest.raises(TypeError, match="training_actuals"):
        evaluate(ONE, ACT, [[1]])


def stamp(k):
    return (datetime(2024, 1, 1) + timedelta(days=k)).strftime("%Y-%m-%d %H:%M:%S")


def test_end_to_end_folds_with_seasonal_naive_match_numpy():
    rng = np.random.default_rng(11)
    T, series = 60, ["s0", "s1", "s2"]
    values = {s: rng.normal(50, 10, T) for s in series}
    frame = z.ForecastFrame([(s, stamp(k), float(values[s][k])) for s in series for k in range(T)], "daily")
    season, H = 7, 5
    folds = z.RollingOriginSplitter(H, step=6, min_train_size=21).split(frame)
    assert len(folds) == 6
    rows = frame.rows()
    for fold in folds:
        end = json.loads(fold.metadata_json())["train_timestamp_count"]  # expanding: start 0
        preds, actuals, training = [], [], []
        for s in series:
            y = values[s]
            for h in range(1, H + 1):
                forecast = y[end - season + (h - 1) % season]
                preds.append((s, stamp(end + h - 1), h, "seasonal_naive", float(forecast)))
        for i in fold.validation_indices:
            s, t, v = rows[i]
            k = (datetime.fromisoformat(t) - datetime(2024, 1, 1)).days
            actuals.append((s, t, k - end + 1, v))
        training = [(rows[i][0], rows[i][1], 1, rows[i][2]) for i in fold.train_indices]
        got = z.forecast_evaluate_metrics(z.ForecastResult(preds), actuals, training, season)
        f = np.array([[values[s][end - season + (h - 1) % season] for h in range(1, H + 1)] for s in series])
        a = np.array([values[s][end:end + H] for s in series])
        e = f - a
        scale = np.mean(np.concatenate([np.abs(values[s][season:end] - values[s][:end - season]) for s in series]))
        assert close(got.mae, np.mean(np.abs(e)))
        assert close(got.rmse, np.sqrt(np.mean(e**2)))
        assert close(got.wape, np.sum(np.abs(e)) / np.sum(np.abs(a)))
        assert close(got.smape, np.mean(2 * np.abs(e) / (np.abs(f) + np.abs(a))))
        assert close(got.mase, np.mean(np.abs(e)) / scale)
        assert close(got.bias, np.mean(e), 1e-9)


# ---- RMSSE, WRMSSE and level aggregation ----

@pytest.mark.parametrize(
    "train_values, period, message",
    [
        ([1.0, float("nan")], 0, "RMSSE seasonal_period must be positive"),
        ([1.0], 1, "RMSSE training history must be longer than seasonal_period"),
        ([1.0, 2.0], 2, "RMSSE training history must be longer than seasonal_period"),
        ([1.0, float("nan"), 3.0], 1, "RMSSE training values must be finite"),
        ([5.0, 5.0, 5.0], 1, "RMSSE scale is zero"),
    ],
)
def test_rmsse_scale_failures(train_values, period, message):
    with invalid(message):
        z.rmsse_scale_value(train_values, period)


def test_rmsse_scale_values():
    assert z.rmsse_scale_value([1.0, 2.0, 4.0]) == 2.5
    y = np.random.default_rng(3).normal(size=30)
    assert close(z.rmsse_scale_value(y.tolist(), seasonal_period=4), np.mean((y[4:] - y[:-4]) ** 2))
    with pytest.raises(TypeError, match="seasonal_period"):
        z.rmsse_scale_value([1.0, 2.0], None)


def test_wrmsse_matches_numpy():
    rng = np.random.default_rng(8)
    series, want_rmsse, weights = [], [], [3.0, 0.0, 1.5, -0.0]
    for k, w in enumerate(weights):
        tr = rng.normal(size=20)
        act = rng.normal(size=4)
        fc = act + rng.normal(scale=0.3, size=4)
        series.append((" id%d " % k, tr.tolist(), act.tolist(), fc.tolist(), w))
        want_rmsse.append(np.sqrt(np.mean((act - fc) ** 2) / np.mean((tr[2:] - tr[:-2]) ** 2)))
    doc = json.loads(z.wrmsse_value(series, 2))
    assert list(doc) == ["series", "wrmsse"]
    wsum = sum(weights)
    for entry, w, r, s in zip(doc["series"], weights, want_rmsse, series):
        assert list(entry) == ["contribution", "normalized_weight", "rmsse", "scale", "series_id", "weight"]
        assert entry["series_id"] == s[0] and entry["weight"] == w
        assert close(entry["rmsse"], r) and close(entry["normalized_weight"], w / wsum)
    assert close(doc["wrmsse"], sum(w / wsum * r for w, r in zip(weights, want_rmsse)))


def test_wrmsse_single_series_and_worked_example():
    doc = json.loads(z.wrmsse_value([("s", [1.0, 2.0, 4.0], [3.0], [4.0], 2.0)]))
    entry = doc["series"][0]
    assert entry["normalized_weight"] == 1.0 and entry["scale"] == 2.5
    assert close(entry["rmsse"], math.sqrt(1 / 2.5)) and doc["wrmsse"] == entry["rmsse"]


GOOD = ("s", [1.0, 2.0, 4.0], [3.0], [4.0], 1.0)


@pytest.mark.parametrize(
    "series, period, message",
    [
        ([], 0, "WRMSSE requires at least one series"),
        ([GOOD], 0, "WRMSSE seasonal_period must be positive"),
        ([GOOD, (" \t", [1.0, 2.0], [1.0], [1.0], 1.0)], 1, "WRMSSE series ids must be non-empty"),
        ([("\u00a0", [1.0, 2.0], [1.0], [1.0], 1.0)], 1, "WRMSSE series ids must be non-empty"),
        ([("s", [1.0], [], [], 1.0)], 1, "WRMSSE actual values must contain at least one horizon"),
        ([(" x ", [1.0], [1.0], [1.0, 2.0], 1.0)], 1, "WRMSSE actual and forecast lengths differ for series ' x '"),
        ([("s", [1.0], [1.0], [float("inf")], 1.0)], 1, "WRMSSE actual and forecast values must be finite"),
        ([("s", [1.0], [1.0], [1.0], -1.0)], 1, "WRMSSE weights must be finite and non-negative"),
        ([("s", [1.0], [1.0], [1.0], float("nan"))], 1, "WRMSSE weights must be finite and non-negative"),
        ([("s", [1.0], [1.0], [1.0], 1.0)], 1, "RMSSE training history must be longer than seasonal_period"),
        ([("s", [2.0, 2.0], [1.0], [1.0], 1.0)], 1, "RMSSE scale is zero"),
        ([GOOD[:4] + (0.0,), GOOD[:4] + (-0.0,)], 1, "WRMSSE weights must sum to a positive value"),
    ],
)
def test_wrmsse_failures(series, period, message):
    with invalid(message):
        z.wrmsse_value(series, period)


def test_level_aggregate():
    doc = json.loads(z.aggregate_equal_level_wrmsse_value([("total", 1.0), (" ", 3.0)]))
    assert doc == {
        "levels": [
            {"contribution": 0.5, "level": "total", "level_weight": 0.5, "wrmsse": 1.0},
            {"contribution": 1.5, "level": " ", "level_weight": 0.5, "wrmsse": 3.0},
        ],
        "wrmsse": 2.0,
    }
    third = json.loads(z.aggregate_equal_level_wrmsse_value([("a", 0.3), ("b", -0.0), ("c", 0.6)]))
    assert third["levels"][0]["level_weight"] == 1 / 3
    assert close(third["wrmsse"], 0.3 / 3 + 0.6 / 3)


@pytest.mark.parametrize(
    "levels, message",
    [
        ([], "aggregate WRMSSE requires at least one hierarchy level"),
        ([("a", 1.0), ("", 1.0)], "hierarchy level names must be non-empty"),
        ([("a", -1.0)], "hierarchy level WRMSSE values must be finite and non-negative"),
        ([("a", float("inf"))], "hierarchy level WRMSSE values must be finite and non-negative"),
    ],
)
def test_level_aggregate_failures(levels, message):
    with invalid(message):
        z.aggregate_equal_level_wrmsse_value(levels)


@pytest.mark.parametrize(
    "levels, exc",
    [([["a", 1.0]], TypeError), ([("a", 1.0, 2.0)], ValueError), ("ab", TypeError)],
)
def test_level_tuple_rule(levels, exc):
    with pytest.raises(exc):
        z.aggregate_equal_level_wrmsse_value(levels)


# ---- competition metrics ----

def test_competition_metrics_match_numpy():
    rng = np.random.default_rng(21)
    training = [rng.normal(100, 10, n).tolist() for n in (30, 12, 4)]  # the last is too short for m=4
    a = rng.normal(100, 10, 18)
    f = a + rng.normal(0, 5, 18)
    text = z.competition_forecast_metrics_value(training, a.tolist(), f.tolist(), 4, 0.1, 1.2)
    doc = json.loads(text)
    assert list(doc) == ["smape", "mase", "smape_ratio_to_baseline", "mase_ratio_to_baseline", "owa"]
    diffs = np.concatenate([np.abs(np.array(t[4:]) - np.array(t[:-4])) for t in training if len(t) > 4])
    smape = np.mean(2 * np.abs(a - f) / (np.abs(a) + np.abs(f)))
    mase = np.mean(np.abs(a - f)) / np.mean(diffs)
    assert close(doc["smape"], smape) and close(doc["mase"], mase)
    assert close(doc["smape_ratio_to_baseline"], smape / 0.1)
    assert close(doc["mase_ratio_to_baseline"], mase / 1.2)
    assert close(doc["owa"], (smape / 0.1 + mase / 1.2) / 2)


def test_competition_without_and_with_zero_baselines():
    text = z.competition_forecast_metrics_value([[1.0, 3.0]], [0.0], [0.0], 1)
    assert text == '{"smape":0.0,"mase":0.0,"smape_ratio_to_baseline":null,"mase_ratio_to_baseline":null,"owa":null}'
    doc = json.loads(z.competition_forecast_metrics_value([[1.0, 3.0]], [1.0], [2.0], 1, 0.0, -0.0))
    assert doc["mase"] == 0.5 and close(doc["mase_ratio_to_baseline"], 0.5 / 1e-12)
    assert close(doc["smape_ratio_to_baseline"], (2 / 3) / 1e-12)


@pytest.mark.parametrize(
    "args, message",
    [
        (([[1.0, 2.0]], [1.0], [1.0], 0), "competition seasonality must be positive"),
        (([[1.0, 2.0]], [], [], 1), "competition metrics require at least one actual value"),
        (([[1.0, 2.0]], [1.0], [1.0, 2.0], 1), "competition actual and forecast lengths must match"),
        (([[1.0, 2.0]], [1.0], [float("nan")], 1), "competition actual and forecast values must be finite"),
        (([], [1.0], [1.0], 1), "competition MASE requires training series"),
        (([[1.0, 2.0], [float("nan")]], [1.0], [1.0], 1), "M-competition training values must be finite"),
        (([[1.0], [2.0, 3.0]], [1.0], [1.0], 2), "M-competition MASE requires more training rows than the seasonality"),
        (([[4.0, 4.0], [1.0]], [1.0], [1.0], 1), "M-competition MASE scale is zero"),
        (([[1.0, 2.0]], [1.0], [1.0], 1, -1.0, 1.0), "competition baseline metrics must be finite and non-negative"),
        (([[1.0, 2.0]], [1.0], [1.0], 1, 1.0, float("inf")), "competition baseline metrics must be finite and non-negative"),
    ],
)
def test_competition_failures(args, message):
    with invalid(message):
        z.competition_forecast_metrics_value(*args)


@pytest.mark.parametrize("kwargs", [dict(baseline_mase=1.0), dict(baseline_smape=1.0)])
def test_one_baseline_fails_before_any_check(kwargs):
    with pytest.raises(ValueError, match=r"^baseline_smape and baseline_mase must be provided together$"):
        z.competition_forecast_metrics_value([], [], [1.0], 0, **kwargs)
    with pytest.raises(TypeError, match="seasonality"):
        z.competition_forecast_metrics_value([], [], [], None)


# ---- ordered weights ----

@pytest.mark.parametrize(
    "ids, raw, want",
    [
        (["b", "a"], [("a", -1.0), ("b", 2.0)], {"a": 0.0, "b": 2.0}),
        (["b", "a"], [("a", 0.0)], {"a": 1.0, "b": 1.0}),
        (["b", "a"], [], {"a": 1.0, "b": 1.0}),
        (["a", "c"], [("a", 1.0), ("zz", 9.0), ("a", 3.0)], {"a": 3.0, "c": 0.0}),
        (["a", " a"], [("a", 2.0)], {" a": 0.0, "a": 2.0}),
        (["b", "b", "a"], [("b", 0.5)], {"a": 0.0, "b": 0.5}),
    ],
)
def test_ordered_weights(ids, raw, want):
    got = z.ordered_nonnegative_weights_value(ids, raw)
    assert got == want
    assert list(got) == sorted(want)


@pytest.mark.parametrize(
    "ids, raw, message",
    [
        ([], [("a", float("nan"))], "ordered weights require at least one id"),
        (["a"], [("a", 1.0), ("  ", 1.0)], "ordered weight ids must be non-empty"),
        (["a"], [("a", float("inf"))], "ordered weights must be finite"),
    ],
)
def test_ordered_weights_failures(ids, raw, message):
    with invalid(message):
        z.ordered_nonnegative_weights_value(ids, raw)
