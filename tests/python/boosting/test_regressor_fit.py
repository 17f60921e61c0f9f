"""ZandrelRegressor fitting: the three input forms, what a failed fit leaves behind, settings restored from
a fitted model after a load, and fits and predictions from several Python threads."""
import json
import math
import threading
import time

import numpy as np
import pytest

from zandrel import _native as z

R = z.ZandrelRegressor


def stump_data():
    x = [[float(v)] for v in (0, 1, 2, 3, 10, 11, 12, 13)]
    y = [1.0, 1.0, 1.0, 1.0, 5.0, 5.0, 5.0, 5.0]
    return x, y


def small(**kwargs):
    settings = dict(n_estimators=1, learning_rate=1.0, max_depth=1, min_samples_leaf=1, splitters=["axis"])
    settings.update(kwargs)
    return R(**settings)


def field(n, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(n, 3))
    y = np.sin(3.0 * x[:, 0]) + x[:, 1] ** 2 + 0.1 * rng.normal(size=n)
    return x, y


def test_a_single_stump_splits_a_step_into_the_two_side_means():
    x, y = stump_data()
    r = small()
    assert r.fit(x, y) is None
    assert r.is_fitted and r.feature_count == 1
    assert r.predict([[2.5], [11.0]]) == pytest.approx([1.0, 5.0], abs=1e-12)
    additive = r.predict_additive([[0.0]])[0]
    assert additive[0] == pytest.approx(np.mean(y)) and additive[1] == pytest.approx(-2.0)


def test_the_initial_prediction_is_the_weighted_mean_of_the_targets():
    x, y = stump_data()
    w = [1.0, 2.0, 3.0, 4.0, 1.0, 1.0, 1.0, 1.0]
    r = small()
    r.fit(x, y, sample_weight=w)
    assert r.predict_additive([[0.0]])[0][0] == pytest.approx(np.average(y, weights=w), abs=1e-12)
    r.fit_arrays(np.array(x), np.array(y), np.array(w))
    assert r.predict_additive([[0.0]])[0][0] == pytest.approx(np.average(y, weights=w), abs=1e-12)


def test_lists_arrays_and_fortran_arrays_fit_the_same_model():
    x, y = field(300)
    a, b, c = (R(n_estimators=20, backend="cpu") for _ in range(3))
    a.fit(x.tolist(), y.tolist())
    b.fit_arrays(x, y)
    c.fit_arrays(np.asfortranarray(x), y)
    assert a.training_config_json == b.training_config_json
    pa = a.predict(x.tolist())
    np.testing.assert_array_equal(b.predict(x.tolist()), pa)
    np.testing.assert_array_equal(c.predict(x.tolist()), pa)
    np.testing.assert_allclose(a.predict_arrays(x), pa, rtol=1e-12, atol=1e-12)
    rmse = math.sqrt(np.mean((np.array(pa) - y) ** 2))
    assert rmse < np.std(y)


def test_a_c_ordered_view_is_read_in_place_and_fits_as_its_copy_does():
    # A view that starts inside a larger buffer, large enough for the automatic histogram splits; the fit must
    # read it where it lies, leave it untouched and give the model its copy and its list form give.
    rng = np.random.default_rng(11)
    big = rng.uniform(-1.0, 1.0, size=(3000, 4))
    x = big[200:]
    y = np.sin(3.0 * x[:, 0]) + x[:, 1] * x[:, 2]
    before = big.copy()
    models = [R(n_estimators=5, max_depth=3, backend="cpu") for _ in range(3)]
    models[0].fit_arrays(x, y)
    models[1].fit_arrays(x.copy(), y)
    models[2].fit(x.tolist(), y.tolist())
    np.testing.assert_array_equal(big, before)
    assert json.loads(models[0].training_config_json)["splitters"] == [{"AxisHistogram": {"bins": 512}}]
    want = models[2].predict(x.tolist())
    for m in models[:2]:
        np.testing.assert_array_equal(m.predict(x.tolist()), want)
    # Non-finite values in an array read in place are refused as in a copied one.
    bad = x.copy()
    bad[1234, 2] = np.inf
    with pytest.raises(ValueError, match="^invalid input: dataset values must be finite$"):
        R().fit_arrays(bad, y)


def test_results_do_not_depend_on_the_thread_count():
    x, y = field(500)
    one, four = R(n_estimators=15, n_threads=1), R(n_estimators=15, n_threads=4)
    one.fit_arrays(x, y)
    four.fit_arrays(x, y)
    assert one.predict(x.tolist()) == four.predict(x.tolist())
    np.testing.assert_array_equal(one.predict_arrays(x), four.predict_arrays(x))


def test_a_fitted_model_reports_its_json_properties():
    x, y = stump_data()
    r = small(splitters=["axis_hist:+128"], backend="cpu")
    r.fit(x, y)
    config = json.loads(r.training_config_json)
    assert list(config)[:2] == ["backend", "n_estimators"]
    assert config["splitters"] == [{"AxisHistogram": {"bins": 128}}]
    assert config["backend"]["selected"] == "cpu" and r.selected_backend == "cpu"
    meta = json.loads(r.metadata_json)
    assert list(meta) == ["library_name", "library_version"]
    history = json.loads(r.training_history_json)
    assert [list(h) for h in history] == [["iteration", "name", "value"]]
    assert json.loads(r.feature_schema_json)["names"] == ["feature_0"]


def test_a_failed_fit_leaves_the_object_as_it_was():
    r = small()
    with pytest.raises(ValueError) as info:
        r.fit([], [])
    assert str(info.value) == "X must not be empty"
    assert r.is_fitted is False
    x, y = stump_data()
    r.fit(x, y)
    before = r.predict(x)
    failures = [
        (lambda: r.fit([[float("nan")]] * 8, y), ValueError, "X must contain only finite values"),
        (lambda: r.fit(x, y[:-1]), ValueError, "invalid input: X row count must match y length"),
        (lambda: r.fit(x, [float("nan")] * 8), ValueError, "invalid input: targets must be finite"),
        (lambda: r.fit(x, y, [1.0] * 7), ValueError, "invalid input: sample_weight length must match y"),
        (lambda: r.fit_arrays(np.array(x), np.arange(16.0)[::2]), TypeError, "The given array is not contiguous"),
        (lambda: r.fit_arrays(np.array(x), np.array(y), np.ones(16)[::2]), TypeError,
         "The given array is not contiguous"),
    ]
    for call, cls, message in failures:
        with pytest.raises(cls) as info:
            call()
        assert str(info.value) == message
        assert r.is_fitted and r.predict(x) == before
    r.fit_arrays(np.array(x), np.arange(16.0)[::2].copy())
    assert r.predict([[0.0]]) != before[:1]


def test_an_unavailable_backend_fails_at_fit_time_and_leaves_the_object_unfitted():
    x, y = stump_data()
    r = small(backend="cuda")
    with pytest.raises(ValueError) as info:
        r.fit(x, y)
    assert str(info.value).startswith("invalid input: ") and "cuda" in str(info.value)
    assert r.is_fitted is False
    with pytest.raises(ValueError) as info:
        small(backend="nonsense").fit(x, y)
    assert str(info.value).startswith("invalid input: unknown compute backend nonsense")


def test_argument_errors_of_the_fit_methods():
    x, y = stump_data()
    r = small()
    cases = [
        (lambda: r.fit(x, "12345678"), "y"),
        (lambda: r.fit("ab", y), "x"),
        (lambda: r.fit_mixed(x, y, None), "sparse_sets"),
        (lambda: r.fit_arrays(np.array(x, dtype=np.int64), np.array(y)), "x"),
        (lambda: r.fit_arrays(np.array(y), np.array(y)), "x"),
        (lambda: r.fit_arrays(np.array(x), np.array([y])), "y"),
        (lambda: r.fit(x, y, feature_schema_json=3), "feature_schema_json"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value).startswith(f"argument '{name}': ")
    with pytest.raises(TypeError):
        r.fit(x)
    r.fit_mixed(x, y, [])
    assert r.is_fitted and r.requires_sparse_sets is False


def test_fit_input_conversion_messages():
    x, y = stump_data()
    r = small()
    cases = [
        (lambda: r.fit([[]], [1.0]), "X rows must contain at least one feature"),
        (lambda: r.fit([[1.0], []], [1.0, 2.0]), "invalid input: all rows must have the same number of columns"),
        (lambda: r.fit(x, y, sparse_sets=[[[1]] * 2]), "invalid input: sparse set column 0 has 2 rows but dense "
                                                       "matrix has 8 rows"),
        (lambda: r.fit(x, y, sparse_sets=[[[1]] * 2], feature_schema_json="{"), None),
        (lambda: r.fit_arrays(np.zeros((0, 3)), np.zeros(0)), "invalid input: dataset must contain at least one row"),
        (lambda: r.fit_arrays(np.array([[np.nan]]), np.zeros(1)), "invalid input: dataset values must be finite"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[0, 0, 0], [0, 0, 0]], [[]]),
         "sparse_offsets and sparse_ids must contain the same number of columns"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[0, 0, 0]], None),
         "sparse_offsets and sparse_ids must contain the same number of columns"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[1, 2, 3]], [[7, 7, 9]]),
         "sparse_offsets column 0 must start at 0"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[0, 3, 2]], [[7, 9]]),
         "sparse_offsets column 0 must be non-decreasing"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[0, 3, 2]], [[7, 7, 9]]),
         "sparse_offsets column 0 final offset must match sparse_ids length"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[0, 1]], [[7]]),
         "sparse_offsets column 0 must have rows + 1 entries"),
        (lambda: r.fit_arrays(np.zeros((2, 1)), np.zeros(2), None, [[0, 1, 2], [0, 2]], [[7, 8], [9, 9]]),
         "sparse_offsets column 1 must have rows + 1 entries"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        if message is None:
            assert str(info.value).startswith("invalid feature_schema: ")
        else:
            assert str(info.value) == message
    assert r.is_fitted is False


def test_sparse_sets_in_both_forms_fit_the_same_model():
    rng = np.random.default_rng(5)
    n = 200
    sets = [sorted(set(rng.integers(0, 6, size=rng.integers(0, 4)).tolist())) for _ in range(n)]
    y = np.array([3.0 if 2 in s else 0.0 for s in sets]) + 0.01 * rng.normal(size=n)
    x = rng.normal(size=(n, 1))
    lists, arrays = (R(n_estimators=5, min_samples_leaf=5, splitters=["axis", "sparse_set"]) for _ in range(2))
    lists.fit(x.tolist(), y.tolist(), sparse_sets=[[list(reversed(s)) + s for s in sets]])
    offsets = np.cumsum([0] + [len(s) for s in sets]).tolist()
    arrays.fit_arrays(x, y, None, [offsets], [[i for s in sets for i in s]])
    assert lists.requires_sparse_sets and arrays.requires_sparse_sets
    pl = lists.predict(x.tolist(), [sets])
    assert pl == arrays.predict(x.tolist(), [sets])
    np.testing.assert_allclose(arrays.predict_arrays(x, [offsets], [[i for s in sets for i in s]]), pl, atol=1e-12)
    has_two = np.array([2 in s for s in sets])
    assert min(np.array(pl)[has_two]) > max(np.array(pl)[~has_two])  # the set split found the id


@pytest.mark.parametrize("kwargs, restored", [
    (dict(loss="quantile", quantile_alpha=0.9), dict(loss="quantile", quantile_alpha=0.9, huber_delta=1.0,
                                                     log_offset=1.0)),
    (dict(loss="squared_error"), dict(loss="l2")),
    (dict(loss="huber", huber_delta=2.5), dict(loss="huber", huber_delta=2.5)),
    (dict(splitters=["histogram"]), dict(splitters=["axis_histogram:64"])),
    (dict(splitters=["axis", "diagonal2d"], max_depth=3, min_samples_leaf=2, min_gain=0.0),
     dict(splitters=["axis", "diagonal_2d"], max_depth=3, min_samples_leaf=2, min_gain=0.0)),
    (dict(fuzzy=True, fuzzy_bandwidth=0.5, fuzzy_kernel="triangular"),
     dict(fuzzy=True, fuzzy_bandwidth=0.5, fuzzy_kernel="linear")),
    (dict(monotonic_constraints=[1, 0, -1], constant_l2_regularization=0.5),
     dict(monotonic_constraints=[1, 0, -1], constant_l2_regularization=0.5)),
    (dict(leaf_predictor="linear", linear_leaf_features=[0, 1], l2_regularization=2.0),
     dict(leaf_predictor="linear", linear_leaf_features=[0, 1], l2_regularization=2.0)),
])
def test_a_loaded_model_restores_the_settings_it_records(tmp_path, kwargs, restored):
    x, y = field(200)
    settings = dict(n_estimators=3, backend="cpu")
    settings.update(kwargs)
    r = R(**settings)
    r.fit_arrays(x, y)
    path = str(tmp_path / "m.json")
    r.save(path)
    for load in (R.load, R.load_weights):
        loaded = load(path)
        for name, value in restored.items():
            assert getattr(loaded, name) == value, name
        assert loaded.n_estimators == 3 and loaded.n_threads is None and loaded.backend == "cpu"
        assert loaded.predict(x.tolist()) == r.predict(x.tolist())
    r.save_weights(path)
    assert R.load_weights(path).predict(x.tolist()) == r.predict(x.tolist())


def test_a_loaded_graph_model_restores_its_graph(tmp_path):
    x, y = stump_data()
    indptr, indices, weights = [0, 1, 2, 3, 4, 5, 6, 7, 8], [1, 0, 3, 2, 5, 4, 7, 6], [1.0] * 8
    r = small(graph_indptr=indptr, graph_indices=indices, graph_weights=weights, graph_smoothing=0.5,
              graph_smoothing_iterations=2)
    r.fit(x, y)
    r.save(str(tmp_path / "g.json"))
    loaded = R.load(str(tmp_path / "g.json"))
    assert (loaded.graph_indptr, loaded.graph_indices, loaded.graph_weights) == (indptr, indices, weights)
    assert (loaded.graph_smoothing, loaded.graph_smoothing_iterations) == (0.5, 2)


def wait_until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.001)
    return False


def long_fit_inputs():
    return field(40000, seed=11)


def test_calls_on_an_object_being_fitted_fail_at_once_with_the_borrow_errors():
    x, y = long_fit_inputs()
    busy = R(n_estimators=400, max_depth=6, n_threads=1)
    busy.fit_arrays(x[:100], y[:100])
    seen = {}

    def fit():
        busy.fit_arrays(x, y)

    thread = threading.Thread(target=fit)
    thread.start()

    def conflict():
        try:
            busy.predict([[0.0, 0.0, 0.0]])
        except RuntimeError as e:
            seen["predict"] = str(e)
            return True
        return False

    try:
        assert wait_until(conflict), "the fit never held the object"
        started = time.monotonic()
        for name, call in [("property", lambda: busy.is_fitted), ("fit", lambda: busy.fit_arrays(x[:100], y[:100])),
                           ("save", lambda: busy.save("/nonexistent/x.json"))]:
            try:
                call()
            except RuntimeError as e:
                seen[name] = str(e)
            except OSError:
                pass  # the fit had already ended: the save itself ran
        assert time.monotonic() - started < 5.0  # they did not wait for the fit
    finally:
        thread.join()
    # the fit may have ended before the later calls; whatever conflicted did so with the right text
    assert seen["predict"] == "Already mutably borrowed"
    expected = {"property": "Already mutably borrowed", "fit": "Already borrowed", "save": "Already mutably borrowed"}
    assert all(seen[name] == text for name, text in expected.items() if name in seen)
    assert busy.is_fitted and busy.n_estimators == 400


def test_fits_of_two_objects_run_side_by_side():
    x, y = long_fit_inputs()
    slow = R(n_estimators=400, max_depth=6, n_threads=1)
    quick = R(n_estimators=5, n_threads=1)
    errors = []

    def fit():
        try:
            slow.fit_arrays(x, y)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def slow_is_busy():
        try:
            slow.is_fitted
        except RuntimeError:
            return True
        return False

    thread = threading.Thread(target=fit)
    thread.start()
    try:
        assert wait_until(slow_is_busy)
        quick.fit_arrays(x[:500], y[:500])  # neither waits for the other's borrow nor for the lock
        still_busy = slow_is_busy()
    finally:
        thread.join()
    assert not errors and quick.is_fitted and slow.is_fitted
    assert still_busy, "the quick fit should finish while the slow one still runs"


@pytest.mark.parametrize("given, restored", [
    ("periodic:12.5", "periodic:12.5"), ("periodic:12", "periodic:12"), ("periodic:24", "periodic_time"),
    ("periodic_24", "periodic_time"), ("periodic_time", "periodic_time"), ("gaussian_2d", "gaussian_2d"),
    ("axis_hist:+128", "axis_histogram:128"),
])
def test_splitter_texts_come_back_in_their_preferred_spelling(tmp_path, given, restored):
    rng = np.random.default_rng(1)
    x = rng.uniform(0.0, 24.0, size=(200, 2))
    y = np.sin(x[:, 0] / 24.0 * 2.0 * np.pi)
    r = R(n_estimators=2, splitters=[given])
    r.fit_arrays(x, y)
    r.save(str(tmp_path / "m.json"))
    loaded = R.load(str(tmp_path / "m.json"))
    assert loaded.splitters == [restored]
    assert R(splitters=loaded.splitters).splitters == [restored]  # the restored text is accepted again


def test_auto_backend_records_the_selected_backend_and_a_load_restores_it(tmp_path):
    x, y = field(100)
    r = R(n_estimators=2, backend="auto")
    assert r.selected_backend == "auto"
    r.fit_arrays(x, y)
    selected = json.loads(r.training_config_json)["backend"]["selected"]
    assert r.backend == "auto" and r.selected_backend == selected and selected != "auto"
    r.save(str(tmp_path / "m.json"))
    loaded = R.load(str(tmp_path / "m.json"))
    assert loaded.backend == selected and loaded.selected_backend == selected


def test_a_schema_passes_into_the_model_and_must_fit_the_columns():
    x, y = field(50)
    r = R(n_estimators=2)
    schema = {"names": ["lon", "lat", "area"], "kinds": ["Spatial", "Spatial", "Numeric"]}
    r.fit_arrays(x, y, feature_schema_json=json.dumps(schema))
    assert json.loads(r.feature_schema_json) == schema
    with pytest.raises(ValueError) as info:
        r.fit(x.tolist(), y.tolist(), feature_schema_json=json.dumps({"names": ["a"], "kinds": ["Numeric"]}))
    assert str(info.value).startswith("invalid input: feature schema length 1 does not match")
    assert json.loads(r.feature_schema_json) == schema


def test_additive_rows_add_up_to_predictions_for_identity_and_log_models():
    x, y = field(200)
    plain = R(n_estimators=10)
    plain.fit_arrays(x, y)
    rows = plain.predict_additive(x[:20].tolist())
    assert all(len(row) == 11 and row[0] == rows[0][0] for row in rows)
    np.testing.assert_allclose([sum(row) for row in rows], plain.predict(x[:20].tolist()), rtol=1e-12)
    logged = R(n_estimators=10, loss="log_l2")
    logged.fit_arrays(x, np.abs(y))
    rows = logged.predict_additive_arrays(x[:20])
    np.testing.assert_allclose(np.expm1([sum(row) for row in rows]), logged.predict(x[:20].tolist()), rtol=1e-12)
    assert rows[0][0] == pytest.approx(np.log(np.abs(y) + 1.0).mean())


def test_a_refit_replaces_the_flat_trees_and_linear_leaves_take_the_general_array_path():
    x, y = field(300)
    r = R(n_estimators=5)
    r.fit_arrays(x, y)
    first = r.predict_arrays(x)
    r.fit_arrays(x, -3.0 * y)
    np.testing.assert_allclose(r.predict_arrays(x), r.predict(x.tolist()), rtol=1e-12, atol=1e-12)
    assert not np.allclose(r.predict_arrays(x), first)
    linear = R(n_estimators=5, leaf_predictor="linear", linear_leaf_features=[0, 1])
    linear.fit_arrays(x, y)
    np.testing.assert_allclose(linear.predict_arrays(x), linear.predict(x.tolist()), rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError) as info:
        linear.predict_arrays(x[:, :2].copy())
    assert str(info.value) == "invalid input: X has 2 features, but model expects 3"
