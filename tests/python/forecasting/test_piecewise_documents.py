"""PiecewiseLinearSeasonalForecaster metadata, quantiles, components and history components: shapes, check
order and messages, and values against NumPy solves of the same penalised design."""
import datetime
import json
import re
from statistics import NormalDist

import numpy as np
import pytest

from zandrel import _native as z

P = z.PiecewiseLinearSeasonalForecaster
START = datetime.datetime(2024, 1, 1)
SEED = 14172296343723622691


def stamp(days=0, hours=0, seconds=0):
    return (START + datetime.timedelta(days=days, hours=hours, seconds=seconds)).strftime("%Y-%m-%dT%H:%M:%S")


def frame(values_by_series, frequency="D", step=None, **options):
    step = step or (lambda k: stamp(days=k))
    rows = [(s, step(k), float(v)) for s, values in values_by_series.items() for k, v in enumerate(values)]
    return z.ForecastFrame(rows, frequency, **options)


def series_y(n=50, seed=3, level=5.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return level + 0.2 * t + 1.5 * np.sin(2 * np.pi * t / 7) + rng.normal(0.0, 0.3, n)


def weekly_design(t, order):
    t = np.asarray(t, dtype=float)
    columns = [np.ones_like(t), t]
    for j in range(1, order + 1):
        angle = 2.0 * np.pi * j * t / 7.0
        columns += [np.sin(angle), np.cos(angle)]
    return np.column_stack(columns)


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def exactly(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def records(text):
    return json.loads(text)["records"]


def fitted_series(model, series_id):
    return json.loads(model.to_json())["model"]["fitted"]["series"][series_id]


# ---- metadata

def test_fresh_metadata_shows_the_defaults_in_sorted_keys():
    text = P().metadata_json()
    meta = json.loads(text)
    assert list(meta) == sorted(meta) and len(meta) == 51
    assert text.index('"auto_daily_seasonality"') < text.index('"cap"') < text.index('"residual_rmse"')
    assert meta["model"] == "piecewise_linear_seasonal"
    assert meta["growth"] == "linear" and meta["cap"] is None and meta["residual_rmse"] is None
    assert meta["uncertainty_seed"] == SEED and '"uncertainty_seed":14172296343723622691' in text
    assert meta["weekly_fourier_order"] == 3 and meta["changepoints"] == 25
    assert meta["trend_uncertainty_policy"] == "laplace" and meta["fit_loss"] == "squared"
    assert meta["event_mode"] is None and meta["events"] == [] and meta["trend_adjustments"] == {}
    assert meta["interval_levels"] == [] and meta["quantile_levels"] == []


def test_metadata_writes_every_configured_value():
    model = P(growth="logistic", component_mode="Multiplicative", changepoint_timestamps=["2024-01-10"],
              custom_seasonalities=[("monthly", 30.5, 2, None, None, None),
                                    ("quarter", 91.0, 1, "additive", "flag", 0.5)],
              yearly_l2_regularization=0.3, event_l2_regularization_by_name={"promo": 0.2},
              regressor_l2_regularization_by_name={"price": 0.7}, events=[("promo", "2024-01-05", -1, 2)],
              event_mode="additive", extra_regressors=["price", "flag"], regressor_modes={"price": "additive"},
              extra_regressor_monotonic_constraints={"price": -1}, regressor_standardization="none",
              future_regressors={"price": [1.0, 2.5]}, future_regressors_by_series={"a": {"flag": [1.0]}},
              trend_adjustments={2: 1.5, 1: 0.5}, trend_adjustments_by_series={"a": {3: 2.0}},
              residual_shock_window=4, prediction_interval_levels=[0.8, 0.5], quantile_levels=[0.9, 0.1],
              uncertainty_samples=7, trend_uncertainty_policy="normal", uncertainty_seed=5, cap=12.0, floor=1.0,
              cap_regressor="capacity", fit_loss="huber", huber_delta=2.0, irls_iterations=3)
    meta = json.loads(model.metadata_json())
    expected = {
        "growth": "logistic", "component_mode": "multiplicative",
        "changepoint_timestamps": ["2024-01-10T00:00:00"],
        "custom_seasonalities": [
            {"condition_name": None, "fourier_order": 2, "l2_regularization": None, "mode": None,
             "name": "monthly", "period_days": 30.5},
            {"condition_name": "flag", "fourier_order": 1, "l2_regularization": 0.5, "mode": "additive",
             "name": "quarter", "period_days": 91.0}],
        "yearly_l2_regularization": 0.3, "weekly_l2_regularization": None,
        "event_l2_regularization_by_name": {"promo": 0.2}, "regressor_l2_regularization_by_name": {"price": 0.7},
        "events": [{"lower_window": -1, "name": "promo", "timestamp": "2024-01-05T00:00:00", "upper_window": 2}],
        "event_mode": "additive", "extra_regressors": ["price", "flag"], "regressor_modes": {"price": "additive"},
        "extra_regressor_monotonic_constraints": {"price": -1}, "regressor_standardization": "none",
        "future_regressors": {"price": [1.0, 2.5]}, "future_regressors_by_series": {"a": {"flag": [1.0]}},
        "trend_adjustments": {"1": 0.5, "2": 1.5}, "trend_adjustments_by_series": {"a": {"3": 2.0}},
        "residual_shock_window": 4, "interval_levels": [0.8, 0.5], "quantile_levels": [0.9, 0.1],
        "uncertainty_samples": 7, "trend_uncertainty_policy": "normal", "uncertainty_seed": 5, "cap": 12.0,
        "floor": 1.0, "cap_regressor": "capacity", "floor_regressor": None, "fit_loss": "huber",
        "huber_delta": 2.0, "irls_iterations": 3, "residual_rmse": None,
    }
    assert {key: meta[key] for key in expected} == expected


def test_fit_changes_only_the_residual_rmse_when_no_order_is_raised():
    model = P(changepoints=3)
    before = json.loads(model.metadata_json())
    model.fit(frame({"a": series_y(20), "b": series_y(20, seed=4)}))
    after = json.loads(model.metadata_json())
    assert [k for k in before if before[k] != after[k]] == ["residual_rmse"]
    residuals = np.concatenate([fitted_series(model, s)["residuals"] for s in ("a", "b")])
    assert after["residual_rmse"] == pytest.approx(np.sqrt(np.mean(residuals ** 2)), rel=1e-12)


@pytest.mark.parametrize("case", [
    # (frequency, timestamps of the rows, constructor options, expected orders)
    ("H", [stamp(hours=h) for h in range(37)], {}, {"daily_fourier_order": 0}),
    ("H", [stamp(hours=h) for h in range(49)], {}, {"daily_fourier_order": 4}),
    ("D", [stamp(days=d) for d in range(731)], {}, {"yearly_fourier_order": 10}),
    ("D", [stamp(days=d) for d in range(730)] + [stamp(days=730, seconds=-864)], {}, {"yearly_fourier_order": 0}),
    ("D", [stamp(days=d) for d in range(20)], {"weekly_fourier_order": 0}, {"weekly_fourier_order": 3}),
    ("W", [stamp(days=7 * w) for w in range(10)], {"weekly_fourier_order": 0}, {"weekly_fourier_order": 0}),
    ("D", [stamp(days=d) for d in range(20)], {"weekly_fourier_order": 0, "auto_weekly_seasonality": False},
     {"weekly_fourier_order": 0}),
])
def test_metadata_shows_the_fourier_orders_in_force_after_fit(case):
    frequency, stamps, options, expected = case
    y = np.sin(np.arange(len(stamps)) / 3.0) + 0.01 * np.arange(len(stamps))
    rows = [("s", t, float(v)) for t, v in zip(stamps, y)]
    model = P(changepoints=2, **options)
    model.fit(z.ForecastFrame(rows, frequency, allow_irregular=True))
    meta = json.loads(model.metadata_json())
    assert {key: meta[key] for key in expected} == expected


# ---- quantiles

def test_quantiles_follow_the_normal_spread_in_the_given_order():
    y = series_y()
    model = P(changepoints=0, weekly_fourier_order=2, auto_weekly_seasonality=False, quantile_levels=[0.9, 0.1])
    model.fit(frame({"s": y}))
    fitted = fitted_series(model, "s")
    beta, covariance = np.array(fitted["coefficients"]), np.array(fitted["coefficient_covariance"])
    scale = fitted["transformed_residual_scale"]
    assert scale == pytest.approx(np.sqrt(np.mean((y - weekly_design(np.arange(50), 2) @ beta) ** 2)), rel=1e-12)
    future = weekly_design(np.arange(50, 54), 2)
    mean = future @ beta
    total = np.sqrt(np.einsum("ij,jk,ik->i", future, covariance, future) * scale ** 2 + scale ** 2)

    document = json.loads(model.quantiles_json(4))
    assert document["columns"] == ["series_id", "timestamp", "horizon", "quantile", "prediction", "mean"]
    assert document["model"] == "piecewise_linear_seasonal" and document["quantile_levels"] == [0.9, 0.1]
    rows = document["records"]
    assert [(r["horizon"], r["quantile"]) for r in rows] == [(h, q) for h in (1, 2, 3, 4) for q in (0.9, 0.1)]
    assert [r["timestamp"] for r in rows[::2]] == [stamp(d) for d in range(50, 54)]
    for k, (high, low) in enumerate(zip(rows[::2], rows[1::2])):
        assert high["prediction"] > low["prediction"]
        assert high["mean"] == pytest.approx(mean[k], rel=1e-12)
        for row in (high, low):
            z_value = NormalDist().inv_cdf(row["quantile"])
            assert row["prediction"] == pytest.approx(mean[k] + z_value * total[k], rel=1e-10)

    # Levels given per call on a model fitted without any: no coefficient covariance, the residual RMS only.
    plain = P(changepoints=0, weekly_fourier_order=2, auto_weekly_seasonality=False)
    plain.fit(frame({"s": y}))
    rms = np.sqrt(np.mean(np.array(fitted_series(plain, "s")["residuals"]) ** 2))
    row = records(plain.quantiles_json(1, quantile_levels=[0.75]))[0]
    assert row["prediction"] == pytest.approx(mean[0] + NormalDist().inv_cdf(0.75) * rms, rel=1e-10)
    assert records(plain.quantiles_json(2)) == []
    empty = json.loads(model.quantiles_json(2, quantile_levels=[]))
    assert empty["quantile_levels"] == [] and empty["records"] == []
    assert json.loads(model.metadata_json())["quantile_levels"] == [0.9, 0.1]


def test_trend_draws_given_per_call_widen_the_far_quantiles():
    model = P(changepoints=5, weekly_fourier_order=2, quantile_levels=[0.1, 0.9])
    model.fit(frame({"s": series_y()}))
    width = lambda rows: rows[-1]["prediction"] - rows[-2]["prediction"]  # noqa: E731
    plain = records(model.quantiles_json(20))
    drawn = records(model.quantiles_json(20, uncertainty_samples=300))
    assert [r["mean"] for r in drawn] == [r["mean"] for r in plain]
    assert width(drawn) > width(plain)
    assert records(model.quantiles_json(20, uncertainty_samples=300)) == drawn
    assert json.loads(model.metadata_json())["uncertainty_samples"] == 0


def test_quantile_checks_run_in_their_order():
    fresh = P()
    with exactly("prediction interval levels must be finite values between 0 and 1"):
        fresh.quantiles_json(0, quantile_levels=[1.5])
    with invalid("forecast horizon must be positive"):
        fresh.quantiles_json(0, quantile_levels=[0.5])
    with invalid("forecaster must be fitted before predict"):
        fresh.quantiles_json(3, quantile_levels=[0.5])
    with invalid("quantile levels must be unique"):
        fresh.quantiles_json(0, quantile_levels=[0.5, 0.5])
    with invalid("trend_adjustments horizon keys must be positive"):
        fresh.quantiles_json(0, trend_adjustments={0: 2.0})
    model = P(changepoints=0)
    model.fit(frame({"s": series_y(20)}))
    for bad in ([0.0], [1.0], [float("nan")], [0.5, -0.0]):
        with exactly("prediction interval levels must be finite values between 0 and 1"):
            model.quantiles_json(2, quantile_levels=bad)
    with pytest.raises(TypeError):
        model.quantiles_json(2, quantile_levels="0.5")


def test_logistic_quantiles_stay_strictly_inside_the_bounds():
    y = np.clip(series_y(40), 0.5, None)
    model = P(growth="logistic", cap=20.0, floor=0.0, quantile_levels=[0.001, 0.5, 0.999], uncertainty_samples=50,
              trend_uncertainty_scale=100.0, changepoints=4)
    model.fit(frame({"s": y}))
    rows = records(model.quantiles_json(60))
    assert len(rows) == 180
    assert all(0.0 < r["prediction"] < 20.0 for r in rows)
    for h in range(60):
        low, mid, high = (rows[3 * h + k]["prediction"] for k in range(3))
        assert low <= mid <= high


def test_quantiles_step_from_the_last_timestamp_and_components_from_the_anchor():
    model = P(changepoints=0, weekly_fourier_order=0, quantile_levels=[0.5])
    model.fit(frame({"a": series_y(10), "b": series_y(10, seed=5)}))
    artifact = json.loads(model.to_json())
    artifact["model"]["fitted"]["anchor_timestamp_by_series"]["b"] = stamp(14)
    moved = P.from_json(json.dumps(artifact))
    components = records(moved.components_json(2))
    assert [(r["series_id"], r["timestamp"]) for r in components] == [
        ("a", stamp(10)), ("a", stamp(11)), ("b", stamp(15)), ("b", stamp(16))]
    quantiles = records(moved.quantiles_json(2))
    assert [(r["series_id"], r["timestamp"]) for r in quantiles] == [
        ("a", stamp(10)), ("a", stamp(11)), ("b", stamp(10)), ("b", stamp(11))]


# ---- components

def test_components_split_the_forecast_and_match_predict():
    y = series_y(60)
    model = P(changepoints=4, weekly_fourier_order=2)
    model.fit(frame({"s": y, "t": series_y(60, seed=9, level=20.0)}))
    options = dict(trend_adjustments={2: 1.5}, trend_adjustments_by_series={"t": {1: 0.5}})
    document = json.loads(model.components_json(5, **options))
    assert document["columns"] == ["series_id", "timestamp", "horizon", "prediction", "trend", "adjusted_trend",
                                   "trend_adjustment_multiplier", "trend_adjustment", "residual_shock",
                                   "linear_predictor", "components"]
    assert document["model"] == "piecewise_linear_seasonal"
    rows = document["records"]
    predictions = model.predict(5, **options).predictions()
    assert [(r["series_id"], r["timestamp"], r["horizon"]) for r in rows] == [p[:3] for p in predictions]
    for row, prediction in zip(rows, predictions):
        assert row["prediction"] == prediction[4]
        assert row["component_scale"] == "prediction"
        parts = row["components"]
        assert row["trend_linear"] == pytest.approx(parts["trend_linear"], rel=1e-12)
        assert row["linear_predictor"] == pytest.approx(parts["trend_linear"] + parts["non_trend_total"], rel=1e-12)
        assert parts["seasonal_total"] == pytest.approx(parts["weekly"], rel=1e-12)
        multiplier = {("s", 2): 1.5, ("t", 1): 0.5, ("t", 2): 1.5}.get((row["series_id"], row["horizon"]), 1.0)
        assert row["trend_adjustment_multiplier"] == multiplier
        assert row["adjusted_trend"] == pytest.approx(multiplier * row["trend"], rel=1e-12)
        assert row["prediction"] == pytest.approx(row["linear_predictor"] + row["adjusted_trend"] - row["trend"],
                                                  rel=1e-12)
    unadjusted = records(model.components_json(5))
    assert all(r["trend_adjustment_multiplier"] == 1.0 for r in unadjusted)

    with invalid("forecast horizon must be positive"):
        P().components_json(0)
    with invalid("forecaster must be fitted before predict"):
        P().components_json(1)
    with invalid("trend_adjustments multipliers must be positive finite values"):
        model.components_json(1, trend_adjustments={1: -1.0})


def test_logistic_components_are_on_the_linear_predictor_scale():
    model = P(growth="logistic", cap=30.0, changepoints=2)
    model.fit(frame({"s": series_y(30)}))
    for row, prediction in zip(records(model.components_json(3)), model.predict(3).predictions()):
        assert row["component_scale"] == "logistic_linear_predictor"
        assert row["prediction"] == pytest.approx(prediction[4], rel=1e-12)
        assert row["prediction"] == pytest.approx(30.0 / (1.0 + np.exp(-row["linear_predictor"])), rel=1e-12)
        assert row["trend"] == pytest.approx(30.0 / (1.0 + np.exp(-row["trend_linear"])), rel=1e-12)


# ---- history components

def test_history_fitted_and_rmse_match_a_numpy_penalised_solve():
    values = {"a": series_y(45), "b": series_y(45, seed=8, level=12.0)}
    model = P(changepoints=0, auto_yearly_seasonality=False, auto_weekly_seasonality=False,
              auto_daily_seasonality=False)
    model.fit(frame(values))
    x = weekly_design(np.arange(45), 3)
    penalty = np.diag([0.0, 0.05] + [0.01] * 6)
    rows = records(model.history_components_json())
    assert [(r["series_id"], r["index"]) for r in rows] == [(s, i) for s in "ab" for i in range(45)]
    squares = []
    for k, series in enumerate("ab"):
        y = values[series]
        beta = np.linalg.solve(x.T @ x + penalty, x.T @ y)
        fitted = np.array([r["fitted"] for r in rows[45 * k:45 * (k + 1)]])
        assert np.max(np.abs(fitted - x @ beta)) < 1e-9
        squares.append((y - x @ beta) ** 2)
    rmse = json.loads(model.metadata_json())["residual_rmse"]
    assert rmse == pytest.approx(np.sqrt(np.mean(np.concatenate(squares))), abs=1e-9)


def test_history_rows_explain_every_training_row():
    y = series_y(30)
    y[12] = np.nan
    model = P(changepoints=3, weekly_fourier_order=2)
    model.fit(frame({"s": y}, allow_missing_targets=True))
    rows = records(model.history_components_json())
    assert [r["timestamp"] for r in rows] == [stamp(d) for d in range(30)]
    first = rows[0]
    assert first["trend_movement"] is None and first["fitted_movement"] is None
    assert first["component_scale"] == "prediction" and first["trend_adjustment_multiplier"] == 1
    assert first["trend_adjustment"] == 0 and first["adjusted_trend"] == first["trend"]
    assert rows[12]["actual"] is None and rows[12]["residual"] is None and rows[12]["fitted"] is not None
    for previous, row in zip(rows, rows[1:]):
        assert row["trend_movement"] == pytest.approx(row["trend"] - previous["trend"], abs=1e-12)
        assert row["fitted_movement"] == pytest.approx(row["fitted"] - previous["fitted"], abs=1e-12)
    for row in rows:
        if row["actual"] is not None:
            assert row["fitted"] + row["residual"] == pytest.approx(row["actual"], abs=1e-12)
        parts = row["components"]
        assert row["linear_predictor"] == pytest.approx(parts["trend_linear"] + parts["non_trend_total"], abs=1e-12)
        assert row["trend"] == pytest.approx(parts["trend_linear"], abs=1e-12)
    # The stored residuals are those of the observed rows, in order.
    observed = [r["residual"] for r in rows if r["actual"] is not None]
    assert np.allclose(observed, fitted_series(model, "s")["residuals"], rtol=0, atol=1e-9)


def test_history_components_of_unfitted_or_damaged_models_fail_with_a_message():
    with invalid("forecaster must be fitted before predict"):
        P().history_components_json()
    model = P(changepoints=2)
    model.fit(frame({"a": series_y(20), "b": series_y(20, seed=2)}))
    artifact = json.loads(model.to_json())
    del artifact["model"]["fitted"]["series"]["a"]
    with invalid("missing fitted piecewise linear seasonal state for series a"):
        P.from_json(json.dumps(artifact)).history_components_json()
    artifact = json.loads(model.to_json())
    artifact["model"]["fitted"]["series"]["b"]["coefficients"].pop()
    short = P.from_json(json.dumps(artifact))
    for call in (short.history_components_json, lambda: short.components_json(2)):
        with invalid("piecewise seasonal component decomposition received mismatched feature dimensions"):
            call()


def test_documents_too_large_to_hold_are_memory_errors():
    model = P(changepoints=0, quantile_levels=[0.5])
    model.fit(frame({"s": series_y(20)}))
    for call in (lambda: model.components_json(2 ** 62), lambda: model.quantiles_json(2 ** 62),
                 lambda: model.quantiles_json(2 ** 40, quantile_levels=[0.1, 0.2, 0.3])):
        with pytest.raises(MemoryError):
            call()


def test_documents_leave_the_object_unchanged():
    model = P(changepoints=2, quantile_levels=[0.2])
    model.fit(frame({"s": series_y(20)}))
    before = model.to_json()
    model.quantiles_json(3, quantile_levels=[0.7], uncertainty_samples=10, trend_adjustments={1: 2.0})
    model.components_json(3, future_regressors={}, trend_adjustments={1: 2.0})
    model.history_components_json()
    assert model.to_json() == before
    assert model.quantiles_json(2) == model.quantiles_json(2)
