"""ZandrelDirectForecaster and RectifiedRecursiveForecaster: constructor defaults and checks, the stored fit
horizon, training-set sizes and forecasts worked out from the data, the holdout window, failed fits that change
nothing, backends and Ctrl-C."""
import datetime
import inspect
import json
import math
import re

import numpy as np
import pytest

from zandrel import _native as z

Direct = z.ZandrelDirectForecaster
Rectified = z.RectifiedRecursiveForecaster
BOTH = [Direct, Rectified]
FAST = dict(n_estimators=20, learning_rate=0.3, max_depth=3, min_samples_leaf=2)
NAME = {Direct: "zandrel_direct", Rectified: "zandrel_rectified_recursive"}
EXCEEDED = {Direct: "direct forecaster was fitted for {} horizons but {} were requested",
            Rectified: "rectified recursive forecaster was fitted for {} horizons but {} were requested"}


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def plain(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def day(k):
    return (datetime.date(2024, 1, 1) + datetime.timedelta(days=k)).isoformat()


def stamp(k):
    return day(k) + "T00:00:00"


def frame(values_by_series, **options):
    rows = [(s, day(k), float(v)) for s, values in values_by_series.items() for k, v in enumerate(values)]
    return z.ForecastFrame(rows, "D", **options)


def metadata(model):
    return json.loads(model.metadata_json())


def wave(length, phase=0.0):
    return [5 * math.sin(0.7 * k + phase) + 0.05 * k for k in range(length)]


def panel(length=60):
    return frame({"a": wave(length), "b": wave(length, 1.0), "c": wave(length + 7, 2.0)})


@pytest.mark.parametrize("cls", BOTH)
def test_class_shape(cls):
    assert str(inspect.signature(cls)) == (
        "(fit_horizon=1, lags=None, rolling_windows=None, n_estimators=None, learning_rate=None, max_depth=None, "
        "min_samples_leaf=None, backend='cpu')")
    assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
    assert str(inspect.signature(cls.refit_horizon)) == "(self, /, frame, horizon)"
    assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
    assert str(inspect.signature(cls.metadata_json)) == "(self, /)"
    names = list(z.__all__)
    assert names.index("ZandrelLagForecaster") + 1 == names.index("ZandrelDirectForecaster")
    assert names.index("ZandrelDirectForecaster") + 1 == names.index("RectifiedRecursiveForecaster")


@pytest.mark.parametrize("cls, strategy, unfitted, fitted", [
    (Direct, "direct", 6, 8),
    (Rectified, "rectified_recursive", 7, 10),
])
def test_default_metadata_and_fitted_keys(cls, strategy, unfitted, fitted):
    model = cls()
    text = model.metadata_json()
    assert " " not in text and "\n" not in text
    meta = json.loads(text)
    assert len(meta) == unfitted and "fitted_horizon" not in meta
    assert meta["model"] == NAME[cls] and meta["strategy"] == strategy
    assert meta["lag_config"]["lags"] == [1] and meta["lag_config"]["rolling_mean_windows"] == []
    assert meta["lag_config"]["calendar_features"] == [] and meta["lag_config"]["difference_lags"] == []
    assert meta["feature_names"] == ["target_lag_1"]
    booster = meta["booster_config"]
    assert (booster["n_estimators"], booster["learning_rate"], booster["max_depth"], booster["min_samples_leaf"],
            booster["min_gain"]) == (100, 0.05, 4, 20, 1e-8)
    assert meta["backend"]["requested"] == "cpu" and meta["backend"]["selected"] == "cpu"
    if cls is Rectified:
        assert meta["recursive"]["model"] == "zandrel_lag"
        assert meta["recursive"]["target_mode"] == "level" and meta["recursive"]["sample_weight_mode"] == "uniform"
    model.fit(panel())
    meta = metadata(model)
    assert len(meta) == fitted and meta["fitted_horizon"] == 1 and len(meta["training_rows_by_horizon"]) == 1
    if cls is Rectified:
        assert meta["validation_window"] >= 1 and "native_model_metadata" in meta["recursive"]


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("options, raises", [
    (dict(fit_horizon=0, backend="nope"), plain("fit_horizon must be positive")),
    (dict(fit_horizon=0, lags=[]), plain("fit_horizon must be positive")),
    (dict(lags=[]), invalid("lag feature config must contain at least one feature")),
    (dict(lags=[0]), invalid("target lags must be positive")),
    (dict(rolling_windows=[0]), invalid("rolling mean windows must be positive")),
    (dict(fit_horizon=None), pytest.raises(TypeError, match="fit_horizon")),
    (dict(fit_horizon=-1), pytest.raises(OverflowError)),
    (dict(lags="12"), pytest.raises(TypeError, match="lags")),
    (dict(backend=None), pytest.raises(TypeError, match="backend")),
    (dict(backend="cuda"), pytest.raises(ValueError, match="^invalid input: requested compute backend")),
    (dict(backend="NoPe"), invalid("unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), "
                                   "metal, or webgpu")),
])
def test_construction_errors(cls, options, raises):
    with raises:
        cls(**options)


@pytest.mark.parametrize("cls", BOTH)
def test_rolling_window_alone_builds(cls):
    meta = metadata(cls(lags=[], rolling_windows=[7]))
    assert meta["feature_names"] == ["target_roll_mean_7"]
    assert meta["lag_config"]["lags"] == []


def step_targets(values, lags, step):
    """Direct step targets: the value `step` rows after every origin j that has max(lags) - 1 rows before it."""
    first = max(lags) - 1
    return [values[j + step] for j in range(first, len(values) - step)]


def test_direct_training_rows_and_zero_estimators_forecast_the_step_means():
    # Without trees each step's booster predicts its initial prediction, the mean of the step's targets: the
    # forecast shows which values were taken as targets (by position, h rows after each origin).
    data = {"a": [float(v) for v in range(1, 21)], "b": [float(v * v % 11) for v in range(15)]}
    model = Direct(fit_horizon=3, lags=[1, 3], n_estimators=0)
    model.fit(frame(data))
    meta = metadata(model)
    assert meta["fitted_horizon"] == 3
    assert meta["training_rows_by_horizon"] == [(20 - 2 - h) + (15 - 2 - h) for h in (1, 2, 3)]
    got = model.predict(3).predictions()
    assert [(p[0], p[2], p[3]) for p in got] == [(s, h, "zandrel_direct") for s in "ab" for h in (1, 2, 3)]
    assert [p[1] for p in got] == [stamp(20), stamp(21), stamp(22), stamp(15), stamp(16), stamp(17)]
    for p in got:
        expected = np.mean(step_targets(data["a"], [1, 3], p[2]) + step_targets(data["b"], [1, 3], p[2]))
        assert p[4] == pytest.approx(expected, rel=1e-12)


def test_rectified_zero_estimators_forecast_base_mean_plus_mean_residual():
    # Without trees: the base predicts the mean c of the one-step targets; the holdout booster predicts the mean
    # b of the prefix's one-step targets at every origin of the window; rectifier k predicts the mean of
    # y[j + k] - b over origins len - w - 1 <= j <= len - 1 - k. The forecast of step k is c + that mean.
    data = {"a": [float((v * 7) % 13) for v in range(30)], "b": [float(v % 4) for v in range(26)]}
    model = Rectified(fit_horizon=4, lags=[1], n_estimators=0)
    model.fit(frame(data))
    meta = metadata(model)
    w = min(26 // 5, 28)
    w = max(w, 4)
    assert meta["validation_window"] == w == 5
    c = np.mean([v for values in data.values() for v in values[1:]])
    b = np.mean([v for values in data.values() for v in values[1:len(values) - w]])
    counts = []
    for p in model.predict(4).predictions():
        k = p[2]
        residuals = [values[j + k] - b for values in data.values()
                     for j in range(len(values) - w - 1, len(values) - k)]
        assert p[3] == "zandrel_rectified_recursive"
        assert p[4] == pytest.approx(c + np.mean(residuals), rel=1e-12, abs=1e-12)
        if p[0] == "a":
            counts.append(len(residuals))
    assert meta["training_rows_by_horizon"] == counts == [2 * (w - k + 1) for k in (1, 2, 3, 4)]


@pytest.mark.parametrize("cls", BOTH)
def test_repeating_pattern_is_forecast_exactly(cls):
    data = {s: [float(k % 5 + 1) for k in range(100)] for s in "abc"}
    model = cls(fit_horizon=5, lags=[1, 2, 3, 4, 5], n_estimators=500, learning_rate=0.1)
    model.fit(frame(data))
    got = model.predict(5).predictions()
    assert len(got) == 15
    for series, at, step, name, value in got:
        assert name == NAME[cls]
        assert at == stamp(99 + step)
        assert abs(value - step) < 1e-3, (series, step, value)


@pytest.mark.parametrize("cls", BOTH)
def test_predict_horizons_against_the_fitted_horizon(cls):
    model = cls(fit_horizon=3, **FAST)
    with invalid("forecast horizon must be positive"):
        model.predict(0)
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)
    model.fit(panel())
    two = model.predict(2).predictions()
    assert [(p[0], p[2]) for p in two] == [(s, h) for s in "abc" for h in (1, 2)]
    last = {"a": 59, "b": 59, "c": 66}
    for series, at, step, _, _ in two:
        assert at == stamp(last[series] + step)
    assert model.predict(3).predictions()[:2] == two[:2]
    with invalid(EXCEEDED[cls].format(3, 4)):
        model.predict(4)
    with invalid("forecast horizon must be positive"):
        model.predict(0)


@pytest.mark.parametrize("cls", BOTH)
def test_refit_horizon_stores_the_horizon_only_on_success(cls):
    model = cls(**FAST)
    model.fit(panel())
    with invalid(EXCEEDED[cls].format(1, 2)):
        model.predict(2)
    model.refit_horizon(panel(), 3)
    meta = metadata(model)
    assert meta["fitted_horizon"] == 3 and len(meta["training_rows_by_horizon"]) == 3
    assert len(model.predict(3).predictions()) == 9
    model.fit(panel(50))
    assert metadata(model)["fitted_horizon"] == 3
    before, text = model.predict(3).predictions(), model.metadata_json()
    with invalid("forecast horizon must be positive"):
        model.refit_horizon(panel(), 0)
    with pytest.raises(TypeError, match="horizon"):
        model.refit_horizon(panel(), None)
    with pytest.raises(TypeError, match="frame"):
        model.refit_horizon([], 3)
    with pytest.raises(TypeError, match="frame"):
        model.fit("frame")
    # Too short for three steps and three lags; also refused for a hostile horizon before any step is built.
    with invalid(f"{NAME[cls]} lag configuration requires at least 1 prior observations per training row, but the "
                 "shortest series can provide at most 0"):
        model.refit_horizon(panel(), 2**64 - 1)
    assert model.predict(3).predictions() == before and model.metadata_json() == text
    model.fit(panel())
    assert metadata(model)["fitted_horizon"] == 3


@pytest.mark.parametrize("cls", BOTH)
def test_fit_errors_leave_the_fitted_state(cls):
    model = cls(fit_horizon=2, lags=[1, 4], **FAST)
    model.fit(panel())
    before, text = model.predict(2).predictions(), model.metadata_json()
    name = NAME[cls]
    with invalid(f"{name} requires observed finite targets; drop missing target rows or use a model that "
                 "supports allow_missing_targets"):
        model.fit(frame({"a": [1.0, math.nan] + [1.0] * 20}, allow_missing_targets=True))
    with invalid(f"{name} requires a regular ForecastFrame; use a regularized frame or a model that supports "
                 "irregular history"):
        model.fit(frame({"a": wave(30)}, allow_irregular=True))
    # Shortest series 5 rows, fit horizon 2: at most 3 prior rows, 4 needed.
    with invalid(f"{name} lag configuration requires at least 4 prior observations per training row, but the "
                 "shortest series can provide at most 3"):
        model.fit(frame({"a": wave(30), "b": wave(5)}))
    assert model.predict(2).predictions() == before and model.metadata_json() == text


def test_rectified_holdout_window_and_its_requirement():
    model = Rectified(fit_horizon=3, lags=[9], **FAST)
    model.fit(frame({"a": wave(200), "b": wave(230)}))
    meta = metadata(model)
    assert meta["validation_window"] == 28
    # Per series, rectifier k has the origins len - 29 .. len - 1 - k.
    assert meta["training_rows_by_horizon"] == [2 * (28 - k + 1) for k in (1, 2, 3)]
    with invalid("rectified recursive fitting requires a holdout of at least 2 rows while retaining 3 training "
                 "rows; shortest series has 4 rows"):
        Rectified(fit_horizon=2, lags=[2], **FAST).fit(frame({"a": wave(4), "b": wave(9)}))


def test_rectified_failed_fit_keeps_the_previous_base_and_rectifiers():
    # The short frame passes the history check and trains a new base model, then fails in the holdout: the
    # earlier base model must still stand beside the earlier rectifiers.
    model = Rectified(fit_horizon=2, lags=[2], **FAST)
    model.fit(panel())
    before, text = model.predict(2).predictions(), model.metadata_json()
    with invalid("rectified recursive fitting requires a holdout of at least 2 rows while retaining 3 training "
                 "rows; shortest series has 4 rows"):
        model.fit(frame({"x": wave(4), "y": wave(12)}))
    assert model.predict(2).predictions() == before
    assert model.metadata_json() == text


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("options", [dict(n_estimators=0), dict(learning_rate=0.0), dict(learning_rate=-1.0),
                                     dict(max_depth=0), dict(min_samples_leaf=0)])
def test_unchecked_booster_settings_fit_and_predict(cls, options):
    model = cls(fit_horizon=2, lags=[1, 2], **{**FAST, **options})
    model.fit(panel())
    got = model.predict(2).predictions()
    assert len(got) == 6 and all(math.isfinite(p[4]) for p in got)


@pytest.mark.parametrize("cls", BOTH)
@pytest.mark.parametrize("rate", [math.nan, math.inf])
def test_non_finite_learning_rate_fails_at_fit(cls, rate):
    model = cls(learning_rate=rate)
    assert metadata(model)["booster_config"]["learning_rate"] is None
    with invalid("learning_rate must be finite"):
        model.fit(panel())
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)


@pytest.mark.parametrize("cls", BOTH)
def test_cpu_and_metal_agree(cls):
    cpu = cls(fit_horizon=4, lags=[1, 2, 7], rolling_windows=[3], **FAST)
    metal = cls(fit_horizon=4, lags=[1, 2, 7], rolling_windows=[3], backend="metal", **FAST)
    assert metadata(metal)["backend"]["selected"] == "metal"
    cpu.fit(panel())
    metal.fit(panel())
    assert metadata(cpu)["training_rows_by_horizon"] == metadata(metal)["training_rows_by_horizon"]
    a, b = cpu.predict(4).predictions(), metal.predict(4).predictions()
    assert [p[:4] for p in a] == [p[:4] for p in b]
    for p, q in zip(a, b):
        assert q[4] == pytest.approx(p[4], rel=1e-4, abs=1e-4)


@pytest.mark.parametrize("cls", ["ZandrelDirectForecaster", "RectifiedRecursiveForecaster"])
def test_ctrl_c_stops_a_long_fit(cls):
    from isolated_run import assert_prints_ok

    script = f'''
import os, subprocess
from datetime import date, timedelta
import zandrel._native as z
rows = [(s, (date(2020, 1, 1) + timedelta(days=k)).isoformat(), float(k % 7 + i)) for i, s in enumerate("abcd")
        for k in range(400)]
frame = z.ForecastFrame(rows, "D")
model = z.{cls}(fit_horizon=30, lags=[1, 2, 7], n_estimators=100000, min_samples_leaf=2)
subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
try:
    model.fit(frame)
except KeyboardInterrupt:
    pass
else:
    raise SystemExit("not interrupted")
assert "fitted_horizon" not in model.metadata_json()
print("ok")
'''
    assert_prints_ok(script, timeout=120)
