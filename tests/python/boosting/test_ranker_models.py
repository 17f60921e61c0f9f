"""ZandrelRanker construction, properties, scores and ranking metrics on models written by hand (metrics worked
out here in NumPy from the definitions), fits on grouped rows and model files."""
import inspect
import json
import math
import os

import numpy as np
import pytest

from zandrel import _native as z

R = z.ZandrelRanker
NOT_FITTED = "ZandrelRanker is not fitted"


def leaf(value):
    return {"Leaf": {"value": value, "sample_weight_sum": 1.0, "training_loss": 0.0}}


def axis(feature, threshold, left, right):
    return {"Branch": {"split": {"Axis": {"feature": feature, "threshold": threshold, "missing_goes_left": True}},
                       "left": left, "right": right, "gain": 1.0, "sample_weight_sum": 2.0}}


def tree_value(node, row):
    while "Branch" in node:
        b = node["Branch"]
        split = b["split"]["Axis"]
        node = b["left"] if split["threshold"] >= row[split["feature"]] else b["right"]
    return node["Leaf"]["value"]


TREES = [axis(0, 0.5, leaf(-0.4), leaf(0.4)), axis(1, 1.0, leaf(0.25), axis(0, 2.0, leaf(-1.0), leaf(1.5)))]
X = [[0.0, 0.0], [1.0, 2.0], [3.0, 2.0], [0.25, 5.0], [2.0, 0.5], [1.5, 1.5]]


def document(trees=TREES, init=0.5, rate=1.0, objective="LambdaRank", **extra):
    doc = {"artifact_version": 1, "objective": objective, "init_score": init, "learning_rate": rate,
           "feature_count": 2, "trees": [{"root": t} for t in trees]}
    doc.update(extra)
    return doc


def write(tmp_path, doc, name="ranker.json"):
    path = tmp_path / name
    path.write_text(json.dumps(doc))
    return path


def scores_of(rows, trees=TREES, init=0.5, rate=1.0):
    return [init + rate * sum(tree_value(t, r) for t in trees) for r in rows]


def reference_metrics(scores, labels, groups):
    ndcg = ap = rr = 0.0
    start = 0
    for size in groups:
        s = np.array(scores[start:start + size])
        y = np.array(labels[start:start + size])
        start += size
        order = sorted(range(size), key=lambda i: -s[i])  # stable: ties keep row order
        ranked = y[order]
        gains = 2.0 ** np.maximum(ranked, 0) - 1
        discounts = 1 / np.log2(np.arange(2, size + 2))
        ideal = (2.0 ** np.maximum(np.sort(y)[::-1], 0) - 1) @ discounts
        ndcg += (gains @ discounts) / ideal if ideal > 0 else 0.0
        relevant = ranked > 0
        if relevant.any():
            hits = np.cumsum(relevant)
            ap += float(((hits / np.arange(1, size + 1)) * relevant).sum() / relevant.sum())
            rr += 1.0 / (np.argmax(relevant) + 1)
    n = len(groups)
    return {"map": ap / n, "mrr": rr / n, "ndcg": ndcg / n}


@pytest.fixture
def ranker(tmp_path):
    return R.load(write(tmp_path, document()))


def test_signatures():
    assert "ZandrelRanker" + R.__text_signature__ == (
        'ZandrelRanker(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, '
        'objective="lambdarank", splitters=None, leaf_predictor="constant", linear_leaf_features=None, '
        'l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, '
        'fuzzy_kernel="linear", n_threads=None, graph_indptr=None, graph_indices=None, graph_weights=None, '
        'graph_smoothing=0.0, graph_smoothing_iterations=4, backend="cpu")'
    )
    texts = {
        "fit": "(x, y, groups, sample_weight=None, sparse_sets=None, feature_schema_json=None)",
        "fit_arrays": "(x, y, groups, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                      "feature_schema_json=None)",
        "predict": "(x, sparse_sets=None)",
        "predict_arrays": "(x, sparse_offsets=None, sparse_ids=None)",
        "metrics": "(x, y, groups, sparse_sets=None)",
        "metrics_arrays": "(x, y, groups, sparse_offsets=None, sparse_ids=None)",
        "save": "(path)",
        "save_weights": "(path)",
    }
    r = R()
    for name, text in texts.items():
        assert str(inspect.signature(getattr(r, name))) == text, name
    assert str(inspect.signature(R.load)) == "(path)" and str(inspect.signature(R.load_weights)) == "(path)"


def test_defaults():
    r = R()
    expected = {
        "backend": "cpu", "selected_backend": "cpu", "n_estimators": 100, "learning_rate": 0.05, "max_depth": 4,
        "min_samples_leaf": 20, "min_gain": 1e-8, "objective": "lambdarank", "graph_indptr": None,
        "graph_indices": None, "graph_weights": None, "graph_smoothing": 0.0, "graph_smoothing_iterations": 4,
        "splitters": ["auto"], "feature_count": 0, "requires_sparse_sets": False, "feature_schema_json": None,
        "metadata_json": None, "training_config_json": None, "training_history_json": "[]",
    }
    for name, value in expected.items():
        got = getattr(r, name)
        assert got == value and type(got) is type(value), name
    for hidden in ["leaf_predictor", "fuzzy", "n_threads", "l2_regularization", "class_count"]:
        assert not hasattr(r, hidden)
    assert R(objective="pairwise").objective == "pairwise"
    assert R(splitters=[]).splitters == []
    assert R(max_depth=0, backend="nowhere", min_gain=-0.0, graph_smoothing_iterations=0).max_depth == 0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_threads": 0, "n_estimators": 0}, "n_threads must be positive"),
        ({"n_estimators": 0, "objective": "x"}, "n_estimators must be positive"),
        ({"learning_rate": 0.0}, "learning_rate must be positive and finite"),
        ({"min_samples_leaf": 0}, "min_samples_leaf must be positive"),
        ({"l2_regularization": -1.0}, "l2_regularization must be finite and non-negative"),
        ({"objective": "LambdaRank"}, "unknown ranking objective \"LambdaRank\"; expected 'pairwise_logit' or "
                                      "'lambdarank'"),
        ({"objective": 'a"b\\c\n'}, "unknown ranking objective \"a\\\"b\\\\c\\n\"; expected 'pairwise_logit' or "
                                    "'lambdarank'"),
        ({"splitters": ["axis", "nope"]},
         "unknown splitter \"nope\"; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', "
         "'gaussian_2d', 'periodic_time', or 'sparse_set'"),
        ({"leaf_predictor": "tree"}, "unknown leaf_predictor \"tree\"; expected 'constant' or 'linear'"),
        ({"fuzzy_kernel": "box"}, "unknown fuzzy_kernel \"box\"; expected 'linear', 'gaussian', 'exponential', "
                                  "'bisquare', 'epanechnikov', or 'tricube'"),
        ({"graph_smoothing": math.nan}, "graph_smoothing must be finite and non-negative"),
        ({"graph_indptr": [0, 1]}, "graph_indptr, graph_indices, and graph_weights must be provided together"),
        ({"graph_indptr": [0, 1], "graph_indices": [0], "graph_weights": [1.0], "graph_smoothing_iterations": 0},
         "graph_smoothing_iterations must be positive when a graph is provided"),
        ({"graph_indptr": [], "graph_indices": [], "graph_weights": []},
         "graph_indptr must contain at least two offsets"),
        ({"graph_indptr": [0], "graph_indices": [], "graph_weights": []},
         "invalid input: graph must contain at least one node"),
    ],
)
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        R(**kwargs)
    assert str(info.value) == message


def test_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'splitters'"):
        R(splitters="axis")
    with pytest.raises(TypeError, match="^argument 'objective'"):
        R(objective=None)
    with pytest.raises(OverflowError):
        R(n_estimators=-1)


def test_unfitted():
    r = R()
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        r.predict([])
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        r.metrics([], [], [])
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        r.predict_arrays(np.zeros((1, 2)))
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        r.save("never.json")
    assert not os.path.exists("never.json")


def test_scores_and_metrics(ranker):
    expected = scores_of(X)
    assert np.allclose(ranker.predict(X), expected, rtol=0, atol=1e-15)
    got = ranker.predict_arrays(np.array(X))
    assert type(got) is list and got == ranker.predict(X)
    labels, groups = [0.0, 2.0, 1.0, 0.0, 3.0, 1.0], [4, 2]
    m = ranker.metrics(X, labels, groups)
    assert list(m) == ["map", "mrr", "ndcg"]
    ref = reference_metrics(expected, labels, groups)
    for key in ref:
        assert m[key] == pytest.approx(ref[key], abs=1e-12), key
    assert ranker.metrics_arrays(np.array(X), np.array(labels), np.array(groups)) == m


def test_worked_metric_cases(tmp_path):
    # scores 0.1 and 0.9 with the relevant row scored lower
    r = R.load(write(tmp_path, document([axis(0, 0.5, leaf(-0.4), leaf(0.4))], rate=1.0)))
    m = r.metrics([[1.0, 0.0], [0.0, 0.0]], [0.0, 1.0], [2])
    assert m["mrr"] == pytest.approx(0.5) and m["map"] == pytest.approx(0.5)
    assert m["ndcg"] == pytest.approx(1 / math.log2(3))
    # equal scores keep row order
    flat = R.load(write(tmp_path, document([leaf(0.5)]), "flat.json"))
    assert flat.metrics([[0.0, 0.0], [1.0, 1.0]], [0.0, 1.0], [2])["mrr"] == pytest.approx(0.5)
    assert flat.metrics([[0.0, 0.0], [1.0, 1.0]], [0.0, -1.0], [2]) == {"map": 0.0, "mrr": 0.0, "ndcg": 0.0}


def test_metric_errors(ranker):
    for args, message in [
        ((X, [0.0] * 5, [6]), "ranking scores length must match target length"),
        ((X, [0.0] * 5 + [math.nan], [6]), "ranking targets must be finite"),
        ((X, [0.0] * 6, []), "ranking groups must not be empty"),
        ((X, [0.0] * 6, [0, 6]), "ranking group sizes must be positive"),
        ((X, [0.0] * 6, [3, 4]), "ranking group sizes sum to 7, but there are 6 rows"),
        (([[1.0]], [0.0], [1]), "X has 1 features, but model expects 2"),
    ]:
        with pytest.raises(ValueError) as info:
            ranker.metrics(*args)
        assert str(info.value) == "invalid input: " + message
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        ranker.metrics_arrays(np.array(X), np.zeros(12)[::2], [6])


def test_state_from_a_file_without_training_settings(tmp_path):
    r = R.load(write(tmp_path, document(objective="PairwiseLogit")))
    assert (r.objective, r.splitters, r.max_depth, r.min_samples_leaf, r.min_gain) == (
        "pairwise_logit", ["axis"], 1, 1, 0.0)
    assert (r.backend, r.n_estimators, r.learning_rate, r.feature_count) == ("cpu", 2, 1.0, 2)


def test_file_errors(tmp_path, ranker):
    with pytest.raises(ValueError, match="^invalid input: unsupported ranker model artifact version 2$"):
        R.load(write(tmp_path, document(artifact_version=2), "v2.json"))
    with pytest.raises(OSError, match="^model IO error: "):
        R.load(tmp_path / "absent.json")
    with pytest.raises(OSError, match="^model IO error: "):
        ranker.save(tmp_path / "missing" / "r.json")
    envelope = {"artifact_type": "zandrel.weights", "weights_artifact_version": 1, "model_artifact_version": 1,
                "backend": "cpu", "model": document()}
    with pytest.raises(ValueError, match="^serialization error: "):
        R.load_weights(write(tmp_path, envelope, "envelope.json"))


# ---- fits

def grouped(n_groups=6, size=8):
    rng = np.random.default_rng(7)
    x = rng.normal(size=(n_groups * size, 3))
    y = np.clip(np.round(x[:, 0] + 1.0), 0, 3)
    return x, y, [size] * n_groups


def test_fit_learns_the_ordering_and_records_history():
    x, y, groups = grouped()
    r = R(n_estimators=20, learning_rate=0.3, min_samples_leaf=3)
    assert r.fit(x.tolist(), y.tolist(), groups) is None
    m = r.metrics(x.tolist(), y.tolist(), groups)
    ref = reference_metrics(r.predict(x.tolist()), y.tolist(), groups)
    assert m == pytest.approx(ref, abs=1e-12)
    assert m["ndcg"] > 0.9
    history = json.loads(r.training_history_json)
    assert len(history) == 60
    assert [h["name"] for h in history[:3]] == ["train/ndcg", "train/map", "train/mrr"]
    assert [h["iteration"] for h in history[-3:]] == [20, 20, 20]
    assert history[-3]["value"] == pytest.approx(m["ndcg"], abs=1e-12)
    a = R(n_estimators=20, learning_rate=0.3, min_samples_leaf=3)
    a.fit_arrays(x, y, np.array(groups))
    assert np.allclose(a.predict_arrays(x), r.predict(x.tolist()), rtol=0, atol=1e-12)


RING = {"graph_indptr": list(range(0, 2 * 240 + 1, 2)),
        "graph_indices": [k for i in range(240) for k in ((i + 1) % 240, (i + 239) % 240)],
        "graph_weights": [1.0] * 480, "graph_smoothing": 0.5}


@pytest.mark.parametrize("kwargs", [
    {"splitters": ["axis_histogram"]},
    {"splitters": ["axis_histogram:512"], "objective": "pairwise_logit"},
    {},
    {"splitters": ["axis_histogram"], **RING},
], ids=["hist64", "hist512-pairwise", "exact", "hist64-smoothed"])
def test_fit_training_scores_are_the_models_own_scores(kwargs):
    # Every round's history is measured on the fit's running scores; after the last round they must be exactly
    # what the model predicts for its training rows, on any thread count. Groups of 1 to 70 rows with tied
    # targets and tied feature values.
    rng = np.random.default_rng(11)
    x = np.floor(rng.uniform(0, 1, (240, 4)) * 7)
    y = np.clip(np.floor(x[:, 0] / 2 + rng.normal(0, 0.7, 240)), -1, 3)
    groups = [1, 20, 70, 3, 1, 40, 2, 60, 43]
    histories, predictions = [], []
    for threads in (1, 3):
        r = R(n_estimators=6, learning_rate=0.4, max_depth=4, min_samples_leaf=2, n_threads=threads, **kwargs)
        r.fit_arrays(x, y, groups)
        m = r.metrics_arrays(x, y, groups)
        history = json.loads(r.training_history_json)
        assert [h["value"] for h in history[-3:]] == [m["ndcg"], m["map"], m["mrr"]]
        histories.append(r.training_history_json)
        predictions.append(r.predict_arrays(x))
    assert histories[0] == histories[1]
    assert predictions[0] == predictions[1]


@pytest.mark.parametrize(
    "groups, y_cut, kwargs, message",
    [
        ([0, 0, 0, 1, 1], 0, {}, "ranking group sizes must be positive"),
        ([3, 3], 0, {}, "ranking group sizes sum to 6, but there are 5 rows"),
        ([], 0, {}, "ranking groups must not be empty"),
        ([5], 1, {}, "X row count must match y length"),
        ([5], 0, {"leaf_predictor": "linear", "graph_indptr": [0, 1, 2, 3, 4, 5],
                  "graph_indices": [1, 2, 3, 4, 0], "graph_weights": [1.0] * 5},
         "graph_leaf_smoothing requires constant leaves"),
        ([5], 0, {"fuzzy": True, "graph_indptr": [0, 1, 2, 3, 4, 5], "graph_indices": [1, 2, 3, 4, 0],
                  "graph_weights": [1.0] * 5}, "graph_leaf_smoothing requires hard routing"),
        ([5], 0, {"graph_indptr": [0, 1, 2], "graph_indices": [1, 0], "graph_weights": [1.0, 1.0]},
         "graph leaf smoothing node_count 2 must match training row count 5"),
    ],
)
def test_fit_errors(groups, y_cut, kwargs, message):
    x = [[float(i), 1.0] for i in range(5)]
    y = [0.0, 1.0, 2.0, 0.0, 1.0][: 5 - y_cut]
    r = R(n_estimators=2, **kwargs)
    with pytest.raises(ValueError) as info:
        r.fit(x, y, groups)
    assert str(info.value) == "invalid input: " + message
    assert r.feature_count == 0


def test_fit_input_errors_and_kept_model():
    x, y, groups = grouped()
    r = R(n_estimators=3)
    with pytest.raises(ValueError, match="^X must not be empty$"):
        r.fit([], [], [])
    with pytest.raises(ValueError, match=r"^invalid input: ranking targets must be finite$"):
        r.fit(x.tolist(), [math.nan] + y.tolist()[1:], groups)
    r.fit(x.tolist(), y.tolist(), groups)
    before = r.predict(x.tolist())
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        r.fit_arrays(x, np.repeat(y, 2)[::2], groups)
    with pytest.raises(ValueError) as info:
        R(backend="nowhere").fit(x.tolist(), y.tolist(), groups)
    assert str(info.value).startswith("invalid input: unknown compute backend nowhere;")
    assert r.predict(x.tolist()) == before


def test_fit_save_load_restores_settings(tmp_path):
    x, y, groups = grouped()
    r = R(n_estimators=4, splitters=["histogram", "radial"], objective="pairwise", max_depth=3,
          min_samples_leaf=2, l2_regularization=2.0)
    r.fit(x.tolist(), y.tolist(), groups)
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    r.save(a)
    r.save_weights(b)
    assert a.read_bytes() == b.read_bytes()
    loaded = R.load_weights(a)
    assert loaded.splitters == ["axis_histogram:64", "gaussian_2d"]
    assert (loaded.objective, loaded.backend, loaded.max_depth, loaded.min_samples_leaf) == (
        "pairwise_logit", "cpu", 3, 2)
    assert loaded.n_estimators == 4 and loaded.predict(x.tolist()) == r.predict(x.tolist())
    loaded.save(tmp_path / "c.json")
    assert (tmp_path / "c.json").read_bytes() == a.read_bytes()
    auto = R(n_estimators=2, backend="auto")
    auto.fit(x.tolist(), y.tolist(), groups)
    auto.save(tmp_path / "auto.json")
    selected = json.loads(auto.training_config_json)["backend"]["selected"]
    assert auto.backend == "auto" and auto.selected_backend == selected != "auto"
    assert R.load(tmp_path / "auto.json").backend == selected
    doc = json.loads(a.read_text())
    del doc["training_config"]
    bare = R.load(write(tmp_path, doc, "bare.json"))
    assert (bare.splitters, bare.max_depth, bare.min_samples_leaf, bare.min_gain, bare.backend) == (
        ["axis"], 1, 1, 0.0, "cpu")
    assert bare.n_estimators == 4


def test_sparse_set_rankers_need_their_columns(tmp_path):
    tree = {"Branch": {"split": {"SparseListContainsAny": {"sparse_feature": 0, "ids": [3],
                                                           "missing_goes_left": False}},
                       "left": leaf(2.0), "right": leaf(-1.0), "gain": 1.0, "sample_weight_sum": 2.0}}
    doc = document([tree], init=0.0, rate=0.5)
    doc["feature_count"] = 1
    r = R.load(write(tmp_path, doc))
    assert r.requires_sparse_sets is True
    with pytest.raises(ValueError) as info:
        r.predict([[0.0]])
    assert str(info.value) == "invalid input: prediction requires sparse_sets for a model with list-valued sparse splits"
    assert r.predict([[0.0], [0.0]], [[[3], [4]]]) == [1.0, -0.5]
    assert r.predict_arrays(np.zeros((2, 1)), [[0, 1, 2]], [[3, 4]]) == [1.0, -0.5]
    m = r.metrics([[0.0], [0.0]], [0.0, 1.0], [2], [[[3], [4]]])
    assert m["mrr"] == pytest.approx(0.5)


def test_paths_may_be_text_bytes_or_path_like(tmp_path, ranker):
    import stat

    text, raw = str(tmp_path / "t.json"), os.fsencode(str(tmp_path / "b.json"))
    ranker.save(text)
    ranker.save_weights(raw)
    ranker.save(tmp_path / "p.json")
    assert (tmp_path / "t.json").read_bytes() == (tmp_path / "b.json").read_bytes() == (
        tmp_path / "p.json").read_bytes()
    for path in (text, raw, tmp_path / "p.json"):
        assert R.load(path).predict(X) == ranker.predict(X)
    with pytest.raises(TypeError, match="^argument 'path'"):
        ranker.save(3)
    # an existing file is replaced whole and keeps its permission bits
    os.chmod(text, 0o600)
    ranker.save(text)
    assert stat.S_IMODE(os.stat(text).st_mode) == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["b.json", "p.json", "ranker.json", "t.json"]
