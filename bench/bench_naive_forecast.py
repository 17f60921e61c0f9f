"""Naive and seasonal naive forecasts, 10,000 daily series x 365 rows, horizon 28: zandrel's
NaiveForecaster and SeasonalNaiveForecaster (fit + predict on a built ForecastFrame) against statsforecast's
Naive and SeasonalNaive (StatsForecast.forecast, which fits and predicts, on a pandas frame), on the same
cores, checking that both give the same forecasts. Run in the benchmark environment after `make build`:

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_naive_forecast.py [--series 10000] [--rows 365]

Building the ForecastFrame from Python tuples is timed apart: it is the data-preparation step, as building the
pandas frame is for the peer.

Recorded on the 8-core development machine (statsforecast 2.1.1, n_jobs = 8): naive 1.13 s against 1.52 s
(ratio 0.75), seasonal naive 1.26 s against 1.65 s (ratio 0.77), forecasts identical; building the
ForecastFrame from 3.65 million tuples took 3.4 s.
"""
import argparse
import os
import time

import numpy as np
import pandas as pd

import zandrel


def best_of(repeats, run):
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = run()
        best = min(best, time.perf_counter() - start)
    return best, value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=10_000)
    parser.add_argument("--rows", type=int, default=365)
    parser.add_argument("--horizon", type=int, default=28)
    parser.add_argument("--season", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    cores = os.cpu_count() or 1

    rng = np.random.default_rng(5)
    ids = [f"s{k:05d}" for k in range(args.series)]
    dates = pd.date_range("2023-01-01", periods=args.rows, freq="D")
    values = rng.gamma(2.0, 10.0, size=(args.series, args.rows)).round(3)
    df = pd.DataFrame({"unique_id": np.repeat(ids, args.rows), "ds": np.tile(dates, args.series),
                       "y": values.ravel()})

    day_texts = [d.strftime("%Y-%m-%d") for d in dates]
    start = time.perf_counter()
    rows = [(sid, day_texts[j], float(values[i, j])) for i, sid in enumerate(ids) for j in range(args.rows)]
    frame = zandrel.ForecastFrame(rows, "D")
    frame_seconds = time.perf_counter() - start
    del rows
    print(f"{args.series} series x {args.rows} rows, horizon {args.horizon}, {cores} cores; "
          f"ForecastFrame built from tuples in {frame_seconds:.2f} s")

    from statsforecast import StatsForecast
    from statsforecast.models import Naive, SeasonalNaive

    cases = [
        ("naive", lambda: zandrel.NaiveForecaster(), lambda: Naive(), "Naive"),
        (f"seasonal naive (s={args.season})", lambda: zandrel.SeasonalNaiveForecaster(args.season),
         lambda: SeasonalNaive(season_length=args.season), "SeasonalNaive"),
    ]
    for label, ours, peer, column in cases:
        def run_ours():
            model = ours()
            model.fit(frame)
            return model.predict(args.horizon)

        def run_peer():
            return StatsForecast(models=[peer()], freq="D", n_jobs=cores).forecast(df=df, h=args.horizon)

        run_peer()  # compiles the peer's kernels once
        our_seconds, result = best_of(args.repeats, run_ours)
        peer_seconds, peer_frame = best_of(args.repeats, run_peer)

        predictions = result.predictions()
        ours_table = pd.DataFrame(predictions, columns=["unique_id", "ds", "horizon", "model", "mean"])
        ours_table["ds"] = pd.to_datetime(ours_table["ds"])
        peer_frame = peer_frame.reset_index() if "unique_id" not in peer_frame.columns else peer_frame
        merged = ours_table.merge(peer_frame, on=["unique_id", "ds"], how="outer")
        identical = len(merged) == len(ours_table) and np.array_equal(merged["mean"].to_numpy(),
                                                                      merged[column].to_numpy(np.float64))
        print(f"{label}: zandrel {our_seconds:.3f} s, statsforecast {peer_seconds:.3f} s, "
              f"ratio {our_seconds / peer_seconds:.2f} (below 1 is faster); identical forecasts: {identical}")


if __name__ == "__main__":
    main()
