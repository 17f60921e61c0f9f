"""MarketStructureForecaster.predict_json on hand-written models, against an independent NumPy evaluation."""

import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as n

MarketStructureForecaster = n.MarketStructureForecaster
PREFIX = "invalid graph temporal frame: "
CALENDAR = PREFIX + "future calendar must provide finite features for every forecast step"
CALENDAR_REQUIRED = PREFIX + "future calendar is required because calendar features were fitted"

CONFIG = {
    "backend": "cpu", "top_k": 8, "neural_hidden_dim": 2, "neural_epochs": 0, "head_epochs": 80,
    "head_learning_rate": 0.02, "huber_delta": 1.0, "quantile_levels": [0.05, 0.5, 0.95],
    "graph_strength": 0.55, "local_strength": 0.35, "correlation_floor": 0.1, "shift_zscore": 2.0,
    "calibrate_intervals": False,
}


def relationship(source, target, weight, periodic):
    return {"source_lane_id": source, "target_lane_id": target, "weight": weight, "periodic_weights": periodic,
            "kinds": ["shared_origin"]}


def model_document(lanes, steps, width, embedding, levels, rng, last_stamp=100, heads=True):
    """A fitted model with random but moderate values: every list in the shape a fit leaves."""
    ids = [f"lane{i:03d}" for i in range(lanes)]
    observed = rng.random((steps, lanes)) < 0.7
    observed[:, -1] = False  # the last lane was never observed
    history = np.where(observed, rng.normal(1.0, 0.3, (steps, lanes)), 0.0)
    relationships = []
    for i in range(lanes):
        targets = [(i + 1) % lanes, (i + 2) % lanes] if lanes > 2 else [(i + 1) % lanes]
        row = [relationship(ids[i], ids[j], float(rng.uniform(0.1, 0.6)),
                            [float(v) for v in rng.uniform(0.25, 1.0, 7 if j % 2 else 3)]) for j in targets]
        row.append(relationship(ids[i], "nowhere", 0.9, [1.0] * 7))  # names no lane: adds nothing
        relationships.append(row)
    dim = 6 + width + embedding
    document = {
        "config": dict(CONFIG, quantile_levels=levels),
        "lane_ids": ids, "origin_ids": ["o"] * lanes, "destination_ids": ["d"] * lanes,
        "coordinates": [[0.0, 0.0, 1.0, 1.0]] * lanes, "hierarchy_groups": [["g"]] * lanes,
        "timestamps": list(range(last_stamp - steps + 1, last_stamp + 1)), "frequency": "daily",
        "relationships": relationships, "target_names": ["rate", "volume"],
        "primary_means": rng.normal(1.0, 0.2, lanes).tolist(),
        "secondary_means": rng.normal(2.0, 0.2, lanes).tolist(),
        "primary_scales": rng.uniform(0.1, 0.3, lanes).tolist(),
        "primary_interval_radii": rng.uniform(0.05, 0.3, lanes).tolist(),
        "interval_calibration_multiplier": 1.5,
        "secondary_scales": rng.uniform(0.1, 0.3, lanes).tolist(),
        "weekly_primary": rng.normal(0.0, 0.1, (7, lanes)).tolist(),
        "weekly_secondary": rng.normal(0.0, 0.1, (7, lanes)).tolist(),
        "primary_calendar_weights": rng.uniform(-0.25, 0.25, width).tolist(),
        "secondary_calendar_weights": rng.uniform(-0.25, 0.25, width).tolist(),
        "primary_history": history.tolist(), "primary_observed": observed.tolist(),
        "secondary_history": rng.normal(2.0, 0.3, (steps, lanes)).tolist(),
        "calendar_width": width, "last_calendar": rng.normal(0.0, 1.0, width).tolist(),
        "mix_coefficients": [0.0] * lanes, "cross_target_couplings": rng.uniform(-0.02, 0.02, lanes).tolist(),
        "last_mix": rng.normal(0.0, 0.5, lanes).tolist(),
        "neural_embeddings": (rng.normal(0.0, 1.0, (lanes, embedding)).astype(np.float32).tolist()
                              if embedding else []),
        "joint_heads": ({
            "primary_huber": rng.normal(0.0, 0.05, dim).tolist(),
            "secondary_huber": rng.normal(0.0, 0.05, dim).tolist(),
            "primary_quantiles": rng.normal(0.0, 0.2, (len(levels), dim)).tolist(),
            "secondary_quantiles": rng.normal(0.0, 0.2, (len(levels), dim)).tolist(),
        } if heads else None),
        "expert_shift_calibration": None, "expert_labels": [],
    }
    return document


def load(document):
    return MarketStructureForecaster.from_json(json.dumps(document))


def reference_forecast(m, horizon, calendar):
    """The recursive forecast written out from its definition, one lane and one step at a time."""
    ids = m["lane_ids"]
    lanes = len(ids)
    first = {}
    for i, lane in enumerate(ids):
        first.setdefault(lane, i)
    pm = np.array(m["primary_means"])
    sm = np.array(m["secondary_means"])
    observed = np.array(m["primary_observed"], dtype=bool)
    history = np.array(m["primary_history"])
    primary = pm.copy()
    for lane in range(lanes):
        seen = np.nonzero(observed[:, lane])[0]
        if seen.size:
            primary[lane] = history[seen[-1], lane]
    secondary = np.array(m["secondary_history"][-1], dtype=float)
    config = m["config"]
    a, g = config["local_strength"], config["graph_strength"]
    levels = config["quantile_levels"]
    heads = m["joint_heads"]
    low = next((j for j, q in enumerate(levels) if q <= 0.1), None)
    high = max((j for j, q in enumerate(levels) if q >= 0.9), default=None)

    def term(lane, states, means, day):
        total = 0.0
        for r in m["relationships"][lane]:
            if r["target_lane_id"] not in first:
                continue
            i = first[r["target_lane_id"]]
            w = r["periodic_weights"][day] if len(r["periodic_weights"]) > day else 1.0
            total += (states[i] - means[i]) * (w * r["weight"])
        return total

    rows = []
    for h in range(1, horizon + 1):
        stamp = m["timestamps"][-1] + h
        day = stamp % 7
        c = np.array(calendar[h - 1], dtype=float) if calendar is not None else np.zeros(0)
        new_p, new_s = primary.copy(), secondary.copy()
        for lane in range(lanes):
            tp = term(lane, primary, pm, day)
            ts = term(lane, secondary, sm, day)
            p = m["weekly_primary"][day][lane] + pm[lane] + a * (primary[lane] - pm[lane]) + g * tp
            p += float(np.dot(m["primary_calendar_weights"], c)) if c.size else 0.0
            s = m["weekly_secondary"][day][lane] + sm[lane] + a * (secondary[lane] - sm[lane]) + g * ts
            s += float(np.dot(m["secondary_calendar_weights"], c)) if c.size else 0.0
            s += m["cross_target_couplings"][lane] * (primary[lane] - pm[lane])
            radius = m["primary_interval_radii"][lane] * m["interval_calibration_multiplier"]
            if heads is not None:
                mix = m["last_mix"][lane] if m["last_mix"] is not None else 0.0
                embedding = m["neural_embeddings"][lane] if m["neural_embeddings"] else []
                x = np.concatenate([[1.0, primary[lane] - pm[lane], tp, secondary[lane] - sm[lane], ts, mix], c,
                                    np.array(embedding, dtype=np.float32).astype(float)])
                p += float(np.dot(heads["primary_huber"], x))
                s += float(np.dot(heads["secondary_huber"], x))
                lower, upper = p - radius, p + radius
                quantiles = [p + float(np.dot(w, x)) for w in heads["primary_quantiles"]]
                if low is not None:
                    lower = min(quantiles[low], lower)
                if high is not None:
                    upper = max(quantiles[high], upper)
            else:
                lower, upper = p - radius, p + radius
            rows.append([ids[lane], stamp, h, math.exp(p), math.exp(lower), math.exp(upper),
                         max(math.exp(s) - 1.0, 0.0)])
            new_p[lane], new_s[lane] = p, s
        primary, secondary = new_p, new_s
    return rows


def rows_of(model, horizon, calendar):
    keys = ["lane_id", "timestamp", "horizon", "primary", "primary_lower", "primary_upper", "secondary"]
    rows = json.loads(model.predict_json(horizon, calendar))
    for row in rows:
        assert list(row) == keys
    return [[row[k] for k in keys] for row in rows]


def assert_rows_close(actual, expected, rtol):
    assert [r[:3] for r in actual] == [r[:3] for r in expected]
    np.testing.assert_allclose(np.array([r[3:] for r in actual]), np.array([r[3:] for r in expected]),
                               rtol=rtol, atol=0.0)


def test_signature():
    assert str(inspect.signature(MarketStructureForecaster().predict_json)) == "(horizon, future_calendar)"


@pytest.mark.parametrize("width, embedding, levels, heads", [
    (2, 2, [0.05, 0.5, 0.95], True),  # both quantile bounds widen
    (0, 0, [0.5], True),              # no widening level, no calendar, no embedding
    (1, 3, [0.1, 0.9], True),         # the bounds at exactly 0.1 and 0.9
    (2, 0, [0.1, 0.5, 0.9], False),   # no joint heads
])
def test_forecast_equals_the_reference_evaluation(width, embedding, levels, heads):
    rng = np.random.default_rng(11 + width + embedding)
    document = model_document(3, 5, width, embedding, levels, rng, heads=heads)
    model = load(document)
    horizon = 9
    calendar = rng.normal(0.0, 1.0, (horizon, width)).tolist() if width else None
    assert_rows_close(rows_of(model, horizon, calendar), reference_forecast(document, horizon, calendar), 1e-12)


def test_rows_continue_the_stamps_step_by_step_in_lane_order():
    document = model_document(3, 4, 0, 0, [0.5], np.random.default_rng(3))
    rows = rows_of(load(document), 3, None)
    assert [r[:3] for r in rows] == [[lane, 100 + h, h] for h in (1, 2, 3) for lane in document["lane_ids"]]


def test_stamps_before_zero_take_nonnegative_weekday_slots():
    document = model_document(2, 3, 0, 0, [0.5], np.random.default_rng(4), last_stamp=-2, heads=False)
    # Only slot 6 carries a weekly value: the first step (stamp -1) must show it.
    document["weekly_primary"] = [[0.0, 0.0]] * 6 + [[0.5, 0.5]]
    document["config"]["local_strength"] = 0.0
    document["config"]["graph_strength"] = 0.0
    rows = rows_of(load(document), 2, None)
    assert [r[1] for r in rows] == [-1, -1, 0, 0]
    for lane, row in enumerate(rows[:2]):
        assert row[3] == pytest.approx(math.exp(document["primary_means"][lane] + 0.5), rel=1e-14)
    for lane, row in enumerate(rows[2:]):
        assert row[3] == pytest.approx(math.exp(document["primary_means"][lane]), rel=1e-14)


def test_without_heads_the_interval_is_symmetric_in_log_space():
    document = model_document(3, 4, 0, 0, [0.5], np.random.default_rng(5), heads=False)
    document["primary_interval_radii"][0] = 0.0
    document["interval_calibration_multiplier"] = 1.0
    rows = rows_of(load(document), 4, None)
    for row in rows:
        assert row[4] * row[5] == pytest.approx(row[3] ** 2, rel=1e-12)
    for row in rows[::3]:
        assert row[3] == row[4] == row[5]


def test_the_secondary_never_falls_below_zero():
    document = model_document(2, 3, 0, 0, [0.5], np.random.default_rng(6), heads=False)
    document["secondary_means"] = [-3.0, -3.0]
    assert all(row[6] == 0.0 for row in rows_of(load(document), 3, None))


@pytest.mark.parametrize("calendar, message", [
    (None, CALENDAR_REQUIRED),
    ([[1.0, 2.0]] * 2, CALENDAR),                                # fewer rows than steps
    ([[1.0, 2.0], [1.0, float("nan")], [1.0, 2.0]], CALENDAR),  # a NaN among the first steps
    ([[1.0, 2.0], [1.0], [1.0, 2.0]], CALENDAR),                # a short row
    ([[1.0, 2.0], [1.0, 2.0], [1.0, 2.0, 3.0]], CALENDAR),      # a long row
])
def test_a_calendar_model_refuses_unusable_future_calendars(calendar, message):
    model = load(model_document(2, 3, 2, 0, [0.5], np.random.default_rng(7)))
    with pytest.raises(ValueError) as error:
        model.predict_json(3, calendar)
    assert str(error.value) == message


def test_rows_after_the_horizon_are_ignored():
    model = load(model_document(2, 3, 2, 0, [0.5], np.random.default_rng(8)))
    calendar = [[1.0, 2.0], [0.5, -1.0], [0.0, 3.0]]
    assert model.predict_json(3, calendar) == model.predict_json(3, calendar + [[float("nan")], []])


def test_a_model_without_calendar_takes_none_or_empty_rows_only():
    model = load(model_document(2, 3, 0, 0, [0.5], np.random.default_rng(9)))
    assert model.predict_json(2, None) == model.predict_json(2, [[], []])
    with pytest.raises(ValueError) as error:
        model.predict_json(2, [[], [1.0]])
    assert str(error.value) == CALENDAR


@pytest.mark.parametrize("model, horizon, message", [
    (MarketStructureForecaster(), 1, "model must be fit before prediction"),
    (MarketStructureForecaster(), 0, "model must be fit before prediction"),
    (None, 0, PREFIX + "forecast horizon must be positive"),
])
def test_refused_calls(model, horizon, message):
    if model is None:
        model = load(model_document(2, 3, 0, 0, [0.5], np.random.default_rng(10)))
    with pytest.raises(ValueError) as error:
        model.predict_json(horizon, None)
    assert str(error.value) == message


def test_stamps_past_the_signed_range_are_refused():
    document = model_document(2, 3, 0, 0, [0.5], np.random.default_rng(14), last_stamp=2**63 - 2)
    model = load(document)
    assert [r[1] for r in rows_of(model, 1, None)] == [2**63 - 1] * 2
    with pytest.raises(ValueError) as error:
        model.predict_json(2, None)
    assert str(error.value) == PREFIX + "forecast timestamps must stay within the signed 64-bit range"


def test_argument_types():
    model = load(model_document(2, 3, 0, 0, [0.5], np.random.default_rng(12)))
    with pytest.raises(OverflowError):
        model.predict_json(-1, None)
    with pytest.raises(TypeError, match="future_calendar"):
        model.predict_json(1, "x")


def test_the_forecast_leaves_the_model_unchanged():
    document = model_document(3, 4, 1, 2, [0.1, 0.5, 0.9], np.random.default_rng(13))
    model = load(document)
    before = model.to_json()
    first = model.predict_json(5, [[0.5]] * 5)
    assert model.predict_json(5, [[0.5]] * 5) == first
    assert model.to_json() == before


def dense_sized_model(lanes, embedding, levels, backend="metal"):
    rng = np.random.default_rng(21)
    document = model_document(lanes, 2, 0, embedding, levels, rng)
    document["config"]["backend"] = backend
    return document


def test_heads_below_the_dispatch_size_run_in_double_precision_on_any_backend():
    # 43 lanes x 127 weights x 3 outputs = 16383 multiply-adds: still the processor.
    document = dense_sized_model(43, 121, [0.5])
    rows = rows_of(load(document), 2, None)
    assert_rows_close(rows, reference_forecast(document, 2, None), 1e-12)


def test_heads_stay_in_double_precision_on_the_cpu_backend_whatever_the_size():
    document = dense_sized_model(64, 58, [0.1, 0.9], backend="cpu")
    assert_rows_close(rows_of(load(document), 2, None), reference_forecast(document, 2, None), 1e-12)


def test_heads_from_the_dispatch_size_run_on_the_accelerator_in_single_precision():
    # 64 lanes x 64 weights x 4 outputs = 16384 multiply-adds: one dense layer per step, in f32.
    document = dense_sized_model(64, 58, [0.1, 0.9])
    rows = rows_of(load(document), 2, None)
    expected = reference_forecast(document, 2, None)
    assert_rows_close(rows, expected, 1e-4)
    differences = np.abs(np.array([r[3] for r in rows]) / np.array([r[3] for r in expected]) - 1.0)
    assert differences.max() > 1e-12  # the f32 path, not the f64 one
