"""Geostatistics against peers on the same data and cores, through the shared harness (medians of interleaved
runs, ratio zandrel / peer, accuracy beside it; zandrel's pool takes its size from the pinned cores). Run after
`make build`, in the benchmark environment (GSTools, PyKrige and SciPy are installed there only):

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_geostats.py --cores 4-7 --threads 4 [--points 5000]
        [--gp 20000]

1. Empirical semivariogram of 5,000 points in 15 equal bins up to the largest pair distance: zandrel
   `geostats_empirical_semivariogram_value` against GSTools `vario_estimate` with the same bin edges.
2. Variogram fit to those bins: zandrel's exhaustive weighted least-squares grid (4 kernels x 40 ranges x 20
   sills x 10 nuggets) against GSTools `fit_variogram` (an exponential model, least squares).
3. Nearest-neighbour GP, 20,000 training points to 20,000 held-out points, 16 neighbours: zandrel
   `NearestNeighborGPRegressor` against PyKrige `OrdinaryKriging.execute(..., n_closest_points=16)`, with a
   dense NumPy/SciPy GP on 4,000 training points as an accuracy reference (RMSE on the held-out points).
"""
import json
import time

import numpy as np
import scipy.linalg

import harness
from zandrel import _native as z


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def field(rng, n):
    xy = rng.uniform(0, 100, size=(n, 2))
    y = np.sin(xy[:, 0] / 9) + np.cos(xy[:, 1] / 13) + 0.5 * np.sin((xy[:, 0] + xy[:, 1]) / 5) + 0.05 * rng.normal(size=n)
    return xy, y


def main():
    parser = harness.arguments(__doc__, repeat=3)
    parser.add_argument("--points", type=int, default=5000)
    parser.add_argument("--gp", type=int, default=20000)
    parser.add_argument("--dense", type=int, default=4000)
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    import gstools as gs
    from pykrige.ok import OrdinaryKriging

    rng = np.random.default_rng(0)
    xy, y = field(rng, args.points)

    text = z.geostats_empirical_semivariogram_value(xy, y, 15)
    bins = json.loads(text)
    edges = np.array([b["lag_start"] for b in bins] + [bins[-1]["lag_end"]])
    with harness.threads(args.threads[0]):
        timings = harness.interleaved(
            {"zandrel": lambda: z.geostats_empirical_semivariogram_value(xy, y, 15),
             "GSTools": lambda: gs.vario_estimate((xy[:, 0], xy[:, 1]), y, edges, return_counts=True)}, args.repeat)
    centres, gamma, counts = timings["GSTools"][2]
    ours = np.array([b["semivariance"] for b in json.loads(timings["zandrel"][2])])
    harness.report(f"semivariogram {args.points} points, 15 bins", timings, "GSTools",
                   accuracy=f"largest relative gap {np.max(np.abs(ours - gamma) / gamma):.1e}")

    ranges = list(np.linspace(1, 60, 40))
    sills = list(np.linspace(0.1, 2.0, 20))
    nuggets = list(np.linspace(0.0, 0.2, 10))
    kernels = ["exponential", "gaussian", "matern32", "matern52"]
    model = gs.Exponential(dim=2)
    with harness.threads(args.threads[0]):
        timings = harness.interleaved(
            {"zandrel": lambda: z.geostats_fit_variogram_wls_value(bins, kernels, ranges, sills, nuggets),
             "GSTools": lambda: model.fit_variogram(centres, gamma, nugget=True)}, args.repeat)
    fit = json.loads(timings["zandrel"][2])
    counts_arr = np.array([b["pair_count"] for b in bins], dtype=float)
    gs_sse = float(np.sum(counts_arr * (gamma - model.variogram(centres)) ** 2))
    harness.report(f"variogram fit ({len(kernels) * len(ranges) * len(sills) * len(nuggets)} candidates)", timings,
                   "GSTools", accuracy=f"weighted SSE {fit['weighted_sse']:.4g} ({fit['kernel']}) vs {gs_sse:.4g} "
                                       f"(exponential only: not equal work)")

    train, ty = field(rng, args.gp)
    test, tt = field(rng, args.gp)
    rng_fit = dict(kernel="matern52", range=12.0, sill=1.0, nugget=0.0025, n_neighbors=16)
    gp = z.NearestNeighborGPRegressor(**rng_fit)
    t_zgp, preds = timed(lambda: (gp.fit(train, ty), gp.predict(test))[1])
    rmse_z = float(np.sqrt(np.mean((np.array(preds[0]) - tt) ** 2)))
    ok = OrdinaryKriging(train[:, 0], train[:, 1], ty, variogram_model="exponential",
                         variogram_parameters={"sill": 1.0, "range": 36.0, "nugget": 0.0025})
    t_pk, (pk_mean, _) = timed(lambda: ok.execute("points", test[:, 0], test[:, 1], backend="loop",
                                                  n_closest_points=16))
    rmse_pk = float(np.sqrt(np.mean((pk_mean - tt) ** 2)))
    print(f"NNGP {args.gp} -> {args.gp}, 16 neighbours (one run each): zandrel {t_zgp:.2f} s (RMSE {rmse_z:.4f}), "
          f"PyKrige {t_pk:.2f} s (RMSE {rmse_pk:.4f}), ratio zandrel / PyKrige {t_zgp / t_pk:.2f}")

    sub, sy = train[: args.dense], ty[: args.dense]

    def dense_gp():
        from scipy.spatial.distance import cdist
        s = np.sqrt(5) * cdist(sub, sub) / 12.0
        K = (1 + s + s * s / 3) * np.exp(-s) + 0.0025 * np.eye(len(sub))
        c = scipy.linalg.cho_factor(K)
        alpha = scipy.linalg.cho_solve(c, sy - sy.mean())
        s2 = np.sqrt(5) * cdist(test, sub) / 12.0
        return sy.mean() + ((1 + s2 + s2 * s2 / 3) * np.exp(-s2)) @ alpha

    t_dense, dense = timed(dense_gp)
    print(f"dense NumPy/SciPy GP on {args.dense} points: {t_dense:.2f} s, RMSE {np.sqrt(np.mean((dense - tt) ** 2)):.4f}")


if __name__ == "__main__":
    main()
