"""The WebGPU backend on the machine's WebGPU device: selection, every kernel against the CPU path, failures of the
implementation, concurrent use, and a process where the WebGPU library cannot be loaded.

The WebGPU kernels compute in 32-bit floats; they are compared with the double-precision CPU path within the
tolerance the tests use for the single-precision "metal" device, and with "metal" itself.
"""

import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from zandrel import _native as n

AVAILABLE = [b["backend"] for b in json.loads(n.accelerator_capabilities_value())["backends"] if b["available"]]
RTOL, ATOL = 1e-5, 1e-5


def test_webgpu_is_offered_and_selects_itself():
    # The set-up installs a WebGPU implementation and a Vulkan device that runs on the CPU.
    assert AVAILABLE == ["cpu", "metal", "webgpu"]
    report = json.loads(n.accelerator_dispatch_report_value("WebGPU", 4))
    assert report == {**report, "requested": "webgpu", "selected": "webgpu", "operation": "vector_add_f32",
                      "len": 4, "checksum": 12.0, "expected_checksum": 12.0, "accelerated": True}
    decision = json.loads(n.accelerator_workload_decision_value("webgpu", "dense", 10, 5))
    assert (decision["requested"], decision["selected"], decision["executed"]) == ("webgpu", "webgpu", "webgpu")
    # "auto" still takes the first non-CPU entry of the list.
    auto = json.loads(n.accelerator_dispatch_report_value(None, 4))
    assert (auto["requested"], auto["selected"]) == ("auto", "metal")


@pytest.mark.parametrize("length", [1, 64, 65, 1000])
def test_self_test_checksums_on_the_device(length):
    report = json.loads(n.accelerator_dispatch_report_value("webgpu", length))
    i = np.arange(length, dtype=np.float32)
    expected = float(np.sum((i * np.float32(0.5) + i * np.float32(1.5)).astype(np.float64)))
    assert report["checksum"] == expected
    assert report["expected_checksum"] == float(length) * float(length - 1)


# ---- every kernel against the CPU and the single-precision "metal" path ----------------------------------------

rng = np.random.default_rng(21)
X = rng.normal(size=(37, 5)).astype(np.float32)
W = rng.normal(size=(5, 19)).astype(np.float32)
B = rng.normal(size=19).astype(np.float32)
EMB = rng.normal(size=(6, 3)).astype(np.float32)
LN = rng.normal(size=(6, 9)).astype(np.float32)
GAMMA, BETA = rng.normal(size=9).astype(np.float32), rng.normal(size=9).astype(np.float32)
# Node 1 has no outgoing edge.
INDPTR, INDICES = [0, 2, 2, 5, 6, 8], [1, 4, 0, 2, 3, 3, 0, 1]
EDGE_W = rng.uniform(0.1, 1.0, size=8).astype(np.float32)
VALUES = rng.normal(size=2 * 5 * 3).astype(np.float32)
GRAD = rng.normal(size=2 * 5 * 3).astype(np.float32)
LOGITS = rng.normal(size=8).astype(np.float32)
WIDE_ROW = rng.normal(size=65).astype(np.float32)
P, M, V, G = (rng.normal(size=50).astype(np.float32) for _ in range(4))
M, V = np.abs(M) * np.float32(0.1), np.abs(V) * np.float32(0.01)
MLP_PARAMETERS = list(rng.normal(size=4 * 3 + 2 * 4 + 1) * 0.1)


def scalar_graph_training_run(backend, weight_decay=0.0):
    # Graph [parameter p, constant 3, p * 3] with the product as loss; five steps feed the state back.
    p, m, v, losses = [0.5], [0.0], [0.0], []
    for step in range(1, 6):
        loss, p, m, v = n.accelerator_scalar_graph_train_step_value(
            [0, 3, 0], [1, 0, 3], [0, 0, 0], [0, 0, 1], [0, 0, 0], 2, p, m, v, step, 0.1, weight_decay,
            backend=backend)
        losses.append(loss)
    return losses, p, m, v


KERNELS = {
    "dense layer": lambda b: n.accelerator_dense_layer_value(X, W.ravel(), B, backend=b),
    "dense layer 9 rows by 3": lambda b: n.accelerator_dense_layer_value(X[:9, :2], W[:2, :3].ravel(), B[:3],
                                                                         backend=b),
    "dense layer one element": lambda b: n.accelerator_dense_layer_value([[2.0]], [3.0], [1.0], backend=b),
    "affine scores": lambda b: n.accelerator_affine_scores_value(X[:10, :4], [0.1, 0.2, 0.3, 0.4],
                                                                 [1.0, -0.5, 0.25, 2.0], list(range(10)),
                                                                 backend=b),
    "affine scores one element": lambda b: n.accelerator_affine_scores_value([[3.0]], [1.0], [0.5], [1.0],
                                                                             backend=b),
    "pair sigmoid scores": lambda b: n.accelerator_pair_sigmoid_scores_value(EMB, [(0, 1), (2, 5), (4, 4), (5, 0)],
                                                                             backend=b),
    "pair sigmoid scores without pairs": lambda b: n.accelerator_pair_sigmoid_scores_value(EMB, [], backend=b),
    "pairwise squared distances": lambda b: n.accelerator_pairwise_squared_distances_value(X[:7, :3], X[7:12, :3],
                                                                                           backend=b),
    "pairwise distances without right rows": lambda b: n.accelerator_pairwise_squared_distances_value(
        X[:3], [], backend=b),
    "layer norm": lambda b: n.accelerator_layer_norm_value(LN.ravel(), GAMMA, BETA, 6, 9, backend=b),
    "layer norm one element": lambda b: n.accelerator_layer_norm_value([4.0], [2.0], [0.75], 1, 1, backend=b),
    "csr diffusion": lambda b: n.accelerator_csr_diffusion_value(INDPTR, INDICES, EDGE_W, VALUES, 3, backend=b),
    "csr diffusion without values": lambda b: n.accelerator_csr_diffusion_value(INDPTR, INDICES, EDGE_W, [], 3,
                                                                                backend=b),
    "csr diffusion backward": lambda b: n.accelerator_csr_diffusion_backward_value(INDPTR, INDICES, EDGE_W,
                                                                                   VALUES, GRAD, 3, backend=b),
    "csr diffusion backward without edges": lambda b: n.accelerator_csr_diffusion_backward_value(
        [0, 0, 0], [], [], [1.0, 2.0], [0.5, -1.0], 1, backend=b),
    "graph smoothing": lambda b: n.accelerator_graph_smooth_value(INDPTR, INDICES, EDGE_W, VALUES[:5], 0.5, 4,
                                                                  backend=b),
    "csr row softmax": lambda b: n.accelerator_csr_row_softmax_value(INDPTR, LOGITS, backend=b),
    "csr row softmax 65 edges": lambda b: n.accelerator_csr_row_softmax_value([0, 65], WIDE_ROW, backend=b),
    "csr row softmax without edges": lambda b: n.accelerator_csr_row_softmax_value([0, 0, 0], [], backend=b),
    "csr row softmax backward": lambda b: n.accelerator_csr_row_softmax_backward_value(
        INDPTR, n.accelerator_csr_row_softmax_value(INDPTR, LOGITS, backend="cpu"), GRAD[:8], backend=b),
    "adamw step": lambda b: n.accelerator_adamw_step_value(P, M, V, G, 3, 0.01, 0.1, backend=b),
    "adamw step one element": lambda b: n.accelerator_adamw_step_value([1.0], [0.0], [0.0], [1.0], 1, 0.1, 0.0,
                                                                       backend=b),
    "scalar graph": lambda b: n.accelerator_scalar_graph_value([2, 3, 0, 0, 0], [0, 0, 2, 3, 4], [0, 0, 0, 2, 3],
                                                               [0, 0, 1, 0, 0], backend=b),
    "scalar graph one node": lambda b: n.accelerator_scalar_graph_value([1.5], [0], [0], [0], backend=b),
    "scalar graph training run": scalar_graph_training_run,
    "tanh mlp training": lambda b: n.accelerator_train_tanh_mlp_value(
        X[:4, :3], [0.5, -0.25, 1.0, 0.0], 4, 3, 0.05, MLP_PARAMETERS, backend=b),
}


def flat(result):
    if isinstance(result, (list, tuple)):
        parts = [flat(r) for r in result]
        return np.concatenate(parts) if parts else np.zeros(0)
    return np.array([float(result)])


def shape(result):
    if isinstance(result, (list, tuple)):
        return [shape(r) for r in result]
    return None


# The optimiser's bias correction 1 - pow(0.999, step) cancels most digits of the device's pow, which is less exact
# than the CPU's: the step size carries a relative error near 1e-4.
TOLERANCE = {"scalar graph training run": (1e-4, 1e-4)}


@pytest.mark.parametrize("kernel", list(KERNELS))
def test_kernel_agrees_with_cpu_and_metal(kernel):
    run = KERNELS[kernel]
    rtol, atol = TOLERANCE.get(kernel, (RTOL, ATOL))
    got, cpu, metal = run("webgpu"), run("cpu"), run("metal")
    assert shape(got) == shape(cpu) == shape(metal)
    np.testing.assert_allclose(flat(got), flat(cpu), rtol=rtol, atol=atol)
    np.testing.assert_allclose(flat(got), flat(metal), rtol=rtol, atol=atol)


def test_hand_worked_values_on_the_device():
    assert n.accelerator_dense_layer_value([[1, 2]], [1, 2, 3, 4, 5, 6], [0, 0, 1], backend="webgpu") == [[9, 12, 16]]
    # One element: the normalised value is 0, so the output is beta.
    assert n.accelerator_layer_norm_value([4.0], [2.0], [0.75], 1, 1, backend="webgpu") == [0.75]
    # 2 + 3 = 5, then 5 * 2 = 10.
    assert n.accelerator_scalar_graph_value([2, 3, 0, 0], [0, 0, 2, 3], [0, 0, 0, 2], [0, 0, 1, 0],
                                            backend="webgpu") == [2.0, 3.0, 5.0, 10.0]
    assert n.accelerator_csr_diffusion_value([0, 1, 2], [1, 0], [1, 1], [1, 2], 1, backend="webgpu") == [2.0, 1.0]
    assert n.accelerator_csr_row_softmax_value([0, 2, 2], [0, 0], backend="webgpu") == [0.5, 0.5]


def test_scalar_graph_training_adds_the_decay_to_the_gradient_on_the_device():
    # The device paths add the decay to the gradient before the moments (the CPU path decouples it).
    # p = 2, gradient 3, decay 0.5: g = 4, m = 0.4, v = 0.016, p = 2 - 0.1 * (0.4 / 0.1) / sqrt(0.016 / 0.001) = 1.9.
    loss, p, m, v = n.accelerator_scalar_graph_train_step_value(
        [0, 3, 0], [1, 0, 3], [0, 0, 0], [0, 0, 1], [0, 0, 0], 2, [2], [0], [0], 1, 0.1, 0.5, backend="webgpu")
    assert loss == 6.0
    assert m == [pytest.approx(0.4, rel=1e-6)] and v == [pytest.approx(0.016, rel=1e-6)]
    assert p == [pytest.approx(1.9, rel=1e-5)]
    got, metal = scalar_graph_training_run("webgpu", 0.01), scalar_graph_training_run("metal", 0.01)
    np.testing.assert_allclose(flat(got), flat(metal), rtol=1e-4, atol=1e-4)


def test_a_binding_beyond_the_device_limit_is_the_kernels_error():
    # 5,800 x 5,800 outputs need 134,560,000 bytes in one storage binding; the limit is 134,217,728.
    rows = [[1.0]] * 5800
    with pytest.raises(ValueError) as error:
        n.accelerator_dense_layer_value(rows, [1.0] * 5800, [0.0] * 5800, backend="webgpu")
    text = str(error.value)
    assert text.startswith("invalid argument: WebGPU error: ")
    assert "134560000" in text and "134217728" in text
    # The device stays usable.
    assert n.accelerator_dense_layer_value([[1.0]], [2.0], [0.5], backend="webgpu") == [[2.5]]


def test_concurrent_calls_share_the_device():
    expected = np.array(n.accelerator_dense_layer_value(X, W.ravel(), B, backend="cpu"))
    failures = []

    def work():
        try:
            for _ in range(5):
                got = np.array(n.accelerator_dense_layer_value(X, W.ravel(), B, backend="webgpu"))
                np.testing.assert_allclose(got, expected, rtol=RTOL, atol=ATOL)
                report = json.loads(n.accelerator_dispatch_report_value("webgpu", 100))
                assert report["checksum"] == report["expected_checksum"]
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            failures.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_a_failing_call_does_not_fail_its_neighbours():
    # Errors are reported to the thread whose call caused them, while other threads keep using the device.
    expected = np.array(n.accelerator_dense_layer_value(X, W.ravel(), B, backend="cpu"))
    outcomes = {"good": [], "bad": []}

    def good():
        for _ in range(5):
            got = np.array(n.accelerator_dense_layer_value(X, W.ravel(), B, backend="webgpu"))
            outcomes["good"].append(bool(np.allclose(got, expected, rtol=RTOL, atol=ATOL)))

    def bad():
        for _ in range(3):
            try:
                n.accelerator_dense_layer_value([[1.0]] * 5800, [1.0] * 5800, [0.0] * 5800, backend="webgpu")
                outcomes["bad"].append("succeeded")
            except ValueError as e:
                outcomes["bad"].append(str(e).startswith("invalid argument: WebGPU error: "))

    threads = [threading.Thread(target=good), threading.Thread(target=good), threading.Thread(target=bad)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outcomes == {"good": [True] * 10, "bad": [True] * 3}


def run_python(code, **env):
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_two_first_users_at_once_both_succeed():
    out = run_python("""
        import threading
        from zandrel import _native as n
        barrier = threading.Barrier(2)
        results = [None, None]
        def first_call(i):
            barrier.wait()
            results[i] = n.accelerator_dense_layer_value([[1.0, 2.0]], [1, 2, 3, 4, 5, 6], [0, 0, 1],
                                                         backend="webgpu")
        threads = [threading.Thread(target=first_call, args=(i,)) for i in range(2)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(results)
    """)
    assert out.strip() == "[[[9.0, 12.0, 16.0]], [[9.0, 12.0, 16.0]]]"


@pytest.fixture(scope="module")
def webgpu_model(tmp_path_factory):
    """A regressor fitted with backend="webgpu": its artifact stores the "webgpu" selection."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=(60, 4))
    model = n.ZandrelRegressor(n_estimators=4, backend="webgpu")
    model.fit(x, x[:, 0] * 2 + x[:, 1])
    path = tmp_path_factory.mktemp("webgpu") / "model.json"
    model.save(str(path))
    return path


def test_a_stored_webgpu_selection_predicts_on_the_device(webgpu_model):
    # 5,000 rows by 5 terms is above the accelerated-prediction threshold, so the sum runs as a dense layer.
    model = n.ZandrelRegressor.load(str(webgpu_model))
    x = np.random.default_rng(6).normal(size=(5000, 4))
    exact = np.array(model.predict_additive_arrays(x)).reshape(5000, -1).sum(axis=1)
    np.testing.assert_allclose(model.predict(x), exact, rtol=RTOL, atol=ATOL)


@pytest.mark.parametrize("library", ["/nonexistent/libwgpu_native.so", "/", "libm.so.6"])
def test_without_a_loadable_library_webgpu_is_not_offered(library, webgpu_model):
    out = run_python(f"""
        import json
        import numpy as np
        from zandrel import _native as n
        backends = json.loads(n.accelerator_capabilities_value())["backends"]
        print([b["backend"] for b in backends if b["available"]])
        try:
            n.accelerator_dense_layer_value([[1.0]], [1.0], [0.0], backend="webgpu")
        except ValueError as e:
            print(e)
        print(json.loads(n.accelerator_dispatch_report_value())["selected"])
        model = n.ZandrelRegressor.load({str(webgpu_model)!r})
        for _ in range(2):
            try:
                model.predict(np.zeros((5000, 4)))
            except ValueError as e:
                print(e)
    """, ZANDREL_WGPU_NATIVE_LIBRARY=library)
    assert out.splitlines() == [
        "['cpu', 'metal']",
        "invalid argument: requested compute backend webgpu is not available in this build; available backends: "
        "cpu, metal",
        "metal",
        "invalid input: failed to initialize the shared WebGPU device",
        "invalid input: failed to initialize the shared WebGPU device",
    ]


def test_the_probe_writes_nothing_and_finds_the_same_devices_when_the_display_library_is_quiet():
    # Without a display server the OpenGL side of the probe makes libwayland-client log an error. The probe
    # drops that log while it runs; a process that loaded the library first keeps its own handler and so
    # still shows the text, which proves the probe got as far, and both find the same devices.
    probe = textwrap.dedent("""
        import ctypes, json, sys
        if sys.argv[1] == "preloaded":
            ctypes.CDLL("libwayland-client.so.0")
        from zandrel import _native as n
        backends = json.loads(n.accelerator_capabilities_value())["backends"]
        print([b["backend"] for b in backends if b["available"]])
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY")}
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(n.__file__))
    runs = {mode: subprocess.run([sys.executable, "-c", probe, mode], capture_output=True, text=True, env=env,
                                 timeout=120) for mode in ("plain", "preloaded")}
    assert runs["plain"].returncode == 0 and runs["plain"].stderr == ""
    assert runs["plain"].stdout == "['cpu', 'metal', 'webgpu']\n"
    assert runs["preloaded"].stdout == runs["plain"].stdout
    assert "XDG_RUNTIME_DIR" in runs["preloaded"].stderr
