"""Rank buckets, hit rates, bucket calibration, scored assets and the long/short portfolio of ranked assets:
worked values, JSON key orders, argument conversion and the exact error texts."""
import inspect
import json
import math
import os

import numpy as np
import pytest

from isolated_run import assert_prints_ok
from zandrel import _native as z


def test_signatures():
    expected = {
        "portfolio_summary_value": "(decisions)",
        "extreme_portfolio_decisions_value": "(asset_rows)",
        "rank_hit_rates_value": "(asset_rows, bucket_count=5)",
        "rank_buckets_value": "(values, bucket_count=5)",
        "rank_scored_assets_value": "(asset_rows, bucket_count, calibration_probabilities, shrinkage)",
        "rank_portfolio_summary_value": "(asset_rows, bucket_count, calibration_probabilities, shrinkage)",
        "rank_portfolio_decision_loss_value": (
            "(asset_rows, bucket_count, calibration_probabilities, shrinkage, rps_tiebreak_weight)"
        ),
        "rank_probability_calibration_value": "(actual_buckets, predicted_buckets, bucket_count, validation_support)",
        "calibrated_rank_bucket_probabilities_value": (
            "(predicted_bucket, bucket_count, calibration_probabilities, shrinkage)"
        ),
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(z, name))) == text


@pytest.mark.parametrize(
    "values, buckets, expected",
    [
        ([], 5, []),
        ([3.0, 1.0, 2.0, 2.0, 5.0], 5, [3, 0, 1, 2, 4]),
        ([0.0, -0.0], 2, [1, 0]),
        ([1.0, 2.0, 3.0], 5, [0, 1, 3]),
        (list(range(10, 0, -1)), 5, [4, 4, 3, 3, 2, 2, 1, 1, 0, 0]),
        (np.array([2.0, 1.0]), 1, [0, 0]),
    ],
)
def test_rank_buckets(values, buckets, expected):
    result = z.rank_buckets_value(values, buckets)
    assert result == expected and all(type(b) is int for b in result)


def test_rank_buckets_default_and_errors():
    assert z.rank_buckets_value([1.0, 2.0, 3.0, 4.0, 5.0]) == [0, 1, 2, 3, 4]
    with pytest.raises(ValueError, match=r"^invalid input: bucket_count must be positive$"):
        z.rank_buckets_value([], 0)
    with pytest.raises(ValueError, match=r"^invalid input: rank bucket values must be finite$"):
        z.rank_buckets_value([1.0, math.nan])
    with pytest.raises(TypeError, match=r"^argument 'values'"):
        z.rank_buckets_value("abc")
    with pytest.raises(TypeError, match=r"^argument 'bucket_count'"):
        z.rank_buckets_value([1.0], None)
    with pytest.raises(OverflowError):
        z.rank_buckets_value([1.0], -1)


def test_hit_rates():
    r = z.rank_hit_rates_value([(0, 0), (4, 3), (2, 2)], 5)
    assert list(r) == [
        "asset_count",
        "directional_extreme_count",
        "directional_extreme_rate",
        "exact_bucket_rate",
        "within_one_bucket_rate",
    ]
    assert all(type(v) is float for v in r.values())
    assert r["asset_count"] == 3.0
    assert r["exact_bucket_rate"] == pytest.approx(2 / 3, abs=1e-15)
    assert r["within_one_bucket_rate"] == 1.0
    assert r["directional_extreme_count"] == 1.0
    assert r["directional_extreme_rate"] == 1.0
    # predicted in bucket 4 but observed in 0: an extreme miss
    r = z.rank_hit_rates_value([(0, 4), (1, 1)])
    assert r["directional_extreme_count"] == 1.0 and r["directional_extreme_rate"] == 0.0
    assert r["within_one_bucket_rate"] == 0.5
    assert set(z.rank_hit_rates_value([]).values()) == {0.0}


def test_hit_rates_errors():
    with pytest.raises(ValueError, match=r"^invalid input: bucket_count must be positive$"):
        z.rank_hit_rates_value([(0, 0)], 0)
    with pytest.raises(ValueError, match=r"^invalid input: observed and predicted buckets must be inside bucket_count$"):
        z.rank_hit_rates_value([(0, 0), (0, 5)], 5)
    with pytest.raises(TypeError, match=r"^argument 'asset_rows'"):
        z.rank_hit_rates_value([[0, 0]], 5)
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        z.rank_hit_rates_value([(0, 0, 0)], 5)
    with pytest.raises(OverflowError):
        z.rank_hit_rates_value([(0, -1)], 5)


def test_calibrated_probabilities():
    rows = [[0.5, 0.5], [0.2, 0.8]]
    assert z.calibrated_rank_bucket_probabilities_value(1, 2, rows, 0.5) == pytest.approx([0.35, 0.65], abs=1e-15)
    # only the predicted bucket's row is examined
    assert z.calibrated_rank_bucket_probabilities_value(1, 2, [[1.0, 2.0], [0.2, 0.8]], 0.5) == pytest.approx(
        [0.35, 0.65], abs=1e-15
    )
    assert z.calibrated_rank_bucket_probabilities_value(1, 2, rows, 1.0) == [0.2, 0.8]
    assert z.calibrated_rank_bucket_probabilities_value(0, 2, rows, 0.0) == [0.5, 0.5]
    assert z.calibrated_rank_bucket_probabilities_value(0, 2, [[-0.0, 1.0], [0.5, 0.5]], 1.0) == [0.0, 1.0]


@pytest.mark.parametrize(
    "args, message",
    [
        ((0, 0, [], 0.5), "bucket_count must be positive"),
        ((2, 2, "ignored", 9.0), None),
        ((2, 2, [], 9.0), "predicted_bucket must be inside bucket_count"),
        ((0, 2, [], math.nan), "shrinkage must be finite and between 0 and 1"),
        ((0, 2, [], 1.5), "shrinkage must be finite and between 0 and 1"),
        ((0, 2, [[1.0, 0.0]], 0.5), "calibration probability rows must match bucket_count"),
        ((0, 2, [[1.0], [0.5, 0.5]], 0.5), "calibration probability columns must match bucket_count"),
        ((0, 2, [[1.5, -0.5], [0.5, 0.5]], 0.5), "calibration probabilities must be finite and non-negative"),
        ((0, 2, [[0.5, 0.6], [0.5, 0.5]], 0.5), "calibration probability rows must sum to 1"),
    ],
)
def test_calibrated_probability_errors(args, message):
    if message is None:  # a str table is refused by conversion, before the engine runs
        with pytest.raises(TypeError, match=r"^argument 'calibration_probabilities'"):
            z.calibrated_rank_bucket_probabilities_value(*args)
        return
    with pytest.raises(ValueError, match="^invalid input: " + message + "$"):
        z.calibrated_rank_bucket_probabilities_value(*args)


def test_calibration_table():
    text = z.rank_probability_calibration_value([], [], 2, 0)
    assert " " not in text
    doc = json.loads(text)
    assert list(doc) == ["probabilities", "shrinkage", "metadata"]
    assert list(doc["metadata"]) == [
        "method",
        "bucket_count",
        "validation_support",
        "dirichlet_prior",
        "shrinkage_to_confusion",
        "fallback",
    ]
    assert doc["probabilities"] == [[0.5, 0.5], [0.5, 0.5]]
    assert doc["shrinkage"] == 0.0
    assert doc["metadata"] == {
        "method": "dirichlet_confusion_with_uniform_shrinkage",
        "bucket_count": 2,
        "validation_support": 0,
        "dirichlet_prior": 1.0,
        "shrinkage_to_confusion": 0.0,
        "fallback": "uniform_when_no_validation_support",
    }
    doc = json.loads(z.rank_probability_calibration_value([1], [0], 2, 10))
    assert doc["probabilities"][0] == pytest.approx([1 / 3, 2 / 3], abs=1e-15)
    assert doc["probabilities"][1] == [0.5, 0.5]
    assert doc["shrinkage"] == pytest.approx(0.2, abs=1e-15)
    assert doc["metadata"]["shrinkage_to_confusion"] == pytest.approx(0.2, abs=1e-15)
    assert doc["metadata"]["fallback"] == "none"


def test_calibration_table_errors():
    for args, message in [
        (([], [], 0, 1), "bucket_count must be positive"),
        (([0], [], 2, 1), "actual and predicted bucket lists must have the same length"),
        (([0, 2], [0, 0], 2, 1), "actual and predicted buckets must be inside bucket_count"),
        # the bucket lists are checked before the size of the table
        (([0], [], 10**7, 1), "actual and predicted bucket lists must have the same length"),
        (([0], [10**7], 10**7, 1), "actual and predicted buckets must be inside bucket_count"),
    ]:
        with pytest.raises(ValueError, match="^invalid input: " + message + "$"):
            z.rank_probability_calibration_value(*args)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory cannot live under an address-space limit")
def test_a_calibration_table_that_cannot_be_held_is_refused_before_it_is_built():
    # Under an address-space limit, so that a table grown row by row ends the run quickly with a bare
    # std::bad_alloc instead of taking the machine's memory.
    code = """
import math, os, resource
from zandrel import _native as z
physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
# rows of ten million buckets; and the smallest table larger than memory, its rows small
for b in (10**7, math.isqrt(physical // 8) + 1):
    try:
        z.rank_probability_calibration_value([1], [0], b, 10)
    except MemoryError as e:
        expected = f"cannot allocate {b} elements of {8 * b} bytes: more than the memory of this machine"
        assert e.args == (expected,), e.args
    else:
        raise SystemExit("built")
print("ok")
"""
    assert_prints_ok(code, timeout=60)


def rps(probabilities, observed):
    m = len(probabilities)
    if m == 1:
        return 0.0
    c = np.cumsum(probabilities)[:-1]
    o = (np.arange(m - 1) >= observed).astype(float)
    return float(((c - o) ** 2).sum() / (m - 1))


def test_scored_assets():
    table = [[0.6, 0.4], [0.3, 0.7]]
    rows = [("a", 0.2, 0.1), ("b", -0.1, 0.3)]
    text = z.rank_scored_assets_value(rows, 2, table, 0.5)
    assert " " not in text
    assert text.index('"observed_rank_bucket"') < text.index('"predicted_rank_bucket"') < text.index(
        '"predicted_return"'
    ) < text.index('"rank_probabilities"')
    assets = json.loads(text)
    assert [list(a) for a in assets] == [
        [
            "actual_return",
            "observed_rank_bucket",
            "predicted_rank_bucket",
            "predicted_return",
            "rank_probabilities",
            "rps",
            "series_id",
        ]
    ] * 2
    # a: actual highest -> observed 1, predicted lowest -> predicted 0; b the other way round
    a, b = assets
    assert (a["series_id"], a["observed_rank_bucket"], a["predicted_rank_bucket"]) == ("a", 1, 0)
    assert (b["series_id"], b["observed_rank_bucket"], b["predicted_rank_bucket"]) == ("b", 0, 1)
    pa = [0.5 * 0.6 + 0.25, 0.5 * 0.4 + 0.25]
    pb = [0.5 * 0.3 + 0.25, 0.5 * 0.7 + 0.25]
    assert a["rank_probabilities"] == pytest.approx(pa, abs=1e-15)
    assert b["rank_probabilities"] == pytest.approx(pb, abs=1e-15)
    assert a["rps"] == pytest.approx(rps(pa, 1), abs=1e-15)
    assert b["rps"] == pytest.approx(rps(pb, 0), abs=1e-15)
    assert (a["actual_return"], a["predicted_return"]) == (0.2, 0.1)


def test_scored_assets_edges():
    assert z.rank_scored_assets_value([], 0, [], 5.0) == "[]"
    (asset,) = json.loads(z.rank_scored_assets_value([("x", 1.0, 2.0)], 1, [[1.0]], 1.0))
    assert asset["rank_probabilities"] == [1.0] and asset["rps"] == 0.0
    for rows, buckets, message in [
        ([("  ", 1.0, 2.0)], 1, "rank portfolio rank-scored asset ids must be non-empty"),
        ([("x", math.inf, 2.0)], 1, "rank portfolio rank-scored asset returns must be finite"),
        ([("x", 1.0, 2.0)], 0, "bucket_count must be positive"),
        ([("x", 1.0, 2.0)], 2, "calibration probability rows must match bucket_count"),
    ]:
        with pytest.raises(ValueError, match="^invalid input: " + message + "$"):
            z.rank_scored_assets_value(rows, buckets, [[1.0]], 1.0)
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 2$"):
        z.rank_scored_assets_value([("x", 1.0)], 1, [[1.0]], 1.0)
    with pytest.raises(TypeError, match=r"^argument 'asset_rows'"):
        z.rank_scored_assets_value([["x", 1.0, 2.0]], 1, [[1.0]], 1.0)
    with pytest.raises(TypeError, match=r"^argument 'asset_rows'"):
        z.rank_scored_assets_value([(1, 1.0, 2.0)], 1, [[1.0]], 1.0)
    with pytest.raises(TypeError):
        z.rank_scored_assets_value([("x", 1.0, 2.0)], 1, [[1.0]])


def test_portfolio_summary():
    empty = z.portfolio_summary_value([])
    assert list(empty) == [
        "gross_exposure",
        "long_count",
        "long_return",
        "net_exposure",
        "net_return",
        "short_count",
        "short_return",
    ]
    assert all(type(v) is float and v == 0.0 for v in empty.values())
    s = z.portfolio_summary_value([("long", 0.5, 0.25, 0.0), ("short", -0.5, -0.5, 0.0)])
    assert s == {
        "gross_exposure": 1.0,
        "long_count": 1.0,
        "long_return": 0.125,
        "net_exposure": 0.0,
        "net_return": 0.375,
        "short_count": 1.0,
        "short_return": 0.25,
    }


def test_portfolio_summary_errors():
    for side in ["Long", " long", "short ", ""]:
        with pytest.raises(ValueError, match=r"^side must be 'long' or 'short'$"):
            z.portfolio_summary_value([("long", 0.5, 0.0, 0.0), (side, 0.5, 0.0, 0.0)])
    # the side is read before any number is checked
    with pytest.raises(ValueError, match=r"^side must be 'long' or 'short'$"):
        z.portfolio_summary_value([("long", math.nan, 0.0, 0.0), ("Short", 0.5, 0.0, 0.0)])
    with pytest.raises(ValueError, match=r"^invalid input: rank portfolio decision weights and returns must be finite$"):
        z.portfolio_summary_value([("long", 0.5, 0.0, math.nan)])
    with pytest.raises(ValueError, match=r"^expected tuple of length 4, but got tuple of length 3$"):
        z.portfolio_summary_value([("long", 0.5, 0.0)])
    with pytest.raises(TypeError, match=r"^argument 'decisions'"):
        z.portfolio_summary_value([["long", 0.5, 0.0, 0.0]])
    with pytest.raises(TypeError, match=r"^argument 'decisions'"):
        z.portfolio_summary_value("long")


def test_extreme_decisions():
    assert z.extreme_portfolio_decisions_value([]) == []
    assert z.extreme_portfolio_decisions_value([("a", 0.1, 0.3)]) == [
        ("a", "long", 0.5, 0.1, 0.3),
        ("a", "short", -0.5, 0.1, 0.3),
    ]
    ids = "jihgfedcba"
    rows = [(ids[k], 0.0, float(k + 1)) for k in range(10)]  # j has predicted return 1, a has 10
    decisions = z.extreme_portfolio_decisions_value(rows)
    assert [(d[0], d[1], d[2]) for d in decisions] == [
        ("a", "long", 0.25),
        ("b", "long", 0.25),
        ("i", "short", -0.25),
        ("j", "short", -0.25),
    ]
    four = [("w", 0.0, 2.0), ("x", 0.0, 4.0), ("y", 0.0, 1.0), ("z", 0.0, 3.0)]
    assert [(d[0], d[1], d[2]) for d in z.extreme_portfolio_decisions_value(four)] == [
        ("x", "long", 0.5),
        ("y", "short", -0.5),
    ]
    tied = z.extreme_portfolio_decisions_value([("b", 0.0, 1.0), ("a", 0.0, 1.0)])
    assert [(d[0], d[1]) for d in tied] == [("b", "long"), ("a", "short")]


def test_extreme_decision_errors():
    for rows, message in [
        ([("a", 0.0, 1.0), (" ", math.nan, 1.0)], "rank portfolio portfolio asset ids must be non-empty"),
        ([("a", 0.0, math.inf), ("", 0.0, 1.0)], "rank portfolio portfolio asset returns must be finite"),
    ]:
        with pytest.raises(ValueError, match="^invalid input: " + message + "$"):
            z.extreme_portfolio_decisions_value(rows)


def test_rank_portfolio_summary():
    table = [[0.6, 0.4], [0.3, 0.7]]
    rows = [("a", 0.2, 0.1), ("b", -0.1, 0.3)]
    text = z.rank_portfolio_summary_value(rows, 2, table, 0.5)
    assert " " not in text
    doc = json.loads(text)
    assert list(doc) == [
        "asset_count",
        "assets",
        "decision_return",
        "decisions",
        "mean_rps",
        "portfolio",
        "rank_hit_rates",
    ]
    assert doc["asset_count"] == 2
    assert doc["assets"] == json.loads(z.rank_scored_assets_value(rows, 2, table, 0.5))
    assert doc["mean_rps"] == pytest.approx(
        (doc["assets"][0]["rps"] + doc["assets"][1]["rps"]) / 2, abs=1e-15
    )
    # k = 1: long b (highest predicted), short a; return 0.5 * -0.1 + (-0.5) * 0.2
    assert doc["decisions"] == [
        {"actual_return": -0.1, "predicted_return": 0.3, "series_id": "b", "side": "long", "weight": 0.5},
        {"actual_return": 0.2, "predicted_return": 0.1, "series_id": "a", "side": "short", "weight": -0.5},
    ]
    assert list(doc["decisions"][0]) == ["actual_return", "predicted_return", "series_id", "side", "weight"]
    assert doc["decision_return"] == pytest.approx(-0.15, abs=1e-15)
    p = doc["portfolio"]
    assert list(p) == [
        "gross_exposure",
        "long_count",
        "long_return",
        "net_exposure",
        "net_return",
        "short_count",
        "short_return",
    ]
    assert p["long_count"] == 1 and p["short_count"] == 1 and p["gross_exposure"] == 1.0
    assert p["net_return"] == doc["decision_return"]
    h = doc["rank_hit_rates"]
    assert list(h) == [
        "asset_count",
        "directional_extreme_count",
        "directional_extreme_rate",
        "exact_bucket_rate",
        "within_one_bucket_rate",
    ]
    assert h == {
        "asset_count": 2,
        "directional_extreme_count": 2,
        "directional_extreme_rate": 0.0,
        "exact_bucket_rate": 0.0,
        "within_one_bucket_rate": 1.0,
    }
    loss = z.rank_portfolio_decision_loss_value(rows, 2, table, 0.5, 2.0)
    assert loss == pytest.approx(2.0 * doc["mean_rps"] + 0.15, abs=1e-15)


def test_rank_portfolio_summary_empty():
    doc = json.loads(z.rank_portfolio_summary_value([], 5, [], 0.5))
    assert doc["asset_count"] == 0 and doc["assets"] == [] and doc["decisions"] == []
    assert doc["mean_rps"] is None
    assert set(doc["portfolio"].values()) == {0}
    assert set(doc["rank_hit_rates"].values()) == {0}
    with pytest.raises(ValueError, match=r"^invalid input: bucket_count must be positive$"):
        z.rank_portfolio_summary_value([], 0, [], 0.5)


def test_decision_loss_errors():
    with pytest.raises(ValueError, match=r"^invalid input: rank portfolio RPS tie-break weight must be finite and non-negative$"):
        z.rank_portfolio_decision_loss_value([(" ", 0.0, 0.0)], 0, [], 9.0, -1.0)
    with pytest.raises(ValueError, match=r"^invalid input: rank portfolio rank probability score must be finite$"):
        z.rank_portfolio_decision_loss_value([], 5, [], 0.5, 1.0)
    with pytest.raises(ValueError, match=r"^invalid input: rank portfolio rank-scored asset ids must be non-empty$"):
        z.rank_portfolio_decision_loss_value([(" ", 0.0, 0.0)], 1, [[1.0]], 0.5, 1.0)
    assert z.rank_portfolio_decision_loss_value([("a", 1.0, 1.0)], 1, [[1.0]], 1.0, -0.0) == pytest.approx(0.0)
