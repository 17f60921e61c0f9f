"""The standalone regressors: learned embeddings (graph encoders or an id table) in front of a boosted
regressor."""
import json
import math

import numpy as np
import pytest

import zandrel._native as z
from graph_fixtures import (
    EDGES, FEATURES, HIN_EDGES, NODE_TYPES, TRIPLES, TYPE_TRIPLES, both_directions, planted_graph,
)

PREFIX = "invalid argument: "

SIGNATURES = {
    "StandaloneNeuralEmbeddingRegressor": '(dim, fallback="global_mean_vector", random_state=None, '
    "support_prior_strength=1.0, n_estimators=80, learning_rate=0.07, max_depth=4, min_samples_leaf=2, "
    "min_gain=0.0, backend=None)",
    "StandaloneNode2VecRegressor": "(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, "
    "learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
    "seed=11723646991005258292, l2_regularization=0.0, normalize=True, n_estimators=80, "
    "booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)",
    "StandaloneGraphSageRegressor": "(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, "
    "negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, "
    "n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)",
    "StandaloneHeteroGraphSageRegressor": "(input_dim, relation_count, hidden_dims=None, epochs=20, "
    "learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, "
    "n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0, backend=None)",
    "StandaloneHinSageRegressor": "(input_dim, node_type_count, edge_type_triples, hidden_dims=None, epochs=20, "
    "learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, "
    "neighbor_samples=None, n_estimators=80, booster_learning_rate=0.07, max_depth=4, min_samples_leaf=2, "
    "min_gain=0.0, backend=None)",
    "StandaloneNode2VecLinkPredictor": "(dim=16, walk_length=16, walks_per_node=8, window_size=5, epochs=3, "
    "learning_rate=0.025, min_learning_rate=0.0001, negative_samples=5, p=1.0, q=1.0, "
    "seed=11723646991005258292, l2_regularization=0.0, normalize=True, backend=None)",
    "StandaloneGraphSageLinkPredictor": "(input_dim, hidden_dims=None, epochs=20, learning_rate=0.05, "
    "negative_samples=4, seed=6491827049810084062, add_self_loop=True, l2_regularization=1e-5, backend=None)",
    "StandaloneHeteroGraphSageLinkPredictor": "(input_dim, relation_count, hidden_dims=None, epochs=20, "
    "learning_rate=0.05, negative_samples=4, seed=944113506060168831, l2_regularization=1e-5, backend=None)",
    "StandaloneHinSageLinkPredictor": "(input_dim, node_type_count, edge_type_triples, hidden_dims=None, "
    "epochs=20, learning_rate=0.05, negative_samples=4, seed=11609406442174222900, l2_regularization=1e-5, "
    "neighbor_samples=None, backend=None)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_texts(name):
    assert getattr(z, name).__text_signature__ == SIGNATURES[name]


ROWS = [0, 1, 2, 3, 4, 5, 0, 2]
Y = [0.5, 1.5, 0.2, 2.5, 0.7, 3.0, 0.6, 0.1]
PAIR_TARGETS = [1, 2, 3, 4, 5, 0, 3, 5]


def graphsage(**kw):
    return z.StandaloneGraphSageRegressor(4, hidden_dims=[8], epochs=3, backend="cpu", **kw)


# (constructor, fit-graph arguments, predict-graph arguments) of the four graph regressors.
GRAPH_MEMBERS = {
    "graphsage": (lambda: graphsage(), (FEATURES, EDGES), (FEATURES,)),
    "hetero": (
        lambda: z.StandaloneHeteroGraphSageRegressor(4, 2, hidden_dims=[8], epochs=3, backend="cpu"),
        (FEATURES, TRIPLES),
        (FEATURES,),
    ),
    "hinsage": (
        lambda: z.StandaloneHinSageRegressor(4, 2, TYPE_TRIPLES, hidden_dims=[8], epochs=3, backend="cpu"),
        (FEATURES, NODE_TYPES, HIN_EDGES),
        (FEATURES,),
    ),
    "node2vec": (
        lambda: z.StandaloneNode2VecRegressor(dim=8, walks_per_node=4, epochs=2, backend="cpu"),
        (6, EDGES),
        (),
    ),
}


def saved_document(model, tmp_path, name="model.json"):
    path = tmp_path / name
    model.save_artifact_json(str(path))
    return json.loads(path.read_text())


def test_backend_texts():
    assert z.StandaloneGraphSageRegressor(4).backend == "cpu"
    assert z.StandaloneGraphSageRegressor(4, backend="CPU").backend == "CPU"
    assert z.StandaloneNode2VecRegressor().backend == "cpu"
    assert z.StandaloneNeuralEmbeddingRegressor(8).backend == "cpu"
    assert z.StandaloneNeuralEmbeddingRegressor(8, backend="metal").backend == "metal"


@pytest.mark.parametrize(
    "build, kind, message",
    [
        (lambda: z.StandaloneGraphSageRegressor(4, booster_learning_rate=0.0), ValueError,
         PREFIX + "learning_rate must be positive and finite"),
        (lambda: z.StandaloneGraphSageRegressor(4, booster_learning_rate=math.nan), ValueError,
         PREFIX + "learning_rate must be positive and finite"),
        (lambda: z.StandaloneGraphSageRegressor(0, n_estimators=0), ValueError,
         PREFIX + "n_estimators must be positive"),
        (lambda: z.StandaloneHinSageRegressor(4, 1, [(0, 0, 0)], max_depth=0), ValueError,
         PREFIX + "max_depth must be positive"),
        (lambda: z.StandaloneNode2VecRegressor(min_samples_leaf=0), ValueError,
         PREFIX + "min_samples_leaf must be positive"),
        (lambda: z.StandaloneGraphSageRegressor(0), ValueError, PREFIX + "input feature dimension must be positive"),
        # The encoder backend is resolved before the booster settings are checked.
        (lambda: z.StandaloneGraphSageRegressor(4, backend="nope", n_estimators=0), ValueError,
         PREFIX + "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
        (lambda: z.StandaloneGraphSageRegressor(4, hidden_dims="16"), TypeError, "argument 'hidden_dims'"),
        (lambda: z.StandaloneGraphSageRegressor(4, epochs=2.0), TypeError, "argument 'epochs'"),
        (lambda: z.StandaloneGraphSageRegressor(4, epochs=None), TypeError, "argument 'epochs'"),
        (lambda: z.StandaloneGraphSageRegressor(4, add_self_loop=1), TypeError, "argument 'add_self_loop'"),
        (lambda: z.StandaloneGraphSageRegressor(-1), OverflowError, None),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(0, n_estimators=0), ValueError, PREFIX + "dim must be positive"),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(1, n_estimators=0), ValueError,
         PREFIX + "n_estimators must be positive"),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(1, learning_rate=0.0), ValueError,
         PREFIX + "learning_rate must be positive and finite"),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(2, fallback="parent_cell"), ValueError,
         "parent_resolution is required for parent_cell"),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(2, fallback="nearest"), ValueError,
         "fallback must be one of zero_vector, global_mean_vector, parent_cell"),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(2, fallback=None), TypeError, "argument 'fallback'"),
        (lambda: z.StandaloneNeuralEmbeddingRegressor(2, random_state=-1), OverflowError, None),
    ],
)
def test_constructor_refusals(build, kind, message):
    with pytest.raises(kind) as error:
        build()
    if message is not None:
        assert message in str(error.value)
        if kind is ValueError:
            assert str(error.value) == message


def test_constructor_accepts_negative_min_gain_and_numpy_bool():
    z.StandaloneGraphSageRegressor(4, min_gain=-1.0, add_self_loop=np.bool_(False))
    z.StandaloneNeuralEmbeddingRegressor(2, min_gain=-1.0, support_prior_strength=0.0, fallback="zero_vector")


@pytest.mark.parametrize(
    "fit, message",
    [
        (lambda r: r.fit(FEATURES, EDGES, [0], []), "target must not be empty"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 1], [1.0, math.nan]), "target values must be finite"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 1, 2], [1.0, 2.0]), "row_nodes length 3 does not match target length 2"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 1], [1.0, 2.0], row_targets=[1]),
         "row_targets length 1 does not match target length 2"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 1], [1.0, 2.0], dense=[[1.0]]),
         "dense length 1 does not match row_nodes length 2"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 6], [1.0, 2.0]), "row node id exceeds fitted node count"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 1], [1.0, 2.0], row_targets=[1, 6]),
         "row target id exceeds fitted node count"),
        (lambda r: r.fit([], EDGES, [0], [1.0]), "node_count must be positive for a homogeneous graph"),
        (lambda r: r.fit([[1.0, 2.0]] + FEATURES[1:], EDGES, [0], [1.0]), "row 0 has width 2, expected 4"),
        (lambda r: r.fit(FEATURES, EDGES, [0, 1], [1.0, 2.0], dense=[[1.0], [2.0, 3.0]]),
         "invalid input: all rows must have the same number of columns"),
    ],
)
def test_fit_refusals(fit, message):
    with pytest.raises(ValueError) as error:
        fit(graphsage())
    assert str(error.value) == PREFIX + message


def test_edge_argument_forms():
    r = graphsage()
    with pytest.raises(TypeError, match="argument 'edges'"):
        r.fit(FEATURES, [[0, 1]], [0], [1.0])
    with pytest.raises(ValueError) as error:
        r.fit(FEATURES, [(0, 1, 2)], [0], [1.0])
    assert str(error.value) == "expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(TypeError, match="argument 'row_nodes'"):
        r.fit(FEATURES, EDGES, "01", [1.0, 2.0])


@pytest.fixture(scope="module")
def node_model():
    r = graphsage()
    r.fit(FEATURES, EDGES, ROWS, Y)
    return r


@pytest.fixture(scope="module")
def pair_model():
    r = graphsage()
    r.fit(FEATURES, EDGES, ROWS, Y, row_targets=PAIR_TARGETS, dense=[[float(i)] for i in range(len(ROWS))])
    return r


@pytest.mark.parametrize(
    "model, predict, message",
    [
        ("node", lambda r: r.predict(FEATURES, [0], row_targets=[1]),
         "model was fitted for node regression but pair targets were provided"),
        ("pair", lambda r: r.predict(FEATURES, [0], dense=[[1.0]]),
         "model was fitted for pair regression but row_targets were not provided"),
        ("node", lambda r: r.predict(FEATURES, [0], dense=[[1.0, 2.0]]), "dense feature width does not match fitted model"),
        ("pair", lambda r: r.predict(FEATURES, [0], row_targets=[1]), "dense feature width does not match fitted model"),
        ("pair", lambda r: r.predict(FEATURES, [0, 1], row_targets=[1, 2], dense=[[1.0], [2.0, 3.0]]),
         "dense rows must have a consistent width"),
        ("node", lambda r: r.predict(FEATURES, [0, 1, 2], dense=[]), "dense length 0 does not match row_nodes length 3"),
        ("pair", lambda r: r.predict(FEATURES, [0, 1], row_targets=[1], dense=[[1.0], [2.0]]),
         "row_targets length 1 does not match row_nodes length 2"),
        ("node", lambda r: r.predict(FEATURES, []), "invalid input: dataset must contain at least one row"),
        ("node", lambda r: r.predict(FEATURES[:3], [0]), "node id 3 exceeds graph size 3"),
        ("node", lambda r: r.predict(FEATURES, [6]), "row node id exceeds fitted node count"),
        ("node", lambda r: r.predict([[1.0]] + FEATURES[1:], [0]), "row 0 has width 1, expected 4"),
    ],
)
def test_predict_refusals(node_model, pair_model, model, predict, message):
    with pytest.raises(ValueError) as error:
        predict(node_model if model == "node" else pair_model)
    assert str(error.value) == PREFIX + message


def test_unfitted_models_refuse_predict_and_save(tmp_path):
    for build, args in [(graphsage, (FEATURES, [0])), (lambda: z.StandaloneNeuralEmbeddingRegressor(2), ([1],))]:
        model = build()
        with pytest.raises(ValueError) as error:
            model.predict(*args)
        assert str(error.value) == PREFIX + "model is not fitted"
    path = tmp_path / "kept.json"
    path.write_text("previous")
    with pytest.raises(ValueError) as error:
        graphsage().save_artifact_json(str(path))
    assert str(error.value) == PREFIX + "model is not fitted"
    assert path.read_text() == "previous"


def test_extra_nodes_at_prediction_are_embedded_without_edges(node_model):
    more = FEATURES + [[0.0, 0.0, 1.0, 0.0]]
    values = node_model.predict(more, [6, 0])
    assert len(values) == 2 and all(isinstance(v, float) for v in values)
    assert values[1] == node_model.predict(FEATURES, [0])[0]


def embedding_rows(embeddings, nodes, targets=None, dense=None):
    """The booster rows worked out independently: dense, then the embedding(s) with |a - b| and a * b in
    single precision."""
    e = np.asarray(embeddings, dtype=np.float32)
    a = e[np.asarray(nodes)]
    blocks = [a] if targets is None else [a, e[targets], np.abs(a - e[targets]), a * e[targets]]
    rows = np.concatenate([b.astype(np.float64) for b in blocks], axis=1)
    if dense is not None:
        rows = np.concatenate([np.asarray(dense, dtype=np.float64), rows], axis=1)
    return rows


def reference_booster():
    return z.ZandrelRegressor(n_estimators=80, learning_rate=0.07, max_depth=4, min_samples_leaf=2, min_gain=0.0,
                              splitters=["axis_histogram:256"], backend="cpu")


@pytest.mark.parametrize("pair", [False, True])
def test_predictions_are_the_booster_on_dense_then_embedding_rows(pair, tmp_path):
    dense = [[0.1 * i, 1.0 - 0.2 * i, (i % 3) * 1.0] for i in range(len(ROWS))]
    targets = PAIR_TARGETS if pair else None
    r = graphsage()
    r.fit(FEATURES, EDGES, ROWS, Y, row_targets=targets, dense=dense)
    encoder = z.GraphSageEncoder(4, hidden_dims=[8], epochs=3, backend="cpu")
    embeddings = encoder.fit(6, EDGES, FEATURES)
    rows = embedding_rows(embeddings, ROWS, targets, dense)
    assert rows.shape[1] == (3 + 4 * 8 if pair else 3 + 8)
    assert saved_document(r, tmp_path)["model"]["feature_count"] == rows.shape[1]
    reference = reference_booster()
    reference.fit(rows, np.asarray(Y))
    prediction_nodes = [5, 1, 3]
    prediction_targets = [0, 4, 2] if pair else None
    prediction_dense = [[0.3, 0.1, 2.0], [0.0, 0.0, 0.0], [1.0, -1.0, 1.0]]
    expected = reference.predict(
        embedding_rows(encoder.encode_graph(6, EDGES, FEATURES), prediction_nodes, prediction_targets, prediction_dense))
    got = r.predict(FEATURES, prediction_nodes, row_targets=prediction_targets, dense=prediction_dense)
    assert isinstance(got, list)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("member", sorted(GRAPH_MEMBERS))
@pytest.mark.parametrize("pair", [False, True])
def test_graph_regressor_round_trip(member, pair, tmp_path):
    build, fit_graph, predict_graph = GRAPH_MEMBERS[member]
    r = build()
    targets = PAIR_TARGETS if pair else None
    r.fit(*fit_graph, ROWS, Y, row_targets=targets, dense=[[float(i)] for i in range(len(ROWS))])
    nodes, pair_targets, dense = [0, 3, 5], ([1, 1, 2] if pair else None), [[1.0], [0.0], [2.5]]
    before = r.predict(*predict_graph, nodes, row_targets=pair_targets, dense=dense)
    path = tmp_path / "model.json"
    r.save_artifact_json(str(path))
    loaded = type(r).load_artifact_json(str(path))
    assert type(loaded) is type(r) and loaded is not r
    assert loaded.predict(*predict_graph, nodes, row_targets=pair_targets, dense=dense) == before
    assert loaded.backend == r.backend
    # The loaded object writes the same document.
    loaded.save_artifact_json(str(tmp_path / "again.json"))
    assert (tmp_path / "again.json").read_text() == path.read_text()
    # Called through an instance it is still a class method.
    assert r.load_artifact_json(str(path)).predict(*predict_graph, nodes, row_targets=pair_targets, dense=dense) == before


@pytest.mark.parametrize("member", sorted(GRAPH_MEMBERS))
def test_refit_replaces_every_trace_of_the_first(member, tmp_path):
    build, fit_graph, predict_graph = GRAPH_MEMBERS[member]
    refitted = build()
    refitted.fit(*fit_graph, ROWS, Y, row_targets=PAIR_TARGETS, dense=[[1.0, 2.0]] * len(ROWS))
    y2 = [3.0 - v for v in Y]
    refitted.fit(*fit_graph, ROWS[:6], y2[:6])
    fresh = build()
    fresh.fit(*fit_graph, ROWS[:6], y2[:6])
    assert refitted.predict(*predict_graph, [0, 1, 2]) == fresh.predict(*predict_graph, [0, 1, 2])
    assert saved_document(refitted, tmp_path, "a.json") == saved_document(fresh, tmp_path, "b.json")


@pytest.mark.parametrize("member", sorted(GRAPH_MEMBERS))
def test_failed_fit_leaves_the_model_as_it_was(member, tmp_path):
    build, fit_graph, predict_graph = GRAPH_MEMBERS[member]
    r = build()
    r.fit(*fit_graph, ROWS, Y)
    before = saved_document(r, tmp_path, "before.json")
    # The encoder trains; the booster rows then refuse a NaN dense value.
    with pytest.raises(ValueError) as error:
        r.fit(*fit_graph, ROWS[:2], [9.0, 8.0], row_targets=[1, 2], dense=[[math.nan], [1.0]])
    assert str(error.value) == PREFIX + "invalid input: dataset values must be finite"
    assert saved_document(r, tmp_path, "after.json") == before
    assert r.predict(*predict_graph, [0]) == build_and_fit(build, fit_graph).predict(*predict_graph, [0])


def build_and_fit(build, fit_graph):
    r = build()
    r.fit(*fit_graph, ROWS, Y)
    return r


def test_hinsage_regressor_needs_one_feature_row_per_stored_node_type():
    build, fit_graph, _ = GRAPH_MEMBERS["hinsage"]
    r = build()
    r.fit(*fit_graph, ROWS, Y)
    with pytest.raises(ValueError) as error:
        r.predict(FEATURES + [[0.0] * 4], [0])
    assert str(error.value) == PREFIX + "expected 6 rows of features, got 7"


def test_node2vec_regressor_embeddings_come_from_the_last_fit():
    r = z.StandaloneNode2VecRegressor(dim=8, walks_per_node=4, epochs=2, backend="cpu")
    r.fit(6, EDGES, ROWS, Y, edge_weights=[1.0] * len(EDGES))
    with pytest.raises(ValueError) as error:
        r.predict([6])
    assert str(error.value) == PREFIX + "row node id exceeds fitted node count"
    assert len(r.predict([0, 1, 2])) == 3


# ---- the embedding-table regressor

IDS = [10, 20, 30, 10, 20, 30, 40, 40]
ID_Y = [1.0, 2.0, 3.0, 1.2, 2.1, 3.3, 0.5, 0.4]


@pytest.mark.parametrize(
    "fit, message",
    [
        (lambda r: r.fit([1, 2], []), "target must not be empty"),
        (lambda r: r.fit([1, 2], [1.0, math.inf]), "target values must be finite"),
        (lambda r: r.fit([1, 2], [1.0, 2.0, 3.0]), "ids and target must have the same length"),
        (lambda r: r.fit([1, 2, 3], [1.0, 2.0, 3.0], dense=[[1.0], [2.0]]), "dense length 2 does not match ids length 3"),
        (lambda r: r.fit([1, 2], [1.0, 2.0], dense=[[1.0], [math.nan]]), "invalid input: dataset values must be finite"),
    ],
)
def test_embedding_regressor_fit_refusals(fit, message):
    with pytest.raises(ValueError) as error:
        fit(z.StandaloneNeuralEmbeddingRegressor(2))
    assert str(error.value) == PREFIX + message


def test_embedding_regressor_prior_strength_is_checked_at_fit():
    r = z.StandaloneNeuralEmbeddingRegressor(2, support_prior_strength=0.0)
    with pytest.raises(ValueError) as error:
        r.fit([1, 2], [1.0, 2.0])
    assert str(error.value) == PREFIX + "prior_strength must be positive and finite"


@pytest.mark.parametrize("fallback", ["zero_vector", "global_mean_vector"])
def test_embedding_regressor_is_the_booster_on_dense_then_table_rows(fallback, tmp_path):
    dense = [[0.5 * i, 1.0 - 0.1 * i] for i in range(len(IDS))]
    r = z.StandaloneNeuralEmbeddingRegressor(4, fallback=fallback)
    r.fit(IDS, ID_Y, dense=dense)
    table = z.NeuralEmbeddingFeatures(4, fallback=fallback)
    vectors = table.fit_transform(np.asarray(IDS, dtype=np.uint64), np.asarray(ID_Y))
    rows = np.concatenate([np.asarray(dense), np.asarray(vectors, dtype=np.float32).astype(np.float64)], axis=1)
    assert rows.shape[1] == 6
    assert saved_document(r, tmp_path)["model"]["feature_count"] == 6
    reference = reference_booster()
    reference.fit(rows, np.asarray(ID_Y))
    query = np.asarray([20, 99, 40], dtype=np.uint64)  # 99 was never seen: the fallback vector
    query_dense = [[0.1, 0.2], [1.0, 1.0], [3.0, 0.3]]
    query_vectors = np.asarray(table.transform(query), dtype=np.float32).astype(np.float64)
    if fallback == "zero_vector":
        assert not query_vectors[1].any()
    expected = reference.predict(np.concatenate([np.asarray(query_dense), query_vectors], axis=1))
    np.testing.assert_array_equal(r.predict(query.tolist(), dense=query_dense), expected)


def test_embedding_regressor_dense_checks_at_prediction():
    r = z.StandaloneNeuralEmbeddingRegressor(2)
    r.fit(IDS, ID_Y)
    assert len(r.predict([10, 20])) == 2
    cases = [
        (lambda: r.predict([10], dense=[[1.0]]), "dense feature width does not match fitted model"),
        (lambda: r.predict([]), "invalid input: dataset must contain at least one row"),
    ]
    fitted_dense = z.StandaloneNeuralEmbeddingRegressor(2)
    fitted_dense.fit(IDS, ID_Y, dense=[[1.0, 2.0, 3.0]] * len(IDS))
    cases += [
        (lambda: fitted_dense.predict([10]), "dense feature width does not match fitted model"),
        (lambda: fitted_dense.predict([10, 20], dense=[[1.0, 2.0, 3.0], [1.0, 2.0]]),
         "dense rows must have a consistent width"),
        (lambda: fitted_dense.predict([10, 20, 30], dense=[[1.0, 2.0, 3.0]] * 2),
         "dense length 2 does not match ids length 3"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == PREFIX + message


def test_embedding_regressor_round_trip_and_refit(tmp_path):
    r = z.StandaloneNeuralEmbeddingRegressor(3, backend="cpu", random_state=5)
    r.fit(IDS, ID_Y, dense=[[float(i)] for i in range(len(IDS))])
    query, dense = [10, 99, 40], [[1.0], [2.0], [0.0]]
    before = r.predict(query, dense=dense)
    path = tmp_path / "table.json"
    r.save_artifact_json(str(path))
    doc = json.loads(path.read_text())
    assert list(doc) == ["artifact_type", "artifact_version", "dim", "booster_config", "dense_width", "table", "model"]
    loaded = z.StandaloneNeuralEmbeddingRegressor.load_artifact_json(str(path))
    assert loaded.predict(query, dense=dense) == before and loaded.backend == "cpu"
    # A failed refit changes nothing; a good one replaces table, booster and dense width together.
    with pytest.raises(ValueError):
        r.fit([1, 2], [1.0, 2.0], dense=[[1.0]])
    assert r.predict(query, dense=dense) == before
    r.fit(IDS, ID_Y)
    assert len(r.predict(query)) == 3


def test_graphsage_regressor_learns_planted_communities():
    community, pairs, features, rng = planted_graph()
    n = len(community)
    y = community + rng.normal(0.0, 0.2, size=n)
    order = rng.permutation(n)
    train, test = order[:150], order[150:]
    r = z.StandaloneGraphSageRegressor(4, backend="cpu")
    r.fit(features.tolist(), both_directions(pairs), train.tolist(), y[train].tolist())
    predicted = np.asarray(r.predict(features.tolist(), test.tolist()))
    rmse = np.sqrt(np.mean((predicted - y[test]) ** 2))
    baseline = np.sqrt(np.mean((y[train].mean() - y[test]) ** 2))
    assert rmse <= 0.5 * baseline
