"""DCRNNForecaster: construction checks, the fit and forecast against an independent NumPy model, the
back-test breakdown, and the model texts and files."""

import json
import math
import threading

import numpy as np
import pytest

from zandrel import _native as n

DCRNNForecaster = n.DCRNNForecaster
GraphTemporalFrame = n.GraphTemporalFrame
PREFIX = "invalid graph temporal frame: "

# A directed 3-node graph: 0 -> 1, 0 -> 2, 1 -> 2, 2 -> 0 with uneven weights.
INDPTR = [0, 2, 3, 4]
INDICES = [1, 2, 2, 0]
DATA = [1.0, 3.0, 2.0, 0.5]


def series(steps):
    t = np.arange(steps, dtype=float)
    return np.stack([np.sin(0.4 * t) * 3.0 + 10.0, np.cos(0.25 * t) + 0.05 * t, (t % 5) * 0.7 - 1.0], axis=1)


def make_frame(target, horizon, **extra):
    steps = len(target)
    return GraphTemporalFrame.from_numpy(["n0", "n1", "n2"], list(range(steps)), np.asarray(target, dtype=float),
                                         INDPTR, INDICES, DATA, horizon, "H", **extra)


# ---- an independent model, written from the description of the method ------------------------------------

def lcg_matrix(rows, cols, seed):
    state, scale = seed, 1.0 / math.sqrt(cols)
    out = np.empty((rows, cols))
    for r in range(rows):
        for c in range(cols):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
            out[r, c] = ((state >> 11) * 2.0**-53 * 2.0 - 1.0) * scale
    return out


def transition(dense):
    sums = np.abs(dense).sum(axis=1, keepdims=True)
    return np.where(sums > 0, dense / np.where(sums > 0, sums, 1.0), dense)


def gauss_jordan(a, b):
    a, b, size = a.copy(), b.copy(), len(b)
    for c in range(size):
        p = c + int(np.argmax(np.abs(a[c:, c])))
        a[[c, p]], b[[c, p]] = a[[p, c]], b[[p, c]]
        if abs(a[c, c]) < 1e-12:
            continue
        b[c] /= a[c, c]
        a[c] /= a[c, c]
        for i in range(size):
            if i != c and a[i, c] != 0.0:
                w = a[i, c]
                a[i] -= a[c] * w
                b[i] -= w * b[c]
    return b


class ReferenceDcrnn:
    def __init__(self, k, hidden, epochs, start, end, ridge):
        self.k, self.hidden, self.epochs, self.start, self.end, self.ridge = k, hidden, epochs, start, end, ridge
        self.enc = lcg_matrix(hidden, 2 * k + 2, 11400714819323198485)
        self.rec = lcg_matrix(hidden, hidden, 13787848793156543929)

    def diffusion(self, u):
        cols, z = [u], u
        for _ in range(self.k):
            z = self.fwd @ z
            cols.append(z)
        z = u
        for _ in range(self.k):
            z = self.rev @ z
            cols.append(z)
        cols.append(np.ones_like(u))
        return np.stack(cols, axis=1)

    def step(self, state, u):
        return np.tanh(self.diffusion(u) @ self.enc.T + 0.35 * (state @ self.rec.T))

    def features(self, u, state):
        return np.hstack([self.diffusion(u), state])

    def fit(self, target, dense_graph, horizon):
        target = np.asarray(target, dtype=float)
        self.mu = target.mean()
        self.scale = max(math.sqrt(((target - self.mu) ** 2).mean()), 1e-6)
        x = (target - self.mu) / self.scale
        self.fwd, self.rev = transition(dense_graph), transition(dense_graph.T)
        nodes = x.shape[1]
        states, state = [], np.zeros((nodes, self.hidden))
        for t in range(len(x) - horizon):
            state = self.step(state, x[t])
            states.append(state)
        e = self.epochs
        tau = self.end if e == 1 else sum(self.start + (i / (e - 1)) * (self.end - self.start) for i in range(e)) / e
        tau = min(1.0, max(0.0, tau))
        d = 2 * self.k + 2 + self.hidden
        self.weights = []
        for h in range(horizon):
            g, b = np.zeros((d, d)), np.zeros(d)
            for t, st in enumerate(states):
                u, s = x[t].copy(), st.copy()
                for j in range(h):
                    u = u * (1 - tau) + x[t + j + 1] * tau
                    s = self.step(s, u)
                f = self.features(u, s)
                g += f.T @ f
                b += f.T @ x[t + h + 1]
            self.weights.append(gauss_jordan(g + max(self.ridge, 1e-8) * np.eye(d), b))
        self.history = x

    def predict(self, steps):
        lo, hi = self.history.min(), self.history.max()
        state = np.zeros((self.history.shape[1], self.hidden))
        for row in self.history:
            state = self.step(state, row)
        u, out = self.history[-1].copy(), []
        for j in range(steps):
            w = self.weights[min(j, len(self.weights) - 1)]
            scores = np.clip(self.features(u, state) @ w, lo, hi)
            state = self.step(state, scores)
            out.append(scores * self.scale + self.mu)
            u = scores
        return np.array(out)


def dense_graph():
    a = np.zeros((3, 3))
    for i in range(3):
        for e in range(INDPTR[i], INDPTR[i + 1]):
            a[i, INDICES[e]] += DATA[e]
    return a


@pytest.mark.parametrize("k, hidden, epochs, start, end, ridge", [
    (2, 4, 160, 1.0, 0.2, 0.01),
    (1, 3, 1, 1.0, 0.0, 0.05),   # a single epoch: the decoder feeds its own inputs
    (3, 5, 7, 1.5, 1.2, 0.01),   # the averaged ratio clamps to 1
])
def test_fit_and_forecast_match_the_reference(k, hidden, epochs, start, end, ridge):
    target = series(30)
    model = DCRNNForecaster(k, hidden, epochs, 0.03, start, end, ridge, backend="cpu")
    model.fit(make_frame(target, 3))
    reference = ReferenceDcrnn(k, hidden, epochs, start, end, ridge)
    reference.fit(target, dense_graph(), 3)

    stored = json.loads(model.to_json())
    np.testing.assert_array_equal(np.array(stored["encoder_weights"]), reference.enc)
    np.testing.assert_array_equal(np.array(stored["recurrent_weights"]), reference.rec)
    assert stored["target_mean"] == pytest.approx(reference.mu, abs=1e-12)
    assert stored["target_scale"] == pytest.approx(reference.scale, abs=1e-12)
    np.testing.assert_allclose(np.array(stored["weights"]), np.array(reference.weights), rtol=0, atol=1e-7)
    assert stored["intercepts"] == [0.0, 0.0, 0.0]
    assert stored["node_ids"] == ["n0", "n1", "n2"] and stored["frequency"] == "H" and stored["horizon"] == 3

    forecast = model.predict(5)
    assert len(forecast) == 5 and all(len(row) == 3 for row in forecast)
    np.testing.assert_allclose(np.array(forecast), reference.predict(5), rtol=0, atol=1e-9)
    assert np.all(np.array(forecast) >= target.min() - 1e-9)
    assert np.all(np.array(forecast) <= target.max() + 1e-9)


def test_steps_beyond_the_horizon_reuse_the_last_weight_row():
    target = series(30)
    model = DCRNNForecaster(2, 4, 20, backend="cpu")
    model.fit(make_frame(target, 3))
    reference = ReferenceDcrnn(2, 4, 20, 1.0, 0.2, 0.0001)
    reference.fit(target, dense_graph(), 3)
    # Only the last row answers steps 4 and 5: a reference holding every row gives the same forecast.
    reference.weights = reference.weights[:3]
    np.testing.assert_allclose(model.predict(6), reference.predict(6), rtol=0, atol=1e-7)


def test_refit_gives_identical_weights_and_a_constant_target_a_flat_forecast():
    frame = make_frame(series(20), 2)
    first, second = DCRNNForecaster(backend="cpu"), DCRNNForecaster(backend="cpu")
    first.fit(frame)
    second.fit(frame)
    assert first.to_json() == second.to_json()

    flat = DCRNNForecaster(1, 2, 5)
    flat.fit(make_frame(np.full((6, 3), 7.5), 2))
    assert json.loads(flat.to_json())["target_scale"] == 1e-6
    assert flat.predict(3) == [[7.5, 7.5, 7.5]] * 3


# ---- construction and method errors ------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(epochs=0), PREFIX + "diffusion_steps, hidden_size, and epochs must be positive"),
    (dict(diffusion_steps=0), PREFIX + "diffusion_steps, hidden_size, and epochs must be positive"),
    (dict(hidden_size=0), PREFIX + "diffusion_steps, hidden_size, and epochs must be positive"),
    (dict(learning_rate=0.0), PREFIX + "learning_rate must be positive"),
    (dict(learning_rate=-0.1), PREFIX + "learning_rate must be positive"),
    (dict(learning_rate=float("nan")), PREFIX + "learning_rate must be positive"),
    (dict(learning_rate=float("inf")), PREFIX + "learning_rate must be positive"),
])
def test_constructor_checks(kwargs, message):
    with pytest.raises(ValueError) as caught:
        DCRNNForecaster(**kwargs)
    assert type(caught.value) is ValueError and str(caught.value) == message


def test_constructor_conversions_and_backends():
    with pytest.raises(TypeError, match="argument 'epochs'"):
        DCRNNForecaster(epochs=None)
    with pytest.raises(TypeError, match="argument 'hidden_size'"):
        DCRNNForecaster(hidden_size="8")
    with pytest.raises(OverflowError):
        DCRNNForecaster(diffusion_steps=-1)
    with pytest.raises(TypeError, match="argument 'backend'"):
        DCRNNForecaster(backend=3)
    with pytest.raises(ValueError) as caught:
        DCRNNForecaster(backend="nonsense")
    assert str(caught.value).startswith("invalid compute backend: ")
    assert DCRNNForecaster().backend() == "cpu"
    assert DCRNNForecaster(backend="CPU").backend() == "cpu"
    assert DCRNNForecaster(backend="auto").backend() in ("cpu", "metal", "webgpu")
    # No condition on the ratios or the ridge.
    DCRNNForecaster(ridge=-1.0, teacher_forcing_end=5.0)


def test_predict_errors_and_unfitted_text():
    model = DCRNNForecaster()
    for target in (model, fitted_model()):
        with pytest.raises(ValueError) as caught:
            target.predict(0)
        assert str(caught.value) == PREFIX + "prediction horizon must be positive"
    with pytest.raises(ValueError) as caught:
        model.predict(3)
    assert str(caught.value) == "model must be fit before prediction"
    stored = json.loads(model.to_json())
    assert list(stored) == ["config", "node_ids", "frequency", "horizon", "adjacency", "reverse_adjacency",
                            "weights", "intercepts", "encoder_weights", "recurrent_weights", "history",
                            "target_mean", "target_scale"]
    assert list(stored["config"]) == ["diffusion_steps", "hidden_size", "epochs", "learning_rate",
                                      "teacher_forcing_start", "teacher_forcing_end", "ridge", "backend"]
    assert stored["config"]["epochs"] == 160 and stored["horizon"] == 0
    assert stored["adjacency"] is None and stored["target_scale"] == 1.0


def fitted_model(**kwargs):
    model = DCRNNForecaster(1, 3, 10, backend="cpu", **kwargs)
    model.fit(make_frame(series(16), 2))
    return model


def test_fit_refuses_non_finite_targets_even_when_masked():
    model = fitted_model()
    before = model.to_json()
    target = series(16)
    target[4, 1] = np.nan
    mask = np.ones((16, 3), dtype=bool)
    mask[4, 1] = False
    with pytest.raises(ValueError) as caught:
        model.fit(make_frame(target, 2, target_mask=mask))
    assert str(caught.value) == PREFIX + "target values must be finite"
    assert model.to_json() == before


def test_fit_refuses_other_objects():
    with pytest.raises(TypeError, match="argument 'frame'"):
        DCRNNForecaster().fit("frame")


# ---- back-test ---------------------------------------------------------------------------------------------

def test_backtest_bounds_and_breakdown():
    target = series(20)
    frame = make_frame(target, 3)
    model = DCRNNForecaster(1, 3, 10, backend="cpu")
    breakdown = json.loads(model.backtest(frame, 17))
    assert model.to_json() == DCRNNForecaster(1, 3, 10, backend="cpu").to_json()  # still unfitted
    for size in (0, 18):
        with pytest.raises(ValueError) as caught:
            model.backtest(frame, size)
        assert str(caught.value) == PREFIX + "train_size must leave a full forecast horizon"

    fresh = DCRNNForecaster(1, 3, 10, backend="cpu")
    fresh.fit(make_frame(target[:17], 3))
    forecast, actual = np.array(fresh.predict(3)), target[17:20]
    err = forecast - actual
    assert [row["horizon"] for row in breakdown["by_horizon"]] == [1, 2, 3]
    for i, row in enumerate(breakdown["by_horizon"]):
        assert row["mae"] == pytest.approx(np.abs(err[i]).mean(), abs=1e-12)
        assert row["rmse"] == pytest.approx(math.sqrt((err[i] ** 2).mean()), abs=1e-12)
        assert row["wape"] == pytest.approx(np.abs(err[i]).sum() / np.abs(actual[i]).sum(), abs=1e-12)
    assert [row["node_id"] for row in breakdown["by_node"]] == ["n0", "n1", "n2"]
    for a, row in enumerate(breakdown["by_node"]):
        assert row["mae"] == pytest.approx(np.abs(err[:, a]).mean(), abs=1e-12)
    # Hop distances of the graph 0 -> {1, 2}, 1 -> 2, 2 -> 0: from 0: 1 and 2 at 1; from 1: 2 at 1, 0 at 2;
    # from 2: 0 at 1, 1 at 2.
    hops = {0: [0, 1, 2], 1: [1, 2, 2, 0], 2: [0, 1]}  # the target of every (source, target) pair
    rows = breakdown["graph_distance_residuals"]
    assert [row["distance"] for row in rows] == [0, 1, 2]
    residual = np.abs(err)
    for row in rows:
        targets = hops[row["distance"]]
        assert row["count"] == 3 * len(targets)
        assert row["mean_abs_residual"] == pytest.approx(residual[:, targets].sum() / (3 * len(targets)), abs=1e-12)
    assert rows[0]["count"] == 3 * 3


# ---- texts and files ---------------------------------------------------------------------------------------

def test_json_and_file_round_trips(tmp_path):
    model = fitted_model()
    text = model.to_json()
    again = DCRNNForecaster.from_json(text)
    assert again.to_json() == text and again.predict(4) == model.predict(4)
    path = tmp_path / "model.json"
    model.save(path)
    saved = path.read_text()
    assert saved.startswith('{\n  "config": {\n    "diffusion_steps": 1,') and not saved.endswith("\n")
    assert DCRNNForecaster.load(str(path)).to_json() == text
    assert DCRNNForecaster.load(bytes(path)).to_json() == text
    assert type(DCRNNForecaster.load(path)) is DCRNNForecaster
    unfitted = DCRNNForecaster.from_json(DCRNNForecaster().to_json())
    with pytest.raises(ValueError, match="^model must be fit before prediction$"):
        unfitted.predict(1)


def test_text_and_file_errors(tmp_path):
    with pytest.raises(ValueError) as caught:
        DCRNNForecaster.from_json("{}")
    assert str(caught.value).startswith("serialization error: missing field `config`")
    with pytest.raises(TypeError, match="argument 'value'"):
        DCRNNForecaster.from_json(b"{}")
    with pytest.raises(ValueError) as caught:
        DCRNNForecaster().save(tmp_path / "missing" / "model.json")
    assert type(caught.value) is ValueError and str(caught.value).startswith("io error: ")
    with pytest.raises(ValueError) as caught:
        DCRNNForecaster.load(tmp_path / "absent.json")
    assert type(caught.value) is ValueError and str(caught.value).startswith("io error: ")
    text = DCRNNForecaster().to_json()
    (tmp_path / "newline.json").write_text(text + "\n")
    assert DCRNNForecaster.load(tmp_path / "newline.json").to_json() == text
    (tmp_path / "trailing.json").write_text(text + " x")
    with pytest.raises(ValueError, match="^serialization error: "):
        DCRNNForecaster.load(tmp_path / "trailing.json")
    (tmp_path / "latin1.json").write_bytes(text.replace('"H"', '"\xe9"').encode("latin-1")[:-1] + b"\xff}")
    with pytest.raises(ValueError, match="^io error: "):
        DCRNNForecaster.load(tmp_path / "latin1.json")
    # A stored configuration without a backend reads with the automatic selection.
    stored = json.loads(DCRNNForecaster().to_json())
    del stored["config"]["backend"]
    assert DCRNNForecaster.from_json(json.dumps(stored)).backend() in ("cpu", "metal", "webgpu")


def test_predict_during_fit_is_refused():
    model = DCRNNForecaster(2, 8, 10, backend="cpu")
    frame = make_frame(series(3000), 24)  # long enough that the loop below meets the running fit
    errors = []

    def run():
        model.fit(frame)

    worker = threading.Thread(target=run)
    worker.start()
    while worker.is_alive():
        try:
            model.predict(1)
        except RuntimeError as error:
            errors.append(str(error))
            break
        except ValueError:
            pass  # the fit has not started yet, or has finished
    worker.join()
    assert errors == ["Already mutably borrowed"]
    assert len(model.predict(2)) == 2


# ---- hostile sizes and stored texts ------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs", [dict(hidden_size=2**40), dict(diffusion_steps=2**62), dict(hidden_size=2**31)])
def test_huge_settings_are_memory_errors(kwargs):
    model = DCRNNForecaster(**kwargs)
    before = model.to_json()
    with pytest.raises(MemoryError):
        model.fit(make_frame(series(16), 2))
    assert model.to_json() == before


def test_huge_forecast_is_a_memory_error():
    with pytest.raises(MemoryError):
        fitted_model().predict(2**62)


def edited(change):
    stored = json.loads(fitted_model().to_json())
    change(stored)
    return DCRNNForecaster.from_json(json.dumps(stored))


MISMATCH = PREFIX + "stored read-out weights do not match the model's features"


@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(weights=[[]]), MISMATCH),
    (lambda d: d.update(intercepts=[]), MISMATCH),
    (lambda d: d.update(encoder_weights=[[1.0]]), MISMATCH),  # fewer state units than the read-out expects
    (lambda d: d.update(history=[[]]), "model must be fit before prediction"),  # no clamping range
    (lambda d: d.update(node_ids=[]), "model must be fit before prediction"),
    (lambda d: d.update(reverse_adjacency=None), "model must be fit before prediction"),
])
def test_inconsistent_stored_models_fail_their_forecast(change, message):
    with pytest.raises(ValueError) as caught:
        edited(change).predict(3)
    assert str(caught.value) == message


@pytest.mark.parametrize("change, width", [
    (lambda d: d["adjacency"].update(indices=[99, 2**63, 0, 1]), 3),  # edges to no node are passed over
    (lambda d: d["adjacency"].update(indptr=[0, 100, 2, 1]), 3),      # rows out of order are clamped
    (lambda d: d["history"].__setitem__(-1, [0.5] * 7), 7),           # the last row sets the node count
])
def test_malformed_stored_graphs_and_rows_forecast_without_faults(change, width):
    forecast = edited(change).predict(3)
    assert [len(row) for row in forecast] == [width] * 3
    assert all(math.isfinite(v) for row in forecast for v in row)
