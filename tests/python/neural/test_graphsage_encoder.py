"""GraphSageEncoder: construction, seeded weights, encoding against a NumPy forward pass, training, artifacts
and the messages of every refusal."""
import inspect
import json
import pathlib

import numpy as np
import pytest

from seeded import initial_weight as weight, splitmix64
from zandrel import _native as z

E = z.GraphSageEncoder
DEFAULT_SEED = 6491827049810084062

RING = [(i, (i + 1) % 6) for i in range(6)] + [((i + 1) % 6, i) for i in range(6)]
RING_FEATURES = [[float(i), float(i % 2), 1.0 - 0.1 * i] for i in range(6)]


def model_of(encoder):
    return json.loads(encoder.to_artifact_json())["model"]


def numpy_forward(model, features, lists):
    h = np.asarray(features, dtype=np.float64)
    for layer in model["layers"]:
        i, o = layer["in_dim"], layer["out_dim"]
        ws = np.asarray(layer["self_weight"]).reshape(i, o)
        wn = np.asarray(layer["neigh_weight"]).reshape(i, o)
        mean = np.array([h[l].mean(axis=0) if l else np.zeros(i) for l in lists])
        h = np.maximum(h @ ws + mean @ wn + np.asarray(layer["bias"]), 0.0)
    return h


def neighbour_lists(n, edges, self_loop):
    lists = [sorted({t for s, t in edges if s == v} | ({v} if self_loop else set())) for v in range(n)]
    return lists


def test_defaults_and_signature():
    e = E(4)
    assert (e.hidden_dims, e.output_dim, e.input_dim) == ([16], 16, 4)
    assert (e.config_epochs, e.config_seed, e.config_add_self_loop) == (20, DEFAULT_SEED, True)
    assert (e.config_negative_samples, e.is_fitted, e.loss_curve()) == (4, False, [])
    assert e.config_learning_rate == float(np.float32(0.05)) == 0.05000000074505806
    assert e.config_l2_regularization == float(np.float32(1e-5))
    assert str(inspect.signature(E)) == (
        "(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        "seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-05, backend=None)")
    assert E(3, hidden_dims=[8, 5]).output_dim == 5


def test_initial_weights_follow_the_seeded_generator_bit_for_bit():
    seed = 11609406442174222900
    layer = model_of(E(3, hidden_dims=[16], seed=seed, backend="cpu"))["layers"][0]
    draws = splitmix64(seed, 96)
    assert [np.float32(w) for w in layer["self_weight"]] == [weight(d, 3) for d in draws[0::2]]
    assert [np.float32(w) for w in layer["neigh_weight"]] == [weight(d, 3) for d in draws[1::2]]
    assert layer["bias"] == [0.0] * 16
    bound = 0.1 / np.sqrt(3.0)
    assert max(abs(w) for w in layer["self_weight"] + layer["neigh_weight"]) <= bound
    assert model_of(E(3, hidden_dims=[16], seed=seed + 1))["layers"][0]["self_weight"] != layer["self_weight"]


@pytest.mark.parametrize("self_loop", [True, False])
def test_encode_graph_matches_a_numpy_forward_pass(self_loop):
    e = E(3, hidden_dims=[12, 8], add_self_loop=self_loop, backend="cpu")
    edges = [(0, 1), (0, 2), (2, 0), (3, 3), (4, 1), (4, 1)]
    features = [[0.5, -1.0, 2.0], [1.0, 0.0, 0.25], [-0.5, 2.0, 1.0], [3.0, 1.0, -2.0], [0.0, 0.0, 1.0]]
    got = np.array(e.encode_graph(5, edges, features))
    want = numpy_forward(model_of(e), features, neighbour_lists(5, edges, self_loop))
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-7)
    assert got.shape == (5, 8) and (got >= 0).all() and np.count_nonzero(got) >= 5


def test_edges_may_be_a_tuple_of_pairs_or_empty():
    e = E(3, hidden_dims=[4], backend="cpu")
    assert e.encode_graph(6, tuple(RING), RING_FEATURES) == e.encode_graph(6, RING, RING_FEATURES)
    assert e.encode_graph(6, [], RING_FEATURES) == e.encode_graph(6, [(v, v) for v in range(6)], RING_FEATURES)


def test_numpy_features_give_the_same_result_as_lists():
    e = E(3, hidden_dims=[4], backend="cpu")
    as_array = np.array(RING_FEATURES)
    assert e.encode_graph(6, RING, as_array) == e.encode_graph(6, RING, RING_FEATURES)
    assert e.encode(as_array.astype(np.float32)) == e.encode(RING_FEATURES)


def test_fit_returns_the_embeddings_that_encode_gives_on_the_training_lists():
    e = E(3, hidden_dims=[8, 4], epochs=5, add_self_loop=False, backend="cpu")
    five = RING_FEATURES[:5]
    edges = [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0), (1, 0)]
    fitted = e.fit(5, edges, five)
    assert e.is_fitted and len(e.loss_curve()) == 5
    assert np.array(fitted).shape == (5, 4)
    assert e.encode(five) == fitted
    assert e.encode_graph(5, edges, five) == fitted
    # Four rows do not match the five training lists: every row is encoded without neighbours.
    assert e.encode(five[:4]) == e.encode_graph(4, [], five[:4])
    assert e.encode([]) == []


def test_each_fit_starts_from_the_seeded_weights():
    first = E(3, hidden_dims=[6], epochs=4, backend="cpu")
    second = E(3, hidden_dims=[6], epochs=4, backend="cpu")
    other_edges = [(0, 2), (2, 4), (4, 0)]
    first.fit(6, other_edges, RING_FEATURES)
    assert first.fit(6, RING, RING_FEATURES) == second.fit(6, RING, RING_FEATURES)
    assert first.loss_curve() == second.loss_curve()
    assert first.to_artifact_json() == second.to_artifact_json()


def test_a_failed_fit_leaves_the_object_as_it_was():
    e = E(3, hidden_dims=[4], epochs=3, backend="cpu")
    e.fit(6, RING, RING_FEATURES)
    before = (e.loss_curve(), e.to_artifact_json(), e.encode(RING_FEATURES))
    with pytest.raises(ValueError, match="^invalid argument: node id 6 exceeds graph size 6$"):
        e.fit(6, RING + [(6, 0)], RING_FEATURES)
    with pytest.raises(ValueError, match="^invalid argument: expected 6 rows of features, got 5$"):
        e.fit(6, RING, RING_FEATURES[:5])
    assert (e.loss_curve(), e.to_artifact_json(), e.encode(RING_FEATURES)) == before


def test_an_encoder_without_layers_passes_rows_through():
    e = E(2, hidden_dims=[], epochs=3)
    assert e.output_dim == 2
    rows = [[1.5, -2.0], [0.25, 4.0]]
    assert e.encode(rows) == rows
    assert e.fit(2, [(0, 1)], rows) == rows
    assert e.loss_curve() == [0.0, 0.0, 0.0]


MESSAGES = [
    (lambda: E(0), "invalid argument: input feature dimension must be positive"),
    (lambda: E(3, hidden_dims=[8, 0]), "invalid argument: hidden_dims must contain only positive values"),
    (lambda: E(3, backend="tpu"), "invalid argument: unknown compute backend tpu; expected auto, cpu, cuda, "
                                  "directml, rocm (or hip), metal, or webgpu"),
    (lambda: E(3).fit(3, [(0, 5), (7, 1)], [[0.0] * 3] * 3), "invalid argument: node id 5 exceeds graph size 3"),
    (lambda: E(3).fit(0, [], []), "invalid argument: node_count must be positive for a homogeneous graph"),
    (lambda: E(3).encode_graph(4, [], [[0.0] * 3] * 3), "invalid argument: expected 4 rows of features, got 3"),
    (lambda: E(3).encode([[0.0] * 3, [0.0] * 2]), "invalid argument: row 1 has width 2, expected 3"),
    (lambda: E(3).fit(2, [(0, 1, 2)], [[0.0] * 3] * 2), "expected tuple of length 2, but got tuple of length 3"),
    (lambda: E(3).fit(2, [(0, 1)], [[float("nan")] * 3] * 2),
     "invalid argument: dense layer inputs must be finite and rectangular"),
]


@pytest.mark.parametrize("call,message", MESSAGES)
def test_value_errors_carry_exact_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


TYPE_ERRORS = [
    (lambda: E(3).fit(3, [[0, 1]], [[0.0] * 3] * 3), "argument 'edges'"),
    (lambda: E(3).fit(3, np.array([[0, 1]]), [[0.0] * 3] * 3), "argument 'edges'"),
    (lambda: E(3).fit(3, [(0, 1)], "abc"), "argument 'node_features'"),
    (lambda: E(3, add_self_loop=1), "argument 'add_self_loop'"),
    (lambda: E(3, epochs=None), "argument 'epochs'"),
    (lambda: E(3, hidden_dims="16"), "argument 'hidden_dims'"),
    (lambda: E(3).save_artifact_json(pathlib.Path("x.json")), "argument 'path'"),
    (lambda: E.load_artifact_json(pathlib.Path("x.json")), "argument 'path'"),
]


@pytest.mark.parametrize("call,prefix", TYPE_ERRORS)
def test_wrong_argument_types_name_the_argument(call, prefix):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value).startswith(prefix)


def test_negative_integers_overflow():
    with pytest.raises(OverflowError):
        E(-1)
    with pytest.raises(OverflowError):
        E(3, seed=1 << 64)


def test_save_and_load_keep_the_artifact_and_the_embeddings(tmp_path):
    e = E(3, hidden_dims=[8, 4], epochs=3, seed=11609406442174222900, backend="cpu")
    assert np.count_nonzero(e.fit(6, RING, RING_FEATURES)) > 12
    path = tmp_path / "encoder.json"
    assert e.save_artifact_json(str(path)) is None
    assert path.read_text() == e.to_artifact_json()
    loaded = E.load_artifact_json(str(path))
    assert type(loaded) is E
    assert loaded.to_artifact_json() == e.to_artifact_json()
    assert loaded.encode_graph(6, RING, RING_FEATURES) == e.encode_graph(6, RING, RING_FEATURES)
    for name in ["input_dim", "output_dim", "is_fitted", "hidden_dims", "config_epochs", "config_learning_rate",
                 "config_negative_samples", "config_seed", "config_add_self_loop", "config_l2_regularization"]:
        assert getattr(loaded, name) == getattr(e, name), name
    assert loaded.loss_curve() == e.loss_curve()
    # A loaded encoder has no training lists, so encode sees isolated rows.
    isolated = numpy_forward(model_of(loaded), RING_FEATURES, [[] for _ in range(6)])
    np.testing.assert_allclose(loaded.encode(RING_FEATURES), isolated, rtol=1e-5, atol=1e-8)
    assert loaded.encode(RING_FEATURES) != e.encode(RING_FEATURES)


def test_artifact_layout():
    text = E(2, hidden_dims=[1], backend="cpu").to_artifact_json()
    doc = json.loads(text)
    assert list(doc) == ["artifact_type", "artifact_version", "model"]
    assert (doc["artifact_type"], doc["artifact_version"]) == ("zandrel.neural.graphsage_encoder", 1)
    assert list(doc["model"]) == ["kind", "input_dim", "output_dim", "config", "layers", "loss_curve"]
    assert list(doc["model"]["config"]) == ["hidden_dims", "epochs", "learning_rate", "negative_samples", "seed",
                                            "add_self_loop", "l2_regularization", "backend"]
    assert list(doc["model"]["layers"][0]) == ["in_dim", "out_dim", "self_weight", "neigh_weight", "bias"]
    assert text.startswith('{\n  "artifact_type": ') and text.endswith("\n}")
    assert '"loss_curve": []' in text


def artifact_with(tmp_path, change):
    doc = json.loads(E(2, hidden_dims=[1], backend="cpu").to_artifact_json())
    change(doc)
    path = tmp_path / (change.__name__ + ".json")
    path.write_text(json.dumps(doc))
    return str(path)


def test_load_refusals(tmp_path):
    def upper(doc):
        doc["artifact_type"] = "zandrel.neural.GraphSage_Encoder"

    def version(doc):
        doc["artifact_version"] = 2

    def hetero(doc):
        doc["model"]["kind"] = "hetero"

    cases = [
        (artifact_with(tmp_path, upper), "invalid argument: unsupported artifact type zandrel.neural.GraphSage_Encoder"),
        (artifact_with(tmp_path, version), "invalid argument: unsupported artifact version 2"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as info:
            E.load_artifact_json(path)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^json error: missing field `relation_weights`"):
        E.load_artifact_json(artifact_with(tmp_path, hetero))

    node2vec = tmp_path / "node2vec.json"
    node2vec.write_text(json.dumps({"artifact_type": "zandrel.neural.node2vec_encoder", "artifact_version": 1,
                                    "node_count": 2, "dim": 2, "embeddings": [[0.0, 1.0], [1.0, 0.0]]}))
    with pytest.raises(ValueError, match="^json error: missing field `model`"):
        E.load_artifact_json(str(node2vec))
    with pytest.raises(ValueError, match=r"^io error: No such file or directory \(os error 2\)$"):
        E.load_artifact_json(str(tmp_path / "missing.json"))
    with pytest.raises(ValueError, match="^io error: "):
        E(2).save_artifact_json(str(tmp_path / "no-dir" / "a.json"))
    assert not (tmp_path / "no-dir").exists()


def test_default_backend_agrees_with_the_cpu_within_single_precision():
    rng = np.random.default_rng(4)
    n, width = 200, 100
    features = rng.normal(size=(n, width))
    edges = [(int(a), int(b)) for a, b in rng.integers(0, n, size=(1500, 2))]
    results = []
    for backend in ["cpu", None]:
        e = E(width, hidden_dims=[128, 16], epochs=2, backend=backend)
        results.append((np.array(e.fit(n, edges, features)), e.loss_curve()))
    np.testing.assert_allclose(results[1][0], results[0][0], rtol=1e-3, atol=1e-5)
    np.testing.assert_allclose(results[1][1], results[0][1], rtol=1e-4)


def cosine(a, b):
    return float(a @ b / (np.linalg.norm(a) * np.linalg.norm(b) + 1e-12))


def test_training_separates_two_cliques_joined_by_one_edge():
    size = 20
    edges = [(a, b) for c in range(2) for a in range(c * size, (c + 1) * size)
             for b in range(c * size, (c + 1) * size) if a != b]
    edges += [(size - 1, size), (size, size - 1)]
    rng = np.random.default_rng(0)
    features = rng.normal(size=(2 * size, 8))
    e = E(8, hidden_dims=[16], epochs=30, learning_rate=0.1, backend="cpu")
    emb = np.array(e.fit(2 * size, edges, features))
    within, across = [], []
    for a in range(2 * size):
        for b in range(a + 1, 2 * size):
            (within if (a < size) == (b < size) else across).append(cosine(emb[a], emb[b]))
    assert np.mean(within) > np.mean(across)
    curve = e.loss_curve()
    assert len(curve) == 30 and curve[-1] < curve[0]


HUGE = [
    (lambda: E(2**40), 2**40 * 16, 4),
    (lambda: E(3, hidden_dims=[2**62]), 3 * 2**62, 4),
    (lambda: E(3).fit(2**62, [], []), 2**63, 8),
    (lambda: E(2, hidden_dims=[], epochs=2**62).fit(1, [], [[1.0, 2.0]]), 2**62, 4),
]


@pytest.mark.parametrize("call,count,size", HUGE)
def test_sizes_no_machine_can_hold_are_memory_errors(call, count, size):
    with pytest.raises(MemoryError) as info:
        call()
    assert str(info.value) == f"cannot allocate {count} elements of {size} bytes: more than the memory of this machine"


def test_ctrl_c_stops_training_between_epochs_and_keeps_the_encoder():
    from isolated_run import assert_prints_ok
    code = """
import os, subprocess
import zandrel._native as z
ring = [(i, (i + 1) % 50) for i in range(50)]
rows = [[float(i % 3), 1.0] for i in range(50)]
e = z.GraphSageEncoder(2, hidden_dims=[8], epochs=3, backend="cpu")
e.fit(50, ring, rows)
before = e.to_artifact_json()
long_run = z.GraphSageEncoder(2, hidden_dims=[8], epochs=10**12, backend="cpu")
subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    long_run.fit(50, ring, rows)
    raise SystemExit("not interrupted")
except KeyboardInterrupt:
    pass
assert not long_run.is_fitted and long_run.loss_curve() == []
assert e.to_artifact_json() == before
print("ok")
"""
    assert_prints_ok(code, timeout=90)
