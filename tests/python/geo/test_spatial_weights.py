"""GeoSpatialWeights (CSR arrays, edges, symmetry, normalisation, JSON) and the regressions' SpatialWeights
(triplets): construction rules in their check order, exact texts, and JSON round trips."""
import json
import math

import numpy as np
import pytest

from zandrel import _native as z

G = z.GeoSpatialWeights


def csr(w):
    d = json.loads(w.to_json())
    return d["indptr"], d["indices"], d["data"]


# ---- GeoSpatialWeights construction


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, [0], [], []), "invalid CSR indptr for n_nodes/nnz"),
        ((1, [], [], []), "invalid CSR indptr for n_nodes/nnz"),
        ((1, [1, 1], [0], [1.0]), "invalid CSR indptr for n_nodes/nnz"),
        ((1, [0, 2], [0, 0, 0], [1.0, 1.0, 1.0]), "invalid CSR indptr for n_nodes/nnz"),
        ((2, [0, 1, 3], [0, 1], [1.0]), "invalid CSR indptr for n_nodes/nnz"),  # both wrong: the first wins
        ((3, [0, 2, 1, 2], [0, 1], [1.0, 1.0]), "invalid CSR shape"),
        ((2, [0, 1, 3], [0, 1, 1], [1.0, 1.0]), "invalid CSR shape"),
        ((2, [0, 1, 1], [2], [1.0]), "CSR indices and data must be valid"),
        ((2, [0, 2, 2], [0, 5], [math.nan, 1.0]), "CSR indices and data must be valid"),
        ((2, [0, 1, 1], [1], [-1e-300]), "CSR indices and data must be valid"),
        ((2, [0, 1, 1], [1], [math.inf]), "CSR indices and data must be valid"),
        ((2, [0, 1, 1], [1], [1.0], ["a"]), "node_ids length must match n_nodes"),
        ((2, [0, 1, 1], [1], [-1.0], ["a"]), "CSR indices and data must be valid"),
    ],
)
def test_constructor_checks_in_order(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        G(*args)


def test_constructor_keeps_rows_as_given():
    w = G(2, [0, 3, 3], [1, 0, 1], [0.5, -0.0, 0.25], ["a", "a"], True)
    d = json.loads(w.to_json())
    assert d == {
        "n_nodes": 2,
        "indptr": [0, 3, 3],
        "indices": [1, 0, 1],
        "data": [0.5, -0.0, 0.25],
        "node_ids": ["a", "a"],
        "row_normalized": True,
    }
    assert math.copysign(1.0, d["data"][1]) == -1.0


def test_one_node_without_entries():
    w = G(1, [0, 0], [], [])
    assert w.isolated_nodes() == [0]
    assert w.is_symmetric(0.0) is True
    n = w.row_normalize()
    assert type(n) is G
    assert json.loads(n.to_json()) == {**json.loads(w.to_json()), "row_normalized": True}


@pytest.mark.parametrize(
    "args, error",
    [
        ((-1, [0], [], []), OverflowError),
        ((1, "01", [], []), TypeError),
        ((1, [0, 0], [], [], None, None), TypeError),
        ((1, [0, 0], [], [], [1]), TypeError),
        ((1, [0, -1], [], []), OverflowError),
    ],
)
def test_constructor_conversion_errors(args, error):
    with pytest.raises(error):
        G(*args)


def test_constructor_accepts_numpy_arrays_and_tuples():
    w = G(np.uint64(2), np.array([0, 1, 1]), (1,), np.array([0.5]))
    assert csr(w) == ([0, 1, 1], [1], [0.5])
    assert type(w.row_normalize()) is G


# ---- from_edges


def test_from_edges_sums_repeats_and_sorts_columns():
    w = G.from_edges(3, [(0, 2, 1.0), (0, 1, 1.0), (0, 1, 2.0)])
    assert csr(w) == ([0, 2, 2, 2], [1, 2], [3.0, 1.0])


@pytest.mark.parametrize(
    "n, edges, expected",
    [
        (2, [(0, 1, 1.0), (1, 0, 1.0)], ([0, 1, 2], [1, 0], [2.0, 2.0])),
        (2, [(1, 1, 0.5)], ([0, 0, 1], [1], [0.5])),
        (2, [(1, 1, 2.0)], ([0, 0, 1], [1], [2.0])),
        (3, [(0, 1, 1.0), (0, 1, 2.0)], ([0, 1, 2, 2], [1, 0], [3.0, 3.0])),
    ],
)
def test_symmetric_from_edges(n, edges, expected):
    assert csr(G.from_edges(n, edges, True)) == expected


@pytest.mark.parametrize(
    "n, edges, message",
    [
        (0, [], "n_nodes must be positive"),
        (0, [(5, 5, math.nan)], "n_nodes must be positive"),
        (2, [(0, 2, 1.0)], "edges must reference valid nodes with non-negative finite weights"),
        (2, [(0, 1, 1.0), (0, 1, -0.5)], "edges must reference valid nodes with non-negative finite weights"),
        (2, [(0, 1, math.inf)], "edges must reference valid nodes with non-negative finite weights"),
        (2, [(0, 1, 1e308), (0, 1, 1e308)], "CSR indices and data must be valid"),
    ],
)
def test_from_edges_errors(n, edges, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        G.from_edges(n, edges)


def test_from_edges_tuple_rules():
    with pytest.raises(TypeError, match="^argument 'edges': "):
        G.from_edges(2, [[0, 1, 1.0]])
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        G.from_edges(2, [(0, 1)])
    with pytest.raises(OverflowError):
        G.from_edges(2, [(-1, 1, 1.0)])
    with pytest.raises(TypeError, match="^argument 'symmetric': "):
        G.from_edges(2, [], None)


@pytest.mark.parametrize("n", [2**62, 2**64 - 1])
def test_node_counts_beyond_memory_are_a_memory_error(n):
    with pytest.raises(MemoryError):
        G.from_edges(n, [])
    with pytest.raises(MemoryError):
        S(n, n, [], [], [])


def test_empty_and_zero_weight_edges():
    assert G.from_edges(3, []).isolated_nodes() == [0, 1, 2]
    w = G.from_edges(3, [(0, 1, 0.0)])
    assert csr(w) == ([0, 1, 1, 1], [1], [0.0])
    assert w.isolated_nodes() == [1, 2]


# ---- symmetry and normalisation


@pytest.mark.parametrize(
    "tolerance, expected", [(0.5, True), (0.6, True), (0.4, False), (math.nan, False), (-1.0, False), (math.inf, False)]
)
def test_is_symmetric_tolerance(tolerance, expected):
    assert G.from_edges(2, [(0, 1, 0.5)]).is_symmetric(tolerance) is expected


def test_repeated_columns_symmetry_uses_the_later_weight_while_normalising_sums_both():
    w = G(2, [0, 2, 3], [1, 1, 0], [0.2, 0.7, 0.7])
    assert w.is_symmetric(0.0) is True
    assert G(2, [0, 2, 3], [1, 1, 0], [0.7, 0.2, 0.7]).is_symmetric(0.4) is False
    _, _, data = csr(w.row_normalize())
    total = 0.2 + 0.7
    assert data == [0.2 / total, 0.7 / total, 1.0]


def test_diagonal_entries_are_symmetric():
    assert G(2, [0, 1, 2], [0, 1], [3.0, 9.0]).is_symmetric(0.0) is True


def test_row_normalize():
    w = G(3, [0, 2, 4, 4], [1, 2, 0, 2], [1.0, 3.0, 0.0, 0.0])
    n = w.row_normalize()
    assert csr(n) == ([0, 2, 4, 4], [1, 2, 0, 2], [0.25, 0.75, 0.0, 0.0])
    assert json.loads(n.to_json())["row_normalized"] is True
    assert csr(w) == ([0, 2, 4, 4], [1, 2, 0, 2], [1.0, 3.0, 0.0, 0.0])  # the original is unchanged
    assert w.isolated_nodes() == [2]


# ---- JSON


def test_json_round_trip_is_identical_text():
    w = G.from_edges(3, [(0, 2, 1.0), (0, 1, 1.0), (0, 1, 2.0)])
    text = w.to_json()
    assert text == '{"n_nodes":3,"indptr":[0,2,2,2],"indices":[1,2],"data":[3.0,1.0],"node_ids":null,"row_normalized":false}'
    assert G.from_json(text).to_json() == text
    odd = G(2, [0, 2, 2], [1, 1], [0.1, 1e-7], ["x", ""], True)
    assert G.from_json(odd.to_json()).to_json() == odd.to_json()


def test_json_reading_rules():
    base = {"n_nodes": 1, "indptr": [0, 0], "indices": [], "data": [], "row_normalized": False}
    assert json.loads(G.from_json(json.dumps(base)).to_json())["node_ids"] is None
    assert G.from_json(json.dumps({**base, "comment": [1, {"a": 2}]})).to_json() == G.from_json(json.dumps(base)).to_json()
    assert G.from_json("[1, [0, 0], [], [], null, true]").isolated_nodes() == [0]
    cases = [
        ('{"n_nodes":1,"indptr":[0,0],"indices":[],"data":[]}', r"missing field `row_normalized` at line 1 column \d+"),
        ('{"n_nodes":1,"indices":[],"row_normalized":false}', r"missing field `indptr` at line 1 column \d+"),
        ("5", r"invalid type: integer `5`, expected struct SpatialWeights at line 1 column 1"),
        ("[1, [0, 0]]", r"invalid length 2, expected struct SpatialWeights with 6 elements at line 1 column \d+"),
        ('{"n_nodes":1,"n_nodes":1}', r"duplicate field `n_nodes` at line 1 column \d+"),
        ('{"n_nodes":-1}', r"invalid value: integer `-1`, expected .* at line 1 column \d+"),
    ]
    for text, reason in cases:
        with pytest.raises(ValueError, match=f"^serialization failed: {reason}$"):
            G.from_json(text)


def test_json_that_breaks_an_invariant_fails_validation():
    with pytest.raises(ValueError, match="^invalid CSR shape$"):
        G.from_json('{"n_nodes":2,"indptr":[0,2,1],"indices":[1],"data":[1.0],"row_normalized":false}')
    with pytest.raises(ValueError, match="^CSR indices and data must be valid$"):
        G.from_json('{"n_nodes":1,"indptr":[0,1],"indices":[0],"data":[null],"row_normalized":false}')


# ---- the regressions' SpatialWeights


S = z.SpatialWeights


def test_triplets_with_standardisation():
    w = S(2, 2, [0, 1], [1, 0], [2.0, 0.0])
    assert w.n_rows == 2
    assert w.isolated_rows() == [1]
    three = S(3, 3, [0, 1], [1, 0], [1.0, 1.0])
    assert (three.n_rows, three.isolated_rows()) == (3, [2])


@pytest.mark.parametrize(
    "args, message",
    [
        ((3, 4, [], [], []), "spatial weights must be square"),
        ((2, 3, [0], [], []), "spatial weights must be square"),
        ((2, 2, [0], [1], []), "weights rows, cols, and values must have the same length"),
        ((2, 2, [0, 1], [9, 1], [math.nan, 0.5]), "spatial weights must contain only finite values"),
        ((3, 3, [2], [2], [0.5]), "spatial econometric weights must have a zero diagonal"),
        ((0, 0, [], [], []), "geo core error: n_nodes must be positive"),
        ((2, 2, [0], [1], [-0.5]), "geo core error: edges must reference valid nodes with non-negative finite weights"),
        ((2, 2, [0], [2], [0.5]), "geo core error: edges must reference valid nodes with non-negative finite weights"),
    ],
)
def test_triplet_errors(args, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        S(*args)


def test_zero_triplets_are_dropped():
    w = S(3, 3, [2, 0, 1], [2, 1, 0], [0.0, -0.0, 1.0])
    assert w.isolated_rows() == [0, 2]


def test_conversion_rules():
    with pytest.raises(TypeError, match="^argument 'rows': a str cannot be taken as a list$"):
        S(2, 2, "01", [1], [1.0])
    with pytest.raises(TypeError, match="^argument 'row_standardize': "):
        S(2, 2, [0], [1], [1.0], None)
    with pytest.raises(OverflowError):
        S(2, 2, [-1], [1], [1.0])
    with pytest.raises(TypeError, match="^argument 'n_rows': "):
        S(2.0, 2, [], [], [])
    assert S(2, 2, np.array([0]), np.array([1]), np.array([0.5]), row_standardize=False).isolated_rows() == [1]
