"""Inputs long enough that the fits and predictions look for Ctrl-C between slices of their loops: more rows
than a slice (sorts, node orders, scans, histogram blocks), more trees than a budget's worth per block of rows,
large ranking groups and fuzzy searches. The answers are the plain ones, and they do not depend on the number
of threads."""
import json

import numpy as np
import pytest

from zandrel import _native as z


def step_rows(n, seed):
    # A step of 5 at x0 = 0.3 under small noise: the best cut is the one between the values around the step.
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n, 2))
    y = 5.0 * (x[:, 0] > 0.3) + 0.01 * rng.standard_normal(n)
    return x, y


def test_an_exact_stump_over_many_rows_cuts_at_the_step_into_the_side_means():
    x, y = step_rows(150_000, 3)
    for threads in (1, 8):
        r = z.ZandrelRegressor(n_estimators=1, learning_rate=1.0, max_depth=1, min_samples_leaf=1,
                               splitters=["axis"], backend="cpu", n_threads=threads)
        r.fit_arrays(x, y)
        tree = json.loads(r.tree_shap_ensemble_json())["trees"][0]
        assert tree["features"][0] == 0
        below = x[:, 0] <= 0.3
        assert tree["thresholds"][0] == (x[below, 0].max() + x[~below, 0].min()) / 2
        p = r.predict_arrays(np.array([[-0.5, 0.0], [0.9, 0.0]]))
        assert p == pytest.approx([y[below].mean(), y[~below].mean()], rel=1e-12, abs=1e-12)


def test_predictions_of_many_trees_are_the_in_order_sums_of_their_terms():
    x, y = step_rows(4000, 5)
    rows = np.random.default_rng(6).uniform(-1.0, 1.0, size=(20_000, 2))
    r = z.ZandrelRegressor(n_estimators=300, max_depth=6, min_samples_leaf=1, backend="cpu")
    r.fit_arrays(x, y)
    terms = np.asarray(r.predict_additive_arrays(rows)).reshape(len(rows), 301)
    want = terms[:, 0].copy()
    for t in range(1, 301):
        want += terms[:, t]
    np.testing.assert_array_equal(r.predict_arrays(rows), want)
    contributions = np.asarray(r.predict_feature_contributions_arrays(rows[:500])).reshape(500, 3)
    np.testing.assert_allclose(contributions.sum(axis=1), want[:500], rtol=1e-9, atol=1e-9)


def class_rows(n, seed):
    x, _ = step_rows(n, seed)
    return x, np.floor(1.5 * (x[:, 0] + 1))


def ranking_rows(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n, 3))
    return x, np.floor(np.clip(3 * x[:, 0] + rng.normal(0, 0.5, n), 0, 5))


FIT_CASES = {
    "histogram blocks": (z.ZandrelRegressor, dict(n_estimators=3, max_depth=5), step_rows(120_000, 7)),
    "exact orders": (z.ZandrelRegressor, dict(n_estimators=2, max_depth=5, splitters=["axis"]),
                     step_rows(100_000, 8)),
    "evaluated l1": (z.ZandrelRegressor, dict(n_estimators=2, max_depth=3, splitters=["axis"], loss="l1"),
                     step_rows(70_000, 9)),
    "fuzzy": (z.ZandrelRegressor, dict(n_estimators=2, max_depth=3, fuzzy=True, fuzzy_bandwidth=0.3,
                                       fuzzy_kernel="triangular"), step_rows(3000, 10)),
    "multiclass": (z.ZandrelClassifier, dict(n_estimators=3, max_depth=4, objective="multiclass_logloss"),
                   class_rows(30_000, 11)),
}


@pytest.mark.parametrize("case", sorted(FIT_CASES))
def test_long_fits_give_the_same_model_on_one_thread_and_on_eight(case):
    model, settings, (x, y) = FIT_CASES[case]
    fitted = []
    for threads in (1, 8):
        m = model(backend="cpu", n_threads=threads, **settings)
        m.fit_arrays(x, y)
        fitted.append(m)
    assert fitted[0].training_history_json == fitted[1].training_history_json
    method = "predict_proba_arrays" if model is z.ZandrelClassifier else "predict_arrays"
    np.testing.assert_array_equal(getattr(fitted[0], method)(x[:5000]), getattr(fitted[1], method)(x[:5000]))


def test_a_ranker_over_one_large_group_gives_the_same_model_on_one_thread_and_on_eight():
    x, y = ranking_rows(4000, 12)
    fitted = []
    for threads in (1, 8):
        r = z.ZandrelRanker(n_estimators=3, max_depth=4, min_samples_leaf=1, backend="cpu", n_threads=threads)
        r.fit_arrays(x, y, [4000])
        fitted.append(r)
    assert fitted[0].training_history_json == fitted[1].training_history_json
    np.testing.assert_array_equal(fitted[0].predict_arrays(x), fitted[1].predict_arrays(x))
