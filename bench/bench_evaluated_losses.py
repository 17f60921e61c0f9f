"""Fit time of regressors on the evaluated split path (L1, Huber and Quantile losses, where every candidate
split is scored by its two sides' losses at their own leaf values) against LightGBM's "l1", "huber" and
"quantile" objectives on the same data, as a reference figure only (LightGBM scores splits by gradient
histograms, a different and cheaper algorithm).

    PYTHONPATH=python taskset -c 1 /work/benchvenv/bin/python bench/bench_evaluated_losses.py \
        [--repeats N] [--weighted] [rows ...]

Each figure is the median of the fits (three unless told), one thread each; 12 features, 12 trees, depth 6,
the regressor's default leaf size (20). Another build on PYTHONPATH gives its own figures the same way.
"""
import argparse
import statistics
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
    y = 10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3]
    y += rng.normal(0, 1, rows)
    return x, y


def lgb_fit(params, x, y, weight):
    return lightgbm.train(params, lightgbm.Dataset(x, y, weight=weight), num_boost_round=12)


def timed(fit, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fit()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--weighted", action="store_true", help="sample weights uniform in [0.2, 3]")
    parser.add_argument("rows", type=int, nargs="*", default=[1000, 2000, 5000, 10000])
    args = parser.parse_args()
    print(f"{'loss':9s} {'rows':>6s} {'zandrel s':>10s} {'lightgbm s':>11s}")
    for rows in args.rows:
        x, y = data(rows)
        weight = np.random.default_rng(1).uniform(0.2, 3.0, rows) if args.weighted else None
        for name, (ours, theirs) in LOSSES.items():
            model = _native.ZandrelRegressor(n_estimators=12, max_depth=6, learning_rate=0.1, n_threads=1,
                                             **ours)
            extra = {} if weight is None else {"sample_weight": weight}
            z = timed(lambda: model.fit_arrays(x, y, **extra), args.repeats)
            peer = float("nan")
            if lightgbm is not None:
                params = dict(theirs, max_depth=6, num_leaves=64, learning_rate=0.1, min_data_in_leaf=20,
                              num_threads=1, verbose=-1)
                peer = timed(lambda: lgb_fit(params, x, y, weight), args.repeats)
            print(f"{name:9s} {rows:6d} {z:10.3f} {peer:11.4f}", flush=True)


if __name__ == "__main__":
    main()
