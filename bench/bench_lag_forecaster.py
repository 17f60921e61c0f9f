"""Global lag forecaster against a LightGBM pipeline on the same lag features, built with NumPy in this
script: 1,000 daily series of length 400, the last 28 days held out, default features (lags 1, 7, 14; mean,
std, min and max over 7 and 28; differences 1, 7, 14; trends 7 and 28; day of week, month, day), 100 trees of
depth 4, rate 0.05, leaf 20, recursive forecasts in both. Prints fit + predict seconds, MAE and their ratios.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_lag_forecaster.py [--series 1000] [--length 400]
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

HORIZON = 28
LAGS = (1, 7, 14)
WINDOWS = (7, 28)
START = datetime.date(2023, 1, 2)


def make_panel(series, length, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    level = rng.uniform(20, 200, size=(series, 1))
    weekly = rng.uniform(0.05, 0.3, size=(series, 1)) * level * np.sin(2 * np.pi * (t + rng.integers(0, 7, (series, 1))) / 7)
    trend = rng.normal(0, 0.02, size=(series, 1)) * level * t / 100
    noise = rng.normal(0, 0.05, size=(series, length)) * level
    return level + weekly + trend + noise


def calendar(dates):
    return np.array([[d.weekday(), d.month, d.day] for d in dates], dtype=float)


def features(history, a, cal_row):
    """Features of every series at position a from history[:, :a], in the forecaster's order."""
    cols = [history[:, a - k] for k in LAGS]
    for w in WINDOWS:
        cols.append(history[:, a - w:a].mean(axis=1))
    for w in WINDOWS:
        cols.append(history[:, a - w:a].std(axis=1))
    for w in WINDOWS:
        cols.append(history[:, a - w:a].min(axis=1))
    for w in WINDOWS:
        cols.append(history[:, a - w:a].max(axis=1))
    for d in LAGS:
        cols.append(history[:, a - 1] - history[:, a - 1 - d])
    for w in WINDOWS:
        cols.append((history[:, a - 1] - history[:, a - w]) / (w - 1))
    n = history.shape[0]
    cols.extend(np.full(n, v) for v in cal_row)
    return np.column_stack(cols)


def run_peer(train, dates, threads):
    import lightgbm as lgb

    n, t = train.shape
    lookback = max(max(LAGS) + 1, max(WINDOWS))
    cal = calendar(dates)
    started = time.perf_counter()
    x = np.vstack([features(train, a, cal[a]) for a in range(lookback, t)])
    y = np.concatenate([train[:, a] for a in range(lookback, t)])
    model = lgb.LGBMRegressor(n_estimators=100, max_depth=4, num_leaves=16, learning_rate=0.05,
                              min_child_samples=20, n_jobs=threads, verbose=-1)
    model.fit(x, y)
    history = np.concatenate([train, np.zeros((n, HORIZON))], axis=1)
    future = calendar([dates[-1] + datetime.timedelta(days=h) for h in range(1, HORIZON + 1)])
    for h in range(HORIZON):
        history[:, t + h] = model.predict(features(history, t + h, future[h]))
    return time.perf_counter() - started, history[:, t:]


def run_zandrel(train, dates):
    rows = [(f"s{i:04d}", d.isoformat(), float(v)) for i in range(train.shape[0]) for d, v in zip(dates, train[i])]
    frame = z.ForecastFrame(rows, "D")
    started = time.perf_counter()
    model = z.ZandrelLagForecaster(n_estimators=100, max_depth=4, learning_rate=0.05, min_samples_leaf=20)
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
    parser.add_argument("--length", type=int, default=400)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()
    data = make_panel(args.series, args.length)
    train, test = data[:, :-HORIZON], data[:, -HORIZON:]
    dates = [START + datetime.timedelta(days=k) for k in range(train.shape[1])]
    z_time, z_pred = run_zandrel(train, dates)
    p_time, p_pred = run_peer(train, dates, args.threads)
    z_mae, p_mae = np.abs(z_pred - test).mean(), np.abs(p_pred - test).mean()
    print(f"{args.series} series x {args.length} days, horizon {HORIZON}, {args.threads} threads")
    print(f"zandrel  fit+predict {z_time:7.2f} s  MAE {z_mae:.4f}")
    print(f"lightgbm fit+predict {p_time:7.2f} s  MAE {p_mae:.4f}")
    print(f"time ratio zandrel/lightgbm {z_time / p_time:.2f}, MAE ratio {z_mae / p_mae:.3f}")


if __name__ == "__main__":
    main()
