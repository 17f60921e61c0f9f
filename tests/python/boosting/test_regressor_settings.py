"""ZandrelRegressor construction: the signature text, defaults, the 33 read-only properties, the order of
the constructor's checks with their exact messages, and the settings text parsers."""
import inspect
import weakref

import pytest

from zandrel import _native as z

R = z.ZandrelRegressor

SIGNATURE = (
    'ZandrelRegressor(n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, min_gain=1e-8, '
    'loss="l2", quantile_alpha=0.5, huber_delta=1.0, log_offset=1.0, splitters=None, leaf_predictor="constant", '
    'linear_leaf_features=None, l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, '
    'fuzzy_bandwidth=0.0, fuzzy_kernel="linear", n_threads=None, monotonic_constraints=None, graph_indptr=None, '
    'graph_indices=None, graph_weights=None, graph_smoothing=0.0, graph_smoothing_iterations=4, backend="cpu")'
)

DEFAULTS = {
    "n_estimators": 100, "learning_rate": 0.05, "max_depth": 4, "min_samples_leaf": 20, "min_gain": 1e-8,
    "loss": "l2", "quantile_alpha": 0.5, "huber_delta": 1.0, "log_offset": 1.0, "splitters": None,
    "leaf_predictor": "constant", "linear_leaf_features": None, "l2_regularization": 1.0,
    "constant_l2_regularization": 0.0, "fuzzy": False, "fuzzy_bandwidth": 0.0, "fuzzy_kernel": "linear",
    "n_threads": None, "monotonic_constraints": None, "graph_indptr": None, "graph_indices": None,
    "graph_weights": None, "graph_smoothing": 0.0, "graph_smoothing_iterations": 4, "backend": "cpu",
}

PROPERTIES = [
    "backend", "selected_backend", "n_estimators", "learning_rate", "max_depth", "min_samples_leaf", "min_gain",
    "splitters", "loss", "quantile_alpha", "huber_delta", "log_offset", "leaf_predictor", "linear_leaf_features",
    "l2_regularization", "constant_l2_regularization", "fuzzy", "fuzzy_bandwidth", "fuzzy_kernel", "n_threads",
    "monotonic_constraints", "graph_indptr", "graph_indices", "graph_weights", "graph_smoothing",
    "graph_smoothing_iterations", "is_fitted", "feature_count", "requires_sparse_sets", "feature_schema_json",
    "metadata_json", "training_config_json", "training_history_json",
]

UNKNOWN_SPLITTER = (
    "unknown splitter {}; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', "
    "'periodic_time', or 'sparse_set'"
)
UNKNOWN_LOSS = "unknown loss {}; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'"
TOGETHER = "graph_indptr, graph_indices, and graph_weights must be provided together"


def test_signature_shows_every_default_and_the_documentation_is_empty():
    assert R.__text_signature__ == SIGNATURE[len("ZandrelRegressor"):]
    params = inspect.signature(R).parameters
    assert list(params) == list(DEFAULTS)
    assert {name: p.default for name, p in params.items()} == DEFAULTS
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
    assert R.__doc__ == ""
    assert R.__module__ == "builtins" and R.__name__ == "ZandrelRegressor"
    assert R.__bases__ == (object,)


def test_method_signatures_and_documentation_lines():
    texts = {
        "fit": "($self, x, y, sample_weight=None, sparse_sets=None, feature_schema_json=None)",
        "fit_mixed": "($self, x, y, sparse_sets, feature_schema_json=None, sample_weight=None)",
        "fit_arrays": "($self, x, y, sample_weight=None, sparse_offsets=None, sparse_ids=None, "
                      "feature_schema_json=None)",
        "predict": "($self, x, sparse_sets=None)",
        "predict_mixed": "($self, x, sparse_sets)",
        "predict_arrays": "($self, x, sparse_offsets=None, sparse_ids=None)",
        "predict_additive": "($self, x, sparse_sets=None)",
        "predict_additive_arrays": "($self, x, sparse_offsets=None, sparse_ids=None)",
        "predict_feature_contributions_arrays": "($self, x)",
        "feature_contribution_base_value": "($self)",
        "tree_shap_ensemble_json": "($self)",
        "save": "($self, path)",
        "save_weights": "($self, path)",
        "load": "(path)",
        "load_weights": "(path)",
    }
    for name, text in texts.items():
        assert getattr(R, name).__text_signature__ == text, name
    assert R.tree_shap_ensemble_json.__doc__ == (
        "Serialize the exact axis-tree ensemble accepted by SHAP's TreeExplainer.")
    assert R.predict_feature_contributions_arrays.__doc__ == (
        "Return exact path-dependent TreeSHAP values followed by the base value.")
    assert not R.predict.__doc__


def test_the_class_refuses_subclasses_new_attributes_and_weak_references():
    with pytest.raises(TypeError):
        class Sub(R):  # noqa: F841
            pass
    r = R()
    with pytest.raises(AttributeError):
        r.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(r)
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(r, name, getattr(r, name))


def test_a_default_object_reports_its_settings_and_the_unfitted_state():
    r = R()
    expected = {
        "backend": "cpu", "selected_backend": "cpu", "n_estimators": 100, "learning_rate": 0.05, "max_depth": 4,
        "min_samples_leaf": 20, "min_gain": 1e-8, "splitters": ["auto"], "loss": "l2", "quantile_alpha": 0.5,
        "huber_delta": 1.0, "log_offset": 1.0, "leaf_predictor": "constant", "linear_leaf_features": [],
        "l2_regularization": 1.0, "constant_l2_regularization": 0.0, "fuzzy": False, "fuzzy_bandwidth": 0.0,
        "fuzzy_kernel": "linear", "n_threads": None, "monotonic_constraints": [], "graph_indptr": None,
        "graph_indices": None, "graph_weights": None, "graph_smoothing": 0.0, "graph_smoothing_iterations": 4,
        "is_fitted": False, "feature_count": 0, "requires_sparse_sets": False, "feature_schema_json": None,
        "metadata_json": None, "training_config_json": None, "training_history_json": "[]",
    }
    assert sorted(expected) == sorted(PROPERTIES)
    for name, value in expected.items():
        got = getattr(r, name)
        assert got == value and type(got) is type(value), name


def test_given_settings_are_stored_as_passed_positionally_or_by_keyword():
    args = [7, 0.3, 0, 2, 0.0, "squared_error", 0.25, 2.0, 1.0, ["axis", "histogram", "periodic:7.5"],
            "linear", [1, 0], 0.5, 0.25, True, 0.75, "triangular", 2, [1, -1, 0], [0, 1, 2], [1, 0], [1.0, 2.0],
            0.5, 3, "whatever"]
    for r in (R(*args), R(**dict(zip(DEFAULTS, args)))):
        assert [r.n_estimators, r.learning_rate, r.max_depth, r.min_samples_leaf, r.min_gain] == [7, 0.3, 0, 2, 0.0]
        assert r.loss == "squared_error"
        assert [r.quantile_alpha, r.huber_delta, r.log_offset] == [0.25, 2.0, 1.0]
        assert r.splitters == ["axis", "histogram", "periodic:7.5"]
        assert r.leaf_predictor == "linear" and r.linear_leaf_features == [1, 0]
        assert [r.l2_regularization, r.constant_l2_regularization] == [0.5, 0.25]
        assert r.fuzzy is True and r.fuzzy_bandwidth == 0.75 and r.fuzzy_kernel == "triangular"
        assert r.n_threads == 2 and r.monotonic_constraints == [1, -1, 0]
        assert (r.graph_indptr, r.graph_indices, r.graph_weights) == ([0, 1, 2], [1, 0], [1.0, 2.0])
        assert (r.graph_smoothing, r.graph_smoothing_iterations) == (0.5, 3)
        assert r.backend == "whatever" and r.selected_backend == "whatever"
    # list properties are copies
    r = R(splitters=["axis"])
    r.splitters.append("auto")
    assert r.splitters == ["axis"]


def test_an_empty_splitter_list_is_kept_empty_and_numpy_booleans_are_accepted():
    np = pytest.importorskip("numpy")
    assert R(splitters=[]).splitters == []
    assert R(fuzzy=np.bool_(True)).fuzzy is True
    assert R(splitters=("axis",)).splitters == ["axis"]


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_threads=0), "n_threads must be positive"),
    (dict(n_threads=0, n_estimators=0), "n_threads must be positive"),
    (dict(n_estimators=0), "n_estimators must be positive"),
    (dict(n_estimators=0, learning_rate=0.0), "n_estimators must be positive"),
    (dict(learning_rate=0.0), "learning_rate must be positive and finite"),
    (dict(learning_rate=float("nan")), "learning_rate must be positive and finite"),
    (dict(learning_rate=float("inf")), "learning_rate must be positive and finite"),
    (dict(min_samples_leaf=0), "min_samples_leaf must be positive"),
    (dict(min_gain=-1e-300), "min_gain must be finite and non-negative"),
    (dict(l2_regularization=float("nan")), "l2_regularization must be finite and non-negative"),
    (dict(constant_l2_regularization=-1.0), "constant_l2_regularization must be finite and non-negative"),
    (dict(fuzzy_bandwidth=float("inf")), "fuzzy_bandwidth must be finite and non-negative"),
    (dict(quantile_alpha=1.5), "quantile_alpha must be finite and in (0, 1)"),
    (dict(quantile_alpha=1.0), "quantile_alpha must be finite and in (0, 1)"),
    (dict(quantile_alpha=0.0), "quantile_alpha must be finite and in (0, 1)"),
    (dict(huber_delta=0.0), "huber_delta must be positive and finite"),
    (dict(huber_delta=0.0, loss="quantile"), "huber_delta must be positive and finite"),
    (dict(log_offset=-1.0, loss="log_l2"), "log_offset must be positive and finite"),
    (dict(log_offset=2.0, loss="log_l2"), "log_l2 currently supports log_offset=1.0"),
    (dict(log_offset=1.001, loss="log"), "log_l2 currently supports log_offset=1.0"),
    (dict(loss="L2"), UNKNOWN_LOSS.format("L2")),
    (dict(loss="MAE"), UNKNOWN_LOSS.format("MAE")),
    (dict(loss="bogus", splitters=["bogus"]), UNKNOWN_LOSS.format("bogus")),
    (dict(splitters=["axis", "Axis"]), UNKNOWN_SPLITTER.format("Axis")),
    (dict(splitters=["bogus"], leaf_predictor="bogus"), UNKNOWN_SPLITTER.format("bogus")),
    (dict(leaf_predictor="Linear"), "unknown leaf_predictor Linear; expected 'constant' or 'linear'"),
    (dict(fuzzy_kernel="Linear"), "unknown fuzzy_kernel Linear; expected 'linear', 'gaussian', 'exponential', "
                                  "'bisquare', 'epanechnikov', or 'tricube'"),
    (dict(fuzzy_kernel="bogus", graph_smoothing=-1.0), "unknown fuzzy_kernel bogus; expected 'linear', "
     "'gaussian', 'exponential', 'bisquare', 'epanechnikov', or 'tricube'"),
    (dict(graph_smoothing=-1.0), "graph_smoothing must be finite and non-negative"),
    (dict(graph_indptr=[0, 1]), TOGETHER),
    (dict(graph_indices=[0]), TOGETHER),
    (dict(graph_indptr=[0, 1], graph_indices=[0]), TOGETHER),
    (dict(graph_indptr=[0, 1], graph_indices=[0], graph_weights=[1.0], graph_smoothing_iterations=0),
     "graph_smoothing_iterations must be positive when a graph is provided"),
    (dict(graph_indptr=[], graph_indices=[], graph_weights=[]), "graph_indptr must contain at least two offsets"),
    (dict(graph_indptr=[0], graph_indices=[], graph_weights=[]), "graph_indptr must contain at least two offsets"),
    (dict(graph_indptr=[0, 2], graph_indices=[1, 0], graph_weights=[1.0]),
     "invalid input: CSR indices and weights must have the same length"),
    (dict(graph_indptr=[1, 2], graph_indices=[0], graph_weights=[1.0]),
     "invalid input: CSR indptr must start at 0 and end at edge count"),
    (dict(graph_indptr=[0, 1], graph_indices=[5], graph_weights=[1.0]),
     "invalid input: CSR edge index out of node range"),
    (dict(graph_indptr=[0, 1], graph_indices=[0], graph_weights=[-1.0]),
     "invalid input: CSR weights must be finite and non-negative"),
])
def test_constructor_checks_run_in_order_with_their_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        R(**kwargs)
    assert str(info.value) == message


def test_loss_parameters_of_other_losses_are_not_read_by_the_loss_parser():
    # only the named loss's parameter is parsed; the numeric checks already cover the rest
    assert R(loss="l2", log_offset=2.0).log_offset == 2.0
    assert R(loss="log_l2", log_offset=1.0 + 1e-13).loss == "log_l2"
    for name in ["l2", "squared_error", "l1", "mae", "lad", "absolute_error", "least_absolute_deviation", "huber",
                 "log", "log_l2", "log_squared_error", "quantile", "pinball"]:
        assert R(loss=name).loss == name


@pytest.mark.parametrize("text", [
    "auto", "axis", "axis_hist", "histogram", "axis_histogram", "axis_histogram:2", "axis_histogram:128",
    "axis_hist:+128", "axis_hist:18446744073709551615", "diagonal2d", "diagonal_2d", "gaussian2d", "gaussian_2d",
    "radial", "periodic_24", "periodic_time", "periodic:7", "periodic:0.5e1", "periodic:+2.5", "periodic:24",
    "periodic:1E-3", "sparse", "sparse_set",
])
def test_accepted_splitter_texts(text):
    assert R(splitters=[text]).splitters == [text]


@pytest.mark.parametrize("text", [
    "axis_histogram:1", "axis_histogram:0", "axis_histogram:", "axis_histogram:-4", "axis_histogram:12a",
    "axis_histogram:99999999999999999999", "axis_histogram: 12", "axis_hist:++3", "periodic:0", "periodic:-3",
    "periodic:inf", "periodic:nan", "periodic:", "periodic:1e999", "periodic: 5", "periodic:5x", "periodic:e5",
    "Axis", "sparse_sets", "", "auto ",
])
def test_refused_splitter_texts(text):
    with pytest.raises(ValueError) as info:
        R(splitters=[text])
    assert str(info.value) == UNKNOWN_SPLITTER.format(text)


@pytest.mark.parametrize("kwargs, name", [
    (dict(splitters="axis"), "splitters"),
    (dict(monotonic_constraints="1"), "monotonic_constraints"),
    (dict(linear_leaf_features="0"), "linear_leaf_features"),
    (dict(graph_weights="1"), "graph_weights"),
    (dict(loss=2), "loss"),
    (dict(fuzzy=1), "fuzzy"),
    (dict(n_estimators=1.5), "n_estimators"),
    (dict(learning_rate="0.1"), "learning_rate"),
    (dict(splitters=["axis", 3]), "splitters"),
])
def test_arguments_of_the_wrong_type_name_the_argument(kwargs, name):
    with pytest.raises(TypeError) as info:
        R(**kwargs)
    assert str(info.value).startswith(f"argument '{name}': ")


def test_negative_unsigned_values_and_constraints_outside_a_byte_overflow():
    for kwargs in (dict(n_estimators=-1), dict(max_depth=-1), dict(linear_leaf_features=[-1]),
                   dict(monotonic_constraints=[200]), dict(monotonic_constraints=[-129])):
        with pytest.raises(OverflowError):
            R(**kwargs)
    assert R(monotonic_constraints=[127, -128]).monotonic_constraints == [127, -128]


def test_call_errors_of_the_constructor():
    with pytest.raises(TypeError):
        R(bogus=1)
    with pytest.raises(TypeError):
        R(*range(26))
    with pytest.raises(TypeError):
        R(100, n_estimators=100)
