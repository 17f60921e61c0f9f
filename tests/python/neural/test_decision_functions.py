"""Constrained decision selection, the choice-set report, the graph neural operator and its benchmark:
results checked against values worked out by hand or with NumPy from the written recipes."""

import json
import math

import numpy as np
import pytest

from zandrel import _native as native


def select(candidates, objective, constraints=None, fallback="raise", **kw):
    text = native.deep_constrained_decision_select_value(
        json.dumps(candidates), objective, json.dumps(constraints or {}), fallback, **kw)
    return json.loads(text)


# ---- constrained decision selection


def test_selection_objectives_and_reason_codes():
    two = [{"decision_id": "d1", "candidate_id": "a", "expected_value": 5},
           {"decision_id": "d1", "candidate_id": "b", "expected_value": 7}]
    assert select(two, "expected_value") == [
        {"decision_id": "d1", "candidate_id": "b", "candidate_value": 0.0, "score": 7.0,
         "reason_code": "constraints_satisfied"}]
    row = select(two, "min_expected_value")[0]
    assert (row["candidate_id"], row["score"]) == ("a", -5.0)

    over = [{"decision_id": "d1", "candidate_id": "a", "candidate_value": 12},
            {"decision_id": "d1", "candidate_id": "b", "candidate_value": 15}]
    with pytest.raises(ValueError) as err:
        select(over, "expected_value", {"max_candidate_value": 10})
    assert str(err.value) == "invalid argument: no feasible candidates for decision d1"
    row = select(over, "expected_value", {"max_candidate_value": 10}, "best_effort")[0]
    assert row == {"decision_id": "d1", "candidate_id": "b", "candidate_value": 15.0, "score": 15.0,
                   "reason_code": "fallback:best_effort"}


@pytest.mark.parametrize("candidate, objective, constraints, risk, score", [
    ({"utility": 2, "risk_score": 0.5}, "risk_adjusted_utility", {}, 0.0, 1.5),
    ({"utility": 2.5}, "max_score", {}, 0.0, 2.5),  # no score: the utility stands in
    ({"score": 4, "utility": 2.5, "tail_risk": 0.4}, "max_score", {}, 2.0, 4 - 0.8),
    ({"expected_utility": 1, "response_probability": 0.5, "expected_value": 4}, "expected_utility", {}, 0.0, 3.0),
    ({"calibrated_probability": 0.25, "candidate_value": 8}, "probability_weighted_value", {}, 0.0, 2.0),
    ({"response_probability": 0.5}, "max_response_probability", {"soft_min_response_probability": 0.6}, 0.0,
     0.5 - 1000 * (0.6 - 0.5)),
    ({}, "max_response_probability", {"soft_min_response_probability": 0.6}, 0.0, -600.0),
    # the tail-risk fallback counts in the objective but not in the soft risk constraints
    ({"tail_risk": 0.4, "expected_value": 1}, "expected_value", {"soft_max_tail_risk": 0.1}, 1.0, 0.6),
    ({"risk_score": 0.4, "expected_value": 1}, "expected_value", {"soft_max_tail_risk": 0.1}, 1.0,
     0.6 - 1000 * (0.4 - 0.1)),
    ({"candidate_value": 3}, "expected_value", {"soft_max_candidate_value": 1, "soft_min_candidate_value": 5,
                                                "unknown_rule": -9}, 0.0, 3 - 1000 * (2 + 2)),
])
def test_selection_scores(candidate, objective, constraints, risk, score):
    candidate = dict(candidate, decision_id="d", candidate_id="c")
    row = select([candidate], objective, constraints, risk_aversion=risk)[0]
    assert row["score"] == pytest.approx(score, rel=1e-12, abs=1e-12)


def test_selection_hard_constraints_read_risk_score_only():
    tail_only = {"decision_id": "d", "candidate_id": "c", "tail_risk": 0.1}
    with pytest.raises(ValueError, match="no feasible candidates for decision d"):
        select([tail_only], "x", {"max_tail_risk": 100.0})
    ok = dict(tail_only, risk_score=0.1, candidate_value=2, response_probability=0.9)
    rules = {"max_tail_risk": 0.1, "max_risk_score": 0.1, "min_candidate_value": 2, "max_candidate_value": 2,
             "min_response_probability": 0.9}
    assert select([ok], "x", rules)[0]["reason_code"] == "constraints_satisfied"


def test_selection_order_ties_and_groups():
    rows = select([{"decision_id": "b", "candidate_id": "b", "utility": 1},
                   {"decision_id": "a", "candidate_id": "z", "utility": 1},
                   {"decision_id": "b", "candidate_id": "a", "utility": 1}], "x")
    assert [(r["decision_id"], r["candidate_id"]) for r in rows] == [("a", "z"), ("b", "a")]
    # the candidate without an id ranks first on a tie and then has no id to report
    with pytest.raises(ValueError) as err:
        select([{"decision_id": "d", "candidate_id": "a"}, {"decision_id": "d"}], "x")
    assert str(err.value) == "invalid argument: candidate_id must be a string"
    # a candidate without an id that is not chosen is harmless
    assert select([{"decision_id": "d", "utility": 0}, {"decision_id": "d", "candidate_id": "a", "utility": 1}],
                  "x")[0]["candidate_id"] == "a"
    # +0 ranks above -0 under the total order, whatever the ids say
    row = select([{"decision_id": "d", "candidate_id": "a", "expected_value": -0.0},
                  {"decision_id": "d", "candidate_id": "b", "expected_value": 0.0}], "expected_value")[0]
    assert row["candidate_id"] == "b"
    assert select([], "x") == []


def test_selection_argument_errors():
    one = [{"decision_id": "d", "candidate_id": "a"}]
    assert select(one, "x", risk_aversion=-0.0) == select(one, "x") == select(one, "x", risk_aversion=None)
    for bad in (-1e-300, math.nan, math.inf):
        with pytest.raises(ValueError) as err:
            select(one, "x", risk_aversion=bad)
        assert str(err.value) == "invalid argument: risk_aversion must be a nonnegative finite value"
    with pytest.raises(ValueError) as err:
        select([{"decision_id": 7, "candidate_id": "a"}], "x")
    assert str(err.value) == "invalid argument: decision_id must be a string"
    with pytest.raises(ValueError, match=r"expected a map at line 1 column 2$"):
        native.deep_constrained_decision_select_value("[1]", "x", "{}", "raise")
    with pytest.raises(ValueError, match=r"expected a map at line 1 column \d+$"):
        native.deep_constrained_decision_select_value("[]", "x", "[]", "raise")
    with pytest.raises(TypeError, match="risk_aversion"):
        native.deep_constrained_decision_select_value("[]", "x", "{}", "raise", "a")


# ---- choice-set report


def report(candidates, *args, **kw):
    return json.loads(native.deep_choice_set_transformer_report_value(json.dumps(candidates), *args, **kw))


def softmax(z):
    e = np.exp(z - np.max(z))
    return e / e.sum()


def test_choice_probabilities_and_temperature():
    pair = [{"decision_id": "d", "candidate_id": "a", "candidate_value": 1, "utility": 1},
            {"decision_id": "d", "candidate_id": "b", "candidate_value": 1, "utility": 3}]
    for t, expected in ((1.0, [0.0911, 0.9089]), (2.0, [0.2405, 0.7595])):
        out = report(pair, t, backend="cpu")
        utilities = [r["utility"] for r in out["predictions"]]
        assert utilities == pytest.approx([0.85, 3.15], abs=1e-14)
        probabilities = [r["choice_probability"] for r in out["predictions"]]
        assert probabilities == pytest.approx(expected, abs=1e-4)
        assert probabilities == pytest.approx(softmax(np.array([0.85, 3.15]) / t), abs=1e-6)
        assert out["metadata"]["temperature"] == ("1" if t == 1.0 else "2")
        assert out["calibration"] == {} and out["benchmark"] == {}
        assert out["counterfactual_best"] == [{"decision_id": "d", "candidate_id": "b", "candidate_value": 1.0,
                                               "utility": 3.15, "choice_probability": probabilities[1]}]
    assert report(pair) == report(pair, 1.0)
    assert report(pair, 0.25, backend="cpu")["metadata"]["temperature"] == "0.25"


def test_choice_utility_terms():
    base = {"decision_id": "d", "candidate_id": "a", "candidate_value": 10}

    def raw(extra, mode=None):
        return report([dict(base, **extra)], monotone_candidate_value=mode, backend="cpu")["predictions"][0]["utility"]

    assert raw({"candidate_features": [1, 1]}) == pytest.approx(0.105, abs=1e-15)
    assert raw({"entity_or_pair_embeddings": [2]}) == pytest.approx(0.04, abs=1e-15)
    assert raw({"context_features": [3, 3, 3]}) == pytest.approx(0.03 * (3 + 1.5 + 1), abs=1e-15)
    assert raw({"expected_utility": 1, "utility": 5, "score": 7}) == 1.0
    assert raw({"utility": 5, "score": 7}) == 5.0
    assert raw({"score": "x"}) == 0.0
    assert raw({"response_probability": 0.5}) == 5.0
    assert raw({}, "increasing") == pytest.approx(0.5)
    assert raw({}, "decreasing") == pytest.approx(-0.5)


@pytest.mark.parametrize("candidate, mode, message", [
    ({"candidate_features": None}, None, "candidate_features must be an array"),
    ({"context_features": {}}, None, "context_features must be an array"),
    ({"candidate_features": [1, "x"]}, None, "candidate_features must contain finite numbers"),
    ({"entity_or_pair_embeddings": [True]}, None, "entity_or_pair_embeddings must contain finite numbers"),
    ({}, "flat", "unsupported monotone mode flat"),
    ({"candidate_features": None}, "flat", "candidate_features must be an array"),
    ({"candidate_value": "1"}, None, "candidate_value is required"),
    ({"candidate_id": 3}, None, "candidate_id must be a string"),
])
def test_choice_candidate_errors(candidate, mode, message):
    c = dict({"decision_id": "d", "candidate_id": "a", "candidate_value": 1}, **candidate)
    with pytest.raises(ValueError) as err:
        report([c], monotone_candidate_value=mode, backend="cpu")
    assert str(err.value) == "invalid argument: " + message


def test_choice_argument_errors():
    one = [{"decision_id": "d", "candidate_id": "a", "candidate_value": 1}]
    for t in (0.0, -0.0, -1.0, math.nan, math.inf):
        with pytest.raises(ValueError) as err:
            report(one, t)
        assert str(err.value) == "invalid argument: temperature must be finite and positive"
    with pytest.raises(ValueError) as err:
        report([])
    assert str(err.value) == "invalid argument: choice-set candidates cannot be empty"
    with pytest.raises(TypeError, match="temperature"):
        report(one, None)
    with pytest.raises(ValueError, match="unknown compute backend nonsense"):
        report(one, backend="nonsense")


def test_choice_nests_calibration_and_benchmark():
    cands = [
        {"decision_id": "d2", "candidate_id": "x", "candidate_value": 1, "utility": 0.5, "chosen": True},
        {"decision_id": "d1", "candidate_id": "a", "candidate_value": 2, "utility": 1.0, "nest_id": "n"},
        {"decision_id": "d1", "candidate_id": "b", "candidate_value": 1, "utility": 2.0, "nest_id": "n",
         "chosen": True},
        {"decision_id": "d1", "candidate_id": "c", "candidate_value": 1, "utility": 0.0, "nest_id": 5,
         "chosen": 1},
    ]
    out = report(cands, 1.0, "increasing", backend="cpu")
    preds = out["predictions"]
    assert [(p["decision_id"], p["candidate_id"]) for p in preds] == [("d1", "a"), ("d1", "b"), ("d1", "c"),
                                                                     ("d2", "x")]
    raw = np.array([1.0 + 0.1, 2.0 + 0.05, 0.0 + 0.05])
    adjusted = (raw - raw.mean()) * 0.15 + raw
    q = softmax(adjusted)
    assert [p["utility"] for p in preds[:3]] == pytest.approx(adjusted, abs=1e-14)
    assert [p["choice_probability"] for p in preds[:3]] == pytest.approx(q, abs=1e-6)
    # nest "n": the denominator sums exp of the utilities without the monotone term
    d = math.exp(1.0) + math.exp(2.0)
    assert preds[0]["nested_probability"] == pytest.approx(math.exp(adjusted[0]) / d, rel=1e-12)
    assert preds[1]["nested_probability"] == pytest.approx(math.exp(adjusted[1]) / d, rel=1e-12)
    assert preds[2]["nested_probability"] is None and preds[3]["nested_probability"] is None
    assert preds[3]["choice_probability"] == 1.0 and preds[3]["utility"] == pytest.approx(0.55)
    # pairs: d1's three candidates with b chosen, then d2's single chosen candidate
    qs = np.array([preds[0]["choice_probability"], preds[1]["choice_probability"],
                   preds[2]["choice_probability"], 1.0])
    ys = np.array([0.0, 1.0, 0.0, 1.0])
    assert out["calibration"]["brier"] == pytest.approx(np.mean((qs - ys) ** 2), rel=1e-12)
    ece = 0.0
    for lo, hi in ((0, 0.2), (0.2, 0.4), (0.4, 0.6), (0.6, 0.8), (0.8, 1.0001)):
        m = (qs >= lo) & (qs < hi)
        if m.any():
            ece += abs(qs[m].mean() - ys[m].mean()) * m.sum() / len(qs)
    assert out["calibration"]["ece"] == pytest.approx(ece, rel=1e-12)
    choice = -math.log(preds[1]["choice_probability"]) - math.log(1.0)
    assert out["benchmark"] == pytest.approx({"choice_set_log_loss": choice,
                                              "independent_response_log_loss": math.log(3),
                                              "log_loss_improvement": math.log(3) - choice}, rel=1e-12)
    assert [b["candidate_id"] for b in out["counterfactual_best"]] == ["b", "x"]


def test_choice_single_chosen_decisions_keep_benchmark_empty_and_ties_pick_smaller_id():
    out = report([{"decision_id": "d", "candidate_id": "z", "candidate_value": 1, "chosen": True}])
    assert out["benchmark"] == {} and set(out["calibration"]) == {"brier", "ece"}
    tie = report([{"decision_id": "d", "candidate_id": "z", "candidate_value": 1},
                  {"decision_id": "d", "candidate_id": "m", "candidate_value": 1}], backend="cpu")
    assert tie["counterfactual_best"][0]["candidate_id"] == "m"
    # a candidate alone in its nest, above its decision's mean: the nested probability exceeds 1
    solo = report([{"decision_id": "d", "candidate_id": "a", "candidate_value": 0, "utility": 3, "nest_id": "n"},
                   {"decision_id": "d", "candidate_id": "b", "candidate_value": 0, "utility": 1}], backend="cpu")
    assert solo["predictions"][0]["nested_probability"] == pytest.approx(math.exp(0.15 * 1.0), rel=1e-12)


# ---- graph neural operator

TWO_PI = 6.283185307179586


def operator_reference(field, coords, edges, exo, smoothing, scale):
    field = np.asarray(field, float)
    t, n = field.shape
    out_future = np.zeros_like(field)
    q = np.ones(n)
    for s, d, w in edges:
        q[d] += abs(w)
    for i in range(t):
        x = field[i]
        r = x.copy()
        for s, d, w in edges:
            r[d] += x[s] * w
        dif = r / np.maximum(q, 1.0)
        prev = field[i - 1] if i > 0 else x
        f = 0.05 * np.asarray(exo[i]) if i < len(exo) else 0.0
        xy = np.asarray(coords)
        pattern = (np.sin(TWO_PI * xy[:, 0]) + 0.25 * np.cos(TWO_PI * xy[:, 1])) * scale
        out_future[i] = f + ((x + (x - prev)) * (1 - smoothing) + dif * smoothing + pattern)
        yield out_future[i], out_future[i] - x, np.abs(out_future[i] - dif) + 1e-9


def run_operator(field, coords, edges, exo, smoothing, scale, **kw):
    return json.loads(native.deep_graph_neural_operator_predict_value(
        json.dumps(field), json.dumps(coords), edges, json.dumps(exo), smoothing, scale, **kw))


def test_operator_matches_numpy_on_cpu():
    rng = np.random.default_rng(3)
    t, n = 5, 6
    field = rng.normal(size=(t, n)).tolist()
    coords = rng.uniform(size=(n, 3)).tolist()  # a third column is ignored
    edges = [(0, 1, -2.0), (2, 1, 0.5), (5, 0, 1.5), (3, 3, 0.25), (1, 4, 1.0)]
    exo = rng.normal(size=(2, n)).tolist()  # forces the first two steps only
    out = run_operator(field, coords, edges, exo, 0.35, 0.08)
    for i, (fut, res, unc) in enumerate(operator_reference(field, coords, edges, exo, 0.35, 0.08)):
        np.testing.assert_allclose(out["future_field"][i], fut, rtol=0, atol=1e-9)
        np.testing.assert_allclose(out["residual_field"][i], res, rtol=0, atol=1e-9)
        np.testing.assert_allclose(out["uncertainty_field"][i], unc, rtol=0, atol=1e-9)
    assert list(out) == ["future_field", "residual_field", "uncertainty_field", "metadata"]
    assert out["metadata"] == {"architecture": "spatiotemporal_operator", "backend_requested": "cpu",
                               "backend_selected": "cpu", "capability_tier": "advanced_experimental",
                               "model_class": "GraphNeuralOperator",
                               "outputs": "future_field,residual_field,uncertainty_field"}


def test_operator_single_edge_and_one_step():
    x0, x1 = 3.0, 1.0
    out = run_operator([[x0, x1]], [[0, 0], [0, 0]], [(0, 1, -2.0)], [], 1.0, 0.0)
    # smoothing 1: the diffused field; node 0 has no incoming edge and keeps its value
    assert out["future_field"][0] == pytest.approx([x0, (x1 - 2 * x0) / 3], abs=1e-15)
    out = run_operator([[x0, x1], [2.0, 2.0]], [[0.25, 0.5], [0, 0]], [], [], 0.0, 1.0)
    # smoothing 0: momentum 2 cur - prev plus sin(pi/2) + 0.25 cos(pi) = 0.75 at node 0 and 0.25 at node 1
    assert out["future_field"][1] == pytest.approx([2 * 2.0 - x0 + 0.75, 2 * 2.0 - x1 + 0.25], abs=1e-15)


def test_operator_accelerated_path_matches_in_f32():
    rng = np.random.default_rng(5)
    t, n = 64, 40
    field = rng.normal(size=(t, n)).tolist()
    coords = rng.uniform(size=(n, 2)).tolist()
    edges = [(int(i), int(j), float(w)) for i, j, w in
             zip(rng.integers(0, n, 300), rng.integers(0, n, 300), rng.normal(size=300))]
    out = run_operator(field, coords, edges, [], 0.5, 0.1, backend="metal")
    assert out["metadata"]["backend_selected"] == "metal"
    ref = [f for f, _, _ in operator_reference(field, coords, edges, [], 0.5, 0.1)]
    np.testing.assert_allclose(out["future_field"], ref, rtol=0, atol=1e-5)


@pytest.mark.parametrize("args, message", [
    (([[1.0]], [[0, 0]], [], [], 1.5, 0.0), "smoothing must be finite and between 0 and 1"),
    (([[1.0]], [[0, 0]], [], [], math.nan, 0.0), "smoothing must be finite and between 0 and 1"),
    (([[1.0]], [[0, 0]], [], [], 0.5, math.inf), "coordinate_scale must be finite"),
    (([], [[0, 0]], [], [], 0.5, 0.0), "field_values must contain at least one row"),
    (([[]], [[0, 0]], [], [], 0.5, 0.0), "field_values must contain at least one column"),
    (([[1.0], [1.0, 2.0]], [[0, 0]], [], [], 0.5, 0.0), "field_values must have a fixed width"),
    (([[1.0, 2.0]], [[0, 0]], [], [], 0.5, 0.0), "coordinates row count must match field node width"),
    (([[1.0]], [[0]], [], [], 0.5, 0.0), "coordinates must be finite with at least two columns"),
    (([[1.0, 1.0]], [[0, 0], [0, 0]], [(0, 2, 1.0)], [], 0.5, 0.0),
     "edge source and target must reference field nodes"),
    (([[1.0, 1.0]], [[0, 0], [0, 0]], [(0, 1, math.nan)], [], 0.5, 0.0), "edge weights must be finite"),
    (([[1.0]], [[0, 0]], [], [[]], 0.5, 0.0), "exogenous_fields must contain at least one column"),
    (([[1.0]], [[0, 0]], [], [[1.0, 2.0]], 0.5, 0.0), "exogenous_fields node width must match field_values"),
])
def test_operator_errors(args, message):
    with pytest.raises(ValueError) as err:
        run_operator(*args)
    assert str(err.value) == "invalid argument: " + message


def test_operator_argument_forms():
    with pytest.raises(TypeError, match="edges"):
        native.deep_graph_neural_operator_predict_value("[[1,1]]", "[[0,0],[0,0]]", [[0, 1, 1.0]], "[]", 0.5, 0.0)
    with pytest.raises(ValueError) as err:
        native.deep_graph_neural_operator_predict_value("[[1,1]]", "[[0,0],[0,0]]", [(0, 1)], "[]", 0.5, 0.0)
    assert str(err.value) == "expected tuple of length 3, but got tuple of length 2"
    with pytest.raises(OverflowError):
        native.deep_graph_neural_operator_predict_value("[[1,1]]", "[[0,0],[0,0]]", [(-1, 1, 1.0)], "[]", 0.5, 0.0)
    with pytest.raises(ValueError, match="at line 1 column"):
        native.deep_graph_neural_operator_predict_value("[[1,1]]", "[[0,0],[0,0]]", [], "{}", 0.5, 0.0)


def test_synthetic_benchmark_report():
    out = json.loads(native.deep_neural_operator_synthetic_benchmark_value())
    assert list(out) == ["operator_rmse", "pointwise_mlp_rmse", "improvement", "metadata"]
    k = np.arange(16)
    xy = np.stack([k / 15, np.sin(TWO_PI * k / 15)], axis=1)
    field = [np.sin(TWO_PI * k / 15) + 0.15 * j + 0.1 * np.cos(12.566370614359172 * k / 15) for j in range(4)]
    edges = [e for i in range(15) for e in ((i, i + 1, 1.0), (i + 1, i, 1.0))]
    last, prev = field[3], field[2]
    q = np.ones(16)
    r = last.copy()
    for s, d, w in edges:
        r[d] += last[s] * w
        q[d] += abs(w)
    target = 0.08 * (np.sin(TWO_PI * xy[:, 0]) + 0.25 * np.cos(TWO_PI * xy[:, 1])) + (
        0.35 * r / q + 0.65 * (2 * last - prev)) + 0.01
    persistence = math.sqrt(np.mean((last - target) ** 2))
    assert out["operator_rmse"] == pytest.approx(0.0, abs=1e-12)
    assert out["pointwise_mlp_rmse"] == pytest.approx(persistence, rel=1e-12)
    assert out["pointwise_mlp_rmse"] == pytest.approx(0.12376, abs=1e-5)
    assert out["improvement"] == out["pointwise_mlp_rmse"] - out["operator_rmse"]
    assert out["metadata"] == {"baseline": "pointwise_mlp_proxy", "benchmark": "smooth_field_transfer",
                               "capability_tier": "advanced_experimental"}
