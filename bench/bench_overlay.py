"""weighted_overlay against shapely's STRtree point-in-polygon join plus NumPy scoring.

Both sides start from the same Python dicts (GeoJSON-like points and zones, a weight per property) and end with
one Python dict per point (id, zone, rounded score, rank), so the payload handling is part of the work on both
sides. Zones are 500 jittered quadrilaterals tiling a 25 x 20 degree-scaled grid, points 100,000 uniform draws
inside it; scores use the gaussian kernel around an origin with a given bandwidth. Repeats are interleaved and
medians reported, with the zone assignments compared.

    taskset -c 0-3 /work/benchenv/bin/python bench/bench_overlay.py [--points 100000] [--repeats 5]
"""
import argparse
import statistics
import time

import numpy as np
import shapely
from shapely import STRtree

from zandrel import _native as z

WEIGHTS = {"a": 2.0, "b": -0.5, "c": 1.25}
ORIGIN = (0.3, 0.2)
BANDWIDTH = 25000.0
ALPHA = 0.8
PRECISION = 6


def make_data(n_points, seed=7):
    rng = np.random.default_rng(seed)
    nx, ny, step = 25, 20, 0.02
    # Shared, jittered grid corners: the quadrilaterals tile the area without gaps or overlaps.
    gx = np.arange(nx + 1) * step
    gy = np.arange(ny + 1) * step
    cx, cy = np.meshgrid(gx, gy, indexing="ij")
    inner = (slice(1, -1), slice(1, -1))
    cx[inner] += rng.uniform(-0.3, 0.3, cx[inner].shape) * step
    cy[inner] += rng.uniform(-0.3, 0.3, cy[inner].shape) * step
    zones = []
    for i in range(nx):
        for j in range(ny):
            ring = [[cx[i, j], cy[i, j]], [cx[i + 1, j], cy[i + 1, j]], [cx[i + 1, j + 1], cy[i + 1, j + 1]],
                    [cx[i, j + 1], cy[i, j + 1]], [cx[i, j], cy[i, j]]]
            zones.append({"id": f"z{i:02d}_{j:02d}", "velmorph": {"type": "Polygon", "coordinates": [ring]},
                          "properties": {"priority": float(rng.uniform(0.5, 2.0))}})
    xs = rng.uniform(0, nx * step, n_points)
    ys = rng.uniform(0, ny * step, n_points)
    props = rng.normal(size=(n_points, 3))
    points = [{"id": f"p{k:06d}", "velmorph": {"type": "Point", "coordinates": [float(xs[k]), float(ys[k])]},
               "properties": {"a": float(props[k, 0]), "b": float(props[k, 1]), "c": float(props[k, 2])}}
              for k in range(n_points)]
    return {"type": "FeatureCollection", "features": points}, {"type": "FeatureCollection", "features": zones}


def run_zandrel(points, zones):
    return z.weighted_overlay(points, zones, WEIGHTS, origin=ORIGIN, kernel="gaussian", bandwidth_meters=BANDWIDTH,
                              distance_alpha=ALPHA, precision=PRECISION)["features"]


def haversine(lat1, lon1, lat2, lon2):
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) * 0.5) ** 2 + np.cos(p2) * np.cos(p1) * np.sin((np.radians(lon2) - np.radians(lon1)) * 0.5) ** 2
    return np.arcsin(np.sqrt(a)) * 12742.0 * 1000.0


def run_peer(points, zones):
    features = points["features"]
    ids = [f["id"] for f in features]
    xy = np.array([f["velmorph"]["coordinates"][:2] for f in features])
    names = sorted(WEIGHTS)
    props = np.array([[f["properties"].get(k, 0.0) for k in names] for f in features])
    zone_features = zones["features"]
    polygons = shapely.polygons([zf["velmorph"]["coordinates"][0] for zf in zone_features])
    priority = np.array([zf["properties"]["priority"] for zf in zone_features])
    tree = STRtree(polygons)
    point_idx, zone_idx = tree.query(shapely.points(xy), predicate="intersects")
    assigned = np.full(len(features), len(zone_features))
    np.minimum.at(assigned, point_idx, zone_idx)  # the first listed zone wins
    if (assigned == len(zone_features)).any():
        raise ValueError("a point belongs to no zone")
    linear = props @ np.array([WEIGHTS[k] for k in names])
    d = haversine(ORIGIN[1], ORIGIN[0], xy[:, 1], xy[:, 0])
    u = d / BANDWIDTH
    term = np.exp(u * -0.5 * u) * ALPHA
    score = np.round((1 + term) * (linear * priority[assigned]), PRECISION)
    order = np.lexsort((np.array(ids), -score))
    zone_ids = [zf["id"] for zf in zone_features]
    return [{"boost_score": float(score[k]), "id": ids[k], "rank": r + 1, "zone_id": zone_ids[assigned[k]]}
            for r, k in enumerate(order)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    points, zones = make_data(args.points)
    ours, peer = run_zandrel(points, zones), run_peer(points, zones)
    ours_zone = {r["id"]: r["zone_id"] for r in ours}
    same = sum(ours_zone[r["id"]] == r["zone_id"] for r in peer)
    worst = max(abs(a["boost_score"] - b["boost_score"]) for a, b in
                zip(sorted(ours, key=lambda r: r["id"]), sorted(peer, key=lambda r: r["id"])))
    times = {"zandrel": [], "peer": []}
    for _ in range(args.repeats):
        for name, fn in (("zandrel", run_zandrel), ("peer", run_peer)):
            start = time.perf_counter()
            fn(points, zones)
            times[name].append(time.perf_counter() - start)
    ours_t, peer_t = statistics.median(times["zandrel"]), statistics.median(times["peer"])
    print(f"points {args.points}, zones {len(zones['features'])}: same zone for {same}/{len(peer)} points, "
          f"largest score difference {worst:.3g}")
    print(f"zandrel {ours_t:.3f} s, shapely STRtree + NumPy {peer_t:.3f} s, zandrel / peer {ours_t / peer_t:.2f}")


if __name__ == "__main__":
    main()
