"""HeteroGraphSageEncoder: construction, seeded weights, encoding and training against a NumPy model of the
relation-aware encoder, artifacts and the messages of every refusal."""
import inspect
import json
import math

import numpy as np
import pytest

from seeded import GAMMA, MASK, initial_weight as weight, mix, splitmix64
from zandrel import _native as z

E = z.HeteroGraphSageEncoder
DEFAULT_SEED = 944113506060168831
INVALID = "invalid argument: "
EDGES = [(0, 1, 0), (0, 1, 0), (0, 2, 1), (2, 0, 1), (3, 4, 0), (4, 3, 1), (1, 4, 1), (2, 2, 0)]
FEATURES = [[1.0, 0.5, -0.25], [0.0, 1.0, 0.5], [0.75, -0.5, 1.0], [0.25, 0.25, 0.25], [-1.0, 0.5, 2.0]]


def model_of(encoder):
    return json.loads(encoder.to_artifact_json())["model"]


def relation_lists(n, relation_count, edges):
    return [[sorted({t for s, t, r in edges if s == v and r == q}) for q in range(relation_count)] for v in range(n)]


def numpy_layers(model):
    out = []
    for layer in model["layers"]:
        i, o = layer["in_dim"], layer["out_dim"]
        out.append({"ws": np.asarray(layer["self_weight"], np.float64).reshape(i, o),
                    "wr": [np.asarray(w, np.float64).reshape(i, o) for w in layer["relation_weights"]],
                    "b": np.asarray(layer["bias"], np.float64)})
    return out


def numpy_forward(layers, features, lists):
    h = np.asarray(features, np.float64)
    caches = []
    for layer in layers:
        means = [np.array([h[l[r]].mean(axis=0) if l[r] else np.zeros(h.shape[1]) for l in lists])
                 for r in range(len(layer["wr"]))]
        pre = h @ layer["ws"] + sum(m @ w for m, w in zip(means, layer["wr"])) + layer["b"]
        caches.append((h, means, pre))
        h = np.maximum(pre, 0.0)
    return h, caches


def numpy_fit(model, n, edges, features, epochs, lr, negatives, seed, l2):
    """The relation-aware training written out in float64, the negative draws from the seeded generator."""
    layers = numpy_layers(model)
    lists = relation_lists(n, len(layers[0]["wr"]), edges)
    positives = [{t for s, t, _ in edges if s == v} for v in range(n)]
    k = 0 if n < 2 else negatives
    scale = 1.0 / (len(edges) * (k + 1))
    state = seed
    losses = []
    sig = lambda x: 1.0 / (1.0 + math.exp(-x))
    for _ in range(epochs):
        zrows, caches = numpy_forward(layers, features, lists)
        g = np.zeros_like(zrows)
        loss = 0.0
        for s, t, _ in edges:
            p = sig(zrows[s] @ zrows[t])
            loss -= math.log(min(0.9999999, max(2.0**-23, p)))
            g[s] += zrows[t] * (p - 1) * scale
            g[t] += zrows[s] * (p - 1) * scale
            if k == 0 or len(positives[s]) >= n:
                continue
            for _ in range(k):
                m = None
                for _ in range(32):
                    state = (state + GAMMA) & MASK
                    candidate = mix(state) % n
                    if candidate not in positives[s]:
                        m = candidate
                        break
                if m is None:
                    m = min(i for i in range(n) if i not in positives[s])
                q = sig(zrows[s] @ zrows[m])
                loss -= math.log(max(1 - q, 2.0**-23))
                g[s] += zrows[m] * q * scale
                g[m] += zrows[s] * q * scale
        losses.append(loss)
        for layer, (h, means, pre) in reversed(list(zip(layers, caches))):
            gz = g * (pre > 0)
            d_in = gz @ layer["ws"].T
            for r, (m, w) in enumerate(zip(means, layer["wr"])):
                a = np.zeros((n, n))
                for v in range(n):
                    for u in lists[v][r]:
                        a[v, u] = 1.0 / len(lists[v][r])
                d_in += a.T @ (gz @ w.T)
                layer["wr"][r] = w - (l2 * w + m.T @ gz) * lr
            layer["ws"] = layer["ws"] - (l2 * layer["ws"] + h.T @ gz) * lr
            layer["b"] = layer["b"] - gz.sum(axis=0) * lr
            g = d_in
    return layers, losses, numpy_forward(layers, features, lists)[0]


def test_defaults_and_signature():
    e = E(4, 2)
    assert (e.output_dim, e.input_dim, e.relation_count, e.is_fitted, e.loss_curve()) == (16, 4, 2, False, [])
    assert str(inspect.signature(E)) == (
        "(input_dim, relation_count, hidden_dims=None, epochs=20, learning_rate=0.05, negative_samples=4, "
        "seed=944113506060168831, l2_regularization=1e-05, backend=None)")
    config = model_of(e)["config"]
    assert (config["hidden_dims"], config["epochs"], config["negative_samples"], config["seed"]) == (
        [16], 20, 4, DEFAULT_SEED)
    assert config["learning_rate"] == pytest.approx(0.05) and config["l2_regularization"] == pytest.approx(1e-5)
    empty = E(3, 1, hidden_dims=[])
    assert empty.output_dim == 3 and empty.encode([[1.0, 2.0, 3.0]]) == [[1.0, 2.0, 3.0]]
    assert E(3, 1, learning_rate=1).encode([]) == []


def test_initial_weights_follow_the_seeded_generator_bit_for_bit():
    seed = 0x1234_5678_9ABC_DEF0
    model = model_of(E(3, 2, hidden_dims=[4, 2], seed=seed, backend="cpu"))
    draws = splitmix64(seed, 3 * 12 + 3 * 8)
    expected, at = [], 0
    for i, o in [(3, 4), (4, 2)]:
        count = i * o
        block = [weight(d, i) for d in draws[at:at + 3 * count]]
        at += 3 * count
        expected.append(([block[:count], block[count:2 * count]], block[2 * count:]))
    for layer, (relations, own) in zip(model["layers"], expected):
        # The artifact writes the shortest text of each f32, so compare as f32 bit patterns.
        got = np.array(layer["relation_weights"], np.float32)
        assert got.tobytes() == np.array(relations, np.float32).tobytes()
        assert np.array(layer["self_weight"], np.float32).tobytes() == np.array(own, np.float32).tobytes()
        assert layer["bias"] == [0.0] * layer["out_dim"]


def test_encode_graph_matches_a_numpy_forward_pass():
    e = E(3, 2, hidden_dims=[6, 4], seed=77, backend="cpu")
    got = np.array(e.encode_graph(5, EDGES, FEATURES))
    want, _ = numpy_forward(numpy_layers(model_of(e)), FEATURES, relation_lists(5, 2, EDGES))
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-7)
    assert (got >= 0).all()
    # encode before any fit ignores every neighbour.
    isolated, _ = numpy_forward(numpy_layers(model_of(e)), FEATURES, [[[], []]] * 5)
    np.testing.assert_allclose(e.encode(FEATURES), isolated, rtol=1e-5, atol=1e-7)


def test_fit_matches_a_numpy_training_run():
    settings = dict(hidden_dims=[5, 3], epochs=4, learning_rate=0.5, negative_samples=2, seed=2024,
                    l2_regularization=0.01, backend="cpu")
    e = E(3, 2, **settings)
    start = model_of(e)
    result = e.fit(5, EDGES, FEATURES)
    layers, losses, embeddings = numpy_fit(start, 5, EDGES, FEATURES, 4, 0.5, 2, 2024, 0.01)
    np.testing.assert_allclose(e.loss_curve(), losses, rtol=1e-5)
    for layer, mine in zip(model_of(e)["layers"], layers):
        np.testing.assert_allclose(np.reshape(layer["self_weight"], mine["ws"].shape), mine["ws"], atol=1e-6)
        for got, want in zip(layer["relation_weights"], mine["wr"]):
            np.testing.assert_allclose(np.reshape(got, want.shape), want, atol=1e-6)
        np.testing.assert_allclose(layer["bias"], mine["b"], atol=1e-6)
    np.testing.assert_allclose(result, embeddings, rtol=1e-4, atol=1e-6)
    assert e.is_fitted and len(e.loss_curve()) == 4
    # Reproducible bit for bit, and every fit starts from the seeded weights.
    again = E(3, 2, **settings)
    assert again.fit(5, EDGES, FEATURES) == result and again.loss_curve() == e.loss_curve()
    assert e.fit(5, EDGES, FEATURES) == result
    # encode after the fit uses the training lists for 5 rows and none for 4.
    assert e.encode(FEATURES) == e.encode_graph(5, EDGES, FEATURES)
    isolated, _ = numpy_forward(numpy_layers(model_of(e)), FEATURES[:4], [[[], []]] * 4)
    np.testing.assert_allclose(e.encode(FEATURES[:4]), isolated, rtol=1e-5, atol=1e-7)


def test_graph_without_edges_and_zero_epochs():
    e = E(3, 2, hidden_dims=[4], epochs=3, backend="cpu")
    untrained = e.encode_graph(5, [], FEATURES)
    assert e.fit(5, [], FEATURES) == untrained and e.loss_curve() == [0.0, 0.0, 0.0] and e.is_fitted
    zero = E(3, 2, hidden_dims=[4], epochs=0, backend="cpu")
    assert zero.fit(5, EDGES, FEATURES) == zero.encode_graph(5, EDGES, FEATURES)
    assert zero.loss_curve() == [] and not zero.is_fitted
    assert zero.encode(FEATURES) == zero.encode_graph(5, EDGES, FEATURES)  # the lists were kept


def test_a_failed_fit_leaves_the_object_as_it_was():
    e = E(3, 2, hidden_dims=[4], epochs=2, backend="cpu")
    e.fit(5, EDGES, FEATURES)
    before = (e.to_artifact_json(), e.encode(FEATURES))
    with pytest.raises(ValueError):
        e.fit(5, EDGES + [(0, 9, 0)], FEATURES)
    with pytest.raises(ValueError):
        e.fit(5, EDGES, FEATURES[:4])
    assert (e.to_artifact_json(), e.encode(FEATURES)) == before


@pytest.mark.parametrize("call, message", [
    (lambda: E(0, 2), INVALID + "input feature dimension must be positive"),
    (lambda: E(3, 0), INVALID + "relation_count must be positive for a hetero model"),
    (lambda: E(3, 2, hidden_dims=[4, 0]), INVALID + "hidden_dims must contain only positive values"),
    (lambda: E(3, 2, backend="tpu"), None),
    (lambda: E(3, 2).fit(0, [], []), INVALID + "node_count must be positive for a heterogeneous graph"),
    (lambda: E(3, 2).fit(3, [(0, 5, 0)], FEATURES[:3]), INVALID + "node id 5 exceeds graph size 3"),
    (lambda: E(3, 2).fit(3, [(7, 9, 0)], FEATURES[:3]), INVALID + "node id 7 exceeds graph size 3"),
    (lambda: E(3, 2).encode_graph(3, [(0, 1, 2)], FEATURES[:3]), INVALID + "relation id 2 exceeds relation count 2"),
    (lambda: E(3, 2).fit(3, [(0, 1)], FEATURES[:3]), "expected tuple of length 3, but got tuple of length 2"),
    (lambda: E(3, 2).fit(3, [], FEATURES[:4]), INVALID + "expected 3 rows of features, got 4"),
    (lambda: E(4, 2).encode([[1.0] * 4, [1.0] * 3]), INVALID + "row 1 has width 3, expected 4"),
    (lambda: E(4, 2).encode_graph(2, [], [[1.0] * 4, [1.0] * 3]), INVALID + "row 1 has width 3, expected 4"),
])
def test_value_errors_carry_exact_messages(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    if message is None:
        assert str(caught.value).startswith(INVALID + "unknown compute backend tpu")
    else:
        assert str(caught.value) == message


def test_type_errors():
    with pytest.raises(TypeError, match="hidden_dims"):
        E(3, 2, hidden_dims="16")
    with pytest.raises(TypeError, match="edges"):
        E(3, 2).fit(2, [[0, 1, 0]], FEATURES[:2])
    with pytest.raises(TypeError, match="epochs"):
        E(3, 2, epochs=None)
    with pytest.raises(OverflowError):
        E(-1, 2)
    with pytest.raises(TypeError):
        type("Sub", (E,), {})


def test_save_and_load(tmp_path):
    e = E(3, 2, hidden_dims=[4, 2], epochs=3, seed=5, backend="cpu")
    e.fit(5, EDGES, FEATURES)
    path = tmp_path / "hetero.json"
    assert e.save_artifact_json(str(path)) is None
    assert path.read_text() == e.to_artifact_json()
    loaded = E.load_artifact_json(str(path))
    assert type(loaded) is E and loaded.to_artifact_json() == e.to_artifact_json()
    for name in ["input_dim", "output_dim", "relation_count", "is_fitted"]:
        assert getattr(loaded, name) == getattr(e, name)
    assert loaded.loss_curve() == e.loss_curve()
    assert loaded.encode_graph(5, EDGES, FEATURES) == e.encode_graph(5, EDGES, FEATURES)
    doc = json.loads(e.to_artifact_json())
    assert doc["model"]["kind"] == "hetero"
    assert list(doc["model"]) == ["kind", "input_dim", "output_dim", "relation_count", "config", "layers",
                                  "loss_curve"]
    assert list(doc["model"]["layers"][0]) == ["in_dim", "out_dim", "self_weight", "relation_weights", "bias"]


def test_load_refusals(tmp_path):
    homogeneous = tmp_path / "homogeneous.json"
    z.GraphSageEncoder(3, hidden_dims=[2]).save_artifact_json(str(homogeneous))
    with pytest.raises(ValueError) as caught:
        E.load_artifact_json(str(homogeneous))
    assert str(caught.value) == INVALID + "artifact model kind is not heterogeneous"
    doc = json.loads(E(3, 2, hidden_dims=[2]).to_artifact_json())
    doc["artifact_version"] = 2
    version = tmp_path / "version.json"
    version.write_text(json.dumps(doc))
    with pytest.raises(ValueError) as caught:
        E.load_artifact_json(str(version))
    assert str(caught.value) == INVALID + "unsupported artifact version 2"
    # Layer shapes are not checked on load; a mismatch is refused when the layers are used.
    doc["artifact_version"] = 1
    doc["model"]["layers"][0]["self_weight"] = doc["model"]["layers"][0]["self_weight"][:-1]
    broken = tmp_path / "broken.json"
    broken.write_text(json.dumps(doc))
    loaded = E.load_artifact_json(str(broken))
    with pytest.raises(ValueError) as caught:
        loaded.encode([[1.0, 2.0, 3.0]])
    assert str(caught.value) == INVALID + "artifact layer 0 does not match the widths of the encoder"


def test_relation_count_mismatch_with_a_loaded_relation_count(tmp_path):
    doc = json.loads(E(3, 2, hidden_dims=[2]).to_artifact_json())
    doc["model"]["relation_count"] = 3
    path = tmp_path / "three.json"
    path.write_text(json.dumps(doc))
    loaded = E.load_artifact_json(str(path))
    assert loaded.relation_count == 3
    with pytest.raises(ValueError) as caught:
        loaded.encode_graph(2, [(0, 1, 2)], [[1.0, 2.0, 3.0]] * 2)
    assert str(caught.value) == INVALID + "relation count must match hetero neighbor tensor"


def test_metal_agrees_with_cpu_on_the_accelerated_paths():
    rng = np.random.default_rng(4)
    n, relations = 300, 3
    edges = [(int(s), int(t), int(r)) for s, t, r in zip(rng.integers(0, n, 2000), rng.integers(0, n, 2000),
                                                          rng.integers(0, relations, 2000))]
    features = rng.normal(size=(n, 20)).tolist()  # 300 x 3 x 20 = 18000: the means go to the device
    runs = []
    for backend in ["cpu", "metal"]:
        e = E(20, relations, hidden_dims=[8], epochs=2, negative_samples=1, backend=backend)
        runs.append((np.array(e.fit(n, edges, features)), e.loss_curve()))
    np.testing.assert_allclose(runs[1][1], runs[0][1], rtol=1e-4)
    np.testing.assert_allclose(runs[1][0], runs[0][0], rtol=1e-3, atol=1e-5)


FIT_SCRIPT = """
import os, sys, hashlib
if sys.argv[1:] == ["one"]:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
import numpy as np
from zandrel import _native as z
rng = np.random.default_rng(8)
n = 400
edges = [(int(s), int(t), int(r)) for s, t, r in zip(rng.integers(0, n, 3000), rng.integers(0, n, 3000),
                                                      rng.integers(0, 3, 3000))]
edges += [(v, v, v % 3) for v in range(0, n, 7)]
e = z.HeteroGraphSageEncoder(6, 3, hidden_dims=[7, 5], epochs=3, negative_samples=2, backend="cpu")
e.fit(n, edges, rng.normal(size=(n, 6)).tolist())
print(hashlib.sha256(e.to_artifact_json().encode()).hexdigest())
"""


def test_fits_are_bit_identical_whatever_the_thread_count():
    import subprocess
    import sys

    from isolated_run import PYTHONPATH

    env = dict(__import__("os").environ, PYTHONPATH=PYTHONPATH)
    digests = [subprocess.run([sys.executable, "-c", FIT_SCRIPT] + args, capture_output=True, text=True, env=env,
                              timeout=120, check=True).stdout for args in ([], ["one"])]
    assert digests[0] == digests[1] and len(digests[0].strip()) == 64
