"""NeuralEmbeddingFeatures: construction, training against a NumPy reproduction of the trainer, lookups with
each fallback, the checksummed artifact file and the messages of every refusal."""
import hashlib
import json
import math
import os
import struct

import numpy as np
import pytest

from zandrel import _native as z

F = z.NeuralEmbeddingFeatures
MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
DEFAULT_SEED = 0x6A09E667F3BCC909
f32 = np.float32


def mix(x):
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


class SplitMix:
    def __init__(self, state):
        self.state = state

    def uniform(self):
        def draw():
            self.state = (self.state + GAMMA) & MASK
            return float(mix(self.state)) * 2.0**-64

        u = draw()
        return u if u > 0.0 else draw()


def prior(identifier, seed, dim):
    rng = SplitMix(mix(((identifier ^ seed) + GAMMA) & MASK))
    return np.array([(f32(rng.uniform()) - f32(0.5)) * f32(0.2) for _ in range(dim)], dtype=np.float32)


def sq_norm(w):
    return float(np.sum((w * w).astype(np.float64)))


def solve(a, y):
    """Gauss-Jordan with partial pivoting, the earliest row winning ties; None when singular."""
    a, y = a.copy(), y.copy()
    n = len(y)
    for k in range(n):
        p = k + int(np.argmax(np.abs(a[k:, k])))
        if abs(a[p, k]) <= 1e-12:
            return None
        a[[k, p]], y[[k, p]] = a[[p, k]], y[[p, k]]
        pivot = a[k, k]
        a[k, k:] /= pivot
        y[k] /= pivot
        for i in range(n):
            if i != k and abs(a[i, k]) > 1e-12:
                f = a[i, k]
                a[i, k:] -= f * a[k, k:]
                y[i] -= f * y[k]
    return y


def reference_table(dim, ids, target, lam, seed=DEFAULT_SEED):
    """The trainer written from its description: {id: f32 vector}."""
    t32 = np.asarray(target, dtype=np.float32).astype(np.float64)
    keys = sorted(set(int(i) for i in ids))
    mean = np.array([t32[np.asarray(ids) == k].sum() / np.sum(np.asarray(ids) == k) for k in keys])
    weight = np.array([float(np.sum(np.asarray(ids) == k)) for k in keys])
    priors = np.array([prior(k, seed, dim) for k in keys], dtype=np.float32)
    w = np.zeros(dim, dtype=np.float32)
    for g in range(len(keys)):
        w = (w + priors[g] * f32(weight[g])).astype(np.float32)
    if weight.sum() > 0:
        w = (w / f32(weight.sum())).astype(np.float32)
    if sq_norm(w) < 1e-12:
        w = np.zeros(dim, dtype=np.float32)
        w[0] = 1
    c = f32(SplitMix(mix((seed + GAMMA) & MASK)).uniform()) * f32(0.05)
    w[0] = w[0] + c
    for j in range(1, dim):
        w[j] = w[j] + c / f32(j)
    n2 = sq_norm(w)
    if n2 != 0:
        w = (w.astype(np.float64) * (1.0 / math.sqrt(n2))).astype(np.float32)
    b = float(np.sum(mean * weight)) / len(ids)
    emb = priors.copy()
    for _ in range(24):
        wd = w.astype(np.float64)
        g = sq_norm(w)
        for k in range(len(keys)):
            n = weight[k]
            r = lam * priors[k].astype(np.float64) + n * (mean[k] - b) * wd
            h = float(wd @ r)
            d = (n * g + lam) * lam if g > 0 else lam * lam
            emb[k] = (r / lam - wd * (n * h) / d).astype(np.float32)
        e64 = emb.astype(np.float64)
        b = float(np.sum((mean - e64 @ wd) * weight)) / len(ids)
        a = (e64 * weight[:, None]).T @ e64 + 0.01 * np.eye(dim)
        y = ((weight * (mean - b))[:, None] * e64).sum(axis=0)
        x = solve(a, y)
        if x is not None:
            w = x.astype(np.float32)
    return {k: np.clip(emb[i], -1, 1) for i, k in enumerate(keys)}


def u64(values):
    return np.array(values, dtype=np.uint64)


def f64(values):
    return np.array(values, dtype=np.float64)


def checksum(dim, rows, fallback=(1, None), artifact_type="zandrel.neural.embedding_table", version=1):
    """SHA-256 of the artifact bytes: header, fallback code, rows sorted by id."""
    data = artifact_type.encode() + struct.pack("<I", version) + b"\x00" + struct.pack("<QQ", dim, len(rows))
    data += bytes([fallback[0]]) + (bytes([fallback[1]]) if fallback[0] == 2 else b"")
    for identifier, values in sorted(rows, key=lambda r: r[0]):
        data += struct.pack("<Q", identifier) + struct.pack("<%df" % len(values), *values)
    return hashlib.sha256(data).hexdigest()


def artifact(dim, rows, fallback=None, **meta):
    m = {
        "artifact_type": "zandrel.neural.embedding_table",
        "artifact_version": 1,
        "dim": dim,
        "id_type": "u64",
        "row_count": len(rows),
        "checksum": checksum(dim, rows),
    }
    if fallback is not None:
        m["fallback"] = fallback
    m.update(meta)
    return {"metadata": m, "rows": [{"id": i, "values": v} for i, v in rows]}


def write(tmp_path, document, name="t.json"):
    path = tmp_path / name
    path.write_text(document if isinstance(document, str) else json.dumps(document))
    return str(path)


@pytest.fixture
def fitted():
    f = F(4, random_state=11)
    f.fit(u64([5, 3, 5, 8]), f64([1.0, 2.0, 3.0, -1.5]))
    return f


# ---- construction


def test_defaults_and_signature():
    f = F(4)
    assert (f.dim, f.fallback, f.random_state, f.parent_resolution, f.support_prior_strength, f.is_fitted) == (
        4, "global_mean_vector", None, None, 1.0, False)
    assert F.__text_signature__ == ('(dim, fallback="global_mean_vector", random_state=None, '
                                    'parent_resolution=None, support_prior_strength=1.0, backend="cpu")')
    assert F.fit.__text_signature__ == "($self, ids, target)"
    assert F.from_artifact.__text_signature__ == "($cls, path)"


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(dim=0), ValueError, "dim must be positive"),
    (dict(dim=0, support_prior_strength=0.0), ValueError, "dim must be positive"),
    (dict(dim=2, support_prior_strength=0.0), ValueError, "support_prior_strength must be positive and finite"),
    (dict(dim=2, support_prior_strength=-1.0), ValueError, "support_prior_strength must be positive and finite"),
    (dict(dim=2, support_prior_strength=float("nan")), ValueError,
     "support_prior_strength must be positive and finite"),
    (dict(dim=2, support_prior_strength=float("inf")), ValueError,
     "support_prior_strength must be positive and finite"),
    (dict(dim=2, fallback="parent_cell"), ValueError, "parent_resolution is required for parent_cell"),
    (dict(dim=2, fallback="Zero_Vector"), ValueError,
     "fallback must be one of zero_vector, global_mean_vector, parent_cell"),
    (dict(dim=2, fallback="Zero_Vector", support_prior_strength=0.0), ValueError,
     "support_prior_strength must be positive and finite"),
])
def test_constructor_refusals(kwargs, exc, message):
    with pytest.raises(exc) as info:
        F(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, exc", [
    (dict(dim=-1), OverflowError),
    (dict(dim=2.0), TypeError),
    (dict(dim=2, parent_resolution=256), OverflowError),
    (dict(dim=2, random_state=2**63), OverflowError),
    (dict(dim=2, fallback=None), TypeError),
    (dict(dim=2, support_prior_strength=None), TypeError),
    (dict(dim=2, backend=None), TypeError),
])
def test_constructor_conversion_errors(kwargs, exc):
    with pytest.raises(exc):
        F(**kwargs)


def test_parent_resolution_is_stored_whatever_the_fallback():
    assert F(2, fallback="parent_cell", parent_resolution=7).fallback == "parent_cell"
    f = F(2, fallback="zero_vector", parent_resolution=5, random_state=-3, support_prior_strength=5e-324)
    assert (f.fallback, f.parent_resolution, f.random_state, f.support_prior_strength) == (
        "zero_vector", 5, -3, 5e-324)


# ---- state and argument refusals


@pytest.mark.parametrize("call, name", [
    (lambda f: f.transform(u64([1])), "transform"),
    (lambda f: f.export("/nonexistent-dir/never.json"), "export"),
    (lambda f: f.artifact_rows(), "artifact_rows"),
])
def test_unfitted_methods(call, name):
    with pytest.raises(RuntimeError) as info:
        call(F(3))
    assert str(info.value) == f"{name} called before fit or load"


def test_unfitted_export_writes_nothing(tmp_path):
    with pytest.raises(RuntimeError):
        F(3).export(str(tmp_path / "x.json"))
    assert os.listdir(tmp_path) == []


def test_transform_converts_ids_before_looking_for_a_table():
    with pytest.raises(TypeError, match="ids"):
        F(3).transform([1, 2])


@pytest.mark.parametrize("ids, target, name", [
    ([1, 2], f64([1, 2]), "ids"),
    (np.array([1, 2], dtype=np.int64), f64([1, 2]), "ids"),
    (u64([[1, 2]]), f64([1, 2]), "ids"),
    (u64([1, 2]), np.array([1, 2], dtype=np.float32), "target"),
    (u64([1, 2]), [1.0, 2.0], "target"),
])
def test_fit_argument_types(ids, target, name):
    for method in ("fit", "fit_transform"):
        with pytest.raises(TypeError, match=name):
            getattr(F(2), method)(ids, target)


def test_strided_arrays_are_refused():
    strided = u64([1, 2, 3, 4])[::2]
    with pytest.raises(TypeError) as info:
        F(2).fit(strided, f64([1, 2]))
    assert str(info.value) == "The given array is not contiguous"
    with pytest.raises(TypeError) as info:
        F(2).fit(u64([1, 2]), f64([1, 2, 3, 4])[::2])
    assert str(info.value) == "The given array is not contiguous"


def test_failed_fit_keeps_the_previous_table(fitted):
    before = fitted.artifact_rows()
    for method in (fitted.fit, fitted.fit_transform):
        with pytest.raises(ValueError) as info:
            method(u64([1, 2, 3]), f64([1, 2, 3, 4]))
        assert str(info.value) == "invalid argument: ids and target must have the same length"
    assert fitted.is_fitted and fitted.artifact_rows() == before


def test_unknown_backend_fails_the_fit_not_the_constructor():
    f = F(2, backend="no-such-backend")
    with pytest.raises(ValueError, match="^invalid argument: "):
        f.fit(u64([1]), f64([1]))
    assert not f.is_fitted


# ---- training


def test_rows_match_the_reproduced_trainer():
    ids, target = [5, 3, 5, 8, 3, 3, 12], [1.0, 2.0, 3.0, -1.5, 0.25, 4.0, 7.0]
    for dim, lam, seed in [(4, 1.0, 11), (3, 0.3, None), (1, 2.5, 0), (6, 1e-3, 2**63 - 1)]:
        f = F(dim, random_state=seed, support_prior_strength=lam)
        f.fit(u64(ids), f64(target))
        rows = f.artifact_rows()
        expected = reference_table(dim, ids, target, lam, DEFAULT_SEED if seed is None else seed)
        assert [r[0] for r in rows] == sorted(expected)
        for identifier, values in rows:
            assert isinstance(values, list) and len(values) == dim
            np.testing.assert_allclose(values, expected[identifier], rtol=1e-5, atol=1e-6)


def test_rows_are_ascending_and_bounded():
    f = F(3)
    f.fit(u64([5, 3, 5]), f64([10.0, -20.0, 30.0]))
    rows = f.artifact_rows()
    assert [r[0] for r in rows] == [3, 5]
    assert all(isinstance(r, tuple) and len(r[1]) == 3 and all(-1 <= v <= 1 for v in r[1]) for r in rows)


def test_huge_prior_strength_keeps_the_seeded_priors():
    ids = [2**64 - 1, 0, 77, 2**40 + 3]
    for seed in (None, 99, -5):
        f = F(5, random_state=seed, support_prior_strength=1e12)
        f.fit(u64(ids), f64([1.0, -2.0, 3.0, 0.5]))
        s = DEFAULT_SEED if seed is None else seed & MASK
        for identifier, values in f.artifact_rows():
            np.testing.assert_allclose(values, prior(identifier, s, 5), rtol=0, atol=1e-7)
    # so large a strength leaves no correction above half an ulp: the priors come back bit for bit
    f = F(7, random_state=123, support_prior_strength=1e30)
    f.fit(u64(ids), f64([1.0, -2.0, 3.0, 0.5]))
    for identifier, values in f.artifact_rows():
        assert np.array_equal(np.array(values, dtype=np.float32), prior(identifier, 123, 7))


def test_priors_do_not_depend_on_other_ids():
    a, b = F(3, random_state=4, support_prior_strength=1e12), F(3, random_state=4, support_prior_strength=1e12)
    a.fit(u64([10]), f64([1.0]))
    b.fit(u64([10, 11, 12]), f64([5.0, 6.0, 7.0]))
    np.testing.assert_allclose(a.artifact_rows()[0][1], b.artifact_rows()[0][1], atol=1e-7)


def test_default_seed_is_the_documented_constant():
    x, y = F(4), F(4, random_state=DEFAULT_SEED)
    for f in (x, y):
        f.fit(u64([1, 2, 2, 9]), f64([0.5, 1.0, 2.0, -3.0]))
    assert x.artifact_rows() == y.artifact_rows()


def test_empty_training_gives_an_empty_table():
    f = F(3)
    assert f.fit_transform(u64([]), f64([])) == []
    assert f.is_fitted and f.artifact_rows() == []
    assert f.transform(u64([4, 5])) == [[0.0] * 3] * 2
    assert f.transform(u64([])) == []


@pytest.mark.parametrize("fallback, resolution", [
    ("zero_vector", None), ("global_mean_vector", None), ("parent_cell", 3)])
def test_lookup_fallbacks(fallback, resolution):
    f = F(4, fallback=fallback, parent_resolution=resolution, random_state=1)
    f.fit(u64([10, 20, 30, 10]), f64([1.0, 2.0, -1.0, 0.0]))
    rows = dict(f.artifact_rows())
    stored = np.array(list(rows.values()), dtype=np.float32)
    mean = (stored.astype(np.float64).sum(axis=0) / len(stored)).astype(np.float32)
    unseen = [0.0] * 4 if fallback == "zero_vector" else mean.tolist()
    assert f.transform(u64([20, 99, 10])) == [rows[20], unseen, rows[10]]


def test_fit_transform_agrees_with_rows_and_transform():
    f = F(3, random_state=8)
    ids = u64([7, 1, 7, 2**64 - 1])
    out = f.fit_transform(ids, f64([1, 2, 3, 4]))
    rows = dict(f.artifact_rows())
    assert out == [rows[7], rows[1], rows[7], rows[2**64 - 1]]
    assert f.transform(ids) == out


def test_arrays_may_change_after_the_call():
    ids, target = u64([1, 2]), f64([1.0, 2.0])
    f = F(2, random_state=3)
    f.fit(ids, target)
    before = f.artifact_rows()
    ids[:] = 9
    assert f.artifact_rows() == before


# ---- the artifact file


def test_export_checksum_layout_and_round_trip(tmp_path, fitted):
    path = str(tmp_path / "t.json")
    fitted.export(path)
    text = open(path).read()
    assert text.startswith('{\n  "metadata": {\n    "artifact_type": "zandrel.neural.embedding_table",')
    doc = json.loads(text)
    meta = doc["metadata"]
    assert list(meta) == ["artifact_type", "artifact_version", "dim", "id_type", "row_count", "checksum",
                          "fallback"]
    assert (meta["artifact_version"], meta["dim"], meta["id_type"], meta["row_count"], meta["fallback"]) == (
        1, 4, "u64", 3, {"strategy": "global_mean_vector"})
    rows = [(r["id"], r["values"]) for r in doc["rows"]]
    assert meta["checksum"] == checksum(4, rows)
    loaded = F.from_artifact(path)
    assert loaded.artifact_rows() == fitted.artifact_rows()
    ids = u64([3, 5, 8, 1000])
    assert loaded.transform(ids) == fitted.transform(ids)
    assert (loaded.dim, loaded.random_state, loaded.support_prior_strength, loaded.is_fitted) == (4, None, 1.0, True)


@pytest.mark.parametrize("fallback, resolution, code, back", [
    ("zero_vector", 5, (0, None), None),
    ("parent_cell", 9, (2, 9), 9),
])
def test_fallback_travels_with_the_file(tmp_path, fallback, resolution, code, back):
    f = F(2, fallback=fallback, parent_resolution=resolution, random_state=2)
    f.fit(u64([4, 6]), f64([1.0, 2.0]))
    path = str(tmp_path / "f.json")
    f.export(path)
    doc = json.loads(open(path).read())
    assert doc["metadata"]["checksum"] == checksum(2, [(r["id"], r["values"]) for r in doc["rows"]], code)
    loaded = F.from_artifact(path)
    assert (loaded.fallback, loaded.parent_resolution) == (fallback, back)


def test_rows_in_any_order_load(tmp_path):
    rows = [(9, [1.0, 2.0]), (2, [3.0, 4.0]), (2**64 - 1, [-1.0, 0.5])]
    f = F.from_artifact(write(tmp_path, artifact(2, rows)))
    assert f.artifact_rows() == sorted(rows)
    assert f.transform(u64([5])) == [[1.0, 2.1666667461395264]]


def test_empty_artifact_answers_zeros(tmp_path):
    for fallback in ({"strategy": "zero_vector"}, None, {"strategy": "parent_cell", "params": {"parent_resolution": 1}}):
        doc = artifact(3, [])
        if fallback:
            doc["metadata"]["fallback"] = fallback
            code = {"zero_vector": (0, None), "parent_cell": (2, 1)}[fallback["strategy"]]
            doc["metadata"]["checksum"] = checksum(3, [], code)
        f = F.from_artifact(write(tmp_path, doc))
        assert f.transform(u64([1, 2])) == [[0.0] * 3] * 2


def test_global_mean_of_loaded_rows(tmp_path):
    for fallback, code in (({"strategy": "global_mean_vector"}, (1, None)),
                           ({"strategy": "parent_cell", "params": {"parent_resolution": 4}}, (2, 4))):
        doc = artifact(2, [(1, [1.0, 2.0]), (2, [3.0, 4.0])], fallback)
        doc["metadata"]["checksum"] = checksum(2, [(1, [1.0, 2.0]), (2, [3.0, 4.0])], code)
        assert F.from_artifact(write(tmp_path, doc)).transform(u64([7])) == [[2.0, 3.0]]


def test_checksum_changes_with_values_dim_and_resolution():
    rows = [(1, [1.0, 2.0])]
    base = checksum(2, rows, (2, 3))
    assert len({base, checksum(2, [(1, [1.0, 2.5])], (2, 3)), checksum(2, rows, (2, 4)),
                checksum(3, rows, (2, 3))}) == 4


def load_error(tmp_path, doc):
    with pytest.raises(ValueError) as info:
        F.from_artifact(write(tmp_path, doc))
    return str(info.value)


def test_validation_messages(tmp_path):
    rows = [(1, [1.0, 2.0]), (2, [3.0, 4.0])]
    good = checksum(2, rows)
    upper = artifact(2, rows)
    upper["metadata"]["checksum"] = good.upper()
    assert load_error(tmp_path, upper) == f"checksum mismatch: expected {good.upper()}, got {good}"
    assert load_error(tmp_path, artifact(2, rows, row_count=3)) == "row count mismatch: expected 3, got 2"
    assert load_error(tmp_path, artifact(2, rows, artifact_version=2)) == (
        "invalid argument: unsupported artifact version 2")
    assert load_error(tmp_path, artifact(2, rows, artifact_type="zandrel.neural.embedding_tables")) == (
        "invalid argument: unsupported artifact type zandrel.neural.embedding_tables")
    assert load_error(tmp_path, artifact(0, [])) == (
        "invalid argument: embedding dimension must be greater than zero")
    assert load_error(tmp_path, artifact(2, [(7, [1.0, 2.0]), (7, [1.0, 2.0])])) == "duplicate embedding id: 7"
    assert load_error(tmp_path, artifact(2, [(7, [1.0, 2.0]), (7, [1.0])])) == (
        "invalid argument: row 7 has 1 values but embedding dimension is 2")
    # the row count is checked before any row
    assert load_error(tmp_path, artifact(2, [(7, [1.0])], row_count=3)) == "row count mismatch: expected 3, got 1"


def test_huge_dim_without_rows_is_refused(tmp_path):
    dim = 2**62
    doc = artifact(dim, [])
    message = load_error(tmp_path, doc)
    assert message == f"invalid argument: embedding dimension {dim} is too large"


@pytest.mark.parametrize("fallback, message", [
    ({"strategy": "parent_cell", "params": {"parent_resolution": 256}}, "invalid value: integer `256`, expected u8"),
    ({"strategy": "zero_vector", "params": {}},
     "invalid type: map, expected unit variant ArtifactFallbackKind::ZeroVector"),
    ({"strategy": "parent_cell"}, "missing field `params`"),
    ({"params": None}, "missing field `strategy`"),
    ("zero_vector", 'invalid type: string "zero_vector", expected adjacently tagged enum ArtifactFallbackKind'),
    ({"strategy": "ZeroVector"},
     "unknown variant `ZeroVector`, expected one of `zero_vector`, `global_mean_vector`, `parent_cell`"),
])
def test_fallback_record_messages(tmp_path, fallback, message):
    text = load_error(tmp_path, artifact(2, [], fallback))
    assert text.startswith("json error: " + message + " at line "), text
    assert " column " in text


def test_absent_fallback_reads_as_global_mean(tmp_path):
    assert F.from_artifact(write(tmp_path, artifact(2, [(1, [1.0, 2.0])]))).fallback == "global_mean_vector"


def test_id_type_must_be_u64(tmp_path):
    text = load_error(tmp_path, artifact(2, [], id_type="u32"))
    assert text.startswith("json error: unknown variant `u32`, expected `u64` at line ")


def test_file_errors(tmp_path, fitted):
    with pytest.raises(ValueError, match="^io error: "):
        F.from_artifact(str(tmp_path / "missing.json"))
    with pytest.raises(ValueError, match="^json error: "):
        F.from_artifact(write(tmp_path, "{not json"))
    with pytest.raises(ValueError, match="^io error: "):
        fitted.export(str(tmp_path / "no-dir" / "t.json"))
    assert not (tmp_path / "no-dir").exists()
    with pytest.raises(TypeError, match="path"):
        fitted.export(tmp_path / "t.json")
    with pytest.raises(ValueError, match="embedded null byte"):
        fitted.export(str(tmp_path / "a\0b.json"))


def test_device_backend_forms_the_readout_sums_in_single_precision():
    # 300 groups x 8 x 8 reaches the size at which a device backend forms the normal equations; the f32 sums
    # agree with the f64 ones to single-precision rounding.
    rng = np.random.default_rng(0)
    ids, target = rng.integers(0, 300, 3000).astype(np.uint64), rng.normal(size=3000)
    rows = []
    for backend in ("cpu", "metal"):
        f = F(8, random_state=1, backend=backend)
        f.fit(ids, target)
        rows.append(np.array([r[1] for r in f.artifact_rows()]))
    assert rows[0].shape == (300, 8)
    np.testing.assert_allclose(rows[1], rows[0], atol=5e-5)
    assert not np.array_equal(rows[1], rows[0])


def test_hostile_dim_is_refused_before_allocating():
    f = F(2**62)
    with pytest.raises(MemoryError):
        f.fit(u64([1, 2]), f64([1.0, 2.0]))
    with pytest.raises(ValueError) as info:
        f.fit(u64([]), f64([]))
    assert str(info.value) == f"invalid argument: embedding dimension {2**62} is too large"
    assert not f.is_fitted
