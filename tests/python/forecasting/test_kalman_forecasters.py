"""KalmanForecaster, LocalLevelKalmanForecaster and their automatic variants: construction checks and messages,
forecasts from the filtered final state, the holdout sizes, the variance search against a NumPy scoring of the
held-out forecast distributions, predict checks and failed fits."""
import inspect
import itertools
import json
import math
import re

import numpy as np
import pytest

from zandrel import _native as z

Kalman = z.KalmanForecaster
LocalLevel = z.LocalLevelKalmanForecaster
AutoKalman = z.AutoKalmanForecaster
AutoLocalLevel = z.AutoLocalLevelKalmanForecaster

LOG_TWO_PI = 1.8378770664093453


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def frame(values_by_series):
    rows = []
    for series, values in values_by_series.items():
        stamps = np.datetime64("2024-01-01") + np.arange(len(values))
        rows += [(series, str(t), float(v)) for t, v in zip(stamps, values)]
    return z.ForecastFrame(rows, "D")


def means(result, series=None):
    return [p[4] for p in result.predictions() if series is None or p[0] == series]


def walk(n, seed, drift=0.2):
    rng = np.random.default_rng(seed)
    return 5.0 + np.cumsum(drift + rng.normal(scale=0.6, size=n)) + rng.normal(scale=0.4, size=n)


def textbook_local_level(y, q, r):
    """Filtered level and its variance after the last observation (level y0, variance r to start)."""
    level, variance = y[0], r
    for value in y[1:]:
        prior = variance + q
        gain = prior / (prior + r)
        level = level + gain * (value - level)
        variance = (1 - gain) * prior
    return level, variance


def holdout(n, required, window=None):
    if n > required:
        return window if window is not None else min(n - required, 1 if n < 5 else min(n // 5, 12))
    return 0


# ---- shapes and construction

def test_class_shapes_and_default_metadata():
    assert Kalman.__text_signature__ == (
        "(level_process_variance=0.05, trend_process_variance=0.005, observation_variance=1.0)")
    assert LocalLevel.__text_signature__ == "(level_process_variance=0.05, observation_variance=1.0)"
    assert AutoKalman.__text_signature__ == (
        "(level_process_variance_grid=None, trend_process_variance_grid=None, observation_variance_grid=None, "
        "validation_window=None)")
    assert AutoLocalLevel.__text_signature__ == (
        "(level_process_variance_grid=None, observation_variance_grid=None, validation_window=None)")
    for cls in (Kalman, LocalLevel, AutoKalman, AutoLocalLevel):
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert not hasattr(cls, "save")
    assert Kalman().metadata_json() == (
        '{"level_process_variance":0.05,"model":"kalman","observation_variance":1.0,"trend_process_variance":0.005}')
    assert LocalLevel().metadata_json() == (
        '{"level_process_variance":0.05,"model":"local_level_kalman","observation_variance":1.0}')
    assert AutoKalman().metadata_json() == (
        '{"model":"auto_kalman","selected_params":null,"validation_scores":[],"validation_window":null}')
    assert AutoLocalLevel().metadata_json() == (
        '{"model":"auto_local_level_kalman","selected_params":null,"validation_scores":[],'
        '"validation_window":null}')
    assert json.loads(AutoKalman(validation_window=7).metadata_json())["validation_window"] == 7


@pytest.mark.parametrize("cls, kwargs, message", [
    (Kalman, dict(trend_process_variance=0.0), "trend_process_variance must be positive and finite"),
    (Kalman, dict(level_process_variance=-1, observation_variance=0), "level_process_variance must be positive and finite"),
    (LocalLevel, dict(observation_variance=float("inf")), "observation_variance must be positive and finite"),
    (LocalLevel, dict(level_process_variance=float("nan")), "level_process_variance must be positive and finite"),
    (AutoKalman, dict(trend_process_variance_grid=[]), "auto_kalman trend_process_variance_grid must not be empty"),
    (AutoKalman, dict(observation_variance_grid=[0.1, 0.0]),
     "auto_kalman observation_variance_grid values must be positive finite numbers"),
    (AutoKalman, dict(level_process_variance_grid=[float("inf")], trend_process_variance_grid=[]),
     "auto_kalman level_process_variance_grid values must be positive finite numbers"),
    (AutoKalman, dict(validation_window=0), "auto_kalman validation_window must be positive when provided"),
    (AutoLocalLevel, dict(level_process_variance_grid=[]), "auto_kalman level_process_variance_grid must not be empty"),
    (AutoLocalLevel, dict(validation_window=0),
     "auto_local_level_kalman validation_window must be positive when provided"),
])
def test_configuration_refusals(cls, kwargs, message):
    with invalid(message):
        cls(**kwargs)


@pytest.mark.parametrize("cls, kwargs, error, name", [
    (Kalman, dict(observation_variance=None), TypeError, "observation_variance"),
    (Kalman, dict(level_process_variance=-1.0, observation_variance="1"), TypeError, "observation_variance"),
    (AutoKalman, dict(level_process_variance_grid="0.1"), TypeError, "level_process_variance_grid"),
    (AutoKalman, dict(trend_process_variance_grid=[], validation_window=1.5), TypeError, "validation_window"),
    (AutoLocalLevel, dict(observation_variance_grid=[0.1, "x"]), TypeError, "observation_variance_grid"),
    (AutoLocalLevel, dict(validation_window=-1), OverflowError, None),
])
def test_conversion_failures_come_first(cls, kwargs, error, name):
    with pytest.raises(error) as caught:
        cls(**kwargs)
    if name:
        assert f"argument '{name}'" in str(caught.value)


def test_grid_arguments_accept_sequences_and_none():
    y = walk(30, 1)
    defaults, explicit, tuples = AutoKalman(), AutoKalman(None, None, None, None), AutoKalman(
        (1, 1), [0.001], (0.5, 2))
    for model in (defaults, explicit, tuples):
        model.fit(frame({"a": y}))
    assert defaults.metadata_json() == explicit.metadata_json()
    scores = json.loads(tuples.metadata_json())["validation_scores"]
    assert [(s["level_process_variance"], s["observation_variance"]) for s in scores] == [
        (1.0, 0.5), (1.0, 2.0), (1.0, 0.5), (1.0, 2.0)]
    assert scores[0] == scores[2]


def test_predict_check_order():
    for model in (Kalman(), LocalLevel()):
        with invalid("forecast horizon must be positive"):
            model.predict(0)
        with invalid("forecaster must be fitted before predict"):
            model.predict(1)
    for model in (AutoKalman(), AutoLocalLevel()):
        with invalid("forecaster must be fitted before predict"):
            model.predict(0)
    fitted = AutoLocalLevel()
    fitted.fit(frame({"a": walk(12, 2)}))
    with invalid("forecast horizon must be positive"):
        fitted.predict(0)


# ---- fixed variances

def test_kalman_forecast_is_a_straight_line_from_the_filtered_state():
    series = {"b": walk(40, 3), "a": walk(25, 4, drift=-0.1)}
    variances = (0.2, 0.01, 0.7)
    model = Kalman(*variances)
    model.fit(frame(series))
    got = model.predict(4)
    assert [p[:4] for p in got.predictions()][:2] == [
        ("a", "2024-01-26T00:00:00", 1, "kalman"), ("a", "2024-01-27T00:00:00", 2, "kalman")]
    for name, y in series.items():
        final = json.loads(z.utility_kalman_filter(list(y), *variances))["final_state"]
        want = [final["level"] + h * final["trend"] for h in range(1, 5)]
        np.testing.assert_allclose(means(got, name), want, rtol=1e-12)
        path = means(got, name)
        np.testing.assert_allclose(np.diff(path), [final["trend"]] * 3, rtol=1e-9)


def test_local_level_forecast_is_flat_at_the_filtered_level():
    series = {"a": walk(30, 5), "single": [4.5]}
    model = LocalLevel(0.3, 0.8)
    model.fit(frame(series))
    got = model.predict(3)
    level, _ = textbook_local_level(series["a"], 0.3, 0.8)
    np.testing.assert_allclose(means(got, "a"), [level] * 3, rtol=0, atol=1e-12)
    assert means(got, "single") == [4.5] * 3
    assert {p[3] for p in got.predictions()} == {"local_level_kalman"}
    with invalid("series single requires at least two rows for local-linear kalman forecasting"):
        Kalman().fit(frame(series))


def test_failed_fits_keep_the_earlier_state():
    model = Kalman()
    model.fit(frame({"a": walk(10, 6)}))
    before = model.predict(2).predictions()
    with invalid("series b requires at least two rows for local-linear kalman forecasting"):
        model.fit(frame({"b": [1.0]}))
    assert model.predict(2).predictions() == before
    with invalid("kalman requires observed finite targets; drop missing target rows or use a model that supports "
                 "allow_missing_targets"):
        model.fit(z.ForecastFrame([("a", "2024-01-01", 1.0), ("a", "2024-01-02", float("nan"))], "D",
                                  allow_missing_targets=True))
    auto = AutoLocalLevel()
    auto.fit(frame({"a": walk(15, 7)}))
    meta = auto.metadata_json()
    with invalid("auto_local_level_kalman validation score must be finite"):
        auto.fit(frame({"a": [2.0]}))
    assert auto.metadata_json() == meta


# ---- automatic variances

def test_default_grids_give_every_combination_in_grid_order():
    y = {"a": walk(30, 8), "b": walk(22, 9)}
    auto = AutoKalman()
    auto.fit(frame(y))
    scores = json.loads(auto.metadata_json())["validation_scores"]
    assert len(scores) == 64
    grid = list(itertools.product([0.001, 0.01, 0.05, 0.1], [0.0001, 0.001, 0.005, 0.01], [0.1, 0.5, 1.0, 2.0]))
    assert [(s["level_process_variance"], s["trend_process_variance"], s["observation_variance"])
            for s in scores] == grid
    assert list(scores[0]) == ["level_process_variance", "mse", "negative_log_likelihood", "observation_variance",
                               "trend_process_variance"]
    best = min(scores, key=lambda s: (s["negative_log_likelihood"], s["mse"], s["level_process_variance"],
                                      s["trend_process_variance"], s["observation_variance"]))
    meta = json.loads(auto.metadata_json())
    assert meta["selected_params"] == {k: best[k] for k in (
        "level_process_variance", "observation_variance", "trend_process_variance")}
    fixed = Kalman(best["level_process_variance"], best["trend_process_variance"], best["observation_variance"])
    fixed.fit(frame(y))
    assert means(auto.predict(3)) == means(fixed.predict(3))
    assert {p[3] for p in auto.predict(1).predictions()} == {"auto_kalman"}
    local = AutoLocalLevel()
    local.fit(frame(y))
    assert len(json.loads(local.metadata_json())["validation_scores"]) == 16


@pytest.mark.parametrize("window", [None, 3])
def test_local_level_search_matches_numpy(window):
    series = {"a": walk(23, 10), "b": walk(9, 11), "c": walk(4, 12)}
    levels, observations = [0.05, 0.4, 1.5], [0.2, 1.0]
    auto = AutoLocalLevel(levels, observations, validation_window=window)
    auto.fit(frame(series))
    meta = json.loads(auto.metadata_json())
    want = []
    for q, r in itertools.product(levels, observations):
        squared = nll = count = 0.0
        for y in series.values():
            h = holdout(len(y), 1, window)
            level, variance = textbook_local_level(y[:len(y) - h], q, r)
            for k in range(1, h + 1):
                v = variance + k * q + r
                e = y[len(y) - h + k - 1] - level
                squared += e * e
                nll += 0.5 * (e * e / v + math.log(v) + LOG_TWO_PI)
            count += h
        want.append((q, r, squared / count, nll / count))
    got = [(s["level_process_variance"], s["observation_variance"], s["mse"], s["negative_log_likelihood"])
           for s in meta["validation_scores"]]
    np.testing.assert_allclose(np.array(got), np.array(want), rtol=1e-9, atol=0)
    best = min(want, key=lambda s: (s[3], s[2], s[0], s[1]))
    assert meta["selected_params"] == {"level_process_variance": best[0], "observation_variance": best[1]}
    assert meta["validation_window"] == window


def test_local_linear_trend_score_matches_the_forecast_distribution():
    y = walk(17, 13)
    h = holdout(17, 2)
    assert h == 3
    auto = AutoKalman([0.2], [0.01], [0.7])
    auto.fit(frame({"a": y}))
    [score] = json.loads(auto.metadata_json())["validation_scores"]
    document = json.loads(z.utility_kalman_filter(list(y[:-h]), 0.2, 0.01, 0.7, horizon=h, interval_z=0.0))
    steps = document["forecast_distribution"]
    errors = y[-h:] - np.array([s["mean"] for s in steps])
    variances = np.array([s["variance"] for s in steps])
    assert score["mse"] == pytest.approx(np.mean(errors ** 2), rel=1e-12)
    assert score["negative_log_likelihood"] == pytest.approx(
        np.mean(0.5 * (errors ** 2 / variances + np.log(variances) + LOG_TWO_PI)), rel=1e-12)


def test_in_sample_scoring_of_minimal_series():
    # Two rows keep both for the trend model's training: scored in sample on the smoother's innovations.
    y = [1.0, 2.5]
    auto = AutoKalman([0.1], [0.01], [0.5])
    auto.fit(frame({"a": y}))
    [score] = json.loads(auto.metadata_json())["validation_scores"]
    diagnostics = json.loads(z.utility_kalman_filter(y, 0.1, 0.01, 0.5))["diagnostics"]
    assert score["mse"] == diagnostics["mse"]
    assert score["negative_log_likelihood"] == max(-diagnostics["log_likelihood"], 0.0)
    with invalid("a: local linear kalman filter requires at least two observations"):
        AutoKalman().fit(frame({"a": [3.0]}))
    with invalid("auto_local_level_kalman validation score must be finite"):
        AutoLocalLevel().fit(frame({"a": [3.0]}))


def test_validation_window_limits():
    six = frame({"a": walk(6, 14)})
    with invalid("series a has 6 rows, so auto_kalman validation_window must be <= 4; got 5"):
        AutoKalman(validation_window=5).fit(six)
    accepted = AutoLocalLevel(validation_window=5)
    accepted.fit(six)
    assert json.loads(accepted.metadata_json())["validation_window"] == 5
    with invalid("series a has 2 rows; auto_kalman requires at least 3 rows for 2 training observations and a "
                 "real holdout"):
        AutoKalman(validation_window=1).fit(frame({"a": [1.0, 2.0]}))
    with invalid("series a has 1 rows; auto_local_level_kalman requires at least 2 rows for 1 training "
                 "observations and a real holdout"):
        AutoLocalLevel(validation_window=1).fit(frame({"a": [1.0]}))


def test_a_grid_beyond_memory_is_refused():
    grid = [0.1] * 100_000
    model = AutoKalman(grid, grid, grid)
    with pytest.raises(MemoryError):
        model.fit(frame({"a": walk(8, 15)}))
    assert json.loads(model.metadata_json())["selected_params"] is None
