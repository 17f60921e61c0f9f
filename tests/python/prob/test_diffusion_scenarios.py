"""Diffusion scenarios: the checks in order, the hashed shocks, the diffusion steps, statistics, correlation and
comparison against an independent NumPy reproduction of the processor forms, the metadata, edge conversions and
the accelerated stages against the processor."""
import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as z

FORECAST = [[1.0, 2.0, 3.0, 4.0], [2.0, 2.5, 1.0, 0.0], [0.5, 0.5, 0.5, 7.0]]
EDGES = [(0, 1, 1.0), (2, 1, -0.5), (1, 3, 2.0), (3, 0, 0.25), (1, 1, 0.5)]


def generate(forecast=FORECAST, edges=EDGES, scenarios=5, steps=3, shock=1.5, backend=None):
    return json.loads(z.prob_diffusion_scenario_generate_value(forecast, edges, scenarios, steps, shock, backend))


def shocks(scenarios, t, n, steps, scale):
    s = np.arange(scenarios, dtype=np.uint64)[:, None, None]
    h = np.arange(t, dtype=np.uint64)[None, :, None]
    k = np.arange(n, dtype=np.uint64)[None, None, :]
    x = (np.uint64(t) * s + h) * np.uint64(1103515245) + (k + np.uint64(steps)) * np.uint64(12345) + \
        np.uint64(1103725110)
    return ((x % np.uint64(10000)).astype(float) / 10000.0 - 0.5) * 2 * scale


def reference(forecast, edges, scenarios, steps, scale):
    f = np.array(forecast)
    t, n = f.shape
    state = shocks(scenarios, t, n, steps, scale).reshape(-1, n)
    inflow = np.zeros(n)
    for _, target, w in edges:
        inflow[target] += abs(w)
    for _ in range(steps):
        nxt = state.copy()
        for source, target, w in edges:
            nxt[:, target] += (w * 0.5 * state[:, source]) / max(inflow[target], 1.0)
        state = nxt
    sc = f[None, :, :] + state.reshape(scenarios, t, n)
    mean = sc.sum(axis=0) / scenarios
    var = ((sc - mean) ** 2).sum(axis=0) / scenarios
    num = den = 0.0
    for row in mean:
        d = row - row.sum() / n
        ss = (d * d).sum()
        if ss <= 1e-12:
            continue
        for source, target, w in edges:
            num += d[target] * (d[source] * w)
            den += abs(w) * ss
    corr = min(1.0, max(-1.0, num / den)) if edges and den > 1e-12 else 0.0
    return sc, mean, var, corr


def test_signature_text():
    assert str(inspect.signature(z.prob_diffusion_scenario_generate_value)) == (
        "(point_forecast, edges, scenario_count, diffusion_steps, shock_scale, backend=None)")


def test_matches_a_numpy_reproduction():
    out = generate()
    sc, mean, var, corr = reference(FORECAST, EDGES, 5, 3, 1.5)
    assert list(out) == ["scenarios", "scenario_mean", "scenario_variance", "spatial_correlation",
                         "point_forecast_comparison", "metadata"]
    np.testing.assert_allclose(out["scenarios"], sc, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["scenario_mean"], mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(out["scenario_variance"], var, rtol=1e-12, atol=1e-12)
    assert out["spatial_correlation"] == pytest.approx(corr, rel=1e-12, abs=1e-15)
    assert out["point_forecast_comparison"] == pytest.approx(
        {"mean_absolute_delta": np.abs(mean - np.array(FORECAST)).mean(), "mean_variance": var.mean()}, rel=1e-12)
    first = z.prob_diffusion_scenario_generate_value(FORECAST, EDGES, 5, 3, 1.5)
    assert z.prob_diffusion_scenario_generate_value(FORECAST, EDGES, 5, 3, 1.5) == first


def test_without_edges_scenarios_are_forecast_plus_shocks():
    out = generate(edges=[], scenarios=3, steps=2)
    expected = np.array(FORECAST)[None] + shocks(3, 3, 4, 2, 1.5)
    np.testing.assert_allclose(out["scenarios"], expected, rtol=1e-12, atol=1e-12)
    assert out["spatial_correlation"] == 0.0
    # One more step shifts the shock field by one node.
    more = np.array(generate(edges=[], scenarios=3, steps=3)["scenarios"]) - np.array(FORECAST)[None]
    np.testing.assert_allclose(more[:, :, :-1], (expected - np.array(FORECAST)[None])[:, :, 1:], atol=1e-12)


def test_one_scenario_and_nodes_without_inflow():
    out = generate(scenarios=1, edges=[(0, 1, 1.0)])
    assert np.all(np.array(out["scenario_variance"]) == 0.0)
    assert out["scenario_mean"] == out["scenarios"][0]
    assert out["point_forecast_comparison"]["mean_variance"] == 0.0
    base = np.array(FORECAST) + shocks(1, 3, 4, 3, 1.5)[0]
    # Node 0 has no incoming edge: it keeps its shock through every step.
    np.testing.assert_allclose(np.array(out["scenarios"][0])[:, 0], base[:, 0], rtol=1e-12)


def test_constant_mean_rows_give_zero_correlation():
    out = generate(forecast=[[2.0, 2.0]], edges=[(0, 1, 1.0), (1, 0, 1.0)], scenarios=1, steps=1, shock=1e-9)
    assert out["spatial_correlation"] == 0.0


def test_metadata():
    out = generate(shock=2.0)
    assert out["metadata"] == {
        "architecture": "geo_temporal_diffusion_scenario", "auto_geo_enabled": "false", "backend_requested": "cpu",
        "backend_selected": "cpu", "capability_tier": "experimental", "diffusion_steps": "3",
        "primary_benchmark_evidence": "false", "scenario_count": "5", "scenario_mean_backend": "cpu",
        "scenario_variance_backend": "cpu", "shock_scale": "2", "spatial_correlation_backend": "cpu",
    }
    assert generate(shock=0.25)["metadata"]["shock_scale"] == "0.25"


@pytest.mark.parametrize("forecast, edges, counts, message", [
    ([], [], (0, 1, 1.0), "scenario_count must be positive"),
    ([], [], (1, 0, 1.0), "diffusion_steps must be positive"),
    ([], [], (1, 1, 0.0), "shock_scale must be finite and positive"),
    ([], [], (1, 1, -1.0), "shock_scale must be finite and positive"),
    ([], [], (1, 1, math.nan), "shock_scale must be finite and positive"),
    ([], [], (1, 1, math.inf), "shock_scale must be finite and positive"),
    ([], [], (1, 1, 1.0), "point_forecast must contain at least one horizon row"),
    ([[]], [], (1, 1, 1.0), "point_forecast must contain at least one node column"),
    ([[1.0, math.nan], [1.0]], [], (1, 1, 1.0), "point_forecast must contain only finite values"),
    ([[1.0, 2.0], [1.0]], [], (1, 1, 1.0), "point_forecast must have a fixed node width"),
    ([[1.0] * 5], [(0, 5, 1.0)], (1, 1, 1.0), "edge source and target must reference point_forecast columns"),
    ([[1.0] * 5], [(5, 0, math.nan)], (1, 1, 1.0), "edge source and target must reference point_forecast columns"),
    ([[1.0] * 5], [(0, 1, math.inf)], (1, 1, 1.0), "edge weights must be finite"),
])
def test_checks_in_order(forecast, edges, counts, message):
    with pytest.raises(ValueError) as raised:
        z.prob_diffusion_scenario_generate_value(forecast, edges, *counts)
    assert str(raised.value) == "invalid input: " + message


def test_edge_conversions():
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        z.prob_diffusion_scenario_generate_value(FORECAST, [(0, 1)], 1, 1, 1.0)
    with pytest.raises(TypeError, match="edges"):
        z.prob_diffusion_scenario_generate_value(FORECAST, [[0, 1, 1.0]], 1, 1, 1.0)
    with pytest.raises(TypeError, match="edges"):
        z.prob_diffusion_scenario_generate_value(FORECAST, "edges", 1, 1, 1.0)
    with pytest.raises(OverflowError):
        z.prob_diffusion_scenario_generate_value(FORECAST, [(-1, 1, 1.0)], 1, 1, 1.0)
    with pytest.raises(ValueError, match=r"^invalid input: unknown compute backend gpu"):
        z.prob_diffusion_scenario_generate_value([], [], 0, 0, 0.0, "gpu")


def test_hostile_scenario_counts_are_refused_before_allocation():
    with pytest.raises(MemoryError):
        z.prob_diffusion_scenario_generate_value(FORECAST, EDGES, 2**50, 1, 1.0)


def test_accelerated_stages_agree_with_the_processor():
    rng = np.random.default_rng(2)
    forecast = rng.normal(size=(8, 64)).tolist()
    edges = [(int(i), int((i * 7 + 3) % 64), float(w)) for i, w in zip(range(64), rng.uniform(-1, 1, 64))]
    cpu = generate(forecast, edges, 40, 2, 0.5)
    metal = generate(forecast, edges, 40, 2, 0.5, backend="metal")
    assert metal["metadata"]["scenario_mean_backend"] == "metal"
    assert metal["metadata"]["scenario_variance_backend"] == "metal"
    assert metal["metadata"]["spatial_correlation_backend"] == "cpu"  # 8 rows x 64 edges is below the threshold
    np.testing.assert_allclose(metal["scenarios"], cpu["scenarios"], atol=1e-5)
    np.testing.assert_allclose(metal["scenario_mean"], cpu["scenario_mean"], atol=1e-5)
    np.testing.assert_allclose(metal["scenario_variance"], cpu["scenario_variance"], atol=1e-4)
    # A field correlated along the edges: each target leans on its source.
    wide_forecast = rng.normal(size=(300, 64))
    for source, target, w in edges:
        wide_forecast[:, target] += 0.8 * np.sign(w) * wide_forecast[:, source]
    wide = generate(wide_forecast.tolist(), edges, 2, 1, 0.5, backend="metal")
    wide_cpu = generate(wide_forecast.tolist(), edges, 2, 1, 0.5)
    assert wide["metadata"]["spatial_correlation_backend"] == "metal"
    assert wide_cpu["spatial_correlation"] == pytest.approx(reference(wide_forecast, edges, 2, 1, 0.5)[3], rel=1e-9)
    assert wide["spatial_correlation"] == pytest.approx(wide_cpu["spatial_correlation"], abs=1e-4)
