"""Node2VecEncoder: construction, the messages of every refusal, training against a literal NumPy run of the
walks and skip-gram steps, embeddings of two cliques, and artifacts."""
import inspect
import json
import math
import os
import pathlib
import weakref

import numpy as np
import pytest

from isolated_run import run_isolated
from seeded import GAMMA, MASK, f32_of_int, mix, splitmix64
from zandrel import _native as z

E = z.Node2VecEncoder
f32 = np.float32
DEFAULT_SEED = 11723646991005258292
INVALID = "invalid argument: "


def test_defaults():
    e = E()
    assert (e.output_dim, e.node_count, e.backend, e.config_epochs, e.config_negative_samples) == (16, 0, "cpu", 3, 5)
    assert (e.config_p, e.config_q, e.config_seed, e.is_fitted) == (1.0, 1.0, DEFAULT_SEED, False)
    assert e.config_learning_rate == float(f32(0.025)) == 0.02500000037252903
    assert e.loss_curve() == []
    settings = json.loads(e.to_artifact_json())["config"]
    assert settings == {"dim": 16, "walk_length": 16, "walks_per_node": 8, "window_size": 5, "epochs": 3,
                        "learning_rate": 0.025, "min_learning_rate": 0.0001, "negative_samples": 5, "p": 1.0,
                        "q": 1.0, "seed": DEFAULT_SEED, "l2_regularization": 0.0, "normalize": True}


def test_the_type_is_closed():
    with pytest.raises(TypeError):
        type("Sub", (E,), {})
    e = E()
    assert not hasattr(e, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(e)
    assert E.__text_signature__ == (
        '(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, learning_rate=0.025, '
        'min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, seed=11723646991005258292, '
        'l2_regularization=0.0, normalize=True, backend="cpu")')
    assert str(inspect.signature(E.fit)) == "(self, /, node_count, edges, edge_weights=None)"
    assert str(inspect.signature(E.load_artifact_json)) == "(path)"


WALK = "walk_length, walks_per_node, and window_size must be positive"


@pytest.mark.parametrize("kwargs,message", [
    ({"dim": 0, "p": 0}, "dim must be positive"),
    ({"walk_length": 0}, WALK),
    ({"walks_per_node": 0}, WALK),
    ({"window_size": 0, "epochs": 0}, WALK),
    ({"epochs": 0}, "epochs and negative_samples must be positive"),
    ({"negative_samples": 0}, "epochs and negative_samples must be positive"),
    ({"learning_rate": 0}, "learning rates must be positive/non-negative"),
    ({"min_learning_rate": -0.5}, "learning rates must be positive/non-negative"),
    ({"p": 0}, "p and q must be positive"),
    ({"q": -1.0, "l2_regularization": -1}, "p and q must be positive"),
    ({"l2_regularization": -1e-3}, "l2_regularization must be non-negative"),
])
def test_invalid_settings(kwargs, message):
    with pytest.raises(ValueError) as info:
        E(**kwargs)
    assert info.value.args == (INVALID + message,)


def test_accepted_settings_and_backend_names():
    assert E(min_learning_rate=0).config_learning_rate == pytest.approx(0.025)
    assert math.isnan(E(p=float("nan")).config_p)
    assert E(backend="CPU").backend == "cpu"
    assert E(seed=2**64 - 1).config_seed == 2**64 - 1
    assert json.loads(E(normalize=np.bool_(False)).to_artifact_json())["config"]["normalize"] is False
    with pytest.raises(ValueError) as info:
        E(backend="tpu")
    assert info.value.args == (INVALID + "unknown compute backend tpu; expected auto, cpu, cuda, directml, "
                               "rocm (or hip), metal, or webgpu",)


@pytest.mark.parametrize("kwargs,error", [
    ({"backend": None}, TypeError),
    ({"normalize": 1}, TypeError),
    ({"dim": None}, TypeError),
    ({"p": "1"}, TypeError),
    ({"dim": -1}, OverflowError),
    ({"seed": 2**64}, OverflowError),
])
def test_wrong_argument_types(kwargs, error):
    with pytest.raises(error) as info:
        E(**kwargs)
    if error is TypeError:
        assert info.value.args[0].startswith(f"argument '{next(iter(kwargs))}'")


@pytest.mark.parametrize("args,message", [
    ((0, [(5, 9)], [1.0, 2.0]), "node_count must be positive"),
    ((3, [(0, 1), (1, 2)], [1.0]), "edge_weights length must match edge count"),
    ((3, [(0, 1), (1, 2)], [1.0, -1.0]), "edge_weights must be finite and non-negative"),
    ((3, [(0, 1), (1, 2)], [float("inf"), 1.0]), "edge_weights must be finite and non-negative"),
    ((3, [(0, 1), (1, 3)], None), "edge endpoint must be in [0, node_count)"),
    ((3, [(0, 1), (3, 1)], [1.0, 0.0]), "edge endpoint must be in [0, node_count)"),
])
def test_fit_refusals_leave_the_encoder_as_it_was(args, message):
    e = E(dim=4, walk_length=4, walks_per_node=2, epochs=1)
    rows = e.fit(3, [(0, 1), (1, 2), (2, 0)])
    curve = e.loss_curve()
    with pytest.raises(ValueError) as info:
        e.fit(*args)
    assert info.value.args == (INVALID + message,)
    assert e.encode() == rows and e.loss_curve() == curve and e.node_count == 3 and e.is_fitted


def test_encode_before_fit():
    with pytest.raises(ValueError) as info:
        E().encode()
    assert info.value.args == (INVALID + "Node2VecEncoder must be fitted before encode",)


def initial_rows(n, d, seed):
    """The seeded initial node table: ((f32(z) 2^-64 - 0.5) * 2) * (0.5 / d), every step in single precision."""
    draws = splitmix64(seed ^ 0x5EED5EED, n * d)
    scale = f32(0.5) / f32(d)
    return np.array([((f32_of_int(z) * f32(2.0**-64) + f32(-0.5)) * f32(2.0)) * scale for z in draws],
                    dtype=np.float32).reshape(n, d)


def unit_rows(rows):
    out = rows.copy()
    for r in out:
        s2 = f32(0.0)
        for v in r:
            s2 = f32(s2 + v * v)
        if s2 > 0:
            r[:] = r / np.sqrt(s2)
    return out


@pytest.mark.parametrize("edges,weights", [([], None), ([(0, 1), (2, 2)], [0.0, 0.0])])
def test_a_graph_without_usable_edges_gives_the_seeded_rows(edges, weights):
    e = E(dim=5, epochs=4, seed=31)
    rows = np.array(e.fit(3, edges, weights), dtype=np.float32)
    np.testing.assert_array_equal(rows, unit_rows(initial_rows(3, 5, 31)))
    assert e.loss_curve() == [0.0] * 4
    raw = np.array(E(dim=5, seed=31, normalize=False).fit(3, edges, weights), dtype=np.float32)
    np.testing.assert_array_equal(raw, initial_rows(3, 5, 31))


class Rng:
    def __init__(self, state):
        self.state = state

    def next(self):
        self.state = (self.state + GAMMA) & MASK
        return mix(self.state)


def alias_tables(weights):
    n = len(weights)
    total = f32(-0.0)
    for w in weights:
        total = f32(total + w)
    scaled = [f32(f32(w * f32(n)) / total) for w in weights]
    prob, alias = [f32(0.0)] * n, list(range(n))
    small = [i for i in range(n) if scaled[i] < 1]
    large = [i for i in range(n) if not scaled[i] < 1]
    while small and large:
        lo, hi = small.pop(), large.pop()
        prob[lo], alias[lo] = scaled[lo], hi
        scaled[hi] = f32(f32(scaled[lo] + scaled[hi]) - f32(1.0))
        (small if scaled[hi] < 1 else large).append(hi)
    for i in small + large:
        prob[i] = f32(1.0)
    return prob, alias


def alias_draw(tables, rng):
    prob, alias = tables
    z1, z2 = rng.next(), rng.next()
    column = z1 % len(prob)
    return column if prob[column] > f32_of_int(z2) * f32(2.0**-64) else alias[column]


def literal_fit(n, edges, weights, dim, walk_length, walks_per_node, window, epochs, lr0, min_lr, negatives, p, q,
                seed, l2):
    out = [[] for _ in range(n)]
    near = [set() for _ in range(n)]
    for (s, t), w in zip(edges, weights):
        if w != 0:
            out[s].append((t, f32(w)))
            near[s].add(t)
            near[t].add(s)
    walks = []
    for k in range(n * walks_per_node):
        rng, walk = Rng(((k * GAMMA) & MASK) ^ seed ^ 0xC0FFEE77D15A5EED), [k % n]
        while len(walk) < walk_length and out[walk[-1]]:
            prev = walk[-2] if len(walk) > 1 else None
            step = []
            for t, w in out[walk[-1]]:
                factor = f32(1.0) if prev is None else (
                    f32(1.0) / f32(p) if t == prev else f32(1.0) if t in near[prev] else f32(1.0) / f32(q))
                step.append(f32(w * factor))
            walk.append(out[walk[-1]][alias_draw(alias_tables(step), rng)][0])
        walks.append(walk)
    pairs = [(w[j], w[i]) for w in walks for j in range(len(w))
             for i in range(max(0, j - window), min(len(w) - 1, j + window) + 1) if i != j]
    rng = Rng(seed ^ 0x5EED5EED)
    scale = f32(0.5) / f32(dim)
    u = np.array([((f32_of_int(rng.next()) * f32(2.0**-64) + f32(-0.5)) * f32(2.0)) * scale
                  for _ in range(n * dim)], dtype=np.float32).reshape(n, dim)
    v = np.zeros((n, dim), dtype=np.float32)
    degree = []
    for s in range(n):
        o = f32(0.0)
        for _, w in out[s]:
            o = f32(o + w)
        degree.append(f32(max(o, f32(1.0))) ** f32(0.75))
    total = f32(0.0)
    for w in degree:
        total = f32(total + w)
    negative_tables = alias_tables([f32(w / total) for w in degree])

    def update(c, t, label, rate):
        a, b = u[c].copy(), v[t].copy()
        dot = f32(-0.0)
        for x, y in zip(a, b):
            dot = f32(dot + x * y)
        sigma = f32(1.0) / (f32(1.0) + np.exp(-dot)) if dot >= 0 else np.exp(dot) / (f32(1.0) + np.exp(dot))
        g = f32((f32(label) - sigma) * rate)
        u[c] = a + g * b
        v[t] = b + g * a
        if l2 > 0:
            shrink = f32(1.0) - rate * f32(l2)
            u[c] = u[c] * shrink
            v[t] = v[t] * shrink
        prob = sigma if label == 1 else f32(1.0) - sigma
        return -np.log(max(prob, f32(2.0**-23)))

    order, curve, step = list(range(len(pairs))), [], 0
    total_steps = f32(len(pairs) * epochs)
    for _ in range(epochs):
        for i in range(len(pairs), 1, -1):
            j = rng.next() % i
            order[i - 1], order[j] = order[j], order[i - 1]
        loss = f32(0.0)
        for index in order:
            c, x = pairs[index]
            rate = max(f32((f32(1.0) - f32(step) / total_steps) * f32(lr0)), f32(min_lr))
            loss = f32(loss + update(c, x, 1, rate))
            for _ in range(negatives):
                y = alias_draw(negative_tables, rng)
                if y != x:
                    loss = f32(loss + update(c, y, 0, rate))
            step += 1
        curve.append(loss / f32(len(pairs)))
    return unit_rows(u), curve, len(pairs)


def test_training_follows_a_literal_run_of_walks_pairs_and_steps():
    # Out-weights sum to at most 1 per node, so every negative weight is exactly 1 and the draws match exactly;
    # only exp and log may differ in the last bit between libraries.
    edges = [(0, 1), (0, 2), (1, 0), (1, 3), (2, 3), (3, 4), (3, 0), (4, 5), (5, 0), (5, 3), (2, 2)]
    weights = [0.25, 0.5, 0.5, 0.125, 0.75, 0.5, 0.25, 1.0, 0.375, 0.5, 0.0]
    settings = dict(dim=4, walk_length=6, walks_per_node=3, window_size=2, epochs=3, learning_rate=0.5,
                    min_learning_rate=0.05, negative_samples=2, p=0.5, q=2.0, seed=2024, l2_regularization=0.01)
    e = E(**settings)
    rows = np.array(e.fit(6, edges, weights))
    expected, curve, pair_count = literal_fit(6, edges, weights, 4, 6, 3, 2, 3, 0.5, 0.05, 2, 0.5, 2.0, 2024, 0.01)
    assert pair_count > 100
    np.testing.assert_allclose(rows, expected, rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(e.loss_curve(), curve, rtol=2e-5)
    assert e.is_fitted and e.node_count == 6 and e.output_dim == 4
    assert e.encode() == rows.tolist()


def test_refitting_is_identical_and_rows_have_unit_length():
    edges = [(i, (i * 3 + 1) % 15) for i in range(15)] + [(i, (i + 4) % 15) for i in range(15)]
    e = E(dim=6, walk_length=8, walks_per_node=4, epochs=2)
    first = e.fit(15, edges)
    again = e.fit(15, edges)
    assert first == again == E(dim=6, walk_length=8, walks_per_node=4, epochs=2).fit(15, edges)
    np.testing.assert_allclose(np.linalg.norm(np.array(first), axis=1), 1.0, atol=1e-6)


def test_two_cliques_joined_by_one_edge_separate():
    edges = [(a + o, b + o) for o in (0, 20) for a in range(20) for b in range(20) if a != b] + [(0, 20), (20, 0)]
    rows = np.array(E(dim=16, seed=5).fit(40, edges))
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    cosine = unit @ unit.T
    same = np.concatenate([cosine[:20, :20][~np.eye(20, dtype=bool)], cosine[20:, 20:][~np.eye(20, dtype=bool)]])
    across = cosine[:20, 20:].ravel()
    assert same.mean() > across.mean() + 0.5
    assert np.percentile(same, 5) > np.percentile(across, 95)


def test_save_load_save_gives_the_same_text_and_rows(tmp_path):
    e = E(dim=3, walk_length=5, walks_per_node=2, epochs=2, learning_rate=0.1, seed=2**64 - 1)
    rows = e.fit(5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)], [1.0, 2.0, 0.5, 1.0, 3.0])
    path = tmp_path / "n2v.json"
    e.save_artifact_json(str(path))
    text = path.read_text()
    assert text == e.to_artifact_json() and not text.endswith("\n")
    loaded = E.load_artifact_json(str(path))
    assert loaded.to_artifact_json() == text
    assert loaded.encode() == rows
    assert loaded.loss_curve() == e.loss_curve()
    props = ["output_dim", "node_count", "is_fitted", "backend", "config_seed", "config_epochs",
             "config_learning_rate", "config_negative_samples", "config_p", "config_q"]
    assert [getattr(loaded, p) for p in props] == [getattr(e, p) for p in props]
    document = json.loads(text)
    assert list(document) == ["artifact_type", "artifact_version", "node_count", "output_dim", "config",
                              "embeddings", "loss_curve", "backend"]
    assert document["config"]["seed"] == 2**64 - 1 and document["config"]["learning_rate"] == 0.1
    # A loaded encoder fits again on its stored backend.
    assert loaded.fit(5, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)], [1.0, 2.0, 0.5, 1.0, 3.0]) == rows


def write(tmp_path, text):
    path = tmp_path / "artifact.json"
    path.write_text(text)
    return str(path)


def fitted_document():
    e = E(dim=2, walk_length=3, walks_per_node=1, epochs=1)
    e.fit(2, [(0, 1), (1, 0)])
    return json.loads(e.to_artifact_json())


def positional(document, length):
    values = list(document.values())[:length]
    return json.dumps(values)


def edit(**changes):
    document = fitted_document()
    document.update(changes)
    return json.dumps(document)


@pytest.mark.parametrize("text,message", [
    (lambda: positional(fitted_document(), 6),
     "json error: invalid length 6, expected struct Node2VecEncoderArtifact with 8 elements at line 1 column "),
    (lambda: edit(output_dim=8, config=dict(fitted_document()["config"], dim=16)),
     INVALID + "node2vec artifact output_dim must match config.dim"),
    (lambda: edit(node_count=3), INVALID + "node2vec artifact node_count must match embeddings length"),
    (lambda: edit(embeddings=[[1.0, 2.0], [3.0]]), INVALID + "node2vec artifact embedding row width mismatch"),
    (lambda: edit(artifact_type="zandrel.neural.graphsage_encoder"),
     INVALID + "unexpected node2vec artifact type: zandrel.neural.graphsage_encoder"),
    (lambda: edit(artifact_version=2), INVALID + "unsupported node2vec artifact version: 2"),
    (lambda: edit(loss_curve=[None, "x"]), "json error: invalid type: string \"x\", expected f32 at line "),
    (lambda: z.GraphSageEncoder(3).to_artifact_json(),
     "json error: missing field `node_count` at line "),
    (lambda: "{", "json error: EOF while parsing an object at line 1 column 1"),
])
def test_load_refusals(tmp_path, text, message):
    with pytest.raises(ValueError) as info:
        E.load_artifact_json(write(tmp_path, text()))
    assert info.value.args[0].startswith(message)


def test_a_positional_artifact_of_seven_elements_loads_on_the_cpu(tmp_path):
    document = fitted_document()
    loaded = E.load_artifact_json(write(tmp_path, positional(document, 7)))
    assert loaded.backend == "cpu"
    assert loaded.encode() == [[float(f32(x)) for x in row] for row in document["embeddings"]]
    assert json.loads(loaded.to_artifact_json())["backend"]["requested"] == "cpu"


def test_file_errors(tmp_path):
    with pytest.raises(ValueError) as info:
        E.load_artifact_json(str(tmp_path / "missing.json"))
    assert info.value.args[0].startswith("io error: ")
    with pytest.raises(ValueError) as info:
        E().save_artifact_json(str(tmp_path / "no" / "such" / "folder.json"))
    assert info.value.args[0].startswith("io error: ")
    with pytest.raises(TypeError):
        E.load_artifact_json(pathlib.Path("x.json"))


@pytest.mark.parametrize("encoder_class", [E, z.GraphSageEncoder])
def test_paths_with_a_nul_byte_are_refused(tmp_path, encoder_class):
    target = str(tmp_path / "a.json")
    encoder = encoder_class() if encoder_class is E else encoder_class(2)
    for call in (lambda: encoder.save_artifact_json(target + "\x00.json"),
                 lambda: encoder_class.load_artifact_json(target + "\x00")):
        with pytest.raises(ValueError) as info:
            call()
        assert info.value.args == ("embedded null byte",)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("node_count,settings", [
    (2**63, {}),
    (2**40, {}),
    (3, {"epochs": 10**15}),
    (3, {"walk_length": 2**62}),
    (3, {"walks_per_node": 2**63}),
    (1, {"dim": 2**62}),
])
def test_sizes_beyond_memory_are_memory_errors(node_count, settings):
    e = E(**settings)
    with pytest.raises(MemoryError):
        e.fit(node_count, [(0, 1)] if node_count > 1 else [])
    assert not e.is_fitted


def test_a_walk_weight_that_is_not_finite_is_refused():
    # A NaN return parameter passes the setting checks but makes the step back to the previous node NaN.
    e = E(p=float("nan"), walk_length=3)
    with pytest.raises(ValueError) as info:
        e.fit(2, [(0, 1), (1, 0)])
    assert info.value.args == (INVALID + "alias sampler weights must be finite and non-negative",)


def test_the_embeddings_do_not_depend_on_the_number_of_cores():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores to compare against one")
    edges = [(i, (i * 7 + 3) % 300) for i in range(300)] + [(i, (i + 1) % 300) for i in range(300)]
    settings = dict(dim=8, walk_length=12, walks_per_node=6, epochs=1, p=0.5, q=2.0)
    here = E(**settings)
    here.fit(300, edges)
    code = f"""
import os
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
from zandrel import _native as z
e = z.Node2VecEncoder(**{settings!r})
e.fit(300, {edges!r})
print(e.to_artifact_json())
"""
    result = run_isolated(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip("\n") == here.to_artifact_json()
