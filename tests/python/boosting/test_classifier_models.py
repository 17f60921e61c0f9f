"""ZandrelClassifier construction, properties, predictions and model files. Predictions are checked on small
models written by hand, against margins, logistic and softmax values worked out here in NumPy."""
import inspect
import json
import math
import os
import stat

import numpy as np
import pytest

from zandrel import _native as z

C = z.ZandrelClassifier
NOT_FITTED = "ZandrelClassifier is not fitted"


def leaf(value, weight=1.0):
    return {"Leaf": {"value": value, "sample_weight_sum": weight, "training_loss": 0.0}}


def axis(feature, threshold, left, right):
    return {"Branch": {"split": {"Axis": {"feature": feature, "threshold": threshold, "missing_goes_left": True}},
                       "left": left, "right": right, "gain": 1.0, "sample_weight_sum": 2.0}}


def tree_value(node, row):
    while "Branch" in node:
        b = node["Branch"]
        split = b["split"]["Axis"]
        node = b["left"] if split["threshold"] >= row[split["feature"]] else b["right"]
    return node["Leaf"]["value"]


BINARY_ROUNDS = [[axis(0, 0.5, leaf(-1.0), leaf(2.0))], [axis(1, 0.0, leaf(0.4), leaf(0.6))]]
MULTI_ROUNDS = [
    [axis(0, 0.5, leaf(1.0), leaf(-1.0)), axis(1, 0.0, leaf(0.5), leaf(2.0)), leaf(0.25)],
    [leaf(-0.5), axis(0, 2.0, leaf(0.0), leaf(3.0)), axis(1, 1.0, leaf(1.0), leaf(-2.0))],
]
X = [[0.0, 1.0], [1.0, -1.0], [3.0, 2.0], [0.5, 0.0], [-2.0, 0.5]]


def document(rounds, init, rate, classes, objective, **extra):
    doc = {"artifact_version": 1, "objective": objective, "init_margins": init, "learning_rate": rate,
           "feature_count": 2, "class_values": [float(k) for k in range(classes)],
           "trees": [[{"root": t} for t in r] for r in rounds]}
    doc.update(extra)
    return doc


def write(tmp_path, doc, name="model.json"):
    path = tmp_path / name
    path.write_text(json.dumps(doc))
    return path


def margins(rounds, init, rate, rows):
    out = []
    for row in rows:
        sums = np.zeros(len(init))
        for r in rounds:
            for k, t in enumerate(r):
                sums[k] += tree_value(t, row)
        out.append(np.array(init) + rate * sums)
    return np.array(out)


def softmax(m):
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


@pytest.fixture
def binary(tmp_path):
    return C.load(write(tmp_path, document(BINARY_ROUNDS, [0.2], 0.5, 2, "BinaryLogLoss")))


@pytest.fixture
def multi(tmp_path):
    return C.load(write(tmp_path, document(MULTI_ROUNDS, [0.1, -0.2, 0.3], 0.25, 3, "MulticlassLogLoss")))


def test_signatures():
    assert 'ZandrelClassifier' + C.__text_signature__ == (
        'ZandrelClassifier(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, '
        'objective="auto", class_count=2, class_weights=None, splitters=None, leaf_predictor="constant", '
        'linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, '
        'fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, graph_indptr=None, graph_indices=None, '
        'graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend="cpu")'
    )
    texts = {
        "predict": "(x, sparse_sets=None)",
        "predict_arrays": "(x, sparse_offsets=None, sparse_ids=None)",
        "predict_proba": "(x, sparse_sets=None)",
        "predict_proba_arrays": "(x, sparse_offsets=None, sparse_ids=None)",
        "decision_function": "(x, sparse_sets=None)",
        "save": "(path)",
        "save_weights": "(path)",
    }
    assert list(inspect.signature(C).parameters)[-1] == "backend"
    c = C()
    for name, text in texts.items():
        assert str(inspect.signature(getattr(c, name))) == text
    assert str(inspect.signature(C.load)) == "(path)"
    assert str(inspect.signature(C.load_weights)) == "(path)"
    assert C.__bases__ == (object,)


def test_defaults():
    c = C()
    expected = {
        "backend": "cpu", "selected_backend": "cpu", "n_estimators": 100, "learning_rate": 0.05, "max_depth": 4,
        "min_samples_leaf": 20, "min_gain": 1e-8, "objective": "auto", "class_count": 2, "class_weights": [],
        "graph_indptr": None, "graph_indices": None, "graph_weights": None, "graph_smoothing": 0.0,
        "graph_smoothing_iterations": 4, "splitters": ["auto"], "feature_count": 0,
        "requires_sparse_sets": False, "class_values": [], "feature_schema_json": None, "metadata_json": None,
        "training_config_json": None, "training_history_json": "[]",
    }
    for name, value in expected.items():
        got = getattr(c, name)
        assert got == value and type(got) is type(value), name
    for hidden in ["leaf_predictor", "linear_leaf_features", "l2_regularization", "fuzzy", "fuzzy_kernel",
                   "n_threads", "constant_l2_regularization", "fuzzy_bandwidth"]:
        assert not hasattr(c, hidden)
    with pytest.raises(AttributeError):
        c.backend = "metal"


def test_settings_are_stored_as_given():
    c = C(10, 0.1, 0, 5, 0.0, "binary", 2, [1.0, -0.0], [], "linear", [1], 2.0, 0.5, True, 0.1, "gaussian", 3,
          [0, 1, 2], [1, 0], [0.5, 0.5], 0.25, 2, "kestrel")
    assert (c.n_estimators, c.learning_rate, c.max_depth, c.min_samples_leaf, c.min_gain) == (10, 0.1, 0, 5, 0.0)
    assert c.objective == "binary" and c.class_weights == [1.0, -0.0] and c.splitters == []
    assert c.graph_indptr == [0, 1, 2] and c.graph_indices == [1, 0] and c.graph_weights == [0.5, 0.5]
    assert c.graph_smoothing == 0.25 and c.graph_smoothing_iterations == 2
    assert c.backend == "kestrel" and c.selected_backend == "kestrel"
    assert C(class_weights=[]).class_weights == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_threads": 0, "n_estimators": 0}, "n_threads must be positive"),
        ({"n_estimators": 0}, "n_estimators must be positive"),
        ({"learning_rate": 0.0}, "learning_rate must be positive and finite"),
        ({"min_samples_leaf": 0}, "min_samples_leaf must be positive"),
        ({"min_gain": math.nan}, "min_gain must be finite and non-negative"),
        ({"fuzzy_bandwidth": -1.0}, "fuzzy_bandwidth must be finite and non-negative"),
        ({"class_count": 1, "objective": "nope"}, "class_count must be at least 2"),
        ({"class_count": 0}, "class_count must be at least 2"),
        ({"objective": "Binary"},
         "unknown classification objective Binary; expected 'auto', 'binary_logloss', or 'multiclass_logloss'"),
        ({"class_weights": [1.0]}, "class_weights has length 1, but class_count is 2"),
        ({"class_count": 4, "class_weights": [1.0, 1.0, 1.0]}, "class_weights has length 3, but class_count is 4"),
        ({"class_weights": [1.0, math.nan]}, "class_weights must be finite and non-negative"),
        ({"class_weights": [math.inf, 1.0]}, "class_weights must be finite and non-negative"),
        ({"class_weights": [1.0, -1.0]}, "class_weights must be finite and non-negative"),
        ({"splitters": ["axis", "bogus"]},
         "unknown splitter bogus; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', "
         "'periodic_time', or 'sparse_set'"),
        ({"leaf_predictor": "tree"}, "unknown leaf_predictor tree; expected 'constant' or 'linear'"),
        ({"fuzzy_kernel": "box"},
         "unknown fuzzy_kernel box; expected 'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', "
         "or 'tricube'"),
        ({"graph_indptr": [0, 1]}, "graph_indptr, graph_indices, and graph_weights must be provided together"),
        ({"graph_smoothing": math.nan}, "graph_smoothing must be finite and non-negative"),
    ],
)
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        C(**kwargs)
    assert str(info.value) == message


def test_constructor_accepts():
    assert C(objective="multiclass_logloss", class_count=3).class_count == 3
    assert C(max_depth=0, backend="nowhere").max_depth == 0
    assert C(n_threads=None).backend == "cpu"
    for name, value in [("class_weights", "ab"), ("splitters", "axis"), ("linear_leaf_features", "1"),
                        ("graph_indptr", "01")]:
        with pytest.raises(TypeError, match=f"^argument '{name}'"):
            C(**{name: value})
    with pytest.raises(OverflowError):
        C(class_count=-1)


def test_unfitted_calls():
    c = C()
    for method in [c.predict, c.predict_proba, c.decision_function]:
        with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
            method([])
    for method in [c.predict_arrays, c.predict_proba_arrays]:
        with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
            method(np.zeros((0, 2)))
    with pytest.raises(TypeError, match="^argument 'x'"):
        c.predict("rows")
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        c.save("unused.json")
    assert not os.path.exists("unused.json")


def test_binary_predictions(binary):
    m = margins(BINARY_ROUNDS, [0.2], 0.5, X)
    p = 1.0 / (1.0 + np.exp(-m[:, 0]))
    assert np.allclose(binary.decision_function(X), m, rtol=0, atol=1e-15)
    assert all(len(row) == 1 for row in binary.decision_function(X))
    proba = np.array(binary.predict_proba(X))
    assert proba.shape == (5, 2)
    assert np.allclose(proba[:, 1], p, rtol=0, atol=1e-15) and np.allclose(proba.sum(axis=1), 1.0)
    assert binary.predict(X) == [float(v >= 0.5) for v in p]
    # margin 0 on the first row: an even split and the higher class
    assert m[0, 0] == 0.0 and binary.predict_proba([X[0]]) == [[0.5, 0.5]] and binary.predict([X[0]]) == [1.0]
    arrays = binary.predict_arrays(np.array(X))
    assert type(arrays) is list and arrays == binary.predict(X)
    assert binary.predict_proba_arrays(np.asfortranarray(X)) == binary.predict_proba(X)


def test_multiclass_predictions(multi):
    m = margins(MULTI_ROUNDS, [0.1, -0.2, 0.3], 0.25, X)
    assert np.allclose(multi.decision_function(X), m, rtol=0, atol=1e-15)
    proba = np.array(multi.predict_proba(X))
    assert np.allclose(proba, softmax(m), rtol=0, atol=1e-14)
    assert multi.predict(X) == [float(k) for k in proba.argmax(axis=1)]
    assert multi.predict_arrays(np.array(X)) == multi.predict(X)
    assert multi.predict_proba_arrays(np.array(X)) == multi.predict_proba(X)
    assert multi.class_values == [0.0, 1.0, 2.0] and multi.feature_count == 2


def test_prediction_input_errors(binary):
    with pytest.raises(ValueError, match=r"^invalid input: X has 3 features, but model expects 2$"):
        binary.predict([[1.0, 2.0, 3.0]])
    with pytest.raises(ValueError, match=r"^invalid input: X has 1 features, but model expects 2$"):
        binary.predict_proba_arrays(np.zeros((2, 1)))
    with pytest.raises(ValueError, match="^X must not be empty$"):
        binary.predict([])
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        binary.predict_arrays(np.zeros((4, 4))[:, ::2])


def test_state_from_a_model_without_training_settings(binary, multi):
    expected = {"objective": "binary_logloss", "n_estimators": 2, "learning_rate": 0.5, "class_count": 2,
                "max_depth": 1, "min_samples_leaf": 1, "min_gain": 0.0, "splitters": ["axis"], "backend": "cpu",
                "selected_backend": "cpu", "class_weights": [], "graph_indptr": None, "graph_smoothing": 0.0,
                "graph_smoothing_iterations": 4, "training_config_json": None, "metadata_json": None,
                "training_history_json": "[]"}
    for name, value in expected.items():
        assert getattr(binary, name) == value, name
    assert multi.objective == "multiclass_logloss" and multi.class_count == 3 and multi.n_estimators == 2


TRAINING = {
    "backend": {"requested": "auto", "selected": "metal", "available": ["cpu", "metal"]},
    "n_estimators": 7, "learning_rate": 0.5, "max_depth": 3, "min_samples_leaf": 2, "min_gain": 0.125,
    "splitters": ["Axis", {"AxisHistogram": {"bins": 16}}, {"Periodic": {"period": 24.0}}],
    "leaf_predictor": "Constant", "linear_leaf_features": [1], "linear_lambda_l2": 2.0, "constant_lambda_l2": 0.5,
    "fuzzy": False, "fuzzy_bandwidth": 0.0, "fuzzy_kernel": "Gaussian", "objective": "BinaryLogLoss",
    "class_count": 2, "class_weights": [1.0, 3.0],
    "graph_leaf_smoothing": {"graph": {"node_count": 2, "indptr": [0, 1, 2], "indices": [1, 0],
                                       "weights": [1.0, 0.5]}, "lambda": 0.75, "iterations": 3},
}


def test_state_from_stored_training_settings(tmp_path):
    doc = document(BINARY_ROUNDS, [0.2], 0.5, 2, "BinaryLogLoss", training_config=TRAINING,
                   metadata={"library_name": "zandrel", "library_version": "1"},
                   training_history=[{"iteration": 1, "name": "train/logloss", "value": 0.5}])
    c = C.load_weights(write(tmp_path, doc))
    assert (c.backend, c.selected_backend) == ("metal", "metal")
    # n_estimators counts the rounds in the file, not the stored setting
    assert (c.n_estimators, c.learning_rate, c.max_depth, c.min_samples_leaf, c.min_gain) == (2, 0.5, 3, 2, 0.125)
    assert c.splitters == ["axis", "axis_histogram:16", "periodic_time"]
    assert c.class_weights == [1.0, 3.0] and c.objective == "binary_logloss"
    assert (c.graph_indptr, c.graph_indices, c.graph_weights) == ([0, 1, 2], [1, 0], [1.0, 0.5])
    assert (c.graph_smoothing, c.graph_smoothing_iterations) == (0.75, 3)
    config = json.loads(c.training_config_json)
    assert list(config)[:3] == ["backend", "n_estimators", "learning_rate"]
    assert config["fuzzy_kernel"] == "Gaussian" and " " not in c.training_config_json
    assert json.loads(c.metadata_json) == {"library_name": "zandrel", "library_version": "1"}
    assert json.loads(c.training_history_json) == [{"iteration": 1, "name": "train/logloss", "value": 0.5}]


def test_save_round_trip(tmp_path, multi):
    a, b = tmp_path / "a.json", tmp_path / "b.json"
    multi.save(a)
    multi.save_weights(str(b))
    assert a.read_bytes() == b.read_bytes()
    again = C.load_weights(a)
    assert again.predict_proba(X) == multi.predict_proba(X)
    assert again.class_values == multi.class_values
    # atomic replace: the old file's mode is kept and no sibling is left behind
    os.chmod(a, 0o640)
    multi.save(a)
    assert stat.S_IMODE(os.stat(a).st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.json", "b.json", "model.json"]


def test_file_errors(tmp_path, binary):
    with pytest.raises(OSError, match="^model IO error: "):
        binary.save(tmp_path / "missing" / "m.json")
    with pytest.raises(OSError, match="^model IO error: "):
        C.load(tmp_path / "absent.json")
    bad = write(tmp_path, document(BINARY_ROUNDS, [0.2], 0.5, 2, "BinaryLogLoss", artifact_version=2), "v2.json")
    with pytest.raises(ValueError, match="^invalid input: unsupported classifier model artifact version 2$"):
        C.load(bad)
    junk = tmp_path / "junk.json"
    junk.write_text("{")
    with pytest.raises(ValueError, match="^serialization error: "):
        C.load(junk)


SPARSE_TREE = {"Branch": {"split": {"SparseListContainsAny": {"sparse_feature": 0, "ids": [3, 9],
                                                              "missing_goes_left": False}},
                          "left": leaf(1.0), "right": leaf(-1.0), "gain": 1.0, "sample_weight_sum": 2.0}}


def test_sparse_set_models_need_their_columns(tmp_path):
    doc = document([[SPARSE_TREE]], [0.0], 1.0, 2, "BinaryLogLoss")
    doc["feature_count"] = 1
    c = C.load(write(tmp_path, doc))
    assert c.requires_sparse_sets is True
    message = "invalid input: prediction requires sparse_sets for a model with list-valued sparse splits"
    for call in (lambda: c.predict([[0.0]]), lambda: c.predict_proba_arrays(np.zeros((1, 1))),
                 lambda: c.decision_function([[0.0]])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    rows, sets = [[0.0], [0.0], [0.0]], [[[5, 3], [], [9]]]
    assert c.decision_function(rows, sets) == [[1.0], [-1.0], [1.0]]
    p = 1 / (1 + math.exp(-1.0))
    assert np.allclose(c.predict_proba(rows, sets), [[1 - p, p], [p, 1 - p], [1 - p, p]], rtol=0, atol=1e-15)
    assert c.predict_arrays(np.zeros((3, 1)), [[0, 2, 2, 3]], [[5, 3, 9]]) == [1.0, 0.0, 1.0]
