"""Theta forecasts, 1,000 monthly-like series x 120 rows (stamped on a weekly frame), season length 12,
multiplicative seasonality, the last 12 rows held out: zandrel's ThetaForecaster and OptimizedThetaForecaster
(fit + predict on a built ForecastFrame) against statsforecast's Theta, OptimizedTheta and AutoTheta
(StatsForecast.forecast on a pandas frame, n_jobs = all cores) and statsmodels' ThetaModel (one fit per series),
on the same cores. Accuracy is reported as sMAPE and MASE (scaled by the in-sample seasonal naive error).
Run in the benchmark environment after `make build`:

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_theta.py [--series 1000] [--rows 120]

Recorded on the shared 8-core development machine (statsforecast 2.1.1, statsmodels 0.15.0): theta 0.038 s
against statsforecast's Theta 1.45 s (ratio 0.03), optimised theta 0.144 s against OptimizedTheta 2.46 s (ratio
0.06); AutoTheta 4.36 s, statsmodels' ThetaModel 19.2 s on one thread. Accuracy: zandrel theta sMAPE 0.0581 /
MASE 0.971, optimised 0.0575 / 0.965; statsforecast Theta 0.0517 / 0.877, OptimizedTheta and AutoTheta 0.0465 /
0.795, ThetaModel 0.0511 / 0.869. The gap is the model's own: its seasonal indices are the plain position
means of the raw series, which a trend biases, where the peers decompose around a moving average.
"""
import argparse
import os
import time
import warnings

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


def make_series(count, rows, season, seed=11):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    level = rng.uniform(50, 500, size=(count, 1))
    growth = rng.uniform(-0.002, 0.01, size=(count, 1))
    amplitude = rng.uniform(0.05, 0.4, size=(count, 1))
    phase = rng.uniform(0, 2 * np.pi, size=(count, 1))
    seasonal = 1 + amplitude * np.sin(2 * np.pi * t / season + phase)
    noise = np.exp(rng.normal(0, 0.05, size=(count, rows)))
    return level * (1 + growth) ** t * seasonal * noise


def scores(forecast, actual, train, season):
    smape = np.mean(2 * np.abs(forecast - actual) / (np.abs(forecast) + np.abs(actual)))
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1, keepdims=True)
    mase = np.mean(np.abs(forecast - actual) / scale)
    return smape, mase


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=120)
    parser.add_argument("--season", type=int, default=12)
    parser.add_argument("--holdout", type=int, default=12)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--skip-statsmodels", action="store_true")
    args = parser.parse_args()
    cores = os.cpu_count() or 1
    m, h = args.season, args.holdout

    values = make_series(args.series, args.rows, m)
    train, actual = values[:, :-h], values[:, -h:]
    ids = [f"s{k:05d}" for k in range(args.series)]
    dates = pd.date_range("2000-01-03", periods=args.rows - h, freq="W-MON")
    day_texts = [d.strftime("%Y-%m-%d") for d in dates]
    rows = [(sid, day_texts[j], float(train[i, j])) for i, sid in enumerate(ids) for j in range(train.shape[1])]
    frame = zandrel.ForecastFrame(rows, "W")
    df = pd.DataFrame({"unique_id": np.repeat(ids, train.shape[1]), "ds": np.tile(dates, args.series),
                       "y": train.ravel()})
    print(f"{args.series} series x {args.rows} rows ({h} held out), season {m} multiplicative, {cores} cores")

    def ours(factory):
        def run():
            model = factory()
            model.fit(frame)
            return model.predict(h)
        return run

    def to_matrix(result):
        return np.array([p[4] for p in result.predictions()]).reshape(args.series, h)

    from statsforecast import StatsForecast
    from statsforecast.models import AutoTheta, OptimizedTheta, Theta

    def peer(model, column):
        def run():
            out = StatsForecast(models=[model()], freq="W-MON", n_jobs=cores).forecast(df=df, h=h)
            out = out.sort_values(["unique_id", "ds"])
            return out[column].to_numpy().reshape(args.series, h)
        return run

    cases = [
        ("theta", ours(lambda: zandrel.ThetaForecaster(season_length=m, seasonality="multiplicative")),
         peer(lambda: Theta(season_length=m, decomposition_type="multiplicative"), "Theta")),
        ("optimized theta",
         ours(lambda: zandrel.OptimizedThetaForecaster(season_length=m, seasonality="multiplicative")),
         peer(lambda: OptimizedTheta(season_length=m, decomposition_type="multiplicative"), "OptimizedTheta")),
    ]
    auto_seconds = None
    for label, run_ours, run_peer in cases:
        run_peer()  # compiles the peer's kernels once
        our_seconds, result = best_of(args.repeats, run_ours)
        peer_seconds, peer_forecast = best_of(args.repeats, run_peer)
        our_smape, our_mase = scores(to_matrix(result), actual, train, m)
        peer_smape, peer_mase = scores(peer_forecast, actual, train, m)
        print(f"{label:16s} zandrel {our_seconds:7.3f} s  sMAPE {our_smape:.4f}  MASE {our_mase:.4f} | "
              f"statsforecast {peer_seconds:7.3f} s  sMAPE {peer_smape:.4f}  MASE {peer_mase:.4f} | "
              f"time ratio {our_seconds / peer_seconds:.2f}")

    run_auto = peer(lambda: AutoTheta(season_length=m, decomposition_type="multiplicative"), "AutoTheta")
    run_auto()
    auto_seconds, auto_forecast = best_of(args.repeats, run_auto)
    smape, mase = scores(auto_forecast, actual, train, m)
    print(f"{'AutoTheta':16s} statsforecast {auto_seconds:7.3f} s  sMAPE {smape:.4f}  MASE {mase:.4f}")

    if not args.skip_statsmodels:
        from statsmodels.tsa.forecasting.theta import ThetaModel

        def run_statsmodels():
            out = np.empty((args.series, h))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                for i in range(args.series):
                    series = pd.Series(train[i], index=dates)
                    fit = ThetaModel(series, period=m, method="multiplicative").fit()
                    out[i] = fit.forecast(h).to_numpy()
            return out

        sm_seconds, sm_forecast = best_of(1, run_statsmodels)
        smape, mase = scores(sm_forecast, actual, train, m)
        print(f"{'ThetaModel':16s} statsmodels (one thread) {sm_seconds:7.3f} s  sMAPE {smape:.4f}  MASE {mase:.4f}")


if __name__ == "__main__":
    main()
