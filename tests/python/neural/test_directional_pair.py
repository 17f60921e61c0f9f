"""The directional-pair model: the shrinkage architecture against hand-worked effects and NumPy slopes, the
pair-embedding network against a plain-Python reproduction of its seeded per-row training, the extended
architectures, the three records' JSON forms and the errors."""

import json
import math

import numpy as np
import pytest

from zandrel import _native as native

M64 = 2**64
A, C = 6364136223846793005, 1442695040888963407


def fit(rows, options=None, backend="cpu"):
    opts = None if options is None else json.dumps(options)
    return json.loads(native.deep_directional_pair_fit_value(json.dumps(rows), opts, backend))


def predict(artifact, rows):
    return native.deep_directional_pair_predict_artifact_value(json.dumps(artifact), json.dumps(rows))


def row(s, t, target=None, features=(), timestamp=None):
    r = {"source_id": s, "target_id": t, "features": list(features)}
    if target is not None:
        r["target"] = target
    if timestamp is not None:
        r["timestamp"] = timestamp
    return r


# ---- shrinkage effects


def test_shrinkage_worked_example():
    rows = [row("a", "b", 4.0), row("a", "c", 0.0)]
    art = fit(rows)
    assert art["pair_weights"] == {"a->b": pytest.approx(2 / 3), "a->c": pytest.approx(-2 / 3)}
    assert art["source_weights"] == {"a": 0.0}
    assert art["target_weights"] == {"b": pytest.approx(0.4), "c": pytest.approx(-0.4)}
    assert (art["intercept"], art["global_mean"], art["feature_weights"], art["train_metrics"]) == (2.0, 2.0, [], {})
    assert art["architecture"] == "shrinkage_effects" and art["model_class"] == "DirectionalPairForecaster"
    assert art["schema_hash"].startswith("directional_pair:0:")
    values = predict(art, rows + [row("x", "y")])
    assert values == pytest.approx([2 + 2 / 3 + 0.4, 2 - 2 / 3 - 0.4, 2.0], abs=1e-15)
    assert values[0] == pytest.approx(3.0667, abs=1e-4)
    assert native.deep_directional_pair_predict_value(json.dumps(rows)) == values[:2]
    # both directions are separate pairs; two rows of one pair around their mean have no effects at all
    both = fit([row("a", "b", 1.0), row("b", "a", 3.0)])
    assert set(both["pair_weights"]) == {"a->b", "b->a"}
    flat = fit([row("a", "b", 1.0), row("a", "b", 3.0)])
    assert predict(flat, [row("a", "b")] * 2) == [2.0, 2.0]


def test_shrinkage_feature_slopes_match_numpy():
    rng = np.random.default_rng(4)
    ids = [("a", "b"), ("b", "a"), ("a", "c"), ("c", "b")]
    rows, feats, targets = [], [], []
    for i in range(24):
        s, t = ids[i % 4]
        f = [float(rng.normal()), 2.5]  # the second column is constant: slope 0
        y = float(rng.normal() + 3 * f[0])
        rows.append(row(s, t, y, f))
        feats.append(f)
        targets.append(y)
    art = fit(rows)
    x, y = np.array(feats), np.array(targets)
    mu = y.mean()
    pair = {}, {}, {}
    for (s, t), r in zip([ids[i % 4] for i in range(24)], y - mu):
        for m, k in zip(pair, (f"{s}->{t}", s, t)):
            m.setdefault(k, []).append(r)
    effects = [{k: sum(v) / (len(v) + prior) for k, v in m.items()} for m, prior in zip(pair, (2, 4, 4))]
    resid = np.array([yy - mu - effects[0][f"{s}->{t}"] - effects[1][s] - effects[2][t]
                      for yy, (s, t) in zip(y, [ids[i % 4] for i in range(24)])])
    z = x - x.mean(axis=0)
    slope0 = float(np.sum(z[:, 0] * (resid - resid.mean())) / (np.sum(z[:, 0] ** 2) + 1e-9))
    assert art["feature_weights"] == [pytest.approx(slope0, rel=1e-12), 0.0]
    for key, value in effects[0].items():
        assert art["pair_weights"][key] == pytest.approx(value, rel=1e-12, abs=1e-15)
    new = [row("a", "b", features=[1.0, 2.5]), row("q", "r", features=[0.0, 9.0])]
    expected = [mu + effects[0]["a->b"] + effects[1]["a"] + effects[2]["b"] + slope0 * (1.0 - x[:, 0].mean()),
                mu + slope0 * (0.0 - x[:, 0].mean())]
    assert predict(art, new) == pytest.approx(expected, rel=1e-12)
    with pytest.raises(ValueError, match="^invalid argument: affine score feature rows must be finite"):
        predict(art, [row("a", "b", features=[1.0])])


@pytest.mark.parametrize("rows, options, message", [
    ([], None, "directional pair rows cannot be empty"),
    ([row("a", "b")], None, "directional pair fit rows must include target values"),
    ([row("a", "b", 1.0, [1.0]), row("a", "b", 1.0)], None,
     "all directional pair feature rows must have the same width"),
    ([row("a", "b", 1.0)], {"architecture": "shrinkage_effect"},
     "unknown directional pair architecture shrinkage_effect"),
    ([], {"architecture": "pair_embedding_mlp"}, "directional pair rows cannot be empty"),
    ([row("a", "b", 1.0, [1.0]), row("a", "b", 1.0, [])], {"architecture": "pair_regime_moe"},
     "all directional pair feature rows must be finite and have the same width"),
    ([row("a", "b", 1.0)], {"architecture": "pair_embedding_mlp", "pair_bucket_count": 1},
     "embedding_dim, hidden_dim, and pair_bucket_count must be positive"),
    ([row("a", "b", 1.0)], {"architecture": "pair_embedding_mlp", "embedding_dim": 0},
     "embedding_dim, hidden_dim, and pair_bucket_count must be positive"),
    ([row("a", "b", 1.0)], {"architecture": "pair_embedding_mlp", "hidden_dim": 0},
     "embedding_dim, hidden_dim, and pair_bucket_count must be positive"),
    ([row("a", "b", 1.0)], {"architecture": "pair_embedding_mlp", "gradient_clip": -1.0},
     "gradient_clip must be a non-negative number"),
    ([row("a", "b", 1.0)], {"architecture": "pair_temporal_ssm", "gradient_clip": None},
     "gradient_clip must be a non-negative number"),
])
def test_fit_errors(rows, options, message):
    with pytest.raises(ValueError) as err:
        fit(rows, options)
    assert str(err.value) == "invalid argument: " + message


def test_predict_errors_and_backend_refusal():
    with pytest.raises(ValueError) as err:
        native.deep_directional_pair_predict_value(json.dumps([row("a", "b")]))
    assert str(err.value) == "invalid argument: directional pair fit rows must include target values"
    art = fit([row("a", "b", 1.0)])
    with pytest.raises(ValueError) as err:
        predict(art, [])
    assert str(err.value) == "invalid argument: directional pair rows cannot be empty"
    with pytest.raises(ValueError, match="^invalid argument: unknown compute backend nonsense"):
        fit([row("a", "b", 1.0)], backend="nonsense")
    # an unknown architecture text in an artifact predicts with the shrinkage formula
    assert predict(dict(art, architecture="something"), [row("a", "b")]) == predict(art, [row("a", "b")])


# ---- the records' JSON forms


def test_options_forms():
    rows = [row("a", "b", 1.0), row("b", "a", 2.0)]
    base = native.deep_directional_pair_fit_value(json.dumps(rows), None, "cpu")
    assert native.deep_directional_pair_fit_value(json.dumps(rows), "{}", "cpu") == base
    assert native.deep_directional_pair_fit_value(json.dumps(rows), "[]", "cpu") == base
    art = json.loads(base)
    assert (art["architecture"], art["loss"], art["seed"]) == ("shrinkage_effects", "squared_error", 0)
    net = fit(rows, ["pair_embedding_mlp", 8, 16, 3, 2])
    assert (net["architecture"], net["embedding_dim"], net["pair_bucket_count"]) == ("pair_embedding_mlp", 8, 16)
    assert np.shape(net["hidden_weights"]) == (3, 5 * 8)
    for bad in ({"embedding_dim": 4.0}, {"embedding_dim": -1}, {"architecture": 3}, {"loss": None},
                {"seed": "1"}):
        with pytest.raises(ValueError, match="at line 1 column"):
            fit(rows, bad)
    with pytest.raises(ValueError, match="duplicate field `seed`"):
        native.deep_directional_pair_fit_value(json.dumps(rows), '{"seed": 1, "seed": 2}')


def test_artifact_and_row_forms():
    art = fit([row("a", "b", 4.0), row("a", "c", 0.0)])
    values = list(art.values())
    required = {k: art[k] for k in ("model_class", "model_version", "pair_weights", "source_weights",
                                    "target_weights", "feature_means", "feature_weights", "intercept",
                                    "global_mean", "schema_hash")}
    rows = [row("a", "b"), row("x", "y")]
    expected = predict(art, rows)
    assert predict(values, rows) == expected
    assert predict(values[:11], rows) == expected
    assert predict(required, rows) == expected
    with pytest.raises(ValueError) as err:
        predict(values[:2], rows)
    assert str(err.value).startswith("invalid length 3, expected struct DeepDirectionalPairArtifact with 27 elements")
    with pytest.raises(ValueError, match="missing field `global_mean`"):
        predict({k: v for k, v in required.items() if k != "global_mean"}, rows)
    repeated = native.deep_directional_pair_predict_artifact_value(
        json.dumps({k: v for k, v in required.items() if k != "pair_weights"})[:-1] +
        ', "pair_weights": {"a->b": 1, "a->b": 2}}', json.dumps([row("a", "b")]))
    assert repeated == [2.0 + 2.0 + 0.0 + 0.4]
    # the artifact's error comes before the rows'
    with pytest.raises(ValueError, match="struct DeepDirectionalPairArtifact"):
        native.deep_directional_pair_predict_artifact_value("[]", "{")
    positional = native.deep_directional_pair_predict_artifact_value(
        json.dumps(art), json.dumps([["a", "b", None, [], None], ["a", "b", -5, [], 1.0]]))
    assert positional == [expected[0]] * 2
    with pytest.raises(ValueError) as err:
        predict(art, [["a", "b", None, []]])
    assert str(err.value).startswith("invalid length 4, expected struct DeepDirectionalPairRow with 5 elements")
    for ts in ("1.5", '"x"'):
        with pytest.raises(ValueError, match="i64"):
            native.deep_directional_pair_predict_artifact_value(
                json.dumps(art), '[{"source_id": "a", "target_id": "b", "features": [], "timestamp": %s}]' % ts)
    with pytest.raises(ValueError, match="missing field `features`"):
        predict(art, [{"source_id": "a", "target_id": "b"}])
    with pytest.raises(ValueError, match="at line 1 column"):
        native.deep_directional_pair_predict_value("[1]")


# ---- the pair-embedding network, reproduced in plain Python


def byte_hash(text):
    data = text.encode()
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) % M64
    return h ^ len(set(data))


def bucket_of(s, t, count):
    return 0 if count < 2 else byte_hash(f"{s}->{t}") % (count - 1) + 1


def init_matrix(rows, cols, seed):
    state, scale, out = seed, 1 / math.sqrt(max(cols, 1)), []
    for _ in range(rows):
        r = []
        for _ in range(cols):
            state = (state * A + C) % M64
            r.append((((state >> 11) * 2.0**-53 * 2 - 1) * scale) * 0.1)
        out.append(r)
    return out


class Ring:
    def __init__(self, slots):
        self.m, self.v, self.cursor, self.passes = [0.0] * slots, [0.0] * slots, 0, 0

    def step(self, p, g, lr, wd):
        slot = self.cursor
        self.cursor += 1
        if self.cursor == len(self.m):
            self.cursor, self.passes = 0, self.passes + 1
        g = -10.0 if g < -10.0 else (10.0 if g > 10.0 else g)
        self.m[slot] = 0.9 * self.m[slot] + 0.09999999999999998 * g
        self.v[slot] = 0.999 * self.v[slot] + 0.0010000000000000009 * g * g
        n = max(self.passes, 1)
        return p * (1 - lr * wd) - (self.m[slot] / (1 - 0.9**n)) * lr / (
            math.sqrt(self.v[slot] / (1 - 0.999**n)) + 1e-8)


def reference_network(rows, e, h, b, epochs, seed, lr=0.018, wd=0.0001, clip=1.0, rounds=80):
    n, w = len(rows), len(rows[0]["features"])
    ed = e if w else 0
    d = 5 * e + ed
    means = [sum(r["features"][c] for r in rows) / n for c in range(w)]
    total = -0.0
    for r in rows:
        total += r["target"]
    mu = total / n
    src, tgt = {"__unknown__": 0}, {"__unknown__": 0}
    for r in rows:
        src.setdefault(r["source_id"], len(src))
        tgt.setdefault(r["target_id"], len(tgt))
    p = {"s": init_matrix(len(src), e, seed ^ 81), "t": init_matrix(len(tgt), e, seed ^ 113),
         "b": init_matrix(b, e, seed ^ 145), "dense": init_matrix(w, ed, seed ^ 177),
         "hidden": init_matrix(h, d, seed ^ 209), "out": init_matrix(1, h, seed ^ 241)[0],
         "bias": [0.0] * h, "c": mu}
    slots = (len(src) + len(tgt) + b) * e + 1 + (d + 2) * h + ed * w
    ring = Ring(slots)

    def forward(r):
        s, t, bb = p["s"][src[r["source_id"]]], p["t"][tgt[r["target_id"]]], p["b"][bucket_of(
            r["source_id"], r["target_id"], b)]
        x = s + t + bb + [s[i] - t[i] for i in range(e)] + [s[i] * t[i] for i in range(e)]
        if ed:
            q = [0.0] * ed
            for c in range(w):
                z = r["features"][c] - means[c]
                for k in range(ed):
                    q[k] += z * p["dense"][c][k]
            x += q
        a = []
        y = p["c"]
        for j in range(h):
            acc = -0.0
            for k in range(d):
                acc += p["hidden"][j][k] * x[k]
            a.append(math.tanh(p["bias"][j] + acc))
            y += p["out"][j] * a[j]
        return x, a, y

    train = n if n < 12 else 4 * n // 5
    val = range(n) if n < 12 else range(train, n)
    best, patience = math.inf, 0
    for epoch in range(max(epochs, 1)):
        order = list(range(train))
        if train >= 2:
            state = epoch ^ (seed ^ 0x9E3779B97F4A7C15)
            for i in range(train - 1, 0, -1):
                state = (state * A + C) % M64
                j = state % (i + 1)
                order[i], order[j] = order[j], order[i]
        for idx in order:
            r = rows[idx]
            x, a, y = forward(r)
            g = 2 * (y - r["target"])
            g = -clip if g < -clip else (clip if g > clip else g)
            p["c"] = ring.step(p["c"], g, lr, wd)
            v = list(p["out"])
            for j in range(h):
                p["out"][j] = ring.step(p["out"][j], a[j] * g, lr, wd)
                delta = (1 - a[j] * a[j]) * v[j] * g
                p["bias"][j] = ring.step(p["bias"][j], delta, lr, wd)
                for k in range(d):
                    p["hidden"][j][k] = ring.step(p["hidden"][j][k], x[k] * delta, lr, wd)
            gx = [0.0] * d
            for j in range(h):
                for k in range(d):
                    gx[k] += ((p["hidden"][j][k] * (1 - a[j] * a[j])) * v[j]) * g
            si, ti, bi = src[r["source_id"]], tgt[r["target_id"]], bucket_of(r["source_id"], r["target_id"], b)
            s_old, t_old = list(p["s"][si]), list(p["t"][ti])
            for k in range(e):
                p["s"][si][k] = ring.step(p["s"][si][k], t_old[k] * gx[4 * e + k] + gx[k] + gx[3 * e + k], lr, wd)
                p["t"][ti][k] = ring.step(p["t"][ti][k], gx[e + k] - gx[3 * e + k] + gx[4 * e + k] * s_old[k], lr, wd)
                p["b"][bi][k] = ring.step(p["b"][bi][k], gx[2 * e + k], lr, wd)
            for c in range(w if ed else 0):
                z = r["features"][c] - means[c]
                for k in range(ed):
                    p["dense"][c][k] = ring.step(p["dense"][c][k], z * gx[5 * e + k], lr, wd)
        loss = sum((forward(rows[i])[2] - rows[i]["target"]) ** 2 for i in val) / max(len(val), 1)
        if best <= loss + 1e-10:
            patience += 1
            if patience >= rounds:
                break
        else:
            best, patience = loss, 0
    rmse = math.sqrt(sum((forward(r)[2] - r["target"]) ** 2 for r in rows) / n)
    return p, src, tgt, means, rmse, slots


def network_rows(n, width, seed=0):
    rng = np.random.default_rng(seed)
    sources, targets = ["a", "b", "__unknown__"], ["b", "c", "d"]
    out = []
    for i in range(n):
        f = [float(v) for v in rng.normal(size=width)]
        out.append(row(sources[i % 3], targets[(i * 2) % 3], float(1.0 + sum(f) + (i % 3)), f,
                       timestamp=86400 * i))
    return out


@pytest.mark.parametrize("n, width, options", [
    (14, 2, {"embedding_dim": 2, "hidden_dim": 3, "pair_bucket_count": 5, "epochs": 4, "seed": 7}),
    (9, 0, {"embedding_dim": 3, "hidden_dim": 2, "pair_bucket_count": 4, "epochs": 3, "seed": 1,
            "learning_rate": 0.05, "gradient_clip": 0.3}),
    (13, 1, {"embedding_dim": 2, "hidden_dim": 2, "pair_bucket_count": 3, "epochs": 30, "seed": 3,
             "early_stopping_rounds": 0}),
])
def test_network_training_matches_the_reference(n, width, options):
    rows = network_rows(n, width)
    art = fit(rows, dict(options, architecture="pair_embedding_mlp"))
    o = {"lr": options.get("learning_rate", 0.018), "clip": options.get("gradient_clip", 1.0),
         "rounds": options.get("early_stopping_rounds", 80)}
    p, src, tgt, means, rmse, _ = reference_network(rows, options["embedding_dim"], options["hidden_dim"],
                                                    options["pair_bucket_count"], options["epochs"],
                                                    options["seed"], o["lr"], 0.0001, o["clip"], o["rounds"])
    assert art["source_id_map"] == src and art["target_id_map"] == tgt
    for key, ref in (("source_embeddings", p["s"]), ("target_embeddings", p["t"]),
                     ("pair_bucket_embeddings", p["b"]), ("dense_projection", p["dense"]),
                     ("hidden_weights", p["hidden"]), ("hidden_biases", p["bias"]), ("output_weights", p["out"])):
        if ref and isinstance(ref[0], list):
            assert np.shape(art[key]) == np.shape(ref)
        np.testing.assert_allclose(np.array(art[key], float), np.array(ref, float), rtol=0, atol=1e-12, err_msg=key)
    assert art["intercept"] == pytest.approx(p["c"], abs=1e-12)
    assert art["train_metrics"] == {"rmse": pytest.approx(rmse, abs=1e-12), "rows": float(n)}
    assert art["feature_weights"] == [0.0] * width and art["feature_means"] == pytest.approx(means)
    assert art["pair_weights"] == art["source_weights"] == art["target_weights"] == {}

    # prediction: the two layers in f32 from the same inputs
    values = predict(art, rows + [row("zz", "b", features=[0.5] * width)])
    e = options["embedding_dim"]
    def x_of(r, known=True):
        s = p["s"][src.get(r["source_id"], 0)]
        t = p["t"][tgt.get(r["target_id"], 0)]
        bb = p["b"][bucket_of(r["source_id"], r["target_id"], options["pair_bucket_count"]) if known else 0]
        x = s + t + bb + [s[i] - t[i] for i in range(e)] + [s[i] * t[i] for i in range(e)]
        if width:
            x += list(np.array([r["features"][c] - means[c] for c in range(width)]) @ np.array(p["dense"]))
        return x
    xs = np.array([x_of(r) for r in rows] + [x_of(values and row("zz", "b", features=[0.5] * width), False)],
                  np.float32)
    hidden = np.tanh(xs @ np.array(p["hidden"], np.float32).T + np.array(p["bias"], np.float32))
    expected = hidden @ np.array(p["out"], np.float32) + np.float32(p["c"])
    np.testing.assert_allclose(values, expected, rtol=0, atol=1e-5)


def test_network_sizes_and_determinism():
    rows = [row("a", "b", 1.0, [0.5]), row("a", "c", 2.0, [1.5])] * 3
    art = fit(rows, {"architecture": "pair_embedding_mlp", "epochs": 5})
    assert art["source_id_map"] == {"__unknown__": 0, "a": 1}
    assert art["target_id_map"] == {"__unknown__": 0, "b": 1, "c": 2}
    assert np.shape(art["hidden_weights"]) == (12, 24) and np.shape(art["pair_bucket_embeddings"]) == (64, 4)
    assert np.shape(art["dense_projection"]) == (1, 4)
    assert art == fit(rows, {"architecture": "pair_embedding_mlp", "epochs": 5})
    other = fit(rows, {"architecture": "pair_embedding_mlp", "epochs": 5, "seed": 1})
    assert other["source_embeddings"][0] != art["source_embeddings"][0]
    # bucket 0 is never trained: it keeps its seeded initial value
    assert art["pair_bucket_embeddings"][0] == pytest.approx(init_matrix(64, 4, 0 ^ 145)[0], abs=0)
    # a small prediction with a stored GPU selection runs on the CPU and gives the same values
    on_gpu = dict(art, backend={"requested": "metal", "selected": "metal", "available": ["cpu", "metal"]})
    assert predict(on_gpu, rows) == predict(art, rows)


def test_extended_architectures():
    rows = network_rows(6, 2)
    for name, extra in (("pair_temporal_ssm", 4), ("pair_regime_moe", 5)):
        art = fit(rows, {"architecture": name, "epochs": 2, "seed": 5})
        width = 2 + extra
        assert art["architecture"] == name
        assert art["train_metrics"]["expanded_feature_count"] == float(width)
        assert art["schema_hash"].startswith(f"{name}:{width}:")
        assert len(art["feature_means"]) == width and np.shape(art["dense_projection"]) == (width, 4)
        plain = fit(extended(rows, name), {"architecture": "pair_embedding_mlp", "epochs": 2, "seed": 5})
        assert art["hidden_weights"] == plain["hidden_weights"]
        assert predict(art, rows) == predict(plain, extended(rows, name))


def extended(rows, name):
    out = []
    for r in rows:
        f = list(r["features"])
        if name == "pair_regime_moe":
            f += [byte_hash(r["source_id"]) * 2.0**-64, byte_hash(r["target_id"]) * 2.0**-64,
                  byte_hash(f"{r['source_id']}->{r['target_id']}") * 2.0**-64,
                  sum(abs(v) for v in r["features"]) / len(r["features"]) if r["features"] else 0.0,
                  1.0 if r["source_id"] == r["target_id"] else 0.0]
        else:
            days = r.get("timestamp", 0) / 86400 if r.get("timestamp") is not None else 0.0
            f += [days, math.sin(days / 7), math.cos(days / 7), math.sin(days / 30)]
        out.append(dict(r, features=f))
    return out


def test_network_artifact_shape_checks():
    art = fit(network_rows(5, 1), {"architecture": "pair_embedding_mlp", "epochs": 1})
    rows = [row("a", "b", features=[1.0])]
    for edit, message in [
        ({"embedding_dim": 0}, "embedding_dim must be positive"),
        ({"source_embeddings": []}, "source_embeddings must hold at least one row"),
        ({"target_embeddings": [[0.0]]}, "target_embeddings rows must hold embedding_dim values"),
        ({"pair_bucket_embeddings": []}, "pair_bucket_embeddings must hold at least one row"),
        ({"dense_projection": [[0.0]]}, "dense_projection rows must hold embedding_dim values"),
        ({"hidden_weights": []}, "hidden_weights must hold at least one row"),
        ({"hidden_biases": [0.0]}, "hidden_biases and output_weights must hold one value per hidden row"),
    ]:
        with pytest.raises(ValueError) as err:
            predict(dict(art, **edit), rows)
        assert str(err.value) == "invalid argument: directional pair artifact " + message
    with pytest.raises(ValueError) as err:
        predict(art, [row("a", "b", features=[1.0, 2.0])])
    assert str(err.value) == ("invalid argument: directional pair artifact dense_projection has no row for some "
                              "feature columns")
    # short hidden rows count as zeros beyond their length; unseen ids use row 0 and the global bucket
    short = dict(art, hidden_weights=[r[:3] for r in art["hidden_weights"]])
    assert len(predict(short, rows + [row("new", "b", features=[0.0])])) == 2
