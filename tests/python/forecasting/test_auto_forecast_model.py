"""AutoForecastModel: signature, constructor checks in order, the window rules of fit, gating into members,
the blended forecast against seasonal naive, metadata, a failed fit, hostile horizons, Ctrl-C and the
binding to the creating thread."""
import datetime
import inspect
import json
import math
import re
import threading

import numpy as np
import pytest

from zandrel import _native as z

Auto = z.AutoForecastModel
FAST = dict(n_estimators=12, learning_rate=0.3, max_depth=3, min_samples_leaf=2)

SIGNATURE = (
    "AutoForecastModel(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, "
    "rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, "
    "difference_lags=None, rolling_trend_windows=None, covariate_features=None, covariate_indicator_values=None, "
    "covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, "
    "elapsed_calendar_features=False, elapsed_calendar_periods=None, season_length=7, validation_window=None, "
    "validation_origin_count=2, objective=\"rmse_wape\", baseline_displacement_gain=0.03, "
    "hard_winner_relative_gain=0.05, min_blend_weight=0.15, max_blend_weight=0.85, max_direct_horizon=28, "
    "max_candidate_count=None, recursive=True, n_estimators=None, learning_rate=None, max_depth=None, "
    "min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode=\"level\", "
    "backend=\"cpu\")")

FITTED_KEYS = ["effective_lag_config", "horizon_weights", "members", "nonnegative_output", "series_weights",
               "validation_origin_count", "validation_scores", "validation_window", "weights"]


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def day(k):
    return (datetime.date(2024, 1, 1) + datetime.timedelta(days=k)).isoformat()


def frame(values_by_series, **flags):
    rows = [(s, day(k), float(v)) for s, values in values_by_series.items() for k, v in enumerate(values)]
    return z.ForecastFrame(rows, "D", **flags)


def weekly(n_series, length, seed=7, noise=1.0):
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    return {f"s{i:02d}": 50 + 2 * i + 0.2 * t + 8 * np.sin(2 * np.pi * t / 7 + i) + rng.normal(0, noise, length)
            for i in range(n_series)}


def meta(model):
    return json.loads(model.metadata_json())


def test_signature_registration_and_methods():
    assert "AutoForecastModel" + Auto.__text_signature__ == SIGNATURE
    assert len(inspect.signature(Auto).parameters) == 36
    assert str(inspect.signature(Auto.fit)) == "(self, /, frame)"
    assert str(inspect.signature(Auto.predict)) == "(self, /, horizon)"
    assert str(inspect.signature(Auto.metadata_json)) == "(self, /)"
    names = z.__all__
    assert names.index("AutoForecastModel") + 1 == names.index("ZandrelLagForecaster")


@pytest.mark.parametrize("kwargs, message", [
    (dict(recursive=False, season_length=0, objective="RMSE", target_mode="x"),
     "AutoForecastModel currently supports recursive=true only"),
    (dict(target_mode="levels", objective="RMSE"),
     "unknown ZandrelLagForecaster target_mode \"levels\"; expected 'level' or 'delta_from_last' or "
     "'seasonal_delta_<positive season length>'"),
    (dict(n_estimators=0, objective="RMSE"), "n_estimators must be positive"),
])
def test_binding_checks_come_first_without_prefix(kwargs, message):
    with plain(message):
        Auto(**kwargs)


@pytest.mark.parametrize("kwargs, message", [
    (dict(objective="RMSE", season_length=0),
     "unknown forecast objective \"RMSE\"; expected 'rmse', 'wape', or 'rmse_wape'"),
    (dict(season_length=0, validation_window=0), "auto forecast season_length must be positive"),
    (dict(validation_window=0, validation_origin_count=0), "auto forecast validation_window must be positive"),
    (dict(validation_origin_count=0, max_direct_horizon=0), "auto forecast validation_origin_count must be positive"),
    (dict(max_direct_horizon=0, max_candidate_count=0), "auto forecast max_direct_horizon must be positive"),
    (dict(baseline_displacement_gain=1.01), "auto forecast baseline_displacement_gain must be between 0 and 1"),
    (dict(baseline_displacement_gain=math.nan), "auto forecast baseline_displacement_gain must be between 0 and 1"),
    (dict(hard_winner_relative_gain=-0.1), "auto forecast hard_winner_relative_gain must be between 0 and 1"),
    (dict(min_blend_weight=0.9, max_blend_weight=0.5), "auto forecast blend weights must satisfy 0 <= min <= max <= 1"),
    (dict(max_blend_weight=math.inf), "auto forecast blend weights must satisfy 0 <= min <= max <= 1"),
    (dict(max_candidate_count=0), "auto forecast max_candidate_count must be positive"),
])
def test_core_checks_in_order(kwargs, message):
    with invalid(message):
        Auto(**kwargs)


def test_accepted_edges_and_objective_aliases():
    m = meta(Auto(min_blend_weight=0.0, max_blend_weight=1.0, baseline_displacement_gain=1.0,
                  hard_winner_relative_gain=0.0, objective="rmse+wape"))
    assert m["blend_bounds"] == {"max": 1.0, "min": 0.0}
    assert m["objective"] == "rmse_wape"
    assert meta(Auto(objective="rmse-wape"))["objective"] == "rmse_wape"
    assert meta(Auto(objective="wape"))["objective"] == "wape"
    # Neither the lag configuration nor the backend is looked at before fit.
    Auto(elapsed_calendar_features=True, elapsed_calendar_periods=[7, 14], backend="no_such_backend")
    with pytest.raises(TypeError, match="season_length"):
        Auto(season_length=None)
    with pytest.raises(TypeError, match="recursive"):
        Auto(recursive=1)


def test_unfitted_model():
    model = Auto(validation_window=3, season_length=12, max_direct_horizon=14)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with invalid("auto forecast model must be fitted"):
        model.predict(3)
    m = meta(model)
    for key in FITTED_KEYS:
        assert m[key] is None, key
    assert m["baseline"] == "zandrel_lag" and m["model"] == "zandrel_auto_forecast"
    assert m["series_weight_min_validation_points"] == 4
    assert (m["season_length"], m["max_direct_horizon"]) == (12, 14)
    assert list(m) == sorted(m)


@pytest.mark.parametrize("length, window", [(20, 4), (24, 4), (25, 5), (100, 8)])
def test_default_window_follows_the_shortest_series(length, window):
    model = Auto(max_candidate_count=1, **FAST)
    model.fit(frame({"a": weekly(1, length)["s00"], "b": weekly(1, length + 9, seed=2)["s00"]}))
    m = meta(model)
    assert m["validation_window"] == window
    assert sorted(m["horizon_weights"], key=int) == [str(h) for h in range(1, window + 1)]


def test_history_checks():
    series = weekly(2, 10)
    with invalid("auto forecast validation_window must be <= 6 to retain 4 training rows per series; got 7"):
        Auto(validation_window=7, **FAST).fit(frame(series))
    with invalid("auto forecast validation_origin_count must be <= 3 for validation_window=2 while retaining 4 "
                 "training rows per series; got 4"):
        Auto(validation_window=2, validation_origin_count=4, **FAST).fit(frame(series))
    short = {"a": series["s00"], "b": series["s01"][:4]}
    with invalid("auto forecast requires more than 4 rows per series for a real holdout; minimum history is 4"):
        Auto(**FAST).fit(frame(short))
    nan_frame = frame({"a": [1.0, math.nan, 3, 4, 5, 6]}, allow_missing_targets=True)
    with invalid("zandrel_auto_forecast requires observed finite targets; drop missing target rows or use a model "
                 "that supports allow_missing_targets"):
        Auto(**FAST).fit(nan_frame)


def test_one_candidate_is_the_only_member_and_its_rows_come_in_key_order():
    model = Auto(max_candidate_count=1, validation_window=3, objective="rmse", **FAST)
    model.fit(frame(weekly(3, 30)))
    m = meta(model)
    assert list(m["members"]) == ["zandrel_lag"]
    assert m["members"]["zandrel_lag"]["model"] == "zandrel_lag"
    assert m["weights"] == {"zandrel_lag": 1.0}
    assert set(m["series_weights"]) == {"s00", "s01", "s02"}
    rows = m["validation_scores"]
    keys = [(r["series_id"], r["horizon"]) for r in rows]
    assert keys == [(None, None), (None, 1), (None, 2), (None, 3), ("s00", None), ("s01", None), ("s02", None)]
    assert {(r["expert"], r["metric"]) for r in rows} == {("zandrel_lag", "rmse")}
    assert m["validation_window"] == 3 and m["validation_origin_count"] == 2
    assert m["nonnegative_output"] is True


def test_panel_beats_seasonal_naive_and_weights_are_convex():
    n, held = 84, 14
    series = weekly(40, n)
    model = Auto(**FAST)
    model.fit(frame({k: y[:n - held] for k, y in series.items()}))
    predictions = model.predict(held).predictions()
    assert len(predictions) == 40 * held and {p[3] for p in predictions} == {"zandrel_auto_forecast"}
    forecast = {}
    for s, ts, h, name, mean in predictions:
        forecast.setdefault(s, []).append(mean)
    errors = [np.asarray(forecast[k]) - y[n - held:] for k, y in series.items()]
    naive = [np.tile(y[n - held - 7:n - held], 2) - y[n - held:] for y in series.values()]
    assert np.mean(np.square(errors)) < np.mean(np.square(naive))
    m = meta(model)
    tables = [m["weights"], *m["horizon_weights"].values(), *m["series_weights"].values()]
    members = set(m["members"])
    for table in tables:
        assert math.isclose(sum(table.values()), 1.0, rel_tol=1e-9)
        assert set(table) <= members
        assert all(0.0 <= w <= 1.0 for w in table.values())
    assert members == set().union(*tables)
    assert {r["expert"] for r in m["validation_scores"]} >= members


def test_failed_fit_keeps_the_selection_and_candidate_failures_are_wrapped():
    model = Auto(max_candidate_count=2, **FAST)
    model.fit(frame(weekly(2, 30)))
    before, forecast = model.metadata_json(), model.predict(3).predictions()
    with invalid("auto forecast requires more than 4 rows per series for a real holdout; minimum history is 3"):
        model.fit(frame({"a": [1.0, 2.0, 3.0]}))
    assert model.metadata_json() == before and model.predict(3).predictions() == forecast
    broken = Auto(max_candidate_count=1, backend="no_such_backend", **FAST)
    with pytest.raises(ValueError, match="^" + re.escape(
            "invalid input: auto forecast candidate zandrel_lag failed validation: invalid input: unknown compute "
            "backend no_such_backend")):
        broken.fit(frame(weekly(2, 30)))
    assert meta(broken)["members"] is None


def test_hostile_horizon_is_a_memory_error():
    model = Auto(max_candidate_count=1, **FAST)
    model.fit(frame(weekly(1, 20)))
    with pytest.raises(MemoryError):
        model.predict(2**62)
    with pytest.raises(OverflowError):
        model.predict(-1)


def test_objects_stay_on_their_creating_thread():
    model = Auto(max_candidate_count=1, **FAST)
    data = frame(weekly(1, 20))
    model.fit(data)
    seen = {}

    def call(name, *args):
        try:
            getattr(model, name)(*args)
        except BaseException as e:  # the panic exception is not an Exception
            seen[name] = e

    for name, args in [("fit", (data,)), ("predict", (2,)), ("metadata_json", ())]:
        worker = threading.Thread(target=call, args=(name, *args))
        worker.start()
        worker.join()
        assert not isinstance(seen[name], Exception), name
        assert "_native::NativeAutoForecastModel is unsendable, but sent to another thread" in str(seen[name])
    # Nothing was left borrowed: the creating thread goes on using it.
    model.fit(data)
    assert len(model.predict(2).predictions()) == 2


def test_ctrl_c_stops_a_long_fit_and_keeps_the_model_unfitted():
    from isolated_run import assert_prints_ok

    script = '''
import json, os, subprocess
import numpy as np
import zandrel._native as z
rng = np.random.default_rng(0)
days = [str(np.datetime64("2020-01-01") + k) for k in range(200)]
rows = [(f"s{i}", days[k], float(v)) for i in range(400) for k, v in enumerate(50 + np.cumsum(rng.normal(size=200)))]
frame = z.ForecastFrame(rows, "D")
model = z.AutoForecastModel(n_estimators=400)
# thirteen candidates with four hundred rounds each on four hundred series take many seconds
subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
try:
    model.fit(frame)
except KeyboardInterrupt:
    assert json.loads(model.metadata_json())["members"] is None
    print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=120)
