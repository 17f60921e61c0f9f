"""The graph utility functions: directional node features against a NumPy computation, the selection of
feature columns, every refusal with its message, directed metapath checks and source-target pair nodes."""
import inspect

import numpy as np
import pytest

from zandrel import _native as z

f32 = np.float32
INVALID = "invalid argument: "
BASE_NAMES = [
    "source_target_embedding", "target_source_embedding", "forward_reverse_similarity_delta",
    "source_outbound_strength", "target_inbound_strength", "flow_imbalance_ratio", "directed_temporal_drift",
    "source_target_affinity", "target_source_affinity", "forward_flow_weight", "reverse_flow_weight",
    "flow_asymmetry", "source_out_degree_weighted", "target_in_degree_weighted", "od_forward_similarity",
    "od_reverse_similarity", "origin_outbound_strength", "destination_inbound_strength",
    "forward_flow_volume_30d", "reverse_flow_volume_30d", "directional_market_drift",
    "directional_acceptance_rate", "directional_price_pressure",
]


def reference_features(node_count, edges, embeddings, weights=None, stamps=None):
    """All 23 columns per node, worked out in f32 with NumPy from the definitions."""
    emb = np.asarray(embeddings, dtype=f32)
    w = np.ones(len(edges), f32) if weights is None else np.asarray(weights, f32)
    t = np.zeros(len(edges), f32) if stamps is None else np.asarray(stamps, f32)
    a = np.zeros(node_count, f32)
    b = np.zeros(node_count, f32)
    at = np.zeros(node_count, f32)
    bt = np.zeros(node_count, f32)
    outs = [[] for _ in range(node_count)]
    ins = [[] for _ in range(node_count)]
    for i, (s, d) in enumerate(edges):
        a[s] += w[i]
        b[d] += w[i]
        at[s] += w[i] * t[i]
        bt[d] += w[i] * t[i]
        outs[s].append(d)
        ins[d].append(s)

    def mean(ids):
        if not ids:
            return np.zeros(emb.shape[1], f32)
        return emb[ids].astype(np.float64).mean(axis=0)

    def cos(x, y):
        nx, ny = np.dot(x, x), np.dot(y, y)
        return 0.0 if nx == 0 or ny == 0 else float(np.dot(x, y) / np.sqrt(nx * ny))

    rows = []
    for v in range(node_count):
        h = cos(emb[v].astype(np.float64), mean(outs[v]))
        k = cos(emb[v].astype(np.float64), mean(ins[v]))
        A, B = float(a[v]), float(b[v])
        S = A + B
        r, ab, ao, ai = ((A - B) / S, abs(A - B) / S, A / S, B / S) if S != 0 else (0, 0, 0, 0)
        drift = float(at[v]) / A - float(bt[v]) / B if A != 0 and B != 0 else 0.0
        rows.append([h, k, h - k, A, B, r, drift, ao, ai, A, B, ab, A, B, h, k, A, B, A, B, drift, ao, r])
    return np.array(rows)


def random_graph(seed, nodes, edge_count, width):
    rng = np.random.default_rng(seed)
    edges = [(int(s), int(t)) for s, t in rng.integers(0, nodes, size=(edge_count, 2))]
    embeddings = rng.normal(size=(nodes, width)).astype(f32)
    weights = rng.uniform(0.5, 2.0, size=edge_count).astype(f32)
    stamps = rng.uniform(0.0, 30.0, size=edge_count).astype(f32)
    return edges, embeddings, weights, stamps


def test_signatures():
    assert str(inspect.signature(z.graph_compute_directional_features)) == (
        "(node_count, edges, embeddings, edge_weights=None, edge_timestamps=None, feature_prefix='graph', "
        "requested_features=None, backend=None)")
    assert str(inspect.signature(z.graph_validate_directed_metapath)) == "(steps, edge_types)"
    assert str(inspect.signature(z.graph_materialize_source_target_pair_nodes)) == (
        "(edges, source_to_pair_relation='source_to_pair', pair_to_target_relation='pair_to_target', "
        "pair_node_prefix='od_pair', include_original_edges=True)")


def test_features_match_numpy_on_a_random_graph():
    edges, emb, weights, stamps = random_graph(3, 40, 200, 5)
    edges += [(7, 7), (39, 0)]  # a self loop and a repeat-prone pair
    weights = np.concatenate([weights, f32([1.5, 0.25])])
    stamps = np.concatenate([stamps, f32([2.0, 9.0])])
    rows, names = z.graph_compute_directional_features(40, edges, emb, list(map(float, weights)),
                                                       list(map(float, stamps)), backend="cpu")
    assert names == ["graph_" + n for n in BASE_NAMES]
    got = np.array(rows)
    expected = reference_features(40, edges, emb, weights, stamps)
    assert got.shape == (40, 23)
    strengths = [3, 4, 9, 10, 12, 13, 16, 17, 18, 19]
    np.testing.assert_array_equal(got[:, strengths], expected[:, strengths])  # f32 sums in edge order
    np.testing.assert_allclose(got, expected, rtol=2e-5, atol=2e-5)
    # The self loop puts node 7 into both of its neighbour lists and both of its strengths.
    assert got[7, 3] == expected[7, 3] and got[7, 4] == expected[7, 4]


def test_drift_example_and_nodes_without_edges():
    rows, names = z.graph_compute_directional_features(
        3, [(0, 1), (1, 0)], [[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]], [1.0, 3.0], [10.0, 4.0])
    col = {n: i for i, n in enumerate(names)}
    assert rows[0][col["graph_directed_temporal_drift"]] == 6.0
    assert rows[1][col["graph_directed_temporal_drift"]] == -6.0
    assert rows[0][col["graph_directional_market_drift"]] == 6.0
    # Node 2 has no edges: everything is zero.
    assert rows[2] == [0.0] * 23
    # Node 0 sends weight 1 and receives 3: R = -0.5, Abs = 0.5, AffOut = 0.25, AffIn = 0.75.
    assert [rows[0][col["graph_" + n]] for n in ("flow_imbalance_ratio", "flow_asymmetry",
                                                 "source_target_affinity", "target_source_affinity")] == [
        -0.5, 0.5, 0.25, 0.75]
    # Orthogonal embeddings of 0 and 1: both cosines are 0.
    assert rows[0][0] == 0.0 and rows[0][1] == 0.0


def test_outgoing_only_node_and_cancelling_weights():
    rows, _ = z.graph_compute_directional_features(2, [(0, 1), (0, 1)], [[1.0, 2.0], [2.0, 4.0]], [2.0, 3.0],
                                                   [1.0, 7.0])
    r = rows[0]
    # H = cos((1,2),(2,4)) = 1, K = 0, R = Abs = AffOut = 1, AffIn = 0, drift 0 (nothing comes in).
    assert r[1] == 0.0 and r[5] == 1.0 and r[11] == 1.0 and r[7] == 1.0 and r[8] == 0.0 and r[6] == 0.0
    assert r[0] == pytest.approx(1.0, abs=1e-6) and r[3] == 5.0 and r[4] == 0.0
    rows, _ = z.graph_compute_directional_features(2, [(0, 1), (1, 0)], [[1.0], [1.0]], [1.0, -1.0], [3.0, 5.0])
    for r in rows:
        assert r[5] == r[7] == r[8] == r[11] == 0.0  # S = 0
        assert (r[3], r[4]) in ((1.0, -1.0), (-1.0, 1.0))
    assert rows[0][6] == 3.0 - 5.0  # weighted mean times still differ


@pytest.mark.parametrize("requested, prefix, names", [
    (None, "graph", ["graph_" + n for n in BASE_NAMES]),
    ([], "graph", ["graph_" + n for n in BASE_NAMES]),
    (["graph_" + n for n in BASE_NAMES], "graph", ["graph_" + n for n in BASE_NAMES]),
    (["graph_flow_asymmetry", "flow_asymmetry"], "graph", ["graph_flow_asymmetry"]),
    (["x_flow_asymmetry", "graph_flow_asymmetry", "x_flow_asymmetry"], "x",
     ["x_flow_asymmetry", "x_flow_asymmetry"]),
    (["g_target_inbound_strength", "g_source_outbound_strength"], "g",
     ["g_target_inbound_strength", "g_source_outbound_strength"]),
])
def test_selection(requested, prefix, names):
    edges, emb, weights, stamps = random_graph(5, 6, 15, 3)
    all_rows, all_names = z.graph_compute_directional_features(6, edges, emb, list(weights), list(stamps),
                                                               prefix, None)
    rows, got = z.graph_compute_directional_features(6, edges, emb, list(weights), list(stamps),
                                                     feature_prefix=prefix, requested_features=requested)
    assert got == names
    picks = [all_names.index(n) for n in names]
    assert rows == [[row[i] for i in picks] for row in all_rows]


def test_metal_offload_agrees_with_cpu():
    edges, emb, weights, _ = random_graph(9, 300, 5000, 4)  # 5000 x 4 values: above the offload minimum
    cpu, _ = z.graph_compute_directional_features(300, edges, emb, list(weights), backend="cpu")
    metal, _ = z.graph_compute_directional_features(300, edges, emb, list(weights), backend="metal")
    np.testing.assert_allclose(np.array(metal), np.array(cpu), rtol=1e-5, atol=1e-5)


F = z.graph_compute_directional_features
GOOD = ([(0, 1)], [[1.0], [2.0]])


@pytest.mark.parametrize("call, message", [
    (lambda: F(2, *GOOD, feature_prefix=""), INVALID + "directional feature prefix must be non-empty"),
    (lambda: F(3, *GOOD), "row count mismatch: expected 3, got 2"),
    (lambda: F(0, [], []), INVALID + "embedding rows must be finite with a consistent positive width"),
    (lambda: F(2, [(0, 1)], [[], []]), INVALID + "embedding rows must be finite with a consistent positive width"),
    (lambda: F(2, [(0, 1)], [[1.0], [1.0, 2.0]]),
     INVALID + "embedding rows must be finite with a consistent positive width"),
    (lambda: F(2, [(0, 1)], [[1.0], [float("nan")]]),
     INVALID + "embedding rows must be finite with a consistent positive width"),
    (lambda: F(2, [(0, 1)], [[1.0], [float("inf")]]),
     INVALID + "embedding rows must be finite with a consistent positive width"),
    (lambda: F(2, *GOOD, edge_weights=[1.0, 2.0]), INVALID + "edge_weights length must match edge count"),
    (lambda: F(2, *GOOD, edge_timestamps=[]), INVALID + "edge_timestamps length must match edge count"),
    (lambda: F(2, [(0, 2)], [[1.0], [2.0]]), INVALID + "edge endpoint must be in [0, node_count)"),
    (lambda: F(2, [(5, 0)], [[1.0], [2.0]]), INVALID + "edge endpoint must be in [0, node_count)"),
    (lambda: F(2, *GOOD, requested_features=["flow_asymmetry"]),
     INVALID + "directional_features contains no recognized feature names"),
    (lambda: F(2, *GOOD, feature_prefix="x", requested_features=["graph_flow_asymmetry"]),
     INVALID + "directional_features contains no recognized feature names"),
    (lambda: F(2, *GOOD, backend="nonsense"), None),
    (lambda: F(2, [(0, 1, 2)], [[1.0], [2.0]]), "expected tuple of length 2, but got tuple of length 3"),
])
def test_feature_refusals(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    if message is None:
        assert str(caught.value).startswith(INVALID) and "nonsense" in str(caught.value)
    else:
        assert str(caught.value) == message


def test_feature_type_errors():
    with pytest.raises(TypeError, match="feature_prefix"):
        F(2, *GOOD, feature_prefix=None)
    with pytest.raises(TypeError, match="edges"):
        F(2, [[0, 1]], [[1.0], [2.0]])
    with pytest.raises(TypeError, match="requested_features"):
        F(2, *GOOD, requested_features="graph_flow_asymmetry")
    with pytest.raises(OverflowError):
        F(-1, *GOOD)
    with pytest.raises(OverflowError):
        F(2, [(-1, 0)], [[1.0], [2.0]])


SCHEMA = [("user", "follows", "user"), ("user", "likes", "item"), ("item", "sold_by", "shop")]
V = z.graph_validate_directed_metapath


@pytest.mark.parametrize("steps", [
    ["user", "follows", "user"],
    ["user", "follows", "user", "likes", "item", "sold_by", "shop"],
])
def test_valid_metapaths(steps):
    assert V(steps, SCHEMA) is None


@pytest.mark.parametrize("steps, schema, message", [
    (["user", "follows"], SCHEMA, "directed metapath must contain node, relation, node"),
    ([], SCHEMA, "directed metapath must contain node, relation, node"),
    (["a", "b", "c", "d"], SCHEMA, "directed metapath must alternate node/relation/node"),
    (["", "", "", ""], SCHEMA, "directed metapath must alternate node/relation/node"),
    (["user", "", "user"], SCHEMA, "directed metapath steps must be non-empty"),
    (["user", "likes", "item"], SCHEMA[:1], 'metapath edge ("user", "likes", "item") is not in schema'),
    (["user", "follows", "user", "likes", "shop"], SCHEMA,
     'metapath edge ("user", "likes", "shop") is not in schema'),
    (["User", "follows", "user"], SCHEMA, 'metapath edge ("User", "follows", "user") is not in schema'),
    (['a"b', "r\\s", "c\nd"], [], 'metapath edge ("a\\"b", "r\\\\s", "c\\nd") is not in schema'),
])
def test_metapath_refusals(steps, schema, message):
    with pytest.raises(ValueError) as caught:
        V(steps, schema)
    assert str(caught.value) == INVALID + message


def test_metapath_argument_forms():
    with pytest.raises(TypeError, match="steps"):
        V("user", SCHEMA)
    with pytest.raises(TypeError, match="edge_types"):
        V(["user", "follows", "user"], [["user", "follows", "user"]])
    with pytest.raises(ValueError) as caught:
        V(["user", "follows", "user"], [("user", "follows")])
    assert str(caught.value) == "expected tuple of length 3, but got tuple of length 2"


P = z.graph_materialize_source_target_pair_nodes
PAIR = "od_pair:a:b"


def test_pair_nodes_default_arguments():
    edges, pairs = P([("a", "b", "r"), ("a", "b", "s")])
    assert edges == [("a", "b", "r"), ("a", "b", "s"), ("a", PAIR, "source_to_pair"), (PAIR, "b", "pair_to_target"),
                     ("a", PAIR, "source_to_pair"), (PAIR, "b", "pair_to_target")]
    assert pairs == [PAIR]


def test_pair_nodes_without_originals_and_custom_names():
    edges, pairs = P([("x", "y", "r"), ("y", "x", "r"), ("x", "y", "q")], "out", "in", "p", np.bool_(False))
    assert edges == [("x", "p:x:y", "out"), ("p:x:y", "y", "in"), ("y", "p:y:x", "out"), ("p:y:x", "x", "in"),
                     ("x", "p:x:y", "out"), ("p:x:y", "y", "in")]
    assert pairs == ["p:x:y", "p:y:x"]
    assert P([]) == ([], [])
    assert P([], include_original_edges=False) == ([], [])


@pytest.mark.parametrize("kwargs, message", [
    ({"source_to_pair_relation": ""}, "source_to_pair_relation must be non-empty"),
    ({"pair_to_target_relation": ""}, "pair_to_target_relation must be non-empty"),
    ({"pair_node_prefix": ""}, "pair_node_prefix must be non-empty"),
    ({"source_to_pair_relation": "", "pair_node_prefix": ""}, "source_to_pair_relation must be non-empty"),
])
def test_pair_node_refusals(kwargs, message):
    for edges in ([], [("a", "b", "r")]):
        with pytest.raises(ValueError) as caught:
            P(edges, **kwargs)
        assert str(caught.value) == INVALID + message


@pytest.mark.parametrize("kwargs, name", [
    ({"source_to_pair_relation": None}, "source_to_pair_relation"),
    ({"pair_to_target_relation": None}, "pair_to_target_relation"),
    ({"pair_node_prefix": None}, "pair_node_prefix"),
    ({"include_original_edges": None}, "include_original_edges"),
    ({"include_original_edges": 1}, "include_original_edges"),
])
def test_pair_node_type_errors(kwargs, name):
    with pytest.raises(TypeError, match=name):
        P([("a", "b", "r")], **kwargs)
