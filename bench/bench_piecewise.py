"""Piecewise-linear seasonal forecasts, 1,000 daily series x 730 rows, horizon 28, 25 automatic changepoints,
yearly order 10 and weekly order 3, quantiles 0.1 / 0.5 / 0.9: zandrel's PiecewiseLinearSeasonalForecaster
(fit + predict + quantiles_json on a built ForecastFrame) against an independent NumPy fit of the same design
rows and ridge penalties (per series: design, penalised normal equations, solve, covariance, forecast and
normal quantiles), the series spread over the same number of threads. Forecasts must agree within 1e-6
relative. Run in the benchmark environment after `make build`, on pinned cores:

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=python taskset -c 0-3 /work/benchenv/bin/python bench/bench_piecewise.py

Recorded on the shared 8-core development machine while other jobs kept its load near 15, median of 5:
zandrel 0.50-0.56 s (fit 0.23-0.25, predict 0.06-0.07, quantiles_json 0.06-0.09, reading the quantiles JSON
back 0.12) against NumPy 1.02-1.08 s, ratio 0.47-0.55; forecasts and quantiles agree to 5.3e-08 relative. On
a single core (taskset -c 7) 0.95 s against 0.81 s, ratio 1.18: NumPy's products run in BLAS, the model's
normal equations are accumulated row by row in their fixed order.
"""
import argparse
import datetime
import json
import os
import time
from concurrent.futures import ThreadPoolExecutor
from statistics import NormalDist

import numpy as np

import zandrel

LEVELS = [0.1, 0.5, 0.9]
YEARLY, WEEKLY = 10, 3
CHANGEPOINT_L2, SEASONAL_L2 = 0.05, 0.01


def make_series(count, rows, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    level = rng.uniform(20, 200, size=(count, 1))
    slope = rng.uniform(-0.02, 0.05, size=(count, 1))
    yearly = rng.uniform(1, 10, size=(count, 1)) * np.sin(2 * np.pi * t / 365.25 + rng.uniform(0, 6, (count, 1)))
    weekly = rng.uniform(0.5, 3, size=(count, 1)) * np.sin(2 * np.pi * t / 7 + rng.uniform(0, 6, (count, 1)))
    return level + slope * t + yearly + weekly + rng.normal(0, 1.0, size=(count, rows))


def changepoint_days(t, count=25):
    """The model's even placement: rows floor(i K / (m + 1)) for i = 1 .. m, K = n - 2 with the full range."""
    n = len(t)
    k = min(max(n - 1, 1), n - 2)
    m = min(max(k - 1, 1), count)
    return np.array([t[min(max(i * k // (m + 1), 1), k)] for i in range(1, m + 1)])


def design(t, changepoints):
    columns = [np.ones_like(t)[:, None], t[:, None], np.maximum(t[:, None] - changepoints[None, :], 0.0)]
    for period, order in ((365.25, YEARLY), (7.0, WEEKLY)):
        angle = 2 * np.pi * t[:, None] * np.arange(1, order + 1)[None, :] / period
        block = np.empty((len(t), 2 * order))
        block[:, 0::2], block[:, 1::2] = np.sin(angle), np.cos(angle)
        columns.append(block)
    return np.hstack(columns)


def numpy_series(y, horizon, z_values):
    t = np.arange(len(y), dtype=float)
    changepoints = changepoint_days(t)
    x = design(t, changepoints)
    penalty = np.r_[0.0, np.full(1 + len(changepoints), CHANGEPOINT_L2), np.full(2 * (YEARLY + WEEKLY), SEASONAL_L2)]
    a = x.T @ x + np.diag(penalty)
    beta = np.linalg.solve(a, x.T @ y)
    covariance = np.linalg.inv(a)
    sigma = np.sqrt(np.mean((y - x @ beta) ** 2))
    future = design(np.arange(len(y), len(y) + horizon, dtype=float), changepoints)
    mean = future @ beta
    total = sigma * np.sqrt(np.einsum("ij,jk,ik->i", future, covariance, future) + 1.0)
    return mean, mean[:, None] + total[:, None] * z_values[None, :]


def numpy_fit(values, horizon, threads):
    z_values = np.array([NormalDist().inv_cdf(q) for q in LEVELS])
    with ThreadPoolExecutor(threads) as pool:
        parts = list(pool.map(lambda y: numpy_series(y, horizon, z_values), values))
    return np.stack([p[0] for p in parts]), np.stack([p[1] for p in parts])


def zandrel_fit(frame, horizon, count, phases):
    """Fit, forecast and quantiles read back into arrays; each phase's seconds appended to `phases`."""
    marks = [time.perf_counter()]
    model = zandrel.PiecewiseLinearSeasonalForecaster(yearly_fourier_order=YEARLY, weekly_fourier_order=WEEKLY,
                                                      quantile_levels=LEVELS)
    model.fit(frame)
    marks.append(time.perf_counter())
    means = np.array([p[4] for p in model.predict(horizon).predictions()]).reshape(count, horizon)
    marks.append(time.perf_counter())
    text = model.quantiles_json(horizon)
    marks.append(time.perf_counter())
    records = json.loads(text)["records"]
    quantiles = np.array([r["prediction"] for r in records]).reshape(count, horizon, len(LEVELS))
    marks.append(time.perf_counter())
    phases.append(np.diff(marks))
    return means, quantiles


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=730)
    parser.add_argument("--horizon", type=int, default=28)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    threads = len(os.sched_getaffinity(0))

    values = make_series(args.series, args.rows)
    start = datetime.date(2022, 1, 1)
    days = [(start + datetime.timedelta(days=k)).isoformat() for k in range(args.rows)]
    ids = [f"s{i:04d}" for i in range(args.series)]
    frame = zandrel.ForecastFrame([(ids[i], days[k], float(values[i, k])) for i in range(args.series)
                                   for k in range(args.rows)], "D")

    ours, peer, phases = [], [], []
    for _ in range(args.repeats):  # interleaved
        begin = time.perf_counter()
        our_means, our_quantiles = zandrel_fit(frame, args.horizon, args.series, phases)
        ours.append(time.perf_counter() - begin)
        begin = time.perf_counter()
        peer_means, peer_quantiles = numpy_fit(values, args.horizon, threads)
        peer.append(time.perf_counter() - begin)

    mean_error = np.max(np.abs(our_means - peer_means) / np.abs(peer_means))
    quantile_error = np.max(np.abs(our_quantiles - peer_quantiles) / np.abs(peer_quantiles))
    ours_s, peer_s = float(np.median(ours)), float(np.median(peer))
    print(f"{args.series} series x {args.rows} rows, horizon {args.horizon}, {threads} threads, "
          f"median of {args.repeats}")
    fit_s, predict_s, quantiles_s, parse_s = np.median(phases, axis=0)
    print(f"zandrel fit + predict + quantiles: {ours_s:.3f} s (fit {fit_s:.3f}, predict {predict_s:.3f}, "
          f"quantiles_json {quantiles_s:.3f}, reading the JSON back {parse_s:.3f})")
    print(f"numpy penalised least squares:     {peer_s:.3f} s")
    print(f"zandrel / numpy: {ours_s / peer_s:.2f}")
    print(f"max relative difference: forecasts {mean_error:.2e}, quantiles {quantile_error:.2e}")
    if not (mean_error <= 1e-6 and quantile_error <= 1e-6):
        raise SystemExit("zandrel and NumPy disagree by more than 1e-6 relative")


if __name__ == "__main__":
    main()
