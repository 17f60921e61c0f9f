"""PropagationDelayGraphForecaster: construction checks, fit and forecast against an independent NumPy
implementation with per-edge delays, recovery of known coefficients, scoring, the delay sensitivity, the model
texts and files, checks of stored records, and the accelerator route."""

import inspect
import json
import math

import numpy as np
import pytest

from zandrel import _native as n

Forecaster = n.PropagationDelayGraphForecaster
GraphTemporalFrame = n.GraphTemporalFrame
PREFIX = "invalid graph temporal frame: "

# Four nodes, five entries: row r lists the nodes r feeds. A negative weight, a self-loop and node 3 feeding
# nobody; node 0 has a single in-edge.
INDPTR = [0, 2, 3, 5, 5]
INDICES = [1, 2, 3, 0, 2]
DATA = [1.0, 3.0, -2.0, 0.5, 1.5]
NODES = ["n0", "n1", "n2", "n3"]


def series(steps, phase=0.0):
    """Four uneven series: a slow wave on a level, a trend with a ripple, a saw tooth and a beat."""
    t = np.arange(steps, dtype=float)[:, None] + phase
    return np.hstack([5.0 + 2.0 * np.sin(0.3 * t), 0.1 * t + np.cos(1.1 * t), (t % 6) * 0.5 - 1.0,
                      np.sin(0.8 * t) * np.cos(0.13 * t)])


def make_frame(target, horizon=1, indptr=INDPTR, indices=INDICES, data=DATA, nodes=NODES, **extra):
    target = np.ascontiguousarray(target, dtype=float)
    return GraphTemporalFrame.from_numpy(list(nodes), list(range(len(target))), target, indptr, indices, data,
                                         horizon, "H", **extra)


def fitted(**kwargs):
    model = Forecaster(backend="cpu", **kwargs)
    model.fit(make_frame(series(30)))
    return model


# ---- an independent implementation, written from the description of the method ----------------------------

def edge_list(indptr, indices, data):
    return [(r, indices[k], data[k]) for r in range(len(indptr) - 1) for k in range(indptr[r], indptr[r + 1])]


def signal(rows, edges, delays, t):
    num, den = np.zeros(len(rows[0])), np.zeros(len(rows[0]))
    for (s, g, w), d in zip(edges, delays):
        lag = t + 1 - d if d <= t + 1 else 0
        num[g] += rows[lag][s] * w
        den[g] += abs(w)
    return np.where(den > 1e-12, num / np.where(den > 1e-12, den, 1.0), num)


def round12(x):
    return np.where(np.isfinite(x), np.sign(x) * np.floor(np.abs(x) * 1e12 + 0.5) / 1e12, x)


def reference(target, edges, delays, ridge, steps):
    target = np.asarray(target, dtype=float)
    mean, scale = target.mean(), max(target.std(), 1e-6)
    z = list((target - mean) / scale)
    rows_x, rows_y = [], []
    for t in range(max(delays) - 1, len(z) - 1):
        v = signal(z, edges, delays, t)
        rows_x += [(1.0, z[t][j], v[j]) for j in range(len(v))]
        rows_y += list(z[t + 1])
    x, y = np.array(rows_x), np.array(rows_y)
    coefficients = np.linalg.solve(x.T @ x + np.diag([0.0, 1.0, 1.0]) * max(ridge, 1e-12), x.T @ y)
    out = []
    for _ in range(steps):
        t = len(z) - 1
        scores = coefficients[0] + coefficients[1] * z[t] + coefficients[2] * signal(z, edges, delays, t)
        z.append(scores)
        out.append(round12(scores * scale + mean))
    return coefficients, np.array(out), mean, scale


# ---- construction ------------------------------------------------------------------------------------------

def test_defaults_signature_and_members():
    assert Forecaster.__text_signature__ == "(horizon=1, edge_delay_prior=None, ridge=0.000001, backend=None)"
    assert [name for name in vars(Forecaster) if not name.startswith("_")] == [
        "fit", "predict", "score", "edge_delay_sensitivity", "save", "load", "to_json", "from_json", "backend"]
    assert str(inspect.signature(Forecaster.edge_delay_sensitivity)) == "(self, /)"
    model = Forecaster()
    assert model.backend() == "cpu"
    stored = json.loads(model.to_json())
    assert list(stored) == ["config", "node_ids", "frequency", "edges", "edge_weights", "coefficients", "history",
                            "target_mean", "target_scale"]
    assert list(stored["config"]) == ["horizon", "edge_delay_prior", "ridge", "backend"]
    assert stored["config"]["horizon"] == 1 and stored["config"]["edge_delay_prior"] == []
    assert stored["config"]["ridge"] == 0.000001
    assert list(stored["config"]["backend"]) == ["requested", "selected", "available"]
    assert stored["node_ids"] == stored["edges"] == stored["edge_weights"] == stored["coefficients"] == []
    assert stored["history"] == [] and stored["frequency"] == ""
    assert stored["target_mean"] == 0.0 and stored["target_scale"] == 1.0
    assert model.edge_delay_sensitivity() == '{"graph_signal_coefficient":0.0,"delay_counts":[]}'
    assert Forecaster(backend="CPU").backend() == "cpu"
    assert Forecaster(backend="auto").backend() in ("cpu", "metal", "webgpu")


@pytest.mark.parametrize("kwargs, message", [
    (dict(horizon=0), "horizon must be positive"),
    (dict(ridge=-0.5), "ridge must be finite and non-negative"),
    (dict(ridge=float("inf")), "ridge must be finite and non-negative"),
    (dict(ridge=float("nan")), "ridge must be finite and non-negative"),
    (dict(edge_delay_prior=[2, 0, 1]), "edge_delay_prior values must be positive"),
    (dict(horizon=0, ridge=-1.0, edge_delay_prior=[0]), "horizon must be positive"),  # the first check wins
    (dict(ridge=-1.0, edge_delay_prior=[0]), "ridge must be finite and non-negative"),
])
def test_constructor_checks(kwargs, message):
    with pytest.raises(ValueError) as caught:
        Forecaster(**kwargs)
    assert type(caught.value) is ValueError and str(caught.value) == PREFIX + message


def test_constructor_conversions():
    assert json.loads(Forecaster(ridge=0.0).to_json())["config"]["ridge"] == 0.0
    Forecaster(ridge=-0.0)
    stored = json.loads(Forecaster(3, (4, 1), 2, "cpu").to_json())["config"]
    assert (stored["horizon"], stored["edge_delay_prior"], stored["ridge"]) == (3, [4, 1], 2.0)
    assert json.loads(Forecaster(edge_delay_prior=np.array([2, 3])).to_json())["config"]["edge_delay_prior"] == [2, 3]
    with pytest.raises(TypeError, match="argument 'edge_delay_prior'"):
        Forecaster(edge_delay_prior="12")
    with pytest.raises(TypeError, match="argument 'edge_delay_prior'"):
        Forecaster(edge_delay_prior=[1.5])
    with pytest.raises(TypeError, match="argument 'edge_delay_prior'"):
        Forecaster(edge_delay_prior=3)
    with pytest.raises(OverflowError):
        Forecaster(edge_delay_prior=[1, -1])
    with pytest.raises(OverflowError):
        Forecaster(horizon=-1)
    with pytest.raises(TypeError, match="argument 'ridge'"):
        Forecaster(ridge="x")
    with pytest.raises(TypeError, match="argument 'backend'"):
        Forecaster(backend=3)
    with pytest.raises(ValueError) as caught:
        Forecaster(horizon=0, backend="cuda")  # the backend is resolved before the settings are checked
    assert str(caught.value).startswith("invalid compute backend: ")
    with pytest.raises(TypeError):
        type("Sub", (Forecaster,), {})


# ---- fit ---------------------------------------------------------------------------------------------------

def test_training_length_bounds():
    for horizon in (1, 3):
        model = Forecaster(horizon=horizon, backend="cpu")
        with pytest.raises(ValueError) as caught:
            model.fit(make_frame(series(horizon + 1)))
        assert str(caught.value) == PREFIX + "target length must exceed maximum edge delay plus horizon"
        model.fit(make_frame(series(horizon + 2)))
    # The configured horizon counts, not the frame's; the largest delay is 3.
    model = Forecaster(horizon=2, edge_delay_prior=[1, 3, 1, 2, 1], backend="cpu")
    with pytest.raises(ValueError, match="target length must exceed maximum edge delay plus horizon$"):
        model.fit(make_frame(series(5), horizon=1))
    model.fit(make_frame(series(6), horizon=4))


@pytest.mark.parametrize("prior, indptr, indices, data, message", [
    ([1, 2, 3], [0, 2, 3, 4, 4], [1, 2, 3, 0], [1.0] * 4, "edge_delay_prior must match edge count"),
    ([1, 2, 3, 1, 1, 1], INDPTR, INDICES, DATA, "edge_delay_prior must match edge count"),
    (None, [0, 0, 0, 0, 0], [], [], "delay-aware graph transformer requires at least one directed edge"),
    ([1], [0, 0, 0, 0, 0], [], [], "delay-aware graph transformer requires at least one directed edge"),
])
def test_fit_checks_edges_and_delays(prior, indptr, indices, data, message):
    model = Forecaster(edge_delay_prior=prior, backend="cpu")
    before = model.to_json()
    with pytest.raises(ValueError) as caught:
        model.fit(make_frame(series(12), indptr=indptr, indices=indices, data=data))
    assert str(caught.value) == PREFIX + message
    assert model.to_json() == before


def test_a_prior_with_one_delay_per_entry_fits():
    model = Forecaster(edge_delay_prior=[1, 2, 3], backend="cpu")
    model.fit(make_frame(series(12), indptr=[0, 2, 3, 3, 3], indices=[1, 2, 0], data=[1.0, 1.0, 1.0]))
    assert json.loads(model.edge_delay_sensitivity())["delay_counts"] == [[1, 1], [2, 1], [3, 1]]


def test_failed_fits_leave_the_model_as_it_was():
    model = fitted()
    before = model.to_json()
    nan_target = series(12)
    nan_target[3, 1] = np.nan
    mask = np.ones((12, 4), dtype=bool)
    mask[3, 1] = False  # the frame allows a NaN in a masked cell; the fit does not
    with pytest.raises(ValueError) as caught:
        model.fit(make_frame(nan_target, target_mask=mask))
    assert str(caught.value) == PREFIX + "target values must be finite"
    with pytest.raises(ValueError, match="target length must exceed"):
        model.fit(make_frame(series(2)))
    with pytest.raises(TypeError, match="argument 'frame'"):
        model.fit(series(12))
    assert model.to_json() == before


def test_refit_replaces_the_fitted_state_and_keeps_the_config():
    model = fitted(ridge=0.5)
    model.fit(make_frame(series(9, phase=2.0)[:, :2], indptr=[0, 1, 2], indices=[1, 0], data=[2.0, 1.0],
                         nodes=["a", "b"]))
    stored = json.loads(model.to_json())
    assert stored["node_ids"] == ["a", "b"] and stored["edges"] == [[0, 1], [1, 0]]
    assert stored["edge_weights"] == [2.0, 1.0] and len(stored["history"]) == 9
    assert stored["config"]["ridge"] == 0.5
    assert [len(row) for row in model.predict(2)] == [2, 2]


# ---- fit and forecast against the reference ----------------------------------------------------------------

@pytest.mark.parametrize("prior, ridge", [
    (None, 0.000001),
    ([1, 3, 2, 1, 3], 0.000001),
    ([3, 3, 1, 2, 2], 0.7),
    ([2, 2, 2, 2, 2], 0.0),
])
def test_fit_and_forecast_match_the_reference(prior, ridge):
    target = series(40)
    model = Forecaster(edge_delay_prior=prior, ridge=ridge, backend="cpu")
    model.fit(make_frame(target, horizon=2))
    edges = edge_list(INDPTR, INDICES, DATA)
    delays = prior or [1] * len(edges)
    coefficients, forecast, mean, scale = reference(target, edges, delays, ridge, 6)
    stored = json.loads(model.to_json())
    np.testing.assert_allclose(stored["coefficients"], coefficients, rtol=0, atol=1e-9)
    assert stored["target_mean"] == pytest.approx(mean, abs=1e-12)
    assert stored["target_scale"] == pytest.approx(scale, rel=1e-12)
    np.testing.assert_allclose(np.array(stored["history"]), (target - mean) / scale, rtol=0, atol=1e-12)
    assert stored["edges"] == [[s, g] for s, g, _ in edges] and stored["edge_weights"] == DATA
    np.testing.assert_allclose(np.array(model.predict(6)), forecast, rtol=0, atol=1e-9)
    assert json.loads(model.edge_delay_sensitivity())["graph_signal_coefficient"] == stored["coefficients"][2]


def test_known_coefficients_are_recovered():
    # Every node has in-edges of positive weight, so the signal is a weighted mean: standardising the target
    # keeps both slopes and moves the intercept to (c0 + (c1 + c2 - 1) mean) / scale.
    rng = np.random.default_rng(5)
    nodes, steps, c0, c1, c2 = 300, 40, 0.5, 0.6, 0.3
    sources = [[(g + k) % nodes for k in (1, 17, 101)] for g in range(nodes)]
    edges = sorted((s, g, float(rng.uniform(0.5, 2.0))) for g in range(nodes) for s in sources[g])
    delays = [int(d) for d in rng.integers(1, 4, len(edges))]
    rows = [rng.normal(0.0, 3.0, nodes) for _ in range(3)]
    for t in range(2, steps - 1):
        rows.append(c0 + c1 * rows[t] + c2 * signal(rows, edges, delays, t) + rng.normal(0.0, 1e-5, nodes))
    indptr = np.searchsorted([s for s, _, _ in edges], np.arange(nodes + 1)).tolist()
    model = Forecaster(edge_delay_prior=delays, ridge=0.0, backend="cpu")
    model.fit(make_frame(np.array(rows), indptr=indptr, indices=[g for _, g, _ in edges],
                         data=[w for _, _, w in edges], nodes=[f"n{i}" for i in range(nodes)]))
    stored = json.loads(model.to_json())
    mean, scale = stored["target_mean"], stored["target_scale"]
    expected = [(c0 + (c1 + c2 - 1.0) * mean) / scale, c1, c2]
    np.testing.assert_allclose(stored["coefficients"], expected, rtol=0, atol=1e-3)


def test_forecast_properties():
    model = fitted(edge_delay_prior=[1, 2, 1, 3, 2])
    first, second = model.predict(5), model.predict(5)
    assert first == second and len(first) == 5 and all(len(row) == 4 for row in first)
    assert model.predict(2) == first[:2]  # the stored history is never extended
    # Forecasts are rounded to 12 decimals.
    values = np.array(first).ravel()
    np.testing.assert_array_equal(values, round12(values))

    constant = Forecaster(backend="cpu")
    constant.fit(make_frame(np.full((8, 4), 3.25)))
    stored = json.loads(constant.to_json())
    assert stored["target_scale"] == 0.000001 and stored["history"] == [[0.0] * 4] * 8
    assert constant.predict(3) == [[3.25] * 4] * 3


def test_rounding_of_forecasts():
    base = json.loads(fitted().to_json())

    def forecast(c0, mean=0.0, scale=1.0):
        record = {**base, "coefficients": [c0, 0.0, 0.0], "target_mean": mean, "target_scale": scale}
        return Forecaster.from_json(json.dumps(record)).predict(1)[0][0]

    assert forecast(2.5e-12) == 3e-12 and forecast(-2.5e-12) == -3e-12
    assert forecast(0.1234567890123456) == 0.123456789012
    assert forecast(1e10, scale=1e300) == math.inf  # overflow passes unchanged
    # Past 1.8e296 the scaled value has no decimals left, and is kept rather than turned into infinity.
    assert forecast(1.0, scale=1e300) == 1e300


# ---- score and sensitivity ---------------------------------------------------------------------------------

def test_forecast_and_score_errors():
    model = Forecaster(backend="cpu")
    for target in (model, fitted()):
        with pytest.raises(ValueError) as caught:
            target.predict(0)
        assert str(caught.value) == PREFIX + "prediction horizon must be positive"
    with pytest.raises(ValueError, match="^model must be fit before prediction$"):
        model.predict(3)
    with pytest.raises(ValueError, match="^model must be fit before prediction$"):
        model.score([[1.0] * 4])
    with pytest.raises(OverflowError):
        model.predict(-1)
    model = fitted()
    with pytest.raises(ValueError) as caught:
        model.score([])
    assert str(caught.value) == PREFIX + "actual must contain at least one row"
    with pytest.raises(ValueError) as caught:
        model.score([[1.0, 2.0, 3.0, 4.0], [1.0, 2.0, 3.0]])
    assert str(caught.value) == PREFIX + "prediction and actual row widths must match"
    with pytest.raises(TypeError, match="argument 'actual'"):
        model.score("1234")


def test_scores_are_rmse_of_the_forecast():
    model = fitted(edge_delay_prior=[2, 1, 1, 2, 3])
    forecast = np.array(model.predict(4))
    assert model.score(forecast.tolist()) == 0.0
    actual = forecast + np.array([[1.0, -1.0, 2.0, 0.0]] * 4)
    assert model.score(actual) == pytest.approx(math.sqrt(6.0 / 4.0), rel=1e-12)
    assert model.score(actual[:1].tolist()) == pytest.approx(math.sqrt(6.0 / 4.0), rel=1e-12)


@pytest.mark.parametrize("prior, counts", [
    (None, [[1, 5]]),
    ([2, 1, 2, 4, 2], [[1, 1], [2, 3], [4, 1]]),
])
def test_edge_delay_sensitivity(prior, counts):
    model = fitted(edge_delay_prior=prior)
    reported = json.loads(model.edge_delay_sensitivity())
    assert list(reported) == ["graph_signal_coefficient", "delay_counts"]
    assert reported["delay_counts"] == counts
    assert reported["graph_signal_coefficient"] == json.loads(model.to_json())["coefficients"][2]


def test_sensitivity_on_three_entries():
    model = Forecaster(edge_delay_prior=[2, 1, 2], backend="cpu")
    assert json.loads(model.edge_delay_sensitivity()) == {"graph_signal_coefficient": 0.0, "delay_counts": []}
    model.fit(make_frame(series(8), indptr=[0, 2, 3, 3, 3], indices=[1, 2, 0], data=[1.0, 1.0, 1.0]))
    assert json.loads(model.edge_delay_sensitivity())["delay_counts"] == [[1, 1], [2, 2]]


# ---- texts and files ---------------------------------------------------------------------------------------

def test_json_and_file_round_trips(tmp_path):
    for model in (Forecaster(edge_delay_prior=[1, 2]), fitted(edge_delay_prior=[1, 2, 1, 3, 2], ridge=0.25)):
        text = model.to_json()
        again = Forecaster.from_json(text)
        assert again.to_json() == text
        model.save(tmp_path / "model.json")
        saved = (tmp_path / "model.json").read_text()
        assert saved.startswith('{\n  "config": {\n    "horizon": ') and not saved.endswith("\n")
        assert json.loads(saved) == json.loads(text)
        loaded = Forecaster.load(str(tmp_path / "model.json"))
        assert loaded.to_json() == text
    assert loaded.predict(3) == model.predict(3) and again.predict(3) == model.predict(3)
    assert loaded.edge_delay_sensitivity() == model.edge_delay_sensitivity()
    assert loaded.backend() == "cpu"
    with pytest.raises(ValueError, match="^model must be fit before prediction$"):
        Forecaster.from_json(Forecaster().to_json()).predict(1)


DELETE = object()


def replaced(text, path, value):
    """The JSON text with the member at `path` (keys and indexes) set to `value`, or removed for DELETE."""
    record = json.loads(text)
    node = record
    for key in path[:-1]:
        node = node[key]
    if value is DELETE:
        del node[path[-1]]
    else:
        node[path[-1]] = value
    return json.dumps(record)


SERDE = "serialization error: "


@pytest.mark.parametrize("path, value, message", [
    (["config"], [1, [], 0.5], "invalid length 3, expected struct DelayAwareGraphConfig with 4 elements"),
    (["config", "backend"], DELETE, "missing field `backend`"),
    (["config", "edge_delay_prior"], DELETE, "missing field `edge_delay_prior`"),
    (["config", "edge_delay_prior"], [1, -2], "invalid value: integer `-2`, expected usize"),
    (["config", "edge_delay_prior"], [1.5], "invalid type: floating point `1.5`, expected usize"),
    (["config", "horizon"], 4.0, "invalid type: floating point `4.0`, expected usize"),
    (["config", "ridge"], DELETE, "missing field `ridge`"),
    (["edges", 0], [3], "invalid length 1, expected a tuple of size 2"),
    (["edges", 0], [1, 2, 3], "trailing characters"),
    (["edges", 0], 3, "invalid type: integer `3`, expected a tuple of size 2"),
    (["coefficients"], DELETE, "missing field `coefficients`"),
    (["coefficients"], "x", "invalid type: string \"x\", expected a sequence"),
    (["target_scale"], DELETE, "missing field `target_scale`"),
])
def test_record_reading_errors(path, value, message):
    with pytest.raises(ValueError) as caught:
        Forecaster.from_json(replaced(fitted().to_json(), path, value))
    assert str(caught.value).startswith(SERDE + message + " at line 1 column ")


def test_record_reading_rules():
    text = fitted().to_json()
    record = json.loads(text)
    # Another key order, unknown keys and the array forms read the same.
    shuffled = {"lookback": [1, {"x": 2}], **dict(reversed(list(record.items())))}
    shuffled["config"] = dict(reversed(list(record["config"].items())))
    assert Forecaster.from_json(json.dumps(shuffled)).to_json() == text
    assert Forecaster.from_json(json.dumps(list(record.values()))).to_json() == text
    as_array = {**record, "config": list(record["config"].values())}
    assert Forecaster.from_json(json.dumps(as_array)).to_json() == text
    with pytest.raises(ValueError, match="invalid length 8, expected struct DelayAwareGraphTransformer with 9"):
        Forecaster.from_json(json.dumps(list(record.values())[:8]))
    with pytest.raises(ValueError, match="^serialization error: missing field `node_ids`"):
        Forecaster.from_json(json.dumps({k: v for k, v in record.items() if k not in ("node_ids", "history")}))
    with pytest.raises(ValueError, match="^serialization error: duplicate field `edges`"):
        Forecaster.from_json(text[:-1] + ',"edges":[]}')
    with pytest.raises(ValueError, match="^serialization error: trailing characters"):
        Forecaster.from_json(text + " x")
    with pytest.raises(ValueError, match="^serialization error: EOF while parsing a value"):
        Forecaster.from_json("  ")
    # Values the constructor refuses read, and an integer reads as a ridge.
    odd = Forecaster.from_json(replaced(replaced(text, ["config", "horizon"], 0), ["config", "ridge"], -1))
    assert json.loads(odd.to_json())["config"]["ridge"] == -1.0
    # null reads back as NaN and is written as null again.
    nan_mean = Forecaster.from_json(text.replace('"target_mean":', '"target_mean":null,"x":'))
    assert json.loads(nan_mean.to_json())["target_mean"] is None
    assert all(math.isnan(v) for row in nan_mean.predict(2) for v in row)


def test_text_and_file_errors(tmp_path):
    with pytest.raises(TypeError, match="argument 'value'"):
        Forecaster.from_json(b"{}")
    with pytest.raises(ValueError) as caught:
        Forecaster().save(tmp_path / "missing" / "model.json")
    assert type(caught.value) is ValueError and str(caught.value).startswith("io error: ")
    with pytest.raises(ValueError, match="^io error: "):
        Forecaster.load(tmp_path / "absent.json")
    (tmp_path / "old.json").write_text("keep")
    fitted().save(tmp_path / "old.json")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["old.json"]  # replaced whole, nothing left beside


# ---- stored records are checked where they are used ---------------------------------------------------------

@pytest.mark.parametrize("path, value, message", [
    (["config", "edge_delay_prior"], [1, 2], PREFIX + "edge_delay_prior must match edge count"),
    (["coefficients"], [0.1, 0.2], PREFIX + "stored coefficients must hold three values"),
    (["edge_weights"], [1.0], PREFIX + "stored edge weights must match the edges"),
    (["edges", 1], [0, 4], PREFIX + "stored edges must name nodes of the history"),
    (["edges", 1], [2**64 - 1, 0], PREFIX + "stored edges must name nodes of the history"),
    (["config", "edge_delay_prior"], [1, 0, 1, 1, 1], PREFIX + "stored edge delays must be positive"),
    (["config", "edge_delay_prior"], [1, 31, 1, 1, 1], PREFIX + "stored history is shorter than the largest"),
    (["config", "edge_delay_prior"], [1, 2**64 - 1, 1, 1, 1], PREFIX + "stored history is shorter"),
    (["history"], [], PREFIX + "stored history must not be empty"),
    (["history", 28], [1.0, 2.0], PREFIX + "stored history rows must match the node ids"),
    (["node_ids"], ["a"], PREFIX + "stored history rows must match the node ids"),
    (["node_ids"], [], PREFIX + "stored node ids must not be empty"),
    (["history", 29, 1], None, "invalid compute backend: affine score feature rows must be finite"),
])
def test_inconsistent_stored_records_fail_their_forecast(path, value, message):
    model = Forecaster.from_json(replaced(fitted().to_json(), path, value))
    for call in (lambda: model.predict(2), lambda: model.score([[0.0] * 4])):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith(message)


def test_sensitivity_of_read_records():
    text = fitted().to_json()
    mismatched = Forecaster.from_json(replaced(text, ["config", "edge_delay_prior"], [1, 2]))
    with pytest.raises(ValueError) as caught:
        mismatched.edge_delay_sensitivity()
    assert str(caught.value) == PREFIX + "edge_delay_prior must match edge count"
    unfitted = Forecaster.from_json(replaced(text, ["coefficients"], []))
    assert json.loads(unfitted.edge_delay_sensitivity()) == {"graph_signal_coefficient": 0.0,
                                                            "delay_counts": [[1, 5]]}
    short = Forecaster.from_json(replaced(text, ["coefficients"], [0.5, 0.25]))
    assert json.loads(short.edge_delay_sensitivity())["graph_signal_coefficient"] == 0.0


def test_huge_forecast_is_a_memory_error():
    model = fitted()
    with pytest.raises(MemoryError):
        model.predict(2**62)
    assert len(model.predict(1)) == 1


# ---- the accelerator route ---------------------------------------------------------------------------------

def dense_frame(nodes, steps):
    """Every node fed by every node: nodes**2 entries, weights of both signs."""
    rng = np.random.default_rng(3)
    t = np.arange(steps)[:, None]
    target = np.sin(0.3 * t + np.arange(nodes)[None, :] * 0.05) + 0.1 * rng.normal(size=(steps, nodes))
    weights = rng.uniform(0.1, 1.0, (nodes, nodes)) * np.where(rng.random((nodes, nodes)) < 0.2, -1.0, 1.0)
    indptr = list(range(0, nodes * nodes + 1, nodes))
    return make_frame(target, indptr=indptr, indices=list(range(nodes)) * nodes, data=weights.ravel().tolist(),
                      nodes=[f"n{i}" for i in range(nodes)])


def test_small_graphs_stay_on_the_cpu_and_large_ones_agree_in_single_precision():
    def run(backend, frame, prior):
        model = Forecaster(edge_delay_prior=prior, backend=backend)
        model.fit(frame)
        return np.array(json.loads(model.to_json())["coefficients"]), np.array(model.predict(3))

    small = dense_frame(127, 8)  # 16129 entries: below the offload size
    prior = [1 + (e % 3) for e in range(127 * 127)]
    for a, b in zip(run("metal", small, prior), run("cpu", small, prior)):
        np.testing.assert_array_equal(a, b)
    large = dense_frame(128, 8)  # 16384 entries
    prior = [1 + (e % 3) for e in range(128 * 128)]
    (cpu_c, cpu_f), (dev_c, dev_f) = run("cpu", large, prior), run("metal", large, prior)
    np.testing.assert_allclose(dev_c, cpu_c, rtol=0, atol=1e-4)
    np.testing.assert_allclose(dev_f, cpu_f, rtol=0, atol=1e-4)
    assert not np.array_equal(dev_c, cpu_c)  # 32-bit arithmetic ran
