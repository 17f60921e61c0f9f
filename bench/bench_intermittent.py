"""Intermittent demand: 1,000 daily series x 365 rows (about 70% zeros), the last 28 held out. zandrel's
CrostonForecaster, SbaForecaster and TsbForecaster (fit + predict on a built ForecastFrame) against
statsforecast's CrostonClassic, CrostonSBA and TSB (StatsForecast.forecast, which fits and predicts, on a
pandas frame) with the same constants (alpha 0.1; TSB alpha_d = alpha_p = 0.1), on the same cores, with MAE
and RMSE on the held-out days beside the times. Run in the benchmark environment after `make build`:

    PYTHONPATH=python taskset -c 0-3 /work/benchenv/bin/python bench/bench_intermittent.py [--series 1000]

Building the ForecastFrame from Python tuples is timed apart: it is the data-preparation step, as building the
pandas frame is for the peer. Runs are interleaved and the median is reported.

statsforecast starts the TSB demand probability at the first period's indicator where zandrel starts it at 0
and updates it with the first period, so TSB forecasts differ by a term of (1 - alpha_p)^n: negligible here.
"""
import argparse
import os
import statistics
import time

import numpy as np
import pandas as pd

import zandrel


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1_000)
    parser.add_argument("--rows", type=int, default=365)
    parser.add_argument("--holdout", type=int, default=28)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))

    rng = np.random.default_rng(66)
    train_rows = args.rows - args.holdout
    ids = [f"s{k:05d}" for k in range(args.series)]
    dates = pd.date_range("2023-01-01", periods=args.rows, freq="D")
    sizes = rng.gamma(2.0, 4.0, size=(args.series, args.rows)).round(2) + 1.0
    values = np.where(rng.random((args.series, args.rows)) < 0.3, sizes, 0.0)
    train, test = values[:, :train_rows], values[:, train_rows:]
    df = pd.DataFrame({"unique_id": np.repeat(ids, train_rows), "ds": np.tile(dates[:train_rows], args.series),
                       "y": train.ravel()})

    day_texts = [d.strftime("%Y-%m-%d") for d in dates[:train_rows]]
    start = time.perf_counter()
    rows = [(sid, day_texts[j], float(train[i, j])) for i, sid in enumerate(ids) for j in range(train_rows)]
    frame = zandrel.ForecastFrame(rows, "D")
    frame_seconds = time.perf_counter() - start
    del rows
    print(f"{args.series} series x {train_rows} training rows ({(values == 0).mean():.0%} zeros), "
          f"horizon {args.holdout}, {cores} cores; ForecastFrame built from tuples in {frame_seconds:.2f} s")

    from statsforecast import StatsForecast
    from statsforecast.models import TSB, CrostonClassic, CrostonSBA

    cases = [
        ("croston", lambda: zandrel.CrostonForecaster(0.1), lambda: CrostonClassic(), "CrostonClassic"),
        ("sba", lambda: zandrel.SbaForecaster(0.1), lambda: CrostonSBA(), "CrostonSBA"),
        ("tsb", lambda: zandrel.TsbForecaster(0.1, 0.1), lambda: TSB(alpha_d=0.1, alpha_p=0.1), "TSB"),
    ]

    def scores(forecast):
        error = forecast - test
        return np.abs(error).mean(), np.sqrt((error ** 2).mean())

    for label, ours, peer, column in cases:
        def run_ours():
            model = ours()
            model.fit(frame)
            return model.predict(args.holdout)

        def run_peer():
            return StatsForecast(models=[peer()], freq="D", n_jobs=cores).forecast(df=df, h=args.holdout)

        run_peer()  # compiles the peer's kernels once
        run_ours()
        our_times, peer_times = [], []
        for _ in range(args.repeats):
            start = time.perf_counter()
            result = run_ours()
            our_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            peer_frame = run_peer()
            peer_times.append(time.perf_counter() - start)

        ours_forecast = np.array([p[4] for p in result.predictions()]).reshape(args.series, args.holdout)
        peer_frame = peer_frame.reset_index() if "unique_id" not in peer_frame.columns else peer_frame
        peer_frame = peer_frame.sort_values(["unique_id", "ds"])
        peer_forecast = peer_frame[column].to_numpy(np.float64).reshape(args.series, args.holdout)
        our_mae, our_rmse = scores(ours_forecast)
        peer_mae, peer_rmse = scores(peer_forecast)
        gap = np.max(np.abs(ours_forecast - peer_forecast) / np.maximum(np.abs(peer_forecast), 1e-12))
        ours_s, peer_s = statistics.median(our_times), statistics.median(peer_times)
        print(f"{label}: zandrel {ours_s * 1e3:.1f} ms, statsforecast {peer_s * 1e3:.1f} ms, "
              f"ratio {ours_s / peer_s:.2f} (below 1 is faster); MAE {our_mae:.5f} / {peer_mae:.5f}, "
              f"RMSE {our_rmse:.5f} / {peer_rmse:.5f}; largest relative forecast gap {gap:.1e}")


if __name__ == "__main__":
    main()
