"""PiecewiseLinearSeasonalForecaster fit, posterior samples and the JSON artifact: coefficients and one-step
predictions against an independent NumPy solve of the same penalised design, changepoint placement, the
automatic Fourier orders, failed fits, per-call sampling options and the artifact's version rule."""
import datetime
import json
import re

import numpy as np
import pytest

from zandrel import _native as z

P = z.PiecewiseLinearSeasonalForecaster
START = datetime.datetime(2024, 1, 1)


def stamp(days):
    return (START + datetime.timedelta(days=days)).strftime("%Y-%m-%dT%H:%M:%S")


def daily_frame(values, series="s", covariates=None, frequency="D"):
    step = 7 if frequency == "W" else 1
    rows = [(series, stamp(step * k), float(v)) for k, v in enumerate(values)]
    if covariates is None:
        return z.ForecastFrame(rows, frequency)
    return z.ForecastFrame(rows, frequency, row_covariates=covariates)


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def model_of(forecaster):
    return json.loads(forecaster.to_json())["model"]


def series_of(forecaster, series="s"):
    return model_of(forecaster)["fitted"]["series"][series]


CHANGEPOINT = 40.0
PENALTY = np.array([0.0, 0.05, 0.05] + [0.01] * 6)


def design(t):
    """Intercept, slope, one hinge, weekly Fourier of order 3 (sin, cos per order)."""
    t = np.asarray(t, dtype=float)
    columns = [np.ones_like(t), t, np.maximum(t - CHANGEPOINT, 0.0)]
    for j in range(1, 4):
        angle = 2.0 * np.pi * j * t / 7.0
        columns += [np.sin(angle), np.cos(angle)]
    return np.column_stack(columns)


def known_series(n=90):
    rng = np.random.default_rng(11)
    t = np.arange(n, dtype=float)
    y = (10.0 + 0.3 * t - 0.5 * np.maximum(t - CHANGEPOINT, 0.0) + 2.0 * np.sin(2 * np.pi * t / 7)
         + 0.7 * np.cos(4 * np.pi * t / 7) + rng.normal(0.0, 0.4, n))
    return t, y


def known_forecaster(**kwargs):
    return P(changepoint_timestamps=[stamp(CHANGEPOINT)], weekly_fourier_order=3, **kwargs)


def test_methods_of_the_fitted_model():
    assert P.fit.__text_signature__ == "($self, frame)"
    assert P.predict.__text_signature__ == (
        "($self, horizon, future_regressors=None, future_regressors_by_series=None, prediction_interval_levels=None, "
        "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None, future_timestamps=None, "
        "future_timestamps_by_series=None)")
    assert P.to_json.__text_signature__ == "($self)"
    assert P.samples_json.__text_signature__ == (
        "($self, horizon, future_regressors=None, future_regressors_by_series=None, uncertainty_samples=None, "
        "trend_adjustments=None, trend_adjustments_by_series=None)")
    assert P.from_json.__text_signature__ == "($cls, value)"


def test_coefficients_and_one_step_predictions_match_numpy():
    t, y = known_series()
    forecaster = known_forecaster(prediction_interval_levels=[0.8])
    forecaster.fit(daily_frame(y))
    fitted = series_of(forecaster)
    x = design(t)
    beta = np.linalg.solve(x.T @ x + np.diag(PENALTY), x.T @ y)
    coefficients = np.array(fitted["coefficients"])
    assert np.max(np.abs(coefficients - beta)) / np.max(np.abs(beta)) < 1e-8
    assert fitted["changepoints"] == [CHANGEPOINT]
    assert fitted["feature_count"] == 9
    residuals = y - x @ coefficients
    assert np.allclose(fitted["residuals"], residuals, rtol=0, atol=1e-9)
    assert fitted["transformed_residual_scale"] == pytest.approx(np.sqrt(np.mean(residuals ** 2)), rel=1e-12)
    assert fitted["trend_delta_scale"] == abs(fitted["coefficients"][2])
    covariance = np.array(fitted["coefficient_covariance"])
    assert np.allclose(covariance @ (x.T @ x + np.diag(PENALTY)), np.eye(9), atol=1e-9)

    # The "mean" of every sample is the step's point prediction: design @ beta at the future days.
    doc = json.loads(forecaster.samples_json(7, uncertainty_samples=1))
    means = np.array([r["mean"] for r in doc["records"]])
    expected = design(np.arange(90, 97)) @ coefficients
    assert np.max(np.abs(means - expected) / np.abs(expected)) < 1e-12
    assert [r["timestamp"] for r in doc["records"]] == [stamp(d) for d in range(90, 97)]


def test_huber_fit_matches_numpy_reweighting():
    t, y = known_series()
    y[60] += 30.0
    forecaster = known_forecaster(fit_loss="huber", irls_iterations=4)
    forecaster.fit(daily_frame(y))
    x = design(t)
    a = x.T @ x + np.diag(PENALTY)
    beta = np.linalg.solve(a, x.T @ y)
    for _ in range(4):
        r = y - x @ beta
        finite = np.abs(r)
        scale = max(np.median(finite) * 1.4826, 1e-12)
        cutoff = 1.345 * scale
        w = np.where(finite <= cutoff, 1.0, cutoff / finite)
        beta = np.linalg.solve(x.T @ (w[:, None] * x) + np.diag(PENALTY), x.T @ (w * y))
    coefficients = np.array(series_of(forecaster)["coefficients"])
    assert np.max(np.abs(coefficients - beta)) / np.max(np.abs(beta)) < 1e-8


def test_even_changepoints_sit_on_rows():
    forecaster = P(changepoints=25, changepoint_range=0.8, weekly_fourier_order=0)
    forecaster.fit(daily_frame(np.linspace(0.0, 5.0, 101) ** 2))
    rows = [3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 40, 43, 46, 49, 52, 55, 58, 61, 64, 67, 70, 73, 76]
    assert series_of(forecaster)["changepoints"] == [float(r) for r in rows]

    two = P(weekly_fourier_order=0)
    two.fit(daily_frame([1.0, 2.0]))
    assert series_of(two)["changepoints"] == []
    assert len(series_of(two)["coefficients"]) == 2


def test_explicit_changepoints_are_sorted_and_must_be_inside():
    forecaster = P(changepoint_timestamps=[stamp(8), stamp(2), stamp(5)], weekly_fourier_order=0)
    forecaster.fit(daily_frame(np.arange(10.0) ** 1.5))
    assert series_of(forecaster)["changepoints"] == [2.0, 5.0, 8.0]
    edge = P(changepoint_timestamps=[stamp(3), stamp(0)], weekly_fourier_order=0)
    with invalid("changepoint timestamp 2024-01-01 00:00:00 must be inside the training range for series s"):
        edge.fit(daily_frame(np.arange(10.0)))


def test_regressors_are_standardised_unless_they_are_indicators():
    covariates = [{"price": float(v), "promo": float(k % 2)} for k, v in enumerate([1, 2, 3, 1, 2, 3, 1, 2])]
    forecaster = P(extra_regressors=["price", "promo"], weekly_fourier_order=0)
    forecaster.fit(daily_frame(np.arange(8.0), covariates=covariates))
    stats = series_of(forecaster)["regressor_stats"]
    values = np.array([c["price"] for c in covariates])
    assert stats["price"]["standardized"] is True
    assert stats["price"]["mean"] == pytest.approx(values.mean(), rel=1e-15)
    assert stats["price"]["scale"] == pytest.approx(values.std(), rel=1e-15)
    assert stats["promo"] == {"mean": 0.0, "scale": 1.0, "standardized": False}


@pytest.mark.parametrize(
    "days, frequency, kwargs, orders",
    [
        (20, "D", {}, (0, 3, 0)),
        (20, "D", {"weekly_fourier_order": 0}, (0, 3, 0)),
        (20, "W", {"weekly_fourier_order": 0}, (0, 0, 0)),
        (20, "D", {"weekly_fourier_order": 0, "auto_weekly_seasonality": False}, (0, 0, 0)),
        (731, "D", {}, (10, 3, 0)),
    ],
)
def test_automatic_fourier_orders(days, frequency, kwargs, orders):
    count = days if frequency == "D" else days // 7 + 1
    forecaster = P(**kwargs)
    forecaster.fit(daily_frame(np.sin(np.arange(count)) + np.arange(count) * 0.01, frequency=frequency))
    config = model_of(forecaster)["config"]
    assert (config["yearly_fourier_order"], config["weekly_fourier_order"], config["daily_fourier_order"]) == orders


def test_a_failed_fit_leaves_the_forecaster_as_it_was():
    forecaster = P(growth="logistic", cap=10.0, weekly_fourier_order=0)
    forecaster.fit(daily_frame([1.0, 2.0, 3.0, 4.0]))
    before = forecaster.to_json()
    with invalid("logistic piecewise seasonal targets must be strictly between floor and cap"):
        forecaster.fit(daily_frame([1.0, 12.0, 3.0]))
    assert forecaster.to_json() == before
    unfitted = P(extra_regressors=["price"])
    with invalid("piecewise seasonal extra regressor price missing from training covariates"):
        unfitted.fit(daily_frame([1.0, 2.0, 3.0]))
    assert model_of(unfitted)["fitted"] is None


def test_samples_repeat_and_follow_the_call_options():
    t, y = known_series(60)
    forecaster = known_forecaster(uncertainty_samples=3)
    forecaster.fit(daily_frame(y))
    first = forecaster.samples_json(4)
    assert forecaster.samples_json(4) == first
    doc = json.loads(first)
    assert doc["model"] == "piecewise_linear_seasonal"
    assert doc["sample_count"] == 3 and len(doc["records"]) == 12
    assert list(doc["records"][0]) == sorted(doc["columns"])

    more = json.loads(forecaster.samples_json(4, uncertainty_samples=5))
    assert more["sample_count"] == 5 and len(more["records"]) == 20
    assert json.loads(forecaster.samples_json(4, uncertainty_samples=0))["records"] == []
    # Options never reach the object.
    assert forecaster.samples_json(4) == first

    adjusted = json.loads(forecaster.samples_json(2, trend_adjustments={2: 2.0}))
    base = json.loads(forecaster.samples_json(2))
    step1 = [r["mean"] for r in adjusted["records"] if r["horizon"] == 1]
    assert step1 == [r["mean"] for r in base["records"] if r["horizon"] == 1]
    with invalid("trend_adjustments horizon keys must be positive"):
        forecaster.samples_json(2, trend_adjustments={0: 1.0})
    with invalid("forecast horizon must be positive"):
        forecaster.samples_json(0)
    with invalid("forecaster must be fitted before predict"):
        P().samples_json(1)


def test_artifact_round_trip_and_version_rule():
    unfitted = P(weekly_fourier_order=2)
    text = unfitted.to_json()
    assert text.startswith('{"kind":"zandrel_piecewise_linear_seasonal","schema_version":1,"model":{"config":')
    assert text.endswith(',"fitted":null}}')
    assert P.from_json(text).to_json() == text

    t, y = known_series(50)
    fitted = known_forecaster(uncertainty_samples=2)
    fitted.fit(daily_frame(y))
    text = fitted.to_json()
    loaded = P.from_json(text)
    assert isinstance(loaded, P)
    assert loaded.to_json() == text
    assert loaded.samples_json(3) == fitted.samples_json(3)

    with invalid("unsupported piecewise linear seasonal artifact schema_version 2"):
        P.from_json(text.replace('"schema_version":1', '"schema_version":2', 1))
    with invalid('unsupported piecewise linear seasonal artifact kind "other"'):
        P.from_json(text.replace('"zandrel_piecewise_linear_seasonal"', '"other"', 1)
                    .replace('"schema_version":1', '"schema_version":3', 1))
    with pytest.raises(ValueError, match="^invalid input: failed to parse piecewise linear seasonal artifact: "):
        P.from_json(text[:-1])


def test_ctrl_c_stops_long_sampling():
    from isolated_run import assert_prints_ok

    script = '''
import os, subprocess
from datetime import date, timedelta
import zandrel._native as z
rows = [("a", (date(2020, 1, 1) + timedelta(days=k)).isoformat(), float(k % 7) + 0.1 * k) for k in range(60)]
model = z.PiecewiseLinearSeasonalForecaster(uncertainty_samples=100)
model.fit(z.ForecastFrame(rows, "D"))
# ten million sample records take many seconds to draw and write
subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    model.samples_json(100_000)
except KeyboardInterrupt:
    print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=90)


def test_hostile_sizes_are_memory_errors():
    t, y = known_series(50)
    forecaster = known_forecaster()
    forecaster.fit(daily_frame(y))
    with pytest.raises(MemoryError):
        forecaster.samples_json(1000, uncertainty_samples=2**62)
    with pytest.raises(MemoryError):
        P(yearly_fourier_order=2**62).fit(daily_frame(y))
    huge_changepoints = P(changepoints=2**63, weekly_fourier_order=0)
    huge_changepoints.fit(daily_frame(y))
    # 50 rows: the placement range ends at row 48 and holds at most 47 changepoints.
    assert series_of(huge_changepoints)["changepoints"] == [float(d) for d in range(1, 48)]
