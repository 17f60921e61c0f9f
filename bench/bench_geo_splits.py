"""Validation splits of 10,000 points in 5 folds. Run after `make build`, in the benchmark venv:

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_geo_splits.py [--points 10000] [--folds 5]

1. geo_buffered_spatial_cv (backend "cpu") against a NumPy/SciPy implementation of the same rule: blocks from
   a lexsort on (x, y), then a cKDTree of each fold's test points asked for the nearest test point of every
   training row. The folds must be identical. Each side runs in a fresh process so that its peak resident
   memory can be read; the dense distance matrix the rule describes would take n² 8-byte floats.
2. geo_spatial_block_cv and geo_group_spatial_cv against scikit-learn's GroupKFold on the same rows (blocks:
   the block number of each row as its group; groups: 200 labels), materialising every fold's index lists.

Figures are printed as zandrel time / peer time (below 1 means zandrel is faster). Best of 3 (buffered) or 5
runs, after a first call that resolves the backend once per process (about 0.07 s, timed apart).

Recorded on the shared 8-core development machine: buffered 0.004 s against cKDTree 0.021 s (ratio 0.18),
identical folds, peak RSS 123 MiB against 73 MiB for the peer (the n² matrix would be 763 MiB); blocks 1.7 ms
against GroupKFold 2.0 ms (0.83); groups 1.4 ms against 3.2 ms (0.45).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

META = ("sha256:bench", "planar units", "bench", {})


def points(n):
    rng = np.random.default_rng(42)
    return rng.random(n), rng.random(n)


def best_of(repeats, f):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return min(times)


def zandrel_buffered(n, k, buffer):
    from zandrel import _native as z

    x, y = points(n)
    coords = z.CoordinateMatrix(x, y)
    # The first call of a process resolves the backend (a one-time device probe); it is timed apart.
    start = time.perf_counter()
    z.geo_buffered_spatial_cv(z.CoordinateMatrix([0.0, 1.0], [0.0, 0.0]), 2, 0.5, *META, backend="cpu")
    print(f"first-call backend resolution {time.perf_counter() - start:.3f} s", file=sys.stderr)
    result = []
    seconds = best_of(3, lambda: result.append(z.geo_buffered_spatial_cv(coords, k, buffer, *META,
                                                                           backend="cpu").folds()))
    return seconds, [(f, list(tr), list(te)) for f, tr, te in result[-1]]


def scipy_buffered(n, k, buffer):
    from scipy.spatial import cKDTree

    x, y = points(n)

    def split():
        order = np.lexsort((np.arange(n), y, x))
        folds = []
        for d in range(k):
            lo, hi = d * n // k, (d + 1) * n // k
            test = np.sort(order[lo:hi])
            train = np.concatenate([order[:lo], order[hi:]])
            tree = cKDTree(np.column_stack([x[test], y[test]]))
            nearest, _ = tree.query(np.column_stack([x[train], y[train]]), k=1)
            folds.append((f"block_{d}", train[nearest > buffer].tolist(), test.tolist()))
        return folds

    result = []
    seconds = best_of(3, lambda: result.append(split()))
    return seconds, result[-1]


def child(which, n, k, buffer):
    seconds, folds = (zandrel_buffered if which == "zandrel" else scipy_buffered)(n, k, buffer)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "peak": peak, "folds": folds}))


def run_child(which, n, k, buffer):
    out = subprocess.run([sys.executable, __file__, "--child", which, "--points", str(n), "--folds", str(k),
                          "--buffer", str(buffer)], check=True, capture_output=True, text=True).stdout
    return json.loads(out.splitlines()[-1])


def block_and_group(n, k):
    from sklearn.model_selection import GroupKFold
    from zandrel import _native as z

    x, y = points(n)
    coords = z.CoordinateMatrix(x, y)
    order = np.lexsort((np.arange(n), y, x))
    block_of = np.empty(n, dtype=np.int64)
    for d in range(k):
        block_of[order[d * n // k:(d + 1) * n // k]] = d
    labels = [f"g{i % 200:03d}" for i in range(n)]
    X = np.zeros((n, 1))

    def peer(groups):
        return [(list(tr), list(te)) for tr, te in GroupKFold(n_splits=k).split(X, groups=groups)]

    def ours_block():
        return z.geo_spatial_block_cv(coords, k, *META).folds()

    def ours_group():
        return z.geo_group_spatial_cv(labels, k, *META).folds()

    # Same test sets (GroupKFold orders its folds by group size, so compare as sets of sets).
    ours = {tuple(te) for _, _, te in ours_block()}
    theirs = {tuple(te) for _, te in peer(block_of)}
    assert ours == theirs, "block test sets differ"
    return {
        "block": (best_of(5, ours_block), best_of(5, lambda: peer(block_of))),
        "group": (best_of(5, ours_group), best_of(5, lambda: peer(np.array(labels)))),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=10000)
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--buffer", type=float, default=0.01)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.points, args.folds, args.buffer)
        return
    n, k = args.points, args.folds
    ours = run_child("zandrel", n, k, args.buffer)
    peer = run_child("scipy", n, k, args.buffer)
    identical = ours["folds"] == peer["folds"]
    dense = n * n * 8
    print(f"buffered, {n} points, {k} folds, buffer {args.buffer}: identical folds: {identical}")
    print(f"  zandrel {ours['seconds']:.3f} s, cKDTree {peer['seconds']:.3f} s, "
          f"ratio {ours['seconds'] / peer['seconds']:.2f}")
    print(f"  peak RSS zandrel {ours['peak'] / 2**20:.0f} MiB, cKDTree {peer['peak'] / 2**20:.0f} MiB, "
          f"n² floats {dense / 2**20:.0f} MiB")
    for name, (t_ours, t_peer) in block_and_group(n, k).items():
        print(f"{name}: zandrel {t_ours * 1e3:.1f} ms, GroupKFold {t_peer * 1e3:.1f} ms, ratio {t_ours / t_peer:.2f}")
    if not identical:
        sys.exit("buffered folds differ")


if __name__ == "__main__":
    main()
