"""The temporal-entity model: fit and forecast on the CPU checked against a NumPy reproduction of the written
recipe (seeded queries and keys, attention read-outs, ridge Gram systems solved by Gauss-Jordan elimination,
rolling forecasts), the artifact's JSON shape, and its errors."""

import json
import math

import numpy as np
import pytest

from zandrel import _native as native

M64 = 2**64


def lcg_rows(seed, rows, width, scale):
    state, out = seed, []
    for _ in range(rows):
        row = []
        for _ in range(width):
            state = (state * 6364136223846793005 + 1442695040888963407) % M64
            row.append(((state >> 11) * 2.0**-53 * 2 - 1) * scale)
        out.append(row)
    return np.array(out)


def readout(x, q, k):
    s = np.tanh(q * x + k)
    w = np.exp(s - s.max())
    return float(np.sum(w / max(w.sum(), 1e-12) * x))


def features(window, e, queries, keys):
    x = window[:, e]
    g = window.sum(axis=1) / window.shape[1]
    f = [x[-1], g[-1], 1.0]
    for q, k in zip(queries, keys):
        f += [readout(x, q, k), readout(g, q, k)]
    return np.array(f)


def gauss_jordan(a, b):
    a, b, n = a.copy(), b.copy(), len(b)
    for col in range(n):
        p = col + int(np.argmax(np.abs(a[col:, col])))
        if p != col:
            a[[col, p]] = a[[p, col]]
            b[[col, p]] = b[[p, col]]
        if abs(a[col, col]) < 1e-12:
            continue
        piv = a[col, col]
        a[col, col:] /= piv
        b[col] /= piv
        for i in range(n):
            if i != col and abs(a[i, col]) >= 1e-12:
                o = a[i, col]
                a[i, col:] -= o * a[col, col:]
                b[i] -= o * b[col]
    return b


def reference_fit(y, lookback, horizon):
    t, e_count = y.shape
    heads = min(max(lookback, 2), 6)
    scale = 1 / math.sqrt(lookback)
    queries = lcg_rows(0x17C9AA7F9E3779B9, heads, lookback, scale)
    keys = lcg_rows(0x6A09E667F3BCC909, heads, lookback, scale)
    n = t - lookback - horizon + 1
    decoders = np.zeros((horizon, e_count, 2 * heads + 3))
    scales = np.zeros(e_count)
    for e in range(e_count):
        x = np.array([features(y[i:i + lookback], e, queries, keys) for i in range(n)])
        gram = x.T @ x + 1e-4 * np.eye(x.shape[1])
        for h in range(horizon):
            decoders[h, e] = gauss_jordan(gram, x.T @ y[lookback + h:lookback + h + n, e])
        scales[e] = math.sqrt(np.mean((y[lookback:lookback + n, e] - x @ decoders[0, e]) ** 2))
    return queries, keys, decoders, scales


def reference_forecast(window, queries, keys, decoders, steps):
    window = [np.array(r) for r in window]
    out = []
    for s in range(steps):
        w = np.array(window[-len(queries[0]):])
        d = decoders[min(s, len(decoders) - 1)]
        row = np.array([d[e] @ features(w, e, queries, keys) for e in range(w.shape[1])])
        window.append(row)
        out.append(row)
    return np.array(out)


def panel(t, e, seed=0):
    rng = np.random.default_rng(seed)
    steps = np.arange(t)[:, None]
    return np.sin(0.3 * steps + np.arange(e)) + 0.1 * rng.normal(size=(t, e)) + np.arange(e)


def fit(y, lookback, horizon, backend="cpu"):
    return json.loads(native.deep_temporal_entity_fit_value(json.dumps(np.asarray(y).tolist()), lookback, horizon,
                                                            backend))


def test_fit_and_forecast_match_numpy_on_cpu():
    y = panel(30, 3)
    art = fit(y, 4, 2)
    queries, keys, decoders, scales = reference_fit(y, 4, 2)
    assert list(art) == ["model_class", "model_version", "lookback", "horizon", "entity_count", "attention_heads",
                         "attention_queries", "attention_keys", "decoder_weights", "intercepts", "residual_scales",
                         "last_window", "schema_hash", "backend"]
    assert (art["model_class"], art["model_version"], art["lookback"], art["horizon"], art["entity_count"],
            art["attention_heads"]) == ("TemporalEntityTransformer", "1", 4, 2, 3, 4)
    np.testing.assert_array_equal(art["attention_queries"], queries)  # bit-exact seeded draws
    np.testing.assert_array_equal(art["attention_keys"], keys)
    np.testing.assert_allclose(art["decoder_weights"], decoders, rtol=0, atol=1e-9)
    np.testing.assert_allclose(art["residual_scales"], scales, rtol=0, atol=1e-9)
    n = 30 - 4 - 2 + 1
    np.testing.assert_allclose(art["intercepts"], [y[4 + h:4 + h + n].mean(axis=0) for h in range(2)], atol=1e-12)
    assert art["last_window"] == y[-4:].tolist()
    assert art["schema_hash"].startswith("temporal_entity:3:")
    assert art["backend"]["selected"] == "cpu"

    text = json.dumps(art)
    five = json.loads(native.deep_temporal_entity_predict_value(text, 5))
    expected = reference_forecast(y[-4:], queries, keys, np.array(art["decoder_weights"]), 5)
    np.testing.assert_allclose(five, expected, rtol=0, atol=1e-9)
    assert json.loads(native.deep_temporal_entity_predict_value(text, 0)) == five[:2]
    # descriptive fields are not read by the forecast
    edited = dict(art, model_class="x", model_version="9", schema_hash="", intercepts=[], residual_scales=[])
    assert json.loads(native.deep_temporal_entity_predict_value(json.dumps(edited), 3)) == five[:3]


def test_shapes_heads_and_first_query():
    for lookback, heads in ((1, 2), (4, 4), (10, 6), (24, 6)):
        art = fit(panel(lookback + 6, 2), lookback, 2)
        assert art["attention_heads"] == heads
        assert np.shape(art["attention_queries"]) == np.shape(art["attention_keys"]) == (heads, lookback)
        assert np.shape(art["decoder_weights"]) == (2, 2, 2 * heads + 3)
        s1 = (0x17C9AA7F9E3779B9 * 6364136223846793005 + 1442695040888963407) % M64
        assert art["attention_queries"][0][0] == ((s1 >> 11) * 2.0**-53 * 2 - 1) * (1 / math.sqrt(lookback))
    art = fit(panel(40, 3), 8, 2)
    assert np.shape(art["decoder_weights"]) == (2, 3, 15) and np.shape(art["last_window"]) == (8, 3)
    text = native.deep_temporal_entity_fit_value(json.dumps(panel(12, 2).tolist()), 3, 2, "cpu")
    assert " " not in text and "\n" not in text and '"lookback":3,' in text


def test_constant_panel_forecasts_near_its_level():
    art = fit(np.full((20, 2), 5.0), 3, 2)
    out = np.array(json.loads(native.deep_temporal_entity_predict_value(json.dumps(art), 4)))
    np.testing.assert_allclose(out, 5.0, atol=1e-3)


def test_default_backend_runs_the_accelerated_products_in_f32():
    y = np.random.default_rng(2).normal(size=(200, 40))
    accelerated = fit(y, 6, 3, None)
    assert accelerated["backend"]["requested"] == "auto" and accelerated["backend"]["selected"] != "cpu"
    cpu = fit(y, 6, 3, "cpu")

    def forecast(art):
        return np.array(json.loads(native.deep_temporal_entity_predict_value(json.dumps(art), 3)))

    # f32 Gram products: close forecasts, not equal ones
    np.testing.assert_allclose(forecast(accelerated), forecast(cpu), rtol=0, atol=1e-3)
    # 40 * 40 * 15 multiply-adds per step: the same decoders through the dense kernel agree to f32 rounding
    np.testing.assert_allclose(forecast(dict(cpu, backend=accelerated["backend"])), forecast(cpu), rtol=0,
                               atol=1e-5)


@pytest.mark.parametrize("y, lookback, horizon, message", [
    ([], 1, 1, "panel matrix must be non-empty"),
    ([[]], 1, 1, "panel matrix must be non-empty"),
    ([[1.0, 2.0], [1.0]], 1, 1, "panel rows must be finite and have the same width"),
    ([[1.0], [math.nan]], 1, 1, "panel rows must be finite and have the same width"),
    ([[1.0]] * 5, 0, 1, "lookback and horizon must be positive"),
    ([[1.0]] * 5, 1, 0, "lookback and horizon must be positive"),
    ([[1.0]] * 3, 3, 1, "panel history must exceed lookback"),
    ([[1.0]] * 5, 3, 2, "panel history must exceed lookback plus horizon"),
    ([[1.0]] * 5, 3, 2**64 - 1, "panel history must exceed lookback plus horizon"),
])
def test_fit_errors(y, lookback, horizon, message):
    text = json.dumps(y).replace("NaN", "null")  # null reads as NaN
    with pytest.raises(ValueError) as err:
        native.deep_temporal_entity_fit_value(text, lookback, horizon, "cpu")
    assert str(err.value) == "invalid argument: " + message


def test_backend_is_chosen_before_the_panel_is_read():
    with pytest.raises(ValueError, match="unknown compute backend nonsense"):
        native.deep_temporal_entity_fit_value("[]", 1, 1, "nonsense")


def test_artifact_reading_and_shape_checks():
    art = fit(panel(12, 2), 3, 2)
    values = list(art.values())
    assert json.loads(native.deep_temporal_entity_predict_value(json.dumps(values), 2)) == json.loads(
        native.deep_temporal_entity_predict_value(json.dumps(art), 2))
    no_backend = json.loads(native.deep_temporal_entity_predict_value(json.dumps(values[:13]), 2))
    assert len(no_backend) == 2
    with pytest.raises(ValueError) as err:
        native.deep_temporal_entity_predict_value(json.dumps(values[:12]), 2)
    assert str(err.value).startswith("invalid length 12, expected struct DeepTemporalEntityArtifact with 14 elements")
    with pytest.raises(ValueError, match="expected usize"):
        native.deep_temporal_entity_predict_value(json.dumps(dict(art, lookback=3.0)), 2)
    with pytest.raises(ValueError, match="missing field `horizon`"):
        native.deep_temporal_entity_predict_value(json.dumps({k: v for k, v in art.items()
                                                              if k not in ("horizon", "last_window")}), 2)
    for edit, message in [
        ({"last_window": art["last_window"][1:]}, "last window does not match lookback"),
        ({"lookback": 0, "last_window": []}, "lookback must be positive"),
        ({"entity_count": 0}, "entity_count must be positive"),
        ({"entity_count": 3}, "last_window rows must hold entity_count values"),
        ({"decoder_weights": []}, "decoder_weights must hold at least one step"),
        ({"decoder_weights": [art["decoder_weights"][0][:1]]}, "decoder_weights must hold entity_count rows per step"),
        ({"attention_keys": art["attention_keys"][:1]}, "attention_keys must hold a key per query"),
    ]:
        with pytest.raises(ValueError) as err:
            native.deep_temporal_entity_predict_value(json.dumps(dict(art, **edit)), 2)
        assert str(err.value) == "invalid argument: temporal entity artifact " + message


def test_argument_forms():
    art = json.dumps(fit(panel(12, 2), 3, 2))
    with pytest.raises(OverflowError):
        native.deep_temporal_entity_predict_value(art, -1)
    with pytest.raises(TypeError, match="horizon"):
        native.deep_temporal_entity_predict_value(art, 1.5)
    with pytest.raises(ValueError, match="at line 1 column"):
        native.deep_temporal_entity_fit_value("[[1]] x", 1, 1)
