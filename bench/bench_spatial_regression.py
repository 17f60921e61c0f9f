"""ML spatial lag and spatial error fits against spreg's ML_Lag / ML_Error on random points with row-standardised
6-nearest-neighbour weights (libpysal KNN). Both maximise the same concentrated likelihood, so the estimates must
agree; the script prints each side's time, the ratio and the largest relative difference of the estimates.

    /work/benchvenv/bin/python bench/bench_spatial_regression.py            # 1,000 and 3,000 points
    /work/benchvenv/bin/python bench/bench_spatial_regression.py --n 1000   # one size

Run with PYTHONPATH=python. spreg and libpysal belong in the benchmark environment only. zandrel uses the
machine's cores through its worker pool; spreg's dense work goes through OpenBLAS, timed both with its own
thread count and with one BLAS thread (on a busy machine OpenBLAS's spinning threads can make an eigenvalue
problem a hundred times slower), and the ratios are taken against the faster of the two.
"""
import argparse
import json
import time
import warnings

from threadpoolctl import threadpool_limits

import numpy as np
from libpysal.weights import KNN
from spreg import ML_Error, ML_Lag

from zandrel import _native as z


def data(n, seed):
    rng = np.random.default_rng(seed)
    points = rng.uniform(size=(n, 2))
    knn = KNN.from_array(points, k=6)
    knn.transform = "r"
    order = knn.id_order
    rows, cols = [], []
    for i, unit in enumerate(order):
        for j in knn.neighbors[unit]:
            rows.append(i)
            cols.append(order.index(j) if not isinstance(j, (int, np.integer)) else int(j))
    ours = z.SpatialWeights(n, n, rows, cols, [1.0] * len(rows), True)
    dense = np.zeros((n, n))
    dense[rows, cols] = 1.0
    dense /= dense.sum(axis=1, keepdims=True)
    x = rng.normal(size=(n, 2))
    return knn, ours, dense, x, rng


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def relative(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-12)))


def run(n, seed, skip_default_blas):
    knn, ours, dense, x, rng = data(n, seed)
    noise = rng.normal(size=n)
    mean = 1.0 + x @ np.array([2.0, -1.0])
    y_lag = np.linalg.solve(np.eye(n) - 0.5 * dense, mean + noise)
    y_err = mean + np.linalg.solve(np.eye(n) - 0.5 * dense, noise)
    for label, y, ours_cls, peer_cls, key in (
        ("ML lag", y_lag, z.SpatialLagRegressor, ML_Lag, "rho"),
        ("ML error", y_err, z.SpatialErrorRegressor, ML_Error, "lambda"),
    ):
        model = ours_cls(backend="cpu")
        t_ours, _ = timed(lambda: model.fit(x, y, ours))
        ours_param = json.loads(model.diagnostics_json())[key]
        ours_est = [ours_param, model.intercept()] + model.coefficients()

        def peer_fit(method):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return peer_cls(y.reshape(-1, 1), x, knn, method=method, epsilon=1e-10)

        def best_of_blas(method):
            with threadpool_limits(limits=1, user_api="blas"):
                single = timed(lambda: peer_fit(method))
            if skip_default_blas:
                return single
            default = timed(lambda: peer_fit(method))
            return min(single, default, key=lambda pair: pair[0])

        t_full, peer = best_of_blas("full")
        t_lu, _ = best_of_blas("LU")
        peer_param = float(peer.rho if key == "rho" else peer.lam)
        beta = np.asarray(peer.betas).ravel()
        peer_est = [peer_param, beta[0], beta[1], beta[2]]
        print(f"{label:9s} n={n:5d}  zandrel {t_ours:8.3f} s   spreg full {t_full:8.3f} s   spreg LU {t_lu:8.3f} s"
              f"   zandrel/full {t_ours / t_full:6.2f}   zandrel/LU {t_ours / t_lu:6.2f}"
              f"   {key} {ours_param:.8f} vs {peer_param:.8f}   max rel diff {relative(ours_est, peer_est):.2e}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, action="append")
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--single-blas-only", action="store_true", help="time spreg with one BLAS thread only")
    args = parser.parse_args()
    for n in args.n or [1000, 3000]:
        run(n, args.seed, args.single_blas_only)


if __name__ == "__main__":
    main()
