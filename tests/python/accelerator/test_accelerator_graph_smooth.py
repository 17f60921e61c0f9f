import json

import numpy as np
import pytest

from zandrel import _native as n

# "webgpu" is offered when the WebGPU probe found a device.
AVAILABLE = [b["backend"] for b in json.loads(n.accelerator_capabilities_value())["backends"] if b["available"]]
NOT_AVAILABLE = ("requested compute backend cuda is not available in this build; available backends: "
                 + ", ".join(AVAILABLE))


def jacobi_smoothing(indptr, indices, weights, y, lam, iterations):
    """The textbook Jacobi steps towards (I + lam (D - W)) x = y, written plainly."""
    y = np.asarray(y, dtype=float)
    x = y.copy()
    degrees = np.array([sum(weights[indptr[i]:indptr[i + 1]]) for i in range(len(y))])
    for _ in range(iterations):
        nxt = np.empty_like(x)
        for i in range(len(y)):
            if degrees[i] <= 0:
                nxt[i] = y[i]
                continue
            s = sum(weights[e] * x[indices[e]] for e in range(indptr[i], indptr[i + 1]))
            nxt[i] = (lam * s + y[i]) / (lam * degrees[i] + 1.0)
        x = nxt
    return x


def test_two_nodes_meet_in_the_middle():
    assert n.accelerator_graph_smooth_value([0, 1, 2], [1, 0], [1.0, 1.0], [0.0, 2.0], 1.0, 1) == [1.0, 1.0]


def test_zero_smoothing_returns_the_values_without_looking_at_the_backend():
    assert n.accelerator_graph_smooth_value([0, 1, 2], [1, 0], [1, 1], [3, 4], 0.0, 5, backend="nonsense") == [3, 4]


def test_matches_plain_jacobi_on_a_random_graph_on_the_cpu_and_within_f32_on_the_default_backend():
    rng = np.random.default_rng(11)
    nodes, per_row = 300, 20
    indices = rng.integers(0, nodes, size=nodes * per_row).tolist()
    weights = rng.uniform(0.0, 2.0, size=nodes * per_row).tolist()
    indptr = list(range(0, nodes * per_row + 1, per_row))
    y = rng.normal(size=nodes).tolist()
    expected = jacobi_smoothing(indptr, indices, weights, y, 0.7, 4)
    cpu = n.accelerator_graph_smooth_value(indptr, indices, weights, y, 0.7, 4, backend="cpu")
    np.testing.assert_allclose(cpu, expected, rtol=1e-12, atol=1e-12)
    # 6,000 edges x 4 iterations crosses the accelerated threshold: single precision on the default backend
    default = n.accelerator_graph_smooth_value(indptr, indices, weights, y, 0.7, 4)
    np.testing.assert_allclose(default, expected, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("args, message", [
    (([], [], [], [], 1.0, 1), "graph must contain at least one node"),
    (([0, 1], [0], [1.0], [1.0, 2.0], 1.0, 1), "CSR indptr length must equal node_count + 1"),
    (([0, 1, 2], [1, 2], [1.0, 1.0], [1.0, 2.0], 1.0, 1), "CSR edge index out of node range"),
    (([0, 1, 2], [1, 0], [1.0, -1.0], [1.0, 2.0], 1.0, 1), "CSR weights must be finite and non-negative"),
    (([0, 1, 2], [1, 0], [1.0, 1.0], [1.0, 2.0], -1.0, 1), "graph smoothing lambda must be finite and non-negative"),
    (([0, 1, 2], [1, 0], [1.0, 1.0], [1.0, float("nan")], 1.0, 1), "graph values must be finite"),
    (([0, 1, 2], [1, 0], [1.0, 1.0], [1.0, 2.0], 1.0, 1, "cuda"), NOT_AVAILABLE),
    (([0, 1, 2], [1, 2 ** 32], [1.0, 1.0], [1.0, 2.0], 1.0, 1), "CSR edge index out of node range"),
])
def test_errors_are_core_errors(args, message):
    with pytest.raises(ValueError) as error:
        n.accelerator_graph_smooth_value(*args)
    assert str(error.value) == "invalid input: " + message


def test_argument_types_name_the_argument():
    with pytest.raises(TypeError, match="argument 'values'"):
        n.accelerator_graph_smooth_value([0, 1], [], [], "ab", 1.0, 1)
    with pytest.raises(TypeError, match="argument 'iterations'"):
        n.accelerator_graph_smooth_value([0, 1], [], [], [1.0], 1.0, 1.5)
