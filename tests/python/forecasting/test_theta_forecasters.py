"""ThetaForecaster and OptimizedThetaForecaster: construction checks and messages, forecasts against an
independent NumPy computation (non-seasonal, additive and multiplicative), the optimised grid search, fit and
predict failures, and metadata."""
import inspect
import json
import math
import re

import numpy as np
import pytest

from zandrel import _native as z

Theta = z.ThetaForecaster
Optimized = z.OptimizedThetaForecaster


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def frame(values_by_series, **options):
    """Daily rows from 2024-01-01."""
    rows = []
    for series, values in values_by_series.items():
        stamps = np.datetime64("2024-01-01") + np.arange(len(values))
        rows += [(series, str(t), float(v)) for t, v in zip(stamps, values)]
    return z.ForecastFrame(rows, "D", **options)


def weekly_frame(values_by_series):
    rows = []
    for series, values in values_by_series.items():
        stamps = np.datetime64("2020-01-06") + np.arange(len(values)) * np.timedelta64(7, "D")
        rows += [(series, str(t), float(v)) for t, v in zip(stamps, values)]
    return z.ForecastFrame(rows, "W")


def weekly_late():
    stamps = np.datetime64("9999-10-01") + np.arange(12) * np.timedelta64(7, "D")
    return z.ForecastFrame([("a", str(t), float(k)) for k, t in enumerate(stamps)], "W")


# ---- an independent reading of the theta method

def theta_reference(y, theta, alpha, period=None, mode=None, horizon=1):
    """Theta forecasts and in-sample fitted values, written from the method's description with NumPy."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    idx = None
    if mode is not None:
        pos = np.arange(n) % period
        means = np.array([y[pos == k].mean() for k in range(period)])
        if mode == "additive":
            idx = means - means.mean()
            adj = y - idx[pos]
        else:
            idx = means / y.mean()
            idx = idx / idx.mean()
            adj = y / idx[pos]
    else:
        adj = y.copy()
    smooth = np.empty(n)
    smooth[0] = adj[0]
    for i in range(1, n):
        smooth[i] = alpha * adj[i - 1] + (1 - alpha) * smooth[i - 1]
    slope = np.polyfit(np.arange(n), adj, 1)[0]
    level = alpha * adj[-1] + (1 - alpha) * smooth[-1]
    h = np.arange(1, horizon + 1)
    f = level + slope * (1 - 1 / theta) * ((h - 1) + 1 / alpha - (1 - alpha) ** n / alpha)
    fitted = np.empty(n)
    fitted[0] = adj[0]
    for j in range(1, n):
        b = np.polyfit(np.arange(j), adj[:j], 1)[0] if j > 1 else 0.0
        fitted[j] = smooth[j] + (1 - 1 / theta) * b * (1 - (1 - alpha) ** j) / alpha
    if idx is not None:
        k = (h - 1 + n) % period
        f = f * idx[k] if mode == "multiplicative" else f + idx[k]
        fitted = fitted * idx[np.arange(n) % period] if mode == "multiplicative" else fitted + idx[np.arange(n) % period]
    return f, fitted


def seasonal_series(n, period, seed, level=50.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return level + 0.3 * t + 8 * np.sin(2 * np.pi * t / period) + rng.normal(0, 1.5, n)


# ---- construction


def test_class_shapes():
    assert Theta.__text_signature__ == (
        "(theta=2.0, alpha=0.2, season_length=None, seasonality=None, prediction_interval_levels=None)")
    assert Optimized.__text_signature__ == (
        "(theta_grid=None, alpha_grid=None, season_length=None, seasonality=None, prediction_interval_levels=None)")
    for cls in (Theta, Optimized):
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
        assert str(inspect.signature(cls.metadata_json)) == "(self, /)"
        assert not hasattr(cls, "save") and not hasattr(cls, "load")


def test_default_metadata():
    assert Theta().metadata_json() == (
        '{"alpha":0.2,"model":"theta","season_length":null,"seasonality":null,"theta":2.0}')
    assert json.loads(Optimized().metadata_json()) == {
        "model": "optimized_theta", "season_length": None, "seasonality": None, "selected_alpha": None,
        "selected_theta": None, "validation_scores": [], "validation_window": None}
    # A season length without a seasonality text has no effect.
    assert Theta(season_length=12).metadata_json() == Theta().metadata_json()
    assert json.loads(Theta(season_length=12, seasonality="multiplicative").metadata_json())["seasonality"] == (
        "multiplicative")


@pytest.mark.parametrize("kwargs, raises", [
    (dict(seasonality="Additive", season_length=12), plain("seasonality must be 'additive' or 'multiplicative'")),
    (dict(seasonality="additive"), plain("season_length is required when seasonality is set")),
    # The missing season length is reported before the text is looked at.
    (dict(seasonality="weekly"), plain("season_length is required when seasonality is set")),
    (dict(seasonality="additive", season_length=1),
     invalid("season_length must be greater than 1 for theta seasonality")),
    (dict(seasonality="multiplicative", season_length=0),
     invalid("season_length must be greater than 1 for theta seasonality")),
    (dict(theta=5e-324), invalid("theta must be a positive finite value with a finite reciprocal")),
    (dict(theta=0.0), invalid("theta must be a positive finite value with a finite reciprocal")),
    (dict(theta=-2.0), invalid("theta must be a positive finite value with a finite reciprocal")),
    (dict(theta=math.nan), invalid("theta must be a positive finite value with a finite reciprocal")),
    (dict(theta=math.inf), invalid("theta must be a positive finite value with a finite reciprocal")),
    (dict(alpha=0.0), invalid("alpha must be finite and in (0, 1]")),
    (dict(alpha=1.5), invalid("alpha must be finite and in (0, 1]")),
    (dict(prediction_interval_levels=[1.0]), plain("prediction interval levels must be finite values between 0 and 1")),
    # The levels are tested before the seasonality.
    (dict(prediction_interval_levels=[0.0], seasonality="x"),
     plain("prediction interval levels must be finite values between 0 and 1")),
])
def test_theta_constructor_refusals(kwargs, raises):
    with raises:
        Theta(**kwargs)


@pytest.mark.parametrize("kwargs, raises", [
    (dict(theta_grid=[], alpha_grid=[]), invalid("theta_grid must not be empty")),
    (dict(alpha_grid=[]), invalid("alpha_grid must not be empty")),
    (dict(theta_grid=[1.0, 0.0]), invalid("theta must be a positive finite value with a finite reciprocal")),
    (dict(alpha_grid=[0.5, 1.5]), invalid("alpha must be finite and in (0, 1]")),
    (dict(seasonality="Additive", season_length=12), plain("seasonality must be 'additive' or 'multiplicative'")),
    (dict(seasonality="additive", season_length=1),
     invalid("season_length must be greater than 1 for theta seasonality")),
])
def test_optimized_constructor_refusals(kwargs, raises):
    with raises:
        Optimized(**kwargs)


def test_accepted_edges_and_conversions():
    Theta(theta=1.0, alpha=1.0)
    Theta(seasonality="multiplicative", season_length=12)
    Optimized(theta_grid=[1.0], alpha_grid=[1.0], prediction_interval_levels=[0.8, 0.95])
    with pytest.raises(TypeError, match="^argument 'theta': "):
        Theta(theta=None)
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        Theta(alpha=None)
    with pytest.raises(TypeError, match="^argument 'theta_grid': "):
        Optimized(theta_grid=["a"])


def test_predict_checks_differ_in_order():
    with invalid("forecast horizon must be positive"):
        Theta().predict(0)
    with invalid("forecaster must be fitted before predict"):
        Theta().predict(1)
    with invalid("forecaster must be fitted before predict"):
        Optimized().predict(0)
    model = Optimized()
    model.fit(frame({"a": range(1, 11)}))
    with invalid("forecast horizon must be positive"):
        model.predict(0)


# ---- forecasts


def test_worked_example():
    model = Theta(theta=2.0, alpha=0.5)
    model.fit(frame({"a": [1, 2, 3, 4]}))
    assert model.predict(2).predictions() == [
        ("a", "2024-01-05T00:00:00", 1, "theta", 4.0625),
        ("a", "2024-01-06T00:00:00", 2, "theta", 4.5625),
    ]
    flat = Theta(theta=1.0, alpha=0.5)
    flat.fit(frame({"a": [1, 2, 3, 4]}))
    assert [p[4] for p in flat.predict(3).predictions()] == [3.125] * 3


@pytest.mark.parametrize("mode", [None, "additive", "multiplicative"])
@pytest.mark.parametrize("theta, alpha", [(2.0, 0.2), (3.5, 0.7), (0.8, 1.0)])
def test_forecasts_match_an_independent_computation(mode, theta, alpha):
    period = 7
    series = {"s1": seasonal_series(40, period, 1), "s0": seasonal_series(29, period, 2, level=20.0)}
    kwargs = dict(theta=theta, alpha=alpha)
    if mode:
        kwargs.update(season_length=period, seasonality=mode)
    model = Theta(**kwargs)
    model.fit(frame(series))
    got = model.predict(10).predictions()
    assert [p[0] for p in got] == ["s0"] * 10 + ["s1"] * 10
    for name in ("s0", "s1"):
        want, _ = theta_reference(series[name], theta, alpha, period if mode else None, mode, 10)
        mine = [p[4] for p in got if p[0] == name]
        np.testing.assert_allclose(mine, want, rtol=0, atol=1e-9)


def test_stamps_start_after_each_series():
    model = Theta()
    model.fit(weekly_frame({"a": range(1, 6), "b": range(1, 9)}))
    got = model.predict(2).predictions()
    assert [(p[0], p[1]) for p in got] == [
        ("a", "2020-02-10T00:00:00"), ("a", "2020-02-17T00:00:00"),
        ("b", "2020-03-02T00:00:00"), ("b", "2020-03-09T00:00:00")]


def holdout_window(shortest, required):
    if shortest == required:
        return 0
    cap = 1 if shortest < 5 else min(shortest // 5, 8)
    return min(shortest - required, cap)


@pytest.mark.parametrize("mode", [None, "multiplicative"])
def test_optimized_matches_an_independent_grid_search(mode):
    period = 4
    series = {"a": seasonal_series(30, period, 3), "b": seasonal_series(23, period, 4, level=30.0)}
    thetas, alphas = [1.0, 2.0, 3.0], [0.1, 0.5, 0.9]
    kwargs = dict(theta_grid=thetas, alpha_grid=alphas)
    if mode:
        kwargs.update(season_length=period, seasonality=mode)
    model = Optimized(**kwargs)
    model.fit(frame(series))
    meta = json.loads(model.metadata_json())

    required = 2 * period if mode else 2
    w = holdout_window(23, required)
    scores = []
    for th in thetas:
        for al in alphas:
            sq = 0.0
            for y in series.values():
                f, _ = theta_reference(y[:-w], th, al, period if mode else None, mode, w)
                sq += float(np.sum((f - y[-w:]) ** 2))
            scores.append({"theta": th, "alpha": al, "mse": sq / (2 * w)})
    assert meta["validation_window"] == w
    assert [(s["theta"], s["alpha"]) for s in meta["validation_scores"]] == [(s["theta"], s["alpha"]) for s in scores]
    np.testing.assert_allclose([s["mse"] for s in meta["validation_scores"]], [s["mse"] for s in scores], rtol=1e-9)
    best = min(scores, key=lambda s: (s["mse"], s["theta"], s["alpha"]))
    assert (meta["selected_theta"], meta["selected_alpha"]) == (best["theta"], best["alpha"])
    assert meta["seasonality"] == mode and meta["season_length"] == (period if mode else None)

    reference = Theta(theta=best["theta"], alpha=best["alpha"],
                      **({"season_length": period, "seasonality": mode} if mode else {}))
    reference.fit(frame(series))
    got = model.predict(3).predictions()
    assert [p[3] for p in got] == ["optimized_theta"] * 6
    assert [p[4] for p in got] == [p[4] for p in reference.predict(3).predictions()]


def test_optimized_in_sample_scoring_when_the_history_is_minimal():
    series = {"a": [2.0, 6.0, 4.0, 8.0]}
    model = Optimized(theta_grid=[2.0], alpha_grid=[0.5], season_length=2, seasonality="additive")
    model.fit(frame(series))
    meta = json.loads(model.metadata_json())
    assert meta["validation_window"] == 0
    _, fitted = theta_reference(series["a"], 2.0, 0.5, 2, "additive")
    residuals = np.asarray(series["a"]) - fitted
    assert meta["validation_scores"][0]["mse"] == pytest.approx(float(np.mean(residuals[1:] ** 2)), abs=1e-12)


# ---- failures


def test_fit_failures_keep_the_earlier_state():
    model = Theta(theta=2.0, alpha=0.5)
    model.fit(frame({"a": [1, 2, 3, 4]}))
    before = model.predict(2).predictions()
    with invalid("series b requires at least two rows for theta forecasting"):
        model.fit(frame({"a": [1, 2, 3], "b": [5]}))
    with invalid("theta requires observed finite targets; drop missing target rows or use a model that supports "
                 "allow_missing_targets"):
        model.fit(frame({"a": [1, math.nan, 3]}, allow_missing_targets=True))
    with invalid("theta requires a regular ForecastFrame; use a regularized frame or a model that supports "
                 "irregular history"):
        model.fit(frame({"a": [1, 2, 3]}, allow_irregular=True))
    assert model.predict(2).predictions() == before

    optimized = Optimized()
    optimized.fit(frame({"a": range(1, 11)}))
    meta = optimized.metadata_json()
    with invalid("optimized_theta requires more than 24 rows per series for a real holdout; minimum history is 20"):
        Optimized(season_length=12, seasonality="additive").fit(frame({"a": range(1, 21)}))
    with invalid("optimized_theta requires a regular ForecastFrame; use a regularized frame or a model that "
                 "supports irregular history"):
        optimized.fit(frame({"a": [1, 2, 3]}, allow_irregular=True))
    assert optimized.metadata_json() == meta


def test_seasonal_fit_failures():
    with invalid("series a uses multiplicative seasonality but contains non-positive values"):
        Theta(season_length=2, seasonality="multiplicative").fit(frame({"a": [1, 0, 2, 3]}))
    Theta(season_length=2, seasonality="additive").fit(frame({"a": [1, 0, 2, 3]}))
    with invalid("series a requires at least two full seasonal cycles for theta seasonality"):
        Theta(season_length=3, seasonality="additive").fit(frame({"a": [1, 2, 3, 4, 5]}))


def test_horizons_beyond_memory_or_calendar():
    model = Theta()
    model.fit(frame({"a": [1, 2, 3]}))
    with pytest.raises(MemoryError):
        model.predict(2**40)
    # weekly steps from the end of year 9999 leave the calendar (year 32767) after about 1.19 million
    late = Optimized()
    late.fit(weekly_late())
    with invalid("forecast timestamp overflow"):
        late.predict(1_200_000)
