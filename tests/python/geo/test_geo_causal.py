"""Geographic causal analysis: the panel checks and argument kinds shared by the four panel functions, the
synthetic difference-in-differences summary and its placebos against an independent reimplementation, the
design summary, the spillover diagnostics and the representation report."""
import inspect
import json
import math
import random

import numpy as np
import pytest

from isolated_run import assert_prints_ok
from zandrel import _native as z

ADJACENT = "treated and control units are adjacent under spatial weights; spillover may bias causal estimates"
SUMMARY_KEYS = [
    "assumptions", "backend_requested", "backend_selected", "effect", "placebo_estimates", "pre_synthetic_mean",
    "pre_treated_mean", "synthetic_post_mean", "time_weights", "treated_post_mean", "unit_weights", "warnings",
]
MASK = (1 << 64) - 1


def row(unit, time, outcome, treated=False, lat=None, lon=None, covariates=None, label=None):
    return (unit, time, float(outcome), treated, covariates or {}, lat, lon, label)


WORKED = [
    row("A", "t1", 10, True), row("A", "t2", 15, True),
    row("B", "t1", 10), row("B", "t2", 11),
    row("C", "t1", 12), row("C", "t2", 12),
]


# ---- an independent reading of the estimator: plain sums in panel order


def ref_mean(values, weights, total):
    s = 0.0
    for v, w in zip(values, weights):
        s += v * w
    return (s + 0.0) / total


def ref_normalise(weights):
    total = -0.0
    for k in sorted(weights):
        total += weights[k]
    if weights and total > 0:
        return {k: v / total for k, v in weights.items()}
    return dict(weights)


def ref_summary(rows, time, treated):
    units = sorted({r[0] for r in rows})
    periods = sorted({r[1] for r in rows})
    pre = [p for p in periods if p < time]
    post = [p for p in periods if p >= time]
    controls = [u for u in units if u not in treated]

    def plain(us, ps):
        vals = [r[2] for r in rows if r[0] in us and r[1] in ps]
        return ref_mean(vals, [1.0] * len(vals), float(len(vals)))

    def weighted(w, ps):
        vals, ws, total = [], [], 0.0
        for r in rows:
            if r[1] in ps and r[0] in w:
                vals.append(r[2])
                ws.append(w[r[0]])
                total += w[r[0]]
        return ref_mean(vals, ws, total)

    ptm = plain(treated, pre)
    w = ref_normalise({u: 1.0 / (abs(plain([u], pre) - ptm) + 1e-6) for u in controls})
    tw = ref_normalise({p: 1.0 / float(len(pre)) for p in pre})
    psm, tpm, spm = weighted(w, pre), plain(treated, post), weighted(w, post)
    return {
        "effect": (tpm - ptm) - (spm - psm), "pre_treated_mean": ptm, "pre_synthetic_mean": psm,
        "treated_post_mean": tpm, "synthetic_post_mean": spm, "unit_weights": w, "time_weights": tw,
    }


def ref_key(unit, run_seed):
    key = run_seed ^ 0x9E3779B97F4A7C15
    for b in unit.encode():
        key = (key * 6364136223846793005 + b + 1442695040888963407) & MASK
    # SplitMix64's finaliser
    key ^= key >> 30
    key = (key * 0xBF58476D1CE4E5B9) & MASK
    key ^= key >> 27
    key = (key * 0x94D049BB133111EB) & MASK
    return key ^ (key >> 31)


def ref_draw(pool, m, run_seed):
    return [u for _, u in sorted(((ref_key(u, run_seed), u) for u in pool), key=lambda t: t[0])][:m]


def random_panel(rng, n_units=8, n_periods=6, treated=("u1",)):
    rows = []
    for u in range(n_units):
        unit = f"u{u}"
        level = rng.uniform(-5, 5)
        for p in range(n_periods):
            rows.append(row(unit, f"2024-0{p + 1}", level + rng.gauss(0, 1), unit in treated))
    rng.shuffle(rows)
    return rows


# ---- calling shape


@pytest.mark.parametrize(
    "name, text",
    [
        ("geo_causal_synthetic_did_summary",
         "(rows, spatial_weights, intervention_time, seed, placebo_n, backend=None)"),
        ("geo_causal_design_summary",
         "(rows, spatial_weights, intervention_time, seed, candidate_count, placebo_n, backend=None)"),
        ("geo_causal_spatial_placebos", "(rows, spatial_weights, intervention_time, seed, n, backend=None)"),
        ("geo_causal_spillover_diagnostics", "(rows, spatial_weights, backend=None)"),
        ("geo_causal_representation_report_value",
         "(features, outcomes, regions, heldout_region, backend=None)"),
    ],
)
def test_signatures(name, text):
    assert str(inspect.signature(getattr(z, name))) == text


PANEL_FUNCTIONS = [
    lambda rows, weights: z.geo_causal_synthetic_did_summary(rows, weights, "t2", 0, 0),
    lambda rows, weights: z.geo_causal_design_summary(rows, weights, "t2", 0, 1, 0),
    lambda rows, weights: z.geo_causal_spatial_placebos(rows, weights, "t2", 0, 1),
    lambda rows, weights: z.geo_causal_spillover_diagnostics(rows, weights),
]


@pytest.mark.parametrize("call", PANEL_FUNCTIONS)
@pytest.mark.parametrize(
    "rows, weights, message",
    [
        ([], [], "GeoCausalPanel requires at least one row"),
        ([row("a", "t", 1), row("b", "t", 1), row("", "", 1)], [], "row 2 has an empty unit_id"),
        ([row("a", "", 1)], [], "row 0 has an empty time"),
        ([row("a", "t", math.nan, lat=1.0)], [], "row 0 outcome must be finite"),
        ([row("a", "t", 1, lat=1.0)], [], "row 0 must provide both latitude and longitude or neither"),
        ([row("a", "t", 1), row("", "t", 1)], [("a", "zz", -1.0)], "row 1 has an empty unit_id"),
        ([row("a", "t", 1)], [("a", "zz", -1.0)], "spatial weight references unknown units a -> zz"),
        ([row("a", "t", 1)], [("a", "a", -0.5)], "spatial weights must be finite and non-negative"),
        ([row("a", "t", 1)], [("a", "a", math.inf)], "spatial weights must be finite and non-negative"),
    ],
)
def test_panel_messages(call, rows, weights, message):
    with pytest.raises(ValueError) as info:
        call(rows, weights)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "rows, error, pattern",
    [
        ([list(row("a", "t", 1))], TypeError, "rows"),
        ([row("a", "t", 1)[:7]], ValueError, "^expected tuple of length 8, but got tuple of length 7$"),
        ([row("a", "t", 1, treated=1)], TypeError, "rows"),
        ([row("a", "t", 1, covariates=[1.0])], TypeError, "rows"),
        ([("a", "t", "1", False, {}, None, None, None)], TypeError, "rows"),
    ],
)
def test_row_conversion_errors(rows, error, pattern):
    with pytest.raises(error, match=pattern):
        z.geo_causal_spillover_diagnostics(rows, [])


def test_weight_tuples_and_scalar_kinds():
    with pytest.raises(TypeError, match="spatial_weights"):
        z.geo_causal_spillover_diagnostics(WORKED, [["A", "B", 1.0]])
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        z.geo_causal_spillover_diagnostics(WORKED, [("A", "B")])
    with pytest.raises(OverflowError):
        z.geo_causal_synthetic_did_summary(WORKED, [], "t2", -1, 0)
    with pytest.raises(TypeError):
        z.geo_causal_synthetic_did_summary(WORKED, [], "t2", 1.5, 0)
    with pytest.raises(TypeError):
        z.geo_causal_spatial_placebos(WORKED, [], "t2", 0, 1, backend=1)


def test_valid_rows_accept_numpy_booleans_covariates_labels_and_zero_weights():
    rows = [row("A", "t1", 10, np.bool_(True), covariates={"x": 1.0}, label="first")] + WORKED[1:]
    out = json.loads(z.geo_causal_spillover_diagnostics(rows, [("A", "B", 0.0)]))
    assert out["adjacent_treated_control_pairs"] == [["A", "B", 0.0]]


# ---- synthetic difference-in-differences


def test_worked_example_text_and_values():
    text = z.geo_causal_synthetic_did_summary(WORKED, [], "t2", 0, 0)
    assert text.startswith('{\n  "assumptions": [\n    "causal interpretation')
    out = json.loads(text)
    assert list(out) == SUMMARY_KEYS
    assert out["backend_requested"] == out["backend_selected"] == "cpu"
    wb, wc = 1 / 1e-6, 1 / (2 + 1e-6)
    assert out["unit_weights"] == {"B": wb / (wb + wc), "C": wc / (wb + wc)}
    assert out["time_weights"] == {"t1": 1.0}
    assert out["effect"] == pytest.approx(4.0000005, abs=1e-9)
    assert out["placebo_estimates"] == []
    assert out["warnings"] == []
    assert len(out["assumptions"]) == 4


def test_summary_equals_the_reference_on_random_panels():
    rng = random.Random(5)
    for seed in range(4):
        rows = random_panel(rng, treated=("u1", "u6"))
        out = json.loads(z.geo_causal_synthetic_did_summary(rows, [], "2024-04", seed, 0, backend="cpu"))
        ref = ref_summary(rows, "2024-04", ["u1", "u6"])
        for key, value in ref.items():
            assert out[key] == value, key


def test_summary_failures():
    with pytest.raises(ValueError, match="^synthetic DID requires non-empty pre and post periods$"):
        z.geo_causal_synthetic_did_summary(WORKED, [], "t0", 0, 0)
    with pytest.raises(ValueError, match="^intervention_time must be provided$"):
        z.geo_causal_synthetic_did_summary(WORKED, [], "", 0, 0)
    untreated = [row("a", "1", 1), row("a", "2", 2)]
    with pytest.raises(ValueError, match="^at least one treated unit is required$"):
        z.geo_causal_synthetic_did_summary(untreated, [], "2", 0, 0)
    two = [row("a", "1", 1, True), row("a", "2", 2, True), row("b", "1", 1), row("b", "2", 1)]
    with pytest.raises(ValueError, match="^placebo tests require treated units and more control units than"):
        z.geo_causal_synthetic_did_summary(two, [], "2", 0, 3)
    with pytest.raises(ValueError, match="^unknown compute backend nope"):
        z.geo_causal_synthetic_did_summary(WORKED, [], "t2", 0, 0, backend="nope")


def test_placebos_match_the_reference_draw_and_the_summary():
    rng = random.Random(11)
    rows = random_panel(rng)
    pool = [f"u{u}" for u in range(8) if u != 1]
    seed = MASK - 2  # run seeds wrap past 2**64
    got = z.geo_causal_spatial_placebos(rows, [], "2024-03", seed, 6)
    assert isinstance(got, list) and all(type(v) is float for v in got)
    expected = [ref_summary(rows, "2024-03", ref_draw(pool, 1, (seed + k) & MASK))["effect"] for k in range(6)]
    assert got == expected
    out = json.loads(z.geo_causal_synthetic_did_summary(rows, [], "2024-03", seed, 6))
    assert out["placebo_estimates"] == expected
    assert z.geo_causal_spatial_placebos(rows, [], "2024-03", seed, 0) == []


def test_reference_key_agrees_with_the_stated_value():
    assert ref_key("abc", 0) == 10417891720235581833
    # the finaliser alone on SplitMix64's first state gives its well-known first output
    assert ref_key("", 0) == 0xE220A8397B1DCDAF
    assert [ref_draw(["north", "south", "west"], 1, s)[0] for s in range(5)] == [
        "north", "north", "west", "north", "south"]


def test_units_differing_only_in_their_last_character_are_all_drawn():
    # Six units, one treated: the five controls share all but their last character.
    rows = random_panel(random.Random(5), n_units=6)
    got = z.geo_causal_spatial_placebos(rows, [], "2024-03", 0, 20)
    assert got == [ref_summary(rows, "2024-03", ref_draw(["u0", "u2", "u3", "u4", "u5"], 1, k))["effect"]
                   for k in range(20)]
    assert len(set(got)) >= 3
    out = json.loads(z.geo_causal_design_summary(rows, [], "2024-03", 0, 1, 20))
    assert len(set(out["placebo_estimates"])) >= 3


# ---- design


def design_rows():
    rows = []
    for unit, level in [("a", 1), ("b", 3), ("c", 5), ("d", 3.5)]:
        rows += [row(unit, "1", level), row(unit, "2", level + 1)]
    return rows


def test_design_summary_text_and_empty_placebos():
    text = z.geo_causal_design_summary(design_rows(), [], "2", 3, 2, 5)
    out = json.loads(text)
    assert list(out) == ["candidate_test_geos", "balance_score", "estimated_detectable_lift", "placebo_estimates",
                         "assumptions", "warnings", "metadata"]
    # Overall pre mean 3.125: b (0.125) then d (0.375).
    assert out["candidate_test_geos"] == ["b", "d"]
    assert out["placebo_estimates"] == [] and out["estimated_detectable_lift"] == 0.0
    assert out["metadata"] == {"accelerated_operation": "affine", "backend_requested": "cpu",
                               "backend_selected": "cpu"}
    ref = ref_summary(design_rows(), "2", ["b", "d"])
    assert out["balance_score"] == abs(ref["pre_treated_mean"] - ref["pre_synthetic_mean"])


def test_design_placebos_and_lift_follow_the_reference():
    out = json.loads(z.geo_causal_design_summary(design_rows(), [], "2", 9, 1, 4))
    assert out["candidate_test_geos"] == ["b"]
    pool = ["a", "c", "d"]
    expected = [ref_summary(design_rows(), "2", ref_draw(pool, 1, 9 + k))["effect"] for k in range(4)]
    assert out["placebo_estimates"] == expected
    p = np.array(expected)
    assert out["estimated_detectable_lift"] == pytest.approx(1.96 * p.std() / 3.0, rel=1e-12)


def test_design_failures():
    with pytest.raises(ValueError, match="^candidate_count must be positive$"):
        z.geo_causal_design_summary(design_rows(), [], "2", 0, 0, 1)
    with pytest.raises(ValueError, match="^design requires pre-period rows before intervention_time$"):
        z.geo_causal_design_summary(design_rows(), [], "1", 0, 1, 1)
    with pytest.raises(ValueError, match="^at least one control unit is required$"):
        z.geo_causal_design_summary(design_rows(), [], "2", 0, 4, 1)


# ---- spillover


def test_spillover_antipodal_distance_and_exposures():
    rows = [row("a", "1", 1, True, 0.0, 0.0), row("b", "1", 1, False, 0.0, 180.0), row("c", "1", 1)]
    out = json.loads(z.geo_causal_spillover_diagnostics(rows, [("b", "a", 0.5), ("b", "c", 2.0)], backend="cpu"))
    assert out["min_treated_control_distance"] == pytest.approx(12742.0176 * math.asin(1.0), abs=1e-3)
    assert out["mean_treated_control_distance"] == pytest.approx(20015.1, abs=0.05)
    assert out["adjacent_treated_control_pairs"] == [["b", "a", 0.5]]
    assert out["treated_weight_exposure"] == 0.5 and out["control_weight_exposure"] == 2.0
    assert out["warnings"] == [ADJACENT]


def test_spillover_without_weights_writes_negative_zero():
    text = z.geo_causal_spillover_diagnostics(WORKED, [])
    assert '"treated_weight_exposure": -0.0' in text and '"control_weight_exposure": -0.0' in text
    out = json.loads(text)
    assert list(out) == ["adjacent_treated_control_pairs", "min_treated_control_distance",
                         "mean_treated_control_distance", "treated_weight_exposure", "control_weight_exposure",
                         "warnings"]
    assert out["min_treated_control_distance"] is None and out["warnings"] == []


def test_non_finite_coordinates_end_with_a_value_error():
    rows = [row("a", "1", 1, True, math.nan, 0.0), row("a", "2", 2, True), row("b", "1", 1, False, 1.0, 1.0),
            row("b", "2", 1), row("c", "1", 1), row("c", "2", 3)]
    for call in PANEL_FUNCTIONS[:3] + [lambda r, w: z.geo_causal_spillover_diagnostics(r, w, "cpu")]:
        with pytest.raises(ValueError, match="^pairwise-distance inputs must be finite"):
            call([(u, "t2" if t == "2" else "t1", *rest) for u, t, *rest in rows], [])


# ---- representation report


def ref_report(x, y, regions, heldout):
    x = np.asarray(x, dtype=float)
    y = np.asarray(y, dtype=float)
    regions = np.asarray(regions)
    g = x.mean(axis=0)
    t = x.copy()
    for r in set(regions):
        t[regions == r] = x[regions == r] - x[regions == r].mean(axis=0) + g
    train, held = regions != heldout, regions == heldout

    def fit(features):
        design = np.hstack([np.ones((train.sum(), 1)), features[train]])
        gram = design.T @ design + np.diag([0.0] + [1e-6] * features.shape[1])
        return np.linalg.solve(gram, design.T @ y[train])

    def rmse(features, coef, mask):
        pred = coef[0] + features[mask] @ coef[1:]
        return math.sqrt(np.mean((pred - y[mask]) ** 2))

    return t, rmse(x, fit(x), held), rmse(t, fit(t), held)


def test_representation_report_matches_numpy():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(30, 3))
    regions = ["n", "s", "e"] * 10
    y = x @ np.array([1.0, -2.0, 0.5]) + np.array([0.0, 3.0, -1.0] * 10) + rng.normal(scale=0.1, size=30)
    text = z.geo_causal_representation_report_value(x, list(y), regions, "e", backend="cpu")
    assert text.startswith('{"transformed_features":[[') and " " not in text.split('"warnings"')[0]
    out = json.loads(text)
    t, raw, invariant = ref_report(x, y, regions, "e")
    np.testing.assert_allclose(out["transformed_features"], t, rtol=1e-12, atol=1e-12)
    assert out["raw_rmse"] == pytest.approx(raw, rel=1e-7)
    assert out["invariant_rmse"] == pytest.approx(invariant, rel=1e-7)
    assert out["improvement"] == out["raw_rmse"] - out["invariant_rmse"]
    assert sorted(out["losses"]) == list(out["losses"]) and len(out["losses"]) == 5
    assert out["losses"]["treatment_balance_penalty"] == out["losses"]["domain_adversarial_loss"]
    assert out["metadata"]["model_class"] == "InvariantRiskEncoder" and len(out["metadata"]) == 8
    assert out["heldout_region"] == "e"


@pytest.mark.parametrize(
    "args, message",
    [
        (([], [], [], "a"), "features must be a non-empty matrix"),
        (([[1.0], [2.0]], [1.0], ["a", "b"], "a"), "features, outcomes, and regions must have matching row counts"),
        (([[1.0], [2.0, 3.0]], [1.0, 2.0], ["a", "b"], "a"), "feature rows must be finite with fixed width"),
        (([[1.0], [2.0]], [1.0, math.inf], ["a", "b"], "a"), "outcomes must be finite"),
        (([[1.0], [2.0]], [1.0, 2.0], ["a", "b"], "c"), "heldout_region must have both held-out and training rows"),
    ],
)
def test_representation_messages(args, message):
    with pytest.raises(ValueError) as info:
        z.geo_causal_representation_report_value(*args, backend="cpu")
    assert str(info.value) == message


# ---- backends and long series


def test_small_work_runs_on_the_cpu_whatever_the_selection():
    rng = random.Random(2)
    rows = random_panel(rng)
    cpu = json.loads(z.geo_causal_synthetic_did_summary(rows, [], "2024-04", 3, 4, backend="cpu"))
    metal = json.loads(z.geo_causal_synthetic_did_summary(rows, [], "2024-04", 3, 4, backend="metal"))
    assert metal["backend_selected"] == "metal"
    for key in ("effect", "unit_weights", "placebo_estimates", "pre_synthetic_mean"):
        assert metal[key] == cpu[key], key
    assert z.geo_causal_spatial_placebos(rows, [], "2024-04", 3, 4, backend="metal") == cpu["placebo_estimates"]


def test_large_means_on_a_device_carry_single_precision():
    # 16,400 pre-period values per mean reach the device path of the metal selection.
    rows = [row(f"u{u}", f"{p:05d}", (u * 7 + p) % 11 / 3, u == 0) for u in range(2) for p in range(16402)]
    cpu = json.loads(z.geo_causal_synthetic_did_summary(rows, [], "16400", 0, 0, backend="cpu"))
    metal = json.loads(z.geo_causal_synthetic_did_summary(rows, [], "16400", 0, 0, backend="metal"))
    assert metal["pre_treated_mean"] != cpu["pre_treated_mean"]
    assert metal["pre_treated_mean"] == pytest.approx(cpu["pre_treated_mean"], rel=1e-5)
    assert metal["effect"] == pytest.approx(cpu["effect"], abs=1e-3)


INTERRUPT = """
import os, subprocess
import zandrel._native as z
rows = [(u, t, float(i + j), u == "a", {}, None, None, None) for i, u in enumerate("abcdef") for j, t in enumerate("12")]
def interrupted(call):
    subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
    try:
        call()
    except KeyboardInterrupt:
        return
    raise SystemExit("not interrupted")
interrupted(lambda: z.geo_causal_spatial_placebos(rows, [], "2", 0, 10**7))
interrupted(lambda: z.geo_causal_spatial_placebos(rows, [], "2", 0, 10**7, backend="metal"))
interrupted(lambda: z.geo_causal_design_summary(rows, [], "2", 0, 1, 10**7))
print("ok")
"""


def test_ctrl_c_stops_long_placebo_series():
    assert_prints_ok(INTERRUPT, timeout=90)


def test_representation_ridge_products_on_a_device_match_the_cpu_loosely():
    # 2,000 training rows x 3 x 3 products reach the dense-layer path of the metal selection.
    rng = np.random.default_rng(8)
    x = rng.normal(size=(3000, 2))
    y = x @ np.array([0.5, -1.5]) + 2.0 + rng.normal(scale=0.01, size=3000)
    regions = ["a", "b", "c"] * 1000
    cpu = json.loads(z.geo_causal_representation_report_value(x, y, regions, "c", backend="cpu"))
    metal = json.loads(z.geo_causal_representation_report_value(x, y, regions, "c", backend="metal"))
    assert metal["metadata"]["backend_selected"] == "metal"
    assert metal["raw_rmse"] == pytest.approx(cpu["raw_rmse"], rel=1e-3)
    assert metal["invariant_rmse"] == pytest.approx(cpu["invariant_rmse"], rel=1e-3)
    assert metal["transformed_features"] == cpu["transformed_features"]


def test_every_argument_is_converted_before_the_panel_is_checked():
    with pytest.raises(OverflowError):
        z.geo_causal_synthetic_did_summary([], [], "t2", -1, 0)
    with pytest.raises(TypeError):
        z.geo_causal_design_summary([], [], "t2", 0, 1.5, 0)
    with pytest.raises(TypeError):
        z.geo_causal_spillover_diagnostics([], [], backend=3)
