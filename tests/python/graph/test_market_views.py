"""MarketStructureForecaster's views on hand-written models: weekly rollups, the nowcast decomposition, the
relationships and the explorer document, against independent NumPy evaluations."""

import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as n
from test_market_forecast import load, model_document, reference_forecast, relationship

MarketStructureForecaster = n.MarketStructureForecaster
PREFIX = "invalid graph temporal frame: "
NOT_FIT = "model must be fit before prediction"
SHIFTS = ("market", "local_or_mix", "no_shift")
NOWCAST_KEYS = ["lane_id", "timestamp", "observed_primary", "support", "smoothed_primary", "market_component",
                "local_or_mix_component", "seasonal_component", "residual_component", "uncertainty", "shift",
                "top_relationships", "expert_label"]


def test_the_class_has_all_its_members_in_order_with_their_signatures():
    members = [name for name in vars(MarketStructureForecaster) if not name.startswith("_")]
    assert members == ["fit", "backend", "predict_json", "weekly_rollups_json", "nowcast_json", "relationships_json",
                       "explorer_json", "save", "load", "to_json", "from_json"]
    model = MarketStructureForecaster()
    for name, text in [("fit", "(frame)"), ("weekly_rollups_json", "(horizon, future_calendar)"),
                       ("nowcast_json", "()"), ("relationships_json", "()"), ("explorer_json", "(horizon)")]:
        assert str(inspect.signature(getattr(model, name))) == text


@pytest.mark.parametrize("call", [
    lambda m: m.predict_json(1, None), lambda m: m.weekly_rollups_json(1, None), lambda m: m.nowcast_json(),
    lambda m: m.relationships_json(), lambda m: m.explorer_json(1), lambda m: m.explorer_json(0),
])
def test_an_unfitted_model_answers_no_view(call):
    with pytest.raises(ValueError) as info:
        call(MarketStructureForecaster())
    assert str(info.value) == NOT_FIT


# ---- weekly rollups

def test_weekly_rollups_average_the_primary_fields_and_total_the_secondary():
    rng = np.random.default_rng(3)
    document = model_document(3, 6, 1, 0, [0.1, 0.5, 0.9], rng, last_stamp=100)
    document["lane_ids"] = ["c", "b", "a"]  # reverse byte order: the rollups come out a, b, c
    for lane, rels in zip(document["lane_ids"], document["relationships"]):
        for r in rels:
            r["source_lane_id"] = lane
    model = load(document)
    calendar = [[0.5 * h] for h in range(10)]
    rows = json.loads(model.predict_json(10, calendar))
    rollups = json.loads(model.weekly_rollups_json(10, calendar))
    assert [(r["lane_id"], r["week_start_timestamp"], r["days"]) for r in rollups] == [
        (lane, week, days) for lane in "abc" for week, days in ((98, 4), (105, 6))]
    assert list(rollups[0]) == ["lane_id", "week_start_timestamp", "days", "primary", "primary_lower",
                                "primary_upper", "secondary"]
    for rollup in rollups:
        group = [r for r in rows if r["lane_id"] == rollup["lane_id"]
                 and rollup["week_start_timestamp"] <= r["timestamp"] < rollup["week_start_timestamp"] + 7]
        assert len(group) == rollup["days"]
        for key in ("primary", "primary_lower", "primary_upper"):
            assert rollup[key] == pytest.approx(np.mean([r[key] for r in group]), rel=1e-14)
        assert rollup["secondary"] == pytest.approx(sum(r["secondary"] for r in group), rel=1e-14)


@pytest.mark.parametrize("horizon, calendar, message", [
    (0, [[0.0]], "forecast horizon must be positive"),
    (2, None, "future calendar is required because calendar features were fitted"),
    (2, [[0.0]], "future calendar must provide finite features for every forecast step"),
])
def test_weekly_rollups_fail_as_the_forecast_does(horizon, calendar, message):
    model = load(model_document(2, 4, 1, 0, [0.5], np.random.default_rng(0)))
    with pytest.raises(ValueError) as info:
        model.weekly_rollups_json(horizon, calendar)
    assert str(info.value) == PREFIX + message


# ---- nowcast

def reference_nowcast(m):
    """The decomposition of each lane's latest observation, written out from its definition."""
    ids = m["lane_ids"]
    lanes, steps = len(ids), len(m["timestamps"])
    first = {}
    for i, lane in enumerate(ids):
        first.setdefault(lane, i)
    pm = np.array(m["primary_means"])
    observed = np.array(m["primary_observed"], dtype=bool)
    history = np.array(m["primary_history"])
    states = pm.copy()
    for lane in range(lanes):
        seen = np.nonzero(observed[:, lane])[0]
        if seen.size:
            states[lane] = history[seen[-1], lane]
    last_mix = m["last_mix"]
    mix = np.array(m["mix_coefficients"]) * np.array(last_mix) if last_mix is not None else np.zeros(lanes)
    active = last_mix is not None and any(abs(v) > 1e-12 for v in last_mix)
    adjusted = states - mix
    weights, last_calendar = m["primary_calendar_weights"], m["last_calendar"]
    calendar = sum(weights[k] * last_calendar[k] for k in range(min(len(weights), len(last_calendar))))
    config = m["config"]
    g, z = config["graph_strength"], config["shift_zscore"]
    calibration = m["expert_shift_calibration"]
    rows = []
    for lane in range(lanes):
        seen = np.nonzero(observed[:, lane])[0]
        stamp = m["timestamps"][seen[-1]] if seen.size else m["timestamps"][-1]
        day = stamp % 7
        weekly = m["weekly_primary"][day][lane]
        r = 0.0
        for rel in m["relationships"][lane]:
            if rel["target_lane_id"] in first:
                i = first[rel["target_lane_id"]]
                w = rel["periodic_weights"][day] if len(rel["periodic_weights"]) > day else 1.0
                r += (adjusted[i] - pm[i]) * (w * rel["weight"])
        smoothed = g * r + ((pm[lane] + weekly) + calendar)
        dev = states[lane] - smoothed
        resid = dev - mix[lane]
        u = max(m["primary_scales"][lane], 1e-8)
        change = abs(history[seen[-1], lane] - history[seen[-2], lane]) if seen.size >= 2 else 0.0
        shift = "no_shift"
        if seen.size and seen[-1] == steps - 1 and change / u >= 1.0:
            if abs(r) / u >= z and not active and abs(resid) / u < z:
                shift = "market"
            elif abs(dev) / u >= z or abs(mix[lane]) / u >= z:
                shift = "local_or_mix"
        if calibration is not None:
            f = np.array([abs(r) / u, abs(dev) / u, abs(mix[lane]) / u])
            distances = [(float(np.sum((f - np.array(calibration[k])) ** 2)), k) for k in SHIFTS
                         if calibration[k] is not None]
            if distances:
                shift = min(distances, key=lambda d: d[0])[1]  # min keeps the first of equal ones
        label = next((e for e in m["expert_labels"] if e["lane_id"] == ids[lane] and e["timestamp"] == stamp),
                     None)
        rows.append({
            "lane_id": ids[lane], "timestamp": stamp,
            "observed_primary": math.exp(states[lane]) if seen.size else None,
            "support": "lane" if seen.size else "hierarchy", "smoothed_primary": math.exp(smoothed),
            "market_component": math.exp((pm[lane] + weekly) + calendar), "local_or_mix_component": dev,
            "seasonal_component": weekly + calendar, "residual_component": resid, "uncertainty": u,
            "shift": shift, "top_relationships": m["relationships"][lane], "expert_label": label,
        })
    return rows


def assert_nowcast_matches(model, document):
    rows = json.loads(model.nowcast_json())
    expected = reference_nowcast(document)
    assert len(rows) == len(expected)
    for row, want in zip(rows, expected):
        assert list(row) == NOWCAST_KEYS
        for key in NOWCAST_KEYS:
            if isinstance(want[key], float):
                assert row[key] == pytest.approx(want[key], rel=1e-12, abs=1e-14), key
            else:
                assert row[key] == want[key], key
    return rows


def shifting_document(rng, mix, calendar_width=2):
    """Five lanes: lane 4 never observed, lane 3 stale; the last two steps jump apart."""
    document = model_document(5, 8, calendar_width, 0, [0.5], rng, last_stamp=40)
    observed = np.ones((8, 5), dtype=bool)
    observed[:, 4] = False
    observed[-2:, 3] = False
    observed[3, 0] = False
    history = rng.normal(1.0, 0.3, (8, 5))
    history[-1, :3] = history[-2, :3] + np.array([1.5, -1.2, 0.9])
    document["primary_observed"] = observed.tolist()
    document["primary_history"] = np.where(observed, history, 0.0).tolist()
    document["primary_scales"] = [0.2, 0.15, 0.3, 0.25, 0.2]
    document["last_mix"] = mix
    document["mix_coefficients"] = [0.4, -0.2, 0.0, 0.1, 0.3]
    document["relationships"][0].append(relationship("lane000", "lane001", 4.0, [1.0] * 7))
    document["expert_labels"] = [
        {"lane_id": "lane001", "timestamp": 40, "shift": "market", "version": "a"},
        {"lane_id": "lane001", "timestamp": 40, "shift": "no_shift", "version": "b"},
        {"lane_id": "lane003", "timestamp": 38, "shift": "local_or_mix", "version": "c"},
        {"lane_id": "lane004", "timestamp": 39, "shift": "market", "version": "d"},
    ]
    return document


@pytest.mark.parametrize("mix", [None, [0.0, 1e-13, -1e-13, 0.0, 0.0], [2.0, -1.0, 0.5, 3.0, 1.0]])
@pytest.mark.parametrize("calibration", [
    None,
    {"market": [1.0, 0.0, 0.0], "local_or_mix": [0.0, 5.0, 0.0], "no_shift": [0.0, 0.0, 0.0]},
    {"market": None, "local_or_mix": None, "no_shift": [0.0, 0.0, 0.0]},
    {"market": [0.0, 0.0, 0.0], "local_or_mix": [0.0, 0.0, 0.0], "no_shift": [0.0, 0.0, 0.0]},  # a tie
])
def test_the_nowcast_equals_the_reference_decomposition(mix, calibration):
    document = shifting_document(np.random.default_rng(11), mix)
    document["expert_shift_calibration"] = calibration
    document["config"]["shift_zscore"] = 1.5
    rows = assert_nowcast_matches(load(document), document)
    for row in rows:
        if row["observed_primary"] is not None:
            assert math.log(row["observed_primary"]) == pytest.approx(
                math.log(row["smoothed_primary"]) + row["local_or_mix_component"], abs=1e-12)
    never = rows[4]
    assert (never["support"], never["observed_primary"], never["timestamp"]) == ("hierarchy", None, 40)
    assert rows[1]["expert_label"]["version"] == "a"  # the first of two labels on one lane and stamp
    assert rows[3]["timestamp"] == 38 and rows[3]["expert_label"]["version"] == "c"
    if calibration is None:
        assert rows[3]["shift"] == "no_shift"  # stale
        assert rows[4]["shift"] == "no_shift"
    elif calibration["market"] is None:
        assert {row["shift"] for row in rows} == {"no_shift"}
    elif calibration["market"] == [0.0, 0.0, 0.0]:
        assert {row["shift"] for row in rows} == {"market"}


@pytest.mark.parametrize("mix, shift", [
    (None, "market"),                        # lane 0's jump is its related lanes' pull
    ([1e-13, 0.0, 0.0, 0.0, 0.0], "market"),  # a mix this small is inactive
    ([0.5, 0.0, 0.0, 0.0, 0.0], "no_shift"),  # an active mix rules the market class out
])
def test_a_jump_explained_by_the_related_lanes_is_a_market_shift(mix, shift):
    document = shifting_document(np.random.default_rng(4), None)
    document["config"]["shift_zscore"] = 1.5
    # Lane 0's latest value sits on its smoothed level, one unit above the step before.
    smoothed = reference_nowcast(document)[0]["smoothed_primary"]
    document["primary_history"][-1][0] = math.log(smoothed)
    document["primary_history"][-2][0] = math.log(smoothed) - 1.0
    document["last_mix"] = mix
    document["mix_coefficients"][0] = 0.0  # no mix term: the activity alone decides
    rows = assert_nowcast_matches(load(document), document)
    assert rows[0]["shift"] == shift
    assert abs(rows[0]["residual_component"]) < 1e-12


# ---- relationships and the explorer

def test_relationships_come_lane_by_lane_in_stored_order():
    document = model_document(3, 4, 0, 0, [0.5], np.random.default_rng(5))
    document["relationships"][1] = []
    model = load(document)
    listed = json.loads(model.relationships_json())
    assert listed == document["relationships"][0] + document["relationships"][2]
    assert list(listed[0]) == ["source_lane_id", "target_lane_id", "weight", "periodic_weights", "kinds"]
    document["relationships"] = [[], [], []]
    assert load(document).relationships_json() == "[]"


def sorted_everywhere(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_everywhere(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_everywhere(v) for v in value)
    return True


@pytest.mark.parametrize("width", [0, 2])
def test_the_explorer_gathers_the_views_with_sorted_keys(width):
    document = shifting_document(np.random.default_rng(8), [0.5, 0.0, 0.0, 0.0, 0.25], calendar_width=width)
    document["coordinates"][2] = [1.0, 2.0, 3.0, 4.0]
    model = load(document)
    text = model.explorer_json(3)
    assert " " not in text
    explorer = json.loads(text)
    assert list(explorer) == ["explanations", "forecasts", "kernels", "lanes", "target_names"]
    assert sorted_everywhere(explorer)
    assert explorer["kernels"] == json.loads(model.relationships_json())
    assert explorer["target_names"] == ["rate", "volume"]
    assert explorer["lanes"][2] == {"destination_id": "d", "destination_x": 3.0, "destination_y": 4.0,
                                    "lane_id": "lane002", "origin_id": "o", "origin_x": 1.0, "origin_y": 2.0}
    calendar = [document["last_calendar"]] * 3 if width else None
    assert explorer["forecasts"] == json.loads(model.predict_json(3, calendar))
    expected = reference_forecast(document, 3, calendar)
    np.testing.assert_allclose([r["primary"] for r in explorer["forecasts"]], [r[3] for r in expected],
                               rtol=1e-12)
    assert explorer["explanations"] == json.loads(model.nowcast_json())
    with pytest.raises(ValueError) as info:
        model.explorer_json(0)
    assert str(info.value) == PREFIX + "forecast horizon must be positive"


def test_views_write_non_finite_numbers_as_null():
    document = model_document(2, 4, 0, 0, [0.5], np.random.default_rng(2))
    document["coordinates"][0] = [None, 0.0, 1.0, 1.0]
    document["primary_scales"] = [None, 0.1]
    model = load(document)
    assert json.loads(model.explorer_json(1))["lanes"][0]["origin_x"] is None
    first = json.loads(model.nowcast_json())[0]
    assert first["uncertainty"] is None
    assert first["local_or_mix_component"] is not None
