"""ML spatial lag and spatial error fits against spreg's ML_Lag / ML_Error (method "full" and "LU") on random
points with row-standardised 6-nearest-neighbour weights (libpysal KNN). Both maximise the same concentrated
likelihood, so the estimates must agree; each line gives the medians, the ratios zandrel / peer and the largest
relative difference of the estimates. zandrel's pool takes its size from the pinned cores; spreg's BLAS gets the
same thread count.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_spatial_regression.py --cores 4-7 --threads 4 [--n 1000]

spreg and libpysal belong in the benchmark environment only.
"""
import contextlib
import io
import json
import warnings

import numpy as np

import harness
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


def relative(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-12)))


def run(n, seed, repeat, threads):
    knn, ours, dense, x, rng = data(n, seed)
    noise = rng.normal(size=n)
    mean = 1.0 + x @ np.array([2.0, -1.0])
    y_lag = np.linalg.solve(np.eye(n) - 0.5 * dense, mean + noise)
    y_err = mean + np.linalg.solve(np.eye(n) - 0.5 * dense, noise)
    for label, y, ours_cls, peer_cls, key in (
        ("ML lag", y_lag, z.SpatialLagRegressor, ML_Lag, "rho"),
        ("ML error", y_err, z.SpatialErrorRegressor, ML_Error, "lambda"),
    ):
        def ours_fit():
            model = ours_cls(backend="cpu")
            model.fit(x, y, ours)
            return model

        def peer_fit(method):
            with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
                warnings.simplefilter("ignore")
                return peer_cls(y.reshape(-1, 1), x, knn, method=method, epsilon=1e-10)

        with harness.threads(threads):
            timings = harness.interleaved({"zandrel": ours_fit, "spreg full": lambda: peer_fit("full"),
                                           "spreg LU": lambda: peer_fit("LU")}, repeat, warmup=False)
        model, peer = timings["zandrel"][2], timings["spreg full"][2]
        ours_param = json.loads(model.diagnostics_json())[key]
        ours_est = [ours_param, model.intercept()] + model.coefficients()
        peer_param = float(peer.rho if key == "rho" else peer.lam)
        beta = np.asarray(peer.betas).ravel()
        peer_est = [peer_param, beta[0], beta[1], beta[2]]
        harness.report(f"{label:8s} n={n:5d} t{threads}", timings, ["spreg full", "spreg LU"],
                       accuracy=f"{key} {ours_param:.8f} vs {peer_param:.8f}, max rel diff "
                                f"{relative(ours_est, peer_est):.1e}")


def main():
    parser = harness.arguments(__doc__, repeat=3)
    parser.add_argument("--n", type=int, action="append")
    parser.add_argument("--seed", type=int, default=3)
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    for n in args.n or [1000, 3000]:
        run(n, args.seed, args.repeat, args.threads[0])


if __name__ == "__main__":
    main()
