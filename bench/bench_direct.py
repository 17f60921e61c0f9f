"""Direct multi-step forecaster against mlforecast's direct strategy with LightGBM: 1,000 daily series of 365
training days, the next 14 days held out, features lags 1-7 and 14 plus the 7-day rolling mean, one booster per
step (100 trees, depth 4, rate 0.05, leaf 20) in both. Prints fit + predict seconds, sMAPE and MASE (season 7)
on the held-out days, and the ratios.

    /work/benchvenv/bin/pip install mlforecast   # benchmark venv only
    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_direct.py [--series 1000] [--length 365]
"""
import argparse
import datetime
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
from zandrel import _native as z  # noqa: E402

HORIZON = 14
LAGS = [1, 2, 3, 4, 5, 6, 7, 14]
WINDOW = 7
START = datetime.date(2023, 1, 2)


def make_panel(series, length, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    level = rng.uniform(20, 200, size=(series, 1))
    weekly = rng.uniform(0.05, 0.3, size=(series, 1)) * level * np.sin(2 * np.pi * (t + rng.integers(0, 7, (series, 1))) / 7)
    trend = rng.normal(0, 0.02, size=(series, 1)) * level * t / 100
    noise = rng.normal(0, 0.05, size=(series, length)) * level
    return level + weekly + trend + noise


def smape(forecast, actual):
    return float(np.mean(2 * np.abs(forecast - actual) / (np.abs(forecast) + np.abs(actual))))


def mase(forecast, actual, train, season=7):
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1, keepdims=True)
    return float(np.mean(np.abs(forecast - actual) / scale))


def run_peer(train, dates, threads):
    import lightgbm as lgb
    import pandas as pd
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMean

    n, t = train.shape
    df = pd.DataFrame({
        "unique_id": np.repeat([f"s{i:04d}" for i in range(n)], t),
        "ds": np.tile(pd.to_datetime(dates), n),
        "y": train.reshape(-1),
    })
    model = lgb.LGBMRegressor(n_estimators=100, max_depth=4, num_leaves=16, learning_rate=0.05,
                              min_child_samples=20, n_jobs=threads, verbose=-1)
    started = time.perf_counter()
    fcst = MLForecast(models={"lgb": model}, freq="D", lags=LAGS,
                      lag_transforms={1: [RollingMean(window_size=WINDOW)]}, num_threads=threads)
    fcst.fit(df, max_horizon=HORIZON)
    predictions = fcst.predict(HORIZON)
    elapsed = time.perf_counter() - started
    predictions = predictions.sort_values(["unique_id", "ds"])
    return elapsed, predictions["lgb"].to_numpy().reshape(n, HORIZON)


def run_zandrel(train, dates):
    rows = [(f"s{i:04d}", d.isoformat(), float(v)) for i in range(train.shape[0]) for d, v in zip(dates, train[i])]
    frame = z.ForecastFrame(rows, "D")
    started = time.perf_counter()
    model = z.ZandrelDirectForecaster(fit_horizon=HORIZON, lags=LAGS, rolling_windows=[WINDOW], n_estimators=100,
                                      max_depth=4, learning_rate=0.05, min_samples_leaf=20)
    model.fit(frame)
    predictions = model.predict(HORIZON).predictions()
    elapsed = time.perf_counter() - started
    out = np.zeros((train.shape[0], HORIZON))
    for series_id, _, horizon, _, mean in predictions:
        out[int(series_id[1:]), horizon - 1] = mean
    return elapsed, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--length", type=int, default=365)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()
    data = make_panel(args.series, args.length + HORIZON)
    train, test = data[:, :-HORIZON], data[:, -HORIZON:]
    dates = [START + datetime.timedelta(days=k) for k in range(train.shape[1])]
    z_time, z_pred = run_zandrel(train, dates)
    p_time, p_pred = run_peer(train, dates, args.threads)
    print(f"{args.series} series x {args.length} days, horizon {HORIZON}, {args.threads} threads")
    for name, elapsed, pred in (("zandrel", z_time, z_pred), ("mlforecast", p_time, p_pred)):
        print(f"{name:10s} fit+predict {elapsed:7.2f} s  sMAPE {smape(pred, test):.4f}  "
              f"MASE {mase(pred, test, train):.4f}")
    print(f"time ratio zandrel/mlforecast {z_time / p_time:.2f}, sMAPE ratio "
          f"{smape(z_pred, test) / smape(p_pred, test):.3f}, MASE ratio "
          f"{mase(z_pred, test, train) / mase(p_pred, test, train):.3f}")


if __name__ == "__main__":
    main()
