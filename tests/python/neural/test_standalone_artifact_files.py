"""The artifact files of the standalone models: what is written, what reads back, and every refusal."""
import json
import pathlib

import pytest

import zandrel._native as z

PREFIX = "invalid argument: "

FEATURES = [[1.0 if k == i % 4 else 0.1 * i for k in range(4)] for i in range(6)]
EDGES = [(i, (i + 1) % 6) for i in range(6)]
ROWS = [0, 1, 2, 3, 4, 5]
Y = [0.5, 1.5, 0.2, 2.5, 0.7, 3.0]


def graphsage_regressor():
    r = z.StandaloneGraphSageRegressor(4, hidden_dims=[4], epochs=2, n_estimators=5, backend="cpu")
    r.fit(FEATURES, EDGES, ROWS, Y)
    return r


def hinsage_regressor(edges):
    r = z.StandaloneHinSageRegressor(4, 1, [(0, 0, 0)], hidden_dims=[4], epochs=2, n_estimators=5, backend="cpu")
    r.fit(FEATURES, [0] * 6, edges, ROWS, Y)
    return r


def save(model, folder, name="model.json"):
    path = folder / name
    model.save_artifact_json(str(path))
    return path


def rewrite(path, change):
    doc = json.loads(path.read_text())
    change(doc)
    path.write_text(json.dumps(doc))
    return path


def load_error(cls, path):
    with pytest.raises(ValueError) as error:
        cls.load_artifact_json(str(path))
    return str(error.value)


def test_missing_file_and_missing_folder(tmp_path):
    missing = tmp_path / "absent.json"
    assert load_error(z.StandaloneGraphSageRegressor, missing) == "io error: No such file or directory (os error 2)"
    assert not missing.exists()
    with pytest.raises(ValueError) as error:
        graphsage_regressor().save_artifact_json(str(tmp_path / "no" / "such" / "folder.json"))
    assert str(error.value).startswith("io error: ")
    assert not (tmp_path / "no").exists()


def test_paths_must_be_str(tmp_path):
    model = graphsage_regressor()
    with pytest.raises(TypeError):
        model.save_artifact_json(pathlib.Path(tmp_path / "m.json"))
    with pytest.raises(TypeError):
        z.StandaloneGraphSageLinkPredictor.load_artifact_json(pathlib.Path(tmp_path / "m.json"))
    assert list(tmp_path.iterdir()) == []


def test_written_text_and_replacement(tmp_path):
    path = tmp_path / "m.json"
    path.write_text("#" * 100000)
    model = graphsage_regressor()
    model.save_artifact_json(str(path))
    text = path.read_text()
    assert text.startswith("{\n  \"artifact_type\": ") and text.endswith("}") and "#" not in text
    assert list(json.loads(text)) == ["artifact_type", "artifact_version", "mode", "dense_width", "input_dim",
                                      "booster_config", "encoder", "model", "edges"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]


def test_other_kind_with_a_readable_document_fails_on_the_kind(tmp_path):
    path = save(hinsage_regressor([]), tmp_path)
    assert load_error(z.StandaloneGraphSageRegressor, path) == (
        PREFIX + "unexpected artifact type: zandrel.neural.standalone_hinsage_regressor")
    # With edges the document is not one of this record: triples are not pairs.
    path = save(hinsage_regressor([(0, 1, 0), (1, 2, 0)]), tmp_path, "edges.json")
    message = load_error(z.StandaloneGraphSageRegressor, path)
    assert message.startswith("json error: trailing characters")


def test_version_and_kind_checks(tmp_path):
    path = rewrite(save(graphsage_regressor(), tmp_path), lambda d: d.update(artifact_version=2))
    assert load_error(z.StandaloneGraphSageRegressor, path) == PREFIX + "unsupported artifact version: 2"
    predictor = z.StandaloneHeteroGraphSageLinkPredictor(4, 2, hidden_dims=[4], epochs=1, backend="cpu")
    path = save(predictor, tmp_path, "hetero.json")
    assert load_error(z.StandaloneGraphSageLinkPredictor, path) == (
        PREFIX + "unexpected artifact type: zandrel.neural.standalone_hetero_graphsage_link_predictor")
    rewrite(path, lambda d: d.update(artifact_version=2))
    assert load_error(z.StandaloneHeteroGraphSageLinkPredictor, path) == PREFIX + "unsupported artifact version: 2"


@pytest.mark.parametrize(
    "change, start",
    [
        (lambda d: d.update(booster_config=[80, 0.07, 4, 2]),
         "json error: invalid length 4, expected struct StandaloneBoosterConfig with 6 elements"),
        (lambda d: d.update(mode="edge"), "json error: unknown variant `edge`, expected `node` or `pair`"),
        (lambda d: d.update(dense_width=-1), "json error: invalid value: integer `-1`, expected usize"),
        (lambda d: d.pop("model"), "json error: missing field `model`"),
        (lambda d: d.update(edges=[[0]]), "json error: invalid length 1, expected a tuple of size 2"),
    ],
)
def test_reading_errors(tmp_path, change, start):
    path = rewrite(save(graphsage_regressor(), tmp_path), change)
    assert load_error(z.StandaloneGraphSageRegressor, path).startswith(start)


def test_accepted_forms(tmp_path):
    model = graphsage_regressor()
    expected = model.predict(FEATURES, [0, 3])
    path = save(model, tmp_path)
    # A positional booster config of five elements, an object-form mode, members shuffled, blank tail.
    doc = json.loads(path.read_text())
    doc["booster_config"] = [5, 0.07, 4, 2, 0]
    doc["mode"] = {"node": None}
    path.write_text(json.dumps(dict(reversed(list(doc.items())))) + "\n \n")
    loaded = z.StandaloneGraphSageRegressor.load_artifact_json(str(path))
    assert loaded.predict(FEATURES, [0, 3]) == expected and loaded.backend == "cpu"
    path.write_text(path.read_text() + "x")
    assert load_error(z.StandaloneGraphSageRegressor, path).startswith("json error: trailing characters")


def test_node2vec_predictor_backend_member(tmp_path):
    model = z.StandaloneNode2VecLinkPredictor(dim=4, walks_per_node=2, epochs=1, backend="cpu")
    model.fit(6, EDGES)
    scores = model.predict_scores([(0, 1), (2, 3)])
    path = save(model, tmp_path)
    doc = json.loads(path.read_text())
    assert list(doc) == ["artifact_type", "artifact_version", "encoder", "backend"]
    # Without a backend the automatic choice scores; three positional elements read the same way.
    path.write_text(json.dumps([doc["artifact_type"], doc["artifact_version"], doc["encoder"]]))
    loaded = z.StandaloneNode2VecLinkPredictor.load_artifact_json(str(path))
    assert loaded.backend == "metal"
    assert loaded.predict_scores([(0, 1), (2, 3)]) == pytest.approx(scores, rel=1e-12)
    path.write_text(json.dumps([doc["artifact_type"], doc["artifact_version"]]))
    assert load_error(z.StandaloneNode2VecLinkPredictor, path).startswith(
        "json error: invalid length 2, expected struct Node2VecLinkPredictorArtifact with 4 elements")
    doc["backend"]["selected"] = "quantum"
    path.write_text(json.dumps(doc))
    assert load_error(z.StandaloneNode2VecLinkPredictor, path) == (
        PREFIX + "backend quantum does not implement link-prediction pair scoring")
    doc["backend"] = None
    path.write_text(json.dumps(doc))
    assert load_error(z.StandaloneNode2VecLinkPredictor, path).startswith("json error: invalid type: null")


def test_link_predictor_documents(tmp_path):
    hin = z.StandaloneHinSageLinkPredictor(4, 2, [(0, 0, 1), (1, 1, 0)], hidden_dims=[4], epochs=1, backend="cpu")
    doc = json.loads(save(hin, tmp_path).read_text())
    assert list(doc) == ["artifact_type", "artifact_version", "input_dim", "node_type_count", "edge_type_triples",
                         "node_types", "encoder", "edges"]
    assert doc["edges"] == [] and doc["node_types"] == [] and doc["edge_type_triples"] == [[0, 0, 1], [1, 1, 0]]
    path = rewrite(save(z.StandaloneGraphSageLinkPredictor(4, backend="cpu"), tmp_path, "g.json"),
                   lambda d: d.pop("edges"))
    assert load_error(z.StandaloneGraphSageLinkPredictor, path).startswith("json error: missing field `edges`")


def test_embedding_regressor_table_is_validated(tmp_path):
    r = z.StandaloneNeuralEmbeddingRegressor(2, n_estimators=5)
    r.fit([1, 2, 3, 1], [1.0, 2.0, 3.0, 1.5])
    path = save(r, tmp_path)
    doc = json.loads(path.read_text())
    checksum = doc["table"]["metadata"]["checksum"]
    doc["table"]["rows"][0]["values"][0] += 1.0
    path.write_text(json.dumps(doc))
    message = load_error(z.StandaloneNeuralEmbeddingRegressor, path)
    assert message.startswith("checksum mismatch: expected " + checksum + ", got ")
    doc["artifact_type"] = "zandrel.neural.standalone_node2vec_regressor"
    path.write_text(json.dumps(doc))
    assert load_error(z.StandaloneNeuralEmbeddingRegressor, path) == (
        PREFIX + "unexpected artifact type: zandrel.neural.standalone_node2vec_regressor")


def test_loaded_members_that_disagree_are_refused_where_used(tmp_path):
    r = z.StandaloneGraphSageRegressor(4, hidden_dims=[4], epochs=2, n_estimators=5, backend="cpu")
    r.fit(FEATURES, EDGES, ROWS, Y, dense=[[1.0]] * 6)
    path = rewrite(save(r, tmp_path), lambda d: d.update(dense_width=0))
    loaded = z.StandaloneGraphSageRegressor.load_artifact_json(str(path))
    with pytest.raises(ValueError) as error:
        loaded.predict(FEATURES, [0])
    assert str(error.value) == PREFIX + "feature rows have 4 columns but the model was fitted on 5"
    rewrite(path, lambda d: d.update(dense_width=1, edges=[[0, 9]]))
    with pytest.raises(ValueError) as error:
        z.StandaloneGraphSageRegressor.load_artifact_json(str(path)).predict(FEATURES, [0], dense=[[1.0]])
    assert str(error.value) == PREFIX + "node id 9 exceeds graph size 6"
    hin = z.StandaloneHinSageRegressor(4, 1, [(0, 0, 0)], hidden_dims=[4], epochs=1, n_estimators=5, backend="cpu")
    hin.fit(FEATURES, [0] * 6, [(0, 1, 0)], ROWS, Y)
    path = rewrite(save(hin, tmp_path, "hin.json"), lambda d: d.update(node_types=[0, 0, 0, 0, 0, 3]))
    with pytest.raises(ValueError) as error:
        z.StandaloneHinSageRegressor.load_artifact_json(str(path)).predict(FEATURES, [0])
    assert str(error.value) == PREFIX + "node type id 3 exceeds node_type_count 1"
