"""The four spatial regression classes: construction, check order, minimum rows, estimates against an
independent NumPy/SciPy maximisation of the same profile likelihood, diagnostics, prediction and model files."""
import inspect
import json
import math
import os
import pathlib
import stat
import threading

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

from zandrel import _native as z

W = z.SpatialWeights
CLASSES = [
    (z.SpatialLagRegressor, "SpatialLag"),
    (z.SpatialErrorRegressor, "SpatialError"),
    (z.SpatialDurbinRegressor, "SpatialDurbin"),
    (z.SpatialTwoStageLeastSquares, "SpatialTwoStageLeastSquares"),
]
CLASS_IDS = [c.__name__ for c, _ in CLASSES]


def rook(side):
    rows, cols = [], []
    for r in range(side):
        for c in range(side):
            i = r * side + c
            for dr, dc in ((-1, 0), (1, 0), (0, -1), (0, 1)):
                if 0 <= r + dr < side and 0 <= c + dc < side:
                    rows.append(i)
                    cols.append((r + dr) * side + c + dc)
    n = side * side
    return W(n, n, rows, cols, [1.0] * len(rows)), dense(n, rows, cols)


def dense(n, rows, cols):
    m = np.zeros((n, n))
    for i, j in zip(rows, cols):
        m[i, j] += 1.0
    return m / np.maximum(m.sum(axis=1, keepdims=True), 1e-300)


PAIR = W(2, 2, [0, 1], [1, 0], [1.0, 1.0])


@pytest.fixture(scope="module")
def grid_data():
    """A 7 × 7 rook grid with a response drawn from a lag process with spatially correlated noise."""
    w, wd = rook(7)
    rng = np.random.default_rng(7)
    n = 49
    x = rng.normal(size=(n, 2))
    s = np.linalg.inv(np.eye(n) - 0.45 * wd)
    y = s @ (1.5 + x @ np.array([2.0, -1.0]) + 0.6 * rng.normal(size=n) + 0.3 * (wd @ x[:, 0]))
    return w, wd, x, y


# ---- an independent maximisation of the concentrated likelihood


def profile(design, y, wd, kind):
    n = len(y)
    wy = wd @ y
    wdes = wd @ design

    def loglik(r):
        if kind == "error":
            dstar, ystar = design - r * wdes, y - r * wy
        else:
            dstar, ystar = design, y - r * wy
        beta = np.linalg.solve(dstar.T @ dstar, dstar.T @ ystar)
        e = ystar - dstar @ beta
        sigma2 = e @ e / n
        logdet = np.linalg.slogdet(np.eye(n) - r * wd)[1]
        return logdet - n / 2 * (math.log(2 * math.pi * sigma2) + 1), beta

    return loglik


def reference_fit(x, y, wd, kind):
    design = np.column_stack([np.ones(len(y)), x] + ([wd @ x] if kind == "durbin" else []))
    loglik = profile(design, y, wd, kind)
    res = minimize_scalar(lambda r: -loglik(r)[0], bounds=(-0.99, 0.99), method="bounded",
                          options={"xatol": 1e-12})
    ll, beta = loglik(res.x)
    return res.x, beta, ll


@pytest.mark.parametrize(
    "cls, kind, parameter",
    [(z.SpatialLagRegressor, "lag", "rho"), (z.SpatialErrorRegressor, "error", "lambda"),
     (z.SpatialDurbinRegressor, "durbin", "rho")],
)
def test_estimates_match_an_independent_maximisation(grid_data, cls, kind, parameter):
    w, wd, x, y = grid_data
    model = cls(backend="cpu")
    model.fit(x, y, w)
    diag = json.loads(model.diagnostics_json())
    r, beta, ll = reference_fit(x, y, wd, kind)
    assert abs(diag[parameter] - r) < 1e-6
    got = [model.intercept()] + model.coefficients() + model.durbin_coefficients()
    np.testing.assert_allclose(got, beta, rtol=1e-6)
    assert diag["log_likelihood"] == pytest.approx(ll, rel=1e-10)
    p = x.shape[1]
    k = p + (p if kind == "durbin" else 0) + 3
    assert diag["aic"] == 2 * k - 2 * diag["log_likelihood"]
    assert diag["bic"] == pytest.approx(math.log(49) * k - 2 * diag["log_likelihood"], rel=1e-15)
    assert diag["n_samples"] == 49 and diag["n_features"] == 2 and diag["isolated_rows"] == []
    if parameter == "lambda":
        assert diag["rho"] is None and diag["direct_effects"] is None
        return
    assert diag["lambda"] is None
    s = np.linalg.inv(np.eye(49) - diag["rho"] * wd)
    b = np.array(model.coefficients())
    t = np.array(model.durbin_coefficients()) if kind == "durbin" else np.zeros(p)
    direct = (b * np.trace(s) + t * np.trace(s @ wd)) / 49
    total = (b * s.sum() + t * (s @ wd).sum()) / 49
    np.testing.assert_allclose(diag["direct_effects"], direct, rtol=1e-10)
    np.testing.assert_allclose(diag["total_effects"], total, rtol=1e-10)
    np.testing.assert_allclose(diag["indirect_effects"], total - direct, rtol=1e-9)


def test_fitted_values_residual_moran_and_sigma2(grid_data):
    w, wd, x, y = grid_data
    m = z.SpatialLagRegressor()
    m.fit(x, y, w)
    diag = json.loads(m.diagnostics_json())
    fitted = m.intercept() + x @ np.array(m.coefficients()) + diag["rho"] * (wd @ y)
    e = y - fitted
    zc = e - e.mean()
    moran = len(e) / wd.sum() * (zc @ wd @ zc) / (zc @ zc)
    assert diag["residual_morans_i"] == pytest.approx(moran, rel=1e-9)
    assert diag["sigma2"] == pytest.approx(e @ e / len(e), rel=1e-9)


def test_two_stage_least_squares_against_numpy(grid_data):
    w, wd, x, y = grid_data
    m = z.SpatialTwoStageLeastSquares(backend="cpu")
    m.fit(x, y, w)
    zmat = np.column_stack([np.ones(49), x, wd @ x])
    wy = wd @ y
    wy_hat = zmat @ np.linalg.lstsq(zmat, wy, rcond=None)[0]
    h = np.column_stack([np.ones(49), x, wy_hat])
    delta = np.linalg.lstsq(h, y, rcond=None)[0]
    np.testing.assert_allclose([m.intercept()] + m.coefficients(), delta[:3], rtol=1e-9)
    diag = json.loads(m.diagnostics_json())
    assert diag["rho"] == pytest.approx(delta[3], rel=1e-9)
    assert diag["log_likelihood"] is None and diag["aic"] is None and diag["bic"] is None
    s = np.linalg.inv(np.eye(49) - diag["rho"] * wd)
    np.testing.assert_allclose(diag["direct_effects"], np.array(m.coefficients()) * np.trace(s) / 49, rtol=1e-10)
    assert m.durbin_coefficients() == []


def test_concurrent_fits_answer_the_same_bits(grid_data):
    """Fits from several Python threads at once share the worker pool and answer the same bits as a fit alone
    (the thread-count independence itself is tested natively with arenas of 1, 3 and 8 threads)."""
    w, _, x, y = grid_data
    out = {}

    def run(key):
        m = z.SpatialDurbinRegressor()
        m.fit(x, y, w)
        out[key] = (m.coefficients(), m.durbin_coefficients(), m.diagnostics_json())

    threads = [threading.Thread(target=run, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    run("main")
    assert out[0] == out[1] == out[2] == out["main"]


# ---- class surface


@pytest.mark.parametrize("cls, kind", CLASSES, ids=CLASS_IDS)
def test_signatures_and_unfitted_state(cls, kind):
    name = cls.__name__
    assert name + cls.__text_signature__ == f"{name}(backend=None)"
    m = cls()
    texts = {
        "fit": "(x, y, spatial_weights)", "predict": "(x, spatial_weights)", "save": "(path)",
        "diagnostics_json": "()", "coefficients": "()", "durbin_coefficients": "()", "intercept": "()",
        "backend": "()",
    }
    for method, text in texts.items():
        assert str(inspect.signature(getattr(m, method))) == text
    assert str(inspect.signature(cls.load)) == "(path)"
    assert m.backend() == "cpu"
    assert cls(backend="auto").backend() == "auto"
    message = f"^{name} is not fitted$"
    for call in (m.coefficients, m.durbin_coefficients, m.intercept, m.diagnostics_json):
        with pytest.raises(RuntimeError, match=message):
            call()
    with pytest.raises(RuntimeError, match=message):
        m.predict([[1.0], [2.0]], PAIR)
    with pytest.raises(RuntimeError, match=message):
        m.save("/nonexistent/never-written.json")
    # A conversion failure comes before the fitted check.
    with pytest.raises(TypeError, match="^argument 'x': "):
        m.predict("ab", PAIR)
    with pytest.raises(TypeError, match="^argument 'backend': "):
        cls(backend=3)
    with pytest.raises(TypeError, match="^argument 'spatial_weights': "):
        m.fit([[1.0], [2.0]], [1.0, 2.0], z.GeoSpatialWeights(2, [0, 1, 2], [1, 0], [1.0, 1.0]))


def test_registered_after_spatial_weights():
    order = list(vars(z))
    start = order.index("SpatialWeights")
    assert order[start + 1 : start + 5] == CLASS_IDS


FIVE = W(5, 5, [0, 1, 2, 3, 4], [1, 2, 3, 4, 0], [1.0] * 5)


@pytest.mark.parametrize(
    "x, y, weights, backend, message",
    [
        ([], [], PAIR, "cuda", "^accelerator backend error: "),
        ([], [], PAIR, None, "^y must contain at least one row$"),
        ([[1.0]] * 5, [1.0] * 4, PAIR, None, "^X and y must contain the same number of rows$"),
        ([[1.0]] * 4, [1.0] * 4, FIVE, None, "^spatial weights row count must match X and y$"),
        ([[1.0], [2.0, 3.0]], [1.0, math.nan], PAIR, None, "^X must be rectangular$"),
        ([[1.0], [math.inf]], [1.0, math.nan], PAIR, None, "^X must contain only finite values$"),
        ([[1.0], [2.0]], [1.0, math.nan], PAIR, None, "^y must contain only finite values$"),
    ],
)
def test_fit_checks_in_order_and_keeps_the_object(x, y, weights, backend, message):
    m = z.SpatialLagRegressor(backend=backend)
    with pytest.raises(ValueError, match=message):
        m.fit(x, y, weights)
    with pytest.raises(RuntimeError, match="is not fitted"):
        m.coefficients()


TRIANGLE = W(3, 3, [0, 1, 2, 0, 1, 2], [1, 2, 0, 2, 0, 1], [1.0] * 6)


@pytest.mark.parametrize(
    "cls, message",
    [
        (z.SpatialLagRegressor, "spatial lag maximum likelihood requires more observations than mean parameters "
         "(3 rows for 3 parameters)"),
        (z.SpatialErrorRegressor, "spatial error maximum likelihood requires more observations than mean "
         "parameters (3 rows for 3 parameters)"),
        (z.SpatialDurbinRegressor, "spatial Durbin maximum likelihood requires more observations than mean "
         "parameters (3 rows for 4 parameters)"),
        (z.SpatialTwoStageLeastSquares, "spatial two-stage least-squares first stage requires more observations "
         "than mean parameters (3 rows for 3 parameters)"),
    ],
    ids=CLASS_IDS,
)
def test_minimum_rows(cls, message):
    with pytest.raises(ValueError) as info:
        cls().fit([[0.1], [0.7], [0.4]], [1.0, 0.3, 2.0], TRIANGLE)
    assert str(info.value) == message


def test_a_failed_fit_keeps_the_earlier_model(grid_data):
    w, _, x, y = grid_data
    m = z.SpatialErrorRegressor()
    m.fit(x, y, w)
    before = m.coefficients()
    bad = y.copy()
    bad[3] = math.nan
    with pytest.raises(ValueError, match="^y must contain only finite values$"):
        m.fit(x, bad, w)
    assert m.coefficients() == before


def test_collinear_features_and_exact_fits():
    w, _ = rook(3)
    x = [[float(i), 2.0 * i] for i in range(9)]
    with pytest.raises(ValueError, match="^linear system is singular or ill-conditioned$"):
        z.SpatialLagRegressor().fit(x, [math.sin(i) for i in range(9)], w)
    with pytest.raises(ValueError, match="^Gaussian likelihood requires positive finite innovation variance$"):
        z.SpatialErrorRegressor().fit([[float(i)] for i in range(9)], [3.0 + 2.0 * i for i in range(9)], w)


def test_weights_without_entries_need_a_positive_weight():
    empty = W(4, 4, [], [], [])
    with pytest.raises(ValueError, match="^a spatial dependence model requires at least one positive spatial weight$"):
        z.SpatialLagRegressor().fit([[0.1], [0.5], [0.2], [0.9]], [1.0, 2.0, 0.5, 0.1], empty)


def test_hostile_sizes_are_memory_errors():
    n = 400_000
    huge = W(n, n, [0, 1], [1, 0], [1.0, 1.0])
    x = np.zeros((n, 1))
    x[:, 0] = np.arange(n) % 7
    y = np.sin(np.arange(n, dtype=float))
    with pytest.raises(MemoryError):
        z.SpatialLagRegressor().fit(x, y, huge)


# ---- prediction


def lag_model(tmp_path, rho, intercept, coefficients, **extra):
    """A SpatialLag model file with the given parameters and consistent diagnostics."""
    p = len(coefficients)
    doc = extra | {
        "kind": "SpatialLag", "intercept": intercept, "coefficients": coefficients, "durbin_coefficients": [],
        "rho": rho, "lambda": None, "fitted_values": [0.0, 1.0], "residuals": [1.0, -1.0],
        "diagnostics": {
            "residual_morans_i": -1.0, "log_likelihood": -1.0, "aic": 8.0, "bic": 4.0, "rho": rho,
            "lambda": None, "sigma2": 1.0, "n_samples": 2, "n_features": p, "isolated_rows": [],
            "direct_effects": [0.0] * p, "indirect_effects": [0.0] * p, "total_effects": [0.0] * p,
        },
    }
    path = tmp_path / "lag.json"
    path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    return z.SpatialLagRegressor.load(path)


def test_lag_prediction_solves_the_reduced_form(tmp_path):
    m = lag_model(tmp_path, 0.5, 0.5, [1.0])
    assert m.backend() == "cpu"  # a file without a backend predicts on the CPU
    assert m.predict([[0.5], [0.5]], PAIR) == [2.0, 2.0]
    with pytest.raises(ValueError, match="^X row count must match spatial weights$"):
        m.predict([[0.5]] * 4, FIVE)
    with pytest.raises(ValueError, match="^X has 3 features, but model was fitted with 1$"):
        m.predict([[0.5, 1, 2], [0.5, 1, 2]], PAIR)


def test_prediction_on_hostile_sizes_is_a_memory_error(tmp_path):
    m = lag_model(tmp_path, 0.5, 0.5, [1.0])
    n = 400_000
    with pytest.raises(MemoryError):
        m.predict(np.ones((n, 1)), W(n, n, [0, 1], [1, 0], [1.0, 1.0]))


def test_prediction_for_other_regions(grid_data):
    w, wd, x, y = grid_data
    m = z.SpatialDurbinRegressor()
    m.fit(x, y, w)
    w7, wd7 = rook(3)
    x9 = np.linspace(-1, 1, 18).reshape(9, 2)
    rho = json.loads(m.diagnostics_json())["rho"]
    mean = m.intercept() + x9 @ np.array(m.coefficients()) + (wd7 @ x9) @ np.array(m.durbin_coefficients())
    expected = np.linalg.solve(np.eye(9) - rho * wd7, mean)
    np.testing.assert_allclose(m.predict(x9, w7), expected, rtol=1e-12, atol=1e-12)
    e = z.SpatialErrorRegressor()
    e.fit(x, y, w)
    np.testing.assert_allclose(e.predict(x9, w7), e.intercept() + x9 @ np.array(e.coefficients()), rtol=1e-12)


# ---- model files


@pytest.mark.parametrize("cls, kind", CLASSES, ids=CLASS_IDS)
@pytest.mark.parametrize("form", [str, lambda p: str(p).encode(), pathlib.Path], ids=["str", "bytes", "path"])
def test_save_and_load_answer_identically(grid_data, tmp_path, cls, kind, form):
    w, _, x, y = grid_data
    m = cls()
    m.fit(x, y, w)
    path = tmp_path / "model.json"
    m.save(form(path))
    text = path.read_text()
    doc = json.loads(text)
    assert list(doc) == ["kind", "intercept", "coefficients", "durbin_coefficients", "rho", "lambda",
                         "fitted_values", "residuals", "diagnostics", "backend"]
    assert doc["kind"] == kind and text.startswith('{\n  "kind": ')
    back = cls.load(form(path))
    assert type(back) is cls
    for name in ("intercept", "coefficients", "durbin_coefficients", "diagnostics_json", "backend"):
        assert getattr(back, name)() == getattr(m, name)()
    assert back.predict(x, w) == m.predict(x, w)


@pytest.mark.parametrize("cls, kind", CLASSES, ids=CLASS_IDS)
def test_load_refuses_other_kinds(grid_data, tmp_path, cls, kind):
    w, _, x, y = grid_data
    other = z.SpatialErrorRegressor if cls is not z.SpatialErrorRegressor else z.SpatialLagRegressor
    m = other()
    m.fit(x, y, w)
    path = tmp_path / "other.json"
    m.save(path)
    stored = json.loads(path.read_text())["kind"]
    with pytest.raises(ValueError) as info:
        cls.load(path)
    assert str(info.value) == f"artifact contains {stored}, but {cls.__name__} requires {kind}"


def test_file_failures(tmp_path):
    with pytest.raises(OSError, match="^io error: "):
        z.SpatialLagRegressor.load(tmp_path / "missing.json")
    with pytest.raises(OSError, match=r"^io error: Is a directory \(os error 21\)$"):
        z.SpatialLagRegressor.load(tmp_path)
    (tmp_path / "latin1.json").write_bytes(b'{"kind": "Spatial\xe9"}')
    with pytest.raises(OSError, match="^io error: stream did not contain valid UTF-8$"):
        z.SpatialLagRegressor.load(tmp_path / "latin1.json")
    (tmp_path / "empty.json").write_text("{}")
    with pytest.raises(ValueError, match="^serialization error: "):
        z.SpatialLagRegressor.load(tmp_path / "empty.json")
    # Multi-byte UTF-8 is text like any other; a key of no field is skipped.
    m = lag_model(tmp_path, 0.5, 0.5, [1.0], note="caf\u00e9 \u2713 \U0001d11e")
    assert m.coefficients() == [1.0]
    with pytest.raises(OSError, match="^io error: "):
        m.save(tmp_path / "no-such-dir" / "m.json")
    with pytest.raises(ValueError, match="embedded null byte"):
        m.save(str(tmp_path / "a\0b.json"))


def test_save_replaces_files_whole(tmp_path):
    m = lag_model(tmp_path, 0.5, 0.5, [1.0])
    target = tmp_path / "kept.json"
    target.write_text("old")
    os.chmod(target, 0o640)
    m.save(target)
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert json.loads(target.read_text())["rho"] == 0.5
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.json", "lag.json"]
    # A target that cannot be replaced fails and stays as it was, with no sibling left behind.
    (tmp_path / "dir.json").mkdir()
    (tmp_path / "dir.json" / "inside").write_text("x")
    with pytest.raises(OSError, match="^io error: "):
        m.save(tmp_path / "dir.json")
    assert (tmp_path / "dir.json" / "inside").read_text() == "x"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir.json", "kept.json", "lag.json"]


# ---- backends


def ring(n):
    units = list(range(n))
    return W(n, n, units + units, [(i + 1) % n for i in units] + [(i - 1) % n for i in units], [1.0] * (2 * n))


def test_backend_names_and_small_work_staying_on_the_cpu():
    t = np.arange(12.0)
    x = np.column_stack([np.sin(1.3 * t), np.cos(0.7 * t * t)])
    y = np.sin(5.1 * t)
    m = z.SpatialLagRegressor(backend="auto")
    assert m.backend() == "auto"
    m.fit(x, y, ring(12))
    assert m.backend() == "metal"
    cpu = z.SpatialLagRegressor()
    cpu.fit(x, y, ring(12))
    # Below every accelerator threshold the work runs on the CPU: the same bits.
    assert m.coefficients() == cpu.coefficients()
    assert m.diagnostics_json() == cpu.diagnostics_json()


def test_dense_weights_take_the_effects_product_to_the_device():
    """Thirty units all linked (4·nnz ≥ n², n³ ≥ 16,384): S·W runs on the f32 device, agreeing to single
    precision."""
    n = 30
    rows = [i for i in range(n) for j in range(n) if i != j]
    cols = [j for i in range(n) for j in range(n) if i != j]
    rng = np.random.default_rng(3)
    values = list(rng.uniform(0.0, 1.0, size=len(rows)) ** 4)
    w = W(n, n, rows, cols, values)
    wd = np.zeros((n, n))
    wd[rows, cols] = values
    wd /= wd.sum(axis=1, keepdims=True)
    x = rng.normal(size=(n, 2))
    y = np.linalg.solve(np.eye(n) - 0.4 * wd, 1.0 + x @ [1.0, -2.0] + wd @ x @ [0.5, 1.0] + rng.normal(size=n))
    on_device, on_cpu = z.SpatialDurbinRegressor(backend="metal"), z.SpatialDurbinRegressor()
    on_device.fit(x, y, w)
    on_cpu.fit(x, y, w)
    d, c = json.loads(on_device.diagnostics_json()), json.loads(on_cpu.diagnostics_json())
    assert d["rho"] == c["rho"]  # the likelihood itself is always solved in 64 bits
    np.testing.assert_allclose(d["direct_effects"], c["direct_effects"], rtol=1e-5)
    np.testing.assert_allclose(d["total_effects"], c["total_effects"], rtol=1e-5)
    assert d["direct_effects"] != c["direct_effects"]


def test_a_running_fit_holds_the_object_and_shares_the_weights():
    n = 400  # scattered neighbours fill the eliminations in: a fit of a noticeable time
    rows = [i for i in range(n) for k in range(1, 7)]
    cols = [(i + (k * k * 37 + i * 13) % (n - 1) + 1) % n for i in range(n) for k in range(1, 7)]
    w = W(n, n, rows, cols, [1.0] * len(rows))
    x = [[float(i % 17)] for i in range(n)]
    y = [float(i % 7) + 0.1 * math.sin(i) for i in range(n)]
    m = z.SpatialLagRegressor()
    worker = threading.Thread(target=m.fit, args=(x, y, w))
    worker.start()
    seen = set()
    while worker.is_alive():
        for call in (m.backend, lambda: m.fit(x, y, w)):
            try:
                call()
            except RuntimeError as e:
                seen.add(str(e))
        assert w.n_rows == n  # the weights are only borrowed shared
    worker.join()
    assert seen == {"Already mutably borrowed", "Already borrowed"}
    assert len(m.coefficients()) == 1
