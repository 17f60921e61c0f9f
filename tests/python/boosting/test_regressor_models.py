"""ZandrelRegressor prediction, explanation and model files on small models written by hand: values are
worked out here by walking the same trees in Python and by enumerating Shapley values exactly."""
import itertools
import json
import math
import os
import pathlib
import stat

import numpy as np
import pytest

from zandrel import _native as z

R = z.ZandrelRegressor
NOT_FITTED = "ZandrelRegressor is not fitted"


def leaf(value, weight):
    return {"Leaf": {"value": value, "sample_weight_sum": weight, "training_loss": 0.0}}


def axis(feature, threshold, left, right, weight):
    return {"Branch": {"split": {"Axis": {"feature": feature, "threshold": threshold, "missing_goes_left": True}},
                       "left": left, "right": right, "gain": 1.0, "sample_weight_sum": weight}}


def linear_leaf(intercept, coefficients, features, weight):
    return {"LinearLeaf": {"model": {"intercept": intercept, "coefficients": coefficients, "features": features},
                           "sample_weight_sum": weight, "training_loss": 0.0}}


TREES = [
    axis(0, 0.5, leaf(-1.0, 3.0), axis(1, 2.0, leaf(2.0, 1.0), leaf(4.0, 1.0), 2.0), 5.0),
    axis(1, -1.0, leaf(3.0, 1.0), leaf(0.5, 4.0), 5.0),
]
INIT, RATE = 1.0, 0.1
X = [[0.0, 0.0], [1.0, 1.0], [1.0, 3.0], [0.25, -2.0], [0.5, 2.0]]


def model_document(trees=TREES, init=INIT, rate=RATE, features=2, **extra):
    doc = {"artifact_version": 1, "init_prediction": init, "learning_rate": rate, "feature_count": features,
           "trees": [{"root": t} for t in trees]}
    doc.update(extra)
    return doc


def tree_value(node, row):
    while "Branch" in node:
        b = node["Branch"]
        split = b["split"]["Axis"]
        node = b["left"] if split["threshold"] >= row[split["feature"]] else b["right"]
    if "Leaf" in node:
        return node["Leaf"]["value"]
    m = node["LinearLeaf"]["model"]
    return m["intercept"] + sum(c * row[f] for c, f in zip(m["coefficients"], m["features"]))


def expected_value(node, row, known):
    """The tree's output with the features in `known` taken from the row and the rest averaged by covers."""
    if "Leaf" in node:
        return node["Leaf"]["value"]
    b = node["Branch"]
    split = b["split"]["Axis"]
    if split["feature"] in known:
        child = b["left"] if split["threshold"] >= row[split["feature"]] else b["right"]
        return expected_value(child, row, known)
    wl = weight(b["left"])
    wr = weight(b["right"])
    return (wl * expected_value(b["left"], row, known) + wr * expected_value(b["right"], row, known)) / (wl + wr)


def weight(node):
    return next(iter(node.values()))["sample_weight_sum"]


def shapley(trees, row, features):
    phi = [0.0] * features
    for tree in trees:
        for i in range(features):
            others = [j for j in range(features) if j != i]
            for size in range(len(others) + 1):
                for subset in itertools.combinations(others, size):
                    w = math.factorial(size) * math.factorial(features - size - 1) / math.factorial(features)
                    gain = expected_value(tree, row, set(subset) | {i}) - expected_value(tree, row, set(subset))
                    phi[i] += RATE * w * gain
    return phi


@pytest.fixture
def files(tmp_path):
    def write(name, document):
        path = tmp_path / name
        path.write_text(document if isinstance(document, str) else json.dumps(document))
        return str(path)
    write.dir = tmp_path
    return write


@pytest.fixture
def fitted(files):
    return R.load(files("model.json", model_document()))


def expected_predictions(trees=TREES, rows=X, transform=lambda s: s):
    return [transform(INIT + sum(RATE * tree_value(t, r) for t in trees)) for r in rows]


def test_predictions_in_every_form_match_a_walk_of_the_trees(fitted):
    want = expected_predictions()
    got = fitted.predict(X)
    assert type(got) is list and got == pytest.approx(want, abs=1e-12)
    arr = fitted.predict_arrays(np.array(X))
    assert isinstance(arr, np.ndarray) and arr.dtype == np.float64 and arr.shape == (len(X),)
    np.testing.assert_allclose(arr, want, atol=1e-12)
    np.testing.assert_allclose(fitted.predict_arrays(np.asfortranarray(np.array(X))), want, atol=1e-12)
    assert fitted.predict_mixed(X, []) == pytest.approx(want, abs=1e-12)
    additive = fitted.predict_additive(X)
    rows = [[INIT] + [RATE * tree_value(t, r) for t in TREES] for r in X]
    assert type(additive) is list and type(additive[0]) is list
    np.testing.assert_allclose(additive, rows, atol=1e-12)
    np.testing.assert_allclose(fitted.predict_additive_arrays(np.array(X)), rows, atol=1e-12)
    assert all(sum(row) == pytest.approx(p) for row, p in zip(additive, want))


def test_contributions_equal_exact_shapley_values_and_add_up(fitted):
    expected_base = INIT + RATE * sum(expected_value(t, None, set()) for t in TREES)
    assert fitted.feature_contribution_base_value() == pytest.approx(expected_base, abs=1e-12)
    rows = fitted.predict_feature_contributions_arrays(np.array(X))
    assert type(rows) is list and len(rows) == len(X)
    for row, x, p in zip(rows, X, expected_predictions()):
        assert row[:2] == pytest.approx(shapley(TREES, x, 2), abs=1e-12)
        assert row[2] == pytest.approx(expected_base, abs=1e-12)
        assert sum(row) == pytest.approx(p, abs=1e-12)
    with pytest.raises(ValueError) as info:
        fitted.predict_feature_contributions_arrays(np.zeros((2, 3)))
    assert str(info.value) == "invalid input: X has 3 features, but model expects 2"


def test_tree_shap_export_has_its_three_members_in_order(fitted):
    text = fitted.tree_shap_ensemble_json()
    assert " " not in text and "\n" not in text
    doc = json.loads(text)
    assert list(doc) == ["base_offset", "tree_output", "trees"]
    assert doc["base_offset"] == INIT and doc["tree_output"] == "raw_value" and len(doc["trees"]) == 2
    assert list(doc["trees"][0]) == ["children_default", "children_left", "children_right", "features",
                                     "node_sample_weight", "thresholds", "values"]
    assert doc["trees"][0]["node_sample_weight"][0] == 5.0


def test_log_model_predicts_expm1_of_the_additive_sum_and_refuses_explanations(files):
    r = R.load(files("log.json", model_document(prediction_transform="Expm1")))
    assert r.predict(X) == pytest.approx(expected_predictions(transform=math.expm1), rel=1e-12)
    for row, p in zip(r.predict_additive(X), r.predict(X)):
        assert math.expm1(sum(row)) == pytest.approx(p, rel=1e-12)
    with pytest.raises(ValueError) as info:
        r.feature_contribution_base_value()
    assert str(info.value) == ("invalid input: feature contributions require an identity prediction transform; "
                               "transformed-output models need background-based SHAP")
    with pytest.raises(ValueError) as info:
        r.tree_shap_ensemble_json()
    assert str(info.value) == "invalid input: TreeSHAP export requires an identity prediction transform"


def test_linear_leaf_model_takes_the_general_array_path_and_refuses_the_export(files):
    trees = [axis(0, 0.5, linear_leaf(1.0, [2.0, -1.0], [0, 1], 3.0), leaf(2.0, 2.0), 5.0)]
    r = R.load(files("linear.json", model_document(trees=trees)))
    want = expected_predictions(trees=trees)
    assert r.predict(X) == pytest.approx(want, abs=1e-12)
    np.testing.assert_allclose(r.predict_arrays(np.array(X)), want, atol=1e-12)
    with pytest.raises(ValueError) as info:
        r.tree_shap_ensemble_json()
    assert str(info.value) == ("invalid input: TreeSHAP feature export requires axis-aligned splits and constant "
                               "leaves")
    with pytest.raises(ValueError) as info:
        r.predict_arrays(np.zeros((1, 3)))
    assert str(info.value) == "invalid input: X has 3 features, but model expects 2"


def test_list_predictions_check_the_column_count(fitted):
    for rows in ([[1.0]], [[1.0, 2.0, 3.0]]):
        for method in (fitted.predict, fitted.predict_additive):
            with pytest.raises(ValueError) as info:
                method(rows)
            assert str(info.value) == f"invalid input: X has {len(rows[0])} features, but model expects 2"
    with pytest.raises(ValueError) as info:
        fitted.predict_arrays(np.zeros((1, 1)))
    assert str(info.value) == "invalid input: X has 1 features, but model expects 2"


@pytest.mark.parametrize("rows, message", [
    ([], "X must not be empty"),
    ([[]], "X rows must contain at least one feature"),
    ([[1.0, 2.0], [float("nan")]], "X must contain only finite values"),
    ([[1.0, 2.0], [1.0]], "invalid input: all rows must have the same number of columns"),
    ([[1.0, float("inf")]], "X must contain only finite values"),
])
def test_row_input_errors(fitted, rows, message):
    with pytest.raises(ValueError) as info:
        fitted.predict(rows)
    assert str(info.value) == message


def test_array_input_errors(fitted):
    assert fitted.predict_arrays(np.zeros((0, 2))).shape == (0,)
    for method in (fitted.predict_arrays, fitted.predict_additive_arrays, fitted.predict_feature_contributions_arrays):
        with pytest.raises(ValueError) as info:
            method(np.array([[1.0, np.nan]]))
        assert str(info.value) == "invalid input: dataset values must be finite"
    big = np.zeros((4, 2))
    for method in (fitted.predict_arrays, fitted.predict_additive_arrays, fitted.predict_feature_contributions_arrays):
        with pytest.raises(TypeError) as info:
            method(big[::2])
        assert str(info.value) == "The given array is not contiguous"
        with pytest.raises(TypeError):
            method(np.zeros((2, 2), dtype=np.int64))
        with pytest.raises(TypeError):
            method(np.zeros(2))
    with pytest.raises(TypeError) as info:
        fitted.predict_mixed(X, None)
    assert str(info.value).startswith("argument 'sparse_sets': ")
    with pytest.raises(TypeError) as info:
        fitted.predict("ab")
    assert str(info.value).startswith("argument 'x': ")


def test_unfitted_objects_refuse_every_prediction_explanation_and_save(tmp_path):
    r = R()
    calls = [
        lambda: r.predict([]), lambda: r.predict_mixed([], []), lambda: r.predict_additive([]),
        lambda: r.predict_arrays(np.zeros((0, 2))), lambda: r.predict_additive_arrays(np.zeros((1, 1))),
        lambda: r.predict_feature_contributions_arrays(np.zeros((1, 1))[::1]),
        lambda: r.feature_contribution_base_value(), lambda: r.tree_shap_ensemble_json(),
        lambda: r.save(str(tmp_path / "a.json")), lambda: r.save_weights(tmp_path / "b.json"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == NOT_FITTED
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        r.predict("x")  # the argument error comes before the fitted test
    with pytest.raises(TypeError):
        r.save(b"path")


def test_sparse_set_model_needs_its_columns_and_normalises_them(files):
    trees = [{"Branch": {"split": {"SparseListContainsAny": {"sparse_feature": 0, "ids": [3, 9],
                                                                 "missing_goes_left": False}},
                         "left": leaf(1.0, 1.0), "right": leaf(-1.0, 1.0), "gain": 1.0, "sample_weight_sum": 2.0}}]
    r = R.load(files("sparse.json", model_document(trees=trees, rate=1.0, init=0.0, features=1)))
    assert r.requires_sparse_sets is True
    message = "invalid input: prediction requires sparse_sets for a model with list-valued sparse splits"
    for call in (lambda: r.predict([[0.0]]), lambda: r.predict_additive([[0.0]]),
                 lambda: r.predict_arrays(np.zeros((1, 1)))):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    rows = [[0.0], [0.0], [0.0]]
    sets = [[[5, 3, 5, 1], [], [9, 9]]]
    left_if_contains = [1.0, -1.0, 1.0]
    assert r.predict(rows, sets) == left_if_contains
    assert r.predict_mixed(rows, sets) == left_if_contains
    np.testing.assert_array_equal(
        r.predict_arrays(np.zeros((3, 1)), [[0, 4, 4, 6]], [[5, 3, 5, 1, 9, 9]]), left_if_contains)
    with pytest.raises(ValueError) as info:
        r.predict([[0.0]] * 3, [[[1], [2]]])
    assert str(info.value) == "invalid input: sparse set column 0 has 2 rows but dense matrix has 3 rows"


def test_save_and_load_round_trip_with_identical_predictions(fitted, files):
    path = files.dir / "saved.json"
    fitted.save(path)  # a pathlib path
    text = path.read_text()
    assert text.endswith("}") and text.startswith("{\n  \"artifact_version\": 1,")
    loaded = R.load(str(path))
    assert loaded.predict(X) == fitted.predict(X)
    assert loaded.is_fitted and loaded.n_threads is None and loaded.n_estimators == 2
    weights = files.dir / "weights.json"
    fitted.save_weights(str(weights))
    envelope = json.loads(weights.read_text())
    assert list(envelope) == ["artifact_type", "weights_artifact_version", "model_artifact_version", "backend",
                              "model"]
    assert envelope["artifact_type"] == "zandrel.weights" and envelope["backend"] == "kestrel"
    assert R.load_weights(weights).predict(X) == fitted.predict(X)
    assert R.load_weights(str(path)).predict(X) == fitted.predict(X)
    with pytest.raises(ValueError) as info:
        R.load(weights)
    assert str(info.value).startswith("serialization error: ")
    # a load through an object leaves that object alone
    other = fitted.load(files("other.json", model_document(init=5.0)))
    assert other.predict(X)[0] != fitted.predict(X)[0] and fitted.predict(X) == loaded.predict(X)


def test_a_model_without_training_settings_restores_fixed_settings(fitted):
    assert (fitted.loss, fitted.splitters, fitted.max_depth, fitted.min_samples_leaf, fitted.min_gain) == \
        ("l2", ["axis"], 1, 1, 0.0)
    assert (fitted.backend, fitted.selected_backend, fitted.learning_rate) == ("cpu", "cpu", RATE)
    assert (fitted.graph_indptr, fitted.graph_smoothing, fitted.graph_smoothing_iterations) == (None, 0.0, 4)
    assert fitted.feature_count == 2 and fitted.requires_sparse_sets is False
    assert fitted.training_config_json is None and fitted.metadata_json is None
    assert fitted.training_history_json == "[]"


def test_saves_replace_the_file_atomically_and_keep_its_mode(fitted, files):
    path = files.dir / "target.json"
    path.write_text("old content")
    os.chmod(path, 0o600)
    fitted.save(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert R.load(str(path)).predict(X) == fitted.predict(X)
    os.chmod(path, 0o640)
    fitted.save_weights(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert R.load_weights(str(path)).predict(X) == fitted.predict(X)
    assert sorted(p.name for p in files.dir.iterdir()) == ["model.json", "target.json"]
    with pytest.raises(OSError) as info:
        fitted.save(str(files.dir / "missing" / "m.json"))
    assert str(info.value).startswith("model IO error: ")


@pytest.mark.parametrize("document, cls, message", [
    (None, OSError, "model IO error: No such file or directory (os error 2)"),
    ("", ValueError, "serialization error: "),
    ("{\"artifact_version\": 1", ValueError, "serialization error: "),
    (json.dumps(model_document()) + " x", ValueError, "serialization error: "),
    (json.dumps(model_document(artifact_version=2)), ValueError,
     "invalid input: unsupported model artifact version 2"),
])
def test_load_failures(files, document, cls, message):
    path = str(files.dir / "absent.json") if document is None else files("bad.json", document)
    for load in (R.load, R.load_weights):
        with pytest.raises(cls) as info:
            load(path)
        assert str(info.value).startswith(message)


def test_whitespace_after_the_model_is_accepted(files):
    assert R.load(files("ws.json", json.dumps(model_document()) + "\n \n")).is_fitted


@pytest.mark.parametrize("document, message", [
    ([1, 2], "missing weights artifact type"),
    ({"artifact_version": 1}, "missing weights artifact type"),
    ({"artifact_type": "Zandrel.weights"}, "unsupported weights artifact type Zandrel.weights"),
    ({"artifact_type": "zandrel.weights", "weights_artifact_version": 1.0}, "missing weights artifact version"),
    ({"artifact_type": "zandrel.weights", "weights_artifact_version": -1}, "missing weights artifact version"),
    ({"artifact_type": "zandrel.weights", "weights_artifact_version": 2}, "unsupported weights artifact version 2"),
    ({"artifact_type": "zandrel.weights", "weights_artifact_version": 1, "model_artifact_version": 1,
      "backend": "cpu", "model": model_document(artifact_version=3)}, "unsupported model artifact version 3"),
])
def test_weights_envelope_refusals(files, document, message):
    with pytest.raises(ValueError) as info:
        R.load_weights(files("w.json", json.dumps(document)))
    assert str(info.value) == "invalid input: " + message


def test_path_arguments(fitted, files):
    with pytest.raises(TypeError) as info:
        R.load(b"/tmp/x")
    assert str(info.value).startswith("argument 'path': ")
    with pytest.raises(TypeError):
        fitted.save(3)
    fitted.save(pathlib.Path(files.dir / "p.json"))
    assert R.load(pathlib.Path(files.dir / "p.json")).is_fitted


def test_saves_to_devices_and_pipes_write_in_place_and_reads_of_endless_streams_end(fitted, files):
    # Replacing a device node by a plain file would break it for every program. Nodes of our own stand in
    # for /dev/null and /dev/full, so a regression cannot break the machine's.
    try:
        os.mknod(files.dir / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mknod(files.dir / "full", stat.S_IFCHR | 0o666, os.makedev(1, 7))
    except PermissionError:
        pass
    else:
        fitted.save(str(files.dir / "null"))
        assert stat.S_ISCHR(os.stat(files.dir / "null").st_mode)
        with pytest.raises(OSError, match=r"No space left on device \(os error 28\)"):
            fitted.save(str(files.dir / "full"))
        assert stat.S_ISCHR(os.stat(files.dir / "full").st_mode)
    # A pipe with nobody reading fails at once instead of waiting for a reader.
    fifo = files.dir / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match=r"os error 6\)"):
        fitted.save(str(fifo))
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    # /dev/zero never ends: the read stops at its first NUL byte, which no model text holds.
    with pytest.raises(ValueError, match="at line 1 column 1"):
        R.load("/dev/zero")
    with pytest.raises(ValueError, match="at line 1 column 1"):
        z.NeuralEmbeddingFeatures.from_artifact("/dev/zero")
