"""Fit time of regressors on the evaluated split path (L1, Huber and Quantile losses, where every candidate
split is scored by its two sides' losses at their own leaf values) against LightGBM's "l1", "huber" and
"quantile" objectives on the same data, as a reference figure only (LightGBM scores splits by gradient
histograms, a different and cheaper algorithm).

    PYTHONPATH=python taskset -c 1 /work/benchvenv/bin/python bench/bench_evaluated_losses.py [rows ...]

Each figure is the median of three fits, one thread each; 12 features, 12 trees, depth 6, the regressor's
default leaf size (20).
"""
import statistics
import sys
import time

import numpy as np

from zandrel import _native

try:
    import lightgbm
except ImportError:
    lightgbm = None

LOSSES = {
    "l1": (dict(loss="l1"), dict(objective="l1")),
    "huber": (dict(loss="huber", huber_delta=1.0), dict(objective="huber", alpha=1.0)),
    "quantile": (dict(loss="quantile", quantile_alpha=0.8), dict(objective="quantile", alpha=0.8)),
}


def data(rows, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (rows, 12))
    y = 10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3] + rng.normal(0, 1, rows)
    return x, y


def timed(fit, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fit()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 2000, 5000, 10000]
    print(f"{'loss':9s} {'rows':>6s} {'zandrel s':>10s} {'lightgbm s':>11s}")
    for rows in sizes:
        x, y = data(rows)
        for name, (ours, theirs) in LOSSES.items():
            model = _native.ZandrelRegressor(n_estimators=12, max_depth=6, learning_rate=0.1, n_threads=1, **ours)
            z = timed(lambda: model.fit_arrays(x, y))
            peer = float("nan")
            if lightgbm is not None:
                params = dict(theirs, max_depth=6, num_leaves=64, learning_rate=0.1, min_data_in_leaf=20,
                              num_threads=1, verbose=-1)
                peer = timed(lambda: lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=12))
            print(f"{name:9s} {rows:6d} {z:10.3f} {peer:11.4f}", flush=True)


if __name__ == "__main__":
    main()
