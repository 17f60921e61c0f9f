"""NeuralPanelForecaster: the keyword configuration and its error order, the methods and their messages, the
forecast and in-sample decompositions, the quantile report, the saved state and what loading accepts, and
forecasts checked against values worked out by hand or with NumPy."""
import datetime
import inspect
import json
import os
import re
import threading

import numpy as np
import pytest

from zandrel import _native as z

F = z.NeuralPanelForecaster
START = datetime.datetime(2024, 1, 1)
DAY = datetime.timedelta(days=1)

SIGNATURE = (
    '(n_lags=8, n_forecasts=1, quantiles=None, trend="piecewise_linear", n_changepoints=10, '
    'changepoints_range=0.8, daily_fourier_order=0, weekly_fourier_order=0, yearly_fourier_order=0, '
    'custom_seasonalities=None, seasonality_mode="additive", events=None, event_mode="additive", '
    'future_regressors=None, lagged_regressors=None, ar_layers=None, lagged_reg_layers=None, '
    'trend_mode="global", seasonality_global_local="global", event_global_local="global", '
    'regressor_global_local="global", local_l2=0.0, seed=0, loss="smooth_l1", epochs=80, learning_rate=0.01, '
    'weight_decay=0.0, newer_sample_weight=False, backend=None)')


def exactly(kind, message):
    return pytest.raises(kind, match="^" + re.escape(message) + "$")


def invalid(message):
    return exactly(ValueError, "invalid input: " + message)


def stamp(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S")


def frame(values_by_series, covariates=None, **kwargs):
    rows, maps = [], []
    for series, values in values_by_series.items():
        for k, v in enumerate(values):
            rows.append((series, stamp(START + k * DAY), float(v)))
            maps.append(covariates(series, k) if covariates else {})
    return z.ForecastFrame(rows, "D", row_covariates=maps if covariates else None, **kwargs)


def config(model):
    return json.loads(model.to_json())["config"]


def predictions(model, horizon, known=None):
    result = model.predict(horizon) if known is None else model.predict_with_known_future(horizon, known)
    return {(r["series_id"], r["horizon"]): r["prediction"] for r in json.loads(result.to_json())["records"]}


# ---- the constructor


def test_signature_text_and_defaults():
    assert F.__text_signature__ == SIGNATURE
    assert str(inspect.signature(F)) == SIGNATURE.replace('"', "'")
    c = config(F())
    assert c["quantiles"] == [0.5]
    assert (c["trend"], c["seasonality_mode"], c["event_mode"], c["loss"]) == (
        "PiecewiseLinear", "Additive", "Additive", "SmoothL1")
    assert [c[k] for k in ("trend_mode", "seasonality_global_local", "event_global_local",
                           "regressor_global_local")] == ["Global"] * 4
    for key in ("custom_seasonalities", "custom_seasonality_conditions", "events", "future_regressors",
                "lagged_regressors"):
        assert c[key] == {}
    assert c["ar_layers"] == c["lagged_reg_layers"] == []
    assert (c["n_lags"], c["n_forecasts"], c["n_changepoints"], c["changepoints_range"], c["epochs"],
            c["learning_rate"], c["newer_sample_weight"]) == (8, 1, 10, 0.8, 80, 0.01, False)
    # None asks for the automatic choice among what this machine offers.
    assert c["backend"]["requested"] == "auto"
    assert c["backend"]["available"] == z.deep_available_backends_value()
    assert c["backend"]["selected"] in c["backend"]["available"]
    assert config(F(backend="CPU"))["backend"]["selected"] == "cpu"


@pytest.mark.parametrize("levels, stored", [
    (None, [0.5]),
    ([], [0.5]),
    ([0.9, 0.1, 0.1], [0.1, 0.5, 0.9]),
    ((0.25, 0.5), [0.25, 0.5]),
    (np.array([0.3000000000001, 0.3]), [0.3, 0.5]),  # equal at twelve decimals
])
def test_quantile_levels_are_normalised(levels, stored):
    assert config(F(quantiles=levels))["quantiles"] == stored


@pytest.mark.parametrize("kwargs, key, value", [
    (dict(trend="off"), "trend", "Off"),
    (dict(trend="none"), "trend", "Off"),
    (dict(trend="linear"), "trend", "PiecewiseLinear"),
    (dict(loss="huber"), "loss", "SmoothL1"),
    (dict(loss="l2"), "loss", "Mse"),
    (dict(loss="mse"), "loss", "Mse"),
    (dict(loss="l1"), "loss", "Mae"),
    (dict(loss="mae"), "loss", "Mae"),
    (dict(loss="pinball"), "loss", "Pinball"),
    (dict(loss="quantile"), "loss", "Pinball"),
    (dict(seasonality_mode="multiplicative"), "seasonality_mode", "Multiplicative"),
    (dict(event_mode="multiplicative"), "event_mode", "Multiplicative"),
    (dict(trend_mode="local"), "trend_mode", "Local"),
    (dict(seasonality_global_local="glocal"), "seasonality_global_local", "Glocal"),
    (dict(event_global_local="local"), "event_global_local", "Local"),
    (dict(regressor_global_local="glocal"), "regressor_global_local", "Glocal"),
    (dict(future_regressors={"b": "multiplicative", "a": "additive"}), "future_regressors",
     {"a": "Additive", "b": "Multiplicative"}),
    (dict(lagged_regressors={"x": 2}), "lagged_regressors", {"x": 2}),
    (dict(events={"sale": (3, -2, 3)}), "events", {"sale": [3, -2, 3]}),
    (dict(ar_layers=(4, 2), lagged_reg_layers=[3]), "ar_layers", [4, 2]),
    (dict(newer_sample_weight=np.bool_(True)), "newer_sample_weight", True),
    (dict(n_lags=0, seed=2**64 - 1), "seed", 2**64 - 1),
])
def test_names_and_values_reach_the_configuration(kwargs, key, value):
    assert config(F(**kwargs))[key] == value


def test_custom_seasonalities_keep_the_later_tuple_of_a_name():
    c = config(F(custom_seasonalities=[("month", 730.5, 3, None), ("week", 168, 2, "busy"),
                                       ("month", 700.0, 1, "quiet")]))
    assert c["custom_seasonalities"] == {"month": [700.0, 1], "week": [168.0, 2]}
    assert c["custom_seasonality_conditions"] == {"month": "quiet", "week": "busy"}


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(quantiles=[0.5, 1.0]), ValueError, "invalid argument: quantiles must be finite values in (0, 1)"),
    (dict(quantiles=[float("nan")]), ValueError, "invalid argument: quantiles must be finite values in (0, 1)"),
    # names are read in a fixed order, all before the numbers are checked
    (dict(future_regressors={"x": "Additive"}, trend="bad"), ValueError,
     "unknown NeuralPanel component mode Additive"),
    (dict(trend="bad", n_forecasts=0), ValueError, "unknown NeuralPanel trend mode bad"),
    (dict(trend="Off"), ValueError, "unknown NeuralPanel trend mode Off"),
    (dict(seasonality_mode="x", trend_mode="y"), ValueError, "unknown NeuralPanel component mode x"),
    (dict(event_mode="x", loss="y"), ValueError, "unknown NeuralPanel component mode x"),
    (dict(regressor_global_local="x", loss="y"), ValueError, "unknown NeuralPanel global/local mode x"),
    (dict(loss="hinge", backend="nope"), ValueError, "unknown NeuralPanel loss hinge"),
    (dict(backend="nope", n_forecasts=0), ValueError,
     "invalid argument: unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), "
     "metal, or webgpu"),
    # then the model's checks, in their order
    (dict(n_forecasts=0, epochs=0), ValueError, "invalid argument: n_forecasts must be positive"),
    (dict(changepoints_range=0.0), ValueError, "invalid argument: changepoints_range must be in (0, 1]"),
    (dict(local_l2=-1.0), ValueError, "invalid argument: local_l2 must be finite and non-negative"),
    (dict(epochs=0), ValueError, "invalid argument: epochs must be positive"),
    (dict(learning_rate=float("inf")), ValueError, "invalid argument: learning_rate must be finite and positive"),
    (dict(weight_decay=-0.1), ValueError, "invalid argument: weight_decay must be finite and non-negative"),
    (dict(ar_layers=[4, 0]), ValueError, "invalid argument: network layer sizes must be positive"),
    (dict(custom_seasonalities=[("", 24.0, 1, None)]), ValueError,
     "invalid argument: custom seasonality names must not be empty"),
    (dict(custom_seasonalities=[("m", 24.0, 0, None)]), ValueError,
     "invalid argument: custom seasonality 'm' must have positive period and order"),
    (dict(custom_seasonalities=[("m", 24.0, 1, "")]), ValueError,
     "invalid argument: custom seasonality 'm' condition name must not be empty"),
    (dict(lagged_regressors={"x": 0}), ValueError,
     "invalid argument: lagged regressors require non-empty names and positive lags"),
    # conversions, before any name is read
    (dict(custom_seasonalities=[("m", 24.0, 1)], trend="bad"), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (dict(custom_seasonalities=[["m", 24.0, 1, None]]), TypeError,
     "argument 'custom_seasonalities': 'list' object cannot be converted to 'PyTuple'"),
    (dict(n_lags=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(n_lags=2.0), TypeError, "argument 'n_lags': 'float' object cannot be interpreted as an integer"),
    (dict(trend=None), TypeError, "argument 'trend': 'NoneType' object cannot be converted to 'PyString'"),
    (dict(events={"e": "abc"}), TypeError, "argument 'events': a str cannot be taken as a list"),
    (dict(events={"e": [2**31]}), OverflowError, "out of range integral type conversion attempted"),
    (dict(future_regressors=[("x", "additive")]), TypeError,
     "argument 'future_regressors': 'list' object cannot be converted to 'PyDict'"),
    (dict(newer_sample_weight=1), TypeError,
     "argument 'newer_sample_weight': 'int' object cannot be converted to 'PyBool'"),
    (dict(quantiles="0.5"), TypeError, "argument 'quantiles': a str cannot be taken as a list"),
    (dict(colour=1), TypeError, "NeuralPanelForecaster.__new__() got an unexpected keyword argument 'colour'"),
])
def test_constructor_failures_in_their_order(kwargs, kind, message):
    with exactly(kind, message):
        F(**kwargs)


# ---- methods before a fit


def test_an_unfitted_model_refuses_every_forecast_horizon_first():
    m = F()
    for call in (lambda: m.predict(1), lambda: m.quantiles_json(1), lambda: m.quantiles_json(0),
                 lambda: m.components_json(1), m.history_components_json,
                 lambda: m.predict_with_known_future(1, frame({"a": [1.0]}))):
        with invalid("NeuralPanelForecaster must be fit before predict"):
            call()
    for call in (lambda: m.predict(0), lambda: m.components_json(0),
                 lambda: m.predict_with_known_future(0, frame({"a": [1.0]}))):
        with invalid("forecast horizon must be positive"):
            call()
    with exactly(OverflowError, "can't convert negative int to unsigned"):
        m.predict(-1)
    with exactly(TypeError, "argument 'horizon': 'float' object cannot be interpreted as an integer"):
        m.quantiles_json(1.0)
    with exactly(TypeError, "argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"):
        m.fit([])
    with exactly(TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'"):
        F.from_json(b"{}")


def test_a_new_model_saves_its_empty_state_and_loads_unfitted():
    m = F(n_lags=3, quantiles=[0.2])
    text = m.to_json()
    state = json.loads(text)
    assert list(state)[0] == "config" and list(state)[-1] == "train_cutoff" and len(state) == 31
    assert [state[k] for k in ("scaler", "frequency", "ar_net", "covar_net", "train_cutoff")] == [None] * 5
    loaded = F.from_json(text)
    assert type(loaded) is F and loaded.to_json() == text
    with invalid("NeuralPanelForecaster must be fit before predict"):
        loaded.predict(1)


def test_metadata_is_compact_and_the_other_texts_are_indented():
    m = F(n_lags=2, backend="cpu")
    assert "\n" not in m.metadata_json() and json.loads(m.metadata_json())["model"] == "neural_panel"
    assert m.to_json().startswith('{\n  "config": {\n    "n_lags": 2,')
    m.fit(frame({"a": [1.0, 2.0, 3.0, 4.0]}))
    for text in (m.to_json(), m.quantiles_json(1), m.components_json(1), m.history_components_json()):
        assert text.startswith('{\n  "') and "\n    " in text


# ---- forecasts against values worked out independently


def test_a_constant_panel_without_lags_forecasts_the_panel_mean_or_each_series_mean():
    data = frame({"a": [5.0] * 20, "b": [7.0] * 20})
    shared = F(n_lags=0, trend="off", backend="cpu")
    shared.fit(data)
    assert predictions(shared, 2) == pytest.approx({("a", 1): 6.0, ("a", 2): 6.0, ("b", 1): 6.0, ("b", 2): 6.0},
                                                   abs=1e-9)
    local = F(n_lags=0, trend="off", trend_mode="local", backend="cpu")
    local.fit(data)
    assert predictions(local, 1) == pytest.approx({("a", 1): 5.0, ("b", 1): 7.0}, abs=1e-5)


def test_a_straight_line_gives_the_trend_at_forecast_positions_one_to_h():
    # The forecast reads the trend at position h (not at the series' end): for y = 2 + t / 2 that is 2 + h / 2.
    m = F(n_lags=0, n_changepoints=0, backend="cpu")
    m.fit(frame({"a": [2 + 0.5 * t for t in range(30)]}))
    assert predictions(m, 3) == pytest.approx({("a", 1): 2.5, ("a", 2): 3.0, ("a", 3): 3.5}, abs=1e-4)


def test_a_weekly_panel_beats_the_seasonal_naive_forecast():
    # Default lags and changepoints: the networks learn only what the weekly terms leave, so the season is not
    # counted twice in the forecast.
    rng = np.random.default_rng(0)
    n, week = 365, 7
    values = {f"s{i:02d}": 10 + 2 * np.sin(2 * np.pi * np.arange(n + week) / week) + rng.normal(0, 0.3, n + week)
              for i in range(20)}
    m = F(trend="off", weekly_fourier_order=3)
    m.fit(frame({s: v[:n] for s, v in values.items()}))
    forecast = predictions(m, week)
    mae = np.mean([abs(forecast[(s, h)] - v[n + h - 1]) for s, v in values.items() for h in range(1, week + 1)])
    naive = np.mean([abs(v[n - week + h - 1] - v[n + h - 1]) for v in values.values() for h in range(1, week + 1)])
    assert mae < 0.9 * naive


def fitted_model(**kwargs):
    settings = dict(n_lags=3, n_forecasts=2, quantiles=[0.1, 0.9], weekly_fourier_order=1, epochs=5,
                    ar_layers=[4], backend="cpu")
    settings.update(kwargs)
    m = F(**settings)
    t = np.arange(40)
    m.fit(frame({"a": 3 + np.sin(t), "b": 5 + 0.1 * t}))
    return m


def test_components_add_up_to_the_forecast_and_the_quantiles():
    m = fitted_model()
    report = json.loads(m.components_json(4))
    assert report["quantile_levels"] == [0.1, 0.5, 0.9]
    quantiles = json.loads(m.quantiles_json(4))
    forecast = predictions(m, 4)
    assert list(report["series"]) == ["a", "b"]
    for series, rows in report["series"].items():
        assert [r["horizon"] for r in rows] == [1, 2, 3, 4]
        for r in rows:
            parts = (r["trend"] + r["additive_total"] + r["multiplicative_total"] + r["ar_component"]
                     + r["lagged_regressor_component"])
            assert parts == pytest.approx(r["prediction"], abs=1e-9)
            assert r["additive_total"] == pytest.approx(sum(r["feature_contributions"]["additive"].values()))
            assert sorted(r["feature_contributions"]["additive"]) == [
                "seasonality:weekly:cos:1", "seasonality:weekly:sin:1"]
            assert r["quantiles"][1] == r["prediction"]
            assert r["quantiles"] == sorted(r["quantiles"])
            assert r["timestamp"] == stamp(START + (39 + r["horizon"]) * DAY)
        # the networks forecast n_forecasts steps; past them the report carries no network part
        assert [r["ar_component"] == 0 for r in rows] == [False, False, True, True]
        # within n_forecasts the report and the forecast agree
        for r in rows[:2]:
            assert r["prediction"] == pytest.approx(forecast[(series, r["horizon"])], abs=1e-9)
            assert r["quantiles"] == pytest.approx(quantiles["series"][series][r["horizon"] - 1], abs=1e-9)


def test_history_rows_explain_every_fitted_row():
    m = fitted_model()
    report = json.loads(m.history_components_json())
    t = np.arange(40)
    for series, actual in (("a", 3 + np.sin(t)), ("b", 5 + 0.1 * t)):
        rows = report["series"][series]
        assert [r["index"] for r in rows] == list(range(40))
        assert all(r["series_id"] == series for r in rows)
        for r in rows:
            assert r["actual"] == pytest.approx(actual[r["index"]], abs=1e-12)
            assert r["residual"] == pytest.approx(r["actual"] - r["prediction"], abs=1e-12)
            assert r["fitted"] == r["prediction"]
            parts = (r["trend"] + r["additive_total"] + r["multiplicative_total"] + r["ar_component"]
                     + r["lagged_regressor_component"])
            assert parts == pytest.approx(r["fitted"], abs=1e-9)
        assert [r["ar_component"] for r in rows[:3]] == [0.0, 0.0, 0.0]
        assert all(r["ar_component"] != 0.0 for r in rows[3:])


def test_quantiles_json_with_horizon_zero_lists_every_series_empty():
    assert json.loads(fitted_model().quantiles_json(0))["series"] == {"a": [], "b": []}


def test_hostile_horizons_are_refused_before_any_row_is_built():
    # 300 hourly series: a horizon the calendar still reaches is past any memory over all of them
    hours = ["2024-01-01T%02d:00:00" % h for h in range(3)]
    m = F(n_lags=0, backend="cpu")
    m.fit(z.ForecastFrame([(f"s{s}", t, float(s)) for s in range(300) for t in hours], "H"))
    for call in (m.predict, m.components_json, m.quantiles_json):
        with invalid("forecast horizon is too large"):
            call(2**31)
        with invalid("forecast timestamp overflow"):
            call(2**31 - 1)
        with pytest.raises(MemoryError, match="^cannot allocate 21000000000 elements of "):
            call(70_000_000)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer holds freed memory in quarantine, so resident size says nothing here")
def test_a_changepoint_count_whose_trend_system_cannot_be_held_is_refused_before_any_design_row():
    # 2e7 changepoints fit in memory, the 4e14 entries of their system do not. The refusal used to come only
    # after a design row of 2e7 values per frame row (7.7 GB for these 48 rows) had been laid out.
    from isolated_run import assert_prints_ok
    code = """
import zandrel._native as z
rows = [(f"o{i}:d{i}", f"2024-01-{d:02d}", float(d % 5 + i)) for i in range(4) for d in range(1, 13)]
for cls in (z.NeuralPanelForecaster, z.LaneNeuralPanelForecaster):
    m = cls(n_changepoints=2 * 10**7, epochs=3)
    before = m.to_json() if cls is z.NeuralPanelForecaster else m.metadata_json()
    try:
        m.fit(z.ForecastFrame(rows, "D"))
    except MemoryError as e:
        assert e.args == ("cannot allocate 400000080000004 elements of 8 bytes: more than the memory of this "
                          "machine",), e.args
    else:
        raise SystemExit("fitted")
    assert (m.to_json() if cls is z.NeuralPanelForecaster else m.metadata_json()) == before
with open("/proc/self/status") as f:
    peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
assert peak_kb < 1 << 20, peak_kb
print("ok")
"""
    assert_prints_ok(code, timeout=120)


def test_known_future_covariates_feed_a_future_regressor():
    data = frame({"a": [1.0 + (k % 2) for k in range(12)]}, covariates=lambda s, k: {"promo": float(k % 2)})
    m = F(n_lags=0, trend="off", future_regressors={"promo": "additive"}, backend="cpu")
    m.fit(data)
    needs = "future regressor 'promo' requires known future covariates for prediction"
    with invalid(needs):
        m.predict(1)
    with invalid(needs):
        m.components_json(1, None)
    future = z.ForecastFrame([("a", stamp(START + 12 * DAY), 0.0), ("a", stamp(START + 13 * DAY), 0.0)], "D",
                             row_covariates=[{"promo": 0.0}, {"promo": 1.0}])
    # the panel is 1 + promo exactly, so the forecast is worked out by hand (up to the ridge's light shrinkage)
    assert predictions(m, 2, future) == pytest.approx({("a", 1): 1.0, ("a", 2): 2.0}, abs=2e-3)
    rows = json.loads(m.components_json(2, frame=future))["series"]["a"]
    assert [r["prediction"] for r in rows] == pytest.approx([1.0, 2.0], abs=2e-3)
    assert rows[1]["feature_contributions"]["additive"]["promo"] == pytest.approx(1.0, abs=2e-3)


# ---- the feature coefficients


def regressor_panel(names, n=120, h=5):
    """Three series of y = 20 + 5 x1, x1 = sin(k / 5) plus a little noise, with the near-copies x2 = x1 + 0.05 e
    and x3 = x1 - 0.05 e; the history (n rows), the known future (h rows) and the true future values."""
    rng = np.random.default_rng(0)
    rows, maps, future_rows, future_maps, truth = [], [], [], [], {}
    for series in ("a", "b", "c"):
        x1 = np.sin(np.arange(n + h) / 5) + rng.normal(0, 0.1, n + h)
        e = rng.normal(0, 1, n + h)
        values = {"x1": x1, "x2": x1 + 0.05 * e, "x3": x1 - 0.05 * e}
        for k in range(n + h):
            at, covariates = stamp(START + k * DAY), {name: float(values[name][k]) for name in names}
            if k < n:
                rows.append((series, at, 20 + 5 * x1[k]))
                maps.append(covariates)
            else:
                future_rows.append((series, at, 0.0))
                future_maps.append(covariates)
                truth[(series, k - n + 1)] = 20 + 5 * x1[k]
    return (z.ForecastFrame(rows, "D", row_covariates=maps),
            z.ForecastFrame(future_rows, "D", row_covariates=future_maps), truth)


def test_near_copies_of_a_regressor_share_its_coefficient():
    # Fitted one by one, each copy took the whole effect and the forecast counted it three times (MAE 0.76
    # against 5.31 here); fitted jointly they explain it once.
    errors = {}
    for names in (["x1"], ["x1", "x2", "x3"]):
        history, future, truth = regressor_panel(names)
        m = F(n_lags=0, trend="off", future_regressors={name: "additive" for name in names}, backend="cpu")
        m.fit(history)
        forecast = predictions(m, 5, future)
        errors[len(names)] = np.mean([abs(forecast[key] - value) for key, value in truth.items()])
    assert errors[1] < 1.0
    assert abs(errors[3] - errors[1]) <= 0.1 * errors[1], errors


def coefficient_fit(covariates, **kwargs):
    """A fit without lags or trend over three series, so every row is a step at T = the stored intercept."""
    settings = dict(n_lags=0, trend="off", epochs=1, backend="cpu")
    settings.update(kwargs)
    m = F(**settings)
    t = np.arange(30)
    values = {s: 3 + np.sin(t / 3 + i) + 0.1 * t * (i - 1) for i, s in enumerate(("a", "b", "c"))}
    m.fit(frame(values, covariates=covariates))
    state = json.loads(m.to_json())
    scaler = state["scaler"]
    trend = state["global_trend_coefficients"][0]
    steps = {s: [((v - scaler["mean"]) / scaler["scale"], covariates(s, k)) for k, v in enumerate(vs)]
             for s, vs in values.items()}
    return state, trend, steps


def test_coefficients_solve_the_ridge_normal_equations_jointly():
    # x and y are correlated; m is multiplicative, so it enters as m * T.
    def covariates(series, k):
        x = np.sin(k / 4 + ord(series))
        return {"x": x, "y": 0.8 * x + 0.3 * np.cos(k), "m": 1 + 0.5 * np.sin(k / 7)}
    names = ["m", "x", "y"]
    state, trend, steps = coefficient_fit(
        covariates, future_regressors={"x": "additive", "y": "additive", "m": "multiplicative"},
        regressor_global_local="glocal", local_l2=0.5)

    def design(rows):
        return np.array([[c[n] * (trend if n == "m" else 1.0) for n in names] for _, c in rows])

    every = [row for rows in steps.values() for row in rows]
    x, r = design(every), np.array([y for y, _ in every]) - trend
    expected = np.linalg.solve(x.T @ x + 1e-6 * np.eye(3), x.T @ r)
    assert [state["feature_weights"][n] for n in names] == pytest.approx(expected, abs=1e-9)
    # Fitted apart, the correlated pair would be far off: the joint answer is what is stored.
    apart = (x.T @ r) / ((x * x).sum(axis=0) + 1e-6)
    assert np.max(np.abs(apart - expected)) > 0.1
    # Local: per series, on what the global coefficients leave, with local_l2 + 1e-6 on the diagonal.
    for series, rows in steps.items():
        xs = design(rows)
        residual = np.array([y for y, _ in rows]) - trend - xs @ expected
        local = np.linalg.solve(xs.T @ xs + (0.5 + 1e-6) * np.eye(3), xs.T @ residual)
        assert [state["local_feature_weights"][series][n] for n in names] == pytest.approx(local, abs=1e-9)
        assert state["local_feature_weight_values"][series] == [
            state["local_feature_weights"][series][n] for n in state["feature_schema"]]


def test_a_single_feature_keeps_the_plain_ratio():
    # One feature: xy / (xx + 1e-6) to the last bit, globally and (with local_l2 added first) per series.
    state, trend, steps = coefficient_fit(lambda s, k: {"x": float((k * 7 + ord(s)) % 5) - 1.5},
                                          future_regressors={"x": "additive"}, regressor_global_local="local",
                                          local_l2=0.25)
    xy = xx = 0.0
    for rows in steps.values():
        for y, c in rows:
            xy += (y - trend) * c["x"]
            xx += c["x"] * c["x"]
    weight = xy / (xx + 1e-6)
    assert state["feature_weights"] == {"x": weight}
    for series, rows in steps.items():
        xy = xx = 0.0
        for y, c in rows:
            residual = y - trend - c["x"] * weight
            xy += residual * c["x"]
            xx += c["x"] * c["x"]
        assert state["local_feature_weights"][series] == {"x": xy / (xx + 0.25 + 1e-6)}


def test_a_feature_count_whose_system_cannot_be_held_is_a_memory_error():
    # 2**21 features: each row holds them (16 MiB), their normal equations (2**42 entries) no machine does.
    m = F(n_lags=0, trend="off", yearly_fourier_order=2**20, backend="cpu")
    before = m.to_json()
    with pytest.raises(MemoryError, match="^cannot allocate 4398046511104 elements of 8 bytes"):
        m.fit(frame({"a": [1.0, 2.0, 3.0]}))
    assert m.to_json() == before


def test_a_failed_refit_leaves_the_model_as_it_was():
    m = fitted_model()
    before = m.to_json()
    with pytest.raises(ValueError, match="^invalid input: "):
        m.fit(frame({"a": [1.0, float("nan")]}, allow_missing_targets=True))
    assert m.to_json() == before


def test_calls_meeting_a_running_fit_fail_at_once():
    m = F(n_lags=8, epochs=20_000, backend="cpu")
    data = frame({f"s{i}": [float(d % 5) for d in range(200)] for i in range(4)})
    fitting = threading.Thread(target=m.fit, args=(data,))
    fitting.start()
    while True:  # until the fit holds the model; before that the model is merely unfitted
        try:
            m.predict(1)
        except ValueError:
            assert fitting.is_alive()
            continue
        except RuntimeError as error:
            assert error.args == ("Already mutably borrowed",)
            break
        pytest.fail("the fit ended before any call met it")
    with exactly(RuntimeError, "Already borrowed"):
        m.fit(data)
    fitting.join()
    assert json.loads(m.quantiles_json(1))["series"].keys() == {"s0", "s1", "s2", "s3"}


# ---- the saved state


def test_a_fitted_model_round_trips_through_its_text():
    m = fitted_model()
    loaded = F.from_json(m.to_json())
    assert loaded.to_json() == m.to_json()
    assert loaded.predict(3).to_json() == m.predict(3).to_json()
    assert loaded.quantiles_json(3) == m.quantiles_json(3)
    assert loaded.components_json(3) == m.components_json(3)
    assert loaded.history_components_json() == m.history_components_json()
    assert loaded.metadata_json() == m.metadata_json()
    # the array form holds the same values in key order
    state = json.loads(m.to_json())
    assert F.from_json(json.dumps(list(state.values()))).to_json() == m.to_json()


def test_a_fit_without_lags_keeps_one_tail_value_and_loads_again():
    m = F(n_lags=0, trend="off", epochs=2, backend="cpu")
    m.fit(frame({"a": [1.0, 2.0, 3.0, 4.0], "b": [5.0, 6.0, 7.0, 9.0]}))
    assert {k: len(v) for k, v in json.loads(m.to_json())["target_tails"].items()} == {"a": 1, "b": 1}
    loaded = F.from_json(m.to_json())
    assert loaded.to_json() == m.to_json()
    assert loaded.predict(2).to_json() == m.predict(2).to_json()


def quantile_state(levels, median):
    """An unfitted state made fitted by hand: no trend, features or networks, so every forecast is the median."""
    state = json.loads(F(quantiles=levels, trend="off", n_lags=0).to_json())
    state.update(scaler={"mean": median, "scale": 1.0}, frequency="daily", series_ids=["a"],
                 last_rows={"a": {"series_id": "a", "timestamp": "2024-01-01T00:00:00.25", "target": 0.0,
                                  "covariates": {}}})
    return state


@pytest.mark.parametrize("levels, median, expected", [
    # no residual order: the fixed spread |level - 0.5| * max(|median|, 1) / 10
    ([0.1, 0.5, 0.9], 10.0, [9.6, 10.0, 10.4]),
    ([0.1, 0.5, 0.9], 0.5, [0.46, 0.5, 0.54]),
    ([0.25, 0.5], -20.0, [-20.5, -20.0]),
    ([0.5], 3.0, [3.0]),
])
def test_quantiles_of_the_fixed_spread(levels, median, expected):
    m = F.from_json(json.dumps(quantile_state(levels, median)))
    assert json.loads(m.quantiles_json(2))["series"]["a"] == [pytest.approx(expected)] * 2
    rows = json.loads(m.components_json(1))["series"]["a"]
    assert rows[0]["quantiles"] == pytest.approx(expected)
    assert rows[0]["median_scaled"] == 0.0 and rows[0]["prediction"] == median
    assert rows[0]["timestamp"] == "2024-01-02T00:00:00.250"


@pytest.mark.parametrize("value, message", [
    ("5.0", "invalid type: floating point `5.0`, expected usize"),
    ("-0", "invalid type: floating point `-0.0`, expected usize"),
    ("-1", "invalid value: integer `-1`, expected usize"),
    ("18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected usize"),
    ("18446744073709551615", None),
])
def test_counts_in_the_state(value, message):
    state = json.loads(F().to_json())
    state["series_lengths"] = "COUNT"
    text = json.dumps(state).replace('"COUNT"', '{"a": %s}' % value)
    if message is None:
        assert json.loads(F.from_json(text).to_json())["series_lengths"] == {"a": 2**64 - 1}
        return
    with pytest.raises(ValueError, match="^" + re.escape("serialization error: " + message) + " at line 1 "):
        F.from_json(text)


def read_error(text):
    with pytest.raises(ValueError) as info:
        F.from_json(text)
    return re.sub(r" at line \d+ column \d+$", "", str(info.value))


def test_reading_rules_of_the_state():
    state = json.loads(F().to_json())
    settings = list(state["config"].values())
    with_config = lambda c: json.dumps(dict(state, config=c))  # noqa: E731
    # a configuration array may leave off its backend (automatic) but not the two modes before it alone
    assert json.loads(F.from_json(with_config(settings[:29])).to_json())["config"]["backend"]["requested"] == "auto"
    assert read_error(with_config(settings[:21])) == (
        "serialization error: invalid length 22, expected struct NeuralPanelConfig with 30 elements")
    values = list(state.values())
    for length, reported in ((30, 30), (4, 5), (18, 24), (26, 30)):
        assert read_error(json.dumps(values[:length])) == (
            f"serialization error: invalid length {reported}, expected struct NeuralPanelForecaster with 31 elements")
    assert read_error(json.dumps(values + [1])) == "serialization error: trailing characters"
    missing = dict(state)
    del missing["config"], missing["feature_schema"]
    assert read_error(json.dumps(missing)) == "serialization error: missing field `config`"
    assert read_error(json.dumps(dict(state, fitted_rows=None))) == (
        "serialization error: invalid type: null, expected a map")
    assert read_error('{"config": %s, "config": 1}' % json.dumps(state["config"])) == (
        "serialization error: duplicate field `config`")
    # maps keep the later of a repeated key; enumerations also read in their one-member object form
    text = json.dumps(dict(state, local_levels="MAP", frequency={"weekly": None},
                           config=dict(state["config"], trend={"Off": None})))
    loaded = json.loads(F.from_json(text.replace('"MAP"', '{"b": 1, "a": 2, "b": 3}')).to_json())
    assert loaded["local_levels"] == {"a": 2.0, "b": 3.0}
    assert loaded["frequency"] == "weekly" and loaded["config"]["trend"] == "Off"
    # unknown members are skipped, absent optional and defaulted members take their empty values
    lean = {k: state[k] for k in ("config", "last_rows", "series_ids", "global_level", "global_slope",
                                  "local_levels", "local_slopes", "ar_weights", "covariate_weights",
                                  "future_regressor_weights", "feature_schema")}
    lean["version"] = [1, {"x": None}]
    assert F.from_json(" " + json.dumps(lean) + "\n").to_json() == F().to_json()


@pytest.mark.parametrize("change, message", [
    (lambda s: s["config"].update(quantiles=[]), "config quantiles must be distinct ascending levels including 0.5"),
    (lambda s: s["config"].update(n_forecasts=0), "invalid config: n_forecasts must be positive"),
    (lambda s: s["config"].update(quantiles=[0.9, 0.5, 0.1]),
     "config quantiles must be distinct ascending levels including 0.5"),
    (lambda s: s["config"].update(quantiles=[0.1, 0.9]),
     "config quantiles must be distinct ascending levels including 0.5"),
    (lambda s: s["ar_net"]["layers"][0]["weights"][0].pop(), "ar_net does not match the configuration"),
    (lambda s: s["ar_net"].update(output_width=1), "ar_net does not match the configuration"),
    (lambda s: s["config"].update(n_lags=2), "ar_net does not match the configuration"),
    (lambda s: s.update(ar_net=None, target_tails={"a": [0.0] * 4}),
     "target tail of series 'a' is longer than max(n_lags, 1)"),
    (lambda s: s.update(ar_net=None, target_tails={"a": [0.0] * 2}, config=dict(s["config"], n_lags=0)),
     "target tail of series 'a' is longer than max(n_lags, 1)"),
    (lambda s: s.update(covariate_weights={"x": 1.0}), "covariate weight 'x' names no configured lagged regressor"),
    (lambda s: s.update(future_regressor_weights={"x": 1.0}),
     "future regressor weight 'x' names no configured future regressor"),
])
def test_a_state_no_configuration_can_hold_is_refused(change, message):
    state = json.loads(fitted_model().to_json())
    change(state)
    with exactly(ValueError, "serialization error: " + message):
        F.from_json(json.dumps(state))
