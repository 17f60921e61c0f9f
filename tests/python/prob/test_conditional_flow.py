"""The conditional flow head: fit checks in order, the two ridge fits against NumPy, the artifact text and its
reading rules, and prediction (hashed samples, quantiles, joint paths, log-likelihoods, tail risk, metrics)
against an independent NumPy computation from the artifact's weights."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z

LEVELS = [0.1, 0.5, 0.9]
FIT_ERRORS = [
    (([], [], LEVELS, 3), "hidden and residuals must contain at least one row"),
    (([[1.0]], [], LEVELS, 3), "hidden and residuals must contain at least one row"),
    (([[1.0], [2.0]], [0.5], LEVELS, 3), "hidden and residuals must have the same row count"),
    (([[]], [0.5], LEVELS, 3), "hidden must have a fixed positive width"),
    (([[1.0], [2.0, 3.0]], [0.5, 0.1], LEVELS, 3), "hidden must have a fixed positive width"),
    (([[1.0], [math.nan]], [0.5, 0.1], LEVELS, 3), "hidden must contain only finite values"),
    (([[1.0], [2.0]], [0.5, math.inf], LEVELS, 3), "residuals must contain only finite values"),
    (([[1.0], [2.0]], [0.5, 0.1], [], 3), "quantiles must contain at least one value"),
    (([[1.0], [2.0]], [0.5, 0.1], [0.5, 0.1], 3), "quantiles must be strictly increasing"),
    (([[1.0], [2.0]], [0.5, 0.1], [0.5, 0.5], 3), "quantiles must be strictly increasing"),
    (([[1.0], [2.0]], [0.5, 0.1], [0.5, math.nan], 3), "alpha must be finite and in (0, 1)"),
    (([[1.0], [2.0]], [0.5, 0.1], [0.0], 3), "alpha must be finite and in (0, 1)"),
    (([[1.0], [2.0]], [0.5, 0.1], LEVELS, 0), "sample_count must be positive"),
]


def test_signature_texts():
    assert str(inspect.signature(z.prob_conditional_flow_fit_value)) == (
        "(hidden, residuals, quantiles, sample_count, backend=None)")
    assert str(inspect.signature(z.prob_conditional_flow_predict_value)) == "(artifact_json, hidden, actual=None)"


@pytest.mark.parametrize("args, message", FIT_ERRORS)
def test_fit_checks_in_order(args, message):
    with pytest.raises(ValueError) as raised:
        z.prob_conditional_flow_fit_value(*args, backend="cpu")
    assert str(raised.value) == "invalid input: " + message


def test_backend_is_resolved_before_the_inputs():
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu; "):
        z.prob_conditional_flow_fit_value([], [], [], 0, backend="gpu")


def ridge(x, y):
    a = np.column_stack([np.ones(len(x)), x])
    g = a.T @ a + np.diag([0.0] + [1e-6] * x.shape[1])
    return np.linalg.solve(g, a.T @ y)


@pytest.fixture(scope="module")
def heteroscedastic():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2000, 3))
    residuals = 0.3 * x[:, 0] - 0.2 + rng.normal(size=2000) * np.exp(0.5 * x[:, 1])
    return x, residuals


def test_weights_equal_a_numpy_ridge_solve(heteroscedastic):
    x, residuals = heteroscedastic
    head = json.loads(z.prob_conditional_flow_fit_value(x, residuals, LEVELS, 16, backend="cpu"))
    location = ridge(x, residuals)
    np.testing.assert_allclose(head["location_weights"], location, rtol=1e-9, atol=1e-12)
    target = np.log1p(np.abs(residuals - (location[0] + x @ location[1:])))
    np.testing.assert_allclose(head["scale_weights"], ridge(x, target), rtol=1e-9, atol=1e-12)
    assert head["residual_scale"] == pytest.approx(math.sqrt(np.mean(residuals ** 2)), rel=1e-13)
    # The scale map learns the spread that grows with the second feature.
    assert head["scale_weights"][2] > 0.1


def test_artifact_text_and_metadata(heteroscedastic):
    x, residuals = heteroscedastic
    text = z.prob_conditional_flow_fit_value(x[:50].tolist(), residuals[:50].tolist(), LEVELS, 4, backend="cpu")
    assert text.startswith('{"quantiles":[0.1,0.5,0.9],"sample_count":4,"location_weights":[') and " " not in text
    head = json.loads(text)
    assert list(head) == ["quantiles", "sample_count", "location_weights", "scale_weights", "residual_scale",
                          "metadata", "backend"]
    assert head["metadata"] == {"architecture": "conditional_residual_sampler", "backend_requested": "cpu",
                                "backend_selected": "cpu", "invertible_flow": "false",
                                "quantiles": "[0.1,0.5,0.9]", "sample_count": "4"}
    assert z.prob_conditional_flow_fit_value(x[:50], residuals[:50], LEVELS, 4, backend="cpu") == text
    automatic = json.loads(z.prob_conditional_flow_fit_value(x[:50], residuals[:50], LEVELS, 4))
    assert automatic["backend"]["requested"] == "auto"
    assert automatic["metadata"]["backend_selected"] == automatic["backend"]["selected"]


def test_degenerate_fits():
    # All residuals zero: both systems have a zero right-hand side.
    head = json.loads(z.prob_conditional_flow_fit_value([[1.0, 0.0], [2.0, 0.0]], [0.0, 0.0], [0.5], 1, "cpu"))
    assert head["location_weights"] == [0.0, 0.0, 0.0] and head["scale_weights"] == [0.0, 0.0, 0.0]
    assert head["residual_scale"] == 1e-9
    # One row, one feature: the ridge system [[1, x], [x, x^2 + 1e-6]].
    head = json.loads(z.prob_conditional_flow_fit_value([[2.0]], [3.0], [0.5], 1, "cpu"))
    np.testing.assert_allclose(head["location_weights"],
                               np.linalg.solve([[1.0, 2.0], [2.0, 4.0 + 1e-6]], [3.0, 6.0]), rtol=1e-9)


def reference_prediction(head, x, actual=None):
    x = np.asarray(x, dtype=float)
    lw, sw = np.array(head["location_weights"]), np.array(head["scale_weights"])
    loc = lw[0] + x @ lw[1:]
    scale = np.maximum(np.exp(sw[0] + x @ sw[1:]), 1e-6) * head["residual_scale"]
    s = head["sample_count"]
    i = np.arange(len(x), dtype=np.uint64)[:, None]
    k = np.arange(s, dtype=np.uint64)[None, :]
    m = (i * np.uint64(1103515245) + k * np.uint64(12345) + np.uint64(1103725110)) % np.uint64(10000)
    samples = ((m.astype(float) / 10000.0) - 0.5) * 2 * scale[:, None] + loc[:, None]
    tau = np.array(head["quantiles"])
    zq = np.clip(0.5513 * np.log(tau / (1 - tau)), -4.0, 4.0)
    quantiles = zq[None, :] * scale[:, None] + loc[:, None]
    ll = None
    if actual is not None:
        a = np.asarray(actual)
        ll = -0.5 * (np.log(scale ** 2) + (a - loc) ** 2 / scale ** 2 + math.log(2 * math.pi))
    return samples, quantiles, ll


def test_prediction_matches_numpy_from_the_artifact(heteroscedastic):
    x, residuals = heteroscedastic
    text = z.prob_conditional_flow_fit_value(x[:300], residuals[:300], [0.05, 0.5, 0.95], 7, backend="cpu")
    head = json.loads(text)
    query, actual = x[300:340], residuals[300:340]
    out = json.loads(z.prob_conditional_flow_predict_value(text, query, actual))
    assert list(out) == ["samples", "log_likelihood", "marginal_quantiles", "joint_scenario_paths",
                         "tail_risk_metrics", "metrics"]
    samples, quantiles, ll = reference_prediction(head, query, actual)
    np.testing.assert_allclose(out["samples"], samples, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["joint_scenario_paths"], samples.T, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["marginal_quantiles"], quantiles, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["log_likelihood"], ll, rtol=1e-12, atol=1e-12)
    # Row 0: sample 0 uses m = 5110, sample 1 m = 7455.
    loc0 = head["location_weights"][0] + query[0] @ np.array(head["location_weights"][1:])
    scale0 = (samples[0, 1] - loc0) / (2 * (0.7455 - 0.5))
    assert out["samples"][0][0] == pytest.approx(loc0 + 2 * (0.511 - 0.5) * scale0, rel=1e-12)

    tail = out["tail_risk_metrics"]
    assert tail["p05_mean"] == pytest.approx(quantiles[:, 0].mean(), rel=1e-12)
    assert tail["p95_mean"] == pytest.approx(quantiles[:, -1].mean(), rel=1e-12)
    assert tail["expected_shortfall_low"] == pytest.approx(samples.min(axis=1).mean(), rel=1e-12)
    m = out["metrics"]
    assert list(m) == ["crps", "interval_coverage", "interval_width", "joint_path_calibration",
                       "log_likelihood_mean", "pinball_median", "tail_event_calibration"]
    assert m["log_likelihood_mean"] == pytest.approx(ll.mean(), rel=1e-12)
    lower, upper = quantiles[:, 0], quantiles[:, -1]
    assert m["interval_coverage"] == pytest.approx(np.mean((actual >= lower) & (actual <= upper)))
    assert m["interval_width"] == pytest.approx(np.mean(upper - lower), rel=1e-12)
    assert m["tail_event_calibration"] == pytest.approx(np.mean(actual > upper))
    assert m["joint_path_calibration"] == pytest.approx(np.mean(samples.sum(axis=0) >= actual.sum()))
    e = actual - quantiles[:, 1]
    assert m["pinball_median"] == pytest.approx(np.mean(np.maximum(0.5 * e, -0.5 * e)), rel=1e-12)
    assert m["crps"] == pytest.approx(
        z.prob_crps_approximation_value(actual, [0.05, 0.5, 0.95], quantiles, "cpu"), rel=1e-12)
    first = z.prob_conditional_flow_predict_value(text, query, actual)
    assert z.prob_conditional_flow_predict_value(text, query, actual) == first


def test_prediction_without_actual_and_median_choices():
    text = z.prob_conditional_flow_fit_value([[0.0], [1.0], [2.0]], [0.1, -0.2, 0.3], [0.1, 0.9], 2, "cpu")
    out = json.loads(z.prob_conditional_flow_predict_value(text, [[0.5], [1.5]]))
    assert out["metrics"] == {} and out["log_likelihood"] == [0.0, 0.0]
    # Levels 0.1 and 0.9 have no median: the upper middle column (0.9) is scored at 0.9.
    with_actual = json.loads(z.prob_conditional_flow_predict_value(text, [[0.5], [1.5]], [0.0, 0.0]))
    q = np.array(with_actual["marginal_quantiles"])[:, 1]
    assert with_actual["metrics"]["pinball_median"] == pytest.approx(np.mean(np.maximum(0.9 * -q, -0.1 * -q)))
    single = z.prob_conditional_flow_fit_value([[0.0], [1.0]], [0.1, -0.2], [0.5], 2, "cpu")
    tail = json.loads(z.prob_conditional_flow_predict_value(single, [[0.5], [1.5]], [0.0, 1.0]))
    assert tail["tail_risk_metrics"]["p05_mean"] == tail["tail_risk_metrics"]["p95_mean"]
    assert tail["metrics"]["interval_width"] == 0.0


@pytest.mark.parametrize("hidden, actual, message", [
    ([], None, "hidden must contain at least one row"),
    ([[0.5]], [math.nan], "actual must contain only finite values"),
    ([[0.5]], [1.0, 2.0], "actual and hidden must have the same length"),
    ([[0.5, 1.0]], None, "feature width must match fitted flow artifact"),
    ([[]], None, "feature width must match fitted flow artifact"),
])
def test_prediction_checks(hidden, actual, message):
    text = z.prob_conditional_flow_fit_value([[0.0], [1.0]], [0.1, -0.2], LEVELS, 2, "cpu")
    with pytest.raises(ValueError) as raised:
        z.prob_conditional_flow_predict_value(text, hidden, actual)
    assert str(raised.value) == "invalid input: " + message


def test_artifact_reading_rules():
    head = json.loads(z.prob_conditional_flow_fit_value([[0.0], [1.0]], [0.1, -0.2], LEVELS, 2, "cpu"))
    hidden = [[0.25]]
    expected = z.prob_conditional_flow_predict_value(json.dumps(head), hidden)
    no_backend = {k: v for k, v in head.items() if k != "backend"}
    assert z.prob_conditional_flow_predict_value(json.dumps(no_backend), hidden) == expected
    assert z.prob_conditional_flow_predict_value(json.dumps({**head, "extra": [1, {}]}), hidden) == expected
    positional = [head[k] for k in ["quantiles", "sample_count", "location_weights", "scale_weights",
                                    "residual_scale", "metadata"]]
    assert z.prob_conditional_flow_predict_value(json.dumps(positional), hidden) == expected
    with pytest.raises(ValueError, match=r"^invalid input: invalid length 5, expected struct "
                                         r"ConditionalFlowDistributionHead with 7 elements"):
        z.prob_conditional_flow_predict_value(json.dumps(positional[:5]), hidden)
    with pytest.raises(ValueError, match=r"^invalid input: missing field `quantiles`"):
        z.prob_conditional_flow_predict_value("{}", hidden)
    with pytest.raises(ValueError, match=r"^invalid input: .* at line 1 column"):
        z.prob_conditional_flow_predict_value(json.dumps({**head, "sample_count": 2.0}), hidden)
    whole = json.dumps({**head, "residual_scale": 1})
    assert json.loads(z.prob_conditional_flow_predict_value(whole, hidden))["samples"]
    # A non-finite fitted number is written as null and reads back as NaN: predictions then hold nulls.
    nulls = json.loads(z.prob_conditional_flow_predict_value(json.dumps({**head, "residual_scale": None}), hidden))
    assert nulls["samples"][0] == [None, None]


def test_a_head_without_samples():
    head = json.loads(z.prob_conditional_flow_fit_value([[0.0], [1.0]], [0.1, -0.2], LEVELS, 2, "cpu"))
    out = json.loads(z.prob_conditional_flow_predict_value(json.dumps({**head, "sample_count": 0}), [[0.1]], [0.0]))
    assert out["samples"] == [[]] and out["joint_scenario_paths"] == []
    assert out["tail_risk_metrics"]["expected_shortfall_low"] is None
    assert out["metrics"]["joint_path_calibration"] == 0.0
    with pytest.raises(ValueError, match=r"^invalid input: quantile index is out of bounds$"):
        z.prob_conditional_flow_predict_value(json.dumps({**head, "quantiles": []}), [[0.1]])


def test_hostile_sample_counts_are_refused_before_allocation():
    head = json.loads(z.prob_conditional_flow_fit_value([[0.0], [1.0]], [0.1, -0.2], LEVELS, 2, "cpu"))
    with pytest.raises(MemoryError):
        z.prob_conditional_flow_predict_value(json.dumps({**head, "sample_count": 2**62}), [[0.1], [0.2]])


def test_accelerated_fit_agrees_with_the_processor(heteroscedastic):
    x, residuals = heteroscedastic  # 2000 x 4 x 4 reaches the accelerated normal equations
    cpu = json.loads(z.prob_conditional_flow_fit_value(x, residuals, LEVELS, 4, backend="cpu"))
    metal = json.loads(z.prob_conditional_flow_fit_value(x, residuals, LEVELS, 4, backend="metal"))
    assert metal["metadata"]["backend_selected"] == "metal"
    np.testing.assert_allclose(metal["location_weights"], cpu["location_weights"], atol=1e-3)
    np.testing.assert_allclose(metal["scale_weights"], cpu["scale_weights"], atol=1e-3)
