"""Blending of sequence candidates, out-of-fold meta-training rows and per-group error summaries."""

import json
import math
import re

import numpy as np
import pytest

from zandrel import _native as n


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def bare(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def cand(name, *rows):
    """A candidate from (series, row, value) triples."""
    return {"name": name, "predictions": [{"series_id": s, "row_id": r, "value": v} for s, r, v in rows]}


def actual(*rows):
    return [{"series_id": s, "row_id": r, "value": v} for s, r, v in rows]


def blend(candidates, weights=None, actuals=None, mode="fixed"):
    out = n.sequence_blend_value(json.dumps(candidates), None if weights is None else json.dumps(weights),
                                 None if actuals is None else json.dumps(actuals), mode)
    return json.loads(out)


A1 = cand("a", ("s", "r1", 1.0))
B3 = cand("b", ("s", "r1", 3.0))


# ---- fixed weights


def test_fixed_weights_scale_without_normalising():
    out = n.sequence_blend_value(json.dumps([A1, B3]), json.dumps({"b": 2, "a": 2}))
    assert out == '{"predictions":[{"row_id":"r1","series_id":"s","value":8.0}],"weights":{"a":2.0,"b":2.0}}'
    two_rows = [cand("a", ("s", "r2", 1.0), ("s", "r1", 2.0)), cand("b", ("s", "r1", 6.0), ("s", "r2", 10.0))]
    got = blend(two_rows, {"a": 0.25, "b": 0.75})
    assert got["predictions"] == [{"row_id": "r1", "series_id": "s", "value": 0.25 * 2.0 + 0.75 * 6.0},
                                  {"row_id": "r2", "series_id": "s", "value": 0.25 * 1.0 + 0.75 * 10.0}]
    # a name given twice keeps its later value; -0.0 passes
    assert blend([A1, B3], json.loads('{"a": 5, "b": 1}') | {"a": 1})["predictions"][0]["value"] == 4.0
    assert n.sequence_blend_value(json.dumps([A1, B3]), '{"a": 5, "a": 1, "b": 1}') == n.sequence_blend_value(
        json.dumps([A1, B3]), '{"a": 1, "b": 1}')
    assert blend([A1, B3], {"a": -0.0, "b": 1})["predictions"][0]["value"] == 3.0


@pytest.mark.parametrize("candidates, weights, message", [
    ([A1, B3], {"a": 0, "b": 0}, "sequence blend requires at least one positive weight"),
    ([A1, B3], {"a": -1, "b": 2}, "sequence blend weights must be finite and non-negative"),
    ([A1, B3], {" ": 1}, "sequence blend candidate names must be non-empty"),
    ([A1, B3], {}, "sequence blend weights must be nonempty"),
    ([A1, B3], {"a": 1, "b": 1, "c": 1}, "blend weight references unknown candidate 'c'"),
    ([A1, B3], {"a": 1}, "missing blend weight for candidate 'b'"),
    ([], {"z": 1, "y": 1}, "blend weight references unknown candidate 'y'"),
    ([A1, cand("b", ("s", "r2", 3.0))], {"a": 1, "b": 1}, "candidate 'b' is not aligned to ensemble rows"),
    ([A1, cand("b", ("s", "r1", 3.0), ("s", "r2", 1.0))], {"a": 1, "b": 1},
     "candidate 'b' is not aligned to ensemble rows"),
    ([cand("a", ("s", " ", 1.0))], {"a": 1}, "candidate prediction ids must be non-empty"),
    ([cand("a", ("s", "r1", 1.0), ("s", "r1", 2.0))], {"a": 1}, "duplicate candidate prediction row"),
    ([{"name": "a", "predictions": []}], {"a": 1}, "candidate predictions must be nonempty"),
])
def test_fixed_blend_checks(candidates, weights, message):
    with invalid(message):
        blend(candidates, weights)


def test_row_ids_are_exact_and_keys_sort_by_series_then_row():
    got = blend([cand("a", ("t", "r1", 1.0), ("s", " r1", 2.0), ("s", "r1", 3.0), ("s", "r10", 4.0), ("s", "r2", 5.0))],
                {"a": 1})
    assert [(p["series_id"], p["row_id"]) for p in got["predictions"]] == [
        ("s", " r1"), ("s", "r1"), ("s", "r10"), ("s", "r2"), ("t", "r1")]


def test_overflowing_blend_is_written_as_null():
    out = n.sequence_blend_value(json.dumps([cand("a", ("s", "r1", 1e308))]), '{"a": 10}')
    assert out == '{"predictions":[{"row_id":"r1","series_id":"s","value":null}],"weights":{"a":10.0}}'


# ---- derived weights


def test_validation_weights_are_normalised_inverse_errors():
    truth = actual(("s", "r1", 0.0), ("s", "r2", 0.0))
    # mean squared errors 1 and 3
    a = cand("a", ("s", "r1", 1.0), ("s", "r2", -1.0))
    b = cand("b", ("s", "r2", math.sqrt(3.0)), ("s", "r1", math.sqrt(3.0)))
    got = blend([a, b], actuals=truth, mode=" Validation_Derived ")
    assert got["weights"] == pytest.approx({"a": 0.75, "b": 0.25}, rel=1e-15)
    assert got["predictions"][0]["value"] == pytest.approx(0.75 * 1.0 + 0.25 * math.sqrt(3.0), rel=1e-15)
    assert blend([a], actuals=truth, mode="validation")["weights"] == {"a": 1.0}
    # one actual 0, candidates 1 and 10
    one = actual(("s", "r1", 0.0))
    c1, c10 = cand("a", ("s", "r1", 1.0)), cand("b", ("s", "r1", 10.0))
    got = blend([c1, c10], actuals=one, mode="validation")["weights"]
    assert got["a"] == pytest.approx(100 / 101, rel=1e-15) and got["b"] == pytest.approx(1 / 101, rel=1e-15)
    for mode in ("constrained", "nonnegative", "constrained_nonnegative_linear_blend", "CONSTRAINED"):
        assert blend([c1, c10], actuals=one, mode=mode)["weights"] == {"a": 1.0, "b": 0.0}


def test_exact_candidates_share_equally_and_shared_names_add_up():
    truth = actual(("s", "r1", 2.0), ("s", "r2", 4.0))
    same = [cand("a", ("s", "r1", 2.0), ("s", "r2", 4.0)), cand("b", ("s", "r1", 2.0), ("s", "r2", 4.0))]
    for mode in ("validation", "constrained"):
        assert blend(same, actuals=truth, mode=mode)["weights"] == {"a": 0.5, "b": 0.5}
    # one weight for the name, and both candidates of that name blended with it
    twins = [cand("m", ("s", "r1", 1.0), ("s", "r2", 2.0)), cand("m", ("s", "r1", 3.0), ("s", "r2", 5.0))]
    got = blend(twins, actuals=truth, mode="validation")
    assert got["weights"] == {"m": 1.0}
    assert [p["value"] for p in got["predictions"]] == [4.0, 7.0]


def projected_gradient(preds, y, w):
    """The constrained fit written with NumPy: 200 projected steps of size 0.05 on the mean squared error."""
    for _ in range(200):
        grad = 2.0 * ((w @ preds) - y) @ preds.T / len(y)
        w = np.maximum(w - 0.05 * grad, 0.0)
        w = w / w.sum()
    return w


def test_constrained_weights_follow_projected_gradient_descent():
    rng = np.random.default_rng(11)
    y = rng.normal(size=8)
    preds = np.stack([y + rng.normal(0, s, 8) for s in (0.3, 0.6, 2.0)])
    rows = [f"r{i}" for i in range(8)]
    candidates = [cand(name, *[("s", r, float(v)) for r, v in zip(rows, p)]) for name, p in zip("abc", preds)]
    truth = actual(*[("s", r, float(v)) for r, v in zip(rows, y)])
    # rows in key order: r0..r7 are already ascending
    mse = ((preds - y) ** 2).mean(axis=1)
    start = (1 / mse) / (1 / mse).sum()
    assert list(blend(candidates, actuals=truth, mode="validation")["weights"].values()) == pytest.approx(
        start, rel=1e-14)
    got = blend(candidates, actuals=truth, mode="constrained")
    want = projected_gradient(preds, y, start)
    assert list(got["weights"].values()) == pytest.approx(want, rel=1e-10, abs=1e-14)
    assert sum(got["weights"].values()) == pytest.approx(1.0, rel=1e-15)
    assert [p["value"] for p in got["predictions"]] == pytest.approx(want @ preds, rel=1e-10)


@pytest.mark.parametrize("candidates, truth, message", [
    ([A1], [], "candidate predictions must be nonempty"),
    ([A1], actual((" ", "r1", 0.0)),
     "candidate prediction ids must be non-empty"),
    ([A1, cand("b", ("s", "r2", 1.0))], actual(("s", "r1", 0.0)),
     "candidate 'b' is not aligned to validation actual rows"),
    ([cand("b", ("s", "r2", 1.0)), A1], actual(("s", "r1", 0.0)),
     "candidate 'b' is not aligned to validation actual rows"),
    ([], actual(("s", "r1", 0.0)), "sequence blend weights must be nonempty"),
    ([cand(" ", ("s", "r1", 1.0))], actual(("s", "r1", 0.0)), "sequence blend candidate names must be non-empty"),
])
def test_derived_blend_checks(candidates, truth, message):
    for mode in ("validation", "constrained"):
        with invalid(message):
            blend(candidates, actuals=truth, mode=mode)


def test_blend_arguments_and_modes():
    cands = json.dumps([A1, B3])
    with bare("fixed sequence blending requires weights_json"):
        n.sequence_blend_value(cands)
    for mode in ("validation", "constrained", "nonnegative"):
        with bare("validation-derived sequence blending requires actuals_json"):
            n.sequence_blend_value(cands, '{"a": 1}', None, mode)
    with bare('unknown sequence blend mode "foo"'):
        n.sequence_blend_value(cands, '{"a": 1}', None, " FOO ")
    with bare('unknown sequence blend mode "a\\\\b"'):
        n.sequence_blend_value(cands, None, None, "a\\b")
    # the candidates are read before anything else; the unneeded argument is not read
    with bare("invalid sequence candidates: EOF while parsing a list at line 1 column 1"):
        n.sequence_blend_value("[", None, None, "foo")
    assert json.loads(n.sequence_blend_value(cands, '{"a": 1, "b": 1}', "not json"))["weights"] == {"a": 1.0, "b": 1.0}
    only_a = json.dumps([A1])
    assert json.loads(n.sequence_blend_value(only_a, "not json", '[["s", "r1", 1]]', "validation"))["weights"] == {
        "a": 1.0}
    with bare("invalid blend weights: invalid type: sequence, expected a map at line 1 column 0"):
        n.sequence_blend_value(cands, "[]")
    with bare("invalid blend weights: invalid type: null, expected f64 at line 1 column 10"):
        n.sequence_blend_value(cands, '{"a": null}')
    with bare("invalid sequence actuals: invalid length 2, expected struct SequenceCandidatePrediction with 3 "
              "elements at line 1 column 12"):
        n.sequence_blend_value(cands, None, '[["s", "r1"]]', "validation")
    with pytest.raises(TypeError, match="argument 'mode'"):
        n.sequence_blend_value(cands, '{"a": 1}', None, 3)


@pytest.mark.parametrize("text, message", [
    ('[{"name": "a", "predictions": [["s", "r1"]]}]',
     "invalid length 2, expected struct SequenceCandidatePrediction with 3 elements at line 1 column 42"),
    ('[{"name": "a", "predictions": [{"series_id": "s", "row_id": "r1"}]}]',
     "missing field `value` at line 1 column 65"),
    ('[{"name": "a", "predictions": [{"series_id": "s", "row_id": "r1", "value": 1, "value": 2}]}]',
     "duplicate field `value` at line 1 column 85"),
    ('[{"name": "a", "predictions": [{"series_id": "s", "row_id": "r1", "value": null}]}]',
     "invalid type: null, expected f64 at line 1 column 79"),
    ('[{"name": "a", "predictions": [["s", "r1", 3, 4]]}]', "trailing characters at line 1 column 47"),
    ('{"name": "a"}', "invalid type: map, expected a sequence at line 1 column 0"),
    ('[3]', "invalid type: integer `3`, expected struct SequenceCandidate at line 1 column 2"),
])
def test_candidate_documents_read_strictly(text, message):
    with bare("invalid sequence candidates: " + message):
        n.sequence_blend_value(text, '{"a": 1}')


def test_candidate_documents_accept_array_form_and_skip_unknown_keys():
    as_array = '[["a", [["s", "r1", 3]]]]'
    as_object = '[{"predictions": [{"row_id": "r1", "series_id": "s", "value": 3.0, "weight": [1, 2]}], "name": "a"}]'
    assert n.sequence_blend_value(as_array, '{"a": 1}') == n.sequence_blend_value(as_object, '{"a": 1}')


# ---- out-of-fold rows


def fold(validation="g1", train=("g0",), actuals=None, candidates=None):
    return json.dumps({
        "validation_group_id": validation, "train_group_ids": list(train),
        "actuals": actuals if actuals is not None else actual((validation, "r2", 2.0), (validation, "r10", 10.0),
                                                               (validation, "r1", 1.0)),
        "candidates": candidates if candidates is not None else [
            cand("m", (validation, "r1", 1.5), (validation, "r2", 2.5), (validation, "r10", 9.5)),
            cand("b", (validation, "r10", 11.0), (validation, "r1", 0.0), (validation, "r2", 2.0))]})


def test_oof_rows_come_in_row_key_order_and_read_back():
    out = n.sequence_generate_group_oof_candidate_rows_value(fold(train=("g3", "g0")))
    assert out == (
        '[{"group_id":"g1","row_id":"r1","actual":1.0,"candidate_predictions":{"b":0.0,"m":1.5},'
        '"train_group_ids":["g3","g0"]},'
        '{"group_id":"g1","row_id":"r10","actual":10.0,"candidate_predictions":{"b":11.0,"m":9.5},'
        '"train_group_ids":["g3","g0"]},'
        '{"group_id":"g1","row_id":"r2","actual":2.0,"candidate_predictions":{"b":2.0,"m":2.5},'
        '"train_group_ids":["g3","g0"]}]')
    assert n.sequence_validate_oof_meta_training_value(out) is None
    # a validation group with a leading space keeps it in every row
    spaced = json.loads(n.sequence_generate_group_oof_candidate_rows_value(fold(validation=" g1", train=("g1",))))
    assert {r["group_id"] for r in spaced} == {" g1"}


@pytest.mark.parametrize("kwargs, message", [
    ({"train": ("g0", "g1")}, "leakage check failed: validation group 'g1' appears in its training groups"),
    ({"train": ("g1", " ")}, "OOF train_group_ids must be non-empty"),
    ({"train": ()}, "OOF train_group_ids must be nonempty"),
    ({"validation": "\u2003"}, "OOF validation_group_id must be non-empty"),
    ({"candidates": []}, "OOF candidate generation requires at least one candidate"),
    ({"actuals": actual(("g1", "r1", 1.0), ("g2", "r0", 1.0))},
     "OOF actual series_id 'g2' does not match validation group 'g1'"),
    ({"actuals": actual(("G1", "r1", 1.0))}, "OOF actual series_id 'G1' does not match validation group 'g1'"),
    ({"actuals": []}, "candidate predictions must be nonempty"),
    ({"actuals": actual(("g1", "r1", 1.0)), "candidates": [cand("m", ("g1", "r1", 1.0)), cand("m", ("g1", "r1", 2.0))]},
     "duplicate OOF candidate name 'm'"),
    ({"actuals": actual(("g1", "r1", 1.0)), "candidates": [cand(" ", ("g1", "r1", 1.0))]},
     "OOF candidate names must be non-empty"),
    ({"actuals": actual(("g1", "r1", 1.0), ("g1", "r2", 1.0)), "candidates": [cand("m", ("g1", "r1", 1.0))]},
     "OOF candidate 'm' is not aligned to validation actual rows"),
    ({"actuals": actual(("g1", "r1", 1.0)), "candidates": [cand("m", ("g1", "r1", 1.0), ("g1", "r2", 1.0))]},
     "OOF candidate 'm' is not aligned to validation actual rows"),
])
def test_oof_generation_checks(kwargs, message):
    with invalid(message):
        n.sequence_generate_group_oof_candidate_rows_value(fold(**kwargs))


def test_oof_fold_reading():
    text = fold().replace("validation_group_id", "validation_group")
    with bare("invalid OOF fold: missing field `validation_group_id` at line 1 column " + str(len(text))):
        n.sequence_generate_group_oof_candidate_rows_value(text)


def oof_row(group="g1", row_id="r1", actual_value=1.0, predictions=None, train=("g0",)):
    return {"group_id": group, "row_id": row_id, "actual": actual_value,
            "candidate_predictions": predictions if predictions is not None else {"m": 1.0},
            "train_group_ids": list(train)}


def test_meta_training_rows_checks():
    check = lambda rows: n.sequence_validate_oof_meta_training_value(json.dumps(rows))
    assert check([oof_row(predictions={}, train=())]) is None
    assert check([oof_row(), oof_row(group="G1", train=("g1",)), oof_row()]) is None
    with invalid("OOF meta-training rows must be nonempty"):
        check([])
    with invalid("OOF group_id and row_id must be non-empty"):
        check([oof_row(), oof_row(row_id=" ")])
    with invalid("leakage check failed: validation group 'g1' appears in its training groups"):
        check([oof_row(train=("g0", "g1"))])
    # JSON has no non-finite number: one too large is refused by the reader
    with bare("invalid OOF rows: number out of range at line 1 column 75"):
        n.sequence_validate_oof_meta_training_value(
            '[{"group_id":"g","row_id":"r","actual":1,"candidate_predictions":{"a":1e999},"train_group_ids":[]}]')
    with bare("invalid OOF rows: invalid type: null, expected f64 at line 1 column 74"):
        n.sequence_validate_oof_meta_training_value(
            '[{"group_id":"g","row_id":"r","actual":1,"candidate_predictions":{"a":null},"train_group_ids":[]}]')


# ---- group summaries


def test_group_error_summary():
    rows = [["g", "r1", 1, 2], ["g", "r2", 1, -1], ["h", "r1", 0, 0]]
    out = json.loads(n.sequence_group_error_summary_value(json.dumps(rows)))
    assert list(out) == ["g", "h"]
    assert out["g"] == {"count": 2, "rmse": pytest.approx(math.sqrt(2.5), rel=1e-15), "mae": 1.5}
    assert out["h"] == {"count": 1, "rmse": 0.0, "mae": 0.0}
    text = n.sequence_group_error_summary_value(
        '[{"group_id":"g","row_id":"a","actual":1,"prediction":0},{"group_id":"g","row_id":"a","actual":0,"prediction":1}]')
    assert text == '{"g":{"count":2,"rmse":1.0,"mae":1.0}}'
    errors = np.array([3.0, -4.0])
    out = json.loads(n.sequence_group_error_summary_value(json.dumps([["z", "a", e, 0.0] for e in errors])))
    assert out["z"] == {"count": 2, "rmse": pytest.approx(np.sqrt((errors**2).mean()), rel=1e-15),
                        "mae": pytest.approx(np.abs(errors).mean(), rel=1e-15)}


@pytest.mark.parametrize("text, message", [
    ("[]", "invalid input: group predictions must be nonempty"),
    ('[["g", " ", 1, 1]]', "invalid input: group prediction ids must be non-empty"),
    ('[["g", "r", 1, 1e999]]', "invalid group prediction rows: number out of range at line 1 column 20"),
    ('[["g", "r", 1]]', "invalid group prediction rows: invalid length 3, expected struct SequenceGroupPrediction with "
                        "4 elements at line 1 column 14"),
])
def test_group_error_summary_checks(text, message):
    with bare(message):
        n.sequence_group_error_summary_value(text)
