"""HinSageEncoder: the typed schema and its refusals, neighbour caps, training through the inner relation-aware
encoder, pair features for link tasks and artifacts."""
import inspect
import json

import numpy as np
import pytest

from zandrel import _native as z

H = z.HinSageEncoder
INVALID = "invalid argument: "
TRIPLES = [(0, 0, 1), (1, 1, 0)]
# Users 0-2 (type 0), items 3-5 (type 1); relation 0 user -> item, relation 1 item -> user.
NODE_TYPES = [0, 0, 0, 1, 1, 1]
EDGES = [(0, 5, 0), (0, 3, 0), (0, 4, 0), (0, 3, 0), (1, 4, 0), (2, 5, 0), (3, 0, 1), (4, 1, 1), (5, 2, 1),
         (5, 0, 1)]
FEATURES = [[1.0, 0.0, 0.5], [0.5, 1.0, 0.0], [0.0, 0.5, 1.0], [1.0, 1.0, 0.0], [0.0, 1.0, 1.0], [1.0, 0.0, 1.0]]


def model_of(encoder):
    return json.loads(encoder.to_artifact_json())["model"]


def hetero_twin(**settings):
    """A relation-aware encoder with the same settings: HinSAGE without caps must behave exactly like it."""
    return z.HeteroGraphSageEncoder(3, 2, **settings)


def test_defaults_and_signature():
    e = H(4, 2, TRIPLES)
    assert (e.relation_count, e.output_dim, e.input_dim, e.node_type_count) == (2, 16, 4, 2)
    assert (e.neighbor_samples, e.edge_type_triples, e.is_fitted, e.loss_curve()) == ([], TRIPLES, False, [])
    assert str(inspect.signature(H)) == (
        "(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, learning_rate=0.05, "
        "negative_samples=4, seed=11609406442174222900, l2_regularization=1e-05, neighbor_samples=None, "
        "backend=None)")
    assert model_of(e)["config"]["seed"] == 11609406442174222900
    assert H(4, 2, TRIPLES, neighbor_samples=[0, 0]).neighbor_samples == [0, 0]


@pytest.mark.parametrize("call, message", [
    (lambda: H(4, 0, TRIPLES), "node_type_count must be positive for a HinSAGE encoder"),
    (lambda: H(4, 2, []), "edge_type_triples must be non-empty for a HinSAGE encoder"),
    (lambda: H(4, 2, [(0, 1, 1)]), "edge_type_triples relation ids must be zero-based and ordered"),
    (lambda: H(4, 2, [(0, 1, 1), (1, 0, 0)]), "edge_type_triples relation ids must be zero-based and ordered"),
    (lambda: H(4, 2, [(0, 0, 2)]), "edge_type_triples contain out-of-range node type ids"),
    (lambda: H(4, 2, TRIPLES, hidden_dims=[0]), "hidden_dims must contain only positive values"),
    (lambda: H(4, 2, TRIPLES, neighbor_samples=[3]), "neighbor_samples must be empty or have one entry per relation"),
    (lambda: H(0, 2, TRIPLES), "input feature dimension must be positive"),
    (lambda: H(3, 2, TRIPLES).fit([], [], []), "node_types must be non-empty for a HinSAGE graph"),
    (lambda: H(3, 2, TRIPLES).fit([0, 1, 2], [], FEATURES[:3]), "node type id 2 exceeds node_type_count 2"),
    (lambda: H(3, 2, TRIPLES).fit([0, 1], [(0, 7, 0)], FEATURES[:2]), "node id 7 exceeds graph size 2"),
    (lambda: H(3, 2, TRIPLES).fit([0, 1], [(0, 1, 2)], FEATURES[:2]), "relation id 2 exceeds relation count 2"),
    (lambda: H(3, 2, [(0, 0, 1)]).encode_graph([0, 0], [(0, 1, 0)], FEATURES[:2]),
     "edge HeteroTypedEdge { source: 0, target: 1, relation: 0 } does not match relation type triple (0, 0, 1)"),
    (lambda: H(3, 2, TRIPLES).encode_graph([0, 1, 1], [(1, 0, 0)], FEATURES[:3]),
     "edge HeteroTypedEdge { source: 1, target: 0, relation: 0 } does not match relation type triple (0, 0, 1)"),
    (lambda: H(3, 2, TRIPLES).fit(NODE_TYPES, EDGES, FEATURES[:5]), "expected 6 rows of features, got 5"),
    (lambda: H(3, 2, TRIPLES).link_embeddings([], []), "embeddings must be non-empty with positive width"),
    (lambda: H(3, 2, TRIPLES).link_embeddings([[]], []), "embeddings must be non-empty with positive width"),
    (lambda: H(3, 2, TRIPLES).link_embeddings([[1.0] * 3, [1.0] * 2], []), "embedding rows must have consistent width"),
    (lambda: H(3, 2, TRIPLES).link_embeddings([[1.0]] * 5, [(0, 7)]), "node id 7 exceeds graph size 5"),
    (lambda: H(3, 2, TRIPLES).link_embeddings([[1.0]] * 2, [(9, 0)]), "node id 9 exceeds graph size 2"),
])
def test_refusals(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == INVALID + message


def test_argument_forms():
    with pytest.raises(TypeError, match="edge_type_triples"):
        H(3, 2, [[0, 0, 1]])
    with pytest.raises(ValueError) as caught:
        H(3, 2, TRIPLES).link_embeddings([[1.0], [2.0]], [(0, 1, 0)])
    assert str(caught.value) == "expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(TypeError, match="neighbor_samples"):
        H(3, 2, TRIPLES, neighbor_samples="2")
    with pytest.raises(OverflowError):
        H(3, -2, TRIPLES)


def test_link_embeddings():
    rows = np.array([[1.0, -2.0, 0.5], [3.0, 1.0, -1.5], [0.25, 0.0, 2.0]], np.float32)
    got = np.array(H(3, 2, TRIPLES).link_embeddings(rows.tolist(), [(0, 1), (2, 2), (1, 0)]), np.float32)
    want = np.array([np.concatenate([rows[s], rows[t], np.abs(rows[s] - rows[t]), rows[s] * rows[t]])
                     for s, t in [(0, 1), (2, 2), (1, 0)]])
    assert got.shape == (3, 12)
    np.testing.assert_array_equal(got, want)
    assert H(3, 2, TRIPLES).link_embeddings(rows.tolist(), []) == []


def test_without_caps_it_is_the_relation_aware_encoder():
    settings = dict(hidden_dims=[4], epochs=3, negative_samples=2, seed=99, backend="cpu")
    hin = H(3, 2, TRIPLES, **settings)
    twin = hetero_twin(**settings)
    assert model_of(hin)["inner"]["layers"] == model_of(twin)["layers"]
    assert hin.fit(NODE_TYPES, EDGES, FEATURES) == twin.fit(6, EDGES, FEATURES)
    assert hin.loss_curve() == twin.loss_curve() and len(hin.loss_curve()) == 3 and hin.is_fitted
    assert hin.encode(FEATURES) == twin.encode(FEATURES)


def test_caps_keep_the_smallest_targets_per_relation():
    # Node 0 sends relation 0 to 5, 3, 4, 3: a cap of 2 keeps 3 and 4; relation 1 is not capped.
    settings = dict(hidden_dims=[4], epochs=2, negative_samples=1, seed=7, backend="cpu")
    capped = H(3, 2, TRIPLES, neighbor_samples=[2, 0], **settings)
    kept = [(0, 3, 0), (0, 4, 0), (1, 4, 0), (2, 5, 0), (3, 0, 1), (4, 1, 1), (5, 0, 1), (5, 2, 1)]
    twin = hetero_twin(**settings)
    assert capped.fit(NODE_TYPES, EDGES, FEATURES) == twin.fit(6, kept, FEATURES)
    assert capped.loss_curve() == twin.loss_curve()
    # encode after the fit aggregates over the capped lists.
    assert capped.encode(FEATURES) == twin.encode(FEATURES)
    assert capped.encode_graph(NODE_TYPES, EDGES, FEATURES) == twin.encode_graph(6, kept, FEATURES)
    one = H(3, 2, TRIPLES, neighbor_samples=[1, 1], **settings)
    assert one.encode_graph(NODE_TYPES, EDGES, FEATURES) == hetero_twin(**settings).encode_graph(
        6, [(0, 3, 0), (1, 4, 0), (2, 5, 0), (3, 0, 1), (4, 1, 1), (5, 0, 1)], FEATURES)


def test_a_failed_fit_leaves_the_object_as_it_was():
    e = H(3, 2, TRIPLES, hidden_dims=[4], epochs=2, backend="cpu")
    e.fit(NODE_TYPES, EDGES, FEATURES)
    before = (e.to_artifact_json(), e.encode(FEATURES))
    with pytest.raises(ValueError):
        e.fit(NODE_TYPES, EDGES + [(0, 1, 0)], FEATURES)
    assert (e.to_artifact_json(), e.encode(FEATURES)) == before


def test_save_and_load(tmp_path):
    e = H(3, 2, TRIPLES, hidden_dims=[4, 2], epochs=2, neighbor_samples=[1, 0], backend="cpu")
    e.fit(NODE_TYPES, EDGES, FEATURES)
    path = tmp_path / "hin.json"
    e.save_artifact_json(str(path))
    assert path.read_text() == e.to_artifact_json()
    loaded = H.load_artifact_json(str(path))
    assert type(loaded) is H and loaded.to_artifact_json() == e.to_artifact_json()
    for name in ["edge_type_triples", "neighbor_samples", "node_type_count", "relation_count", "input_dim",
                 "output_dim", "is_fitted"]:
        assert getattr(loaded, name) == getattr(e, name), name
    assert loaded.loss_curve() == e.loss_curve()
    assert loaded.encode_graph(NODE_TYPES, EDGES, FEATURES) == e.encode_graph(NODE_TYPES, EDGES, FEATURES)
    doc = json.loads(e.to_artifact_json())
    assert doc["model"]["kind"] == "hin_sage" and "kind" not in doc["model"]["inner"]
    # The configuration's caps count, not the top-level copy.
    doc["model"]["neighbor_samples"] = [0, 0]
    changed = tmp_path / "changed.json"
    changed.write_text(json.dumps(doc))
    assert H.load_artifact_json(str(changed)).neighbor_samples == [1, 0]


def test_load_refusals(tmp_path):
    for other in [z.HeteroGraphSageEncoder(3, 2, hidden_dims=[2]), z.GraphSageEncoder(3, hidden_dims=[2])]:
        path = tmp_path / "other.json"
        other.save_artifact_json(str(path))
        with pytest.raises(ValueError) as caught:
            H.load_artifact_json(str(path))
        assert str(caught.value) == INVALID + "artifact model kind is not hinsage"
    hin = tmp_path / "hin.json"
    H(3, 2, TRIPLES, hidden_dims=[2]).save_artifact_json(str(hin))
    with pytest.raises(ValueError) as caught:
        z.HeteroGraphSageEncoder.load_artifact_json(str(hin))
    assert str(caught.value) == INVALID + "artifact model kind is not heterogeneous"
