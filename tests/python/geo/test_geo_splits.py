"""The five split functions and SplitManifest: fold rules checked against references computed here with
NumPy, manifest rules in their check order, the exact JSON text and its four-lane FNV-1a hash."""
import json

import numpy as np
import pytest

from zandrel import _native as z

META = ("sha256:abc", "EPSG:3857", "v1", {"numpy": "2.0"})
METADATA_MESSAGE = "metadata requires sha256 dataset_fingerprint, CRS note, and model version"


def fnv1a_lanes(data: bytes) -> str:
    out = ""
    for lane in range(4):
        h = 0xCBF29CE484222325 ^ lane
        for b in data:
            h = ((h ^ b) * 0x100000001B3) % (1 << 64)
        out += format(h, "016x")
    return out


def folds_of(manifest):
    return [(fid, list(train), list(test)) for fid, train, test in manifest.folds()]


def line(n):
    return z.CoordinateMatrix([float(i) for i in range(n)], [0.0] * n)


# ---- spatial blocks


def test_block_order_and_train_lists_in_sorted_order():
    m = z.geo_spatial_block_cv(z.CoordinateMatrix([3, 1, 2], [0, 0, 0]), 3, *META)
    assert folds_of(m)[0] == ("block_0", [2, 0], [1])
    assert folds_of(m)[2] == ("block_2", [1, 2], [0])
    assert json.loads(m.to_json())["split_id"] == "spatial_block_cv"


def test_blocks_match_a_lexsort_reference():
    rng = np.random.default_rng(3)
    x = rng.integers(0, 5, 37).astype(float)  # many ties on x
    y = rng.integers(0, 3, 37).astype(float)
    x[4] = -0.0
    x[9] = 0.0
    # The total order puts -0.0 before every +0.0, whatever the y values.
    order = sorted(range(37), key=lambda i: (x[i], -1 if x[i] == 0 and np.signbit(x[i]) else 0, y[i], i))
    k = 4
    m = z.geo_spatial_block_cv(z.CoordinateMatrix(x, y), k, *META)
    for d, (fid, train, test) in enumerate(folds_of(m)):
        start, end = d * 37 // k, (d + 1) * 37 // k
        assert fid == f"block_{d}"
        assert test == sorted(order[start:end])
        assert train == order[:start] + order[end:]


def test_negative_zero_sorts_before_positive_zero():
    m = z.geo_spatial_block_cv(z.CoordinateMatrix([0.0, -0.0], [0.0, 0.0]), 2, *META)
    assert folds_of(m)[0][2] == [1]


@pytest.mark.parametrize("n_folds", [0, 1, 6])
def test_block_fold_count_range(n_folds):
    with pytest.raises(ValueError, match="^n_folds must be between 2 and row count$"):
        z.geo_spatial_block_cv(line(5), n_folds, *META)


def test_five_rows_in_two_blocks():
    m = z.geo_spatial_block_cv(line(5), 2, *META)
    assert [len(t) for _, _, t in m.folds()] == [2, 3]


# ---- group folds


def test_groups_dealt_by_label_rank():
    m = z.geo_group_spatial_cv(["a", "b", "a", "c"], 2, *META)
    assert folds_of(m) == [("group_0", [1], [0, 2, 3]), ("group_1", [0, 2, 3], [1])]
    assert json.loads(m.to_json())["split_kind"] == "group_spatial_cv"


@pytest.mark.parametrize("groups, n_folds", [(["a", "b", "c"], 4), (["a", "b", "c"], 1), ([], 2)])
def test_group_fold_count(groups, n_folds):
    with pytest.raises(ValueError, match="^n_folds must fit the number of groups$"):
        z.geo_group_spatial_cv(groups, n_folds, *META)


def test_group_labels_compare_as_exact_bytes():
    m = z.geo_group_spatial_cv(["B", "a", "", "a "], 4, *META)
    # byte order: "", "B", "a", "a "
    assert [t for _, _, t in m.folds()] == [[2], [0], [1], [3]]


# ---- buffered blocks


def reference_buffered(x, y, k, buffer):
    n = len(x)
    order = list(np.lexsort((np.arange(n), y, x)))
    out = []
    for d in range(k):
        start, end = d * n // k, (d + 1) * n // k
        test = sorted(order[start:end])
        train = order[:start] + order[end:]
        dist = np.sqrt((x[train][:, None] - x[test][None, :]) ** 2 + (y[train][:, None] - y[test][None, :]) ** 2)
        keep = (dist > buffer).all(axis=1)
        out.append((f"block_{d}", [r for r, kept in zip(train, keep) if kept], test))
    return out


@pytest.mark.parametrize("backend", ["cpu", "CPU", "metal"])
def test_buffered_matches_a_numpy_reference(backend):
    rng = np.random.default_rng(11)
    n = 300  # beyond 127 rows the accelerated path is taken off the CPU
    x = rng.integers(0, 400, n).astype(float)  # integers: exact in 32-bit floats too
    y = rng.integers(0, 400, n).astype(float)
    m = z.geo_buffered_spatial_cv(z.CoordinateMatrix(x, y), 5, 25.5, *META, backend=backend)
    assert folds_of(m) == reference_buffered(x, y, 5, 25.5)
    assert json.loads(m.to_json())["split_kind"] == "buffered_spatial_cv"


def test_zero_buffer_removes_only_duplicate_points():
    c = z.CoordinateMatrix([0.0, 1.0, 1.0, 2.0, 3.0, 4.0], [0.0] * 6)
    folds = folds_of(z.geo_buffered_spatial_cv(c, 3, -0.0, *META))
    # block_0 tests rows 0 and 1; row 2 sits on row 1.
    assert folds == [("block_0", [3, 4, 5], [0, 1]), ("block_1", [0, 4, 5], [2, 3]), ("block_2", [0, 1, 2, 3], [4, 5])]


@pytest.mark.parametrize("buffer", [-1e-9, float("nan"), float("inf")])
def test_buffer_must_be_finite_and_non_negative(buffer):
    with pytest.raises(ValueError, match="^buffer_distance must be finite and non-negative$"):
        z.geo_buffered_spatial_cv(line(4), 2, buffer, *META)


def test_buffered_failures():
    with pytest.raises(ValueError, match="^invalid split fold$"):
        z.geo_buffered_spatial_cv(line(4), 2, 100.0, *META)
    with pytest.raises(ValueError, match="^unknown compute backend nope; expected auto, cpu"):
        z.geo_buffered_spatial_cv(line(4), 2, 0.5, *META, backend="nope")
    with pytest.raises(ValueError, match="^n_folds must be between 2 and row count$"):
        z.geo_buffered_spatial_cv(line(4), 1, 0.5, *META, backend="nope")


# ---- rolling origin over a panel


def test_rolling_origins_of_two_entities():
    p = z.PanelIndex(["a"] * 7 + ["b"] * 7)
    folds = folds_of(z.geo_rolling_origin_panel_split(p, 3, 2, 1, *META))
    assert [f[0] for f in folds] == ["origin_3", "origin_4", "origin_5"]
    assert folds[2] == ("origin_5", [0, 1, 2, 3, 4, 7, 8, 9, 10, 11], [5, 6, 12, 13])


def test_rolling_origins_with_uneven_entities_and_interleaved_rows():
    ids = [("a" if i % 2 == 0 else "b") for i in range(20)] + ["b", "b"]  # a: 10 rows, b: 12 rows
    folds = folds_of(z.geo_rolling_origin_panel_split(z.PanelIndex(ids), 6, 2, 2, *META))
    rows = {e: [i for i, v in enumerate(ids) if v == e] for e in "ab"}
    expected = []
    for r in (6, 8):
        train = sorted(rows["a"][:r] + rows["b"][:r])
        test = sorted(rows["a"][r:r + 2] + rows["b"][r:r + 2])
        expected.append((f"origin_{r}", train, test))
    assert folds == expected


def test_rolling_size_errors():
    p = z.PanelIndex(["a"] * 7 + ["b"] * 4)
    with pytest.raises(ValueError, match="^not enough panel rows for requested horizon$"):
        z.geo_rolling_origin_panel_split(p, 3, 2, 1, *META)
    for sizes in [(0, 1, 1), (1, 0, 1), (1, 1, 0)]:
        with pytest.raises(ValueError, match="^invalid rolling panel split sizes$"):
            z.geo_rolling_origin_panel_split(p, *sizes, *META)


# ---- spatio-temporal blocks


def test_spatio_temporal_success_case():
    c = z.CoordinateMatrix([0, 1, 2, 3], [0, 0, 0, 0])
    t = z.TimeIndex(["2024-01-01", "2024-01-03", "2024-01-02", "2024-01-04"])
    m = z.geo_spatial_temporal_blocked_split(c, t, 2, 2, 2, *META)
    assert folds_of(m) == [("block_0", [2], [1]), ("block_1", [0], [3])]


def test_spatio_temporal_failures():
    c = line(6)
    t = z.TimeIndex([f"2024-01-0{d}" for d in range(1, 7)])
    with pytest.raises(ValueError, match="^invalid split fold$"):
        z.geo_spatial_temporal_blocked_split(c, t, 2, 4, 2, *META)
    with pytest.raises(ValueError, match="^coordinate, time, and temporal split sizes are inconsistent$"):
        z.geo_spatial_temporal_blocked_split(c, z.TimeIndex([f"2024-01-0{d}" for d in range(1, 6)]), 1, 1, 1, *META)
    with pytest.raises(ValueError, match="^coordinate, time, and temporal split sizes are inconsistent$"):
        z.geo_spatial_temporal_blocked_split(c, t, 2, 5, 2, *META)
    with pytest.raises(ValueError, match="^n_folds must be between 2 and row count$"):
        z.geo_spatial_temporal_blocked_split(c, t, 1, 4, 2, *META)


# ---- the shared metadata arguments


def test_metadata_is_checked_first_and_stored_unchanged():
    for fp in ["SHA256:x", "sha256-x", "", " sha256:"]:
        with pytest.raises(ValueError) as e:
            z.geo_spatial_block_cv(line(3), 99, fp, "crs", "v1", {})
        assert str(e.value) == METADATA_MESSAGE
    for crs, version in [(" \t\u3000", "v1"), ("crs", "\u00a0\n")]:
        with pytest.raises(ValueError, match=METADATA_MESSAGE):
            z.geo_group_spatial_cv(["a", "b"], 2, "sha256:", crs, version, {})
    m = z.geo_group_spatial_cv(["a", "b"], 2, "sha256:", " crs ", "v1", {"b": "1", "a": "2"})
    d = json.loads(m.to_json())
    assert d["coordinate_crs_note"] == " crs " and d["dataset_fingerprint"] == "sha256:"
    assert m.to_json().endswith('"dependency_versions":{"a":"2","b":"1"},"random_seed":null}')


def test_seed_and_split_id():
    base = z.geo_spatial_block_cv(line(5), 2, *META)
    seeded = z.geo_spatial_block_cv(line(5), 2, *META, random_seed=7)
    assert json.loads(seeded.to_json())["random_seed"] == 7
    assert seeded.folds() == base.folds()
    assert json.loads(z.geo_spatial_block_cv(line(5), 2, *META, None).to_json())["random_seed"] is None
    with pytest.raises(OverflowError):
        z.geo_spatial_block_cv(line(5), 2, *META, random_seed=-1)
    with pytest.raises(OverflowError):
        z.geo_spatial_block_cv(line(5), 2, *META, random_seed=1 << 64)
    with pytest.raises(OverflowError):
        z.geo_spatial_block_cv(line(5), -2, *META)
    with pytest.raises(TypeError, match="split_id"):
        z.geo_spatial_block_cv(line(5), 2, *META, split_id=None)
    for blank in ["", "  \u3000"]:
        with pytest.raises(ValueError, match="^split manifests require ids and at least one fold$"):
            z.geo_spatial_block_cv(line(5), 2, *META, split_id=blank)
    assert json.loads(z.geo_spatial_block_cv(line(5), 2, *META, split_id="mine").to_json())["split_id"] == "mine"


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: z.geo_group_spatial_cv("ab", 2, *META), "groups"),
        (lambda: z.geo_group_spatial_cv(["a", "b"], 2.0, *META), "n_folds"),
        (lambda: z.geo_group_spatial_cv(["a", "b"], 2, "sha256:", "c", "v", {"a": 1}), "dependency_versions"),
        (lambda: z.geo_group_spatial_cv(["a", "b"], 2, "sha256:", "c", "v", [("a", "1")]), "dependency_versions"),
        (lambda: z.geo_spatial_block_cv([1.0, 2.0], 2, *META), "coords"),
        (lambda: z.geo_rolling_origin_panel_split(z.TimeIndex(["2024-01-01"]), 1, 1, 1, *META), "panel"),
        (lambda: z.geo_spatial_temporal_blocked_split(line(2), line(2), 2, 1, 1, *META), "time"),
        (lambda: z.geo_buffered_spatial_cv(line(2), 2, "1", *META), "buffer_distance"),
        (lambda: z.geo_buffered_spatial_cv(line(2), 2, 1.0, *META, backend=None), "backend"),
    ],
)
def test_type_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


def test_signature_texts():
    assert z.geo_group_spatial_cv.__text_signature__ == (
        "(groups, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, dependency_versions, "
        "random_seed=None, split_id=\"group_spatial_cv\")"
    )
    assert z.geo_spatial_block_cv.__text_signature__ == (
        "(coords, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, dependency_versions, "
        "random_seed=None, split_id=\"spatial_block_cv\")"
    )
    assert z.geo_buffered_spatial_cv.__text_signature__ == (
        "(coords, n_folds, buffer_distance, dataset_fingerprint, coordinate_crs_note, model_version, "
        "dependency_versions, random_seed=None, split_id=\"buffered_spatial_cv\", backend=\"cpu\")"
    )
    assert z.geo_rolling_origin_panel_split.__text_signature__ == (
        "(panel, min_train_size, horizon, step, dataset_fingerprint, coordinate_crs_note, model_version, "
        "dependency_versions, random_seed=None, split_id=\"rolling_origin_panel_split\")"
    )
    assert z.geo_spatial_temporal_blocked_split.__text_signature__ == (
        "(coords, time, n_spatial_folds, min_train_time, horizon, dataset_fingerprint, coordinate_crs_note, "
        "model_version, dependency_versions, random_seed=None, split_id=\"spatial_temporal_blocked_split\")"
    )


# ---- SplitManifest


def manifest_doc(**changes):
    doc = {
        "split_id": "s",
        "split_kind": "spatial_block_cv",
        "row_count": 10,
        "folds": [{"fold_id": "f", "train_indices": [0, 1], "test_indices": [9]}],
        "dataset_fingerprint": "sha256:",
        "coordinate_crs_note": "crs",
        "model_version": "v1",
        "dependency_versions": {},
        "random_seed": None,
    }
    doc.update(changes)
    return json.dumps(doc)


def test_hash_is_four_fnv_lanes_over_the_json_text():
    m = z.geo_group_spatial_cv(["a", "b", "a", "c"], 2, *META, random_seed=3)
    h = m.hash()
    assert len(h) == 71 and h.startswith("sha256:")
    assert h == "sha256:" + fnv1a_lanes(m.to_json().encode())
    back = z.SplitManifest.from_json(m.to_json())
    assert back.to_json() == m.to_json() and back.hash() == h
    # A hash satisfies the fingerprint rule itself.
    z.geo_group_spatial_cv(["a", "b"], 2, h, "crs", "v1", {})


def test_one_changed_fold_id_letter_changes_every_lane():
    a = z.SplitManifest.from_json(manifest_doc()).hash()[7:]
    b = z.SplitManifest.from_json(manifest_doc(folds=[{"fold_id": "g", "train_indices": [0, 1],
                                                       "test_indices": [9]}])).hash()[7:]
    assert all(a[i:i + 16] != b[i:i + 16] for i in range(0, 64, 16))


def test_json_text_escapes_and_reading_rules():
    doc = manifest_doc(split_id='q"\\/\x01\u00e9\x7f', dependency_versions={"b": "1", "a": "2"})
    text = z.SplitManifest.from_json(doc).to_json()
    assert text.startswith('{"split_id":"q\\"\\\\/\\u0001\u00e9\x7f","split_kind":"spatial_block_cv","row_count":10,')
    assert '"dependency_versions":{"a":"2","b":"1"},"random_seed":null}' in text
    no_seed = json.loads(doc)
    del no_seed["random_seed"]
    no_seed["extra"] = [1, 2]
    assert z.SplitManifest.from_json(json.dumps(no_seed)).to_json() == text
    as_array = json.dumps(list(json.loads(doc).values()))
    assert z.SplitManifest.from_json(as_array).to_json() == text


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"split_id": " "}, "split manifests require ids and at least one fold"),
        ({"folds": [], "dataset_fingerprint": "x"}, "split manifests require ids and at least one fold"),
        ({"dataset_fingerprint": "SHA256:"}, METADATA_MESSAGE),
        ({"folds": [{"fold_id": "", "train_indices": [0], "test_indices": [1]}]}, "invalid split fold"),
        ({"folds": [{"fold_id": "f", "train_indices": [12, 12], "test_indices": [1]}]}, "invalid split fold"),
        ({"folds": [{"fold_id": "f", "train_indices": [1], "test_indices": [1]}]}, "invalid split fold"),
        ({"folds": [{"fold_id": "f", "train_indices": [0], "test_indices": [10]}]}, "fold index outside row_count"),
    ],
)
def test_manifest_rules(changes, message):
    with pytest.raises(ValueError) as e:
        z.SplitManifest.from_json(manifest_doc(**changes))
    assert str(e.value) == message


def test_manifest_serialization_failures_and_folds_copy():
    doc = json.loads(manifest_doc())
    del doc["row_count"]
    with pytest.raises(ValueError, match="^serialization failed: missing field `row_count`"):
        z.SplitManifest.from_json(json.dumps(doc))
    for bad in ["{", manifest_doc(row_count=-1), manifest_doc(random_seed=1.5), "[1]"]:
        with pytest.raises(ValueError, match="^serialization failed: "):
            z.SplitManifest.from_json(bad)
    m = z.SplitManifest.from_json(manifest_doc(folds=[{"fold_id": " ", "train_indices": [3, 1], "test_indices": [9]}]))
    folds = m.folds()
    assert folds == [(" ", [3, 1], [9])]
    folds[0][1].append(5)
    assert m.folds() == [(" ", [3, 1], [9])]
    with pytest.raises(TypeError):
        z.SplitManifest()


def test_manifests_beyond_memory_are_refused_before_building():
    # 300,000 folds of 300,000 rows would list 9e10 indices (720 GB).
    n = 300_000
    c = z.CoordinateMatrix(np.arange(n, dtype=float), np.zeros(n))
    with pytest.raises(MemoryError):
        z.geo_spatial_block_cv(c, n, *META)
    with pytest.raises(MemoryError):
        z.geo_group_spatial_cv([str(i) for i in range(n)], n, *META)
    with pytest.raises(MemoryError):
        z.geo_rolling_origin_panel_split(z.PanelIndex(["a"] * n), 1, 1, 1, *META)
