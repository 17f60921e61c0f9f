"""Prediction paths of the booster classes: a row gets the same bits whether it comes alone (run on the calling
thread), among a few rows or in a batch large enough for the worker pool, and the tables a model object keeps
for prediction follow every model it stores."""

import json

import numpy as np
import pytest

from zandrel import _native as z


def leaf(value):
    return {"Leaf": {"value": value, "sample_weight_sum": 1.0, "training_loss": 0.0}}


def axis(feature, threshold, left, right):
    return {"Branch": {"split": {"Axis": {"feature": feature, "threshold": threshold, "missing_goes_left": True}},
                       "left": left, "right": right, "gain": 1.0, "sample_weight_sum": 2.0}}


def tree_value(node, row):
    while "Branch" in node:
        split = node["Branch"]["split"]["Axis"]
        node = node["Branch"]["left"] if split["threshold"] >= row[split["feature"]] else node["Branch"]["right"]
    return node["Leaf"]["value"]


def random_tree(rng, depth, features):
    if depth == 0:
        return leaf(float(rng.normal()))
    return axis(int(rng.integers(features)), float(rng.uniform(-1, 1)), random_tree(rng, depth - 1, features),
                random_tree(rng, depth - 1, features))


RNG = np.random.default_rng(29)
FEATURES = 4
TREES = [random_tree(RNG, 3, FEATURES) for _ in range(40)]
INIT, RATE = 0.3, 0.07
ROWS = RNG.uniform(-1.2, 1.2, (1500, FEATURES))


def list_prediction(row):
    # The list path sums the scaled outputs from zero and adds the initial prediction last.
    s = 0.0
    for t in TREES:
        s += tree_value(t, row) * RATE
    return INIT + s


def array_prediction(row):
    # The array path starts the sum at the initial prediction.
    s = INIT
    for t in TREES:
        s += tree_value(t, row) * RATE
    return s


@pytest.fixture(scope="module")
def regressor(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "regressor.json"
    path.write_text(json.dumps({"artifact_version": 1, "init_prediction": INIT, "learning_rate": RATE,
                                "feature_count": FEATURES, "trees": [{"root": t} for t in TREES]}))
    return z.ZandrelRegressor.load(str(path))


@pytest.mark.parametrize("count", [1, 3, 256, 257, 1500])
def test_regressor_rows_get_the_sums_worked_out_here_at_every_batch_size(regressor, count):
    rows = ROWS[:count]
    assert regressor.predict(rows.tolist()) == [list_prediction(r) for r in rows]
    assert regressor.predict_arrays(rows).tolist() == [array_prediction(r) for r in rows]


def test_regressor_errors_on_the_inline_path_are_the_pool_path_ones(regressor):
    for rows in (np.zeros((1, 3)), np.zeros((900, 3))):
        with pytest.raises(ValueError) as info:
            regressor.predict(rows.tolist())
        assert str(info.value) == "invalid input: X has 3 features, but model expects 4"
        with pytest.raises(ValueError) as info:
            regressor.predict_arrays(rows)
        assert str(info.value) == "invalid input: X has 3 features, but model expects 4"
    for count in (1, 900):
        rows = np.zeros((count, FEATURES))
        rows[-1, 2] = np.nan
        with pytest.raises(ValueError) as info:
            regressor.predict_arrays(rows)
        assert str(info.value) == "invalid input: dataset values must be finite"


@pytest.fixture(scope="module")
def ranker(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "ranker.json"
    path.write_text(json.dumps({"artifact_version": 1, "objective": "LambdaRank", "init_score": INIT,
                                "learning_rate": RATE, "feature_count": FEATURES,
                                "trees": [{"root": t} for t in TREES]}))
    return z.ZandrelRanker.load(str(path))


@pytest.mark.parametrize("count", [1, 3, 257, 1500])
def test_ranker_scores_are_the_sums_worked_out_here_at_every_batch_size(ranker, count):
    # Scores sum the scaled outputs from zero and add the initial score last, on lists and arrays alike.
    rows = ROWS[:count]
    want = [list_prediction(r) for r in rows]
    assert ranker.predict(rows.tolist()) == want
    assert ranker.predict_arrays(rows) == want
    with pytest.raises(ValueError) as info:
        ranker.predict(rows[:, :2].tolist())
    assert str(info.value) == "invalid input: X has 2 features, but model expects 4"


def friedman(rows, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, (rows, 5))
    return x, 10 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20 * (x[:, 2] - 0.5) ** 2 + 10 * x[:, 3] + 5 * x[:, 4]


def test_a_refit_regressor_predicts_with_its_new_trees(tmp_path):
    xa, ya = friedman(400, 1)
    xb, yb = -friedman(400, 2)[0], friedman(400, 2)[1]
    model = z.ZandrelRegressor(n_estimators=15, max_depth=3)
    model.fit(xa, ya.tolist())
    before = model.predict_arrays(xb[:5])
    model.fit(xb, yb.tolist())
    fresh = z.ZandrelRegressor(n_estimators=15, max_depth=3)
    fresh.fit(xb, yb.tolist())
    for rows in (xb[:1], xb[:5], xb):
        assert model.predict_arrays(rows).tolist() == fresh.predict_arrays(rows).tolist()
        assert model.predict(rows.tolist()) == fresh.predict(rows.tolist())
    assert model.predict_arrays(xb[:5]).tolist() != before.tolist()
    path = tmp_path / "m.json"
    model.save(str(path))
    loaded = z.ZandrelRegressor.load(str(path))
    assert loaded.predict(xb.tolist()) == model.predict(xb.tolist())


@pytest.mark.parametrize("objective, classes", [("auto", 2), ("multiclass_logloss", 3)])
def test_classifier_rows_get_the_same_bits_alone_and_in_a_batch(objective, classes):
    x, y = friedman(600, 3)
    labels = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1])).astype(float)
    model = z.ZandrelClassifier(n_estimators=12, max_depth=3, objective=objective, class_count=classes)
    model.fit(x, labels.tolist())
    batch = x[:700] if len(x) >= 700 else np.vstack([x, x])[:700]
    margins = model.decision_function(batch.tolist())
    proba = model.predict_proba(batch.tolist())
    predicted = model.predict(batch.tolist())
    for i in (0, 1, 255, 699):
        assert model.decision_function([batch[i].tolist()]) == [margins[i]]
        assert model.predict_proba([batch[i].tolist()]) == [proba[i]]
        assert model.predict([batch[i].tolist()]) == [predicted[i]]
    assert model.predict_proba_arrays(batch[:3]) == proba[:3]
    # The probabilities are the margins' logistic or softmax image.
    m = np.array(margins)
    want = (np.column_stack([1 / (1 + np.exp(m[:, 0])), 1 / (1 + np.exp(-m[:, 0]))]) if classes == 2
            else np.exp(m) / np.exp(m).sum(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, want, rtol=1e-12, atol=1e-15)


def test_a_refit_classifier_predicts_with_its_new_trees():
    x, y = friedman(500, 4)
    first = (y > np.median(y)).astype(float)
    model = z.ZandrelClassifier(n_estimators=10, max_depth=3)
    model.fit(x, first.tolist())
    model.fit(x, (1.0 - first).tolist())
    fresh = z.ZandrelClassifier(n_estimators=10, max_depth=3)
    fresh.fit(x, (1.0 - first).tolist())
    for rows in (x[:1], x):
        assert model.decision_function(rows.tolist()) == fresh.decision_function(rows.tolist())
    with pytest.raises(ValueError) as info:
        model.predict_proba([[1.0, 2.0]])
    assert str(info.value) == "invalid input: X has 2 features, but model expects 5"
