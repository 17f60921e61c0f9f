"""The accelerator's module functions: reports, dense, graph and training kernels, their argument and value errors.

Exact values use backend="cpu"; the default backend ("auto" -> "metal") runs in single precision and is compared
with NumPy float32 computations.
"""

import json
import math

import numpy as np
import pytest

from zandrel import _native as n

# "webgpu" is offered when the WebGPU probe found a device.
AVAILABLE = [b["backend"] for b in json.loads(n.accelerator_capabilities_value())["backends"] if b["available"]]
NOT_AVAILABLE = ("requested compute backend {} is not available in this build; available backends: "
                 + ", ".join(AVAILABLE))
OPERATIONS = [
    "vector_dispatch", "affine", "dense", "pair_scoring", "pairwise_distance", "csr_diffusion",
    "csr_diffusion_backward", "csr_row_softmax", "csr_row_softmax_backward", "adamw", "layer_norm",
    "scalar_graph", "scalar_graph_training", "tanh_mlp_training",
]


# ---- reports ----------------------------------------------------------------------------------------------------

def test_capabilities_list_six_backends_with_all_operations():
    document = json.loads(n.accelerator_capabilities_value())
    assert list(document) == ["backends"]
    backends = document["backends"]
    assert [b["backend"] for b in backends] == ["cpu", "cuda", "rocm", "metal", "directml", "webgpu"]
    assert [b["available"] for b in backends] == [True, False, False, True, False, AVAILABLE[2:] == ["webgpu"]]
    assert AVAILABLE in (["cpu", "metal"], ["cpu", "metal", "webgpu"])
    for entry in backends:
        assert list(entry) == ["available", "backend", "operations"]
        assert entry["operations"] == OPERATIONS


def test_dispatch_report_checksums():
    report = json.loads(n.accelerator_dispatch_report_value("CPU", 0))
    assert report == {**report, "requested": "cpu", "selected": "cpu", "operation": "vector_add_f32", "len": 1,
                      "checksum": 0.0, "expected_checksum": 0.0, "accelerated": False}
    assert list(report) == ["requested", "selected", "operation", "len", "checksum", "expected_checksum",
                            "elapsed_ms", "accelerated"]
    default = json.loads(n.accelerator_dispatch_report_value())
    assert (default["requested"], default["selected"], default["len"]) == ("auto", "metal", 4096)
    assert default["expected_checksum"] == 4095 * 4096
    # Independent float32 computation: each output is float32(i*0.5) + float32(i*1.5).
    i = np.arange(4096, dtype=np.float32)
    expected = float(np.sum((i * np.float32(0.5) + i * np.float32(1.5)).astype(np.float64)))
    assert default["checksum"] == pytest.approx(expected, rel=1e-7)
    assert default["accelerated"] is True and default["elapsed_ms"] >= 0


def test_dispatch_report_argument_and_backend_errors():
    with pytest.raises(TypeError):
        n.accelerator_dispatch_report_value("cpu", None)
    with pytest.raises(TypeError, match="backend"):
        n.accelerator_dispatch_report_value(3)
    with pytest.raises(ValueError) as hip:
        n.accelerator_dispatch_report_value("hip")
    assert str(hip.value) == "invalid argument: " + NOT_AVAILABLE.format("rocm")
    with pytest.raises(ValueError) as gpu:
        n.accelerator_dispatch_report_value("gpu")
    assert str(gpu.value) == ("invalid argument: unknown compute backend gpu; expected auto, cpu, cuda, directml, "
                              "rocm (or hip), metal, or webgpu")


def test_workload_decisions():
    cpu = json.loads(n.accelerator_workload_decision_value("cpu", "dense", 10**9, 1))
    assert cpu == {"requested": "cpu", "selected": "cpu", "executed": "cpu", "operation": "dense",
                   "workload_size": 10**9, "minimum_accelerated_size": 1, "accelerated": False,
                   "fallback_reason": None}
    equal = json.loads(n.accelerator_workload_decision_value("metal", "adamw", 100, 100))
    assert (equal["accelerated"], equal["executed"], equal["fallback_reason"]) == (True, "metal", None)
    below = json.loads(n.accelerator_workload_decision_value("metal", "adamw", 10, 100))
    assert (below["accelerated"], below["executed"]) == (False, "cpu")
    assert below["fallback_reason"] == "workload size 10 is below the accelerated dispatch threshold 100"
    auto = json.loads(n.accelerator_workload_decision_value(None, "vector_dispatch", 1, 0))
    assert (auto["requested"], auto["selected"]) == ("auto", "metal")


def test_workload_decision_refuses_unknown_operations_before_selection():
    with pytest.raises(ValueError) as error:
        n.accelerator_workload_decision_value("no-such-backend", "Dense", 1, 1)
    assert str(error.value) == 'unknown accelerator operation "Dense"; expected one of ' + ", ".join(OPERATIONS)
    with pytest.raises(ValueError, match=r'operation "a\\"b"'):
        n.accelerator_workload_decision_value(None, 'a"b', 1, 1)
    with pytest.raises(OverflowError):
        n.accelerator_workload_decision_value(None, "dense", -1, 1)


# ---- dense kernels -----------------------------------------------------------------------------------------------

def test_dense_layer_values_on_cpu_and_metal():
    assert n.accelerator_dense_layer_value([[1, 2]], [1, 2, 3, 4, 5, 6], [0, 0, 1], backend="cpu") == [[9, 12, 16]]
    assert n.accelerator_dense_layer_value([[1, 2]], [1, 0, 0, 1], [0.5, -0.5], backend="cpu") == [[1.5, 1.5]]
    rng = np.random.default_rng(3)
    x = rng.normal(size=(37, 5)).astype(np.float32)
    w = rng.normal(size=(5, 19)).astype(np.float32)
    b = rng.normal(size=19).astype(np.float32)
    got = np.array(n.accelerator_dense_layer_value(x, w.ravel(), b))
    np.testing.assert_allclose(got, x @ w + b, rtol=1e-5, atol=1e-5)


def test_dense_layer_errors():
    with pytest.raises(ValueError) as error:
        n.accelerator_dense_layer_value([[1, 2], [3]], [1, 2, 3, 4, 5], [0, 0, 1], backend="cpu")
    assert str(error.value) == ("invalid argument: dense layer weights length must equal input width times "
                                "output width")
    with pytest.raises(ValueError, match="^invalid argument: dense layer features cannot be empty$"):
        n.accelerator_dense_layer_value([], [1], [1])
    with pytest.raises(TypeError, match="features"):
        n.accelerator_dense_layer_value("rows", [1], [1])
    with pytest.raises(ValueError) as cuda:
        n.accelerator_dense_layer_value([], [], [], backend="cuda")
    assert str(cuda.value) == "invalid argument: " + NOT_AVAILABLE.format("cuda")


def test_affine_scores():
    got = n.accelerator_affine_scores_value([[3, 4]], [1, 2], [0.5, 0.25], [1], backend="cpu")
    assert got == [2.5]
    with pytest.raises(ValueError, match="affine score intercepts length must match row count"):
        n.accelerator_affine_scores_value([[1, 2], [3, 4], [5, 6]], [0, 0], [1, 1], [1, 2])
    metal = n.accelerator_affine_scores_value([[3, 4], [0.1, 0.2]], [1, 2], [0.5, 0.25], [1, -1])
    assert metal == pytest.approx([2.5, -1 + (0.1 - 1) * 0.5 + (0.2 - 2) * 0.25], rel=1e-6)


def test_pairwise_squared_distances():
    assert n.accelerator_pairwise_squared_distances_value([[0, 0], [3, 4]], [[0, 0]], backend="cpu") == [[0], [25]]
    assert n.accelerator_pairwise_squared_distances_value([[1], [2], [3]], []) == [[], [], []]
    assert n.accelerator_pairwise_squared_distances_value([], [[1]]) == []
    same = n.accelerator_pairwise_squared_distances_value([[0.1, 0.7], [1e3, -3.3]], [[0.1, 0.7], [1e3, -3.3]])
    assert same[0][0] >= 0.0 and same[1][1] >= 0.0
    with pytest.raises(ValueError, match="pairwise-distance inputs must be finite rectangular matrices"):
        n.accelerator_pairwise_squared_distances_value([[1, 2]], [[1]])


def test_pair_sigmoid_scores():
    assert n.accelerator_pair_sigmoid_scores_value([[1, 0], [1, 0]], [(0, 1)], backend="cpu") == [
        pytest.approx(1 / (1 + math.exp(-1)), abs=1e-15)]
    assert n.accelerator_pair_sigmoid_scores_value([[1, 0], [1, 0]], [(0, 1)]) == [
        pytest.approx(float(np.float32(1) / (np.float32(1) + np.exp(np.float32(-1)))), rel=1e-7)]
    assert n.accelerator_pair_sigmoid_scores_value([[1, 2], [3]], []) == []
    with pytest.raises(TypeError, match="^argument 'pairs': "):
        n.accelerator_pair_sigmoid_scores_value([[1, 0], [1, 0]], [[0, 1]])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        n.accelerator_pair_sigmoid_scores_value([[1, 0], [1, 0]], [(0, 1, 1)])
    with pytest.raises(ValueError, match="pair scoring node ids must be within the embedding table"):
        n.accelerator_pair_sigmoid_scores_value([[1]] * 5, [(0, 5)])


def test_layer_norm():
    assert n.accelerator_layer_norm_value([1, 1], [1, 1], [0, 0], 1, 2) == [0.0, 0.0]
    got = n.accelerator_layer_norm_value([1, 2, 3], [1, 1, 1], [0, 0, 0], 1, 3, backend="cpu")
    assert got == pytest.approx([-1.2247357, 0.0, 1.2247357], abs=1e-6)
    with pytest.raises(ValueError, match="^invalid argument: invalid layer-normalization tensor shape or values$"):
        n.accelerator_layer_norm_value([1, 2], [1, 1], [0, 0], 1, 0)


# ---- graph kernels -----------------------------------------------------------------------------------------------

def test_csr_diffusion_and_gradient():
    assert n.accelerator_csr_diffusion_value([0, 1, 2], [1, 0], [1, 1], [1, 2], 1) == [2.0, 1.0]
    assert n.accelerator_csr_diffusion_value([0, 1, 2], [1, 0], [1, 1], [], 1) == []
    with pytest.raises(ValueError, match="^invalid argument: invalid contiguous CSR diffusion tensor inputs$"):
        n.accelerator_csr_diffusion_value([0, 1, 2], [1, 0], [1, 1], [1, 2], 0)
    values, weights = n.accelerator_csr_diffusion_backward_value([0, 1, 1], [1], [0.5], [1, 2, 3, 4],
                                                                 [1, 1, 1, 1], 2, backend="cpu")
    assert (values, weights) == ([0, 0, 0.5, 0.5], [7])
    with pytest.raises(ValueError, match="CSR diffusion output gradient must be finite and match input shape"):
        n.accelerator_csr_diffusion_backward_value([0, 1, 1], [1], [0.5], [1, 2, 3, 4], [1, 1, 1], 2)
    with pytest.raises(OverflowError):
        n.accelerator_csr_diffusion_value([0, 1], [2**32], [1], [1], 1)


def test_csr_row_softmax_and_gradient():
    assert n.accelerator_csr_row_softmax_value([0, 2, 2], [0, 0]) == [0.5, 0.5]
    assert n.accelerator_csr_row_softmax_value([0, 2, 2, 3], [0, 0, 7], backend="cpu") == [0.5, 0.5, 1.0]
    with pytest.raises(ValueError, match="^invalid argument: invalid CSR row tensor inputs$"):
        n.accelerator_csr_row_softmax_value([0, 3], [0, 0])
    assert n.accelerator_csr_row_softmax_backward_value([0, 2], [0.5, 0.5], [1, 1]) == [0.0, 0.0]
    assert n.accelerator_csr_row_softmax_backward_value([0, 2], [0.5, 0.5], [1, 0]) == [0.25, -0.25]
    with pytest.raises(ValueError) as error:
        n.accelerator_csr_row_softmax_value([0, 2], [0, 0], backend="rocm")
    assert str(error.value) == "invalid argument: " + NOT_AVAILABLE.format("rocm")


# ---- training kernels --------------------------------------------------------------------------------------------

def test_adamw_step():
    p, m, v = n.accelerator_adamw_step_value([1], [0], [0], [1], 1, 0.1, 0.0, backend="cpu")
    assert m == [pytest.approx(0.1, rel=1e-6)] and v == [pytest.approx(0.001, rel=1e-6)]
    assert p == [pytest.approx(0.9, rel=1e-6)]
    p_metal, _, _ = n.accelerator_adamw_step_value([1], [0], [0], [1], 1, 0.1, 0.0)
    assert p_metal == pytest.approx(p, rel=1e-6)
    n.accelerator_adamw_step_value([1], [0], [0], [1], 1, 0.1, -0.5)  # negative decay accepted
    with pytest.raises(ValueError, match="^invalid argument: invalid AdamW tensor state$"):
        n.accelerator_adamw_step_value([1], [0], [0], [1], 0, 0.1, 0.0)


def test_caller_lists_are_untouched():
    parameters, first, second = [1.0], [0.0], [0.0]
    n.accelerator_adamw_step_value(parameters, first, second, [1], 1, 0.1, 0.0)
    assert (parameters, first, second) == ([1.0], [0.0], [0.0])


def test_scalar_graph():
    got = n.accelerator_scalar_graph_value([2, 3, 0, 0], [0, 0, 2, 3], [0, 0, 0, 2], [0, 0, 1, 0], backend="cpu")
    assert got == [2.0, 3.0, 5.0, 10.0]
    tricky = n.accelerator_scalar_graph_value([1, 0, -4, 0, 0], [0, 0, 0, 4, 7], [0, 0, 0, 0, 2],
                                              [0, 0, 0, 1, 99], backend="cpu")
    assert tricky[3] == pytest.approx(1 / np.float32(1e-12), rel=1e-6)
    assert tricky[4] == pytest.approx(1e-6, rel=1e-6)
    with pytest.raises(ValueError, match="scalar graph binary dependency must precede its output"):
        n.accelerator_scalar_graph_value([1, 1], [0, 2], [0, 0], [0, 1])
    with pytest.raises(ValueError, match="scalar graph contains an unknown opcode"):
        n.accelerator_scalar_graph_value([1, 1], [0, 12], [0, 0], [0, 0])
    with pytest.raises(OverflowError):
        n.accelerator_scalar_graph_value([1, 1], [0, 256], [0, 0], [0, 0])


def test_scalar_graph_train_step():
    loss, p, m, v = n.accelerator_scalar_graph_train_step_value(
        [0, 3, 0], [1, 0, 3], [0, 0, 0], [0, 0, 1], [0, 0, 0], 2, [2], [0], [0], 1, 0.1, 0.0, backend="cpu")
    assert loss == 6.0
    assert m == [pytest.approx(0.3, rel=1e-6)] and v == [pytest.approx(0.009, rel=1e-6)]
    assert p == [pytest.approx(1.9, rel=1e-6)]
    _, p_decay, _, _ = n.accelerator_scalar_graph_train_step_value(
        [0, 3, 0], [1, 0, 3], [0, 0, 0], [0, 0, 1], [0, 0, 0], 2, [2], [0], [0], 1, 0.1, 0.5, backend="cpu")
    assert p_decay == [pytest.approx(2 - (0.5 * 2 + 1) * 0.1, rel=1e-6)]
    with pytest.raises(ValueError, match="scalar-graph training state or optimizer configuration is invalid"):
        n.accelerator_scalar_graph_train_step_value(
            [0, 3, 0], [1, 0, 3], [0, 0, 0], [0, 0, 1], [0, 0, 0], 3, [2], [0], [0], 1, 0.1, 0.0)


def test_train_tanh_mlp():
    assert n.accelerator_train_tanh_mlp_value([[1]], [1], 1, 1, 0.5, [0, 0, 0, 0], backend="cpu") == [0, 0, 0, 1]
    n.accelerator_train_tanh_mlp_value([[1, 2, 3], [4, 5, 6]], [1, 2], 4, 1, 0.01, [0.0] * 21)
    with pytest.raises(ValueError, match="tanh-MLP parameter vector has an invalid shape or non-finite value"):
        n.accelerator_train_tanh_mlp_value([[1, 2, 3], [4, 5, 6]], [1, 2], 4, 1, 0.01, [0.0] * 20)


# ---- the default backend against NumPy float32 -------------------------------------------------------------------

def test_metal_layer_norm_and_softmax_match_numpy_float32():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(6, 9)).astype(np.float32)
    gamma = rng.normal(size=9).astype(np.float32)
    beta = rng.normal(size=9).astype(np.float32)
    mean = x.mean(axis=1, keepdims=True, dtype=np.float32)
    var = ((x - mean) ** 2).mean(axis=1, keepdims=True, dtype=np.float32)
    expected = (x - mean) / np.sqrt(var + np.float32(1e-5)) * gamma + beta
    got = n.accelerator_layer_norm_value(x.ravel(), gamma, beta, 6, 9)
    np.testing.assert_allclose(np.array(got).reshape(6, 9), expected, rtol=1e-5, atol=1e-5)

    indptr = [0, 3, 3, 7]
    logits = rng.normal(size=7).astype(np.float32)
    got = np.array(n.accelerator_csr_row_softmax_value(indptr, logits))
    for lo, hi in zip(indptr[:-1], indptr[1:]):
        if lo == hi:
            continue
        e = np.exp(logits[lo:hi] - logits[lo:hi].max())
        np.testing.assert_allclose(got[lo:hi], e / e.sum(), rtol=1e-6)


def test_metal_adamw_matches_numpy_float32():
    rng = np.random.default_rng(12)
    p, m, v, g = (rng.normal(size=50).astype(np.float32) for _ in range(4))
    m, v = np.abs(m) * np.float32(0.1), np.abs(v) * np.float32(0.01)
    step, lr, wd = 3, np.float32(0.01), np.float32(0.1)
    grad = g + wd * p
    m_new = np.float32(0.9) * m + np.float32(0.1) * grad
    v_new = np.float32(0.999) * v + np.float32(0.001) * grad * grad
    c1 = np.float32(1) - np.float32(0.9) ** step
    c2 = np.float32(1) - np.float32(0.999) ** step
    p_new = p - lr * (m_new / c1) / (np.sqrt(v_new / c2) + np.float32(1e-8))
    got_p, got_m, got_v = n.accelerator_adamw_step_value(p, m, v, g, step, float(lr), float(wd))
    np.testing.assert_allclose(got_m, m_new, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(got_v, v_new, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(got_p, p_new, rtol=1e-5, atol=1e-6)


def test_metal_diffusion_matches_numpy():
    rng = np.random.default_rng(13)
    nodes, channels, batches = 5, 3, 2
    indptr = [0, 2, 2, 5, 6, 8]
    indices = [1, 4, 0, 2, 3, 3, 0, 1]
    weights = rng.normal(size=8).astype(np.float32)
    values = rng.normal(size=(batches, nodes, channels)).astype(np.float32)
    dense = np.zeros((nodes, nodes), dtype=np.float32)
    for v in range(nodes):
        for e in range(indptr[v], indptr[v + 1]):
            dense[v, indices[e]] += weights[e]
    expected = np.einsum("vu,buc->bvc", dense, values)
    got = n.accelerator_csr_diffusion_value(indptr, indices, weights, values.ravel(), channels)
    np.testing.assert_allclose(np.array(got).reshape(batches, nodes, channels), expected, rtol=1e-5, atol=1e-6)
