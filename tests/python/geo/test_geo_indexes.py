"""CoordinateMatrix, TimeIndex and PanelIndex: construction rules in their check order, the timestamp forms
the constructor and the JSON reader accept, exact JSON texts and round trips."""
import json
import math

import numpy as np
import pytest

from zandrel import _native as z


# ---- TimeIndex


@pytest.mark.parametrize(
    "text, stored",
    [
        ("2024-03-01", "2024-03-01T00:00:00"),
        ("2024-03-01T12:00:00", "2024-03-01T12:00:00"),
        ("2024-03-01 12:00:00Z", "2024-03-01T12:00:00"),
        ("2024-03-01t12:00:00z", "2024-03-01T12:00:00"),
        ("2024-03-01T14:00:00+02:00", "2024-03-01T12:00:00"),
        ("2024-03-01T23:30:00-01:00", "2024-03-02T00:30:00"),
        ("2024-03-01T12:00:00.5Z", "2024-03-01T12:00:00.500"),
        ("2024-03-01T12:00:00.25+00:00", "2024-03-01T12:00:00.250"),
        ("2024-03-01T12:00:00.000001Z", "2024-03-01T12:00:00.000001"),
        ("2024-03-01T12:00:00.000000001Z", "2024-03-01T12:00:00.000000001"),
        ("2024-03-01T12:00:00.000Z", "2024-03-01T12:00:00"),
        ("2024-02-29T00:00:00Z", "2024-02-29T00:00:00"),
    ],
)
def test_timestamp_forms_are_stored_in_utc(text, stored):
    t = z.TimeIndex([text])
    assert t.timestamps() == [stored + "+00:00"]
    assert json.loads(t.to_json())["timestamps"] == [stored + "Z"]


@pytest.mark.parametrize(
    "text",
    [
        "2024-03-01T12:00:00.5",  # a fraction needs an offset
        "2024-03-01 12:00:00",  # a space needs an offset
        "2024-03-01T12:00+02:00",  # seconds are required
        "2023-02-29",
        "2024-13-01",
        "2024-03-01T24:00:00Z",
        "2024-03-01T12:00:00+2:00",
        "2024-03-01T12:00:00Z ",
        "",
    ],
)
def test_timestamp_refused_with_the_text(text):
    with pytest.raises(ValueError) as e:
        z.TimeIndex(["2024-01-01", text, "nonsense"])
    assert str(e.value) == "invalid timestamp " + text


def test_time_index_labels_order_and_json():
    t = z.TimeIndex(["2024-03-02", "2024-03-01T14:00:00+02:00", "2024-03-02"], "1D", "Europe/Paris")
    assert t.len() == 3
    assert t.timestamps() == ["2024-03-02T00:00:00+00:00", "2024-03-01T12:00:00+00:00", "2024-03-02T00:00:00+00:00"]
    text = t.to_json()
    assert text == (
        '{"timestamps":["2024-03-02T00:00:00Z","2024-03-01T12:00:00Z","2024-03-02T00:00:00Z"],'
        '"frequency":"1D","timezone":"Europe/Paris"}'
    )
    assert z.TimeIndex.from_json(text).to_json() == text
    assert json.loads(z.TimeIndex(["2024-03-01"]).to_json()) == {
        "timestamps": ["2024-03-01T00:00:00Z"],
        "frequency": None,
        "timezone": "UTC",
    }


def test_time_index_from_json_rules():
    same = z.TimeIndex.from_json('[["2024-03-01T12:00:00 +01:00","2024-03-01 11:00:00utc"],null,"x"]')
    assert same.timestamps() == ["2024-03-01T11:00:00+00:00"] * 2
    with pytest.raises(ValueError, match="^timestamps must not be empty$"):
        z.TimeIndex.from_json('{"timestamps":[],"timezone":"UTC"}')
    with pytest.raises(ValueError, match="^serialization failed: missing field `timezone` at line 1 column 39$"):
        z.TimeIndex.from_json('{"timestamps":["2024-03-01T00:00:00Z"]}')
    for doc in ['{"timestamps":["2024-03-01"],"timezone":"UTC"}', '{"timestamps":["2024-03-01T00:00:00"],"timezone":"U"}',
                '{"timestamps":["2024-03-01T00:00:00Z"],"timezone":"U","timezone":"V"}', "[[], null]", "7"]:
        with pytest.raises(ValueError, match="^serialization failed: "):
            z.TimeIndex.from_json(doc)


def test_time_index_argument_kinds():
    with pytest.raises(ValueError, match="^timestamps must not be empty$"):
        z.TimeIndex([])
    with pytest.raises(TypeError, match="timestamps"):
        z.TimeIndex("2024-03-01")
    with pytest.raises(TypeError, match="timestamps"):
        z.TimeIndex([20240301])
    with pytest.raises(TypeError, match="timezone"):
        z.TimeIndex(["2024-03-01"], None, 5)


# ---- PanelIndex


def test_panel_index_checks_in_order():
    one = z.TimeIndex(["2024-03-01"])
    for ids in ([], ["a", ""]):
        with pytest.raises(ValueError, match="^entity ids must be non-empty$"):
            z.PanelIndex(ids, one)
    with pytest.raises(ValueError, match="^time length must match entity ids$"):
        z.PanelIndex(["a", "a"], one)
    assert z.PanelIndex(["a", "a"]).len() == 2
    assert z.PanelIndex([" "]).len() == 1
    with pytest.raises(TypeError, match="time"):
        z.PanelIndex(["a"], "2024-03-01")


def test_panel_index_json():
    p = z.PanelIndex(["a", "b"])
    assert p.to_json() == '{"entity_ids":["a","b"],"time":null}'
    assert z.PanelIndex.from_json(p.to_json()).to_json() == p.to_json()
    t = z.TimeIndex(["2024-03-01", "2024-03-02"], "D")
    q = z.PanelIndex(["a", "b"], t)
    assert q.to_json() == '{"entity_ids":["a","b"],"time":' + t.to_json() + "}"
    assert z.PanelIndex.from_json(q.to_json()).to_json() == q.to_json()
    with pytest.raises(ValueError, match="^time length must match entity ids$"):
        z.PanelIndex.from_json('{"entity_ids":["a"],"time":{"timestamps":[],"timezone":"UTC"}}')
    with pytest.raises(ValueError, match="^entity ids must be non-empty$"):
        z.PanelIndex.from_json('{"entity_ids":[""]}')


# ---- CoordinateMatrix


@pytest.mark.parametrize(
    "x, y, message",
    [
        ([], [], "x and y must have the same positive length"),
        ([1.0, 2.0], [math.inf], "x and y must have the same positive length"),
        ([math.nan], [1.0, 2.0], "x and y must have the same positive length"),
        ([1.0], [math.nan], "coordinates must be finite"),
        ([-math.inf], [1.0], "coordinates must be finite"),
    ],
)
def test_coordinate_matrix_checks(x, y, message):
    with pytest.raises(ValueError) as e:
        z.CoordinateMatrix(x, y)
    assert str(e.value) == message


def test_coordinate_matrix_json_and_kinds():
    c = z.CoordinateMatrix(np.array([1, 2]), [np.float32(0.5), 120], crs="", id_col="site")
    assert c.len() == 2
    assert c.to_json() == '{"x":[1.0,2.0],"y":[0.5,120.0],"crs":"","id_col":"site"}'
    assert z.CoordinateMatrix.from_json(c.to_json()).to_json() == c.to_json()
    assert z.CoordinateMatrix([0.1], [-0.0]).to_json() == '{"x":[0.1],"y":[-0.0],"crs":null,"id_col":null}'
    assert z.CoordinateMatrix.from_json('{"y":[2],"x":[1],"other":3}').to_json() == (
        '{"x":[1.0],"y":[2.0],"crs":null,"id_col":null}'
    )
    with pytest.raises(ValueError, match="^serialization failed: invalid type: null, expected f64"):
        z.CoordinateMatrix.from_json('{"x":[null],"y":[1]}')
    with pytest.raises(ValueError, match="^x and y must have the same positive length$"):
        z.CoordinateMatrix.from_json('{"x":[1,2],"y":[1]}')
    with pytest.raises(ValueError, match="^serialization failed: .*struct CoordinateMatrix with 4 elements"):
        z.CoordinateMatrix.from_json("[[1],[2]]")
    with pytest.raises(TypeError, match="x"):
        z.CoordinateMatrix("12", [1.0, 2.0])
    with pytest.raises(TypeError, match="crs"):
        z.CoordinateMatrix([1.0], [2.0], 4326)
    with pytest.raises(TypeError, match="value"):
        z.CoordinateMatrix.from_json(b"{}")


def test_signatures():
    assert z.CoordinateMatrix.__text_signature__ == "(x, y, crs=None, id_col=None)"
    assert z.TimeIndex.__text_signature__ == "(timestamps, frequency=None, timezone=None)"
    assert z.PanelIndex.__text_signature__ == "(entity_ids, time=None)"
    assert z.TimeIndex.timestamps.__text_signature__ == "($self)"
    assert z.PanelIndex.from_json.__text_signature__ == "(value)"
