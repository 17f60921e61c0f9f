"""PaperGraphTransformerForecaster: construction checks, recursive prediction and what is built on it, the
model texts and files, the reports, and the shard-training methods (round files, reduction, warm start, and
the same rounds run serially, on a process pool and on a Dask cluster)."""

import importlib
import json
import math
import os
import pathlib
import struct
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

from zandrel import _native as n

Forecaster = n.PaperGraphTransformerForecaster
GraphTemporalFrame = n.GraphTemporalFrame
PREFIX = "invalid graph temporal frame: "
SMALL = dict(lookback=4, hidden_size=4, attention_heads=2, recent_window=4, periodicity=8, epochs=2, batch_size=8,
             backend="cpu")
IDENTITY = json.dumps({"backbone_id": "b", "equipment_category": "e", "target_unit": "u",
                       "node_registry_fingerprint": "shard-a", "graph_cutoff": "c",
                       "shard_policy_fingerprint": "p", "epoch": 1})

# Four nodes: node 0 sends three weight-2 edges, the others one edge each.
INDPTR = [0, 3, 4, 5, 6]
INDICES = [1, 2, 3, 0, 3, 0]
DATA = [2.0, 2.0, 2.0, 1.0, 0.5, 1.5]


def series(steps, nodes=4):
    t = np.arange(steps, dtype=float)
    return np.ascontiguousarray(np.stack([5.0 + 2.0 * np.sin(2 * np.pi * (t + k) / 8.0) + 0.5 * k
                                          for k in range(nodes)], axis=1))


def make_frame(steps=30, horizon=3, **extra):
    return GraphTemporalFrame.from_numpy([f"n{k}" for k in range(4)], list(range(steps)), series(steps), INDPTR,
                                         INDICES, DATA, horizon, "H", **extra)


@pytest.fixture(scope="module")
def fitted():
    model = Forecaster("gated_graph_temporal", **SMALL)
    model.fit(make_frame())
    return model


def message(excinfo):
    return str(excinfo.value)


# ---- construction -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, text", [
    (dict(profile="heterogeneous_mo_e"), "unknown graph transformer profile heterogeneous_mo_e"),
    (dict(profile="Gated_graph_temporal"), "unknown graph transformer profile Gated_graph_temporal"),
    (dict(profile="gated_graph_temporal", hidden_size=16, attention_heads=5), None),
    (dict(profile="gated_graph_temporal", hidden_size=16, attention_heads=32), None),
    (dict(profile="gated_graph_temporal", lookback=1), None),
    (dict(profile="gated_graph_temporal", batch_size=33), None),
    (dict(profile="gated_graph_temporal", batch_size=0), None),
    (dict(profile="gated_graph_temporal", weight_decay=-1e-300), None),
    (dict(profile="gated_graph_temporal", learning_rate=0.0), None),
    (dict(profile="gated_graph_temporal", learning_rate=math.inf), None),
    (dict(profile="long_short_fusion", lookback=2), None),
])
def test_constructor_refuses_broken_rules(kwargs, text):
    with pytest.raises(ValueError) as excinfo:
        Forecaster(**kwargs)
    assert message(excinfo) == (text or PREFIX + "invalid paper graph transformer configuration")


@pytest.mark.parametrize("kwargs", [
    dict(batch_size=32), dict(weight_decay=-0.0), dict(weight_decay=0.0), dict(lookback=2),
])
@pytest.mark.parametrize("profile", ["heterogeneous_moe", "efficient_high_order", "gated_graph_temporal",
                                     "spatial_shift_graphon_moe"])
def test_constructor_accepts_the_edges_of_the_rules(profile, kwargs):
    model = Forecaster(profile, **kwargs)
    assert model.backend() == "cpu"


def test_constructor_refuses_an_unknown_backend_and_wrong_types():
    with pytest.raises(ValueError, match="^invalid compute backend: "):
        Forecaster("gated_graph_temporal", backend="nonsense")
    with pytest.raises(OverflowError):
        Forecaster("gated_graph_temporal", lookback=-1)
    with pytest.raises(TypeError):
        Forecaster("gated_graph_temporal", lookback="12")
    with pytest.raises(TypeError):
        Forecaster(3)


def test_architecture_before_fit_names_the_graphon_experts():
    summary = json.loads(Forecaster("spatial_shift_graphon_moe", experts=6).architecture_json())
    assert summary["profile"] == "spatial_shift_graphon_mo_e"
    assert summary["graphon_expert_count"] == 6
    assert summary["trainable_forecast_head"] is False
    assert summary["direct_multi_horizon"] is True
    fusion = json.loads(Forecaster("long_short_fusion", backend="cpu").architecture_json())
    assert len(fusion["components"]) == 13


# ---- prediction -------------------------------------------------------------------------------------------

def test_unfitted_prediction_reports_horizon_first_then_the_missing_fit():
    model = Forecaster("gated_graph_temporal", **SMALL)
    for method in (model.predict, model.predict_median, model.predict_owned):
        with pytest.raises(ValueError) as excinfo:
            method(0)
        assert message(excinfo) == PREFIX + "prediction horizon must be positive"
        with pytest.raises(ValueError) as excinfo:
            method(1)
        assert message(excinfo) == "model must be fit before prediction"
    for call in (model.historical_fits, model.parameter_inventory_json, model.edge_diagnostics_json,
                 model.memory_telemetry_json, lambda: model.score([[1.0] * 4])):
        with pytest.raises(ValueError, match="^model must be fit before prediction$"):
            call()


def test_predict_runs_blocks_of_the_fitted_horizon(fitted):
    rows = fitted.predict(7)
    assert len(rows) == 7 and all(len(row) == 4 and all(math.isfinite(v) for v in row) for row in rows)
    # Three passes of three rows: the first six rows do not depend on how far the forecast goes.
    assert fitted.predict(6) == rows[:6]
    assert fitted.predict(3) == rows[:3]
    assert fitted.predict_median(7) == rows
    assert fitted.predict_owned(7) == rows


def test_predict_owned_keeps_the_owned_columns_in_node_order():
    model = Forecaster("gated_graph_temporal", **SMALL)
    model.fit(make_frame(owner_mask=[False, True, False, True]))
    full = model.predict(4)
    assert model.predict_owned(4) == [[row[1], row[3]] for row in full]
    text = json.loads(model.to_json())
    text["owner_mask"] = []
    with pytest.raises(ValueError):
        Forecaster.from_json(json.dumps(text))  # the artifact check refuses it on reading


def test_score_is_the_rmse_of_the_forecast(fitted):
    actual = series(40)[30:33].tolist()
    expected = math.sqrt(np.mean((np.array(fitted.predict(3)) - np.array(actual)) ** 2))
    assert fitted.score(actual) == pytest.approx(expected, rel=1e-12)
    with pytest.raises(ValueError) as excinfo:
        fitted.score([])
    assert message(excinfo) == PREFIX + "actual horizon cannot be empty"
    with pytest.raises(ValueError) as excinfo:
        fitted.score([actual[0], actual[1][:3]])
    assert message(excinfo) == PREFIX + "prediction and actual rows must have the same width"
    with pytest.raises(TypeError):
        fitted.score("1.0")


def test_an_unholdable_forecast_is_a_memory_error(fitted):
    with pytest.raises(MemoryError):
        fitted.predict(2**63)


def test_historical_fits_start_at_the_lookback(fitted):
    start, rows = fitted.historical_fits()
    assert start == 4
    assert len(rows) == 30 - 4
    assert all(len(row) == 4 for row in rows)


def test_a_stored_history_shorter_than_the_lookback_fails_cleanly(fitted):
    record = json.loads(fitted.to_json())
    record["history"] = record["history"][:3]
    model = Forecaster.from_json(json.dumps(record))
    with pytest.raises(ValueError) as excinfo:
        model.predict(2)
    assert message(excinfo).startswith(PREFIX + "paper graph-transformer artifact cannot forecast")
    assert model.historical_fits() == (4, [])
    record["history"] = json.loads(fitted.to_json())["history"][:4]
    model = Forecaster.from_json(json.dumps(record))
    assert len(model.predict(2)) == 2
    assert model.historical_fits() == (4, [])


def test_a_stored_model_that_breaks_a_construction_rule_cannot_forecast(fitted):
    record = json.loads(fitted.to_json())
    record["config"]["batch_size"] = 40
    model = Forecaster.from_json(json.dumps(record))
    for call in (lambda: model.predict(1), model.historical_fits):
        with pytest.raises(ValueError) as excinfo:
            call()
        assert message(excinfo) == PREFIX + "invalid paper graph transformer configuration"


# ---- conformal bands --------------------------------------------------------------------------------------

def test_conformal_bands_widen_the_forecast_by_the_order_statistic(fitted):
    rng = np.random.default_rng(3)
    median = rng.normal(size=(9, 2, 4))
    actual = median + rng.normal(scale=[[[0.1], [2.0]]], size=(9, 2, 4))
    bands = json.loads(fitted.predict_conformal_json(2, actual.tolist(), median.tolist(), alpha=0.2))
    forecast = np.array(fitted.predict(2))
    for h in range(2):
        residuals = np.sort(np.abs(actual[:, h, :] - median[:, h, :]).ravel())
        k = math.ceil((36 + 1) * (1 - 0.2))
        radius = residuals[min(35, max(k, 1) - 1)]
        assert bands["radius_by_horizon"][h] == radius
        assert bands["calibration_coverage_by_horizon"][h] == np.mean(residuals <= radius)
        assert bands["calibration_count_by_horizon"][h] == 36
        assert bands["lower"][h] == (forecast[h] - radius).tolist()
        assert bands["upper"][h] == (forecast[h] + radius).tolist()
    assert bands["median"] == forecast.tolist()
    assert list(bands) == ["lower", "median", "upper", "radius_by_horizon", "calibration_coverage_by_horizon",
                           "calibration_count_by_horizon"]


def test_conformal_default_alpha_with_nine_origins_takes_the_largest_residual(fitted):
    median = np.zeros((9, 1, 4))
    actual = np.arange(36.0).reshape(9, 1, 4)
    bands = json.loads(fitted.predict_conformal_json(1, actual.tolist(), median.tolist()))
    # 36 residuals: k = ceil(37 * 0.9) = 34, the 34th smallest.
    assert bands["radius_by_horizon"] == [33.0]
    assert bands["calibration_coverage_by_horizon"] == [34 / 36]


@pytest.mark.parametrize("actual, median, alpha, text", [
    ([[[1.0] * 4]], [[[1.0] * 4]], 1.0, "conformal calibration requires matching non-empty held-out actual and "
                                        "median arrays with alpha in (0, 1)"),
    ([[[1.0] * 4]], [[[1.0] * 4]], math.nan, "conformal calibration requires matching non-empty held-out actual "
                                             "and median arrays with alpha in (0, 1)"),
    ([], [], 0.1, "conformal calibration requires matching non-empty held-out actual and median arrays with "
                  "alpha in (0, 1)"),
    ([[[1.0] * 4]], [[[1.0] * 3]], 0.1, "calibration arrays must have shape [origins, forecast_horizon, nodes]"),
    ([[[1.0] * 4]], [[[1.0] * 4, [1.0] * 4]], 0.1,
     "calibration arrays must have shape [origins, forecast_horizon, nodes]"),
    ([[[1.0, 2.0, math.inf, 1.0]]], [[[1.0] * 4]], 0.1, "calibration actual and median values must be finite"),
])
def test_conformal_refusals(fitted, actual, median, alpha, text):
    with pytest.raises(ValueError) as excinfo:
        fitted.predict_conformal_json(1, actual, median, alpha)
    assert message(excinfo) == PREFIX + text


# ---- texts and files --------------------------------------------------------------------------------------

def test_text_and_file_round_trips_keep_the_model(fitted, tmp_path):
    text = fitted.to_json()
    again = Forecaster.from_json(text)
    assert again.to_json() == text
    assert list(json.loads(text)) == ["config", "node_ids", "frequency", "horizon", "adjacency",
                                      "trainable_state", "history", "history_time_features", "covariate_roles",
                                      "owner_mask", "fit_activation_tape_bytes", "fit_frozen_patch_cache_bytes",
                                      "target_mean", "target_scale"]
    path = tmp_path / "model.json"
    fitted.save(path)
    loaded = Forecaster.load(str(path))
    assert type(loaded) is Forecaster
    assert loaded.predict(5) == fitted.predict(5)
    assert loaded.historical_fits() == fitted.historical_fits()
    with pytest.raises(ValueError, match="^io error: "):
        Forecaster.load(tmp_path / "missing.json")
    with pytest.raises(ValueError, match="^serialization error: "):
        Forecaster.from_json("{")


def test_unfitted_model_round_trips_as_text():
    model = Forecaster("efficient_high_order", experts=3)
    assert Forecaster.from_json(model.to_json()).to_json() == model.to_json()


def test_a_failed_fit_changes_nothing(fitted):
    model = Forecaster.from_json(fitted.to_json())
    before = model.to_json()
    with pytest.raises(ValueError) as excinfo:
        model.fit(make_frame(steps=6))
    assert message(excinfo) == PREFIX + "target length must exceed lookback plus horizon"
    assert model.to_json() == before


def test_checkpointed_fit_trains_like_a_plain_fit(tmp_path):
    plain = Forecaster("gated_graph_temporal", **SMALL)
    plain.fit(make_frame())
    checkpointed = Forecaster("gated_graph_temporal", **SMALL)
    checkpointed.fit_checkpointed(make_frame(), tmp_path / "run.ckpt")
    assert (tmp_path / "run.ckpt").exists()
    assert checkpointed.predict(3) == plain.predict(3)
    other = Forecaster("gated_graph_temporal", **SMALL)
    other.fit(make_frame(), checkpoint_path=str(tmp_path / "other.ckpt"))
    assert other.predict(3) == plain.predict(3)


# ---- reports ----------------------------------------------------------------------------------------------

M64 = (1 << 64) - 1


def siphash13(data):
    """SipHash-1-3 with both keys zero, written from the published description."""
    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & M64
    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & M64; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M64; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M64; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M64; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)
    size = len(data)
    blocks = [struct.unpack("<Q", data[i:i + 8])[0] for i in range(0, size - size % 8, 8)]
    blocks.append(struct.unpack("<Q", data[size - size % 8:] + b"\0" * (7 - size % 8) + bytes([size & 0xFF]))[0])
    for m in blocks:
        v[3] ^= m
        sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def segment_hash(values):
    return f"{siphash13(struct.pack(f'<{len(values)}d', *values)):016x}"


def test_parameter_inventory_partitions_the_parameters_with_their_hashes(fitted):
    rows = json.loads(fitted.parameter_inventory_json())
    parameters = json.loads(fitted.to_json())["trainable_state"]["parameters"]
    names = [row["name"] for row in rows]
    assert names[:5] == ["input_time", "attention", "routing_temporal", "periodic_fusion", "decoder"]
    assert names[5:] == [f"local_{i}" for i in range(len(rows) - 5)]
    for row in rows:
        assert row["ownership"] == row["optimizer_ownership"] == ("local" if row["name"] in names[5:] else "shared")
        assert row["node_count_dependent"] == (row["name"] in names[5:])
        assert row["byte_size"] == 8 * row["shape"][0]
    # Walking the vector from the start, each next stretch is exactly one segment, named by its hash.
    remaining, cursor = list(rows), 0
    while remaining:
        match = [r for r in remaining if r["hash"] == segment_hash(parameters[cursor:cursor + r["shape"][0]])]
        assert match, f"no segment starts at {cursor}"
        remaining.remove(match[0])
        cursor += match[0]["shape"][0]
    assert cursor == len(parameters)


def test_inventory_hash_follows_the_sign_of_a_value(fitted):
    record = json.loads(fitted.to_json())
    first = json.loads(fitted.parameter_inventory_json())
    parameters = record["trainable_state"]["parameters"]
    parameters[-1] = -parameters[-1]
    changed = json.loads(Forecaster.from_json(json.dumps(record)).parameter_inventory_json())
    assert sum(a["hash"] != b["hash"] for a, b in zip(first, changed)) == 1
    record["trainable_state"]["parameters"] = [0.0] * len(parameters)
    zeros = json.loads(Forecaster.from_json(json.dumps(record)).parameter_inventory_json())
    record["trainable_state"]["parameters"][-1] = -0.0
    signed = json.loads(Forecaster.from_json(json.dumps(record)).parameter_inventory_json())
    assert sum(a["hash"] != b["hash"] for a, b in zip(zeros, signed)) == 1


def test_edge_diagnostics_of_the_owned_rows():
    model = Forecaster("gated_graph_temporal", **SMALL)
    model.fit(make_frame(owner_mask=[True, False, True, False]))
    rows = json.loads(model.edge_diagnostics_json())
    assert [(r["target"], r["source"]) for r in rows] == [(0, 1), (0, 2), (0, 3), (2, 3)]
    assert list(rows[0]) == ["source", "target", "structural_prior", "forward_diffusion", "backward_diffusion",
                             "learned_adaptive_contribution", "normalized_attention", "horizon_sensitivity"]
    # The stored graph is row-normalised: node 0's three weight-2 edges weigh 1/3 each.
    for r in rows[:3]:
        assert r["structural_prior"] == pytest.approx(1 / 3)
        assert r["forward_diffusion"] == pytest.approx(2 / 6)
        assert r["learned_adaptive_contribution"] >= 0.0
        assert len(r["horizon_sensitivity"]) == 3
    assert sum(r["normalized_attention"] for r in rows[:3]) == pytest.approx(1.0)
    # Column 3 is reached from row 0 (1/3) and row 2 (1.0): backward diffusion (1/3) / (4/3).
    assert rows[2]["backward_diffusion"] == pytest.approx(0.25)
    assert rows[3]["forward_diffusion"] == 1.0
    assert all(r["horizon_sensitivity"] == rows[0]["horizon_sensitivity"] for r in rows)


def test_memory_telemetry_adds_up(fitted):
    t = json.loads(fitted.memory_telemetry_json())
    parameters = len(json.loads(fitted.to_json())["trainable_state"]["parameters"])
    assert t["parameter_bytes"] == 8 * parameters
    assert t["optimizer_moment_bytes"] == 16 * parameters
    assert t["prediction_buffer_bytes"] == 8 * 3 * 4
    assert t["graph_diffusion_workspace_bytes"] == 8 * len(INDICES)
    assert t["total_accounted_bytes"] == sum(v for k, v in t.items() if k != "total_accounted_bytes")


# ---- shard training ---------------------------------------------------------------------------------------

def shard_round(tmp_path, checkpoint="round.ckpt", **kwargs):
    model = Forecaster("gated_graph_temporal", **SMALL)
    record = model.fit_shard_round(make_frame(), tmp_path / "shared.json", tmp_path / checkpoint, IDENTITY,
                                   **kwargs)
    return model, record


def test_a_first_round_without_a_shared_file_has_base_hash_zero(tmp_path):
    model, text = shard_round(tmp_path, objective_weight=2.0)
    record = json.loads(text)
    assert list(record) == ["version", "shard_id", "objective_weight", "base_shared_hash", "shared"]
    assert (record["version"], record["shard_id"], record["objective_weight"], record["base_shared_hash"]) == (
        1, "shard-a", 2.0, 0)
    assert [s["name"] for s in record["shared"]["segments"]] == ["input_time", "attention", "routing_temporal",
                                                               "periodic_fusion", "decoder"]
    assert not (tmp_path / "shared.json").exists()
    assert len(model.predict(2)) == 2


@pytest.mark.parametrize("kwargs, text", [
    (dict(objective_weight=-1.0, normalization_mean=0.0), "normalization_mean and normalization_scale must be "
                                                          "supplied together"),
    (dict(objective_weight=1.0, normalization_scale=2.0), "normalization_mean and normalization_scale must be "
                                                          "supplied together"),
    (dict(objective_weight=0.0), PREFIX + "LSTTN shard round objective weight must be finite and positive"),
    (dict(objective_weight=math.nan), PREFIX + "LSTTN shard round objective weight must be finite and positive"),
    (dict(objective_weight=1.0, phase="Supervised"), PREFIX + "unknown LSTTN shard training phase Supervised"),
])
def test_shard_round_refusals_leave_the_model_unfitted(tmp_path, kwargs, text):
    model = Forecaster("gated_graph_temporal", **SMALL)
    before = model.to_json()
    with pytest.raises(ValueError) as excinfo:
        model.fit_shard_round(make_frame(), tmp_path / "shared.json", tmp_path / "c.ckpt", IDENTITY, **kwargs)
    assert message(excinfo) == text
    assert model.to_json() == before
    assert not (tmp_path / "c.ckpt").exists()


def test_a_shard_round_reads_its_shared_file_and_records_its_hash(tmp_path):
    _, first = shard_round(tmp_path, objective_weight=1.0)
    shared = Forecaster.reduce_shard_rounds([first], 0)
    assert json.loads(shared) == json.loads(first)["shared"]  # one round: weight / W = 1
    (tmp_path / "shared.json").write_text(shared)
    _, second = shard_round(tmp_path, "second.ckpt", objective_weight=1.0)
    base = json.loads(second)["base_shared_hash"]
    assert base == siphash13(struct.pack("<Q", len(shared.encode())) + shared.encode())
    with pytest.raises(ValueError) as excinfo:
        Forecaster.reduce_shard_rounds([second], base + 1)
    assert message(excinfo) == PREFIX + "LSTTN shared rounds do not share a valid frozen base"


def test_a_directory_at_the_shared_path_is_an_io_error(tmp_path):
    (tmp_path / "shared.json").mkdir()
    with pytest.raises(ValueError, match="^io error: "):
        shard_round(tmp_path, objective_weight=1.0)


def with_values(record, shard_id, weight, value):
    record = json.loads(record)
    record["shard_id"], record["objective_weight"] = shard_id, weight
    for segment in record["shared"]["segments"]:
        for key in ("parameters", "first_moment", "second_moment"):
            segment[key] = [value] * len(segment[key])
    return json.dumps(record)


def test_reduction_takes_the_weighted_mean_in_any_order(tmp_path):
    _, record = shard_round(tmp_path, objective_weight=1.0)
    a, b = with_values(record, "a", 1.0, 0.0), with_values(record, "b", 3.0, 4.0)
    forward = Forecaster.reduce_shard_rounds([a, b], 0)
    assert Forecaster.reduce_shard_rounds([b, a], 0) == forward
    for segment in json.loads(forward)["segments"]:
        assert set(segment["parameters"]) == set(segment["first_moment"]) == {3.0}
    with pytest.raises(ValueError) as excinfo:
        Forecaster.reduce_shard_rounds([a, with_values(record, "a", 3.0, 4.0)], 0)
    assert message(excinfo) == PREFIX + "LSTTN shared round contains duplicate shard identities"
    with pytest.raises(ValueError) as excinfo:
        Forecaster.reduce_shard_rounds([], 0)
    assert message(excinfo) == PREFIX + "LSTTN shared round reduction requires at least one round"
    with pytest.raises(TypeError):
        Forecaster.reduce_shard_rounds(a, 0)


def test_shard_pair_files_are_checked_against_their_manifest(tmp_path):
    model, _ = shard_round(tmp_path, objective_weight=1.0)
    local, shared, manifest = tmp_path / "pair" / "local.json", tmp_path / "pair" / "shared.json", \
        tmp_path / "pair" / "manifest.json"
    model.save_shard_pair(local, shared, manifest)
    assert sorted(os.listdir(tmp_path / "pair")) == ["local.json", "manifest.json", "shared.json"]
    loaded = Forecaster.load_shard_pair(local, shared, manifest)
    assert loaded.predict(4) == model.predict(4)
    assert json.loads(loaded.parameter_inventory_json()) == json.loads(model.parameter_inventory_json())

    original = local.read_bytes()
    index = original.index(b'"history":[[') + len(b'"history":[[')
    while not original[index:index + 1].isdigit():
        index += 1
    digit = original[index:index + 1]
    changed = original[:index] + (b"7" if digit != b"7" else b"8") + original[index + 1:]
    assert digit.isdigit()
    local.write_bytes(changed)
    with pytest.raises(ValueError) as excinfo:
        Forecaster.load_shard_pair(local, shared, manifest)
    assert message(excinfo) == PREFIX + "LSTTN shard pair is incomplete or does not match its commit manifest"
    assert len(Forecaster.load_shard(local, shared).predict(1)) == 1  # no manifest, no check
    local.write_bytes(original)
    shared.unlink()
    with pytest.raises(ValueError, match="^io error: "):
        Forecaster.load_shard_pair(local, shared, manifest)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def test_loading_a_shard_takes_the_target_statistics_of_the_shared_state(tmp_path):
    model, _ = shard_round(tmp_path, objective_weight=1.0)
    local, shared, manifest = tmp_path / "local.json", tmp_path / "shared.json", tmp_path / "manifest.json"
    model.save_shard_pair(local, shared, manifest)
    stored = json.loads(model.to_json())
    # The network forecasts in normalised units; the statistics only turn them into the target's.
    normalised = (np.array(model.predict(4)) - stored["target_mean"]) / stored["target_scale"]
    assert (stored["target_mean"], stored["target_scale"]) != (123.5, 4.25)

    # The shared file as a reduction that moved the statistics leaves it, committed anew.
    moved = json.loads(shared.read_text())
    moved["target_mean"], moved["target_scale"] = 123.5, 4.25
    text = compact(moved).encode()
    shared.write_bytes(text)
    commit = json.loads(manifest.read_text())
    commit["shared_hash"] = siphash13(struct.pack("<Q", len(text)) + text)
    manifest.write_text(compact(commit))

    for loaded in (Forecaster.load_shard(local, shared), Forecaster.load_shard_pair(local, shared, manifest)):
        state = json.loads(loaded.to_json())
        assert (state["target_mean"], state["target_scale"]) == (123.5, 4.25)
        assert state["trainable_state"]["target_scale"] == 4.25
        assert state["trainable_state"]["normalized_zero"] == -123.5 / 4.25
        np.testing.assert_allclose(loaded.predict(4), normalised * 4.25 + 123.5, rtol=1e-12, atol=0)


def test_a_failed_shard_load_changes_nothing(tmp_path):
    model, _ = shard_round(tmp_path, objective_weight=1.0)
    local, shared, manifest = tmp_path / "local.json", tmp_path / "shared.json", tmp_path / "manifest.json"
    model.save_shard_pair(local, shared, manifest)
    before = model.to_json()
    other = json.loads(shared.read_text())
    other["target_mean"], other["hidden"] = 123.5, other["hidden"] + 1
    (tmp_path / "other.json").write_text(compact(other))
    with pytest.raises(ValueError) as excinfo:
        model.load_shard(local, tmp_path / "other.json")  # called through the instance, which stays as it was
    assert message(excinfo) == PREFIX + "shared LSTTN state is incompatible with the shard architecture"
    shared.write_text(compact(other))
    with pytest.raises(ValueError) as excinfo:
        model.load_shard_pair(local, shared, manifest)
    assert message(excinfo) == PREFIX + "LSTTN shard pair is incomplete or does not match its commit manifest"
    assert model.to_json() == before


def test_save_local_keeps_only_the_local_ranges(tmp_path):
    model, record = shard_round(tmp_path, objective_weight=1.0)
    model.save_local(tmp_path / "local.json")
    state = json.loads((tmp_path / "local.json").read_text())["trainable_state"]
    inventory = json.loads(model.parameter_inventory_json())
    assert len(state["parameters"]) == sum(r["shape"][0] for r in inventory if r["ownership"] == "local")
    (tmp_path / "shared.json").write_text(json.dumps(json.loads(record)["shared"], separators=(",", ":")))
    assert Forecaster.load_shard(tmp_path / "local.json", tmp_path / "shared.json").predict(3) == model.predict(3)
    with pytest.raises(ValueError, match="^model must be fit before prediction$"):
        Forecaster("gated_graph_temporal").save_local(tmp_path / "none.json")


def test_warm_start_checks_the_policy_and_keeps_the_parameters(tmp_path):
    model, _ = shard_round(tmp_path, objective_weight=1.0)
    hashes = model.parameter_inventory_json()
    other = json.loads(IDENTITY)
    other["target_unit"] = "another"
    before = model.to_json()
    with pytest.raises(ValueError) as excinfo:
        model.prepare_shard_warm_start(json.dumps(other))
    assert message(excinfo) == PREFIX + "LSTTN warm start rejects an objective or node-policy mismatch"
    assert model.to_json() == before
    with pytest.raises(ValueError, match="^" + PREFIX + "invalid LSTTN shard identity: "):
        model.prepare_shard_warm_start("{}")
    model.prepare_shard_warm_start(IDENTITY)
    assert model.parameter_inventory_json() == hashes
    state = json.loads(model.to_json())["trainable_state"]
    assert set(state["first_moment"]) == set(state["second_moment"]) == {0.0}
    plain = Forecaster("gated_graph_temporal", **SMALL)
    plain.fit(make_frame())
    with pytest.raises(ValueError, match="LSTTN warm start rejects"):
        plain.prepare_shard_warm_start(IDENTITY)  # a fit without identity records no policy


def load_example(monkeypatch):
    # Imported by name, so that worker processes (which get this sys.path) can unpickle its functions.
    monkeypatch.syspath_prepend(str(pathlib.Path(__file__).resolve().parents[3] / "examples"))
    return importlib.import_module("shard_training")


def test_serial_pool_and_dask_rounds_give_the_same_shared_state(tmp_path, monkeypatch):
    example = load_example(monkeypatch)
    serial = example.run(lambda tasks: [example.train_shard(t) for t in tasks], str(tmp_path / "serial"))
    with ProcessPoolExecutor(max_workers=2) as pool:
        pooled = example.run(lambda tasks: list(pool.map(example.train_shard, tasks)), str(tmp_path / "pool"))
    assert pooled == serial
    state = json.loads(serial)
    assert state["version"] == 2 and len(state["segments"]) == 5
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        pytest.skip("dask.distributed is not installed")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        dasked = example.run(lambda tasks: client.gather(client.map(example.train_shard, tasks, pure=False)),
                             str(tmp_path / "dask"))
    assert dasked == serial
