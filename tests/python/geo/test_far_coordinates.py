"""Coordinates far from the origin on the single-precision devices: projected grids sit 10^5..10^7 units out,
where the squared-distance expansion cancels in single precision unless the coordinates are taken relative to a
reference point first. Every accelerated path must agree with "cpu" to single-precision rounding of the spread,
split folds exactly; "cpu" itself is pinned by the other suites."""
import json

import numpy as np
import pytest

from zandrel import _native as z

DEVICES = ["auto", "metal", "webgpu"]
OFFSET = 1e6
SPREAD = 1e4
META = ("sha256:abc", "EPSG:3857", "v1", {"numpy": "2.0"})


def cloud(n, seed, offset=OFFSET, spread=SPREAD):
    rng = np.random.default_rng(seed)
    return offset + rng.uniform(0.0, spread, (n, 2))


def as_points(a):
    return [tuple(map(float, p)) for p in a]


def exact_distances(points, anchors):
    return np.sqrt(((points[:, None, :] - anchors[None, :, :]) ** 2).sum(axis=2))


@pytest.mark.parametrize("device", DEVICES)
def test_anchor_distance_rows(device):
    points, anchors = cloud(5000, 1), cloud(5, 2)
    expected = exact_distances(points, anchors)
    cpu = np.array(z.geo_radial_anchor_distance_rows_value(as_points(points), as_points(anchors), "cpu"))
    far = np.array(z.geo_radial_anchor_distance_rows_value(as_points(points), as_points(anchors), device))
    np.testing.assert_allclose(cpu, expected, rtol=1e-12, atol=1e-9)
    assert np.abs(far - cpu).max() <= 0.5
    rbf_cpu = np.array(z.geo_rbf_anchor_feature_rows_value(as_points(points), as_points(anchors), 3000.0, "cpu"))
    rbf_far = np.array(z.geo_rbf_anchor_feature_rows_value(as_points(points), as_points(anchors), 3000.0, device))
    assert np.abs(rbf_far - rbf_cpu).max() <= 1e-4


@pytest.mark.parametrize("device", DEVICES)
def test_single_point_anchor_distances(device):
    anchors = cloud(16384, 3)
    point = (OFFSET + 5000.0, OFFSET + 2500.0)
    cpu = np.array(z.geo_radial_anchor_distances_value(*point, as_points(anchors), "cpu"))
    far = np.array(z.geo_radial_anchor_distances_value(*point, as_points(anchors), device))
    np.testing.assert_allclose(cpu, exact_distances(np.array([point]), anchors)[0], rtol=1e-12)
    assert np.abs(far - cpu).max() <= 0.5


@pytest.mark.parametrize("device", DEVICES)
def test_route_features(device):
    origins, destinations = cloud(2048, 4), cloud(2048, 5)
    cpu = np.array(z.geo_route_feature_rows_value(as_points(origins), as_points(destinations), "cpu"))
    far = np.array(z.geo_route_feature_rows_value(as_points(origins), as_points(destinations), device))
    # Midpoints and lengths to single-precision rounding of the spread, unit vectors to its relative rounding.
    assert np.abs(far[:, :3] - cpu[:, :3]).max() <= 0.01
    assert np.abs(far[:, 3:] - cpu[:, 3:]).max() <= 1e-5


@pytest.mark.parametrize("device", DEVICES)
def test_local_frame_features(device):
    points = cloud(4096, 6)
    origin, axis = (OFFSET + 100.0, OFFSET - 50.0), (0.6, 0.8)
    cpu = np.array(z.geo_local_frame_feature_rows_value(as_points(points), origin, axis, "cpu"))
    far = np.array(z.geo_local_frame_feature_rows_value(as_points(points), origin, axis, device))
    d = points - np.array(origin)
    np.testing.assert_allclose(cpu[:, 0], d[:, 0] * 0.6 + d[:, 1] * 0.8, rtol=1e-12, atol=1e-9)
    assert np.abs(far - cpu).max() <= 0.01


def folds_of(manifest):
    return [(fid, list(train), list(test)) for fid, train, test in manifest.folds()]


@pytest.mark.parametrize("offset", [1e5, 1e6])
def test_buffered_split_folds_match_the_processor(offset):
    rng = np.random.default_rng(8)
    xy = offset + rng.uniform(0.0, 3000.0, (3000, 2))
    coords = z.CoordinateMatrix(xy[:, 0].tolist(), xy[:, 1].tolist())
    cpu = folds_of(z.geo_buffered_spatial_cv(coords, 5, 50.0, *META, backend="cpu"))
    for device in DEVICES:
        assert folds_of(z.geo_buffered_spatial_cv(coords, 5, 50.0, *META, backend=device)) == cpu, device


@pytest.mark.parametrize("device", DEVICES)
def test_nearest_conformal_radii(device):
    rng = np.random.default_rng(9)
    calibration, queries = cloud(200, 10), cloud(100, 11)
    actual = rng.normal(size=200)
    args = (actual.tolist(), [0.0] * 200, calibration[:, 0].tolist(), calibration[:, 1].tolist(),
            queries[:, 0].tolist(), queries[:, 1].tolist(), 5, 0.2, 1, 1, 201, 201)
    cpu = z.prob_nearest_conformal_residual_quantiles_value(*args, backend="cpu")
    assert z.prob_nearest_conformal_residual_quantiles_value(*args, backend=device) == cpu


@pytest.mark.parametrize("device", DEVICES)
def test_spillover_distances(device):
    # 130 treated and 130 control units within a few kilometres of each other: chords of ~1e-4 on the unit
    # sphere, which single precision cannot resolve without a reference point.
    rng = np.random.default_rng(12)
    lat, lon = 48.0 + rng.uniform(0, 0.05, 260), 11.0 + rng.uniform(0, 0.05, 260)
    rows = [(f"u{i}", t, float(i % 7 + t_i), i < 130, {}, float(lat[i]), float(lon[i]), None)
            for i in range(260) for t_i, t in enumerate(["t1", "t2"])]
    diagnostics = json.loads(z.geo_causal_spillover_diagnostics(rows, [], backend=device))
    phi, lam = np.radians(lat), np.radians(lon)
    v = np.stack([np.cos(phi) * np.cos(lam), np.cos(phi) * np.sin(lam), np.sin(phi)], axis=1)
    chord = np.sqrt(((v[:130, None, :] - v[None, 130:, :]) ** 2).sum(axis=2))
    km = 12742.0176 * np.arcsin(np.minimum(0.5 * chord, 1.0))
    assert diagnostics["mean_treated_control_distance"] == pytest.approx(km.mean(), abs=0.01)
    assert diagnostics["min_treated_control_distance"] == pytest.approx(km.min(), abs=0.01)
