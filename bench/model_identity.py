"""Fits a fixed table of boosters (regressor, classifier, ranker; default, histogram, exact, weighted, leaf-size-1,
Huber and unbinned-column settings at 1 and 3 threads) and writes each saved model and its predictions into a folder,
so that two builds can be compared byte for byte after a change meant only for speed:

    PYTHONPATH=python python3 bench/model_identity.py /tmp/before      # on the old build
    PYTHONPATH=python python3 bench/model_identity.py /tmp/after       # on the new build
    diff -r /tmp/before /tmp/after && echo identical
"""
import os
import sys
import time

import numpy as np

from zandrel import _native


def data(rows, cols, seed, missing=False):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (rows, cols))
    y = 10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3] + rng.normal(0, 1, rows)
    if missing:
        x[:, 5] = 1.0  # a constant column gets no bins, so not every column is binned
    return x, y


def cases():
    x, y = data(40_000, 12, 1)
    xm, ym = data(40_000, 12, 2, missing=True)
    xi = np.floor(x * 37.0)  # few distinct values: one-byte codes
    w = np.random.default_rng(3).uniform(0.2, 3.0, len(y))
    test = data(5_000, 12, 9)[0]
    common = dict(n_estimators=12, learning_rate=0.1, max_depth=6)
    for threads in (1, 3):
        c = dict(common, n_threads=threads)
        yield f"reg_default_t{threads}", _native.ZandrelRegressor(**c), (x, y), {}, test
        yield f"reg_hist63_t{threads}", _native.ZandrelRegressor(splitters=["axis_histogram:63"], **c), (x, y), {}, test
        yield f"reg_hist255_t{threads}", _native.ZandrelRegressor(splitters=["axis_histogram:255"], **c), (x, y), {}, test
        yield f"reg_exact_t{threads}", _native.ZandrelRegressor(splitters=["axis"], **c), (x[:8000], y[:8000]), {}, test
        yield f"reg_weighted_t{threads}", _native.ZandrelRegressor(**c), (x, y), {"sample_weight": w}, test
        yield f"reg_leaf1_t{threads}", _native.ZandrelRegressor(min_samples_leaf=1, **c), (x, y), {}, test
        yield f"reg_unbinned_t{threads}", _native.ZandrelRegressor(**c), (xm, ym), {}, test
        yield f"reg_int_t{threads}", _native.ZandrelRegressor(**c), (xi, y), {}, np.floor(test * 37.0)
        yield f"reg_huber_t{threads}", _native.ZandrelRegressor(loss="huber", **c), (x[:600], y[:600]), {}, test
        labels = (y > np.median(y)).astype(float)
        yield f"clf_hist_t{threads}", _native.ZandrelClassifier(splitters=["axis_histogram"], **c), (x, labels), {}, test
        yield f"clf_hist255_t{threads}", _native.ZandrelClassifier(splitters=["axis_histogram:255"], **c), (xm, labels), {}, test
        yield f"clf_exact_t{threads}", _native.ZandrelClassifier(**c), (x[:6000], labels[:6000]), {}, test
        rel = np.clip(np.floor(y / 6.0), 0, 3)
        groups = [20] * (len(y) // 20)
        yield f"rank_hist_t{threads}", _native.ZandrelRanker(splitters=["axis_histogram"], **c), (x, rel, groups), {}, test
        yield f"rank_hist512_t{threads}", _native.ZandrelRanker(splitters=["axis_histogram:512"], **c), (x, rel, groups), {}, test
        yield f"rank_exact_t{threads}", _native.ZandrelRanker(**c), (x[:6000], rel[:6000], groups[:300]), {}, test


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, model, args, kwargs, test in cases():
        if len(sys.argv) > 2 and sys.argv[2] not in name:
            continue
        start = time.perf_counter()
        model.fit_arrays(*args, **kwargs)
        model.save(os.path.join(out, name + ".model"))
        preds = [np.asarray(model.predict_arrays(test), dtype=np.float64)]
        if hasattr(model, "predict_proba_arrays"):
            preds.append(np.asarray(model.predict_proba_arrays(test), dtype=np.float64))
        np.concatenate([p.ravel() for p in preds]).tofile(os.path.join(out, name + ".pred"))
        print(f"{name} {time.perf_counter() - start:.2f} s", flush=True)


if __name__ == "__main__":
    main()
