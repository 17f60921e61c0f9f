"""Calls whose pooled tasks start pooled work of their own, made from several Python threads at once: none may
wait on work lower on its own stack, so none hangs, and each gives what it gives alone."""
import datetime
import threading

import numpy as np
import pytest

import zandrel._native as z
from zandrel import _frame_fixture as fx


def hourly_frame(lengths):
    base, hour = datetime.datetime(2000, 1, 1), datetime.timedelta(hours=1)
    return z.ForecastFrame([(name, (base + d * hour).isoformat(), float(10 + d % 5 + (d * 7) % 3 + (d % 24) / 8))
                            for name, length in lengths for d in range(length)], "H")


FRAME = hourly_frame([("a", 120), ("b", 120), ("c", 120)])


def auto_forecast_fit():
    m = z.AutoForecastModel(lags=[1, 2, 24], season_length=24, max_direct_horizon=4, n_estimators=20)
    m.fit(FRAME)
    return m.predict(4).to_json()


def backtester(folds):
    return z.RollingOriginBacktester(z.RollingOriginSplitter(2, n_splits=folds, min_train_size=60))


CALLS = {
    "automatic model fit": auto_forecast_fit,
    "automatic model backtest": lambda: backtester(2).run_auto_forecast(
        z.AutoForecastModel(lags=[1, 2, 24], season_length=24, max_direct_horizon=2, n_estimators=10),
        FRAME).to_json(),
    "automatic ARIMA backtest": lambda: backtester(2).run_auto_arima(z.AutoARIMAForecaster(max_p=2, max_q=1),
                                                                     FRAME).to_json(),
    "three-fold theta backtest": lambda: backtester(3).run_theta(z.ThetaForecaster(), FRAME).to_json(),
}


def run_from_threads(calls, count):
    """Runs every call from `count` threads at once; the results per call, and any exception raised."""
    results = {name: [] for name in calls}
    failures = []
    start = threading.Barrier(count)

    def worker(k):
        try:
            start.wait()
            for name, call in calls.items():
                results[name].append(call())
        except BaseException as e:  # noqa: B036 — a hang or fault must show up as a failure, not vanish
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a call hangs"
    assert failures == []
    return results


def test_nested_forecasting_calls_from_six_threads_give_what_they_give_alone():
    alone = {name: call() for name, call in CALLS.items()}
    together = run_from_threads(CALLS, 6)
    for name, results in together.items():
        assert results == [alone[name]] * 6, name


@pytest.mark.parametrize("n_threads", [1, 2, 8])
def test_nested_tasks_on_small_and_large_pools_from_six_threads(n_threads):
    # Three levels of indexed tasks, each with a parallel loop inside, on one shared arena of n threads.
    alone = fx.nested_task_sum(n_threads, 5, 7, 200)
    expected = sum((i * 7 + j) * 200 + k for i in range(5) for j in range(7) for k in range(200))
    assert alone == expected
    together = run_from_threads({"sum": lambda: fx.nested_task_sum(n_threads, 5, 7, 200)}, 6)
    assert together["sum"] == [expected] * 6


@pytest.mark.parametrize("n_threads", [1, 2, 8])
def test_booster_fits_on_small_and_large_pools_from_six_threads(n_threads):
    rng = np.random.default_rng(3)
    x = rng.uniform(-1.0, 1.0, size=(3000, 4))
    y = x[:, 0] - 2.0 * x[:, 1] + 0.1 * rng.normal(size=3000)

    def fit(threads):
        m = z.ZandrelRegressor(n_estimators=15, max_depth=6, min_samples_leaf=5, n_threads=threads)
        m.fit(x, y)
        return list(m.predict(x[:50]))

    expected = fit(1)
    together = run_from_threads({"fit": lambda: fit(n_threads)}, 6)
    assert together["fit"] == [expected] * 6
