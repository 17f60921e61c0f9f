"""Route, bearing, anchor-distance, radial-basis and local-frame features: worked values, the calling shape
(pairs, point lists, backend text), error texts, and agreement with NumPy on random points."""
import inspect
import math

import numpy as np
import pytest

from zandrel import _native as z

UNKNOWN_BACKEND = r"^unknown compute backend nope; expected auto, cpu, cuda, directml, rocm \(or hip\), metal, or webgpu$"


@pytest.mark.parametrize(
    "name, text",
    [
        ("geo_route_feature_vector_value", "(origin_x, origin_y, destination_x, destination_y)"),
        ("geo_route_feature_rows_value", "(origins, destinations, backend='cpu')"),
        ("geo_radial_anchor_distances_value", "(point_x, point_y, anchors, backend='cpu')"),
        ("geo_rbf_anchor_feature_rows_value", "(points, anchors, length_scale, backend='cpu')"),
        ("geo_local_frame_features_value", "(point_x, point_y, origin_x, origin_y, axis_east, axis_north)"),
        ("geo_local_frame_feature_rows_value", "(points, origin, axis, backend='cpu')"),
        (
            "geo_initial_bearing_unit_vector_latlng_value",
            "(origin_latitude, origin_longitude, destination_latitude, destination_longitude)",
        ),
    ],
)
def test_signatures(name, text):
    assert str(inspect.signature(getattr(z, name))) == text


# ---- single routes and points


def test_route_feature_of_a_three_four_five_triangle():
    assert z.geo_route_feature_vector_value(0, 0, 3, 4) == (1.5, 2.0, 5.0, 0.6, 0.8)


@pytest.mark.parametrize(
    "coords",
    [(1.0, 2.0, 1.0, 2.0), (math.nan, 0, 1, 1), (0, 0, math.inf, 1), (0, 0, 1e200, 1e200)],
    ids=["same point", "nan", "infinite", "overflowing length"],
)
def test_degenerate_routes_and_bearings_are_none(coords):
    assert z.geo_route_feature_vector_value(*coords) is None
    assert z.geo_clockwise_bearing_unit_vector_value(*coords) is None


@pytest.mark.parametrize(
    "destination, expected",
    [((0, 5), (0.0, 1.0)), ((3, 4), (0.6, 0.8)), ((-1, 0), (-1.0, 0.0))],
)
def test_clockwise_bearing(destination, expected):
    assert z.geo_clockwise_bearing_unit_vector_value(0, 0, *destination) == expected


def test_clockwise_bearing_of_an_underflowing_displacement_is_none():
    assert z.geo_clockwise_bearing_unit_vector_value(0, 0, 1e-200, 1e-200) is None


@pytest.mark.parametrize(
    "destination, expected",
    [((0, 1), (1.0, 0.0)), ((1, 0), (0.0, 1.0)), ((0, 10), (1.0, 0.0)), ((-5, 0), (0.0, -1.0))],
)
def test_initial_bearing_along_the_equator_and_meridian_is_exact(destination, expected):
    assert z.geo_initial_bearing_unit_vector_latlng_value(0, 0, *destination) == expected


def test_initial_bearing_matches_the_great_circle_formula():
    lat1, lon1, lat2, lon2 = 51.5, -0.12, 40.7, -74.0
    k = math.pi / 180
    east = math.sin((lon2 - lon1) * k) * math.cos(lat2 * k)
    north = math.cos(lat1 * k) * math.sin(lat2 * k) - math.sin(lat1 * k) * math.cos(lat2 * k) * math.cos((lon2 - lon1) * k)
    m = math.hypot(east, north)
    got = z.geo_initial_bearing_unit_vector_latlng_value(lat1, lon1, lat2, lon2)
    assert got == pytest.approx((east / m, north / m), rel=1e-15)
    assert z.geo_initial_bearing_unit_vector_latlng_value(3, 4, 3, 4) is None


@pytest.mark.parametrize(
    "axis, expected", [((1, 0), (1.0, 1.0)), ((0, 2), (1.0, -1.0)), ((0, 0), None), ((math.inf, 0), None)]
)
def test_local_frame_of_one_point(axis, expected):
    assert z.geo_local_frame_features_value(1, 1, 0, 0, *axis) == expected


def test_single_point_functions_compute_with_non_finite_points():
    along, across = z.geo_local_frame_features_value(math.nan, 1, 0, 0, 1, 0)
    assert math.isnan(along) and math.isnan(across)
    assert math.isnan(z.geo_radial_anchor_distances_value(math.nan, 0, [(1, 1)])[0])


def test_anchor_distances_and_rbf_features():
    assert z.geo_radial_anchor_distances_value(0, 0, [(3, 4), (0, 1)]) == [5.0, 1.0]
    assert z.geo_rbf_anchor_features_value(0, 0, [(0, 0), (1, 0)], 1.0) == [1.0, math.exp(-0.5)]
    assert z.geo_rbf_anchor_features_value(0, 0, [(0, 2)], 2.0) == [math.exp(-0.5)]


def test_empty_anchor_lists_skip_backend_resolution():
    assert z.geo_radial_anchor_distances_value(0, 0, [], "nope") == []
    assert z.geo_rbf_anchor_features_value(0, 0, [], 1.0, "nope") == []
    assert z.geo_radial_anchor_distance_rows_value([], [(1, 1)], "nope") == []
    assert z.geo_radial_anchor_distance_rows_value([(math.nan, 0), (1, 2)], [], "nope") == [[], []]
    assert z.geo_rbf_anchor_feature_rows_value([(0, 0)], [], 1.0) == [[]]


@pytest.mark.parametrize("length_scale", [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf])
def test_bad_length_scale_fails_first_even_without_anchors(length_scale):
    with pytest.raises(ValueError, match="^length_scale must be finite and positive$"):
        z.geo_rbf_anchor_features_value(0, 0, [], length_scale, "nope")
    with pytest.raises(ValueError, match="^length_scale must be finite and positive$"):
        z.geo_rbf_anchor_feature_rows_value([(math.nan, 0)], [], length_scale, "nope")


def test_subnormal_length_scale_passes_the_check():
    # The squared scale underflows to 0, so the written order (d * -0.5 * d) / l2 gives 0/0 at distance 0.
    at_zero, at_one = z.geo_rbf_anchor_features_value(0, 0, [(0, 0), (1, 0)], 5e-324)
    assert math.isnan(at_zero) and at_one == 0.0


# ---- rows functions


def test_route_rows():
    rows = z.geo_route_feature_rows_value([(0, 0), (2, 2)], [(3, 4), (2, 2)])
    assert rows == [(1.5, 2.0, 5.0, 0.6, 0.8), None]
    assert z.geo_clockwise_bearing_unit_vector_rows_value([(0, 0), (2, 2)], [(3, 4), (2, 2)]) == [(0.6, 0.8), None]
    assert z.geo_initial_bearing_unit_vector_rows_latlng_value([(0, 0), (0, 0)], [(0, 1), (0, 0)], "auto") == [
        (1.0, 0.0),
        None,
    ]


def test_rows_functions_of_empty_lists_still_resolve_the_backend():
    for f in (
        z.geo_route_feature_rows_value,
        z.geo_clockwise_bearing_unit_vector_rows_value,
        z.geo_initial_bearing_unit_vector_rows_latlng_value,
    ):
        assert f([], []) == []
        with pytest.raises(ValueError, match=UNKNOWN_BACKEND):
            f([], [], "nope")
    assert z.geo_local_frame_feature_rows_value([], (0, 0), (1, 0)) == []
    with pytest.raises(ValueError, match=UNKNOWN_BACKEND):
        z.geo_local_frame_feature_rows_value([], (0, 0), (1, 0), "nope")


ROUTE_ROW_FUNCTIONS = [
    z.geo_route_feature_rows_value,
    z.geo_clockwise_bearing_unit_vector_rows_value,
    z.geo_initial_bearing_unit_vector_rows_latlng_value,
]


@pytest.mark.parametrize("f", ROUTE_ROW_FUNCTIONS)
@pytest.mark.parametrize(
    "origins, destinations, message",
    [
        ([(0, 0)], [], "origins and destinations must have the same number of rows"),
        ([(0, math.nan)], [(1, 1), (2, 2)], "origins and destinations must have the same number of rows"),
        ([(0, math.nan)], [(1, 1)], "origins and destinations must be finite"),
        ([(0, 0)], [(math.inf, 1)], "origins and destinations must be finite"),
    ],
)
def test_route_rows_errors_come_in_check_order(f, origins, destinations, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        f(origins, destinations, "nope")


def test_anchor_rows_refuse_non_finite_coordinates_before_the_backend():
    with pytest.raises(ValueError, match="^points and anchors must be finite$"):
        z.geo_radial_anchor_distance_rows_value([(0, 0)], [(math.nan, 1)], "nope")
    with pytest.raises(ValueError, match=UNKNOWN_BACKEND):
        z.geo_radial_anchor_distances_value(0, 0, [(1, 1)], "nope")


@pytest.mark.parametrize(
    "points, origin, axis, message",
    [
        ([(math.nan, 0)], (0, 0), (0, 0), "axis must have finite nonzero length"),
        ([(0, 0)], (0, 0), (math.nan, 1), "axis must have finite nonzero length"),
        ([(0, 0)], (0, 0), (1e200, 1e200), "axis must have finite nonzero length"),
        ([(math.nan, 0)], (0, 0), (1, 0), "points, origin, and axis must be finite"),
        ([(0, 0)], (math.inf, 0), (1, 0), "points, origin, and axis must be finite"),
    ],
)
def test_local_frame_rows_errors(points, origin, axis, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        z.geo_local_frame_feature_rows_value(points, origin, axis, "nope")


def test_local_frame_rows():
    assert z.geo_local_frame_feature_rows_value([(1, 3), (0, 1)], (1, 1), (0, 2)) == [(2.0, 0.0), (0.0, 1.0)]


# ---- calling shape


def test_pairs_must_be_tuples_of_two_numbers():
    with pytest.raises(TypeError, match="^argument 'origins': "):
        z.geo_route_feature_rows_value([[0, 0]], [(1, 1)])
    with pytest.raises(TypeError, match="^argument 'origin': "):
        z.geo_local_frame_feature_rows_value([], [0, 0], (1, 0))
    with pytest.raises(TypeError, match="^argument 'points': "):
        z.geo_radial_anchor_distance_rows_value(np.zeros((2, 2)), [(1, 1)])
    with pytest.raises(TypeError, match="^argument 'anchors': a str cannot be taken as a list$"):
        z.geo_radial_anchor_distances_value(0, 0, "ab")
    with pytest.raises(TypeError, match="^argument 'anchors': "):
        z.geo_radial_anchor_distances_value(0, 0, [(1, "x")])


@pytest.mark.parametrize("bad", [(1.0,), (1.0, 2.0, 3.0)])
def test_a_tuple_of_the_wrong_length_is_a_value_error_without_prefix(bad):
    expected = f"^expected tuple of length 2, but got tuple of length {len(bad)}$"
    with pytest.raises(ValueError, match=expected):
        z.geo_route_feature_rows_value([bad], [(1, 1)])
    with pytest.raises(ValueError, match=expected):
        z.geo_local_frame_feature_rows_value([], (0, 0), bad)


def test_backend_none_and_text_coordinates_are_type_errors():
    with pytest.raises(TypeError, match="^argument 'backend': "):
        z.geo_route_feature_rows_value([], [], None)
    with pytest.raises(TypeError, match="^argument 'backend': "):
        z.geo_radial_anchor_distances_value(0, 0, [], None)
    with pytest.raises(TypeError, match="^argument 'point_x': "):
        z.geo_radial_anchor_distances_value("0", 0, [])
    with pytest.raises(OverflowError):
        z.geo_route_feature_vector_value(10**400, 0, 0, 0)


def test_keywords_and_tuple_subclasses_are_accepted():
    from collections import namedtuple

    P = namedtuple("P", "x y")
    assert z.geo_route_feature_rows_value(destinations=[P(3, 4)], origins=(P(0, 0),), backend="CPU") == [
        (1.5, 2.0, 5.0, 0.6, 0.8)
    ]


# ---- agreement with NumPy on random points


@pytest.fixture(scope="module")
def cloud():
    rng = np.random.default_rng(7)
    origins = rng.uniform(-100, 100, size=(5000, 2))
    destinations = rng.uniform(-100, 100, size=(5000, 2))
    anchors = rng.uniform(-100, 100, size=(4, 2))
    return origins, destinations, anchors


def as_points(a):
    return [tuple(map(float, p)) for p in a]


def numpy_routes(o, d):
    delta = d - o
    length = np.sqrt(delta[:, 1] ** 2 + delta[:, 0] ** 2)
    mid = (o + d) * 0.5
    return np.column_stack([mid, length, delta / length[:, None]])


def numpy_distances(p, a):
    dy = p[:, None, 1] - a[None, :, 1]
    dx = p[:, None, 0] - a[None, :, 0]
    return np.sqrt(dy * dy + dx * dx)


def numpy_local_frame(p, origin, axis):
    u = np.asarray(axis) / math.sqrt(axis[1] ** 2 + axis[0] ** 2)
    d = p - np.asarray(origin)
    return np.column_stack([d[:, 0] * u[0] + d[:, 1] * u[1], d[:, 1] * u[0] - d[:, 0] * u[1]])


def test_rows_match_numpy_exactly_on_cpu(cloud):
    o, d, a = cloud
    routes = np.array(z.geo_route_feature_rows_value(as_points(o), as_points(d)))
    np.testing.assert_array_equal(routes, numpy_routes(o, d))
    bearings = np.array(z.geo_clockwise_bearing_unit_vector_rows_value(as_points(o), as_points(d)))
    np.testing.assert_array_equal(bearings, numpy_routes(o, d)[:, 3:])
    distances = np.array(z.geo_radial_anchor_distance_rows_value(as_points(o), as_points(a)))
    np.testing.assert_array_equal(distances, numpy_distances(o, a))
    frame = np.array(z.geo_local_frame_feature_rows_value(as_points(o), (3.0, -2.0), (1.5, 2.5)))
    np.testing.assert_array_equal(frame, numpy_local_frame(o, (3.0, -2.0), (1.5, 2.5)))


def test_rbf_rows_match_numpy_within_one_ulp(cloud):
    o, _, a = cloud
    ls = 60.0
    got = np.array(z.geo_rbf_anchor_feature_rows_value(as_points(o), as_points(a), ls))
    d = numpy_distances(o, a)
    expected = np.exp((d * -0.5 * d) / (ls * ls))
    assert np.all(np.abs(got - expected) <= np.spacing(expected))
    single = z.geo_rbf_anchor_features_value(float(o[0, 0]), float(o[0, 1]), as_points(a), ls)
    assert single == got[0].tolist()


def test_rows_on_metal_agree_to_single_precision(cloud):
    o, d, a = cloud
    routes = np.array(z.geo_route_feature_rows_value(as_points(o), as_points(d), "metal"))
    np.testing.assert_allclose(routes, numpy_routes(o, d), rtol=1e-5, atol=2e-3)
    assert not np.array_equal(routes, numpy_routes(o, d))  # computed in single precision
    distances = np.array(z.geo_radial_anchor_distance_rows_value(as_points(o), as_points(a), "metal"))
    np.testing.assert_allclose(distances, numpy_distances(o, a), rtol=1e-5, atol=2e-3)
    frame = np.array(z.geo_local_frame_feature_rows_value(as_points(o), (3.0, -2.0), (1.5, 2.5), "metal"))
    np.testing.assert_allclose(frame, numpy_local_frame(o, (3.0, -2.0), (1.5, 2.5)), rtol=1e-5, atol=2e-3)


def test_below_the_thresholds_metal_gives_the_cpu_values(cloud):
    o, d, a = cloud
    small_o, small_d = as_points(o[:1023]), as_points(d[:1023])
    assert z.geo_route_feature_rows_value(small_o, small_d, "metal") == z.geo_route_feature_rows_value(small_o, small_d)
    assert z.geo_local_frame_feature_rows_value(small_o, (0.0, 0.0), (1.0, 1.0), "metal") == (
        z.geo_local_frame_feature_rows_value(small_o, (0.0, 0.0), (1.0, 1.0))
    )
    four = as_points(o[:4095])
    assert z.geo_radial_anchor_distance_rows_value(four, as_points(a), "metal") == (
        z.geo_radial_anchor_distance_rows_value(four, as_points(a))
    )


def test_single_point_distances_use_metal_from_16384_anchors(cloud):
    rng = np.random.default_rng(3)
    anchors = rng.uniform(-100, 100, size=(16384, 2))
    cpu = np.array(z.geo_radial_anchor_distances_value(1.5, -2.5, as_points(anchors)))
    metal = np.array(z.geo_radial_anchor_distances_value(1.5, -2.5, as_points(anchors), "metal"))
    np.testing.assert_array_equal(cpu, numpy_distances(np.array([[1.5, -2.5]]), anchors)[0])
    np.testing.assert_allclose(metal, cpu, rtol=1e-5, atol=2e-3)
    assert not np.array_equal(metal, cpu)


def test_initial_bearing_rows_stay_exact_with_auto(cloud):
    o, d, _ = cloud
    lat_o = np.column_stack([o[:, 0] * 0.8, o[:, 1]])
    lat_d = np.column_stack([d[:, 0] * 0.8, d[:, 1]])
    cpu = z.geo_initial_bearing_unit_vector_rows_latlng_value(as_points(lat_o), as_points(lat_d))
    assert z.geo_initial_bearing_unit_vector_rows_latlng_value(as_points(lat_o), as_points(lat_d), "auto") == cpu
    assert cpu[17] == z.geo_initial_bearing_unit_vector_latlng_value(*lat_o[17], *lat_d[17])
