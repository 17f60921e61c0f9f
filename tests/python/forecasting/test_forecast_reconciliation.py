"""Hierarchy reconciliation and the proportional split of a total."""

import json
import re

import numpy as np
import pytest

from zandrel import _native as n

NAN = float("nan")
INF = float("inf")
SMALL = [("total", None), ("a", "total"), ("b", "total")]


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def bare(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def reconcile(*args, **kwargs):
    return json.loads(n.forecast_hierarchy_reconcile_value(*args, **kwargs))


# ---- independent reference


def summing_matrix(hierarchy):
    ids = [node for node, _ in hierarchy]
    parents = dict(hierarchy)
    parent_ids = {p for _, p in hierarchy if p is not None}
    leaves = [node for node in ids if node not in parent_ids]
    s = np.zeros((len(ids), len(leaves)))
    for c, leaf in enumerate(leaves):
        node = leaf
        while node is not None:
            s[ids.index(node), c] = 1.0
            node = parents[node]
    return s


def gls(s, w, base):
    w_inv = np.linalg.inv(w)
    return s @ np.linalg.solve(s.T @ w_inv @ s, s.T @ w_inv @ np.asarray(base))


def shrunk_covariance(residuals, shrinkage):
    cov = np.cov(np.asarray(residuals))
    return cov * (1.0 - shrinkage) + np.diag(np.diag(cov)) * shrinkage


def three_level(middles, leaves_per_middle):
    hierarchy = [("root", None)]
    for m in range(middles):
        hierarchy.append((f"m{m}", "root"))
        hierarchy += [(f"m{m}_l{k}", f"m{m}") for k in range(leaves_per_middle)]
    return hierarchy


# ---- methods on small hierarchies


def test_bottom_up():
    out = reconcile(SMALL, [[10.0], [4.0], [5.0]], "bottom_up")
    assert out == {"backend_requested": "auto", "backend_selected": out["backend_selected"],
                   "values": [[9.0], [4.0], [5.0]]}
    text = n.forecast_hierarchy_reconcile_value(SMALL, [[10.0], [4.0], [5.0]], backend="CPU")
    assert text == '{"backend_requested":"cpu","backend_selected":"cpu","values":[[9.0],[4.0],[5.0]]}'


def test_child_before_parent_keeps_input_order():
    out = reconcile([("x", "r"), ("r", None), ("y", "r")], [[1.0, 2.0], [0.0, 0.0], [3.0, 5.0]], backend="cpu")
    assert out["values"] == [[1.0, 2.0], [4.0, 7.0], [3.0, 5.0]]


def test_top_down():
    out = reconcile(SMALL, [[10.0, 6.0], [4.0, 1.0], [5.0, 2.0]], "top_down", backend="cpu")["values"]
    assert out[1] == pytest.approx([10.0 * 4 / 9, 6.0 / 3], rel=1e-15)
    assert out[2] == pytest.approx([10.0 * 5 / 9, 12.0 / 3], rel=1e-15)
    assert out[0] == [out[1][0] + out[2][0], out[1][1] + out[2][1]]


def test_middle_out():
    hierarchy = [("r", None), ("m1", "r"), ("m2", "r"), ("a", "m1"), ("b", "m1"), ("c", "m2"), ("k", "r")]
    base = [[100.0], [10.0], [6.0], [1.0], [3.0], [7.0], [50.0]]
    out = reconcile(hierarchy, base, "middle_out", level=1, backend="cpu")["values"]
    # m1's 10 split 1:3, m2's 6 all to c, the leaf k at the level keeps its own value
    expected = [[2.5 + 7.5 + 6.0 + 50.0], [10.0], [6.0], [2.5], [7.5], [6.0], [50.0]]
    assert out == expected
    # level 0 on two roots: top-down per root
    two = reconcile([("r", None), ("a", "r"), ("b", "r"), ("s", None)], [[8.0], [1.0], [3.0], [5.0]],
                    "middle_out", level=0, backend="cpu")["values"]
    assert two == [[8.0], [2.0], [6.0], [5.0]]
    # the middle node a is a leaf carrying its own value; k above the level ends at zero
    shallow = reconcile([("r", None), ("m", "r"), ("a", "m"), ("k", "r")], [[9.0], [4.0], [2.0], [3.0]],
                        "middle_out", level=2, backend="cpu")["values"]
    assert shallow == [[2.0], [2.0], [2.0], [0.0]]


@pytest.mark.parametrize("backend", ["cpu", None])
def test_least_squares_and_mint_match_numpy(backend):
    hierarchy = [("T", None), ("A", "T"), ("B", "T"), ("A1", "A"), ("A2", "A"), ("B1", "B")]
    rng = np.random.default_rng(5)
    base = rng.normal(10.0, 3.0, size=(6, 4))
    variances = rng.uniform(0.5, 2.0, size=6)
    residuals = rng.normal(0.0, 1.0, size=(6, 9))
    s = summing_matrix(hierarchy)
    cases = [
        ({"method": "ols"}, np.eye(6)),
        ({"method": "wls", "variances": list(variances)}, np.diag(variances)),
        ({"method": "min_trace", "residuals": residuals.tolist(), "shrinkage": 0.3},
         shrunk_covariance(residuals, 0.3)),
        ({"method": "mint", "residuals": residuals.tolist(), "shrinkage": 1.0}, shrunk_covariance(residuals, 1.0)),
    ]
    for kwargs, w in cases:
        out = np.array(reconcile(hierarchy, base.tolist(), backend=backend, **kwargs)["values"])
        np.testing.assert_allclose(out, gls(s, w, base), rtol=0, atol=1e-9)
        np.testing.assert_array_equal(out[0], out[3] + out[4] + out[5])


# Sizes on both sides of the elimination's panels of sixteen pivot steps. The "mixed" residuals make rows
# strongly anti-correlated with small-variance rows among them, so pivots move rows and some are negative.
@pytest.mark.parametrize("middles, per_middle", [(1, 3), (3, 5), (2, 8), (4, 4), (3, 11), (5, 12)])
@pytest.mark.parametrize("residual_kind", ["plain", "mixed"])
def test_reconciliation_matches_numpy_across_panel_sizes(middles, per_middle, residual_kind):
    hierarchy = three_level(middles, per_middle)
    nodes = len(hierarchy)
    rng = np.random.default_rng(nodes)
    base = rng.normal(10.0, 3.0, size=(nodes, 5))
    variances = rng.uniform(0.5, 2.0, size=nodes)
    residuals = rng.normal(0.0, 1.0, size=(nodes, nodes + 8))
    if residual_kind == "mixed":
        residuals[1::2] = -1.5 * residuals[0:-1:2][: len(residuals[1::2])] + 0.05 * residuals[1::2]
        residuals[2::5] *= 0.1
    s = summing_matrix(hierarchy)
    cases = [
        ({"method": "ols"}, np.eye(nodes)),
        ({"method": "wls", "variances": list(variances)}, np.diag(variances)),
        ({"method": "mint", "residuals": residuals.tolist(), "shrinkage": 0.0}, shrunk_covariance(residuals, 0.0)),
        ({"method": "mint", "residuals": residuals.tolist(), "shrinkage": 0.4}, shrunk_covariance(residuals, 0.4)),
    ]
    for kwargs, w in cases:
        out = np.array(reconcile(hierarchy, base.tolist(), backend="cpu", **kwargs)["values"])
        expected = gls(s, w, base)
        np.testing.assert_allclose(out, expected, rtol=0, atol=1e-8 * np.max(np.abs(expected)))


def test_ols_spreads_the_gap():
    out = reconcile([("T", None), ("A", "T"), ("B", "T")], [[10.0], [3.0], [4.0]], "ols", backend="cpu")
    assert np.allclose(out["values"], [[9.0], [4.0], [5.0]], rtol=0, atol=1e-12)


def test_offloaded_methods_agree_to_single_precision():
    hierarchy = three_level(4, 10)  # n 45, m 40: both products pass the threshold at H 12
    nodes = len(hierarchy)
    rng = np.random.default_rng(11)
    base = rng.uniform(5.0, 15.0, size=(nodes, 12))
    residuals = rng.normal(0.0, 1.0, size=(nodes, 60))
    s = summing_matrix(hierarchy)
    for kwargs, w in [({"method": "ols"}, np.eye(nodes)),
                      ({"method": "mint", "residuals": residuals.tolist()}, shrunk_covariance(residuals, 0.5))]:
        expected = gls(s, w, base)
        out = reconcile(hierarchy, base.tolist(), **kwargs)
        assert out["backend_requested"] == "auto"
        values = np.array(out["values"])
        np.testing.assert_allclose(values, expected, rtol=1e-4, atol=1e-4)
        cpu = np.array(reconcile(hierarchy, base.tolist(), backend="cpu", **kwargs)["values"])
        np.testing.assert_allclose(cpu, expected, rtol=0, atol=1e-9)
        leaves = [i for i, (node, _) in enumerate(hierarchy) if "_l" in node]
        np.testing.assert_allclose(cpu[0], cpu[leaves].sum(axis=0), rtol=1e-12)
        np.testing.assert_allclose(values[0], values[leaves].sum(axis=0), rtol=1e-5)


# ---- failures


@pytest.mark.parametrize(
    "hierarchy, message",
    [
        ([], "hierarchy must contain at least one node"),
        ([("r", None), (" \t", "r")], "hierarchy node ids must be non-empty"),
        ([("r", None), ("", "r")], "hierarchy node ids must be non-empty"),
        ([("r", None), ("a", "x"), ("r", None)], "duplicate hierarchy node id 'r'"),
        ([("r", None), ("a", " r")], "hierarchy parent ' r' for node 'a' is missing"),
        ([("r", None), ("a", "a")], "hierarchy node 'a' cannot be its own parent"),
        ([("a", "b"), ("b", "a")], "hierarchy must contain at least one root"),
        ([("a", "b"), ("b", "a"), ("r", None)], "hierarchy must be acyclic"),
    ],
)
def test_invalid_hierarchy(hierarchy, message):
    with invalid(message):
        n.forecast_hierarchy_reconcile_value(hierarchy, [[1.0]] * len(hierarchy), "x")


def test_method_errors_are_bare():
    with bare('unsupported reconciliation method "Bottom_Up"'):
        n.forecast_hierarchy_reconcile_value(SMALL, [[1.0]] * 3, "Bottom_Up")
    with bare('unsupported reconciliation method "a\\"b\\\\"'):
        n.forecast_hierarchy_reconcile_value(SMALL, [[1.0]] * 3, 'a"b\\')
    with bare("wls reconciliation requires variances"):
        n.forecast_hierarchy_reconcile_value(SMALL, [[1.0]] * 3, "wls")
    with bare("middle_out reconciliation requires level"):
        n.forecast_hierarchy_reconcile_value(SMALL, [[1.0]] * 3, "middle_out")
    with bare("min_trace reconciliation requires residuals"):
        n.forecast_hierarchy_reconcile_value(SMALL, [[1.0]] * 3, "mint")
    # unused extras are ignored
    out = reconcile(SMALL, [[1.0], [2.0], [3.0]], "bottom_up", variances=[0.0], residuals=[[1.0]], shrinkage=9.0)
    assert out["values"] == [[5.0], [2.0], [3.0]]


@pytest.mark.parametrize(
    "base, kwargs, message",
    [
        ([[1.0], [2.0]], {}, "expected 3 forecast rows, got 2"),
        ([[1.0, 2.0], [1.0, 2.0, 3.0], [1.0, 2.0]], {}, "all forecast rows must have the same horizon length"),
        ([[1.0], [NAN], [1.0]], {}, "forecasts must contain only finite values"),
        ([[], [], []], {}, "forecasts must contain at least one horizon"),
        ([[1.0], [1.0], [1.0]], {"method": "top_down", "hierarchy": SMALL + [("s", None)]},
         "top-down reconciliation requires exactly one hierarchy root"),
        ([[1.0], [0.0], [0.0]], {"method": "top_down"},
         "top-down and middle-out allocation bases must have a positive finite sum"),
        ([[1.0], [-1.0], [2.0]], {"method": "top_down"},
         "top-down and middle-out allocation bases must be finite and nonnegative"),
        ([[1.0], [1.0], [1.0]], {"method": "middle_out", "level": 2}, "hierarchy has no nodes at middle-out level 2"),
        ([[1.0], [0.0], [1.0]], {"method": "middle_out", "level": 1},
         "top-down and middle-out allocation bases must have a positive finite sum"),
        ([[1.0], [1.0], [1.0]], {"method": "wls", "variances": [1.0, 0.0, 1.0]},
         "reconciliation variances must be finite and positive"),
        ([[1.0], [1.0], [1.0]], {"method": "wls", "variances": [1.0, 1.0]}, "expected 3 reconciliation variances, got 2"),
        ([[1.0], [1.0], [1.0]], {"method": "mint", "residuals": [[1.0], [1.0], [1.0]]},
         "MinT residuals require at least two observations"),
        ([[1.0], [1.0], [1.0]], {"method": "mint", "residuals": [[1.0, 2.0]] * 3, "shrinkage": 1.5},
         "MinT shrinkage must be finite and between 0 and 1"),
        ([[1.0], [1.0], [1.0]], {"method": "mint", "residuals": [[1.0, 2.0]] * 3, "shrinkage": -0.1},
         "MinT shrinkage must be finite and between 0 and 1"),
        ([[1.0], [1.0], [1.0]], {"method": "mint", "residuals": [[1.0, 2.0], [1.0, 2.0], [1.0, 2.0]], "shrinkage": 0.0},
         "reconciliation normal equations are singular"),
        ([[1.0], [1.0], [1.0]], {"method": "mint", "residuals": [[1.0, 2.0], [1.0, 2.0]]},
         "expected 3 forecast rows, got 2"),
        ([[1.0], [1.0], [1.0]], {"backend": "tpu"}, None),
    ],
)
def test_reconciliation_failures(base, kwargs, message):
    kwargs = dict(kwargs)
    hierarchy = kwargs.pop("hierarchy", SMALL)
    if len(hierarchy) == 4:
        base = base + [[1.0]]
    if message is None:
        with pytest.raises(ValueError, match="^invalid input: .*tpu"):
            n.forecast_hierarchy_reconcile_value(hierarchy, base, **kwargs)
        return
    with invalid(message):
        n.forecast_hierarchy_reconcile_value(hierarchy, base, **kwargs)


def test_argument_errors():
    with bare("expected tuple of length 2, but got tuple of length 3"):
        n.forecast_hierarchy_reconcile_value([("a", None, 1)], [[1.0]])
    for bad in ([["a", None]], [("a", 1)], "ab"):
        with pytest.raises(TypeError, match="hierarchy"):
            n.forecast_hierarchy_reconcile_value(bad, [[1.0]])
    with pytest.raises(OverflowError):
        n.forecast_hierarchy_reconcile_value(SMALL, [[1.0]] * 3, "middle_out", level=-1)


# ---- proportional total


@pytest.mark.parametrize(
    "base, target, gamma, expected",
    [
        ([1.0, 3.0], 8.0, 1.0, [2.0, 6.0]), ([1.0, 3.0], 8.0, 0.0, [1.0, 3.0]), ([1.0, 3.0], 8.0, 0.5, [1.5, 4.5]),
        ([-1.0, 3.0], 6.0, 1.0, [0.0, 6.0]), ([-1.0, 3.0], 6.0, 0.5, [-0.5, 4.5]),
        ([1.0, 3.0], -8.0, 1.0, [-2.0, -6.0]), ([2.0, 6.0], 16.0, -0.0, [2.0, 6.0]),
        ([-2.0, -6.0], -16.0, 1.0, [-4.0, -12.0]), ([-2.0, 6.0], 12.0, 0.5, [-1.0, 9.0]),
    ],
)
def test_proportional_total(base, target, gamma, expected):
    assert n.forecast_proportional_total_reconciliation_value(base, target, gamma) == expected


@pytest.mark.parametrize(
    "base, target, gamma, message",
    [
        ([], NAN, NAN, "proportional reconciliation requires at least one base value"),
        ([NAN], INF, NAN, "proportional reconciliation target total must be finite"),
        ([1.0], 1.0, 1.5, "proportional reconciliation gamma must be finite and between 0 and 1"),
        ([1.0], 1.0, NAN, "proportional reconciliation gamma must be finite and between 0 and 1"),
        ([1.0, INF], 1.0, 0.5, "proportional reconciliation base values must be finite"),
        ([0.0, 0.0], 5.0, 1.0,
         "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
        ([-1.0, 1.0], -2.0, 1.0,
         "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
        ([-2.0, -3.0], 1.0, 1.0,
         "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
        ([1e-13], 1.0, 1.0,
         "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"),
    ],
)
def test_proportional_total_errors(base, target, gamma, message):
    with invalid(message):
        n.forecast_proportional_total_reconciliation_value(base, target, gamma)
