"""The standalone link predictors: a trained graph encoder scores node pairs with the logistic sigmoid of
the dot product of their embeddings."""
import json

import numpy as np
import pytest

import zandrel._native as z
from graph_fixtures import (
    EDGES, FEATURES, HIN_EDGES, NODE_TYPES, TRIPLES, TYPE_TRIPLES, auc, both_directions, planted_graph,
)

PREFIX = "invalid argument: "

PAIRS = [(0, 1), (2, 5), (4, 4), (3, 0)]

# (constructor, fit arguments, scoring arguments before the pairs)
MEMBERS = {
    "graphsage": (lambda: z.StandaloneGraphSageLinkPredictor(4, hidden_dims=[8], epochs=3, backend="cpu"),
                  (FEATURES, EDGES), (FEATURES,)),
    "hetero": (lambda: z.StandaloneHeteroGraphSageLinkPredictor(4, 2, hidden_dims=[8], epochs=3, backend="cpu"),
               (FEATURES, TRIPLES), (FEATURES,)),
    "hinsage": (lambda: z.StandaloneHinSageLinkPredictor(4, 2, TYPE_TRIPLES, hidden_dims=[8], epochs=3, backend="cpu"),
                (FEATURES, NODE_TYPES, HIN_EDGES), (FEATURES,)),
    "node2vec": (lambda: z.StandaloneNode2VecLinkPredictor(dim=8, walks_per_node=4, epochs=2, backend="cpu"),
                 (6, EDGES), ()),
}


def sigmoid_scores(embeddings, pairs):
    e = np.asarray(embeddings, dtype=np.float32).astype(np.float64)
    return np.array([1.0 / (1.0 + np.exp(-np.dot(e[s], e[t]))) for s, t in pairs])


def saved(model, tmp_path, name="model.json"):
    path = tmp_path / name
    model.save_artifact_json(str(path))
    return path, json.loads(path.read_text())


def test_backend_property():
    # The automatic choice: the software Metal device is always there.
    assert z.StandaloneGraphSageLinkPredictor(4).backend == "metal"
    assert z.StandaloneGraphSageLinkPredictor(4, backend="cpu").backend == "cpu"
    assert z.StandaloneNode2VecLinkPredictor(backend="CPU").backend == "cpu"
    with pytest.raises(ValueError) as error:
        z.StandaloneNode2VecLinkPredictor(backend="nope")
    assert str(error.value).startswith(PREFIX + "unknown compute backend nope")
    with pytest.raises(ValueError) as error:
        z.StandaloneGraphSageLinkPredictor(0)
    assert str(error.value) == PREFIX + "input feature dimension must be positive"


def test_node2vec_scores_are_the_sigmoid_of_saved_embedding_products(tmp_path):
    model = z.StandaloneNode2VecLinkPredictor(dim=8, walks_per_node=4, epochs=2, backend="cpu")
    model.fit(6, EDGES)
    scores = model.predict_scores(PAIRS)
    _, doc = saved(model, tmp_path)
    expected = sigmoid_scores(doc["encoder"]["embeddings"], PAIRS)
    np.testing.assert_allclose(scores, expected, rtol=1e-12, atol=0)
    assert all(0.0 < s < 1.0 for s in scores)


def test_graphsage_scores_are_the_sigmoid_of_the_saved_encoders_embeddings(tmp_path):
    model = z.StandaloneGraphSageLinkPredictor(4, hidden_dims=[8], epochs=3, backend="cpu")
    model.fit(FEATURES, EDGES)
    _, doc = saved(model, tmp_path)
    encoder_path = tmp_path / "encoder.json"
    encoder_path.write_text(json.dumps(doc["encoder"]))
    encoder = z.GraphSageEncoder.load_artifact_json(str(encoder_path))
    embeddings = encoder.encode_graph(6, EDGES, FEATURES)
    np.testing.assert_allclose(model.predict_scores(FEATURES, PAIRS), sigmoid_scores(embeddings, PAIRS), rtol=1e-12)


def test_small_workloads_score_on_the_cpu(tmp_path):
    # Width 16: 1023 pairs are 16368 multiply-adds and stay on the CPU (f64 sums); 1024 pairs go to the
    # selected backend, here the single-precision software device.
    model = z.StandaloneNode2VecLinkPredictor(walks_per_node=2, epochs=1, backend="metal")
    assert model.backend == "metal"
    rng = np.random.default_rng(3)
    edges = [(int(a), int(b)) for a, b in rng.integers(0, 40, size=(120, 2))]
    model.fit(40, edges)
    embeddings = saved(model, tmp_path)[1]["encoder"]["embeddings"]
    assert len(embeddings[0]) == 16
    pairs = [(int(a), int(b)) for a, b in rng.integers(0, 40, size=(1024, 2))]
    exact = sigmoid_scores(embeddings, pairs)
    small = model.predict_scores(pairs[:1023])
    np.testing.assert_allclose(small, exact[:1023], rtol=1e-13, atol=0)
    large = np.asarray(model.predict_scores(pairs))
    np.testing.assert_allclose(large, exact, rtol=1e-5)
    assert np.max(np.abs(large - exact)) > 1e-12


@pytest.mark.parametrize("member", sorted(MEMBERS))
def test_scores_round_trip_and_order(member, tmp_path):
    build, fit_args, score_args = MEMBERS[member]
    model = build()
    model.fit(*fit_args)
    scores = model.predict_scores(*score_args, PAIRS)
    assert len(scores) == len(PAIRS) and all(isinstance(s, float) and 0.0 < s < 1.0 for s in scores)
    assert model.predict_scores(*score_args, PAIRS[::-1]) == scores[::-1]
    assert model.predict_scores(*score_args, []) == []
    path, _ = saved(model, tmp_path)
    loaded = type(model).load_artifact_json(str(path))
    assert loaded.predict_scores(*score_args, PAIRS) == scores
    assert loaded.backend == model.backend


@pytest.mark.parametrize("member", sorted(MEMBERS))
def test_pair_beyond_the_embedded_nodes(member):
    build, fit_args, score_args = MEMBERS[member]
    model = build()
    model.fit(*fit_args)
    with pytest.raises(ValueError) as error:
        model.predict_scores(*score_args, [(0, 6)])
    assert str(error.value) == PREFIX + "source or target node id exceeds node count"


def test_scoring_before_any_fit(tmp_path):
    assert len(MEMBERS["graphsage"][0]().predict_scores(FEATURES, PAIRS)) == len(PAIRS)
    assert len(MEMBERS["hetero"][0]().predict_scores(FEATURES, PAIRS)) == len(PAIRS)
    for member, message in [("hinsage", "node_types must be non-empty for a HinSAGE graph"),
                            ("node2vec", "Node2VecEncoder must be fitted before encode")]:
        build, _, score_args = MEMBERS[member]
        with pytest.raises(ValueError) as error:
            build().predict_scores(*score_args, PAIRS)
        assert str(error.value) == PREFIX + message
    # An unfitted predictor saves, with an empty training graph.
    for member in MEMBERS:
        _, doc = saved(MEMBERS[member][0](), tmp_path, member + ".json")
        if member != "node2vec":
            assert doc["edges"] == []


def test_graph_errors_at_scoring():
    build, fit_args, _ = MEMBERS["graphsage"]
    model = build()
    model.fit(*fit_args)
    with pytest.raises(ValueError) as error:
        model.predict_scores(FEATURES[:3], PAIRS)
    assert str(error.value) == PREFIX + "node id 3 exceeds graph size 3"
    hin_build, hin_fit, _ = MEMBERS["hinsage"]
    hin = hin_build()
    hin.fit(*hin_fit)
    with pytest.raises(ValueError) as error:
        hin.predict_scores(FEATURES[:5], PAIRS)
    assert str(error.value) == PREFIX + "expected 6 rows of features, got 5"
    with pytest.raises(TypeError):
        model.predict_scores(FEATURES, "01")
    with pytest.raises(ValueError) as error:
        model.fit(FEATURES, [(0, 1, 2)])
    assert str(error.value) == "expected tuple of length 2, but got tuple of length 3"


@pytest.mark.parametrize("member", sorted(MEMBERS))
def test_refit_and_failed_fit(member, tmp_path):
    build, fit_args, score_args = MEMBERS[member]
    model = build()
    model.fit(*fit_args)
    _, first = saved(model, tmp_path, "first.json")
    scores = model.predict_scores(*score_args, PAIRS)
    # A fit that fails leaves the encoder and the training graph as they were.
    bad = (6, [(0, 9)]) if member == "node2vec" else (([[1.0, 2.0]] + FEATURES[1:]),) + fit_args[1:]
    with pytest.raises(ValueError):
        model.fit(*bad)
    assert saved(model, tmp_path, "after.json")[1] == first
    assert model.predict_scores(*score_args, PAIRS) == scores
    # A second fit depends only on its own data.
    if member == "node2vec":
        second = (6, EDGES[:4])
    elif member == "hinsage":
        second = (FEATURES, NODE_TYPES, HIN_EDGES[:2])
    else:
        second = (fit_args[0], fit_args[1][:4])
    model.fit(*second)
    fresh = build()
    fresh.fit(*second)
    assert saved(model, tmp_path, "a.json")[1] == saved(fresh, tmp_path, "b.json")[1]


def held_out_auc(score):
    community, pairs, features, rng = planted_graph(seed=11)
    n = len(community)
    order = rng.permutation(len(pairs))
    held = [pairs[k] for k in order[: len(pairs) // 5]]
    kept = [pairs[k] for k in order[len(pairs) // 5:]]
    existing = set(pairs) | {(b, a) for a, b in pairs}
    negatives = []
    while len(negatives) < len(held):
        a, b = (int(v) for v in rng.integers(0, n, size=2))
        if a != b and (a, b) not in existing:
            negatives.append((a, b))
    positive, negative = score(features.tolist(), both_directions(kept), n, held, negatives)
    return auc(positive, negative)


def test_graphsage_link_predictor_ranks_held_out_edges():
    def score(features, edges, n, held, negatives):
        model = z.StandaloneGraphSageLinkPredictor(4, hidden_dims=[32], backend="cpu")
        model.fit(features, edges)
        return model.predict_scores(features, held), model.predict_scores(features, negatives)

    assert held_out_auc(score) > 0.75


def test_node2vec_link_predictor_ranks_held_out_edges():
    def score(features, edges, n, held, negatives):
        model = z.StandaloneNode2VecLinkPredictor(backend="cpu")
        model.fit(n, edges)
        return model.predict_scores(held), model.predict_scores(negatives)

    assert held_out_auc(score) > 0.75
