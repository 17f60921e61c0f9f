"""Writes the outputs of the reconciliation, the probabilistic scores and the spatial regressions over a fixed
table of cases into a folder, so that two builds can be compared byte for byte after a change meant only for
speed (run each at one and at four cores; the worker pool takes its size from them):

    PYTHONPATH=/path/to/old/python taskset -c 4 python3 bench/speed_identity.py /tmp/before1
    PYTHONPATH=python taskset -c 4 python3 bench/speed_identity.py /tmp/after1
    diff -r /tmp/before1 /tmp/after1 && echo identical

A second argument keeps the cases whose name contains it.
"""
import json
import os
import sys

import numpy as np

from zandrel import _native as z


def hierarchy(middles, leaves, roots=1):
    nodes = [(f"r{r}", None) for r in range(roots)]
    nodes += [(f"m{i}", f"r{i % roots}") for i in range(middles)]
    nodes += [(f"l{k}", f"m{k % middles}") for k in range(leaves)]
    return nodes


def chain(depth, leaves):
    nodes = [("c0", None)] + [(f"c{d}", f"c{d - 1}") for d in range(1, depth)]
    return nodes + [(f"l{k}", f"c{depth - 1}" if k % 2 else "c0") for k in range(leaves)]


def reconcile_cases():
    shapes = {"h521": hierarchy(20, 500), "h16": hierarchy(3, 12), "h2roots": hierarchy(6, 90, roots=2),
              "chain": chain(7, 40), "h1100": hierarchy(40, 1059)}
    for name, nodes in shapes.items():
        n = len(nodes)
        rng = np.random.default_rng(len(name) * 1000 + n)
        base = rng.uniform(5.0, 15.0, size=(n, 12)).tolist()
        variances = rng.uniform(0.5, 2.0, size=n).tolist()
        yield f"rec_{name}_ols", nodes, base, {"method": "ols"}
        yield f"rec_{name}_wls", nodes, base, {"method": "wls", "variances": variances}
        residuals = rng.normal(0.0, 1.0, size=(n, 60))
        # Correlated residuals of mixed sign, with small-variance nodes, so pivots move rows and some are
        # negative.
        mixed = residuals.copy()
        mixed[1::3] = -1.3 * mixed[0:-1:3][: len(mixed[1::3])] + 0.01 * mixed[1::3]
        mixed[2::5] *= 0.05
        for shrink in (0.0, 0.3, 0.5, 1.0):
            yield f"rec_{name}_mint{shrink}", nodes, base, {"method": "mint", "residuals": residuals.tolist(),
                                                            "shrinkage": shrink}
        if n < 600:
            yield f"rec_{name}_mintmixed", nodes, base, {"method": "mint", "residuals": mixed.tolist(),
                                                        "shrinkage": 0.0}
            yield f"rec_{name}_mintmixed0.1", nodes, base, {"method": "mint", "residuals": mixed.tolist(),
                                                           "shrinkage": 0.1}


def reconcile(out, keep):
    for name, nodes, base, kwargs in reconcile_cases():
        for backend in ("cpu", None):
            case = f"{name}_{backend or 'default'}"
            if keep and keep not in case:
                continue
            try:
                text = z.forecast_hierarchy_reconcile_value(nodes, base, backend=backend, **kwargs)
            except Exception as e:  # the refusal text is an output too
                text = f"{type(e).__name__}: {e}"
            with open(os.path.join(out, case + ".json"), "w") as f:
                f.write(text)


def score_cases():
    for rows, levels in ((1_000_000, 9), (70_000, 3), (5, 4), (200_000, 19)):
        rng = np.random.default_rng(rows + levels)
        q = np.linspace(0.05, 0.95, levels)
        actual = rng.normal(size=rows)
        predictions = np.sort(actual[:, None] + rng.normal(size=(rows, levels)), axis=1)
        prediction = actual + rng.normal(size=rows)
        weights = rng.uniform(0.1, 2.0, size=rows)
        yield f"crps_{rows}x{levels}", lambda: z.prob_crps_approximation_value(actual, q, predictions)
        yield f"crps_lists_{rows}x{levels}", lambda: (z.prob_crps_approximation_value(
            actual.tolist(), q.tolist(), predictions.tolist()) if rows < 100_000 else 0.0)
        for backend in ("cpu", None):
            yield f"crps_{rows}x{levels}_{backend}", lambda b=backend: z.prob_crps_approximation_value(
                actual, q, predictions, backend=b)
        yield f"pinball_{rows}", lambda: z.prob_pinball_loss_value(actual, prediction, 0.9)
        yield f"pinball_w_{rows}", lambda: z.prob_pinball_loss_value(actual, prediction, 0.3,
                                                                     sample_weight=weights)


def scores(out, keep):
    for name, call in score_cases():
        if keep and keep not in name:
            continue
        with open(os.path.join(out, name + ".txt"), "w") as f:
            f.write(float(call()).hex())


def spatial(out, keep):
    for n in (300, 1000):
        rng = np.random.default_rng(n)
        points = rng.uniform(size=(n, 2))
        d = ((points[:, None, :] - points[None, :, :]) ** 2).sum(-1)
        np.fill_diagonal(d, np.inf)
        nearest = np.argsort(d, axis=1)[:, :6]
        rows = np.repeat(np.arange(n), 6).tolist()
        cols = nearest.ravel().tolist()
        w = z.SpatialWeights(n, n, rows, cols, [1.0] * len(rows), True)
        dense = np.zeros((n, n))
        dense[rows, cols] = 1.0 / 6.0
        x = rng.normal(size=(n, 2))
        mean = 1.0 + x @ np.array([2.0, -1.0])
        noise = rng.normal(size=n)
        y_lag = np.linalg.solve(np.eye(n) - 0.5 * dense, mean + noise)
        y_err = mean + np.linalg.solve(np.eye(n) - 0.4 * dense, noise)
        for label, cls, y in (("lag", z.SpatialLagRegressor, y_lag), ("error", z.SpatialErrorRegressor, y_err)):
            name = f"spatial_{label}_{n}"
            if keep and keep not in name:
                continue
            model = cls(backend="cpu")
            model.fit(x, y, w)
            model.save(os.path.join(out, name + ".model"))
            with open(os.path.join(out, name + ".txt"), "w") as f:
                f.write(model.diagnostics_json() + "\n")
                f.write(json.dumps([float(v).hex() for v in model.predict(x, w)]))


def main():
    out = sys.argv[1]
    keep = sys.argv[2] if len(sys.argv) > 2 else ""
    os.makedirs(out, exist_ok=True)
    reconcile(out, keep)
    scores(out, keep)
    spatial(out, keep)


if __name__ == "__main__":
    main()
