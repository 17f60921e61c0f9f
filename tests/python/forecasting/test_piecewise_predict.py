"""PiecewiseLinearSeasonalForecaster.predict: point forecasts and normal intervals against NumPy, the three
ways of giving future timestamps, per-call options and their messages."""
import datetime
import json
import re
from statistics import NormalDist

import numpy as np
import pytest

from zandrel import _native as z

P = z.PiecewiseLinearSeasonalForecaster
START = datetime.datetime(2024, 1, 1)


def stamp(days):
    return (START + datetime.timedelta(days=days)).strftime("%Y-%m-%dT%H:%M:%S")


def frame(values_by_series, covariates=None):
    rows, extra = [], []
    for series, values in values_by_series.items():
        for k, v in enumerate(values):
            rows.append((series, stamp(k), float(v)))
            if covariates is not None:
                extra.append(covariates[series][k])
    if covariates is None:
        return z.ForecastFrame(rows, "D")
    return z.ForecastFrame(rows, "D", row_covariates=extra)


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def exactly(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def table(result):
    return json.loads(result.to_json())["records"]


def series_y(n=50, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return 5.0 + 0.2 * t + 1.5 * np.sin(2 * np.pi * t / 7) + rng.normal(0.0, 0.3, n)


def design(t):
    t = np.asarray(t, dtype=float)
    columns = [np.ones_like(t), t]
    for j in range(1, 3):
        angle = 2.0 * np.pi * j * t / 7.0
        columns += [np.sin(angle), np.cos(angle)]
    return np.column_stack(columns)


def test_forecast_and_normal_interval_match_numpy():
    y = series_y()
    model = P(changepoints=0, weekly_fourier_order=2, prediction_interval_levels=[0.8, 0.5])
    model.fit(frame({"s": y}))
    fitted = json.loads(model.to_json())["model"]["fitted"]["series"]["s"]
    beta = np.array(fitted["coefficients"])
    covariance = np.array(fitted["coefficient_covariance"])
    x = design(np.arange(50))
    residual_scale = np.sqrt(np.mean((y - x @ beta) ** 2))
    future = design(np.arange(50, 55))
    mean = future @ beta
    coefficient_sd = np.sqrt(np.einsum("ij,jk,ik->i", future, covariance, future)) * residual_scale
    spread = np.sqrt(coefficient_sd ** 2 + residual_scale ** 2)

    records = table(model.predict(5))
    assert [r["timestamp"] for r in records] == [stamp(d) for d in range(50, 55)]
    assert [r["horizon"] for r in records] == [1, 2, 3, 4, 5]
    got = np.array([r["prediction"] for r in records])
    assert np.max(np.abs(got - mean) / np.abs(mean)) < 1e-12
    for level in (0.8, 0.5):
        half = NormalDist().inv_cdf((1 + level) / 2) * spread
        tag = "p%d" % round(level * 100)
        lower = np.array([r["prediction_lower_" + tag] for r in records])
        upper = np.array([r["prediction_upper_" + tag] for r in records])
        assert np.allclose(lower, mean - half, rtol=1e-8, atol=0)
        assert np.allclose(upper, mean + half, rtol=1e-8, atol=0)


def test_trend_draws_widen_the_interval_and_logistic_bounds_hold():
    y = series_y()
    model = P(changepoints=5, weekly_fourier_order=2, prediction_interval_levels=[0.9])
    model.fit(frame({"s": y}))
    plain = table(model.predict(10))
    drawn = table(model.predict(10, uncertainty_samples=200))
    width = lambda r: r["prediction_upper_p90"] - r["prediction_lower_p90"]  # noqa: E731
    assert [r["prediction"] for r in drawn] == [r["prediction"] for r in plain]
    assert width(drawn[-1]) > width(plain[-1])

    logistic = P(growth="logistic", cap=20.0, weekly_fourier_order=2, prediction_interval_levels=[0.99],
                 uncertainty_samples=50, trend_uncertainty_scale=50.0)
    logistic.fit(frame({"s": y}))
    for r in table(logistic.predict(30)):
        assert 0.0 <= r["prediction_lower_p99"] <= r["prediction"] <= r["prediction_upper_p99"] <= 20.0


def test_future_timestamps_shared_and_by_series():
    model = P(weekly_fourier_order=0, changepoints=0, changepoint_l2_regularization=0.0)
    model.fit(frame({"a": np.arange(10.0), "b": 2.0 * np.arange(10.0)}))
    shared = model.predict(2, future_timestamps=[stamp(12), stamp(15)]).predictions()
    assert [(p[0], p[1], p[2]) for p in shared] == [
        ("a", stamp(12), 1), ("a", stamp(15), 2), ("b", stamp(12), 1), ("b", stamp(15), 2)]
    assert shared[1][4] == pytest.approx(15.0, rel=1e-9)
    assert shared[3][4] == pytest.approx(30.0, rel=1e-9)
    by_series = model.predict(1, future_timestamps_by_series={"b": [stamp(20)], "a": [stamp(11)]}).predictions()
    assert [(p[0], p[1]) for p in by_series] == [("a", stamp(11)), ("b", stamp(20))]
    assert model.predict(2).predictions()[0][1] == stamp(10)

    with exactly("pass either future_timestamps or future_timestamps_by_series, not both"):
        model.predict(1, future_timestamps=[stamp(11)], future_timestamps_by_series={})
    with exactly("future_timestamps length must match horizon; got 2 timestamps for horizon 3"):
        model.predict(3, future_timestamps=[stamp(11), stamp(12)])
    with exactly("future_timestamps length must match horizon; got 1 timestamps for horizon 2"):
        model.predict(2, future_timestamps_by_series={"a": [stamp(11), stamp(12)], "b": [stamp(11)]})
    with invalid("future_timestamps for series a must be strictly after the last training timestamp and increasing"):
        model.predict(1, future_timestamps=[stamp(9)])
    with invalid("future_timestamps_by_series is missing fitted series b"):
        model.predict(1, future_timestamps_by_series={"a": [stamp(11)]})
    with invalid("future_timestamps_by_series contains unknown series c"):
        model.predict(1, future_timestamps_by_series={"a": [stamp(11)], "b": [stamp(11)], "c": [stamp(11)]})
    with invalid("forecaster must be fitted before predict"):
        P().predict(0, future_timestamps=[])
    with invalid("forecaster must be fitted before predict"):
        P().predict(0)
    with invalid("forecast horizon must be positive"):
        model.predict(0)


def test_call_options_replace_the_stored_values_for_one_call():
    covariates = {"s": [{"price": float(k % 3)} for k in range(20)]}
    model = P(weekly_fourier_order=0, changepoints=0, extra_regressors=["price"], regressor_standardization="none",
              changepoint_l2_regularization=0.0, regressor_l2_regularization=0.0,
              future_regressors={"price": [1.0, 1.0]}, trend_adjustments={1: 2.0})
    model.fit(frame({"s": np.arange(20.0) + np.array([k % 3 for k in range(20)])}, covariates))
    stored = model.predict(2).predictions()
    replaced = model.predict(2, future_regressors={"price": [2.0, 2.0]}, trend_adjustments={}).predictions()
    by_series = model.predict(2, future_regressors_by_series={"s": {"price": [2.0, 2.0]}},
                              trend_adjustments={}).predictions()
    assert replaced == by_series
    # The exact fit is trend t plus price: the stored doubling adds the trend 20 at step 1.
    trend_step1 = stored[0][4] - model.predict(2, trend_adjustments={}).predictions()[0][4]
    assert trend_step1 == pytest.approx(20.0, rel=1e-6)
    assert replaced[0][4] - model.predict(2, trend_adjustments={}).predictions()[0][4] == pytest.approx(1.0, rel=1e-6)
    assert model.predict(2).predictions() == stored  # nothing reached the object

    with invalid("piecewise seasonal future extra regressor price has fewer than 2 values"):
        model.predict(2, future_regressors={"price": [1.0]})
    with exactly("prediction interval levels must be finite values between 0 and 1"):
        model.predict(2, prediction_interval_levels=[1.5])
    with invalid("prediction interval levels must be unique"):
        model.predict(2, prediction_interval_levels=[0.5, 0.5])
    with invalid("trend_adjustments_by_series[s] multipliers must be positive finite values"):
        model.predict(2, trend_adjustments_by_series={"s": {1: -1.0}})
    with pytest.raises(TypeError):
        model.predict(2, future_timestamps="2024-02-01")


def test_a_loaded_model_predicts_like_the_one_it_was_written_from():
    model = P(prediction_interval_levels=[0.8], uncertainty_samples=20)
    model.fit(frame({"a": series_y(30, 1), "b": series_y(30, 2)}))
    loaded = P.from_json(model.to_json())
    assert loaded.predict(6).to_json() == model.predict(6).to_json()
