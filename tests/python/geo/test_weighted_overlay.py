"""weighted_overlay: zone assignment over the given ring edges, the weighted linear score, the priority
multiplier, the distance kernels with given and automatic bandwidths (against an independent NumPy haversine),
half-even rounding, ranking, the config document and the messages in their order."""
import inspect
import math

import numpy as np
import pytest

from zandrel import _native as z

TRIANGLE = [[0, 0], [10, 0], [5, 10], [0, 0]]


def zone(zid, ring, priority=None, holes=()):
    feature = {"id": zid, "velmorph": {"type": "Polygon", "coordinates": [ring, *holes]}}
    if priority is not None:
        feature["properties"] = {"priority": priority}
    return feature


def point(pid, x, y, **properties):
    return {"id": pid, "velmorph": {"type": "Point", "coordinates": [x, y]}, "properties": properties}


def collection(*features, **extra):
    return {"features": list(features), **extra}


def overlay(points, zones, weights=None, **kwargs):
    return z.weighted_overlay(collection(*points), collection(*zones), weights if weights is not None else {"a": 1},
                              **kwargs)


def zone_ids(result):
    return {row["id"]: row["zone_id"] for row in result["features"]}


def haversine(lat1, lon1, lat2, lon2):
    """Great-circle distance on a sphere of diameter 12,742 km."""
    p1, p2, l1, l2 = (np.radians(np.asarray(v, dtype=float)) for v in (lat1, lat2, lon1, lon2))
    a = np.sin((p2 - p1) / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin((l2 - l1) / 2) ** 2
    return 12742000.0 * np.arcsin(np.sqrt(a))


def test_signature_text():
    assert str(inspect.signature(z.weighted_overlay)) == (
        "(points, zones, weights, origin=None, zone_priority_multiplier=True, kernel='none', bandwidth_meters=None, "
        "distance_alpha=0.0, precision=6, include_debug=False)")


def test_zone_assignment_walks_only_the_given_edges():
    big = [[-5, -5], [20, -5], [20, 20], [-5, 20], [-5, -5]]
    result = overlay([point("in", 2, 1), point("edge", 5, 0), point("vertex", 5, 10), point("hole", 4, 3),
                      point("out", 1, 5)],
                     [zone("tri", TRIANGLE, holes=[[[3, 2], [6, 2], [5, 5], [3, 2]]]), zone("big", big),
                      zone("later_overlap", TRIANGLE)])
    assert zone_ids(result) == {"in": "tri", "edge": "tri", "vertex": "tri", "hole": "tri", "out": "big"}

    open_square = [[10, 10], [0, 10], [0, 0], [10, 0]]
    with pytest.raises(ValueError, match=r"^point \(5, 5\) does not belong to any zone$"):
        overlay([point("p", 5, 5)], [zone("sq", open_square)])
    closed = overlay([point("p", 5, 5)], [zone("sq", open_square + [[10, 10]])])
    assert zone_ids(closed) == {"p": "sq"}


def test_linear_score_priority_and_multiplier():
    zones = [zone("z", TRIANGLE, priority=2.5)]
    result = overlay([point("p", 2, 1, a=3, b="x")], zones, {"a": 2, "b": 1}, include_debug=True)
    (row,) = result["features"]
    assert row["debug"] == {"linear": 6.0, "priority": 2.5, "spatial_term": 0.0}
    assert row["boost_score"] == 15.0 and row["rank"] == 1
    ignored = overlay([point("p", 2, 1, a=3)], zones, {"a": 2}, zone_priority_multiplier=False)
    assert ignored["features"][0]["boost_score"] == 6.0
    zero = overlay([point("p", 2, 1, a=3)], [zone("z", TRIANGLE, priority=0)], {"a": 2})
    assert zero["features"][0]["boost_score"] == 0.0
    text_priority = overlay([point("p", 2, 1, a=3)], [zone("z", TRIANGLE, priority="9")], {"a": 2})
    assert text_priority["features"][0]["boost_score"] == 6.0


@pytest.mark.parametrize("value, expected", [(2.5, 2.0), (3.5, 4.0), (3.4999999999995, 4.0), (-2.5, -2.0),
                                             (2.4999, 2.0), (-0.2, -0.0)])
def test_rounding_is_half_even_with_a_tie_window(value, expected):
    result = overlay([point("p", 2, 1, a=value)], [zone("z", TRIANGLE)], precision=0)
    score = result["features"][0]["boost_score"]
    assert score == expected and math.copysign(1.0, score) == math.copysign(1.0, expected)


@pytest.mark.parametrize("precision", [309, 2**32, 2**64 - 1])
def test_precision_beyond_finite_scales_is_refused(precision):
    with pytest.raises(ValueError, match="^precision must be at most 308$"):
        overlay([point("p", 2, 1, a=1)], [zone("z", TRIANGLE)], precision=precision)


def test_precision_bounds_and_conversions():
    result = overlay([point("p", 2, 1, a=1.5)], [zone("z", TRIANGLE)], precision=308)
    assert result["features"][0]["boost_score"] == 1.5
    assert result["config"]["rounding"] == {"mode": "half_even", "places": 308}
    with pytest.raises(OverflowError):
        overlay([point("p", 2, 1)], [zone("z", TRIANGLE)], precision=-1)
    with pytest.raises(TypeError, match="precision"):
        overlay([point("p", 2, 1)], [zone("z", TRIANGLE)], precision=2.0)


def test_ranking_orders_scores_then_ids_with_null_scores_last():
    points = [point("b", 2, 1, a=1), point("c", 2, 1, a=5), point("huge", 2, 1, a=1e308), point("a", 2, 1, a=1),
              point("", 2, 1, a=1)]
    result = overlay(points, [zone("z", TRIANGLE, priority=10)])
    rows = result["features"]
    assert [r["id"] for r in rows] == ["c", "", "a", "b", "huge"]
    assert [r["rank"] for r in rows] == [1, 2, 3, 4, 5]
    assert rows[-1]["boost_score"] is None
    assert list(rows[0]) == ["boost_score", "id", "rank", "zone_id"]


def test_result_document_config_and_scenario():
    result = z.weighted_overlay(collection(point("p", 2, 1, a=1), type="FeatureCollection"),
                                collection(zone("z", TRIANGLE), name="districts", type="FeatureCollection"),
                                {"b": 2, "a": 1}, origin=(1.0, 2.0), kernel="Gaussian")
    assert list(result) == ["config", "features", "scenario", "schema_version"]
    assert result["scenario"] == "FeatureCollection_x_districts"
    assert result["schema_version"] == 1
    assert result["config"] == {
        "algorithm": "weighted_overlay",
        "distance_term": {"bandwidth_meters": None, "distance_alpha": 0.0, "enabled": False, "kernel": "Gaussian",
                          "source": "origin"},
        "rounding": {"mode": "half_even", "places": 6},
        "weights": {"a": 1, "b": 2},
        "zone_priority_multiplier": True,
    }
    plain = overlay([], [], {"a": "not checked without points"}, kernel="none")
    assert plain["features"] == [] and "distance_term" not in plain["config"]
    assert plain["scenario"] == "points_x_zones"
    nan_alpha = overlay([], [], kernel="none", distance_alpha=float("nan"), bandwidth_meters=float("inf"))
    assert nan_alpha["config"]["distance_term"] == {"bandwidth_meters": None, "distance_alpha": None,
                                                    "enabled": False, "kernel": "none", "source": None}


ORIGIN = (0.01, 0.02)
LOCATED = [(0.0, 0.0, 1.0), (0.03, 0.01, 2.0), (0.02, 0.05, 0.5), (0.03, 0.01, 4.0), (0.1, 0.1, 3.0)]


def located_points():
    return [point(f"p{k}", x, y, a=v) for k, (x, y, v) in enumerate(LOCATED)]


def kernel_terms(kernel, bandwidths, alpha):
    xy = np.array([(x, y) for x, y, _ in LOCATED])
    u = haversine(ORIGIN[1], ORIGIN[0], xy[:, 1], xy[:, 0]) / bandwidths
    k = {"exponential": np.exp(-u), "gaussian": np.exp(-0.5 * u * u),
         "bisquare": np.where(u < 1, (1 - u * u) ** 2, 0.0)}[kernel]
    return k * alpha


def automatic_bandwidths():
    xy = np.array([(x, y) for x, y, _ in LOCATED])
    out = []
    for x, y in xy:
        others = [(ox, oy) for ox, oy in xy if (ox, oy) != (x, y)]
        d = sorted(haversine(y, x, oy, ox) for ox, oy in others)
        out.append(max(1.0, d[min(3, len(d)) - 1]) if d else 1.0)
    return np.array(out)


@pytest.mark.parametrize("kernel", ["exponential", "gaussian", "bisquare"])
@pytest.mark.parametrize("bandwidth", [2500.0, None])
def test_distance_terms_match_an_independent_haversine(kernel, bandwidth):
    square = [[-1, -1], [1, -1], [1, 1], [-1, 1], [-1, -1]]
    result = z.weighted_overlay(collection(*located_points()), collection(zone("z", square, priority=2)),
                                {"a": 1.5}, origin=ORIGIN, kernel=kernel, bandwidth_meters=bandwidth,
                                distance_alpha=0.75, precision=15, include_debug=True)
    h = np.full(len(LOCATED), bandwidth) if bandwidth is not None else automatic_bandwidths()
    terms = kernel_terms(kernel, h, 0.75)
    rows = {r["id"]: r for r in result["features"]}
    for k, (_, _, v) in enumerate(LOCATED):
        row = rows[f"p{k}"]
        assert row["debug"]["spatial_term"] == pytest.approx(terms[k], abs=1e-12)
        assert row["boost_score"] == pytest.approx((1 + terms[k]) * (1.5 * v * 2), rel=1e-12, abs=1e-12)
    assert result["config"]["distance_term"]["enabled"] is True
    if kernel == "bisquare" and bandwidth is not None:
        assert terms[-1] == 0.0 and rows["p4"]["boost_score"] == 9.0  # u >= 1 leaves linear × priority


def test_automatic_bandwidth_skips_duplicates_and_is_at_least_one_meter():
    square = [[-1, -1], [1, -1], [1, 1], [-1, 1], [-1, -1]]
    same = [point("a", 0.0, 0.0, a=1), point("b", 0.0, 0.0, a=1)]
    result = z.weighted_overlay(collection(*same), collection(zone("z", square)), {"a": 1}, origin=(0.0, 0.0),
                                kernel="exponential", distance_alpha=1.0, include_debug=True)
    # No other location: h = 1, u = 0, term = alpha.
    assert [r["debug"]["spatial_term"] for r in result["features"]] == [1.0, 1.0]
    near = [point("a", 0.0, 0.0, a=1), point("b", 0.0, 1e-9, a=1)]
    result = z.weighted_overlay(collection(*near), collection(zone("z", square)), {"a": 1}, origin=(0.0, 1e-6),
                                kernel="exponential", distance_alpha=1.0, precision=15, include_debug=True)
    d = haversine(1e-6, 0.0, 0.0, 0.0)  # bandwidth floored at 1 m: u is the distance in meters
    assert result["features"][1]["debug"]["spatial_term"] == pytest.approx(math.exp(-d), abs=1e-12)


@pytest.mark.parametrize("kwargs, message", [
    ({"kernel": "Gaussian"}, 'unknown kernel "Gaussian"'),
    ({"kernel": "gaussian", "bandwidth_meters": 0.0}, "bandwidth_meters must be positive and finite"),
    ({"kernel": "gaussian", "bandwidth_meters": float("inf")}, "bandwidth_meters must be positive and finite"),
    ({"kernel": "nope", "bandwidth_meters": -1.0}, "bandwidth_meters must be positive and finite"),
])
def test_distance_checks_when_the_term_is_active(kwargs, message):
    with pytest.raises(ValueError) as raised:
        overlay([point("p", 2, 1, a=1)], [zone("z", TRIANGLE)], origin=(0.0, 0.0), distance_alpha=1.0, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("points, zones, weights, message", [
    ([point("p", 2, 1, a=1)], [zone(5, TRIANGLE)], {"a": 1}, "zone features must provide an id"),
    ([point("p", 2, 1)], [{"id": "z", "velmorph": {"type": "polygon", "coordinates": [TRIANGLE]}}], {},
     'zone feature "z" must use Polygon velmorph'),
    ([point("p", 20, 20)], [zone("z", TRIANGLE)], {}, "point (20, 20) does not belong to any zone"),
    ([point("p", 2.5, 1e-7 + 20)], [zone("z", TRIANGLE)], {}, "point (2.5, 20.0000001) does not belong to any zone"),
    ([point("p", 2, 1)], [zone("z", TRIANGLE)], {"a": "2"}, 'weight "a" must be numeric'),
    # The weights are checked with the first point, before a later point's zone.
    ([point("p", 2, 1), point("q", 20, 20)], [zone("z", TRIANGLE)], {"a": None}, 'weight "a" must be numeric'),
    ([point("q", 20, 20), point("p", 2, 1)], [zone("z", TRIANGLE)], {"a": None},
     "point (20, 20) does not belong to any zone"),
    ([{"id": "p", "velmorph": {"type": "Point", "coordinates": [1]}}], [], {},
     'point feature "p" must provide [x, y] coordinates'),
])
def test_messages(points, zones, weights, message):
    with pytest.raises(ValueError) as raised:
        overlay(points, zones, weights)
    assert str(raised.value) == message


def test_payload_errors_come_in_argument_order():
    nan_points = collection(point("p", float("nan"), 1))
    with pytest.raises(ValueError, match="^invalid points payload: "):
        z.weighted_overlay(nan_points, collection(zone("z", [[float("inf"), 0]])), {"a": float("nan")})
    with pytest.raises(ValueError, match="^invalid zones payload: "):
        z.weighted_overlay(collection(), collection(zone("z", [[float("inf"), 0]])), {"a": float("nan")})
    with pytest.raises(ValueError, match="^invalid weights payload: "):
        z.weighted_overlay(collection(), collection(), {"a": float("nan")})
    with pytest.raises(ValueError, match="^points must contain a features array$"):
        z.weighted_overlay('{"features": []}', collection(), {})


def test_argument_conversions():
    args = ([point("p", 2, 1)], [zone("z", TRIANGLE)], {})
    with pytest.raises(TypeError, match="origin"):
        overlay(*args, origin=[0.0, 0.0])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        overlay(*args, origin=(0.0, 0.0, 0.0))
    with pytest.raises(TypeError, match="kernel"):
        overlay(*args, kernel=None)
    with pytest.raises(TypeError, match="zone_priority_multiplier"):
        overlay(*args, zone_priority_multiplier=1)
    assert overlay(*args, include_debug=np.bool_(True))["features"][0]["debug"]["priority"] == 1.0
    with pytest.raises(TypeError, match="not JSON serializable"):  # the host's own error, unchanged
        overlay([point("p", 2, 1, a=object())], [zone("z", TRIANGLE)])
