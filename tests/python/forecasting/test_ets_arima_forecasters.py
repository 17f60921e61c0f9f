"""ETSForecaster, ArimaForecaster and AutoARIMAForecaster: construction checks and messages, the fitted ETS
components, ETS and ARIMA forecasts against independent NumPy computations, the automatic ARIMA search (candidate
orders, scores, selection), predict checks and failed fits."""
import inspect
import json
import re

import numpy as np
import pytest

from zandrel import _native as z

Ets = z.ETSForecaster
Arima = z.ArimaForecaster
AutoArima = z.AutoARIMAForecaster


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def frame(values_by_series):
    """Daily rows from 2024-01-01."""
    rows = []
    for series, values in values_by_series.items():
        stamps = np.datetime64("2024-01-01") + np.arange(len(values))
        rows += [(series, str(t), float(v)) for t, v in zip(stamps, values)]
    return z.ForecastFrame(rows, "D")


def means(result, series=None):
    return [p[4] for p in result.predictions() if series is None or p[0] == series]


def noisy_series(n, seed, period=None, trend=0.3):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = 10.0 + trend * t + rng.normal(scale=1.0, size=n)
    if period:
        y += 3.0 * np.sin(2 * np.pi * t / period)
    return y


# ---- independent readings of the two estimators

def ets_reference(y, alpha, beta, gamma=None, m=None, horizon=1):
    y = np.asarray(y, dtype=float)
    n = len(y)
    if m:
        pos = np.arange(n) % m
        means_ = np.array([y[pos == k].mean() for k in range(m)])
        season = list(means_ - means_.mean())
        level = y[0] - season[0]
        trend = sum((y[m + i] - y[i]) / m for i in range(m)) / m
    else:
        season, level, trend = [], y[0], y[1] - y[0]
    rows = {"fitted": [y[0]], "residuals": [0.0], "level": [level], "trend": [trend],
            "seasonal": [season[0] if m else 0.0]}
    for t in range(1, n):
        s = season[t % m] if m else 0.0
        x = level + trend
        fitted = x + s
        new_level = alpha * (y[t] - s) + (1 - alpha) * x
        if m and gamma is not None:
            season[t % m] = gamma * (y[t] - new_level) + (1 - gamma) * s
        trend = beta * (new_level - level) + (1 - beta) * trend
        level = new_level
        for key, value in zip(rows, (fitted, y[t] - fitted, level, trend, s)):
            rows[key].append(value)
    h = np.arange(1, horizon + 1)
    forecast = level + h * trend
    if m:
        forecast = forecast + np.array([season[(k + n - 1) % m] for k in h])
    return rows, forecast


def arima_reference(y, p, d, q, horizon):
    """Differencing, ridge normal equations over lagged values and lagged residuals, forecast recursion."""
    y = np.asarray(y, dtype=float)
    w = np.diff(y, n=d) if d else y.copy()
    m = len(w)
    if p == 0 and q == 0:
        c, ar, ma, e = w.mean(), np.zeros(0), np.zeros(0), w - w.mean()
    else:
        s0 = max(p, q)
        e = np.zeros(m)

        def residuals(c, ar, ma, previous):
            out = np.zeros(m)
            for t in range(s0, m):
                out[t] = w[t] - (c + sum(ar[i] * w[t - 1 - i] for i in range(p))
                                 + sum(ma[j] * previous[t - 1 - j] for j in range(q)))
            return out

        for _ in range(1 if q == 0 else 6):
            X = np.array([[1.0] + [w[t - 1 - i] for i in range(p)] + [e[t - 1 - j] for j in range(q)]
                          for t in range(s0, m)])
            beta = np.linalg.solve(X.T @ X + 1e-8 * np.eye(1 + p + q), X.T @ w[s0:])
            c, ar, ma = beta[0], beta[1:1 + p], beta[1 + p:]
            e = residuals(c, ar, ma, e)
        e = residuals(c, ar, ma, e)
    values, shocks = list(w[m - p:]) if p else [], list(e[m - q:]) if q else []
    tail = [y[-1]] + ([y[-1] - y[-2]] if d >= 1 else []) + ([y[-1] - 2 * y[-2] + y[-3]] if d >= 2 else [])
    out = []
    for _ in range(horizon):
        v = c + sum(ar[k] * values[p - 1 - k] for k in range(p)) + sum(ma[k] * shocks[q - 1 - k] for k in range(q))
        if p:
            values = values[1:] + [v]
        if q:
            shocks = shocks[1:] + [0.0]
        for j in range(d - 1, -1, -1):
            v += tail[j]
            tail[j] = v
        out.append(v)
    return np.array(out)


# ---- shapes and construction

def test_class_shapes():
    assert Ets.__text_signature__ == "(alpha=0.5, beta=0.1, gamma=None, season_length=None)"
    assert Arima.__text_signature__ == "(p=1, d=0, q=0)"
    assert AutoArima.__text_signature__ == "(max_p=3, max_d=1, max_q=2)"
    for cls in (Ets, Arima, AutoArima):
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
        assert not hasattr(cls, "save") and not hasattr(cls, "load")
    for name in ("fitted_values", "residuals", "level_values", "trend_values", "seasonal_values"):
        assert str(inspect.signature(getattr(Ets, name))) == "(self, /, series_id)"
        assert not hasattr(Arima, name)


def test_default_metadata():
    text = '{"alpha":0.5,"beta":0.1,"damping_phi":1.0,"gamma":null,"model":"ets","season_length":null}'
    assert Ets().metadata_json() == text
    assert Ets(gamma=None, season_length=None).metadata_json() == text
    assert Ets(alpha=1, gamma=0.0, season_length=2).metadata_json() == (
        '{"alpha":1.0,"beta":0.1,"damping_phi":1.0,"gamma":0.0,"model":"ets","season_length":2}')
    assert Arima().metadata_json() == '{"d":0,"model":"arima","p":1,"q":0}'
    assert Arima(p=8, d=2, q=8).metadata_json() == '{"d":2,"model":"arima","p":8,"q":8}'
    assert AutoArima().metadata_json() == (
        '{"max_d":1,"max_p":3,"max_q":2,"model":"auto_arima","selected_order":null,"validation_scores":[]}')
    AutoArima(max_p=0, max_d=0, max_q=0)


@pytest.mark.parametrize("cls, kwargs, message", [
    (Ets, dict(gamma=0.2), "ETS gamma requires season_length"),
    (Ets, dict(season_length=12), "ETS season_length requires gamma"),
    (Ets, dict(gamma=0.2, season_length=1), "ETS season_length must be greater than 1"),
    (Ets, dict(alpha=0.0), "alpha must be finite and in (0, 1]"),
    (Ets, dict(alpha=float("nan")), "alpha must be finite and in (0, 1]"),
    (Ets, dict(beta=1.5), "beta must be finite and in [0, 1]"),
    (Ets, dict(beta=float("inf")), "beta must be finite and in [0, 1]"),
    (Ets, dict(gamma=-0.1, season_length=4), "gamma must be finite and in [0, 1]"),
    (Ets, dict(alpha=2.0, gamma=5.0), "alpha must be finite and in (0, 1]"),
    (Arima, dict(p=9), "ARIMA p must be <= 8"),
    (Arima, dict(p=9, d=3), "ARIMA p must be <= 8"),
    (Arima, dict(d=3, q=9), "ARIMA d must be <= 2"),
    (Arima, dict(q=9), "ARIMA q must be <= 8"),
    (AutoArima, dict(max_p=9), "max_p must be <= 8 for auto_arima"),
    (AutoArima, dict(max_d=3), "max_d must be <= 2 for auto_arima"),
    (AutoArima, dict(max_q=9), "max_q must be <= 8 for auto_arima"),
])
def test_configuration_refusals(cls, kwargs, message):
    with invalid(message):
        cls(**kwargs)


@pytest.mark.parametrize("cls, kwargs, error, name", [
    (Ets, dict(alpha="0.5"), TypeError, "alpha"),
    (Ets, dict(alpha=None), TypeError, "alpha"),
    (Ets, dict(alpha=2.0, season_length="x"), TypeError, "season_length"),
    (Ets, dict(season_length=2.0, gamma=0.1), TypeError, "season_length"),
    (Arima, dict(p=None), TypeError, "p"),
    (Arima, dict(p=9, q=1.0), TypeError, "q"),
    (Arima, dict(d=-1), OverflowError, None),
    (AutoArima, dict(max_q=None), TypeError, "max_q"),
])
def test_conversion_failures_come_first(cls, kwargs, error, name):
    with pytest.raises(error) as caught:
        cls(**kwargs)
    if name:
        assert f"argument '{name}'" in str(caught.value)


def test_predict_check_order():
    for model in (Ets(), Arima()):
        with invalid("forecast horizon must be positive"):
            model.predict(0)
        with invalid("forecaster must be fitted before predict"):
            model.predict(1)
    with invalid("forecaster must be fitted before predict"):
        AutoArima().predict(0)
    fitted = Arima(p=0)
    fitted.fit(frame({"a": [1, 2, 3]}))
    with invalid("forecast horizon must be positive"):
        fitted.predict(0)
    with pytest.raises(OverflowError):
        fitted.predict(-1)
    with pytest.raises(TypeError, match="horizon"):
        fitted.predict(2.0)


# ---- ETS

def test_components_unavailable_and_lookup():
    model = Ets()
    with plain("ETS residuals are unavailable for series a; fit the model and check the series id"):
        model.residuals("a")
    model.fit(frame({"a": [1.0, 2.0, 4.0], "b": [5.0, 3.0]}))
    with plain("ETS fitted values are unavailable for series A; fit the model and check the series id"):
        model.fitted_values("A")
    with plain("ETS seasonal values are unavailable for series a ; fit the model and check the series id"):
        model.seasonal_values("a ")
    with pytest.raises(TypeError, match="series_id"):
        model.trend_values(1)
    values = model.level_values("b")
    assert type(values) is list and values == [5.0, 0.5 * 3.0 + 0.5 * (5.0 - 2.0)]
    assert model.seasonal_values("a") == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("alpha, beta, gamma, m", [
    (0.5, 0.1, None, None), (0.3, 0.0, None, None), (0.7, 0.2, 0.3, 7), (1.0, 1.0, 0.0, 4)])
def test_ets_matches_an_independent_computation(alpha, beta, gamma, m):
    series = {"s1": noisy_series(45, 1, m), "s0": noisy_series(30, 2, m, trend=-0.2)}
    model = Ets(alpha=alpha, beta=beta, gamma=gamma, season_length=m)
    model.fit(frame(series))
    got = model.predict(9)
    assert [p[3] for p in got.predictions()] == ["ets"] * 18
    for name, y in series.items():
        components, forecast = ets_reference(y, alpha, beta, gamma, m, horizon=9)
        np.testing.assert_allclose(means(got, name), forecast, rtol=1e-9, atol=0)
        for key, method in (("fitted", model.fitted_values), ("residuals", model.residuals),
                            ("level", model.level_values), ("trend", model.trend_values),
                            ("seasonal", model.seasonal_values)):
            np.testing.assert_allclose(method(name), components[key], rtol=1e-9, atol=1e-12)


def test_ets_fit_failures_keep_the_earlier_state():
    model = Ets(gamma=0.1, season_length=4)
    model.fit(frame({"a": noisy_series(12, 4, 4)}))
    before = model.predict(3).predictions()
    with invalid("series b requires at least two full seasonal cycles for ETS seasonality"):
        model.fit(frame({"b": noisy_series(7, 4, 4)}))
    assert model.predict(3).predictions() == before
    with invalid("series a requires at least two rows for ETS forecasting"):
        Ets().fit(frame({"a": [1.0]}))


# ---- ARIMA

def test_feasible_orders_on_short_series():
    model = Arima(p=1)
    model.fit(frame({"a": [1.0, 3.0]}))
    assert len(model.predict(2).predictions()) == 2
    with invalid("series a has 2 rows, which cannot support requested ARIMA(2,0,0); maximum supported order is "
                 "ARIMA(1,0,0)"):
        Arima(p=2).fit(frame({"a": [1.0, 3.0]}))
    with invalid("series a has 2 rows, which cannot support requested ARIMA(0,2,0); maximum supported order is "
                 "ARIMA(0,1,0)"):
        Arima(p=0, d=2).fit(frame({"a": [1.0, 3.0]}))


def test_mean_and_drift_orders():
    y = [2.0, 5.0, 4.0, 9.0]
    mean_model = Arima(p=0)
    mean_model.fit(frame({"a": y}))
    assert means(mean_model.predict(3)) == [5.0] * 3
    drift = Arima(p=0, d=1)
    drift.fit(frame({"a": y}))
    step = (9.0 - 2.0) / 3
    np.testing.assert_allclose(means(drift.predict(3)), [9.0 + step, 9.0 + 2 * step, 9.0 + 3 * step], rtol=1e-15)


@pytest.mark.parametrize("order", [(2, 1, 1), (1, 0, 0), (3, 0, 2), (1, 2, 1), (0, 1, 2)])
def test_arima_matches_an_independent_computation(order):
    series = {"b": noisy_series(80, 5), "a": np.cumsum(noisy_series(60, 6, trend=0.0) - 10.0)}
    model = Arima(*order)
    model.fit(frame(series))
    got = model.predict(7)
    assert [p[:4] for p in got.predictions()][:2] == [
        ("a", "2024-03-01T00:00:00", 1, "arima"), ("a", "2024-03-02T00:00:00", 2, "arima")]
    for name, y in series.items():
        np.testing.assert_allclose(means(got, name), arima_reference(y, *order, 7), rtol=1e-9, atol=0)


def test_explosive_fit_is_refused_by_the_guard():
    # w_t = 2.5 w_{t-1} exactly: the regression finds the coefficient 2.5.
    explosive = [1.0, 2.5, 6.25, 15.625]
    with invalid("fitted ARIMA(1,0,0) has a non-stationary AR polynomial"):
        Arima(p=1).fit(frame({"a": explosive}))
    # A series with only two differenced values exempts the panel from the guard.
    model = Arima(p=1)
    model.fit(frame({"a": explosive, "b": [1.0, 2.0]}))
    assert means(model.predict(1), "a")[0] == pytest.approx(15.625 * 2.5, rel=1e-6)


# ---- automatic ARIMA

def test_auto_arima_candidates_on_a_short_panel():
    model = AutoArima(max_p=3, max_d=1, max_q=3)
    model.fit(frame({"a": [1.0, 2.0, 4.0], "b": [3.0, 1.0, 2.0, 5.0, 4.0]}))
    meta = json.loads(model.metadata_json())
    assert [(s["p"], s["d"], s["q"]) for s in meta["validation_scores"]] == [
        (0, 0, 0), (0, 0, 1), (1, 0, 0), (1, 0, 1), (0, 1, 0)]
    assert list(meta["validation_scores"][0]) == ["ar_stable", "d", "ma_invertible", "mse", "p", "q", "stable"]
    for s in meta["validation_scores"]:
        assert s["stable"] == (s["ar_stable"] and s["ma_invertible"])
    stable = [s for s in meta["validation_scores"] if s["stable"]]
    best = min(stable, key=lambda s: (s["mse"], s["p"], s["d"], s["q"]))
    assert meta["selected_order"] == {"d": best["d"], "p": best["p"], "q": best["q"]}
    got = model.predict(2)
    assert {p[3] for p in got.predictions()} == {"auto_arima"}
    direct = Arima(best["p"], best["d"], best["q"])
    direct.fit(frame({"a": [1.0, 2.0, 4.0], "b": [3.0, 1.0, 2.0, 5.0, 4.0]}))
    assert means(got) == means(direct.predict(2))


def test_auto_arima_scores_match_numpy():
    series = {"x": noisy_series(47, 8), "y": noisy_series(52, 9, trend=-0.1), "z": noisy_series(61, 10)}
    model = AutoArima(max_p=2, max_d=1, max_q=1)
    model.fit(frame(series))
    meta = json.loads(model.metadata_json())
    w = min(47 // 5, 8)
    assert w == 8
    squared = [(np.asarray(y[-w:]) - np.mean(y[:-w])) ** 2 for y in series.values()]
    want = np.sum(squared) / (w * len(series))
    [score] = [s for s in meta["validation_scores"] if (s["p"], s["d"], s["q"]) == (0, 0, 0)]
    assert score["mse"] == pytest.approx(want, rel=1e-12)
    assert score["stable"] and len(meta["validation_scores"]) == 12
    keys = [(s["d"], s["p"], s["q"]) for s in meta["validation_scores"]]
    assert keys == sorted(keys)
    # Every score is the holdout error of the order fitted on the shortened series.
    for s in meta["validation_scores"]:
        errors = [np.sum((arima_reference(y[:-w], s["p"], s["d"], s["q"], w) - y[-w:]) ** 2)
                  for y in series.values()]
        assert s["mse"] == pytest.approx(np.sum(errors) / (w * len(series)), rel=1e-8)


def test_auto_arima_failures_keep_the_earlier_state():
    model = AutoArima(max_p=1, max_d=0, max_q=0)
    good = frame({"a": noisy_series(20, 11)})
    model.fit(good)
    before_meta, before = model.metadata_json(), model.predict(3).predictions()
    with invalid("auto_arima requires at least two rows per series for a real holdout"):
        model.fit(frame({"a": noisy_series(20, 12), "b": [1.0]}))
    assert model.metadata_json() == before_meta and model.predict(3).predictions() == before
    with invalid("auto_arima requires observed finite targets; drop missing target rows or use a model that "
                 "supports allow_missing_targets"):
        model.fit(z.ForecastFrame([("a", "2024-01-01", 1.0), ("a", "2024-01-02", float("nan"))], "D",
                                  allow_missing_targets=True))
    with invalid("forecast horizon must be positive"):
        model.predict(0)
