"""ZandrelLagForecaster: option defaults and checks, the calendar and target-mode options, fit and recursive
forecasts (values worked out from the data), known future covariates, metadata, backends and threads."""
import datetime
import inspect
import json
import math
import re
import threading

import pytest

from zandrel import _native as z

Lag = z.ZandrelLagForecaster
FAST = dict(n_estimators=20, learning_rate=0.3, max_depth=3, min_samples_leaf=2)


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def day(k):
    return (datetime.date(2024, 1, 1) + datetime.timedelta(days=k)).isoformat()


def frame(values_by_series, covariates=None):
    rows, row_covariates = [], []
    for series, values in values_by_series.items():
        for k, v in enumerate(values):
            rows.append((series, day(k), v))
            if covariates is not None:
                row_covariates.append(covariates[series][k])
    if covariates is None:
        return z.ForecastFrame(rows, "D")
    return z.ForecastFrame(rows, "D", row_covariates=row_covariates)


def metadata(model):
    return json.loads(model.metadata_json())


def test_class_shape():
    sig = inspect.signature(Lag)
    assert len(sig.parameters) == 27
    assert list(sig.parameters)[-3:] == ["trend_features", "target_mode", "backend"]
    assert sig.parameters["target_mode"].default == "level"
    assert str(inspect.signature(Lag.fit)) == "(self, /, frame)"
    assert str(inspect.signature(Lag.predict)) == "(self, /, horizon)"
    assert str(inspect.signature(Lag.predict_with_known_future)) == "(self, /, horizon, frame)"
    assert str(inspect.signature(Lag.metadata_json)) == "(self, /)"


def test_defaults():
    text = Lag().metadata_json()
    assert text.startswith('{"backend":{"available":[')
    assert '"requested":"cpu","selected":"cpu"},"booster_config":{' in text
    meta = json.loads(text)
    assert sorted(meta) == ["backend", "booster_config", "feature_names", "lag_config", "model",
                            "sample_weight_mode", "target_mode"]
    config = meta["lag_config"]
    assert config["lags"] == [1, 7, 14]
    for key in ("rolling_mean_windows", "rolling_std_windows", "rolling_min_windows", "rolling_max_windows",
                "rolling_trend_windows"):
        assert config[key] == [7, 28], key
    assert config["difference_lags"] == [1, 7, 14]
    assert config["calendar_features"] == ["DayOfWeek", "Month", "Day"]
    assert config["partial_rolling_mean_windows"] == [] and config["ewm_alpha_percents"] == []
    assert config["covariate_indicator_values"] == {} and config["covariate_calendar_interactions"] is False
    assert meta["model"] == "zandrel_lag"
    assert meta["target_mode"] == "level" and meta["sample_weight_mode"] == "uniform"
    assert meta["backend"]["requested"] == "cpu" and meta["backend"]["selected"] == "cpu"
    booster = meta["booster_config"]
    assert (booster["n_estimators"], booster["learning_rate"], booster["max_depth"], booster["min_samples_leaf"],
            booster["min_gain"]) == (100, 0.05, 4, 20, 1e-8)
    assert meta["feature_names"] == [
        "target_lag_1", "target_lag_7", "target_lag_14", "target_roll_mean_7", "target_roll_mean_28",
        "target_roll_std_7", "target_roll_std_28", "target_roll_min_7", "target_roll_min_28", "target_roll_max_7",
        "target_roll_max_28", "target_delta_lag_1", "target_delta_lag_7", "target_delta_lag_14",
        "target_roll_trend_7", "target_roll_trend_28", "calendar_day_of_week", "calendar_month", "calendar_day"]


@pytest.mark.parametrize("options, expected", [
    (dict(trend_features=False), dict(difference_lags=[], rolling_trend_windows=[])),
    (dict(trend_features=False, difference_lags=[2], rolling_trend_windows=[3]),
     dict(difference_lags=[2], rolling_trend_windows=[3])),
    (dict(lags=[1, 3], rolling_windows=[1, 5, 1]), dict(difference_lags=[1, 3], rolling_trend_windows=[5])),
    (dict(lags=[]), dict(lags=[], difference_lags=[])),
    (dict(calendar_features=False, rich_calendar_features=True), dict(calendar_features=[])),
    (dict(elapsed_calendar_periods=[7]), dict(calendar_features=["DayOfWeek", "Month", "Day"])),
    (dict(elapsed_calendar_features=True, rich_calendar_features=True, elapsed_calendar_periods=[0, 1, 7, 7]),
     dict(calendar_features=["ElapsedIndex", {"ElapsedPhase": 7}])),
    (dict(rich_calendar_features=True),
     dict(calendar_features=["DayOfWeek", "Month", "Day", "DayOfWeekSin", "DayOfWeekCos", "MonthSin", "MonthCos",
                             "DaySin", "DayCos", "MonthStart", "MonthMiddle", "MonthEnd", "DayOfYear",
                             "ElapsedIndex"])),
    (dict(covariate_features=["price"], covariate_indicator_values={"promo": [1, 0.5]}, ewm_alpha_percents=[30]),
     dict(covariate_features=["price"], covariate_indicator_values={"promo": [1.0, 0.5]}, ewm_alpha_percents=[30])),
])
def test_lag_configuration_from_options(options, expected):
    config = metadata(Lag(**options))["lag_config"]
    for key, value in expected.items():
        assert config[key] == value, key


def test_feature_names_of_covariates_and_ewm():
    names = metadata(Lag(lags=[1], rolling_windows=[], rolling_std_windows=[], rolling_min_windows=[],
                         rolling_max_windows=[], trend_features=False, ewm_alpha_percents=[30],
                         covariate_features=["price"], covariate_indicator_values={"promo": [1, -0.5]},
                         covariate_calendar_interactions=True, elapsed_calendar_features=True))["feature_names"]
    assert names == ["target_lag_1", "target_ewm_alpha_030", "calendar_elapsed_index", "covariate_price",
                     "covariate_promo_is_1", "covariate_promo_is_neg0p500000",
                     "covariate_price_x_calendar_elapsed_index", "covariate_promo_is_1_x_calendar_elapsed_index",
                     "covariate_promo_is_neg0p500000_x_calendar_elapsed_index"]


@pytest.mark.parametrize("options, raises", [
    (dict(recursive=False, prediction_interval_levels=[2.0]),
     plain("ZandrelLagForecaster currently supports recursive=true only")),
    (dict(prediction_interval_levels=[0.0]), plain("prediction interval levels must be finite values between 0 and 1")),
    (dict(prediction_interval_levels=[1.0]), plain("prediction interval levels must be finite values between 0 and 1")),
    (dict(prediction_interval_levels=[-0.5]), plain("prediction interval levels must be finite values between 0 and 1")),
    (dict(prediction_interval_levels=[0.5, math.nan]),
     plain("prediction interval levels must be finite values between 0 and 1")),
    (dict(ewm_alpha_percents=[0]), invalid("EWM alpha percents must be in 1..=100")),
    (dict(ewm_alpha_percents=[101]), invalid("EWM alpha percents must be in 1..=100")),
    (dict(elapsed_calendar_features=True, elapsed_calendar_periods=[7, 14]),
     invalid("at most one elapsed calendar phase period is supported")),
    (dict(lags=[], rolling_windows=[], rolling_std_windows=[], rolling_min_windows=[], rolling_max_windows=[],
          calendar_features=False), invalid("lag feature config must contain at least one feature")),
    (dict(lags=[0]), invalid("target lags must be positive")),
    (dict(rolling_trend_windows=[1]), invalid("rolling trend windows must be at least 2")),
    (dict(covariate_features=["a", "a"]), invalid("covariate feature names must be unique")),
    (dict(covariate_indicator_values={"promo": []}), invalid("covariate indicator promo must include at least one value")),
    (dict(n_estimators=0), plain("n_estimators must be positive")),
    (dict(learning_rate=0.0), plain("learning_rate must be positive and finite")),
    (dict(learning_rate=math.nan), plain("learning_rate must be positive and finite")),
    (dict(min_samples_leaf=0), plain("min_samples_leaf must be positive")),
    (dict(min_gain=-1.0), plain("min_gain must be finite and non-negative")),
    (dict(splitters=["bogus"], n_estimators=0),
     plain("unknown splitter \"bogus\"; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', "
           "'gaussian_2d', 'periodic_time', or 'sparse_set'")),
    (dict(target_mode="seasonal_delta_0"), plain("seasonal_delta target_mode requires a positive season length")),
    (dict(target_mode="seasonal_delta_"),
     plain('seasonal_delta target_mode requires a positive integer season length, got ""')),
    (dict(target_mode="seasonal_delta_-7"),
     plain('seasonal_delta target_mode requires a positive integer season length, got "-7"')),
    (dict(target_mode="seasonal_delta:7d"),
     plain('seasonal_delta target_mode requires a positive integer season length, got "7d"')),
    (dict(target_mode="seasonal_delta_99999999999999999999"),
     plain('seasonal_delta target_mode requires a positive integer season length, got "99999999999999999999"')),
    (dict(target_mode="Level"),
     plain("unknown ZandrelLagForecaster target_mode \"Level\"; expected 'level' or 'delta_from_last' or "
           "'seasonal_delta_<positive season length>'")),
    (dict(target_mode="seasonal_delta"),
     plain("unknown ZandrelLagForecaster target_mode \"seasonal_delta\"; expected 'level' or 'delta_from_last' or "
           "'seasonal_delta_<positive season length>'")),
    (dict(n_estimators=0, target_mode="bogus"), plain("n_estimators must be positive")),
])
def test_construction_errors(options, raises):
    with raises:
        Lag(**options)


@pytest.mark.parametrize("options", [
    dict(ewm_alpha_percents=[256]), dict(splitters="auto"), dict(calendar_features=None), dict(recursive=1),
    dict(target_mode=None), dict(lags="17"), dict(covariate_indicator_values={"promo": "1"}),
    dict(covariate_indicator_values=[("promo", [1.0])]), dict(lags=[-1]),
])
def test_conversion_failures(options):
    with pytest.raises((TypeError, OverflowError)):
        Lag(**options)


@pytest.mark.parametrize("text, name", [
    ("level", "level"), ("delta", "delta_from_last"), ("delta_from_last", "delta_from_last"),
    ("seasonal_delta_7", "seasonal_delta_7"), ("seasonal_delta:7", "seasonal_delta_7"),
    ("seasonal_delta_+7", "seasonal_delta_7"),
])
def test_target_modes(text, name):
    assert metadata(Lag(target_mode=text))["target_mode"] == name


def test_accepted_edge_options():
    assert metadata(Lag(max_depth=0, prediction_interval_levels=[0.8, 0.95]))["booster_config"]["max_depth"] == 0
    assert metadata(Lag(splitters=[]))["booster_config"] == metadata(Lag())["booster_config"]
    with pytest.raises(ValueError, match="bogus"):
        Lag(backend="bogus")


SEASON = [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0]


def test_seasonal_delta_repeats_the_last_season():
    data = {"x": [SEASON[k % 7] for k in range(45)], "y": [2 * SEASON[k % 7] + 10 for k in range(45)]}
    model = Lag(target_mode="seasonal_delta_7", **FAST)
    model.fit(frame(data))
    predictions = model.predict(10).predictions()
    assert len(predictions) == 20
    for series, values in data.items():
        rows = [p for p in predictions if p[0] == series]
        assert [p[2] for p in rows] == list(range(1, 11))
        assert [p[1] for p in rows] == [day(45 + h) + "T00:00:00" for h in range(10)]
        assert all(p[3] == "zandrel_lag" for p in rows)
        # Each forecast repeats the value one season earlier, from the history and then from itself.
        extended = list(values)
        for p in rows:
            extended.append(extended[-7])
            assert p[4] == extended[-1]


def test_delta_from_last_on_a_constant_panel():
    model = Lag(target_mode="delta_from_last", **FAST)
    model.fit(frame({"a": [4.5] * 40, "b": [-2.0] * 40}))
    for series, _, _, _, value in model.predict(6).predictions():
        assert value == (4.5 if series == "a" else -2.0)


def test_fit_and_predict_errors_and_failed_refit():
    model = Lag(**FAST)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)
    # The default lookback is 28: the 28-day windows (the largest difference lag, 14, needs 15).
    with invalid("zandrel_lag lag configuration requires at least 28 prior observations per training row, but the "
                 "shortest series can provide at most 19"):
        model.fit(frame({"a": [1.0] * 40, "b": [1.0] * 20}))
    model.fit(frame({"a": [float(k % 5) for k in range(50)], "b": [float(k % 3) for k in range(50)]}))
    first, meta = model.predict(5).predictions(), model.metadata_json()
    with invalid("zandrel_lag requires observed finite targets; drop missing target rows or use a model that "
                 "supports allow_missing_targets"):
        model.fit(z.ForecastFrame([("a", day(k), math.nan if k == 3 else 1.0) for k in range(50)], "D",
                                  allow_missing_targets=True))
    assert model.predict(5).predictions() == first
    assert model.metadata_json() == meta
    fitted = metadata(model)
    assert fitted["series_count"] == 2
    assert fitted["training_rows"] == 2 * (50 - 28)
    assert fitted["native_model_metadata"]["library_name"]


def test_known_future_covariates():
    prices = [1.0 if k % 2 == 0 else 3.0 for k in range(60)]
    covariates = {"a": [{"price": p} for p in prices]}
    model = Lag(lags=[1], rolling_windows=[], rolling_std_windows=[], rolling_min_windows=[],
                rolling_max_windows=[], trend_features=False, calendar_features=False,
                covariate_features=["price"], **FAST)
    model.fit(frame({"a": [10.0 * p for p in prices]}, covariates))
    plain_forecast = model.predict(3).predictions()
    elsewhere = z.ForecastFrame([("b", day(60), 0.0), ("a", day(90), 0.0)], "D",
                                row_covariates=[{"price": 1.0}, {"price": 3.0}])
    assert model.predict_with_known_future(3, elsewhere).predictions() == plain_forecast
    # Price 1 known for the first step only is carried to the later steps: the same as knowing it for all.
    first_only = z.ForecastFrame([("a", day(60), 0.0)], "D", row_covariates=[{"price": 1.0}])
    every_step = z.ForecastFrame([("a", day(60 + k), 0.0) for k in range(3)], "D",
                                 row_covariates=[{"price": 1.0}] * 3)
    known = model.predict_with_known_future(3, first_only).predictions()
    assert known == model.predict_with_known_future(3, every_step).predictions()
    assert abs(known[0][4] - 10.0) < 1.0
    wrong = z.ForecastFrame([("a", day(60), 0.0)], "D", row_covariates=[{"cost": 1.0}])
    with invalid("missing covariate price for series a"):
        model.predict_with_known_future(1, wrong)


def panel():
    return frame({s: [5 * math.sin(0.9 * k + i) + 0.1 * k + i for k in range(80)] for i, s in enumerate("abcd")})


def test_cpu_and_metal_agree():
    cpu = Lag(target_mode="delta_from_last", **FAST)
    metal = Lag(target_mode="delta_from_last", backend="metal", **FAST)
    assert metadata(metal)["backend"]["selected"] == "metal"
    cpu.fit(panel())
    metal.fit(panel())
    a, b = cpu.predict(14).predictions(), metal.predict(14).predictions()
    assert [p[:4] for p in a] == [p[:4] for p in b]
    for p, q in zip(a, b):
        assert q[4] == pytest.approx(p[4], rel=1e-4, abs=1e-4)


def test_two_threads_predict_at_once():
    model = Lag(**FAST)
    model.fit(panel())
    expected = model.predict(20).predictions()
    results = [None, None]

    def run(i):
        results[i] = model.predict(20).predictions()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected, expected]


@pytest.mark.parametrize("backend", ["cpu", "metal"])
def test_horizon_too_large_to_allocate(backend):
    model = Lag(backend=backend, **FAST)
    model.fit(panel())
    with pytest.raises(MemoryError):
        model.predict(2**62)
    with pytest.raises(MemoryError):
        model.predict(2**64 - 1)
    assert len(model.predict(2).predictions()) == 8


def test_ctrl_c_stops_a_long_forecast():
    from isolated_run import assert_prints_ok

    script = '''
import os, subprocess
from datetime import date, timedelta
import zandrel._native as z
rows = [("a", (date(2020, 1, 1) + timedelta(days=k)).isoformat(), float(k % 7)) for k in range(60)]
model = z.ZandrelLagForecaster(lags=[1], rolling_windows=[], rolling_std_windows=[], rolling_min_windows=[],
                               rolling_max_windows=[], trend_features=False, calendar_features=False,
                               n_estimators=5, min_samples_leaf=2)
model.fit(z.ForecastFrame(rows, "D"))
# every step reads the whole grown history: 400,000 steps are minutes of work
subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    model.predict(400_000)
except KeyboardInterrupt:
    print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=90)
