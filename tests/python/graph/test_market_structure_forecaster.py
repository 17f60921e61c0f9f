"""MarketStructureForecaster: construction and its checks, the backend, and the model texts and files."""

import inspect
import json
import os

import numpy as np
import pytest

from zandrel import _native as n

MarketStructureForecaster = n.MarketStructureForecaster
PREFIX = "invalid graph temporal frame: "
CONFIG = PREFIX + "invalid market structure configuration"
LEVELS = PREFIX + "quantile levels must be strictly increasing values in (0, 1)"

DEFAULT_CONFIG = {
    "backend": "cpu", "top_k": 8, "neural_hidden_dim": 16, "neural_epochs": 20, "head_epochs": 80,
    "head_learning_rate": 0.02, "huber_delta": 1.0, "quantile_levels": [0.1, 0.5, 0.9], "graph_strength": 0.55,
    "local_strength": 0.35, "correlation_floor": 0.1, "shift_zscore": 2.0, "calibrate_intervals": True,
}

ARTIFACT_KEYS = [
    "config", "lane_ids", "origin_ids", "destination_ids", "coordinates", "hierarchy_groups", "timestamps",
    "frequency", "relationships", "target_names", "primary_means", "secondary_means", "primary_scales",
    "primary_interval_radii", "interval_calibration_multiplier", "secondary_scales", "weekly_primary",
    "weekly_secondary", "primary_calendar_weights", "secondary_calendar_weights", "primary_history",
    "primary_observed", "secondary_history", "calendar_width", "last_calendar", "mix_coefficients",
    "cross_target_couplings", "last_mix", "neural_embeddings", "joint_heads", "expert_shift_calibration",
    "expert_labels",
]


def fitted_artifact():
    """A hand-written fitted model: two lanes, three steps, one calendar feature, no embeddings, one level."""
    lanes = 2
    return {
        "config": dict(DEFAULT_CONFIG, quantile_levels=[0.5], calibrate_intervals=False),
        "lane_ids": ["a", "b"], "origin_ids": ["x", "y"], "destination_ids": ["y", "x"],
        "coordinates": [[0.0, 1.0, 2.0, 3.0], [2.0, 3.0, 0.0, 1.5]], "hierarchy_groups": [["g"], []],
        "timestamps": [7, 8, 9], "frequency": "daily",
        "relationships": [[{"source_lane_id": "a", "target_lane_id": "b", "weight": 1.0,
                            "periodic_weights": [0.5] * 7, "kinds": ["reverse_lane", "residual_correlation"]}],
                          []],
        "target_names": ["rate", "volume"],
        "primary_means": [0.25, 0.5], "secondary_means": [1.0, 2.0], "primary_scales": [0.1, 0.001],
        "primary_interval_radii": [0.2, 0.3], "interval_calibration_multiplier": 1.25,
        "secondary_scales": [0.5, 0.75],
        "weekly_primary": [[0.01 * d, -0.01 * d] for d in range(7)],
        "weekly_secondary": [[0.0, 0.125]] * 7,
        "primary_calendar_weights": [0.25], "secondary_calendar_weights": [-0.125],
        "primary_history": [[0.5, 0.0], [0.25, 0.75], [0.0, 1.0]],
        "primary_observed": [[True, False], [True, True], [False, True]],
        "secondary_history": [[1.0, 2.0], [1.5, 2.5], [2.0, 3.0]],
        "calendar_width": 1, "last_calendar": [1.0],
        "mix_coefficients": [0.0] * lanes, "cross_target_couplings": [0.5, -0.5], "last_mix": None,
        "neural_embeddings": [],
        "joint_heads": {"primary_huber": [float(i) for i in range(7)], "secondary_huber": [0.5] * 7,
                        "primary_quantiles": [[1.0] * 7], "secondary_quantiles": [[-1.0] * 7]},
        "expert_shift_calibration": {"market": [1.0, 2.0, 3.0], "local_or_mix": None, "no_shift": [0.0, 0.5, 1.0]},
        "expert_labels": [{"lane_id": "b", "timestamp": 8, "shift": "local_or_mix", "version": "2024"}],
    }


def compact(document):
    return json.dumps(document, separators=(",", ":"))


def test_signatures():
    assert "MarketStructureForecaster" + MarketStructureForecaster.__text_signature__ == (
        'MarketStructureForecaster(top_k=8, neural_hidden_dim=16, neural_epochs=20, head_epochs=80, '
        'head_learning_rate=0.02, huber_delta=1.0, quantile_levels=None, graph_strength=0.55, '
        'local_strength=0.35, correlation_floor=0.10, shift_zscore=2.0, calibrate_intervals=True, '
        'backend="cpu")')
    model = MarketStructureForecaster()
    for name, text in [("backend", "()"), ("save", "(path)"), ("to_json", "()")]:
        assert str(inspect.signature(getattr(model, name))) == text
    for name, text in [("load", "(path)"), ("from_json", "(value)")]:
        assert str(inspect.signature(getattr(MarketStructureForecaster, name))) == text


def test_a_new_model_writes_its_empty_state():
    model = MarketStructureForecaster()
    assert model.backend() == "cpu"
    text = model.to_json()
    document = json.loads(text)
    assert list(document) == ARTIFACT_KEYS
    assert document["config"] == DEFAULT_CONFIG and list(document["config"]) == list(DEFAULT_CONFIG)
    for key in ARTIFACT_KEYS[1:]:
        if key in ("frequency", "interval_calibration_multiplier", "calendar_width", "last_mix", "joint_heads",
                   "expert_shift_calibration"):
            continue
        assert document[key] == [], key
    assert document["frequency"] == ""
    assert document["calendar_width"] == 0
    assert document["last_mix"] is None and document["joint_heads"] is None
    assert document["expert_shift_calibration"] is None
    assert '"interval_calibration_multiplier":1.0,' in text
    assert text == compact(document)
    assert MarketStructureForecaster.from_json(text).to_json() == text


@pytest.mark.parametrize("kwargs", [
    dict(top_k=8), dict(top_k=1), dict(neural_epochs=0), dict(graph_strength=0.55, local_strength=0.45),
    dict(graph_strength=0.65, local_strength=0.35), dict(local_strength=-0.0), dict(correlation_floor=-3.0),
    dict(quantile_levels=[0.05]), dict(quantile_levels=(0.25, 0.75)), dict(quantile_levels=np.array([0.2, 0.4])),
    dict(calibrate_intervals=np.bool_(False)), dict(head_learning_rate=np.float64(0.5)), dict(backend="CPU"),
])
def test_accepted_settings(kwargs):
    model = MarketStructureForecaster(**kwargs)
    config = json.loads(model.to_json())["config"]
    for key, value in kwargs.items():
        if key == "backend":
            assert config[key] == "cpu"
        elif key == "quantile_levels":
            assert config[key] == list(value)
        else:
            assert config[key] == value


@pytest.mark.parametrize("kwargs, message", [
    (dict(top_k=0), CONFIG), (dict(top_k=9), CONFIG), (dict(neural_hidden_dim=0), CONFIG),
    (dict(head_epochs=0), CONFIG), (dict(head_learning_rate=0.0), CONFIG), (dict(huber_delta=float("inf")), CONFIG),
    (dict(graph_strength=0.6, local_strength=0.45), CONFIG), (dict(graph_strength=0.7), CONFIG),
    (dict(local_strength=-0.01), CONFIG), (dict(correlation_floor=float("nan")), CONFIG),
    (dict(shift_zscore=-1.0), CONFIG),
    (dict(quantile_levels=[]), LEVELS), (dict(quantile_levels=[0.5, 0.5]), LEVELS),
    (dict(quantile_levels=[0.9, 0.1]), LEVELS), (dict(quantile_levels=[0.0, 0.5]), LEVELS),
    (dict(quantile_levels=[0.5, 1.0]), LEVELS),
    (dict(top_k=0, quantile_levels=[]), CONFIG),
])
def test_refused_settings(kwargs, message):
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster(**kwargs)
    assert str(info.value) == message


def test_an_unavailable_backend_is_refused_before_the_numeric_rules():
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster(backend="no-such-device", top_k=0)
    assert str(info.value).startswith(PREFIX + "invalid market accelerator backend: ")


def test_auto_stores_the_selected_backend():
    backend = MarketStructureForecaster(backend="auto").backend()
    assert backend in n.graph_st_available_backends_value() and backend != "auto"


@pytest.mark.parametrize("name, value", [
    ("calibrate_intervals", 1), ("quantile_levels", "0.5"), ("top_k", 1.5), ("top_k", None),
    ("backend", None), ("head_learning_rate", "fast"),
])
def test_wrong_argument_types_name_the_argument(name, value):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        MarketStructureForecaster(**{name: value})


def test_negative_counts_are_overflow_errors():
    with pytest.raises(OverflowError):
        MarketStructureForecaster(neural_epochs=-1)


def test_a_fitted_artifact_round_trips_through_text_and_files(tmp_path):
    text = compact(fitted_artifact())
    model = MarketStructureForecaster.from_json(text)
    assert model.to_json() == text
    path = tmp_path / "market.json"
    model.save(path)
    assert path.read_bytes() == text.encode()  # exactly the text, no newline
    assert MarketStructureForecaster.load(path).to_json() == text
    assert MarketStructureForecaster.load(str(path)).to_json() == text
    assert MarketStructureForecaster.load(os.fsencode(path)).to_json() == text
    # A pretty text with the keys reversed reads to the same model.
    document = fitted_artifact()
    reversed_text = json.dumps(dict(reversed(list(document.items()))), indent=2)
    assert MarketStructureForecaster.from_json(reversed_text).to_json() == text
    # The array form: the 32 values in field order.
    assert MarketStructureForecaster.from_json(json.dumps(list(document.values()))).to_json() == text


def test_loaded_models_are_new_objects(tmp_path):
    original = MarketStructureForecaster(top_k=3)
    path = tmp_path / "m.json"
    original.save(path)
    loaded = MarketStructureForecaster.load(path)
    copied = MarketStructureForecaster.from_json(original.to_json())
    assert type(loaded) is MarketStructureForecaster and type(copied) is MarketStructureForecaster
    assert loaded is not original and copied is not original
    assert loaded.to_json() == copied.to_json() == original.to_json()


def test_save_replaces_an_existing_file_and_keeps_its_permissions(tmp_path):
    path = tmp_path / "m.json"
    path.write_text("old")
    os.chmod(path, 0o640)
    MarketStructureForecaster().save(path)
    assert path.read_text() == MarketStructureForecaster().to_json()
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json"]


def test_reading_errors():
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json("{}")
    assert str(info.value) == "serialization error: missing field `config` at line 1 column 2"

    document = fitted_artifact()
    del document["origin_ids"], document["destination_ids"], document["coordinates"]
    document["lane_ids"] = []
    for key in ("hierarchy_groups", "relationships", "primary_means", "secondary_means", "primary_scales",
                "primary_interval_radii", "secondary_scales", "weekly_primary", "weekly_secondary",
                "primary_history", "primary_observed", "secondary_history", "mix_coefficients",
                "cross_target_couplings", "timestamps"):
        document[key] = []
    document["joint_heads"] = None
    # Six members may be left out; the rest are required.
    del document["last_mix"], document["expert_shift_calibration"]
    model = MarketStructureForecaster.from_json(json.dumps(document))
    assert json.loads(model.to_json())["origin_ids"] == []
    del document["target_names"]
    with pytest.raises(ValueError, match=r"^serialization error: missing field `target_names` at line 1 column "):
        MarketStructureForecaster.from_json(json.dumps(document))

    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json('[{"top_k": 8}, []]')
    assert str(info.value).startswith("serialization error: missing field `neural_hidden_dim` at line 1 column ")

    config_only = [DEFAULT_CONFIG, []]
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json(json.dumps(config_only))
    assert str(info.value).startswith(
        "serialization error: invalid length 5, expected struct MarketStructureForecaster with 32 elements at ")

    with pytest.raises(ValueError, match="^serialization error: trailing characters at line 1 column "):
        MarketStructureForecaster.from_json(MarketStructureForecaster().to_json() + " {}")

    text = compact(fitted_artifact())
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json(text.replace('"primary_means":[0.25,0.5]', '"primary_means":[0.25]'))
    assert str(info.value) == PREFIX + "market model field `primary_means` has 1 entries, expected 2"
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json(text.replace('"calendar_width":1', '"calendar_width":0'))
    assert str(info.value) == PREFIX + "market model field `primary_calendar_weights` has 1 entries, expected 0"
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json(text.replace('"expert_shift_calibration":{', '"expert_shift_calibration":[1,2],"x":{'))
    assert str(info.value).startswith("serialization error: invalid type: integer `1`, expected an array of length 3")
    calibration = text.index('"expert_shift_calibration":') + len('"expert_shift_calibration":')
    end = text.index("}", calibration) + 1
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json(text[:calibration] + "[null, null]" + text[end:])
    assert str(info.value).startswith(
        "serialization error: invalid length 2, expected struct ExpertShiftCalibration with 3 elements at line 1 ")
    with pytest.raises(TypeError, match="argument 'value'"):
        MarketStructureForecaster.from_json(b"{}")


def test_a_relationship_kind_reads_as_a_one_member_object():
    document = fitted_artifact()
    document["relationships"][0][0]["kinds"] = [{"geographic": None}, "expert"]
    model = MarketStructureForecaster.from_json(json.dumps(document))
    assert json.loads(model.to_json())["relationships"][0][0]["kinds"] == ["geographic", "expert"]
    document["relationships"][0][0]["kinds"] = ["Geographic"]
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.from_json(json.dumps(document))
    assert str(info.value).startswith(
        "serialization error: unknown variant `Geographic`, expected one of `shared_origin`, `shared_destination`, "
        "`reverse_lane`, `geographic`, `residual_correlation`, `neural_kernel`, `expert` at line 1 column ")


def test_file_errors(tmp_path):
    with pytest.raises(ValueError) as info:
        MarketStructureForecaster.load(tmp_path / "missing.json")
    assert str(info.value) == "io error: No such file or directory (os error 2)"
    with pytest.raises(ValueError, match="^io error: "):
        MarketStructureForecaster().save(tmp_path)
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    with pytest.raises(ValueError, match="^serialization error: EOF while parsing an object at line 1 column 1$"):
        MarketStructureForecaster.load(bad)
    bad.write_bytes(b"\xff\xfe")
    with pytest.raises(ValueError, match="^io error: "):
        MarketStructureForecaster.load(bad)
    with pytest.raises(ValueError, match="embedded null byte"):
        MarketStructureForecaster().save(str(tmp_path / "a\0b"))
