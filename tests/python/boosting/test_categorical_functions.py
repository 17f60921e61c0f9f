"""categorical_fit_transform, categorical_transform and validate_feature_schema_json."""

import json

import numpy as np
import pytest

from zandrel import _native as z


def schema(names, kinds):
    return json.dumps({"names": names, "kinds": kinds})


CITY = schema(["city"], ["Categorical"])


def test_one_hot_partition_ordinal_and_pass_through_in_input_order():
    rows = [["s", "red", "x", "1.5"], ["m", "blue", "y", "2"], ["l", "red", "z", "-3e1"], ["s", "blue", "x", "4"]]
    text = schema(["size", "color", "shape", "v"], ["Ordinal", "Categorical", "Categorical", "Numeric"])
    encoded, encoder_json = z.categorical_fit_transform(rows, [1.0, 2.0, 3.0, 4.0], text)
    encoder = json.loads(encoder_json)
    assert encoder["encoded_feature_names"] == [
        "size", "color=blue", "color=red", "shape in {x}", "shape in {y}", "shape in {z}", "v",
    ]
    # Ordinal ranks in byte order: l=0, m=1, s=2.
    assert encoded == [
        [2.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.5],
        [1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 2.0],
        [0.0, 0.0, 1.0, 0.0, 0.0, 1.0, -30.0],
        [2.0, 1.0, 0.0, 1.0, 0.0, 0.0, 4.0],
    ]
    assert list(encoder) == ["artifact_type", "artifact_version", "original_feature_count",
                             "encoded_feature_names", "columns"]
    assert encoder["artifact_type"] == "zandrel.categorical_encoder"
    assert encoder["artifact_version"] == 1
    assert encoder["original_feature_count"] == 4
    assert [c["strategy"] for c in encoder["columns"]] == ["Ordinal", "OneHot", "Partition"]
    assert encoder["columns"][0]["mapping"] == {"l": 0.0, "m": 1.0, "s": 2.0}
    assert "mapping" not in encoder["columns"][1] and "partitions" not in encoder["columns"][1]
    assert encoder_json == json.dumps(encoder, separators=(",", ":"), ensure_ascii=False)


def test_four_levels_give_seven_partitions():
    rows = [[v] for v in "dcba"]
    encoded, encoder_json = z.categorical_fit_transform(rows, [0, 0, 0, 0], CITY)
    names = json.loads(encoder_json)["encoded_feature_names"]
    assert names == ["city in {a}", "city in {b}", "city in {a|b}", "city in {c}", "city in {a|c}",
                     "city in {d}", "city in {a|d}"]
    assert encoded[3] == [1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0]


def leave_one_out(labels, y, w, s):
    labels, y, w = np.array(labels), np.array(y, float), np.array(w, float)
    prior = (w * y).sum() / w.sum() if w.sum() > 0 else 0.0
    out = []
    for i in range(len(y)):
        mask = labels == labels[i]
        num = s * prior + (w[mask] * y[mask]).sum() - w[i] * y[i]
        den = w[mask].sum() - w[i] + s
        out.append(num / den if den > 0 else prior)
    mapping = {}
    for c in sorted(set(labels.tolist())):
        mask = labels == c
        den = w[mask].sum() + s
        mapping[c] = (s * prior + (w[mask] * y[mask]).sum()) / den if den > 0 else prior
    return prior, out, mapping


def test_target_mean_leaves_one_out_and_smooths_toward_the_prior():
    labels = ["a", "b", "a", "c", "b", "a", "d"]
    y = [1.0, 4.0, 2.5, -1.0, 3.0, 0.5, 7.0]
    w = [1.0, 2.0, 0.5, 1.0, 1.0, 3.0, 0.0]
    encoded, encoder_json = z.categorical_fit_transform(
        [[v] for v in labels], y, CITY, sample_weight=w, low_cardinality_threshold=2, smoothing=1.5)
    prior, expected, mapping = leave_one_out(labels, y, w, 1.5)
    assert [row[0] for row in encoded] == pytest.approx(expected, rel=1e-12)
    column = json.loads(encoder_json)["columns"][0]
    assert column["strategy"] == "TargetMean"
    assert column["unknown_value"] == pytest.approx(prior, rel=1e-12)
    assert column["smoothing"] == 1.5
    assert list(column["mapping"]) == ["a", "b", "c", "d"]
    for key, value in mapping.items():
        assert column["mapping"][key] == pytest.approx(value, rel=1e-12)
    assert json.loads(encoder_json)["encoded_feature_names"] == ["city_target_mean"]


def test_hundreds_of_values_seen_in_any_order_keep_byte_order_ranks_and_target_means():
    # Enough distinct values that the lookup of the values seen so far grows several times while rows come in.
    rng = np.random.default_rng(5)
    labels = [f"v{k}" for k in rng.integers(0, 700, 3000)]
    y = rng.normal(size=3000)
    ranks = {v: i for i, v in enumerate(sorted(set(labels)))}
    encoded, encoder_json = z.categorical_fit_transform([[v] for v in labels], y.tolist(),
                                                        schema(["city"], ["Ordinal"]))
    assert [row[0] for row in encoded] == [float(ranks[v]) for v in labels]
    assert json.loads(encoder_json)["columns"][0]["categories"] == sorted(set(labels))

    encoded, encoder_json = z.categorical_fit_transform([[v] for v in labels], y.tolist(), CITY, smoothing=2.0)
    _, expected, mapping = leave_one_out(labels, y, np.ones(len(y)), 2.0)
    assert [row[0] for row in encoded] == pytest.approx(expected, rel=1e-12)
    column = json.loads(encoder_json)["columns"][0]
    assert list(column["mapping"]) == sorted(set(labels))
    assert list(column["mapping"].values()) == pytest.approx([mapping[v] for v in sorted(set(labels))], rel=1e-12)


def test_transform_accepts_the_fitted_text_unchanged():
    rows = [["a", "1"], ["b", "2"], ["c", "3"], ["a", "4"]]
    text = schema(["city", "n"], ["Categorical", "Numeric"])
    _, encoder_json = z.categorical_fit_transform(rows, [2, 4, 6, 8], text, low_cardinality_threshold=2, smoothing=0.0)
    # Mapping: a = (2 + 8) / 2 = 5, b = 4, c = 6; unseen values get the prior 5.
    assert z.categorical_transform([["b", "0.5"], ["zz", "1"], ["a", "2"]], encoder_json) == [
        [4.0, 0.5], [5.0, 1.0], [5.0, 2.0]]


def test_transform_of_unseen_values():
    rows = [["s", "red"], ["m", "blue"]]
    _, encoder_json = z.categorical_fit_transform(rows, [1, 2], schema(["size", "color"], ["Ordinal", "Categorical"]))
    assert z.categorical_transform([["xl", "green"]], encoder_json) == [[-1.0, 0.0, 0.0]]


def test_defaults_and_explicit_none():
    rows = [["1"], ["2"]]
    assert z.categorical_fit_transform(rows, [1, 2]) == z.categorical_fit_transform(
        rows, [1, 2], feature_schema_json=None, sample_weight=None)
    encoded, encoder_json = z.categorical_fit_transform(rows, [1, 2])
    assert encoded == [[1.0], [2.0]]
    assert json.loads(encoder_json)["encoded_feature_names"] == ["feature_0"]
    assert json.loads(encoder_json)["columns"] == []
    # The default smoothing is 10 and the default threshold 16: 17 levels become a target mean.
    many = [[f"v{k:02d}"] for k in range(17)]
    _, text = z.categorical_fit_transform(many, list(range(17)), CITY)
    column = json.loads(text)["columns"][0]
    assert column["strategy"] == "TargetMean" and column["smoothing"] == 10.0
    _, text = z.categorical_fit_transform(many[:16], list(range(16)), CITY)
    assert json.loads(text)["columns"][0]["strategy"] == "OneHot"


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"rows": "ab", "targets": [1]}, "rows"),
        ({"rows": ["ab"], "targets": [1]}, "rows"),
        ({"rows": [[1]], "targets": [1]}, "rows"),
        ({"rows": [["a"]], "targets": "1"}, "targets"),
        ({"rows": [["a"]], "targets": [1], "feature_schema_json": 3}, "feature_schema_json"),
        ({"rows": [["a"]], "targets": [1], "sample_weight": "1"}, "sample_weight"),
        ({"rows": [["a"]], "targets": [1], "low_cardinality_threshold": None}, "low_cardinality_threshold"),
        ({"rows": [["a"]], "targets": [1], "low_cardinality_threshold": 2.0}, "low_cardinality_threshold"),
        ({"rows": [["a"]], "targets": [1], "smoothing": None}, "smoothing"),
    ],
)
def test_fit_argument_type_errors_name_the_argument(kwargs, argument):
    with pytest.raises(TypeError, match=rf"^argument '{argument}': "):
        z.categorical_fit_transform(**kwargs)


def test_negative_threshold_is_an_overflow():
    with pytest.raises(OverflowError):
        z.categorical_fit_transform([["a"]], [1], low_cardinality_threshold=-1)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([["a"]], [1]), {"low_cardinality_threshold": 0}, "low_cardinality_threshold must be positive"),
        (([["a"]], [1]), {"smoothing": -1.0}, "categorical smoothing must be finite and non-negative"),
        (([], []), {}, "categorical rows must not be empty"),
        (([["a", "1"], ["b"]], [1, 2]), {}, "categorical rows must be rectangular"),
        (([["1"]], [1, 2]), {}, "target length must match categorical rows"),
        (([["1"]], [float("nan")]), {}, "categorical targets must be finite"),
        (([["1"]], [1]), {"sample_weight": [1, 2]}, "sample_weight length must match y"),
        (([["1"]], [1]), {"sample_weight": [-1]}, "sample weights must be finite and non-negative"),
        (([["abc"]], [1]), {}, "feature 'feature_0' must be numeric or marked categorical"),
        (([["nan"]], [1]), {}, "feature 'feature_0' must contain finite numeric values"),
        (([["a", "b"]], [1]), {"feature_schema_json": schema(["a", "b", "c"], ["Numeric"] * 3)},
         "feature schema length 3 does not match categorical feature count 2"),
        (([["a"]], [1]), {"feature_schema_json": schema(["ids"], ["SparseSet"])},
         "categorical encoder cannot encode sparse-set feature 'ids'"),
    ],
)
def test_fit_value_errors(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        z.categorical_fit_transform(*args, **kwargs)
    assert str(info.value) == "invalid input: " + message


def test_schema_is_read_before_rows_are_examined():
    with pytest.raises(ValueError, match=r"^invalid feature_schema: "):
        z.categorical_fit_transform([], [], "{not json")
    with pytest.raises(ValueError) as info:
        z.categorical_fit_transform([["a"]], [1], '{"kinds": ["numeric"]}')
    assert str(info.value).startswith(
        "invalid feature_schema: unknown variant `numeric`, expected one of `Numeric`, `Spatial`, `Categorical`, "
        "`Ordinal`, `Periodic`, `SparseSet`")


def test_transform_errors():
    _, encoder_json = z.categorical_fit_transform([["a", "1"]], [1], schema(["c", "n"], ["Categorical", "Numeric"]))
    with pytest.raises(ValueError, match=r"^invalid categorical encoder: "):
        z.categorical_transform([], "not json")
    with pytest.raises(ValueError) as info:
        z.categorical_transform([["a", "1"]], '{"artifact_type": "x"}')
    assert str(info.value).startswith("invalid categorical encoder: missing field `artifact_version`")
    with pytest.raises(ValueError) as info:
        z.categorical_transform([["a", "1", "2"]], encoder_json)
    assert str(info.value) == "invalid input: categorical encoder expected 2 features but received 3"
    with pytest.raises(ValueError) as info:
        z.categorical_transform([["a", "x"]], encoder_json)
    assert str(info.value) == "invalid input: feature 'n' must be numeric or marked categorical"
    with pytest.raises(TypeError, match=r"^argument 'rows': "):
        z.categorical_transform("a", encoder_json)
    with pytest.raises(TypeError, match=r"^argument 'encoder_json': "):
        z.categorical_transform([["a", "1"]], None)


def test_transform_accepts_other_artifact_type_and_version():
    text = json.dumps({"artifact_type": "other", "artifact_version": 2, "original_feature_count": 1,
                       "encoded_feature_names": ["v"], "columns": []})
    assert z.categorical_transform([["2.5"]], text) == [[2.5]]


def test_validate_feature_schema_json():
    assert z.validate_feature_schema_json('{"names": [], "kinds": []}') is None
    assert z.validate_feature_schema_json("{}") is None
    assert z.validate_feature_schema_json(
        schema(["x", "hour"], ["Spatial", {"Periodic": {"period": 24}}])) is None
    cases = [
        (schema(["a", "a"], ["Numeric", "Numeric"]), "feature schema contains duplicate feature name 'a'"),
        (schema(["a", "b"], ["Numeric"]), "feature schema names length 2 does not match kinds length 1"),
        (schema([" "], ["Numeric"]), "feature schema name at index 0 must not be empty"),
        (schema(["h"], [{"Periodic": {"period": 0}}]), "periodic feature 'h' at index 0 must have a positive period"),
    ]
    for payload, message in cases:
        with pytest.raises(ValueError) as info:
            z.validate_feature_schema_json(payload)
        assert str(info.value) == "invalid input: " + message
    for payload in ("not json", "{} {}", '{"kinds": ["Periodic"]}'):
        with pytest.raises(ValueError, match=r"^invalid feature_schema JSON: "):
            z.validate_feature_schema_json(payload)
    with pytest.raises(TypeError, match=r"^argument 'payload': "):
        z.validate_feature_schema_json(None)


def test_validate_feature_schema_json_documents_itself():
    import inspect

    assert str(inspect.signature(z.validate_feature_schema_json)) == "(payload)"
    assert z.validate_feature_schema_json.__doc__ == (
        "Validate a serialized feature schema against the core's schema contract.\n"
        "\n"
        "Python wrappers normalize ergonomic schema declarations, but the final\n"
        "payload is always checked here before it crosses into dataset/model code.\n"
        "Keeping this validation at the native boundary prevents custom Python\n"
        "schema providers from bypassing duplicate-name, length, or periodic-field\n"
        "checks implemented by `zandrel-core`.")
