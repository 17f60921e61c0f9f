"""QuantileRegressorSet: constructor checks, attributes, fits and their level checks, prediction shape and
non-crossing rows, a single-leaf fit checked against the weighted quantiles of the targets, and JSON text."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z

Q = z.QuantileRegressorSet
NOT_FITTED = "QuantileRegressorSet is not fitted"


def data(n=60, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1, 1, size=(n, 2))
    y = 2.0 * x[:, 0] + rng.normal(scale=0.3, size=n)
    return x, y


def test_signatures_and_defaults():
    assert "QuantileRegressorSet" + Q.__text_signature__ == (
        'QuantileRegressorSet(quantiles, n_estimators=100, learning_rate=0.05, max_depth=4, min_samples_leaf=20, '
        'min_gain=1e-8, splitters=None, leaf_predictor="constant", linear_leaf_features=None, '
        'l2_regularization=1.0, constant_l2_regularization=0.0, fuzzy=False, fuzzy_bandwidth=0.0, '
        'fuzzy_kernel="linear", n_threads=None, monotonic_constraints=None, backend="cpu")'
    )
    q = Q([0.5])
    assert str(inspect.signature(q.fit)) == "(x, y, sample_weight=None)"
    assert str(inspect.signature(q.predict_quantiles)) == "(x)"
    assert str(inspect.signature(q.dumps)) == "()"
    assert str(inspect.signature(Q.loads)) == "(payload)"
    assert (q.backend, q.selected_backend, q.is_fitted) == ("cpu", "cpu", False)
    with pytest.raises(AttributeError):
        q.backend = "metal"


def test_constructor_accepts_what_only_a_fit_checks():
    for kwargs in [{"quantiles": []}, {"quantiles": [1.5]}, {"quantiles": [0.9, 0.1]}, {"quantiles": [0.5],
                   "backend": "nowhere"}, {"quantiles": [0.5], "splitters": []},
                   {"quantiles": [0.5], "leaf_predictor": "linear"}, {"quantiles": [0.5], "max_depth": 0}]:
        Q(**kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_threads": 0, "n_estimators": 0}, "n_threads must be positive"),
        ({"n_estimators": 0}, "n_estimators must be positive"),
        ({"learning_rate": math.inf}, "learning_rate must be positive and finite"),
        ({"constant_l2_regularization": -1.0}, "constant_l2_regularization must be finite and non-negative"),
        ({"splitters": ["sideways"]},
         "unknown splitter \"sideways\"; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', "
         "'gaussian_2d', 'periodic_time', or 'sparse_set'"),
        ({"leaf_predictor": "Linear"}, "unknown leaf_predictor \"Linear\"; expected 'constant' or 'linear'"),
        ({"fuzzy_kernel": "x"}, "unknown fuzzy_kernel \"x\"; expected 'linear', 'gaussian', 'exponential', "
                                "'bisquare', 'epanechnikov', or 'tricube'"),
    ],
)
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        Q([0.5], **kwargs)
    assert str(info.value) == message


def test_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'quantiles'"):
        Q("0.5")
    with pytest.raises(TypeError):
        Q()
    with pytest.raises(OverflowError):
        Q([0.5], monotonic_constraints=[1, 200])


@pytest.mark.parametrize(
    "levels, cut, message",
    [
        ([0.9, 0.1], 0, "quantiles must be strictly increasing"),
        ([0.5, 0.5], 0, "quantiles must be strictly increasing"),
        ([], 0, "quantiles must contain at least one level"),
        ([0.5, 1.0], 0, "quantile must be finite and in (0, 1)"),
        ([math.nan], 0, "quantile must be finite and in (0, 1)"),
        ([0.5], 1, "X row count must match y length"),
    ],
)
def test_fit_errors(levels, cut, message):
    x, y = data(10)
    q = Q(levels, n_estimators=2)
    with pytest.raises(ValueError) as info:
        q.fit(x, y[: len(y) - cut])
    assert str(info.value) == "invalid input: " + message
    assert not q.is_fitted


def test_fit_input_errors():
    x, y = data(10)
    q = Q([0.5], n_estimators=2)
    y[3] = math.nan
    with pytest.raises(ValueError, match=r"^invalid input: targets must be finite$"):
        q.fit(x, y)
    with pytest.raises(TypeError, match="^The given array is not contiguous$"):
        q.fit(x, np.zeros(20)[::2])
    with pytest.raises(ValueError) as info:
        Q([0.5], backend="nowhere").fit(*data(10))
    assert str(info.value).startswith("invalid input: unknown compute backend nowhere;")
    with pytest.raises(TypeError, match="^argument 'x'"):
        q.fit([[0.0]], np.zeros(1))


def test_unfitted_calls():
    q = Q([0.5])
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        q.predict_quantiles(np.zeros((0, 5)))
    with pytest.raises(RuntimeError, match=f"^{NOT_FITTED}$"):
        q.dumps()
    with pytest.raises(TypeError, match="^argument 'x'"):
        q.predict_quantiles(np.zeros(3))


def test_single_leaf_members_predict_the_weighted_target_quantiles():
    # With no split possible every member predicts its level's quantile of y (lower weighted quantile).
    y = np.array([5.0, 1.0, 4.0, 2.0, 3.0, 10.0, 7.0, 6.0, 9.0, 8.0])
    x = np.arange(10.0).reshape(10, 1)
    q = Q([0.1, 0.5, 0.9], n_estimators=50, learning_rate=1.0, min_samples_leaf=100, backend="cpu")
    q.fit(x, y)
    p = q.predict_quantiles(x)
    assert type(p) is np.ndarray and p.dtype == np.float64 and p.shape == (10, 3)
    lo, mid, hi = p[0]
    assert np.all(p == p[0])
    assert lo <= mid <= hi
    # any minimiser of the pinball loss: between the order statistics around n * level
    eps = 1e-9
    assert 1.0 - eps <= lo <= 2.0 + eps and 5.0 - eps <= mid <= 6.0 + eps and 9.0 - eps <= hi <= 10.0 + eps


def test_predictions_never_cross_and_round_trip_through_text():
    x, y = data()
    q = Q([0.1, 0.5, 0.9], n_estimators=20, min_samples_leaf=5, n_threads=2)
    q.fit(x, y)
    assert q.is_fitted and q.selected_backend == "cpu"
    p = q.predict_quantiles(x[:4])
    assert p.shape == (4, 3)
    assert np.all(np.diff(q.predict_quantiles(x), axis=1) >= 0)
    inside = ((y >= q.predict_quantiles(x)[:, 0]) & (y <= q.predict_quantiles(x)[:, 2])).mean()
    assert 0.5 < inside <= 1.0
    text = q.dumps()
    assert text.startswith('{"quantiles":') and " " not in text
    doc = json.loads(text)
    assert list(doc) == ["quantiles", "models", "backend"] and len(doc["models"]) == 3
    again = Q.loads(text)
    assert again.is_fitted and again.backend == doc["backend"]["selected"] == again.selected_backend
    assert np.array_equal(again.predict_quantiles(x), q.predict_quantiles(x))
    del doc["backend"]
    bare = Q.loads(json.dumps(doc))
    assert (bare.backend, bare.selected_backend) == ("cpu", "cpu")
    with pytest.raises(ValueError) as info:
        Q.loads("{")
    assert " at line 1 column " in str(info.value)
    with pytest.raises(TypeError, match="^argument 'payload'"):
        Q.loads(b"{}")
    # a failed refit keeps the fitted set
    with pytest.raises(ValueError):
        q.fit(x, y[:-1])
    assert q.is_fitted and np.array_equal(q.predict_quantiles(x), again.predict_quantiles(x))


def test_auto_backend_is_recorded():
    x, y = data(30)
    q = Q([0.5], n_estimators=3, backend="auto")
    q.fit(x, y)
    assert q.backend == "auto" and q.selected_backend != "auto"
    assert Q.loads(q.dumps()).backend == q.selected_backend


def test_loads_refuses_trees_that_read_past_the_row():
    x, y = data(40)
    q = Q([0.5], n_estimators=3, min_samples_leaf=5)
    q.fit(x, y)
    doc = json.loads(q.dumps())
    text = json.dumps(doc, separators=(",", ":")).replace('"feature":0', '"feature":7')
    assert '"feature":7' in text
    with pytest.raises(ValueError) as info:
        Q.loads(text)
    assert str(info.value) == "invalid input: tree uses feature index 7, but the data have 2 features"
