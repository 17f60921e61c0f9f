"""AutoStatsBank against statsforecast on the same bank choice: 1,000 monthly-like series x 120 rows (stamped on a
weekly frame), season length 12, the last 12 rows held out for accuracy.

- zandrel: AutoStatsBank(12) fit on the 108 training rows of every series, then predict(12). The bank holds out
  its own last min(108 // 5, 8) = 8 training rows, scores its 20 experts by panel MSE, refits the best one.
- statsforecast: the matching kinds (Naive, WindowAverage 3 and 7, Theta, OptimizedTheta, Holt, AutoARIMA with
  max orders (2, 1, 2), SimpleExponentialSmoothing for the local level, Holt for the local linear trend,
  SeasonalNaive, SeasonalWindowAverage, seasonal OptimizedTheta, HoltWinters, AutoETS additive), run by this
  script with the same one-model-per-panel rule: all fitted on the training rows less the last 8, scored by panel
  MSE on those 8, the best refitted on all training rows and forecast 12 steps. StatsForecast uses n_jobs equal to
  the cores the process may use. Its numba kernels are compiled by a warm-up run before timing.

Both sides run on the same pinned cores; repeats are interleaved; medians are reported with MSE, sMAPE and MASE
(scaled by the in-sample seasonal naive error) of the final 12-step forecasts. Run in the benchmark environment
after `make build`:

    PYTHONPATH=python taskset -c 0-3 /work/benchenv/bin/python bench/bench_autostats.py [--series 1000] [--repeats 3]

Recorded on the shared 8-core machine, cores 0-3, medians of 3 (statsforecast 2.1.1): AutoStatsBank 2.86 s, MSE
61.06, sMAPE 0.0307, MASE 0.746 (auto_ets chosen); the statsforecast bank 113.6 s, MSE 65.80, sMAPE 0.0309, MASE
0.773 (AutoETS chosen); time ratio 0.025. The peer's time is mostly its AutoARIMA.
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


def make_series(count, rows, season, seed=23):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    level = rng.uniform(50, 500, size=(count, 1))
    slope = rng.uniform(-0.3, 1.0, size=(count, 1))
    amplitude = rng.uniform(5, 60, size=(count, 1))
    phase = rng.uniform(0, 2 * np.pi, size=(count, 1))
    walk = np.cumsum(rng.normal(0, 2.0, size=(count, rows)), axis=1)
    noise = rng.normal(0, 4.0, size=(count, rows))
    return level + slope * t + amplitude * np.sin(2 * np.pi * t / season + phase) + walk + noise


def scores(forecast, actual, train, season):
    mse = np.mean((forecast - actual) ** 2)
    smape = np.mean(2 * np.abs(forecast - actual) / (np.abs(forecast) + np.abs(actual)))
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1, keepdims=True)
    mase = np.mean(np.abs(forecast - actual) / scale)
    return mse, smape, mase


def peer_models(season):
    from statsforecast.models import (AutoARIMA, AutoETS, Holt, HoltWinters, Naive, OptimizedTheta, SeasonalNaive,
                                      SeasonalWindowAverage, SimpleExponentialSmoothingOptimized, Theta,
                                      WindowAverage)

    return [
        Naive(),
        WindowAverage(window_size=3, alias="WindowAverage3"),
        WindowAverage(window_size=7, alias="WindowAverage7"),
        Theta(season_length=1, alias="Theta"),
        OptimizedTheta(season_length=1, alias="OptimizedTheta"),
        Holt(alias="Holt"),
        AutoARIMA(max_p=2, max_d=1, max_q=2, season_length=1, alias="AutoARIMA"),
        SimpleExponentialSmoothingOptimized(alias="SESOpt"),
        SeasonalNaive(season_length=season),
        SeasonalWindowAverage(season_length=season, window_size=3),
        OptimizedTheta(season_length=season, alias="SeasonalOptimizedTheta"),
        HoltWinters(season_length=season, error_type="A", alias="HoltWinters"),
        AutoETS(season_length=season, model="ZZA", alias="AutoETS"),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=120)
    parser.add_argument("--season", type=int, default=12)
    parser.add_argument("--holdout", type=int, default=12)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    m, h, count = args.season, args.holdout, args.series

    values = make_series(count, args.rows, m)
    train, actual = values[:, :-h], values[:, -h:]
    n_train = train.shape[1]
    inner = min(n_train // 5, 8)
    ids = [f"s{k:05d}" for k in range(count)]
    dates = pd.date_range("2000-01-03", periods=n_train, freq="W-MON")
    day_texts = [d.strftime("%Y-%m-%d") for d in dates]
    rows = [(sid, day_texts[j], float(train[i, j])) for i, sid in enumerate(ids) for j in range(n_train)]
    frame = zandrel.ForecastFrame(rows, "W")
    df = pd.DataFrame({"unique_id": np.repeat(ids, n_train), "ds": np.tile(dates, count), "y": train.ravel()})
    inner_truth = train[:, -inner:]
    print(f"{count} series x {args.rows} rows ({h} held out), season {m}, inner holdout {inner}, {cores} cores")

    from statsforecast import StatsForecast

    def ours():
        bank = zandrel.AutoStatsBank(m)
        bank.fit(frame)
        forecast = np.array([p[4] for p in bank.predict(h).predictions()]).reshape(count, h)
        return forecast, json.loads(bank.metadata_json())["selected_expert"]

    def peer(data=df, truth=inner_truth, n=count):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            models = peer_models(m)
            inner_data = data.groupby("unique_id", sort=False).head(len(data) // n - inner)
            out = StatsForecast(models=models, freq="W-MON", n_jobs=cores).forecast(df=inner_data, h=inner)
            out = out.sort_values(["unique_id", "ds"])
            losses = {}
            for model in models:
                name = model.alias
                predicted = out[name].to_numpy().reshape(n, inner)
                losses[name] = float(np.mean((predicted - truth) ** 2))
            best = min(losses, key=lambda k: (np.isnan(losses[k]), losses[k]))
            chosen = next(model for model in models if model.alias == best)
            final = StatsForecast(models=[chosen], freq="W-MON", n_jobs=cores).forecast(df=data, h=h)
            final = final.sort_values(["unique_id", "ds"])
            return final[best].to_numpy().reshape(n, h), best

    # Warm-up: the peer compiles its kernels, ours loads its pools.
    small = df[df["unique_id"].isin(ids[:8])]
    peer(small, inner_truth[:8], 8)
    ours()

    our_times, peer_times = [], []
    for _ in range(args.repeats):
        start = time.perf_counter()
        our_forecast, our_choice = ours()
        our_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        peer_forecast, peer_choice = peer()
        peer_times.append(time.perf_counter() - start)

    ours_t, peer_t = statistics.median(our_times), statistics.median(peer_times)
    for label, seconds, forecast, choice in (("zandrel AutoStatsBank(12)", ours_t, our_forecast, our_choice),
                                             ("statsforecast bank by script", peer_t, peer_forecast, peer_choice)):
        mse, smape, mase = scores(forecast, actual, train, m)
        print(f"{label:32s} {seconds:8.3f} s  MSE {mse:9.3f}  sMAPE {smape:.4f}  MASE {mase:.4f}  chose {choice}")
    print(f"{'time ratio zandrel / statsforecast':32s} {ours_t / peer_t:8.3f}")


if __name__ == "__main__":
    main()
