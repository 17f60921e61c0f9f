"""The response-curve, event-outcome and service-residual models: fits to compact JSON artifacts and
predictions from them, checked against independent NumPy runs of the training recipe."""

import json
import math

import numpy as np
import pytest

from zandrel import _native as native

Z90 = 1.2815515655446004


# ---- independent references


def hidden_width(w):
    return min(max(w, 2), 8)


def initial_network(w, intercept):
    h = hidden_width(w)
    hidden = np.array([[(((j + 1) * (i + 3)) % 7 - 3) * 0.03 for i in range(w)] for j in range(h)])
    out = np.array([0.05 if j % 2 == 0 else -0.05 for j in range(h)])
    return hidden, np.zeros(h), out, intercept


def numpy_sgd(x, targets, means, intercept, logistic):
    """The in-process f64 trainer, written from its recipe."""
    w, b, v, c = initial_network(x.shape[1], intercept)
    rate = 0.05 if logistic else 0.02
    xc = x - means
    for _ in range(240):
        for r in range(len(xc)):
            a = np.tanh(b + w @ xc[r])
            y = c + float(np.dot(v, a))
            e = 1.0 / (1.0 + math.exp(-y)) - targets[r] if logistic else 2.0 * (y - targets[r])
            old_v = v.copy()
            v = old_v - rate * (0.0001 * old_v + e * a)
            d = (1.0 - a * a) * e * old_v
            b = b - rate * d
            w = w - rate * (0.0001 * w + np.outer(d, xc[r]))
            c = c - rate * e
    return w, b, v, c


def numpy_accelerator_recipe(x, targets, means, intercept):
    """The accelerator kernel's recipe in f64: squared error, rate 0.02, no weight decay."""
    w, b, v, c = initial_network(x.shape[1], intercept)
    w, b, v = (np.float32(w).astype(np.float64), b, np.float32(v).astype(np.float64))
    c = float(np.float32(c))
    xc = np.float32(x - means).astype(np.float64)
    t = np.float32(targets).astype(np.float64)
    for _ in range(240):
        for r in range(len(xc)):
            a = np.tanh(b + w @ xc[r])
            y = c + float(np.dot(a, v))
            e = 2.0 * (y - t[r])
            c -= 0.02 * e
            old_v = v.copy()
            v = old_v - 0.02 * e * a
            gh = e * old_v * (1.0 - a * a)
            b = b - 0.02 * gh
            w = w - 0.02 * np.outer(gh, xc[r])
    return w, b, v, c


def network_predict(x, means, w, b, v, offset):
    return offset + np.tanh(b + (x - means) @ w.T) @ v


def logistic(z):
    return 1.0 / (1.0 + np.exp(-z))


def auc(scores, labels):
    pos = scores[labels == 1]
    neg = scores[labels == 0]
    return float(np.mean((pos[:, None] > neg[None, :]) + 0.5 * (pos[:, None] == neg[None, :])))


def event_data(seed, n):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 2))
    labels = (rng.random(n) < logistic(3 * x[:, 0] - 2 * x[:, 1])).astype(float)
    return x, labels


# ---- event outcome


def test_event_fit_equals_numpy_trainer_and_predictions_follow_the_network():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((24, 3))
    labels = (x[:, 0] - x[:, 2] > 0).astype(float)
    artifact = json.loads(native.deep_event_outcome_fit_value(json.dumps(x.tolist()), labels.tolist(), "cpu"))
    means = x.mean(axis=0)
    base = labels.mean()
    w, b, v, c = numpy_sgd(x, labels, means, math.log(base / (1 - base)), logistic=True)
    np.testing.assert_allclose(artifact["feature_means"], means, rtol=0, atol=1e-15)
    np.testing.assert_allclose(artifact["hidden_weights"], w, rtol=0, atol=1e-12)
    np.testing.assert_allclose(artifact["hidden_biases"], b, rtol=0, atol=1e-12)
    np.testing.assert_allclose(artifact["output_weights"], v, rtol=0, atol=1e-12)
    assert artifact["intercept"] == pytest.approx(c, abs=1e-12)
    np.testing.assert_allclose(artifact["feature_weights"], v @ w, rtol=0, atol=1e-12)
    assert artifact["calibration"] == {"positive_rate": base}
    assert artifact["temperature"] == 1.0
    assert artifact["schema_hash"] == "event:3:11052181705626751701"
    assert artifact["backend"]["selected"] == "cpu"

    fresh = rng.standard_normal((7, 3))
    rows = json.loads(native.deep_event_outcome_predict_value(json.dumps(artifact), json.dumps(fresh.tolist())))
    logits = network_predict(fresh, means, w, b, v, c)
    np.testing.assert_allclose([r["logit"] for r in rows], logits, rtol=1e-5)
    np.testing.assert_allclose([r["probability"] for r in rows], logistic(logits), rtol=1e-5)
    assert [r["probability"] for r in rows] == [r["calibrated_probability"] for r in rows]
    assert all(list(r) == ["logit", "probability", "calibrated_probability"] for r in rows)


def test_event_fit_is_bit_identical_across_runs():
    x, labels = event_data(1, 40)
    args = (json.dumps(x.tolist()), labels.tolist(), "cpu")
    assert native.deep_event_outcome_fit_value(*args) == native.deep_event_outcome_fit_value(*args)


def test_event_model_separates_fresh_rows():
    x, labels = event_data(11, 300)
    artifact = native.deep_event_outcome_fit_value(json.dumps(x.tolist()), labels.tolist(), "cpu")
    fresh, fresh_labels = event_data(12, 300)
    rows = json.loads(native.deep_event_outcome_predict_value(artifact, json.dumps(fresh.tolist())))
    assert auc(np.array([r["probability"] for r in rows]), fresh_labels) > 0.9


def test_event_fit_on_the_accelerator_follows_the_kernel_recipe():
    rng = np.random.default_rng(8)
    x = rng.standard_normal((16, 2))
    labels = (x[:, 0] + 0.5 * x[:, 1] > 0).astype(float)
    labels[3] = 0.25
    artifact = json.loads(native.deep_event_outcome_fit_value(json.dumps(x.tolist()), labels.tolist(), "metal"))
    assert artifact["backend"]["selected"] == "metal"
    means = x.mean(axis=0)
    base = labels.mean()
    targets = np.array([math.log(c / (1 - c)) for c in np.clip(0.9 * labels + 0.05, 0.05, 0.95)])
    w, b, v, c = numpy_accelerator_recipe(x, targets, means, math.log(base / (1 - base)))
    np.testing.assert_allclose(artifact["hidden_weights"], w, rtol=1e-3)
    np.testing.assert_allclose(artifact["hidden_biases"], b, rtol=1e-3)
    np.testing.assert_allclose(artifact["output_weights"], v, rtol=1e-3)
    assert artifact["intercept"] == pytest.approx(c, rel=1e-3)


@pytest.mark.parametrize(
    "labels, message",
    [
        ([0, 1, 1, 1.0000001], "invalid argument: event labels must be finite values in [0, 1]"),
        ([0, 1, -0.5, 1], "invalid argument: event labels must be finite values in [0, 1]"),
        ([0, 1, float("nan"), 1], "invalid argument: event labels must be finite values in [0, 1]"),
        ([0, 1, 1], "invalid argument: labels must have the same nonzero row count as features"),
    ],
)
def test_event_fit_refuses_bad_labels(labels, message):
    features = json.dumps([[0.0], [1.0], [2.0], [3.0]])
    with pytest.raises(ValueError) as info:
        native.deep_event_outcome_fit_value(features, labels, "cpu")
    assert str(info.value) == message


def test_event_fit_accepts_negative_zero_and_stores_the_base_rate():
    features = json.dumps([[0.0], [1.0], [2.0], [3.0]])
    artifact = json.loads(native.deep_event_outcome_fit_value(features, [0, 1, 1, -0.0], "cpu"))
    assert artifact["calibration"] == {"positive_rate": 0.5}
    assert len(artifact["hidden_weights"]) == 2 and len(artifact["hidden_weights"][0]) == 1


@pytest.mark.parametrize(
    "features, message",
    [
        ("[]", "invalid argument: feature matrix must be non-empty"),
        ("[[]]", "invalid argument: feature matrix must be non-empty"),
        ("[[1.0, 2.0], [1.0]]", "invalid argument: feature matrix rows must be finite and have the same width"),
    ],
)
def test_event_fit_refuses_bad_feature_matrices(features, message):
    with pytest.raises(ValueError) as info:
        native.deep_event_outcome_fit_value(features, [0.0] * len(json.loads(features)), "cpu")
    assert str(info.value) == message


@pytest.mark.parametrize("temperature, divisor", [(1.0, 1.0), (2.0, 2.0), (0.0, 1e-6), (-3.0, 1e-6)])
def test_event_prediction_divides_the_logit_by_the_temperature(temperature, divisor):
    artifact = {
        "model_class": "x",
        "model_version": "y",
        "feature_means": [1.0],
        "feature_weights": [0.5],
        "intercept": 0.25,
        "temperature": temperature,
        "calibration": {},
        "schema_hash": "z",
    }
    rows = json.loads(native.deep_event_outcome_predict_value(json.dumps(artifact), "[[3.0], [1.0]]"))
    for row, x in zip(rows, [3.0, 1.0]):
        logit = 0.25 + 0.5 * (x - 1.0)
        assert row["logit"] == pytest.approx(logit, rel=1e-15)
        assert row["probability"] == pytest.approx(1 / (1 + math.exp(-logit)), rel=1e-15)
        assert row["calibrated_probability"] == pytest.approx(1 / (1 + math.exp(-logit / divisor)), rel=1e-15)


# ---- response curve


def response_rows(candidates, responses, features):
    return json.dumps(
        [
            {"features": f, "candidate_value": c, "response": r}
            for f, c, r in zip(features, candidates, responses)
        ]
    )


def test_response_fit_slope_network_cut_and_prediction():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((12, 2))
    cand = rng.uniform(1, 5, 12)
    resp = 2.0 * cand + x[:, 0] + rng.normal(0, 0.1, 12)
    rows = response_rows(cand.tolist(), resp.tolist(), x.tolist())
    text = native.deep_response_curve_fit_value(rows, "regression", None, "cpu")
    assert text.startswith('{"model_class":"ResponseCurveModel","model_version":"1","response_type":')
    artifact = json.loads(text)
    assert list(artifact) == [
        "model_class", "model_version", "response_type", "monotone", "feature_means", "feature_weights",
        "intercept", "candidate_slope", "hidden_weights", "hidden_biases", "output_weights", "calibration",
        "schema_hash", "backend",
    ]  # fmt: skip
    c_mean, r_mean = cand.mean(), resp.mean()
    slope = np.sum((resp - r_mean) * (cand - c_mean)) / (np.sum((cand - c_mean) ** 2) + 1e-9)
    assert artifact["candidate_slope"] == pytest.approx(slope, rel=1e-13)
    assert artifact["monotone"] is None
    assert artifact["calibration"] == {}
    # the network was trained on the features and the candidate value, then cut back to the features
    inputs = np.column_stack([x, cand])
    means = np.append(x.mean(axis=0), c_mean)
    w, b, v, c = numpy_sgd(inputs, resp, means, r_mean, logistic=False)
    np.testing.assert_allclose(artifact["hidden_weights"], w[:, :2], rtol=0, atol=1e-12)
    np.testing.assert_allclose(artifact["output_weights"], v, rtol=0, atol=1e-12)
    np.testing.assert_allclose(artifact["feature_weights"], v @ w[:, :2], rtol=0, atol=1e-12)
    assert artifact["intercept"] == pytest.approx(c - c_mean * slope, abs=1e-12)
    assert artifact["schema_hash"].startswith("regression:2:")

    query = [
        {"features": [0.5, -0.5], "candidate_value": 2.0, "group_id": "g", "candidate_id": "a"},
        {"features": [0.5, -0.5], "candidate_value": 3.0},
    ]
    out = json.loads(native.deep_response_curve_predict_value(text, json.dumps(query)))
    expected = network_predict(
        np.array([[0.5, -0.5]] * 2), means[:2], w[:, :2], b, v, artifact["intercept"] + slope * np.array([2.0, 3.0])
    )
    np.testing.assert_allclose([r["response_score"] for r in out], expected, rtol=1e-5)
    assert out[1]["response_score"] - out[0]["response_score"] == pytest.approx(slope, rel=1e-6)
    assert (out[0]["group_id"], out[0]["candidate_id"]) == ("g", "a")
    assert (out[1]["group_id"], out[1]["candidate_id"]) == (None, None)
    assert out[0]["response_probability"] is None and out[0]["calibrated_probability"] is None
    raw = native.deep_response_curve_predict_value(text, json.dumps(query[1:]))
    assert raw.startswith('[{"group_id":null,"candidate_id":null,"candidate_value":3.0,"response_score":')


@pytest.mark.parametrize("monotone, slope", [(None, 0.0), ("increasing", 1e-9), ("decreasing", -1e-9)])
def test_response_fit_with_equal_candidates(monotone, slope):
    rows = response_rows([2.0] * 4, [1.0, 2.0, 3.0, 4.0], [[0.0], [1.0], [2.0], [3.0]])
    artifact = json.loads(native.deep_response_curve_fit_value(rows, "regression", monotone, "cpu"))
    assert artifact["candidate_slope"] == slope
    assert artifact["monotone"] == monotone


def test_response_monotone_sign_constraint_flips_the_slope():
    rows = response_rows([1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0], [[0.0], [1.0], [0.0], [1.0]])
    up = json.loads(native.deep_response_curve_fit_value(rows, "regression", "increasing", "cpu"))
    down = json.loads(native.deep_response_curve_fit_value(rows, "regression", "decreasing", "cpu"))
    assert up["candidate_slope"] == pytest.approx(5.0 / (5.0 + 1e-9), rel=1e-15)
    assert down["candidate_slope"] == -up["candidate_slope"]


def test_binary_response_calibration_and_probabilities():
    rows = response_rows([1.0, 2.0, 3.0, 4.0], [0.0, 1.0, 1.0, 1.0], [[0.0], [1.0], [0.0], [1.0]])
    artifact = native.deep_response_curve_fit_value(rows, "binary", None, "cpu")
    parsed = json.loads(artifact)
    assert parsed["calibration"] == {"positive_rate": 0.75}
    assert parsed["schema_hash"] == "binary:1:9104381330025265336"
    out = json.loads(native.deep_response_curve_predict_value(artifact, rows))
    for row in out:
        p = 1 / (1 + math.exp(-row["response_score"]))
        assert row["response_probability"] == pytest.approx(p, rel=1e-15)
        assert row["calibrated_probability"] == row["response_probability"]
    for other in ["Binary", "binary "]:
        parsed["response_type"] = other
        out = json.loads(native.deep_response_curve_predict_value(json.dumps(parsed), rows))
        assert all(r["response_probability"] is None and r["calibrated_probability"] is None for r in out)


@pytest.mark.parametrize(
    "rows, monotone, message",
    [
        ("[]", None, "invalid argument: response rows cannot be empty"),
        ('[{"features": [], "candidate_value": 1, "response": 1}]', None,
         "invalid argument: response rows must contain at least one feature"),
        ('[{"features": [1], "candidate_value": 1, "response": 1}, {"features": [1, 2], "candidate_value": 1, '
         '"response": 1}]', None, "invalid argument: all response feature rows must be finite and have the same width"),
        ('[{"features": [1], "candidate_value": 1}]', None, "invalid argument: fit rows must include response values"),
        ('[{"features": [1], "candidate_value": 1, "response": 1}]', "Increasing",
         "invalid argument: unknown monotone mode Increasing"),
    ],
)  # fmt: skip
def test_response_fit_errors(rows, monotone, message):
    with pytest.raises(ValueError) as info:
        native.deep_response_curve_fit_value(rows, "regression", monotone, "cpu")
    assert str(info.value) == message


def test_response_artifact_positional_forms():
    rows = response_rows([1.0, 2.0], [1.0, 3.0], [[0.0], [1.0]])
    artifact = json.loads(native.deep_response_curve_fit_value(rows, "regression", None, "cpu"))
    positional = list(artifact.values())
    query = "[[[0.5], 1.5, null, null, null]]"
    expected = native.deep_response_curve_predict_value(json.dumps(artifact), query)
    assert native.deep_response_curve_predict_value(json.dumps(positional), query) == expected
    assert native.deep_response_curve_predict_value(json.dumps(positional[:13]), query) == expected
    with pytest.raises(ValueError, match=r"^invalid length 12, expected struct DeepResponseArtifact with 14 elements"):
        native.deep_response_curve_predict_value(json.dumps(positional[:12]), query)
    with pytest.raises(ValueError, match=r"^invalid length 2, expected struct DeepResponseRow with 5 elements at line"):
        native.deep_response_curve_predict_value(json.dumps(artifact), "[[[1.0, 2.0], 3.5]]")


def test_linear_artifact_predicts_with_feature_weights():
    artifact = {
        "model_class": "EventOutcomeModel",
        "model_version": "9",
        "response_type": "regression",
        "feature_means": [1.0, 2.0],
        "feature_weights": [0.5, -2.0],
        "intercept": 0.5,
        "candidate_slope": 3.0,
        "calibration": {},
        "schema_hash": "anything",
    }
    rows = '[{"features": [2.0, 1.0], "candidate_value": 2.0}]'
    out = json.loads(native.deep_response_curve_predict_value(json.dumps(artifact), rows))
    assert out[0]["response_score"] == 0.5 + 3.0 * 2.0 + 0.5 * 1.0 - 2.0 * -1.0
    with pytest.raises(ValueError, match="^invalid type: null, expected struct BackendSelection"):
        native.deep_response_curve_predict_value(json.dumps(dict(artifact, backend=None)), rows)


def test_infinite_score_is_written_as_null_with_saturated_probabilities():
    artifact = {
        "model_class": "", "model_version": "", "response_type": "binary", "feature_means": [0.0],
        "feature_weights": [1.0], "intercept": 0.0, "candidate_slope": 1e308, "calibration": {},
        "schema_hash": "", "hidden_weights": [[1.0]], "hidden_biases": [0.0], "output_weights": [0.5],
    }  # fmt: skip
    rows = '[{"features": [0.0], "candidate_value": 1e308}, {"features": [0.0], "candidate_value": -1e308}]'
    text = native.deep_response_curve_predict_value(json.dumps(artifact), rows)
    out = json.loads(text)
    assert out[0]["response_score"] is None and out[0]["response_probability"] == 1.0
    assert out[1]["response_score"] is None and out[1]["response_probability"] == 0.0


# ---- service residual


def test_service_fit_residuals_scale_and_prediction_band():
    rows = [
        {"baseline_value": 10.0, "actual_value": 11.0, "features": [0.0, 1.0]},
        {"baseline_value": 10.0, "actual_value": 12.0, "features": [1.0, 1.0]},
        {"baseline_value": 10.0, "actual_value": 13.0, "features": [2.0, 1.0]},
        {"baseline_value": 20.0, "features": [3.0, 0.0]},
    ]
    text = native.deep_service_residual_fit_value(json.dumps(rows), "cpu")
    assert " " not in text and "\n" not in text
    assert text.startswith('{"model_class":"ServiceTimeResidualModel","model_version":"1","feature_means":')
    artifact = json.loads(text)
    assert list(artifact) == [
        "model_class", "model_version", "feature_means", "feature_weights", "intercept", "baseline_weight",
        "hidden_weights", "hidden_biases", "output_weights", "residual_scale", "schema_hash", "backend",
    ]  # fmt: skip
    residuals = np.array([1.0, 2.0, 3.0, 0.0])  # the row without an actual value counts as residual 0
    assert artifact["residual_scale"] == pytest.approx(np.std(residuals), rel=1e-15)
    assert artifact["baseline_weight"] == 1.0
    assert artifact["schema_hash"] == "service_residual:2:15904962734898866119"
    x = np.array([r["features"] for r in rows])
    w, b, v, c = numpy_sgd(x, residuals, x.mean(axis=0), residuals.mean(), logistic=False)
    np.testing.assert_allclose(artifact["hidden_weights"], w, rtol=0, atol=1e-12)
    assert artifact["intercept"] == pytest.approx(c, abs=1e-12)

    query = [{"baseline_value": 7.0, "features": [1.5, 0.5]}, [5.0, 100.0, [0.0, 1.0]]]
    out = json.loads(native.deep_service_residual_predict_value(text, json.dumps(query)))
    r = network_predict(np.array([[1.5, 0.5], [0.0, 1.0]]), x.mean(axis=0), w, b, v, c)
    for row, base, res in zip(out, [7.0, 5.0], r):
        assert list(row) == ["prediction", "residual_mean", "lower_quantile", "upper_quantile"]
        assert row["residual_mean"] == pytest.approx(res, rel=1e-5)
        assert row["prediction"] == base + row["residual_mean"]
        assert row["lower_quantile"] == row["prediction"] - Z90 * artifact["residual_scale"]
        assert row["upper_quantile"] == row["prediction"] + Z90 * artifact["residual_scale"]


def test_service_residual_scale_is_the_population_spread():
    rows = [{"baseline_value": 0.0, "actual_value": a, "features": [a]} for a in [1.0, 2.0, 3.0]]
    artifact = json.loads(native.deep_service_residual_fit_value(json.dumps(rows), "cpu"))
    assert artifact["residual_scale"] == pytest.approx(math.sqrt(2.0 / 3.0), rel=1e-15)
    assert round(artifact["residual_scale"], 4) == 0.8165


def test_service_prediction_of_no_rows_is_an_empty_list():
    artifact = {
        "model_class": "", "model_version": "", "feature_means": [], "feature_weights": [], "intercept": 0.0,
        "baseline_weight": 1.0, "residual_scale": 0.0, "schema_hash": "",
    }  # fmt: skip
    assert native.deep_service_residual_predict_value(json.dumps(artifact), "[]") == "[]"


@pytest.mark.parametrize(
    "rows, message",
    [
        ("[]", "invalid argument: service residual rows cannot be empty"),
        ('[[1, 2, [1]], [1, 2, [1, 2]]]', "invalid argument: all service residual feature rows must have the same width"),
        ('[[1, 2, []]]', "invalid argument: feature matrix must be non-empty"),
    ],
)  # fmt: skip
def test_service_fit_errors(rows, message):
    with pytest.raises(ValueError) as info:
        native.deep_service_residual_fit_value(rows, "cpu")
    assert str(info.value) == message


@pytest.mark.parametrize(
    "rows, message",
    [
        ("[[10, 12]]", "invalid length 2, expected struct DeepServiceResidualRow with 3 elements at line 1 column 9"),
        ("[[[1, 2], 10, 12]]", "invalid type: sequence, expected f64 at line 1 column 2"),
        ('[{"baseline_value": 1, "actual_value": "x", "features": []}]',
         'invalid type: string "x", expected f64 at line 1 column 42'),
    ],
)  # fmt: skip
def test_service_rows_json_errors(rows, message):
    with pytest.raises(ValueError) as info:
        native.deep_service_residual_fit_value(rows, "cpu")
    assert str(info.value) == message


# ---- the binding


def test_labels_as_text_is_a_type_error():
    with pytest.raises(TypeError):
        native.deep_event_outcome_fit_value("[[1.0]]", "1")


def test_labels_accept_tuples_and_arrays():
    first = native.deep_event_outcome_fit_value("[[0.0], [1.0]]", (0.0, 1.0), "cpu")
    assert native.deep_event_outcome_fit_value("[[0.0], [1.0]]", np.array([0.0, 1.0]), "cpu") == first


def test_artifact_error_is_reported_before_the_rows():
    with pytest.raises(ValueError, match=r"^missing field `model_class` at line 1 column 2$"):
        native.deep_event_outcome_predict_value("{}", "not json")
    with pytest.raises(ValueError, match=r" at line 1 column \d+$") as info:
        native.deep_event_outcome_predict_value(
            native.deep_event_outcome_fit_value("[[0.0], [1.0]]", [0, 1], "cpu"), "[[1.0]] [[2.0]]"
        )
    assert not str(info.value).startswith("invalid argument")


def test_unknown_backend_fails_the_fit():
    with pytest.raises(ValueError, match="^invalid argument: "):
        native.deep_service_residual_fit_value('[[1, 2, [1]]]', "nonsense")


def test_response_fit_on_the_accelerator_trains_on_features_and_candidate():
    rng = np.random.default_rng(21)
    x = rng.standard_normal((10, 2))
    cand = rng.uniform(0, 2, 10)
    resp = 0.5 * cand - x[:, 1]
    rows = response_rows(cand.tolist(), resp.tolist(), x.tolist())
    artifact = json.loads(native.deep_response_curve_fit_value(rows, "regression", None, "metal"))
    assert artifact["backend"]["selected"] == "metal"
    inputs = np.column_stack([x, cand])
    means = np.append(x.mean(axis=0), cand.mean())
    w, b, v, c = numpy_accelerator_recipe(inputs, resp, means, resp.mean())
    np.testing.assert_allclose(artifact["hidden_weights"], w[:, :2], rtol=1e-3)
    np.testing.assert_allclose(artifact["output_weights"], v, rtol=1e-3)
    slope = artifact["candidate_slope"]
    assert artifact["intercept"] == pytest.approx(c - cand.mean() * slope, rel=1e-3)


@pytest.mark.parametrize(
    "linear, rows, message",
    [
        (False, "[[1.0]]", "invalid argument: dense layer weights length must equal input width times output width"),
        (True, "[[1.0]]", "invalid argument: affine score feature rows must be finite and match parameter width"),
        (True, "[[1.0, 2.0, 3.0]]", "invalid argument: affine score feature rows must be finite and match parameter width"),
    ],
)  # fmt: skip
def test_prediction_rows_of_another_width(linear, rows, message):
    artifact = json.loads(native.deep_event_outcome_fit_value("[[0, 1], [1, 0], [2, 2]]", [0, 1, 1], "cpu"))
    if linear:
        artifact["hidden_weights"] = []
    with pytest.raises(ValueError) as info:
        native.deep_event_outcome_predict_value(json.dumps(artifact), rows)
    assert str(info.value) == message


def test_network_prediction_cuts_wider_rows_to_the_stored_width():
    artifact = native.deep_event_outcome_fit_value("[[0, 1], [1, 0], [2, 2]]", [0, 1, 1], "cpu")
    assert native.deep_event_outcome_predict_value(artifact, "[[1, 2, 99]]") == native.deep_event_outcome_predict_value(
        artifact, "[[1, 2]]"
    )
