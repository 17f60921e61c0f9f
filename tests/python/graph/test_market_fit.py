"""MarketStructureForecaster.fit end to end: the trained joint heads and the forecast against NumPy runs over
the fitted fields, refits, failures and files."""

import json
import math

import numpy as np
import pytest

from zandrel import _native as n
from test_market_forecast import reference_forecast

MarketStructureForecaster = n.MarketStructureForecaster
MarketPanelFrame = n.MarketPanelFrame
PREFIX = "invalid graph temporal frame: "


def panel(lanes=4, steps=24, width=1, mix=True, seed=0, labels=(), horizon=3):
    """Lanes sharing origins, a weekly wiggle, a few missing values, a calendar and a mix feature."""
    rng = np.random.default_rng(seed)
    ids = [f"L{i}" for i in range(lanes)]
    t = np.arange(steps)[:, None]
    log_primary = 1.0 + 0.1 * np.arange(lanes) + 0.15 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 0.05, (steps, lanes))
    primary = np.exp(log_primary)
    primary[rng.random((steps, lanes)) < 0.1] = np.nan
    secondary = rng.uniform(0.0, 6.0, (steps, lanes))
    calendar = rng.normal(0, 1, (steps, width))
    kwargs = dict(
        lane_ids=ids, timestamps=list(range(10, 10 + steps)), target_names=["rate", "loads"],
        primary=primary.tolist(), secondary=secondary.tolist(),
        origin_ids=["A" if i % 2 else "B" for i in range(lanes)], destination_ids=[f"D{i}" for i in range(lanes)],
        coordinates=[[0.0, 0.1 * i, 1.0, 0.2 * i] for i in range(lanes)], calendar=calendar.tolist(),
        expert_labels_json=json.dumps(list(labels)), horizon=horizon,
    )
    if mix:
        kwargs["mix"] = rng.uniform(0, 1, (steps, lanes, 2)).tolist()
    return MarketPanelFrame(**kwargs), kwargs


def reference_heads(m, calendar, mix, epochs, lr, delta):
    """Section by section: features and one-step targets over the fitted fields, then sequential training."""
    ids = m["lane_ids"]
    first = {}
    for i, lane in enumerate(ids):
        first.setdefault(lane, i)
    config = m["config"]
    a, g = config["local_strength"], config["graph_strength"]
    levels = config["quantile_levels"]
    pm, sm = np.array(m["primary_means"]), np.array(m["secondary_means"])
    lp, ls = np.array(m["primary_history"]), np.array(m["secondary_history"])
    observed = np.array(m["primary_observed"], dtype=bool)

    def term(lane, row, means, day):
        total = 0.0
        for r in m["relationships"][lane]:
            i = first.get(r["target_lane_id"])
            if i is not None:
                w = r["periodic_weights"][day] if len(r["periodic_weights"]) > day else 1.0
                total += (row[i] - means[i]) * (w * r["weight"])
        return total

    samples = []
    for t in range(1, len(m["timestamps"])):
        day = m["timestamps"][t] % 7
        c = np.array(calendar[t])
        for lane in range(len(ids)):
            if not (observed[t - 1, lane] and observed[t, lane]):
                continue
            gp, gs = term(lane, lp[t - 1], pm, day), term(lane, ls[t - 1], sm, day)
            dp, ds = lp[t - 1, lane] - pm[lane], ls[t - 1, lane] - sm[lane]
            x = np.concatenate([[1.0, dp, gp, ds, gs, mix[t][lane][0] if mix is not None else 0.0], c])
            sp = pm[lane] + m["weekly_primary"][day][lane] + a * dp + g * gp + float(c @ m["primary_calendar_weights"])
            ss = (sm[lane] + m["weekly_secondary"][day][lane] + a * ds + g * gs
                  + float(c @ m["secondary_calendar_weights"]) + m["cross_target_couplings"][lane] * dp)
            samples.append((x, lp[t, lane] - sp, ls[t, lane] - ss))
    dim = len(samples[0][0])
    heads = {"primary_huber": np.zeros(dim), "secondary_huber": np.zeros(dim),
             "primary_quantiles": [np.zeros(dim) for _ in levels],
             "secondary_quantiles": [np.zeros(dim) for _ in levels]}

    def update(w, grad, x):
        w -= lr * (grad * x + 1e-5 * np.where(np.signbit(w), -1.0, 1.0))

    for _ in range(epochs):
        for x, yp, ys in samples:
            update(heads["primary_huber"], np.clip(heads["primary_huber"] @ x - yp, -delta, delta), x)
            update(heads["secondary_huber"], np.clip(heads["secondary_huber"] @ x - ys, -delta, delta), x)
            for q, wp, ws in zip(levels, heads["primary_quantiles"], heads["secondary_quantiles"]):
                update(wp, -q if wp @ x <= yp else 1 - q, x)
                update(ws, -q if ws @ x <= ys else 1 - q, x)
    return heads


@pytest.mark.parametrize("mix, levels, delta", [(True, None, 1.0), (False, [0.05, 0.5, 0.95], 0.05)])
def test_the_fitted_heads_and_forecast_equal_numpy_runs_over_the_fitted_fields(mix, levels, delta):
    frame, data = panel(mix=mix, width=2)
    model = MarketStructureForecaster(neural_epochs=0, head_epochs=6, quantile_levels=levels, huber_delta=delta,
                                      backend="cpu")
    model.fit(frame)
    m = json.loads(model.to_json())
    heads = reference_heads(m, data["calendar"], data.get("mix"), 6, 0.02, delta)
    assert len(m["joint_heads"]["primary_huber"]) == 6 + 2
    for key in ("primary_huber", "secondary_huber"):
        np.testing.assert_allclose(m["joint_heads"][key], heads[key], rtol=0, atol=1e-9)
    for key in ("primary_quantiles", "secondary_quantiles"):
        assert len(m["joint_heads"][key]) == 3
        np.testing.assert_allclose(m["joint_heads"][key], heads[key], rtol=0, atol=1e-9)
    assert m["interval_calibration_multiplier"] >= 1.0
    assert m["last_mix"] == ([row[0] for row in data["mix"][-1]] if mix else None)

    calendar = [[0.5, -0.5]] * 4
    rows = json.loads(model.predict_json(4, calendar))
    expected = reference_forecast(m, 4, calendar)
    assert [[r["lane_id"], r["timestamp"], r["horizon"]] for r in rows] == [e[:3] for e in expected]
    np.testing.assert_allclose([[r["primary"], r["primary_lower"], r["primary_upper"], r["secondary"]] for r in rows],
                               [e[3:] for e in expected], rtol=1e-12)


def test_a_default_fit_serves_every_view_and_files_keep_them(tmp_path):
    labels = [{"lane_id": "L1", "timestamp": 33, "shift": "market", "version": "v"},
              {"lane_id": "L0", "timestamp": 20, "shift": "no_shift", "version": "v"}]
    frame, _ = panel(width=0, labels=labels, steps=24)
    model = MarketStructureForecaster(neural_epochs=2, head_epochs=3)
    model.fit(frame)
    m = json.loads(model.to_json())
    assert len(m["neural_embeddings"]) == 4
    assert len(m["joint_heads"]["primary_huber"]) == 6 + len(m["neural_embeddings"][0])
    assert m["expert_labels"] == labels
    assert len(json.loads(model.nowcast_json())) == 4
    assert len(json.loads(model.predict_json(2, None))) == 8
    path = str(tmp_path / "market.json")
    model.save(path)
    loaded = MarketStructureForecaster.load(path)
    for view in (lambda x: x.nowcast_json(), lambda x: x.explorer_json(5), lambda x: x.relationships_json(),
                 lambda x: x.weekly_rollups_json(9, None), lambda x: x.to_json()):
        assert view(loaded) == view(model)


def test_a_refit_replaces_the_state_and_a_failed_fit_keeps_it():
    model = MarketStructureForecaster(neural_epochs=0, head_epochs=2)
    first, _ = panel(seed=1)
    model.fit(first)
    fitted = model.to_json()
    # No lane is observed at two consecutive steps.
    nan = math.nan
    broken = MarketPanelFrame(["a", "b"], [0, 1, 2, 3], ["rate", "loads"],
                              [[1.0, nan], [nan, 2.0], [1.5, nan], [nan, 2.5]], [[0.0, 0.0]] * 4,
                              ["x", "y"], ["y", "x"], [[0.0] * 4] * 2, [[]] * 4)
    with pytest.raises(ValueError) as info:
        model.fit(broken)
    assert str(info.value) == PREFIX + "market joint heads require at least one observed one-step training target"
    assert model.to_json() == fitted
    with pytest.raises(TypeError):
        model.fit("not a frame")
    second, _ = panel(lanes=3, seed=2, mix=False)
    model.fit(second)
    fresh = MarketStructureForecaster(neural_epochs=0, head_epochs=2)
    fresh.fit(second)
    assert model.to_json() == fresh.to_json()
    assert json.loads(model.to_json())["lane_ids"] == ["L0", "L1", "L2"]


def test_a_lane_seen_only_in_the_holdout_window_does_not_stop_the_fit():
    frame, data = panel(lanes=3, steps=20, horizon=4, mix=False, seed=4)
    primary = [row + [math.nan if t < 17 else 3.0] for t, row in enumerate(data["primary"])]
    late = MarketPanelFrame(**dict(data, lane_ids=data["lane_ids"] + ["late"], primary=primary,
                                   secondary=[row + [1.0] for row in data["secondary"]],
                                   origin_ids=data["origin_ids"] + ["Z"], destination_ids=data["destination_ids"] + ["Y"],
                                   coordinates=data["coordinates"] + [[5.0, 5.0, 6.0, 6.0]]))
    with_late = MarketStructureForecaster(neural_epochs=0, head_epochs=2)
    with_late.fit(late)
    without = MarketStructureForecaster(neural_epochs=0, head_epochs=2)
    without.fit(frame)
    multiplier = json.loads(with_late.to_json())["interval_calibration_multiplier"]
    assert multiplier == json.loads(without.to_json())["interval_calibration_multiplier"]
