"""GraphWaveNetForecaster and STAEformerForecaster: construction checks, fit and forecast against an independent
NumPy implementation, forecasts that land on their own times, scoring, the seeded attention arrays, and the
model texts and files."""

import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as n

GraphWaveNetForecaster = n.GraphWaveNetForecaster
STAEformerForecaster = n.STAEformerForecaster
GraphTemporalFrame = n.GraphTemporalFrame
PREFIX = "invalid graph temporal frame: "
CLASSES = [GraphWaveNetForecaster, STAEformerForecaster]

# A directed 4-node graph with uneven weights, one of them negative, and a node without out-edges.
INDPTR = [0, 2, 3, 5, 5]
INDICES = [1, 2, 3, 0, 1]
DATA = [1.0, 3.0, -2.0, 0.5, 1.5]
NODES = ["n0", "n1", "n2", "n3"]


def series(steps, phase=0.0):
    t = np.arange(steps, dtype=float) + phase
    return np.stack([np.sin(0.4 * t) * 3.0 + 10.0, np.cos(0.25 * t) + 0.05 * t, (t % 5) * 0.7 - 1.0,
                     np.sin(0.9 * t) * np.cos(0.1 * t)], axis=1)


def make_frame(target, horizon, **extra):
    steps = len(target)
    return GraphTemporalFrame.from_numpy(NODES, list(range(steps)), np.asarray(target, dtype=float),
                                         INDPTR, INDICES, DATA, horizon, "H", **extra)


# ---- an independent implementation, written from the description of the method ----------------------------

def transition():
    dense = np.zeros((4, 4))
    for row in range(4):
        for e in range(INDPTR[row], INDPTR[row + 1]):
            dense[row, INDICES[e]] += DATA[e]
    sums = np.abs(dense).sum(axis=1, keepdims=True)
    return np.where(sums > 0, dense / np.where(sums > 0, sums, 1.0), dense)


def lcg_rows(rows, cols, seed):
    state, r = seed, 1.0 / math.sqrt(max(cols, 1))
    out = np.empty((rows, cols))
    for i in range(rows):
        for j in range(cols):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
            out[i, j] = (2.0 * ((state >> 11) * 2.0**-53) - 1.0) * r
    return out


def attention(v, q, k):
    m = min(len(v), len(q), len(k))
    if m == 0:
        return 0.0
    s = np.tanh(q[:m] * v[:m] + k[:m])
    e = np.exp(s - s.max())
    return float(np.sum(e / max(e.sum(), 1e-12) * v[:m]))


class WaveNetFeatures:
    def __init__(self, lookback, depth):
        self.lookback, self.depth, self.width = lookback, depth, 4 * depth + 3

    def __call__(self, a, w):  # w: L x N, oldest first
        size = len(w)
        lags = [size - min(size, 2 ** k) for k in range(self.depth)]
        cols = [w[-1], a @ w[-1], np.ones(w.shape[1])]
        for c in lags:
            p = c - 1 if c >= 1 else 0
            d = a @ w[c]
            delta = w[c] - w[p]
            cols += [np.tanh(d + w[c]) / (1.0 + np.exp(-delta)), w[c], d, delta]
        return np.stack(cols, axis=1)


class AttentionFeatures:
    def __init__(self, lookback, heads):
        self.lookback, self.heads, self.width = lookback, heads, 2 * heads + 3
        self.queries = lcg_rows(heads, lookback, 0x94d049bb133111eb)
        self.keys = lcg_rows(heads, lookback, 0x2545f4914f6cdd1d)
        self.spatial = np.array([h / heads + 0.5 for h in range(heads)])

    def __call__(self, a, w):
        d = (a @ w.T).T  # row t diffused
        out = np.empty((w.shape[1], self.width))
        out[:, 0], out[:, 1], out[:, 2] = w[-1], d[-1], 1.0
        for i in range(w.shape[1]):
            for h in range(self.heads):
                out[i, 3 + 2 * h] = attention(w[:, i], self.queries[h], self.keys[h])
                out[i, 4 + 2 * h] = self.spatial[h] * attention(d[:, i], self.queries[h], self.keys[h])
        return out


def reference_forecast(features, target, horizon, ridge, steps):
    target = np.asarray(target, dtype=float)
    mean, sigma = target.mean(), target.std()
    scale = 1e-6 if math.isnan(sigma) else max(sigma, 1e-6)
    z = (target - mean) / scale
    a, size = transition(), features.lookback
    windows = len(z) - size - horizon + 1
    x = np.concatenate([features(a, z[e:e + size]) for e in range(windows)])
    g = x.T @ x + max(ridge, 1e-8) * np.eye(features.width)
    rhs = [x.T @ np.concatenate([z[e + size + h] for e in range(windows)]) for h in range(horizon)]
    weights = [np.linalg.solve(g, b) for b in rhs]
    # Step i forecasts time len(z) + i. Read-out h was fitted on windows ending h + 1 rows before their target,
    # so the step's window ends at len(z) + i - h - 1: observed rows up to the horizon, predicted ones past it.
    work, out = list(z), []
    for i in range(steps):
        h = min(i, horizon - 1)
        end = len(z) + i - h  # one past the window's newest row
        scores = features(a, np.array(work[end - size:end])) @ weights[h]
        work.append(scores)
        out.append(scores * scale + mean)
    return np.array(out), np.array(weights), g, np.array(rhs)


# ---- fit and forecast --------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, lookback, levels, ridge", [
    (GraphWaveNetForecaster, 8, 3, 0.0001),
    (GraphWaveNetForecaster, 2, 3, 0.5),   # levels fall back to the oldest row
    (GraphWaveNetForecaster, 5, 1, -1.0),  # a negative ridge adds 1e-8
    (STAEformerForecaster, 8, 4, 0.0001),
    (STAEformerForecaster, 3, 1, 0.01),
    (STAEformerForecaster, 1, 2, 0.0001),  # one position: every attention is that value
])
def test_fit_and_forecast_match_the_reference(cls, lookback, levels, ridge):
    target, horizon = series(40), 3
    model = cls(lookback, levels, ridge=ridge, backend="cpu")
    model.fit(make_frame(target, horizon))
    build = (WaveNetFeatures if cls is GraphWaveNetForecaster else AttentionFeatures)(lookback, levels)
    expected, weights, g, rhs = reference_forecast(build, target, horizon, ridge, 7)
    forecast = np.array(model.predict(7))
    assert forecast.shape == (7, 4)
    np.testing.assert_allclose(forecast, expected, rtol=0, atol=1e-9)
    stored = json.loads(model.to_json())
    stored_weights = np.array(stored["weights"])
    # The stored read-outs solve the ridge normal equations. With a 1e-8 ridge the system is nearly singular
    # (condition ~3e10), so two sound solvers may differ in the weights' sixth digit; compare them only where
    # the system determines them.
    np.testing.assert_allclose(stored_weights @ g.T, rhs, rtol=0, atol=1e-9 * np.abs(rhs).max())
    if np.linalg.cond(g) < 1e8:
        np.testing.assert_allclose(stored_weights, weights, rtol=1e-6, atol=1e-6)
    assert stored["intercepts"] == [0.0] * horizon
    assert stored["node_ids"] == NODES and stored["frequency"] == "H" and stored["horizon"] == horizon
    mean, scale = target.mean(), target.std()
    assert stored["target_mean"] == pytest.approx(mean, abs=1e-12)
    assert stored["target_scale"] == pytest.approx(scale, abs=1e-12)
    np.testing.assert_allclose(np.array(stored["history"]), (target - mean) / scale, atol=1e-12)
    a = transition()
    for row in range(4):
        got = stored["adjacency"]["data"][stored["adjacency"]["indptr"][row]:stored["adjacency"]["indptr"][row + 1]]
        want = [a[row, c] for c in INDICES[INDPTR[row]:INDPTR[row + 1]]]
        assert got == pytest.approx(want, abs=1e-15)


def linear_panel(steps):
    # Every node rises by the same 0.3 a step from its own level: the value h + 1 steps on is the newest
    # value plus a constant, which both feature sets hold exactly.
    return np.arange(steps, dtype=float)[:, None] * 0.3 + np.array([1.0, -2.0, 4.0, 0.5])


def cycle_panel(steps):
    # One 12-step cycle at four phases and amplitudes: the value h + 1 steps on is a fixed combination of the
    # two newest values, which the GraphWaveNet lags hold exactly.
    t = np.arange(steps, dtype=float)[:, None]
    return np.array([1.0, 2.0, 0.5, 3.0]) * np.sin(2.0 * np.pi * t / 12.0 + np.array([0.0, 0.7, 2.0, 4.0]))


# The STAEformer attentions of a rising ramp are nearly collinear with the newest value, and the forecast
# reads past the fitted range: a looser bound, still far below the 0.3 a step that one step off would cost.
@pytest.mark.parametrize("cls, panel, lookback, horizon, tolerance", [
    (GraphWaveNetForecaster, linear_panel, 4, 3, 1e-6),
    (STAEformerForecaster, linear_panel, 4, 3, 1e-3),
    (STAEformerForecaster, linear_panel, 2, 5, 1e-3),
    (GraphWaveNetForecaster, cycle_panel, 4, 6, 1e-6),
    (GraphWaveNetForecaster, cycle_panel, 8, 12, 1e-6),
])
def test_each_forecast_step_lands_on_its_own_time(cls, panel, lookback, horizon, tolerance):
    # On a panel the read-outs fit exactly, step i of a forecast from T rows is the panel's row T + i, within
    # the fitted horizon and past it.
    steps, ahead = 60, horizon + 7
    truth = panel(steps + ahead)
    model = cls(lookback=lookback, ridge=0.0, backend="cpu")
    model.fit(make_frame(truth[:steps], horizon))
    forecast = np.array(model.predict(ahead))
    np.testing.assert_allclose(forecast, truth[steps:], rtol=0, atol=tolerance)
    assert model.score(truth[steps:]) < tolerance


@pytest.mark.parametrize("cls", CLASSES)
def test_length_bounds_constant_targets_and_long_forecasts(cls):
    lookback, horizon = 4, 2
    short = series(lookback + horizon)
    model = cls(lookback=lookback, backend="cpu")
    with pytest.raises(ValueError) as caught:
        model.fit(make_frame(short, horizon))
    assert str(caught.value) == PREFIX + "target length must exceed lookback plus horizon"
    model.fit(make_frame(series(lookback + horizon + 1), horizon))  # two training windows
    assert len(json.loads(model.to_json())["weights"]) == horizon

    flat = cls(lookback=lookback, backend="cpu")
    flat.fit(make_frame(np.full((12, 4), 5.0), horizon))
    forecast = flat.predict(5)
    assert forecast == [[5.0] * 4] * 5
    assert flat.score(forecast) == 0.0


@pytest.mark.parametrize("cls", CLASSES)
def test_forecast_errors_and_scores(cls):
    model = cls(lookback=3, backend="cpu")
    for target in (model,):
        with pytest.raises(ValueError) as caught:
            target.predict(0)
        assert str(caught.value) == PREFIX + "prediction horizon must be positive"
    with pytest.raises(ValueError) as caught:
        model.predict(2)
    assert str(caught.value) == "model must be fit before prediction"
    model.fit(make_frame(series(30), 2))
    with pytest.raises(ValueError) as caught:
        model.predict(0)
    assert str(caught.value) == PREFIX + "prediction horizon must be positive"

    empty = "actual horizon cannot be empty" if cls is STAEformerForecaster else "prediction horizon must be positive"
    with pytest.raises(ValueError) as caught:
        model.score([])
    assert str(caught.value) == PREFIX + empty
    with pytest.raises(ValueError) as caught:
        model.score([[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0]])
    assert str(caught.value) == PREFIX + "prediction and actual rows must have the same width"

    forecast = np.array(model.predict(5))
    assert model.score(forecast.tolist()) == 0.0
    actual = series(5, phase=30.0)
    assert model.score(actual) == pytest.approx(math.sqrt(np.mean((forecast - actual) ** 2)), abs=1e-12)
    assert model.score(tuple(map(tuple, actual))) == model.score(actual)
    with pytest.raises(TypeError, match="argument 'actual'"):
        model.score("rows")
    with pytest.raises(TypeError, match="argument 'actual'"):
        model.score([["a", 1.0]])


@pytest.mark.parametrize("cls", CLASSES)
def test_a_horizon_that_cannot_be_held_or_that_diverges_is_refused_plainly(cls):
    import os
    import re
    model = cls(lookback=4, backend="cpu")
    model.fit(make_frame(series(40), 3))
    # Four values a step fit in memory many times over at this horizon; the rows holding them do not.
    steps = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 64
    with pytest.raises(MemoryError, match="more than the memory of this machine"):
        model.predict(steps)
    # Fitted to a short noisy panel, the recursive forecast grows without bound: the first step past what
    # floats hold is named, and every step before it is finite.
    with pytest.raises(ValueError) as caught:
        model.predict(10**5)
    found = re.fullmatch(PREFIX + r"forecast step (\d+) is not finite: the read-outs diverge over this horizon",
                         str(caught.value))
    assert found, str(caught.value)
    last = int(found.group(1))
    assert np.isfinite(np.array(model.predict(last - 1))).all()


DIVERGED = PREFIX + r"forecast step (\d+) is not finite: the read-outs diverge over this horizon"


def diverging_step(model, steps):
    """The step a forecast of `steps` names as diverging; any other error fails the test."""
    import re
    with pytest.raises(ValueError) as caught:
        model.predict(steps)
    found = re.fullmatch(DIVERGED, str(caught.value))
    assert found, str(caught.value)
    return int(found.group(1))


def standardised_forecast(model, steps):
    stored = json.loads(model.to_json())
    return (np.array(model.predict(steps)) - stored["target_mean"]) / stored["target_scale"], stored


@pytest.mark.parametrize("backend", n.graph_st_available_backends_value())
@pytest.mark.parametrize("cls", CLASSES)
def test_features_that_overflow_before_the_forecast_are_a_divergence(cls, backend):
    # Past the fitted horizon the windows read earlier forecasts; here the features overflow one step before
    # the scores would, which the read-out refused as a backend fault.
    lookback, horizon = 4, 2
    t = np.arange(40, dtype=float)[:, None]
    model = cls(lookback=lookback, backend=backend)
    model.fit(make_frame(np.sin(t / 3 + np.arange(4)), horizon))
    last = diverging_step(model, 10**4)
    assert last > horizon
    forecast, stored = standardised_forecast(model, last - 1)
    assert np.isfinite(forecast).all()
    assert np.array_equal(model.predict(5), model.predict(last - 1)[:5])  # a short horizon still forecasts

    # The named step rebuilt from the rows before it: its features or its scores are past what floats hold.
    work = np.concatenate([np.array(stored["history"])[-lookback:], forecast])
    start = last - 1 - (horizon - 1)
    build = WaveNetFeatures(lookback, 3) if cls is GraphWaveNetForecaster else AttentionFeatures(lookback, 4)
    with np.errstate(over="ignore", invalid="ignore"):
        features = build(transition(), work[start:start + lookback])
        scores = features @ np.array(stored["weights"][horizon - 1])
        row = scores * stored["target_scale"] + stored["target_mean"]
    assert not (np.isfinite(features).all() and np.isfinite(row).all())


def copies_of_the_graph(copies):
    indptr, indices, data = [0], [], []
    for c in range(copies):
        for row in range(4):
            edges = range(INDPTR[row], INDPTR[row + 1])
            indices += [4 * c + INDICES[e] for e in edges]
            data += [DATA[e] for e in edges]
            indptr.append(len(indices))
    return indptr, indices, data


@pytest.mark.parametrize("backend", [b for b in n.graph_st_available_backends_value() if b != "cpu"])
def test_a_forecast_past_the_range_of_a_32_bit_diffusion_is_a_divergence(backend):
    # 1024 nodes and a 16-row lookback diffuse on the device in 32 bits, while one attention head keeps the
    # read-out on the CPU in 64: a growing panel's forecasts leave the device's range while still finite.
    nodes, steps, lookback, horizon = 1024, 30, 16, 2
    t, k = np.arange(steps, dtype=float)[:, None], np.arange(nodes)[None, :] % 4
    target = 2.0 ** t * (1.0 + 0.1 * k) + np.sin(t / 3 + k)
    frame = GraphTemporalFrame.from_numpy([f"n{i}" for i in range(nodes)], list(range(steps)),
                                          np.ascontiguousarray(target), *copies_of_the_graph(nodes // 4),
                                          horizon, "H")
    model = STAEformerForecaster(lookback=lookback, attention_heads=1, backend=backend)
    model.fit(frame)
    last = diverging_step(model, 10**4)
    forecast, _ = standardised_forecast(model, last - 1)
    assert np.isfinite(forecast).all()
    # The named step is the first whose window reads a forecast beyond 32-bit floats: H steps after it.
    beyond = np.abs(forecast).max(axis=1) > np.finfo(np.float32).max
    assert beyond.any()
    assert last == int(np.argmax(beyond)) + 1 + horizon


@pytest.mark.parametrize("cls", CLASSES)
def test_failed_fits_leave_the_model_as_it_was(cls):
    model = cls(lookback=3, backend="cpu")
    model.fit(make_frame(series(20), 2))
    before = model.to_json()
    target = series(20)
    target[4, 1] = np.nan
    mask = np.ones((20, 4), dtype=bool)
    mask[4, 1] = False
    with pytest.raises(ValueError) as caught:
        model.fit(make_frame(target, 2, target_mask=mask))
    assert str(caught.value) == PREFIX + "target values must be finite"
    with pytest.raises(ValueError):
        model.fit(make_frame(series(5), 2))
    with pytest.raises(TypeError, match="argument 'frame'"):
        model.fit("frame")
    assert model.to_json() == before
    unfitted = cls(lookback=3, backend="cpu")
    with pytest.raises(ValueError):
        unfitted.fit(make_frame(series(5), 2))
    assert unfitted.to_json() == cls(lookback=3, backend="cpu").to_json()


@pytest.mark.parametrize("cls", CLASSES)
def test_refit_on_another_graph_replaces_the_fitted_state(cls):
    model = cls(lookback=2, backend="cpu")
    model.fit(make_frame(series(20), 3))
    two = GraphTemporalFrame.from_numpy(["a", "b"], list(range(15)), np.ascontiguousarray(series(15)[:, :2]), [0, 1, 2], [1, 0],
                                        [1.0, 1.0], 1, "D")
    model.fit(two)
    stored = json.loads(model.to_json())
    assert stored["node_ids"] == ["a", "b"] and stored["horizon"] == 1 and stored["frequency"] == "D"
    assert len(stored["weights"]) == 1 and len(stored["history"]) == 15
    assert stored["adjacency"] == {"indptr": [0, 1, 2], "indices": [1, 0], "data": [1.0, 1.0]}
    assert [len(row) for row in model.predict(3)] == [2, 2, 2]


# ---- construction ------------------------------------------------------------------------------------------

def test_signatures_and_defaults():
    assert str(inspect.signature(GraphWaveNetForecaster)) == (
        "(lookback=8, dilation_depth=3, hidden_size=8, epochs=120, learning_rate=0.02, ridge=0.0001, "
        "backend=None)")
    assert str(inspect.signature(STAEformerForecaster)) == (
        "(lookback=8, attention_heads=4, hidden_size=8, epochs=120, learning_rate=0.02, ridge=0.0001, "
        "backend=None)")
    for cls in CLASSES:
        assert str(inspect.signature(cls.score)) == "(self, /, actual)"
        assert cls().backend() == "cpu"
        assert cls(backend="CPU").backend() == "cpu"
        assert cls(backend="auto").backend() in ("cpu", "metal", "webgpu")
        config = json.loads(cls().to_json())["config"]
        assert config["hidden_size"] == 8 and config["epochs"] == 120 and config["learning_rate"] == 0.02
        assert config["ridge"] == 0.0001 and config["lookback"] == 8
    assert json.loads(GraphWaveNetForecaster().to_json())["config"]["dilation_depth"] == 3
    assert json.loads(STAEformerForecaster().to_json())["config"]["attention_heads"] == 4


LEVELS = {GraphWaveNetForecaster: "dilation_depth", STAEformerForecaster: "attention_heads"}


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("setting, value, message", [
    ("epochs", 0, "{}"), ("lookback", 0, "{}"), ("hidden_size", 0, "{}"), (None, 0, "{}"),
    ("learning_rate", 0.0, "learning_rate must be positive"),
    ("learning_rate", float("inf"), "learning_rate must be positive"),
    ("learning_rate", float("nan"), "learning_rate must be positive"),
    ("learning_rate", -0.5, "learning_rate must be positive"),
])
def test_constructor_checks(cls, setting, value, message):
    positive = f"lookback, {LEVELS[cls]}, hidden_size, and epochs must be positive"
    with pytest.raises(ValueError) as caught:
        cls(**{setting or LEVELS[cls]: value})
    assert type(caught.value) is ValueError and str(caught.value) == PREFIX + message.format(positive)


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_conversions(cls):
    cls(learning_rate=1e-300, ridge=-1.0)
    with pytest.raises(TypeError, match="argument 'epochs'"):
        cls(epochs=None)
    with pytest.raises(OverflowError):
        cls(lookback=-1)
    with pytest.raises(TypeError, match="argument 'backend'"):
        cls(backend=3)
    with pytest.raises(ValueError) as caught:
        cls(backend="nonsense", epochs=0)  # the backend is resolved before the settings are checked
    assert str(caught.value).startswith("invalid compute backend: ")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# ---- the attention arrays ----------------------------------------------------------------------------------

def test_attention_arrays_are_seeded_and_data_independent():
    one = STAEformerForecaster(attention_heads=1, backend="cpu")
    one.fit(make_frame(series(20), 2))
    stored = json.loads(one.to_json())
    assert stored["spatial_weights"] == [0.5] and all(len(row) == 5 for row in stored["weights"])

    first, second = STAEformerForecaster(backend="cpu"), STAEformerForecaster(backend="cpu")
    first.fit(make_frame(series(20), 2))
    second.fit(make_frame(series(33, phase=7.0) * 3.0, 4))
    a, b = json.loads(first.to_json()), json.loads(second.to_json())
    for key in ("temporal_queries", "temporal_keys", "spatial_weights"):
        assert a[key] == b[key]
    assert a["spatial_weights"] == [0.5, 0.75, 1.0, 1.25]
    bound = 1.0 / math.sqrt(8)
    for key, seed in (("temporal_queries", 0x94d049bb133111eb), ("temporal_keys", 0x2545f4914f6cdd1d)):
        values = np.array(a[key])
        assert values.shape == (4, 8)
        assert np.all(values >= -bound) and np.all(values < bound)
        assert np.array_equal(values, lcg_rows(4, 8, seed))  # bit for bit


# ---- texts and files ---------------------------------------------------------------------------------------

KEYS = {
    GraphWaveNetForecaster: ["config", "node_ids", "frequency", "horizon", "adjacency", "weights", "intercepts",
                             "history", "target_mean", "target_scale"],
    STAEformerForecaster: ["config", "node_ids", "frequency", "horizon", "adjacency", "weights", "intercepts",
                           "temporal_queries", "temporal_keys", "spatial_weights", "history", "target_mean",
                           "target_scale"],
}


def fitted(cls):
    model = cls(lookback=3, backend="cpu")
    model.fit(make_frame(series(20), 2))
    return model


@pytest.mark.parametrize("cls", CLASSES)
def test_json_and_file_round_trips(cls, tmp_path):
    unfitted = json.loads(cls().to_json())
    assert list(unfitted) == KEYS[cls]
    assert list(unfitted["config"]) == ["lookback", LEVELS[cls], "hidden_size", "epochs", "learning_rate", "ridge",
                                        "backend"]
    assert unfitted["adjacency"] is None and unfitted["horizon"] == 0 and unfitted["frequency"] == ""
    assert unfitted["target_mean"] == 0.0 and unfitted["target_scale"] == 1.0
    assert all(unfitted[k] == [] for k in KEYS[cls] if k not in ("config", "frequency", "horizon", "adjacency",
                                                               "target_mean", "target_scale"))
    again = cls.from_json(cls().to_json())
    assert again.to_json() == cls().to_json()
    with pytest.raises(ValueError, match="^model must be fit before prediction$"):
        again.predict(1)

    model = fitted(cls)
    text = model.to_json()
    copy = cls.from_json(text)
    assert type(copy) is cls and copy.to_json() == text and copy.predict(5) == model.predict(5)
    path = tmp_path / "model.json"
    model.save(path)
    saved = path.read_text()
    assert saved.startswith('{\n  "config": {\n    "lookback": 3,') and not saved.endswith("\n")
    assert json.loads(saved) == json.loads(text) and list(json.loads(saved)) == KEYS[cls]
    for where in (path, str(path), bytes(path)):
        loaded = cls.load(where)
        assert loaded.to_json() == text and loaded.predict(4) == model.predict(4)


@pytest.mark.parametrize("cls", CLASSES)
def test_record_reading_rules(cls):
    name = cls.__name__
    config_name = name.replace("Forecaster", "Config")
    stored = json.loads(fitted(cls).to_json())

    def read(change):
        record = json.loads(json.dumps(stored))
        change(record)
        return cls.from_json(json.dumps(record))

    def error(change):
        with pytest.raises(ValueError) as caught:
            read(change)
        return str(caught.value)

    five = lambda d: d.update(config=list(d["config"].values())[:5])
    assert error(five).startswith(
        f"serialization error: invalid length 5, expected struct {config_name} with 7 elements")
    assert error(lambda d: d.pop("config")).startswith("serialization error: missing field `config`")
    assert error(lambda d: d["config"].pop("ridge")).startswith("serialization error: missing field `ridge`")
    with pytest.raises(ValueError, match="^serialization error: missing field `config`"):
        cls.from_json("{}")
    # The first missing field in field order is named.
    assert error(lambda d: [d.pop(k) for k in ("target_mean", "horizon")]).startswith(
        "serialization error: missing field `horizon`")
    assert error(lambda d: [d.pop(k) for k in ("target_scale", "config")]).startswith(
        "serialization error: missing field `config`")
    twice = fitted(cls).to_json().replace('"weights":', '"weights":[],"weights":', 1)
    with pytest.raises(ValueError, match="^serialization error: duplicate field `weights`"):
        cls.from_json(twice)
    six = read(lambda d: d.update(config=list(d["config"].values())[:6]))
    assert six.backend() in ("cpu", "metal", "webgpu")
    short = lambda d: d.clear() or d.update(x=1)
    assert error(short).startswith("serialization error: missing field `config`")
    as_array = read(lambda d: None)
    array = list(stored.values())
    assert cls.from_json(json.dumps(array)).to_json() == as_array.to_json()
    count = len(KEYS[cls])
    with pytest.raises(ValueError) as caught:
        cls.from_json(json.dumps(array[:-1]))
    assert str(caught.value).startswith(
        f"serialization error: invalid length {count - 1}, expected struct {name} with {count} elements")
    # Unknown keys at both levels are skipped and not written again.
    extra = read(lambda d: d.update(zzz=[1, 2]) or d["config"].update(other="x"))
    assert extra.to_json() == fitted(cls).to_json()
    for graph in (lambda d: d.pop("adjacency"), lambda d: d.update(adjacency=None)):
        with pytest.raises(ValueError, match="^model must be fit before prediction$"):
            read(graph).predict(1)
    # Read records are not checked: a lookback of 0 reads.
    assert json.loads(read(lambda d: d["config"].update(lookback=0)).to_json())["config"]["lookback"] == 0


@pytest.mark.parametrize("cls", CLASSES)
def test_text_and_file_errors(cls, tmp_path):
    with pytest.raises(TypeError, match="argument 'value'"):
        cls.from_json(b"{}")
    with pytest.raises(ValueError) as caught:
        cls().save(tmp_path / "missing" / "model.json")
    assert type(caught.value) is ValueError and str(caught.value).startswith("io error: ")
    with pytest.raises(ValueError, match="^io error: "):
        cls.load(tmp_path / "absent.json")
    (tmp_path / "trailing.json").write_text(cls().to_json() + " x")
    with pytest.raises(ValueError, match="^serialization error: "):
        cls.load(tmp_path / "trailing.json")


# ---- inconsistent stored records and hostile sizes ---------------------------------------------------------

def edited(cls, change):
    stored = json.loads(fitted(cls).to_json())
    change(stored)
    return cls.from_json(json.dumps(stored))


BACKEND = "invalid compute backend: "


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("change, message", [
    (lambda d: d["config"].update(lookback=0), PREFIX + "stored lookback must be positive"),
    (lambda d: d.update(history=d["history"][:2]), PREFIX + "stored history is shorter than lookback"),
    (lambda d: d.update(node_ids=["a"]), PREFIX + "stored history rows must match the node ids"),
    (lambda d: d["history"][-2].pop(), PREFIX + "stored history rows must match the node ids"),
    (lambda d: d.update(weights=[[]]), PREFIX + "stored read-out weight rows must not be empty"),
    (lambda d: d.update(intercepts=[]), PREFIX + "stored intercepts are fewer than the read-out weight rows"),
    (lambda d: d["weights"][0].pop(), BACKEND),
    (lambda d: d["weights"][0].append(1.0), BACKEND),
])
def test_inconsistent_stored_models_fail_their_forecast(cls, change, message):
    with pytest.raises(ValueError) as caught:
        edited(cls, change).predict(3)
    assert str(caught.value).startswith(message)


@pytest.mark.parametrize("key", ["temporal_queries", "temporal_keys", "spatial_weights"])
def test_short_stored_attention_arrays_fail_their_forecast(key):
    with pytest.raises(ValueError) as caught:
        edited(STAEformerForecaster, lambda d: d.update({key: d[key][:-1]})).predict(2)
    assert str(caught.value) == PREFIX + "stored attention arrays are shorter than attention_heads"
    # Short rows only limit the attention to the positions they cover.
    cut = edited(STAEformerForecaster, lambda d: d["temporal_keys"].__setitem__(0, d["temporal_keys"][0][:1]))
    assert all(math.isfinite(v) for row in cut.predict(2) for v in row)


@pytest.mark.parametrize("cls", CLASSES)
def test_malformed_stored_graphs_forecast_without_faults(cls):
    model = edited(cls, lambda d: d["adjacency"].update(indices=[99, 2**63, 0, 1, 7], indptr=[0, 100, 2, 1, 5]))
    forecast = model.predict(3)
    assert [len(row) for row in forecast] == [4] * 3
    assert all(math.isfinite(v) for row in forecast for v in row)


@pytest.mark.parametrize("cls, kwargs, error", [
    (GraphWaveNetForecaster, dict(dilation_depth=2**62), MemoryError),
    (GraphWaveNetForecaster, dict(dilation_depth=2**40), MemoryError),
    (STAEformerForecaster, dict(attention_heads=2**40), MemoryError),
    (STAEformerForecaster, dict(attention_heads=2**63), MemoryError),
    (GraphWaveNetForecaster, dict(lookback=2**64 - 1), ValueError),  # no wrap in lookback plus horizon
    (STAEformerForecaster, dict(lookback=2**64 - 1), ValueError),
])
def test_huge_settings_fail_cleanly(cls, kwargs, error):
    model = cls(backend="cpu", **kwargs)
    before = model.to_json()
    with pytest.raises(error):
        model.fit(make_frame(series(16), 2))
    assert model.to_json() == before


@pytest.mark.parametrize("cls", CLASSES)
def test_huge_forecast_is_a_memory_error(cls):
    with pytest.raises(MemoryError):
        fitted(cls).predict(2**62)


# ---- the accelerator routes --------------------------------------------------------------------------------

def ring_frame(nodes, steps):
    t, i = np.arange(steps)[:, None], np.arange(nodes)[None, :]
    target = np.sin(0.3 * t + 0.01 * i) + 0.1 * np.cos(0.7 * t * (i % 7 + 1))
    indices = [x for k in range(nodes) for x in ((k + 1) % nodes, (k + 7) % nodes)]
    return GraphTemporalFrame.from_numpy([f"n{k}" for k in range(nodes)], list(range(steps)),
                                         np.ascontiguousarray(target), list(range(0, 2 * nodes + 1, 2)), indices,
                                         [1.0, 0.5] * nodes, 2, "H")


@pytest.mark.parametrize("cls, lookback", [(GraphWaveNetForecaster, 2), (STAEformerForecaster, 4)])
def test_small_jobs_stay_on_the_cpu_and_large_ones_agree_in_single_precision(cls, lookback):
    def forecasts(backend, frame):
        model = cls(lookback=lookback, backend=backend)
        model.fit(frame)
        return np.array(model.predict(3))

    small = ring_frame(40, 14)  # diffusion and read-out both below the offload sizes
    assert np.array_equal(forecasts("metal", small), forecasts("cpu", small))
    large = ring_frame(4096, 14)  # N x 4 diffused rows and N x F read-out items reach the offload sizes
    cpu, device = forecasts("cpu", large), forecasts("metal", large)
    np.testing.assert_allclose(device, cpu, rtol=0, atol=1e-4)
    assert not np.array_equal(device, cpu)  # 32-bit arithmetic ran
