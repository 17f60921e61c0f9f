"""RollingOriginBacktester, BacktestResult and BacktestFoldResult: signatures and registration, the nine run
methods against models fitted by hand on each fold, the fold metrics and their average, MASE, argument and
run failures, the model object left as it was, getters and JSON texts."""
import datetime
import inspect
import json
import re

import numpy as np
import pytest

from zandrel import _native as z

B = z.RollingOriginBacktester
RUNS = ["run_naive", "run_seasonal_naive", "run_theta", "run_optimized_theta", "run_ets", "run_arima",
        "run_auto_arima", "run_auto_forecast", "run_zandrel_lag"]
FAST = dict(n_estimators=5, learning_rate=0.3, max_depth=2, min_samples_leaf=2)
SHORT = dict(lags=[1, 2], rolling_windows=[2], partial_rolling_mean_windows=[2], rolling_std_windows=[2],
             rolling_min_windows=[2], rolling_max_windows=[2])


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def day(k):
    return (datetime.date(2024, 1, 1) + datetime.timedelta(days=k)).isoformat()


def frame_of(values_by_series, start=0):
    rows = [(s, day(start + k), float(v)) for s, values in values_by_series.items() for k, v in enumerate(values)]
    return z.ForecastFrame(rows, "D")


def panel(length=30):
    t = np.arange(length)
    return frame_of({s: 20 + 4 * i + 0.3 * t + 3 * np.sin(2 * np.pi * t / 7 + i) + (t * (i + 3)) % 5
                     for i, s in enumerate("ab")})


def fold_frame(data, indices):
    rows = data.rows()
    return z.ForecastFrame([rows[i] for i in indices], "D")


def test_signatures_and_registration():
    assert "RollingOriginBacktester" + B.__text_signature__ == \
        "RollingOriginBacktester(splitter, mase_seasonality=None)"
    for name in RUNS:
        assert getattr(B, name).__text_signature__ == "($self, model, frame)", name
    assert z.BacktestResult.to_json.__text_signature__ == "($self)"
    assert z.BacktestFoldResult.to_json.__text_signature__ == "($self)"
    names = list(z.__all__)
    assert names[names.index("ForecastMetricSet") + 1:names.index("ForecastMetricSet") + 4] == \
        ["BacktestFoldResult", "BacktestResult", "RollingOriginBacktester"]
    for cls in (z.BacktestResult, z.BacktestFoldResult):
        with pytest.raises(TypeError):
            cls()


def test_constructor_and_getters():
    splitter = z.RollingOriginSplitter(3, step=2, min_train_size=5, max_train_size=9, n_splits=4, window="sliding")
    b = B(splitter, mase_seasonality=7)
    assert b.mase_seasonality == 7
    s = b.splitter
    assert s is not splitter and s is not b.splitter
    assert (s.horizon, s.step, s.min_train_size, s.max_train_size, s.n_splits, s.window) == \
        (3, 2, 5, 9, 4, "sliding")
    assert B(splitter).mase_seasonality is None
    assert B(splitter, None).mase_seasonality is None
    with invalid("MASE seasonality must be positive"):
        B(splitter, 0)
    with pytest.raises(OverflowError):
        B(splitter, -1)
    with pytest.raises(TypeError, match="splitter"):
        B("splitter")
    with pytest.raises(TypeError, match="mase_seasonality"):
        B(splitter, "7")


MODELS = {
    "run_naive": lambda: z.NaiveForecaster(),
    "run_seasonal_naive": lambda: z.SeasonalNaiveForecaster(7),
    "run_theta": lambda: z.ThetaForecaster(),
    "run_optimized_theta": lambda: z.OptimizedThetaForecaster(),
    "run_ets": lambda: z.ETSForecaster(),
    "run_arima": lambda: z.ArimaForecaster(),
    "run_auto_arima": lambda: z.AutoARIMAForecaster(max_p=1, max_q=1),
    "run_auto_forecast": lambda: z.AutoForecastModel(max_candidate_count=1, validation_window=2, **FAST),
    "run_zandrel_lag": lambda: z.ZandrelLagForecaster(**SHORT, **FAST),
}


@pytest.mark.parametrize("method", RUNS)
def test_each_fold_forecasts_like_a_model_fitted_on_its_training_rows(method):
    data = panel()
    b = B(z.RollingOriginSplitter(3, step=3, min_train_size=20, n_splits=3))
    result = getattr(b, method)(MODELS[method](), data)
    folds = result.folds
    assert [f.fold.fold_id for f in folds] == [fold.fold_id for fold in b.splitter.split(data)]
    for f in folds:
        own = MODELS[method]()
        own.fit(fold_frame(data, f.fold.train_indices))
        expected = own.predict(3).predictions()
        assert [p[:4] for p in f.predictions] == [p[:4] for p in expected]
        np.testing.assert_allclose([p[4] for p in f.predictions], [p[4] for p in expected], rtol=1e-12)
        actual = {(s, ts + "T00:00:00" if "T" not in ts else ts): v
                  for s, ts, v in (data.rows()[i] for i in f.fold.validation_indices)}
        errors = np.array([p[4] - actual[(p[0], p[1])] for p in f.predictions])
        assert f.metrics.mae == pytest.approx(np.mean(np.abs(errors)), rel=1e-12)
        assert f.metrics.rmse == pytest.approx(np.sqrt(np.mean(errors ** 2)), rel=1e-12)
        assert f.metrics.bias == pytest.approx(np.mean(errors), rel=1e-12, abs=1e-12)
    assert result.metrics.mae == pytest.approx(np.mean([f.metrics.mae for f in folds]), rel=1e-12)


def test_fold_metrics_average_with_equal_weight():
    # naive one step ahead on 0, 0, 0, 0, 1, 3, 9: fold errors 1, 2 and 6
    data = frame_of({"s": [0, 0, 0, 0, 1, 3, 9]})
    result = B(z.RollingOriginSplitter(1, min_train_size=4)).run_naive(z.NaiveForecaster(), data)
    assert [f.metrics.mae for f in result.folds] == [1.0, 2.0, 6.0]
    assert result.metrics.mae == 3.0
    assert result.metrics.rmse == pytest.approx(3.0)
    assert result.metrics.bias == -3.0
    assert result.metrics.mase is None and all(f.metrics.mase is None for f in result.folds)


def test_one_fold_gives_the_folds_metrics():
    data = panel()
    result = B(z.RollingOriginSplitter(4, min_train_size=26), 1).run_theta(z.ThetaForecaster(), data)
    assert len(result.folds) == 1
    assert result.metrics.to_json() == result.folds[0].metrics.to_json()


def test_mase_scale_pools_every_training_row():
    values = {"a": [1, 2, 4, 7, 11, 16, 22], "b": [5, 3, 6, 2, 7, 1, 8]}
    data = frame_of(values)
    result = B(z.RollingOriginSplitter(2, min_train_size=5), 2).run_naive(z.NaiveForecaster(), data)
    (fold,) = result.folds
    scale = np.mean([abs(v[k] - v[k - 2]) for v in values.values() for k in range(2, 5)])
    errors = [abs(values[s][4] - values[s][k]) for s in "ab" for k in (5, 6)]
    assert fold.metrics.mase == pytest.approx(np.mean(errors) / scale, rel=1e-12)
    assert result.metrics.mase == fold.metrics.mase


def test_argument_classes_are_checked():
    b = B(z.RollingOriginSplitter(2, min_train_size=20))
    data = panel()
    with pytest.raises(TypeError, match="model"):
        b.run_naive(z.ETSForecaster(), data)
    with pytest.raises(TypeError, match="model"):
        b.run_auto_forecast(z.ZandrelLagForecaster(), data)
    with pytest.raises(TypeError, match="frame"):
        b.run_naive(z.NaiveForecaster(), data.rows())


def test_the_model_object_is_left_as_it_was():
    data, other = panel(), panel(40)
    b = B(z.RollingOriginSplitter(3, step=3, min_train_size=20))
    unfitted = z.ThetaForecaster()
    b.run_theta(unfitted, data)
    with invalid("forecaster must be fitted before predict"):
        unfitted.predict(1)
    model = z.ThetaForecaster()
    model.fit(other)
    before = model.predict(2).predictions()
    b.run_theta(model, data)
    assert model.predict(2).predictions() == before
    lag = z.ZandrelLagForecaster(**SHORT, **FAST)
    lag.fit(other)
    before = lag.predict(2).predictions()
    b.run_zandrel_lag(lag, data)
    assert lag.predict(2).predictions() == before


def test_run_failures():
    data = panel(10)
    with invalid("rolling-origin split produced no folds: 10 timestamps cannot satisfy min_train_size 20 and "
                 "horizon 3"):
        B(z.RollingOriginSplitter(3, min_train_size=20)).run_naive(z.NaiveForecaster(), data)
    # series "b" lives only in the validation window: nothing forecasts it
    rows = [("a", day(k), float(k)) for k in range(12)] + [("b", day(k), 1.0) for k in (10, 11)]
    late = z.ForecastFrame(rows, "D")
    with invalid("fold fold_0000 produced 2 predictions for 4 validation rows"):
        B(z.RollingOriginSplitter(2, min_train_size=10)).run_naive(z.NaiveForecaster(), late)
    with invalid("series a has 20 rows; seasonal_naive requires at least 50 rows for one complete requested "
                 "season"):
        B(z.RollingOriginSplitter(3, min_train_size=20)).run_seasonal_naive(z.SeasonalNaiveForecaster(50), panel())


def test_results_and_their_json():
    data = panel()
    result = B(z.RollingOriginSplitter(2, step=4, min_train_size=22), 7).run_naive(z.NaiveForecaster(), data)
    text = result.to_json()
    assert text.startswith('{"folds":[{"fold":{') and ',"metrics":{"mae":' in text
    doc = json.loads(text)
    assert list(doc) == ["folds", "metrics"]
    assert list(doc["folds"][0]) == ["fold", "metrics", "predictions"]
    assert list(doc["folds"][0]["predictions"][0]) == ["series_id", "timestamp", "horizon", "model", "mean"]
    assert doc["folds"][0]["fold"] == json.loads(result.folds[0].fold.to_json())
    assert doc["metrics"] == json.loads(result.metrics.to_json())
    assert text.endswith(result.metrics.to_json() + "}")
    first = result.folds[0]
    assert first.to_json() == json.dumps(doc["folds"][0], separators=(",", ":"))
    assert first.predictions[0] == ("a", "2024-01-23T00:00:00", 1, "naive", data.rows()[21][2])
    assert first.predictions == result.folds[0].predictions
    assert result.folds is not result.folds and result.folds[0] is not result.folds[0]
    assert result.metrics is not result.metrics
    assert [f.to_json() for f in result.folds] == [f.to_json() for f in result.folds]


def test_intervals_are_not_kept():
    data = panel()
    model = z.ThetaForecaster(prediction_interval_levels=[0.8])
    result = B(z.RollingOriginSplitter(2, min_train_size=26)).run_theta(model, data)
    assert all(len(p) == 5 for f in result.folds for p in f.predictions)
    assert '"lower"' not in result.to_json()


def test_run_auto_forecast_meets_the_models_thread_check():
    import threading
    data = panel()
    model = MODELS["run_auto_forecast"]()
    b = B(z.RollingOriginSplitter(3, min_train_size=24))
    seen = []

    def run():
        try:
            b.run_auto_forecast(model, data)
        except BaseException as e:  # the panic exception is not an Exception
            seen.append(e)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert len(seen) == 1 and not isinstance(seen[0], Exception)
    assert "_native::NativeAutoForecastModel is unsendable, but sent to another thread" in str(seen[0])
    # the backtester itself is not bound: other runs work from any thread
    results = []
    worker = threading.Thread(target=lambda: results.append(b.run_naive(z.NaiveForecaster(), data)))
    worker.start()
    worker.join()
    assert len(results[0].folds) == 4
    assert len(b.run_auto_forecast(model, data).folds) == 4


def test_ctrl_c_stops_a_long_run():
    from isolated_run import assert_prints_ok

    script = '''
import os, subprocess
import numpy as np
import zandrel._native as z
rng = np.random.default_rng(0)
days = [str(np.datetime64("2020-01-01") + k) for k in range(160)]
rows = [(f"s{i}", days[k], float(v)) for i in range(2000) for k, v in enumerate(np.cumsum(rng.normal(size=160)))]
frame = z.ForecastFrame(rows, "D")
model = z.AutoARIMAForecaster()
backtester = z.RollingOriginBacktester(z.RollingOriginSplitter(1, min_train_size=60))
# a hundred folds of two thousand searches take far longer than the signal's delay
subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    backtester.run_auto_arima(model, frame)
except KeyboardInterrupt:
    try:
        model.predict(1)
    except ValueError as e:
        assert "fitted" in str(e)
        print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=120)
