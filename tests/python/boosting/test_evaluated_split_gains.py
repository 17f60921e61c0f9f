"""The root split of an L1 or Quantile stump against the gain worked out in NumPy from the definitions: the
initial prediction and every side's leaf value are weighted quantiles (stable sort by value, first running
weight reaching alpha x the total), each candidate's gain is the parent loss minus both sides' losses at their
own leaf values, and among candidates in threshold order a later one wins only by more than 1e-12."""
import json

import numpy as np
import pytest

from zandrel import _native as z


def weighted_quantile(values, weights, alpha):
    keep = np.isfinite(values) & np.isfinite(weights) & (weights > 0)
    v, w = values[keep], weights[keep]
    if v.size == 0:
        return 0.0
    order = np.argsort(v, kind="stable")
    v, w = v[order], w[order]
    running = np.cumsum(w)  # a sequential sum, the order the quantile walk uses
    return float(v[np.argmax(running >= alpha * running[-1])])


def side_loss(r, w, alpha, absolute):
    if r.size == 0:
        return 0.0, 0.0
    c = weighted_quantile(r, w, alpha)
    d = r - c
    terms = w * np.abs(d) if absolute else np.where(d >= 0, w * d * alpha, w * d * (alpha - 1.0))
    return c, float(np.cumsum(terms)[-1])  # row order


def expected_stump(x, y, w, alpha, absolute):
    p0 = weighted_quantile(y, w, alpha)
    r = y - p0 if absolute else np.where(y > p0, alpha, alpha - 1.0)
    parent = side_loss(r, w, alpha, absolute)[1]
    values = np.unique(x)
    best = None
    for a, b in zip(values[:-1], values[1:]):
        t = (a + b) / 2
        left = x <= t
        cl, ll = side_loss(r[left], w[left], alpha, absolute)
        cr, lr = side_loss(r[~left], w[~left], alpha, absolute)
        gain = parent - ll - lr
        if best is None or gain > best["gain"] + 1e-12:
            best = dict(threshold=t, gain=gain, values=(cl, cr), losses=(ll, lr))
    return p0, best


def fitted_stump(x, y, w, loss):
    model = z.ZandrelRegressor(n_estimators=1, learning_rate=1.0, max_depth=1, min_samples_leaf=1,
                               min_gain=0.0, splitters=["axis"], n_threads=1, **loss)
    model.fit_arrays(x.reshape(-1, 1), y, sample_weight=w)
    return model


def case(seed, weighted):
    rng = np.random.default_rng(seed)
    x = np.round(rng.uniform(0, 6, 24), 0)  # tied feature values
    y = np.round(2.0 * x + rng.normal(0, 3, 24))  # tied targets
    y[:4] = y[4]
    w = rng.choice([0.0, 0.5, 1.0, 2.0], 24) if weighted else np.ones(24)
    w[:3] = [1.0, 2.0, 0.5]  # equal targets with different weights
    return x, y, w


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(
    "loss, alpha, absolute",
    [(dict(loss="l1"), 0.5, True), (dict(loss="quantile", quantile_alpha=0.3), 0.3, False),
     (dict(loss="quantile", quantile_alpha=0.8), 0.8, False)],
)
def test_the_stump_takes_the_split_of_largest_gain_by_the_definitions(tmp_path, seed, weighted, loss, alpha,
                                                                      absolute):
    x, y, w = case(seed, weighted)
    p0, best = expected_stump(x, y, w, alpha, absolute)
    saved, branch = saved_root(fitted_stump(x, y, w, loss), tmp_path)
    assert saved["init_prediction"] == p0
    assert branch["split"]["Axis"]["threshold"] == best["threshold"]
    assert branch["gain"] == pytest.approx(best["gain"], rel=1e-12, abs=1e-12)
    leaves = (branch["left"]["Leaf"], branch["right"]["Leaf"])
    assert [leaf["value"] for leaf in leaves] == list(best["values"])
    assert [leaf["training_loss"] for leaf in leaves] == pytest.approx(list(best["losses"]), rel=1e-12)


def saved_root(model, tmp_path):
    path = str(tmp_path / "stump.json")
    model.save(path)
    with open(path) as f:
        saved = json.load(f)
    return saved, saved["trees"][0]["root"]["Branch"]


def test_equal_gains_keep_the_first_threshold(tmp_path):
    # Targets 0 9 9 0: the parent loss is 18 (median 0); cutting at 0.5 or at 2.5 leaves 9 on one side, a tie.
    x = np.arange(4.0)
    y = np.array([0.0, 9.0, 9.0, 0.0])
    w = np.ones(4)
    _, best = expected_stump(x, y, w, 0.5, True)
    assert best["threshold"] == 0.5 and best["gain"] == 9.0
    _, branch = saved_root(fitted_stump(x, y, w, dict(loss="l1")), tmp_path)
    assert branch["split"]["Axis"]["threshold"] == 0.5
    assert branch["gain"] == 9.0
