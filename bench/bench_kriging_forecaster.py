"""Leave-one-series-out kriging of 400 located daily series: zandrel's KrigingForecaster (fit on a built
ForecastFrame, then a one-step forecast read back) against PyKrige's OrdinaryKriging fitted on the other 399
series' last values and executed at each series' point, one model per series spread over as many Python
threads as cores. Same exponential variogram on both sides (PyKrige's range is the practical range, three
times zandrel's scale; its partial sill is zandrel's sill), exact interpolation (zero diagonal). The
estimates must agree within 1e-9. Run in the benchmark environment after `make build`, on pinned cores:

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=python taskset -c 0-3 /work/benchenv/bin/python \
        bench/bench_kriging_forecaster.py

Prints the median of interleaved repeats for each side and their ratio (zandrel / pykrige).

Recorded on the shared 8-core development machine (load near 16 from other jobs): on cores 0-3, median of 5,
zandrel 0.58 s against PyKrige 4.74 s, ratio 0.12; on one core (taskset -c 7), median of 3, 1.06 s against
5.10 s, ratio 0.21. The estimates agree to 1.2e-12 (largest estimate 3.2). Both sides solve one system of
399 observations per series; PyKrige's threads gain little, its per-model Python work holding the lock.
"""
import argparse
import datetime
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from pykrige.ok import OrdinaryKriging

import zandrel

RANGE, SILL, NUGGET = 2.5, 1.2, 1e-3


def make_panel(count, rows, seed=11):
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(0, 10, count), rng.uniform(0, 10, count)
    field = np.sin(0.6 * x) + np.cos(0.4 * y) + 0.5 * np.sin(0.3 * (x + y))
    t = np.arange(rows)
    values = field[:, None] * (1.0 + 0.01 * t[None, :]) + rng.normal(0, 0.05, (count, rows))
    return x, y, values


def zandrel_run(ids, x, y, frame):
    model = zandrel.KrigingForecaster([(s, float(a), float(b)) for s, a, b in zip(ids, x, y)], range=RANGE,
                                      sill=SILL, nugget=NUGGET, backend="cpu")
    model.fit(frame)
    records = model.predict(1).predictions()
    by_id = {r[0]: r[4] for r in records}
    return np.array([by_id[s] for s in ids])


def pykrige_run(x, y, last, threads):
    n = len(last)

    def one(i):
        keep = np.arange(n) != i
        ok = OrdinaryKriging(x[keep], y[keep], last[keep], variogram_model="exponential",
                             variogram_parameters={"psill": SILL, "range": 3.0 * RANGE, "nugget": NUGGET},
                             exact_values=True)
        estimate, _ = ok.execute("points", x[i:i + 1], y[i:i + 1])
        return float(estimate[0])

    with ThreadPoolExecutor(threads) as pool:
        return np.array(list(pool.map(one, range(n))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=400)
    parser.add_argument("--rows", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    threads = len(os.sched_getaffinity(0))

    x, y, values = make_panel(args.series, args.rows)
    ids = [f"s{i:04d}" for i in range(args.series)]
    start = datetime.datetime(2024, 1, 1)
    stamps = [(start + datetime.timedelta(days=k)).strftime("%Y-%m-%d") for k in range(args.rows)]
    frame = zandrel.ForecastFrame([(s, stamps[k], float(values[i, k])) for i, s in enumerate(ids)
                                   for k in range(args.rows)], "D")
    last = values[:, -1].copy()

    ours, peer = [], []
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        z_est = zandrel_run(ids, x, y, frame)
        ours.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        p_est = pykrige_run(x, y, last, threads)
        peer.append(time.perf_counter() - t0)

    diff = float(np.max(np.abs(z_est - p_est)))
    scale = float(np.max(np.abs(p_est)))
    z_med, p_med = float(np.median(ours)), float(np.median(peer))
    print(f"{args.series} series, {threads} threads, median of {args.repeats}")
    print(f"zandrel {z_med:.3f} s   pykrige {p_med:.3f} s   zandrel / pykrige {z_med / p_med:.3f}")
    print(f"max |difference| {diff:.3e} (largest estimate {scale:.3f})")
    if diff > 1e-9:
        raise SystemExit("estimates disagree beyond 1e-9")


if __name__ == "__main__":
    main()
