"""Module calls whose input-sized sorts and loops look for Ctrl-C, timed on two builds side by side.

    python bench/bench_checked_sort_calls.py BEFORE_PYTHONPATH AFTER_PYTHONPATH [rounds]

Each round runs every case once per build, alternating, each in a fresh interpreter; the medians are
printed with their ratio (after / before)."""
import os
import statistics
import subprocess
import sys

PRELUDE = """
import datetime, json, time
import numpy as np
import zandrel._native as z
rng = np.random.default_rng(0)
META = ("sha256:abc", "EPSG:3857", "v1", {})
"""

CASES = {
    "split conformal, 10M residuals": (
        "a, p = rng.normal(size=(2, 10_000_000))",
        "z.prob_split_conformal_residual_quantile_value(a, p, 0.1, 1, 1, 2, 2)"),
    "weighted conformal, 5M residuals": (
        "a, p = rng.normal(size=(2, 5_000_000))\nw = rng.uniform(0.1, 2.0, 5_000_000)",
        "z.prob_weighted_conformal_residual_quantile_value(a, p, w, 0.1, 1, 1, 2, 2)"),
    "spatial block cv, 2M coordinates": (
        "c = z.CoordinateMatrix(rng.integers(0, 1000, 2_000_000) / 2.0, rng.normal(size=2_000_000))",
        "z.geo_spatial_block_cv(c, 5, *META)"),
    "spatial-temporal split, 2M rows": (
        "n = 2_016_000\nc = z.CoordinateMatrix(rng.normal(size=n), rng.normal(size=n))\n"
        "ti = z.TimeIndex([f'2024-02-{d:02d}' for d in range(1, 29)] * (n // 28))",
        "z.geo_spatial_temporal_blocked_split(c, ti, 5, n // 2, n // 4, *META)"),
    "categorical, 1M rows of 1000 values": (
        "rows = [[f'c{k}'] for k in rng.integers(0, 1000, 1_000_000)]\ny = rng.normal(size=1_000_000)\n"
        "s = json.dumps({'names': ['c'], 'kinds': ['Categorical']})",
        "z.categorical_fit_transform(rows, y, s)"),
    "categorical, 1M distinct values": (
        "rows = [[f'id-{k}'] for k in rng.permutation(1_000_000)]\ny = rng.normal(size=1_000_000)\n"
        "s = json.dumps({'names': ['c'], 'kinds': ['Categorical']})",
        "z.categorical_fit_transform(rows, y, s)"),
    "semivariogram, 5M sparse bins": (
        "c = rng.uniform(-1, 1, (3000, 2))\nv = np.ascontiguousarray(c[:, 0])",
        "z.geostats_empirical_semivariogram_value(c, v, 5_000_000)"),
    "nearest-neighbour GP tree fit, 300K points": (
        "pts = rng.uniform(0, 100, (300_000, 2))\nm = z.NearestNeighborGPRegressor(brute_force_threshold=0)",
        "m.fit(pts, np.ascontiguousarray(pts[:, 0]))"),
    "forecast frame of 400K shuffled rows": (
        "s = datetime.datetime(2023, 1, 1)\n"
        "rows = [(f's{k}', (s + datetime.timedelta(hours=h)).isoformat(), float(h % 13)) for k in range(40)"
        " for h in range(10_000)]\nrows = [rows[i] for i in rng.permutation(len(rows))]",
        "z.ForecastFrame(rows, 'H')"),
}


def run(path, setup, call):
    code = PRELUDE + setup + "\nt = time.perf_counter()\n" + call + "\nprint(time.perf_counter() - t)\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=path))
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return float(done.stdout.strip().splitlines()[-1])


def main():
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    for name, (setup, call) in CASES.items():
        times = {before: [], after: []}
        for _ in range(rounds):
            for path in (before, after):
                times[path].append(run(path, setup, call))
        b, a = statistics.median(times[before]), statistics.median(times[after])
        print(f"{name:44s} before {b:7.3f} s   after {a:7.3f} s   ratio {a / b:5.2f}", flush=True)


if __name__ == "__main__":
    main()
