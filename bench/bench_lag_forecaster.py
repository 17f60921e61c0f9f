"""Global lag forecaster against mlforecast + LightGBM (when installed; otherwise a LightGBM pipeline on the same
lag features built with NumPy in this script): 1,000 daily series of length 400, the last 28 days held out,
the forecaster's default features (lags 1, 7, 14; mean, std, min and max over 7 and 28; differences 1, 7, 14;
trends 7 and 28; day of week, month, day; mlforecast gets the lags, the rolling statistics and the date
features it has), 100 trees of depth 4, rate 0.05, leaf 20, recursive forecasts on both sides. Fit + predict
runs alternate; medians, the ratio zandrel / peer and each side's MAE are printed.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_lag_forecaster.py --cores 4-7 --threads 4 \
        [--series 1000] [--length 400] [--repeat 3]
"""
import datetime

import numpy as np

import harness
from zandrel import _native as z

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


def run_numpy_peer(train, dates, threads):
    import lightgbm as lgb

    n, t = train.shape
    lookback = max(max(LAGS) + 1, max(WINDOWS))
    cal = calendar(dates)
    x = np.vstack([features(train, a, cal[a]) for a in range(lookback, t)])
    y = np.concatenate([train[:, a] for a in range(lookback, t)])
    model = lgb.LGBMRegressor(n_estimators=100, max_depth=4, num_leaves=16, learning_rate=0.05,
                              min_child_samples=20, n_jobs=threads, verbose=-1)
    model.fit(x, y)
    history = np.concatenate([train, np.zeros((n, HORIZON))], axis=1)
    future = calendar([dates[-1] + datetime.timedelta(days=h) for h in range(1, HORIZON + 1)])
    for h in range(HORIZON):
        history[:, t + h] = model.predict(features(history, t + h, future[h]))
    return history[:, t:]


def mlforecast_peer(train, dates, threads):
    """The fit + predict call of mlforecast on a long frame made once, outside the timing."""
    import lightgbm as lgb
    import pandas as pd
    from mlforecast import MLForecast
    from mlforecast.lag_transforms import RollingMax, RollingMean, RollingMin, RollingStd

    n, t = train.shape
    frame = pd.DataFrame({"unique_id": np.repeat([f"s{i:04d}" for i in range(n)], t),
                          "ds": np.tile(pd.to_datetime(dates), n), "y": train.ravel()})

    def run():
        forecaster = MLForecast(
            models=[lgb.LGBMRegressor(n_estimators=100, max_depth=4, num_leaves=16, learning_rate=0.05,
                                      min_child_samples=20, n_jobs=threads, verbose=-1)],
            freq="D", lags=list(LAGS),
            lag_transforms={1: [f(w) for f in (RollingMean, RollingStd, RollingMin, RollingMax) for w in WINDOWS]},
            date_features=["dayofweek", "month", "day"], num_threads=threads)
        forecaster.fit(frame)
        out = forecaster.predict(HORIZON)
        return out["LGBMRegressor"].to_numpy().reshape(n, HORIZON)

    return run


def zandrel_run(train, dates):
    rows = [(f"s{i:04d}", d.isoformat(), float(v)) for i in range(train.shape[0]) for d, v in zip(dates, train[i])]
    frame = z.ForecastFrame(rows, "D")

    def run():
        model = z.ZandrelLagForecaster(n_estimators=100, max_depth=4, learning_rate=0.05, min_samples_leaf=20)
        model.fit(frame)
        out = np.zeros((train.shape[0], HORIZON))
        for series_id, _, horizon, _, mean in model.predict(HORIZON).predictions():
            out[int(series_id[1:]), horizon - 1] = mean
        return out

    return run


def main():
    parser = harness.arguments(__doc__, repeat=3)
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--length", type=int, default=400)
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    threads = args.threads[0]
    data = make_panel(args.series, args.length)
    train, test = data[:, :-HORIZON], data[:, -HORIZON:]
    dates = [START + datetime.timedelta(days=k) for k in range(train.shape[1])]
    calls = {"zandrel": zandrel_run(train, dates)}
    try:
        calls["mlforecast+LightGBM"] = mlforecast_peer(train, dates, threads)
    except ImportError:
        print("mlforecast is not installed: the peer is LightGBM on NumPy-built lag features")
        calls["numpy+LightGBM"] = lambda: run_numpy_peer(train, dates, threads)
    with harness.threads(threads):
        timings = harness.interleaved(calls, args.repeat, warmup=False)
    peer = [name for name in calls if name != "zandrel"][0]
    maes = {name: float(np.abs(timings[name][2] - test).mean()) for name in calls}
    print(f"{args.series} series x {args.length} days, horizon {HORIZON}, {threads} thread(s)")
    harness.report(f"fit+predict t{threads}", timings, peer,
                   accuracy=f"MAE {maes['zandrel']:.4f} vs {maes[peer]:.4f} (ratio {maes['zandrel'] / maes[peer]:.3f})")


if __name__ == "__main__":
    main()
