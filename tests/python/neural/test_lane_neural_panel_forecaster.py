"""LaneNeuralPanelForecaster: the constructor and its check order, the lane tables a fit derives (key
embeddings recomputed here from their definition, biases, hashed graph features), fallback pooling for lanes
that were never trained, the forecasts against the inner forecaster's quantiles, and an end-to-end check
against a NeuralPanelForecaster fitted on the frame widened by hand."""
import datetime
import inspect
import json
import math
import re

import pytest

from zandrel import _native as z

L = z.LaneNeuralPanelForecaster
START = datetime.datetime(2024, 1, 1)
DAY = datetime.timedelta(days=1)
SALTS = {"origin": 0, "destination": 0xD057, "lane": 0x1A9E}
GRAPH = ["origin_hash", "destination_hash", "direction_hash_delta", "observed_lane_mean"]


def exactly(kind, message):
    return pytest.raises(kind, match="^" + re.escape(message) + "$")


def invalid(message):
    return exactly(ValueError, "invalid input: " + message)


def frame(values_by_lane, covariates=None):
    rows, maps = [], []
    for lane, values in values_by_lane.items():
        for k, v in enumerate(values):
            rows.append((lane, (START + k * DAY).strftime("%Y-%m-%dT%H:%M:%S"), float(v)))
            maps.append(covariates(lane, k) if covariates else {})
    return z.ForecastFrame(rows, "D", row_covariates=maps if covariates else None)


def small(**kwargs):
    settings = dict(n_lags=2, n_changepoints=2, epochs=3, quantiles=[0.1, 0.9], backend="cpu", embedding_dim=2)
    settings.update(kwargs)
    return L(**settings)


def wave(level, n=12):
    return [level + (k % 4) for k in range(n)]


# Lanes into B from A (two spellings) and from F, and one lane D to E.
LANES = {"A->B": wave(1), "A:B": wave(5), "D:E": wave(9), "F:B": wave(13)}


def lane_config(model):
    return json.loads(model.metadata_json())["lane_config"]


def embedding(key, seed, kind, dim):
    """The key vector from its definition: FNV-1 order over the UTF-8 bytes, from seed ^ salt."""
    h = seed ^ SALTS[kind]
    for b in key.encode():
        h = (h * 16777619) % 2**64 ^ b
    c = float(h) + 1.0
    return [math.sin(((i + 1) * c) * 0.037) * 0.01 * 100 for i in range(dim)]


def hash_fraction(text):
    h = 1469598103934665603
    for b in text.encode():
        h = ((h ^ b) * 1099511628211) % 2**64
    return (h % 10000) / 10000


def names(dim):
    out = []
    for i in range(dim):
        out += [f"lane_origin_embedding_{i}", f"lane_destination_embedding_{i}", f"lane_embedding_{i}"]
    return out + ["lane_graph_" + g for g in GRAPH]


def records(result):
    return {(r["series_id"], r["horizon"]): r["prediction"] for r in json.loads(result.to_json())["records"]}


def quantiles(model, horizon, lanes=None):
    text = model.quantiles_json(horizon) if lanes is None else model.quantiles_json_for_lanes(horizon, lanes)
    return json.loads(text)["series"]


@pytest.fixture(scope="module")
def fitted():
    model = small()
    model.fit(frame(LANES))
    return model


# ---- the constructor


def test_signature_ends_with_the_embedding_width():
    sig = inspect.signature(L)
    assert len(sig.parameters) == 30
    assert str(sig).endswith("weight_decay=0.0, newer_sample_weight=False, backend=None, embedding_dim=8)")
    panel = str(inspect.signature(z.NeuralPanelForecaster))
    assert str(sig) == panel[:-1] + ", embedding_dim=8)"
    assert lane_config(L())["embedding_dim"] == 8


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(embedding_dim=0), ValueError, "invalid argument: embedding_dim must be positive"),
    # the width comes before the configuration's checks ...
    (dict(embedding_dim=0, epochs=0), ValueError, "invalid argument: embedding_dim must be positive"),
    (dict(embedding_dim=1, epochs=0), ValueError, "invalid argument: epochs must be positive"),
    # ... but after the names are read, and its conversion before them
    (dict(embedding_dim=0, loss="bogus"), ValueError, "unknown NeuralPanel loss bogus"),
    (dict(embedding_dim=2.0, loss="bogus"), TypeError,
     "argument 'embedding_dim': 'float' object cannot be interpreted as an integer"),
    (dict(embedding_dim=2.0), TypeError,
     "argument 'embedding_dim': 'float' object cannot be interpreted as an integer"),
    (dict(embedding_dim=-1), OverflowError, "can't convert negative int to unsigned"),
    (dict(n_lags=2.0, embedding_dim=-1), TypeError,
     "argument 'n_lags': 'float' object cannot be interpreted as an integer"),
])
def test_constructor_failures_in_their_order(kwargs, kind, message):
    with exactly(kind, message):
        L(**kwargs)


def test_an_unfitted_model_reports_which_class_must_be_fit():
    m = L()
    with invalid("NeuralPanelForecaster must be fit before predict"):
        m.predict(1)
    with invalid("forecast horizon must be positive"):
        m.predict(0)
    with invalid("LaneNeuralPanelForecaster must be fit before predict"):
        m.predict_with_known_future(1, frame({"A:B": [1.0]}))
    with invalid("forecast horizon must be positive"):
        m.predict_with_known_future(0, frame({"A:B": [1.0]}))
    for horizon, lanes in ((0, []), (1, ["A:B"])):
        with invalid("LaneNeuralPanelForecaster must be fit before predict_for_lanes"):
            m.predict_for_lanes(horizon, lanes)
    with invalid("forecast horizon must be positive"):
        m.quantiles_json_for_lanes(0, [])
    with invalid("series_ids must contain at least one lane"):
        m.quantiles_json_for_lanes(1, [])
    for call in (lambda: m.quantiles_json_for_lanes(1, ["A:B"]), lambda: m.quantiles_json(1),
                 lambda: m.components_json(1), m.history_components_json):
        with invalid("NeuralPanelForecaster must be fit before predict"):
            call()
    tables = lane_config(m)
    assert tables["generated_lane_feature_names"] == tables["static_covariates"] == []
    for key in ("fallback_index", "origin_embeddings", "destination_embeddings", "lane_embeddings", "lane_biases",
                "graph_directional_features"):
        assert tables[key] == {}
    assert tables["graph_features"] == GRAPH


def test_argument_forms_of_the_lane_methods(fitted):
    with exactly(TypeError, "argument 'series_ids': a str cannot be taken as a list"):
        fitted.predict_for_lanes(1, "A:B")
    with exactly(TypeError, "argument 'series_ids': 'int' object cannot be converted to 'PyString'"):
        fitted.quantiles_json_for_lanes(1, ["A:B", 3])
    with exactly(OverflowError, "can't convert negative int to unsigned"):
        fitted.predict_for_lanes(-1, ["A:B"])
    with exactly(TypeError, "argument 'frame': 'list' object cannot be converted to 'ForecastFrame'"):
        fitted.predict_with_known_future(1, [])
    with invalid("series_ids must contain at least one lane"):
        fitted.predict_for_lanes(3, ())
    with invalid("forecast horizon must be positive"):
        fitted.predict_for_lanes(0, [])


# ---- the lane tables


def test_tables_of_a_fit(fitted):
    t = lane_config(fitted)
    assert t["generated_lane_feature_names"] == t["static_covariates"] == names(2)
    assert t["fallback_index"]["A:B"] == ["pair:A:B", "origin_parent:A", "destination_parent:B", "origin:A",
                                          "destination:B", "global"]
    assert sorted(t["fallback_index"]) == sorted(LANES)
    # A:B and A->B name one origin and one destination, but are two lanes.
    assert sorted(t["origin_embeddings"]) == ["A", "D", "F"]
    assert sorted(t["destination_embeddings"]) == ["B", "E"]
    assert t["lane_embeddings"]["A:B"] != t["lane_embeddings"]["A->B"]
    assert t["graph_directional_features"]["A:B"]["observed_lane_mean"] == 6.5
    assert t["graph_directional_features"]["A->B"]["observed_lane_mean"] == 2.5
    for kind, table in (("origin", "origin_embeddings"), ("destination", "destination_embeddings"),
                        ("lane", "lane_embeddings")):
        for key, vector in t[table].items():
            assert vector == embedding(key, 0, kind, 2), (kind, key)
    for lane, features in t["graph_directional_features"].items():
        origin, destination = re.split(":|->", lane, maxsplit=1)
        assert features["origin_hash"] == hash_fraction(origin)
        assert features["destination_hash"] == hash_fraction(destination)
        assert features["direction_hash_delta"] == hash_fraction(origin) - hash_fraction(destination)
    # The generated names are additive future regressors of the inner model only.
    assert json.loads(fitted.metadata_json())["config"]["future_regressors"] == {n: "Additive" for n in names(2)}


def test_empty_parts_biases_and_an_unsplittable_id():
    m = small(local_l2=1.0)
    # Panel mean 20: the lane at 30 is 10 above it; the empty origin hashes the empty text.
    m.fit(frame({":B": [10.0] * 6, "A:": [30.0] * 6, "C->C": [20.0] * 6}))
    t = lane_config(m)
    assert t["lane_biases"] == {":B": -0.25, "A:": 0.25, "C->C": 0.0}
    assert t["graph_directional_features"][":B"]["origin_hash"] == 0.5603
    assert t["graph_directional_features"]["A:"]["destination_hash"] == 0.5603
    assert t["graph_directional_features"]["C->C"]["direction_hash_delta"] == 0.0
    assert t["origin_embeddings"][""] == embedding("", 0, "origin", 2)
    assert t["origin_embeddings"][""][0] == math.sin(0.037) * 0.01 * 100

    before = m.metadata_json()
    with invalid("lane neural panel expects series_id='origin:destination', got 'xyz'"):
        m.fit(frame({"A:B": wave(1), "xyz": wave(2)}))
    assert m.metadata_json() == before


def test_an_id_splits_at_its_first_colon_else_its_first_arrow():
    m = small()
    m.fit(frame({"A:B->C": wave(1), "X->Y:Z": wave(2), "P->Q->R": wave(3)}))
    t = lane_config(m)
    assert sorted(t["origin_embeddings"]) == ["A", "P", "X->Y"]
    assert sorted(t["destination_embeddings"]) == ["B->C", "Q->R", "Z"]
    assert t["fallback_index"]["X->Y:Z"][0] == "pair:X->Y:Z"


def test_the_seed_changes_every_vector_and_a_refit_repeats_them():
    frames = frame(LANES)
    a, b, c = small(seed=0), small(seed=0), small(seed=5)
    for m in (a, b, c):
        m.fit(frames)
    ta, tb, tc = lane_config(a), lane_config(b), lane_config(c)
    for table in ("origin_embeddings", "destination_embeddings", "lane_embeddings"):
        assert ta[table] == tb[table]
        for key, vector in ta[table].items():
            assert all(x != y for x, y in zip(vector, tc[table][key])), (table, key)
        kind = table.split("_")[0]
        assert all(v == embedding(k, 5, kind, 2) for k, v in tc[table].items())


def test_a_covariate_named_like_a_generated_one_is_replaced():
    m = small()
    m.fit(frame({"A:B": wave(1)}, covariates=lambda lane, k: {"lane_embedding_0": 1000.0 + k}))
    inner = json.loads(m.metadata_json())
    assert inner["static_future_covariates"]["A:B"]["lane_embedding_0"] == embedding("A:B", 0, "lane", 2)[0]


# ---- forecasts


def test_predict_adds_each_lane_bias_and_the_known_future_form_does_not(fitted):
    biases = lane_config(fitted)["lane_biases"]
    steps = quantiles(fitted, 3)
    with_bias, without = records(fitted.predict(3)), records(fitted.predict_with_known_future(3, frame(LANES)))
    assert set(with_bias) == {(lane, h) for lane in LANES for h in (1, 2, 3)}
    for (lane, h), value in with_bias.items():
        median = steps[lane][h - 1][1]  # levels 0.1, 0.5, 0.9
        assert value == median + biases[lane]
        assert without[(lane, h)] == median
    rows = json.loads(fitted.predict(1).to_json())["records"]
    assert {r["model"] for r in rows} == {"lane_neural_panel"}


def test_each_lane_forecasts_within_the_range_of_its_own_history():
    # The generated lane covariates are constant on each lane. Fitted one by one, each of them took the whole
    # lane offset and the forecasts fell to -54.05 and -5.28; fitted jointly they share it.
    history = {"A:B": [10 + 0.5 * k + math.sin(k) for k in range(40)],
               "B:C": [20 + 0.2 * k + math.cos(k) for k in range(40)]}
    model = L(n_lags=4, epochs=20, backend="cpu")
    model.fit(frame(history))
    forecast = records(model.predict(1))
    for lane, values in history.items():
        assert min(values) <= forecast[(lane, 1)] <= max(values), forecast


def test_lanes_never_trained_pool_their_donors(fitted):
    steps, biases = quantiles(fitted, 2), lane_config(fitted)["lane_biases"]

    def pooled(donors, bias):
        return [[sum(steps[d][u][k] for d in donors) / len(donors) + bias for k in range(3)] for u in range(2)]

    into_b = ["A->B", "A:B", "F:B"]
    everyone = sorted(LANES)
    mean_bias = sum(biases[d] for d in everyone) / 4
    got = quantiles(fitted, 2, ["C:B", "Q:Z", "xyz", "A:B"])
    assert list(got) == ["A:B", "C:B", "Q:Z", "xyz"]
    # Sums in donor order, as here: the same numbers to the last bit.
    assert got["C:B"] == pooled(into_b, sum(biases[d] for d in into_b) / 3)
    assert got["Q:Z"] == pooled(everyone, mean_bias)
    assert got["xyz"] == got["Q:Z"]
    # A trained lane pools with the other spelling of its pair, but keeps its own bias.
    assert got["A:B"] == pooled(["A->B", "A:B"], biases["A:B"])

    points = records(fitted.predict_for_lanes(2, ["C:B", "D:E"]))
    assert points[("C:B", 2)] == got["C:B"][1][1]
    # D:E has its pair to itself: the same forecast as predict.
    assert points[("D:E", 1)] == records(fitted.predict(2))[("D:E", 1)]


def test_a_repeated_lane_is_one_series_entry_but_a_duplicate_prediction(fitted):
    assert list(quantiles(fitted, 1, ["C:B", "C:B"])) == ["C:B"]
    with invalid("duplicate forecast prediction for series C:B, timestamp 2024-01-13 00:00:00, horizon 1, "
                 "model lane_neural_panel"):
        fitted.predict_for_lanes(1, ["C:B", "C:B"])


def test_quantiles_report_shape(fitted):
    report = json.loads(fitted.quantiles_json_for_lanes(2, ["C:B"]))
    assert report["quantile_levels"] == [0.1, 0.5, 0.9]
    assert fitted.quantiles_json_for_lanes(1, ["C:B"]).startswith('{\n  "quantile_levels": [\n')
    assert json.loads(fitted.quantiles_json(1))["series"].keys() == LANES.keys()
    assert json.loads(fitted.components_json(1)) == json.loads(fitted.components_json(1, None))
    assert len(json.loads(fitted.history_components_json())["series"]["A:B"]) == 12


def test_the_inner_model_is_a_panel_model_on_the_widened_frame(fitted):
    t = lane_config(fitted)

    def generated(lane, k):
        origin, destination = re.split(":|->", lane, maxsplit=1)
        out = {}
        for i in range(2):
            out[f"lane_origin_embedding_{i}"] = t["origin_embeddings"][origin][i]
            out[f"lane_destination_embedding_{i}"] = t["destination_embeddings"][destination][i]
            out[f"lane_embedding_{i}"] = t["lane_embeddings"][lane][i]
        for g in GRAPH:
            out["lane_graph_" + g] = t["graph_directional_features"][lane][g]
        return out

    panel = z.NeuralPanelForecaster(n_lags=2, n_changepoints=2, epochs=3, quantiles=[0.1, 0.9], backend="cpu",
                                    future_regressors={n: "additive" for n in names(2)})
    panel.fit(frame(LANES, covariates=generated))
    ours, theirs = quantiles(fitted, 4), quantiles(panel, 4)
    assert ours.keys() == theirs.keys()
    for lane in ours:
        for mine, other in zip(ours[lane], theirs[lane]):
            assert mine == pytest.approx(other, rel=1e-12, abs=1e-12)


def test_hostile_widths_are_memory_errors():
    for dim in (2**62, 2**40):
        m = small(embedding_dim=dim)
        with pytest.raises(MemoryError):
            m.fit(frame({"A:B": wave(1)}))
        assert lane_config(m)["lane_biases"] == {}


def test_ctrl_c_stops_a_fit_and_keeps_the_model():
    from isolated_run import assert_prints_ok

    script = '''
import json, os, subprocess
import zandrel._native as z
rows = [(f"o{i}:d{i % 3}", f"2024-{1 + k // 28:02d}-{1 + k % 28:02d}", float(k % 7 + i)) for i in range(8)
        for k in range(28 * 6)]
model = z.LaneNeuralPanelForecaster(n_lags=4, epochs=1_000_000, backend="cpu", embedding_dim=2)
before = model.metadata_json()
subprocess.Popen(["sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])
try:
    model.fit(z.ForecastFrame(rows, "D", allow_irregular=True))
except KeyboardInterrupt:
    assert model.metadata_json() == before
    print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=90)
