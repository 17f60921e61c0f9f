"""Rolling-origin backtests of 1,000 daily series (trend + weekly season + noise): 3 folds of horizon 14, step 14,
the last 42 days validated, against statsforecast's cross_validation on the same cutoffs.

- zandrel: RollingOriginBacktester(RollingOriginSplitter(14, step=14, min_train_size=rows - 42, n_splits=3)) with run_seasonal_naive
  (SeasonalNaiveForecaster(7)), run_theta (ThetaForecaster(season_length=7, seasonality="multiplicative")), run_ets (ETSForecaster with an
  additive weekly season, alpha 0.3, beta 0.02, gamma 0.3: fixed parameters, it has no search) and
  run_auto_arima (AutoARIMAForecaster(), non-seasonal).
- statsforecast: StatsForecast(...).cross_validation(h=14, step_size=14, n_windows=3) with SeasonalNaive(7),
  Theta(season_length=7), AutoETS(model="AAA", season_length=7) and AutoARIMA(season_length=1), n_jobs = the cores
  the process may use; its kernels are compiled by a warm-up run first. The peer's AutoARIMA is slow: it runs
  on the first --arima-series series only (default 100) and its time is scaled to the panel; ours runs on the
  whole panel and its accuracy is also reported on that subset.

The script checks that both sides validate the same timestamps and that the seasonal-naive fold MAEs agree to
1e-12 (it exits non-zero otherwise). Both sides are timed from their prepared inputs (a ForecastFrame, a
DataFrame); repeats are interleaved and medians reported with the mean fold MAE and sMAPE. Run after
`make build`:

    PYTHONPATH=python taskset -c 0-3 /work/benchenv/bin/python bench/bench_backtest.py [--series 1000] [--repeats 3]

Recorded on the shared 8-core machine, cores 0-3, load 3-16, medians of 3 (statsforecast 2.1.1), zandrel /
statsforecast time and mean fold MAE: seasonal naive 0.091 s / 0.473 s (ratio 0.19), MAE 4.3219 both (fold MAEs
equal); theta 0.093 / 1.853 s (0.050), MAE 3.5800 / 3.5834; ets (fixed parameters) 0.087 / 12.35 s with AutoETS
(0.007), MAE 3.4260 / 3.3710; auto_arima 0.635 s on 1,000 series / 198 s scaled from 100 (0.003), MAE on those
100 series 5.957 / 4.549 (the estimator's own gap: one order for the whole panel).
"""
import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np
import pandas as pd

import zandrel

H, STEP, FOLDS, SEASON = 14, 14, 3, 7


def make_series(count, rows, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    level = rng.uniform(50, 300, size=(count, 1))
    slope = rng.uniform(-0.1, 0.4, size=(count, 1))
    amplitude = rng.uniform(3, 30, size=(count, 1))
    phase = rng.uniform(0, 2 * np.pi, size=(count, 1))
    noise = rng.normal(0, 3.0, size=(count, rows))
    walk = np.cumsum(rng.normal(0, 0.8, size=(count, rows)), axis=1)
    return level + slope * t + amplitude * np.sin(2 * np.pi * t / SEASON + phase) + walk + noise


def our_fold_errors(result):
    """Per fold: the (series, timestamp) -> forecast map."""
    return [{(p[0], p[1][:10]): p[4] for p in fold.predictions} for fold in result.folds]


def scores(forecasts, truth):
    """Mean over folds of the fold MAE and sMAPE; forecasts and truth map (series, day) -> value per fold."""
    maes, smapes = [], []
    for fold in forecasts:
        f = np.array([fold[k] for k in sorted(fold)])
        a = np.array([truth[k] for k in sorted(fold)])
        maes.append(float(np.mean(np.abs(f - a))))
        smapes.append(float(np.mean(2 * np.abs(f - a) / (np.abs(f) + np.abs(a)))))
    return maes, float(np.mean(maes)), float(np.mean(smapes))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=168)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--arima-series", type=int, default=100)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    count, rows = args.series, args.rows

    values = make_series(count, rows)
    ids = [f"s{k:05d}" for k in range(count)]
    dates = pd.date_range("2023-01-02", periods=rows, freq="D")
    days = [d.strftime("%Y-%m-%d") for d in dates]
    frame = zandrel.ForecastFrame([(sid, days[j], float(values[i, j])) for i, sid in enumerate(ids)
                                   for j in range(rows)], "D")
    sub = args.arima_series
    sub_frame = zandrel.ForecastFrame([(sid, days[j], float(values[i, j])) for i, sid in enumerate(ids[:sub])
                                       for j in range(rows)], "D")
    df = pd.DataFrame({"unique_id": np.repeat(ids, rows), "ds": np.tile(dates, count), "y": values.ravel()})
    truth = {(sid, days[j]): float(values[i, j]) for i, sid in enumerate(ids) for j in range(rows)}
    # origins at the peer's cutoffs: the last FOLDS windows, the newest ending on the last day
    splitter = zandrel.RollingOriginSplitter(H, step=STEP, min_train_size=rows - H - (FOLDS - 1) * STEP,
                                             n_splits=FOLDS)
    backtester = zandrel.RollingOriginBacktester(splitter)
    print(f"{count} series x {rows} days, {FOLDS} folds of horizon {H}, step {STEP}, {cores} cores; "
          f"AutoARIMA peer on {sub} series")

    from statsforecast import StatsForecast
    from statsforecast.models import AutoARIMA, AutoETS, SeasonalNaive, Theta

    runs = [
        ("seasonal_naive", lambda: backtester.run_seasonal_naive(zandrel.SeasonalNaiveForecaster(SEASON), frame),
         lambda: SeasonalNaive(season_length=SEASON), df, 1.0),
        ("theta", lambda: backtester.run_theta(
            zandrel.ThetaForecaster(season_length=SEASON, seasonality="multiplicative"), frame),
         lambda: Theta(season_length=SEASON), df, 1.0),
        ("ets", lambda: backtester.run_ets(
            zandrel.ETSForecaster(alpha=0.3, beta=0.02, gamma=0.3, season_length=SEASON), frame),
         lambda: AutoETS(model="AAA", season_length=SEASON), df, 1.0),
        ("auto_arima", lambda: backtester.run_auto_arima(zandrel.AutoARIMAForecaster(), frame),
         lambda: AutoARIMA(season_length=1), df[df["unique_id"].isin(ids[:sub])], count / sub),
    ]

    def peer(make, data):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = make()
            out = StatsForecast(models=[model], freq="D", n_jobs=cores).cross_validation(
                df=data, h=H, step_size=STEP, n_windows=FOLDS)
        name = [c for c in out.columns if c not in ("unique_id", "ds", "cutoff", "y")][0]
        folds = []
        for _, part in out.groupby("cutoff", sort=True):
            folds.append({(u, d.strftime("%Y-%m-%d")): v for u, d, v in zip(part["unique_id"], part["ds"], part[name])})
        return folds

    # Warm-up: the peer compiles its kernels, ours builds its pools.
    small = df[df["unique_id"].isin(ids[:4])]
    for _, ours, make, _, _ in runs:
        peer(make, small)
    backtester.run_naive(zandrel.NaiveForecaster(), sub_frame)

    failed = False
    print(f"{'model':16s} {'zandrel s':>10s} {'peer s':>10s} {'ratio':>7s}   MAE ours / peer   sMAPE ours / peer")
    for label, ours, make, data, scale in runs:
        our_times, peer_times = [], []
        for _ in range(args.repeats):
            start = time.perf_counter()
            result = ours()
            our_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            theirs = peer(make, data)
            peer_times.append((time.perf_counter() - start) * scale)
        mine = our_fold_errors(result)
        if [sorted({k[1] for k in f}) for f in mine] != [sorted({k[1] for k in f}) for f in theirs]:
            print(f"{label}: the two sides validate different timestamps")
            failed = True
        compared = [{k: v for k, v in f.items() if k in g} for f, g in zip(mine, theirs)]
        our_maes, our_mae, our_smape = scores(compared, truth)
        peer_maes, peer_mae, peer_smape = scores(theirs, truth)
        if label == "seasonal_naive" and max(abs(a - b) for a, b in zip(our_maes, peer_maes)) > 1e-12:
            print(f"seasonal naive fold MAEs differ: {our_maes} vs {peer_maes}")
            failed = True
        t_ours, t_peer = statistics.median(our_times), statistics.median(peer_times)
        note = f" (peer on {sub} series, time x{scale:g})" if scale != 1.0 else ""
        print(f"{label:16s} {t_ours:10.3f} {t_peer:10.3f} {t_ours / t_peer:7.3f}   "
              f"{our_mae:7.4f} / {peer_mae:7.4f}   {our_smape:.4f} / {peer_smape:.4f}{note}")
        if scale != 1.0:
            _, all_mae, all_smape = scores(mine, truth)
            print(f"{'':16s} zandrel on all {count} series: MAE {all_mae:.4f}, sMAPE {all_smape:.4f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
