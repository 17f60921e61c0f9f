"""AutoForecastModel against the mean of statsforecast's AutoETS, AutoARIMA and AutoTheta (season 7) on 1,000 seeded
daily series: trend, weekly season, noise, and every seventh series intermittent (mostly zeros with Poisson-like
bursts). Each series has 154 rows; the last 14 are held out for accuracy.

- zandrel: AutoForecastModel() with its defaults fit on the 140 training rows of every series, then predict(14).
- statsforecast: StatsForecast(models=[AutoETS(7), AutoARIMA(7), AutoTheta(7)], n_jobs = the cores the process may
  use).forecast(h=14); the forecast is the mean of the three. Its numba kernels are compiled by a warm-up run
  before timing.

Both sides run on the same pinned cores; repeats are interleaved; medians are reported with MASE (scaled by the
in-sample seasonal naive error of each series) and sMAPE (a step where forecast and actual are both 0 counts 0).
`--peer-series` runs the peer on the first n series only (its AutoARIMA is slow), scaling its time to the whole
panel; accuracy is then compared on those series only. Run in the benchmark environment after `make build`:

    PYTHONPATH=python taskset -c 0-3 /work/benchenv/bin/python bench/bench_auto_forecast.py [--series 1000] [--repeats 3]

Recorded on the shared 8-core machine (load ~14), cores 0-3, medians of 3, `--peer-series 250` (statsforecast
2.1.1): AutoForecastModel 53.0 s on all 1,000 series, MASE 0.847, sMAPE 0.276 on the first 250; the peer's mean
213.7 s (scaled from 250 series), MASE 0.760, sMAPE 0.266; time ratio 0.248, MASE ratio 1.11. Ours is ahead on the
intermittent series (MASE 0.914 vs 0.937) and behind on the smooth trend-plus-sine ones (0.831 vs 0.731), where
every boosted candidate alone is at about 0.87.
"""
import argparse
import json
import os
import statistics
import time
import warnings

import numpy as np
import pandas as pd

import zandrel


def make_series(count, rows, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    level = rng.uniform(20, 300, size=(count, 1))
    slope = rng.uniform(-0.1, 0.5, size=(count, 1))
    amplitude = rng.uniform(0.05, 0.3, size=(count, 1)) * level
    phase = rng.uniform(0, 2 * np.pi, size=(count, 1))
    noise = rng.normal(0, 1.0, size=(count, rows)) * 0.05 * level
    values = level + slope * t + amplitude * np.sin(2 * np.pi * t / 7 + phase) + noise
    values = np.maximum(values, 0.0)
    for i in range(0, count, 7):  # intermittent demand
        occurs = rng.random(rows) < rng.uniform(0.15, 0.5)
        values[i] = np.where(occurs, rng.poisson(rng.uniform(2, 8), rows) + 1.0, 0.0)
    return values


def scores(forecast, actual, train):
    errors = np.abs(forecast - actual)
    denominator = np.abs(forecast) + np.abs(actual)
    smape = np.mean(np.where(denominator > 0, 2 * errors / np.where(denominator > 0, denominator, 1), 0.0))
    scale = np.mean(np.abs(train[:, 7:] - train[:, :-7]), axis=1)
    usable = scale > 0
    mase = np.mean(errors[usable].mean(axis=1) / scale[usable])
    return mase, smape


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=154)
    parser.add_argument("--holdout", type=int, default=14)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--peer-series", type=int, default=None)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    h, count = args.holdout, args.series
    peer_count = min(args.peer_series or count, count)

    values = make_series(count, args.rows)
    train, actual = values[:, :-h], values[:, -h:]
    n_train = train.shape[1]
    ids = [f"s{k:05d}" for k in range(count)]
    dates = pd.date_range("2022-01-03", periods=n_train, freq="D")
    day_texts = [d.strftime("%Y-%m-%d") for d in dates]
    rows = [(sid, day_texts[j], float(train[i, j])) for i, sid in enumerate(ids) for j in range(n_train)]
    frame = zandrel.ForecastFrame(rows, "D")
    df = pd.DataFrame({"unique_id": np.repeat(ids, n_train), "ds": np.tile(dates, count), "y": train.ravel()})
    peer_df = df[df["unique_id"].isin(ids[:peer_count])]
    print(f"{count} series x {args.rows} rows ({h} held out), season 7, {cores} cores; peer on {peer_count} series")

    from statsforecast import StatsForecast
    from statsforecast.models import AutoARIMA, AutoETS, AutoTheta

    def ours():
        model = zandrel.AutoForecastModel()
        model.fit(frame)
        forecast = np.array([p[4] for p in model.predict(h).predictions()]).reshape(count, h)
        return forecast, json.loads(model.metadata_json())

    def peer(data=peer_df, n=peer_count):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            models = [AutoETS(season_length=7), AutoARIMA(season_length=7), AutoTheta(season_length=7)]
            out = StatsForecast(models=models, freq="D", n_jobs=cores).forecast(df=data, h=h)
            out = out.sort_values(["unique_id", "ds"])
            stacked = np.stack([out[name].to_numpy() for name in ("AutoETS", "AutoARIMA", "AutoTheta")])
            return stacked.mean(axis=0).reshape(n, h)

    # Warm-up: the peer compiles its kernels, ours loads its pools.
    peer(df[df["unique_id"].isin(ids[:8])], 8)

    our_times, peer_times = [], []
    for _ in range(args.repeats):
        start = time.perf_counter()
        our_forecast, meta = ours()
        our_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        peer_forecast = peer()
        peer_times.append((time.perf_counter() - start) * count / peer_count)

    ours_t, peer_t = statistics.median(our_times), statistics.median(peer_times)
    n = peer_count
    our_mase, our_smape = scores(our_forecast[:n], actual[:n], train[:n])
    peer_mase, peer_smape = scores(peer_forecast, actual[:n], train[:n])
    all_mase, all_smape = scores(our_forecast, actual, train)
    print(f"{'zandrel AutoForecastModel':34s} {ours_t:8.2f} s  MASE {our_mase:.4f}  sMAPE {our_smape:.4f}"
          f"  (all {count}: MASE {all_mase:.4f}  sMAPE {all_smape:.4f})")
    print(f"{'statsforecast mean ETS/ARIMA/Theta':34s} {peer_t:8.2f} s  MASE {peer_mase:.4f}  sMAPE {peer_smape:.4f}"
          + ("" if peer_count == count else f"  (time scaled from {peer_count} series)"))
    print(f"{'ratio zandrel / statsforecast':34s} time {ours_t / peer_t:.3f}  MASE {our_mase / peer_mase:.3f}"
          f"  sMAPE {our_smape / peer_smape:.3f}")
    print("members", sorted(meta["members"]), "weights", meta["weights"], "window", meta["validation_window"])


if __name__ == "__main__":
    main()
