"""Saves regressors that take the evaluated split path (L1, Huber and Quantile losses; weighted and
unweighted; tied targets and tied feature values; leaf sizes 1 and 20; fuzzy routing on and off; monotone
constraints and a leaf penalty; bin edges; 1 and 3 threads; small and larger nodes) into a folder, so two
builds can be compared file by file after a speed-only change:

    PYTHONPATH=/old/python python3 bench/evaluated_identity.py /tmp/before
    PYTHONPATH=python python3 bench/evaluated_identity.py /tmp/after
    for f in /tmp/before/*; do cmp "$f" /tmp/after/$(basename "$f"); done
"""
import itertools
import os
import sys
import time

import numpy as np

from zandrel import _native


def data(rows, cols, seed, tied_targets):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (rows, cols))
    x[:, 4] = np.floor(x[:, 4] * 5.0)  # a feature with few distinct values
    y = 10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 10.0 * x[:, 3] + rng.normal(0, 1, rows)
    if tied_targets:
        y = np.round(y)  # many equal targets, so equal values meet with different weights
    return x, y


def weights(rows, seed):
    w = np.random.default_rng(seed).choice([0.0, 0.5, 1.0, 1.0, 2.0, 3.25], rows)
    w[:3] = 1.0
    return w


LOSSES = {
    "l1": dict(loss="l1"),
    "huber": dict(loss="huber", huber_delta=1.5),
    "q30": dict(loss="quantile", quantile_alpha=0.3),
    "q90": dict(loss="quantile", quantile_alpha=0.9),
}


def cases():
    test = np.random.default_rng(9).uniform(0.0, 1.0, (400, 6))
    for loss, weighted, tied, leaf, fuzzy, threads in itertools.product(
        LOSSES, (False, True), (False, True), (1, 20), (False, True), (1, 3)
    ):
        x, y = data(240, 6, 1, tied)
        kw = dict(LOSSES[loss], n_estimators=5, max_depth=4, learning_rate=0.3, min_samples_leaf=leaf,
                  n_threads=threads)
        if fuzzy:
            kw.update(fuzzy=True, fuzzy_bandwidth=0.05)
        fit = {"sample_weight": weights(len(y), 2)} if weighted else {}
        name = f"{loss}_w{int(weighted)}_tie{int(tied)}_leaf{leaf}_fz{int(fuzzy)}_t{threads}"
        yield name, kw, (x, y), fit, test
    for loss, threads in itertools.product(LOSSES, (1, 3)):
        x, y = data(240, 6, 3, True)
        common = dict(LOSSES[loss], n_estimators=5, max_depth=4, learning_rate=0.3, min_samples_leaf=3,
                      n_threads=threads)
        w = {"sample_weight": weights(len(y), 4)}
        mono = dict(common, monotonic_constraints=[1, 0, 0, 1, -1, 0])
        yield f"{loss}_mono_t{threads}", mono, (x, y), w, test
        yield f"{loss}_lambda_t{threads}", dict(common, constant_l2_regularization=2.0), (x, y), w, test
        yield f"{loss}_hist_t{threads}", dict(common, splitters=["axis_histogram:16"]), (x, y), w, test
        diagonal = dict(common, splitters=["axis", "diagonal_2d"])
        yield f"{loss}_axis_diag_t{threads}", diagonal, (x, y), {}, test


def big_cases():
    # Larger nodes, where most thresholds are settled by their gain bounds rather than scored.
    test = np.random.default_rng(9).uniform(0.0, 1.0, (400, 6))
    for loss, weighted, threads in itertools.product(LOSSES, (False, True), (1, 3)):
        x, y = data(1500, 6, 5, False)
        kw = dict(LOSSES[loss], n_estimators=4, max_depth=5, learning_rate=0.3, min_samples_leaf=5,
                  n_threads=threads)
        fit = {"sample_weight": np.random.default_rng(6).uniform(0.2, 3.0, len(y))} if weighted else {}
        yield f"big_{loss}_w{int(weighted)}_t{threads}", kw, (x, y), fit, test
    x, y = data(1500, 6, 7, True)
    for loss in LOSSES:
        kw = dict(LOSSES[loss], n_estimators=4, max_depth=5, learning_rate=0.3, min_samples_leaf=1,
                  n_threads=3, splitters=["axis_histogram:64"])
        yield f"big_{loss}_hist", kw, (x, y), {"sample_weight": weights(len(y), 8)}, test


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, kw, args, fit, test in itertools.chain(cases(), big_cases()):
        if len(sys.argv) > 2 and sys.argv[2] not in name:
            continue
        start = time.perf_counter()
        model = _native.ZandrelRegressor(**kw)
        model.fit_arrays(*args, **fit)
        model.save(os.path.join(out, name + ".model"))
        np.asarray(model.predict_arrays(test), dtype=np.float64).tofile(os.path.join(out, name + ".pred"))
        print(f"{name} {time.perf_counter() - start:.2f} s", flush=True)


if __name__ == "__main__":
    main()
