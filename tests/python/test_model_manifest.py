"""The constant model manifest."""

import json

from zandrel import _native as z

ENTRIES = [
    ("models.zandrel_regressor", "stable", "kestrel_native", "regression", [], "real_data"),
    ("models.zandrel_classifier", "stable", "kestrel_native", "classification", [], "real_data"),
    ("models.zandrel_ranker", "stable", "kestrel_native", "ranking", [], "real_data"),
    ("forecasting.auto_forecaster", "stable", "kestrel_native", "forecasting", [], "real_data"),
    ("forecasting.zandrel_lag", "stable", "kestrel_native", "forecasting", [], "real_data"),
    ("graph.dcrnn", "experimental", "python_orchestration", "forecasting", ["torch"], "experimental_only"),
    ("geo.nngp", "supported", "python_orchestration", "regression", [], "synthetic"),
    ("geo.residual_nngp", "supported", "python_orchestration", "regression", [], "synthetic"),
    ("geo.spatial_lag", "supported", "python_orchestration", "regression", ["libpysal", "spreg"], "synthetic"),
    ("geo.spatial_error", "supported", "python_orchestration", "regression", ["libpysal", "spreg"], "synthetic"),
    ("geo.spatial_durbin", "supported", "python_orchestration", "regression", ["libpysal", "spreg"], "synthetic"),
    ("causal.synthetic_did", "supported", "python_orchestration", "causal_panel", [], "synthetic"),
    ("causal.geo_lift_design", "supported", "python_orchestration", "causal_panel", [], "synthetic"),
    ("causal.spatial_placebo", "supported", "python_orchestration", "causal_panel", [], "synthetic"),
    ("prob.conformal_interval", "supported", "python_orchestration", "regression", [], "synthetic"),
    ("prob.spatial_conformal", "supported", "python_orchestration", "regression", [], "synthetic"),
]
KEYS = ["key", "tier", "backend", "task", "artifact_version", "dependencies", "evidence_level"]


def test_manifest_lists_the_sixteen_families_in_order():
    text = z.model_manifest_json()
    assert text == z.model_manifest_json()
    parsed = json.loads(text)
    assert len(parsed) == 16
    for obj, (key, tier, backend, task, deps, evidence) in zip(parsed, ENTRIES):
        assert list(obj) == KEYS
        assert obj == {
            "key": key, "tier": tier, "backend": backend, "task": task,
            "artifact_version": 2, "dependencies": deps, "evidence_level": evidence,
        }


def test_manifest_layout_is_one_compact_entry_per_line():
    text = z.model_manifest_json()
    lines = text.split("\n")
    assert lines[0] == "[" and lines[-1] == "]" and not text.endswith("\n")
    body = lines[1:-1]
    assert len(body) == 16
    for k, line in enumerate(body):
        entry = line[2:-1] if k < 15 else line[2:]
        assert line.startswith("  {")
        assert line.endswith("},") == (k < 15)
        assert entry == json.dumps(json.loads(entry), separators=(",", ":"))
    assert '"dependencies":[]' in body[0]
    assert '"dependencies":["libpysal","spreg"]' in body[8]


def test_manifest_takes_no_arguments():
    import pytest

    with pytest.raises(TypeError):
        z.model_manifest_json(1)
