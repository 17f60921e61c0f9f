"""One build against another on the calls a change to the pool's waits and checks could slow: the regressor,
classifier and ranker fits, a 1,000,000-row predict, the direct forecaster, theta and ETS fits over a panel and a
three-fold backtest. Each repeat runs every call once under each build, in fresh interpreters pinned to the same
cores, alternating which build goes first; medians are reported with the ratio new / old, and the outputs of
the two builds must be equal (the script exits non-zero otherwise).

    python3 bench/bench_two_builds.py --old /path/to/old/python --new python [--cores 0-3] [--repeats 5]

`--old` and `--new` are folders holding the `zandrel` package with its built module.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys

PRELUDE = """
import datetime, hashlib, sys, time
import numpy as np
import zandrel._native as z

def frame(series, length, seed=5):
    rng = np.random.default_rng(seed)
    base, day = datetime.datetime(2000, 1, 1), datetime.timedelta(days=1)
    rows = []
    for s in range(series):
        level, slope = rng.uniform(50, 300), rng.uniform(-0.1, 0.4)
        values = level + slope * np.arange(length) + 10 * np.sin(np.arange(length) * 2 * np.pi / 7) \\
            + rng.normal(0, 3, size=length)
        rows += [(f"s{s}", (base + d * day).isoformat(), float(values[d])) for d in range(length)]
    return z.ForecastFrame(rows, "D")

def regression(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, size=(rows, cols))
    return x, x[:, 0] - 2.0 * x[:, 1] + x[:, 2] ** 2 + 0.1 * rng.normal(size=rows)

def digest(values):
    return hashlib.sha256(repr(values).encode()).hexdigest()[:16]
"""

# Each: set-up code, then the timed statement (its value, `out`, is digested).
CALLS = {
    "regressor fit 200k x 10, 100 trees": (
        "x, y = regression(200_000, 10)\nm = z.ZandrelRegressor(n_estimators=100, max_depth=6)",
        "m.fit_arrays(x, y); out = list(m.predict(x[:1000]))"),
    "classifier fit 100k x 10, 50 trees": (
        "x, y = regression(100_000, 10)\nm = z.ZandrelClassifier(n_estimators=50, max_depth=6, "
        "splitters=['axis_histogram'])\nlabels = (y > 0).astype(float)",
        "m.fit_arrays(x, labels); out = [list(r) for r in m.predict_proba(x[:1000])]"),
    "ranker fit 100k x 10 in 1000 groups, 50 trees": (
        "x, y = regression(100_000, 10)\nm = z.ZandrelRanker(n_estimators=50, max_depth=6, "
        "splitters=['axis_histogram'])\nlabels = np.floor(np.clip(y + 3, 0, 5)).astype(float)",
        "m.fit(x, labels, [100] * 1000); out = list(m.predict(x[:1000]))"),
    "regressor predict 1,000,000 x 10, 500 trees": (
        "x, y = regression(20_000, 10)\nm = z.ZandrelRegressor(n_estimators=500, max_depth=8, min_samples_leaf=1)\n"
        "m.fit_arrays(x, y)\nq, _ = regression(1_000_000, 10, seed=1)",
        "p = m.predict_arrays(q); out = float(np.sum(p))"),
    "direct forecaster fit, 300 series x 365 days": (
        "f = frame(300, 365)\nm = z.ZandrelDirectForecaster(fit_horizon=14)",
        "m.fit(f); out = m.predict(14).to_json()"),
    "theta fit, 300 series x 365 days": (
        "f = frame(300, 365)\nm = z.ThetaForecaster(season_length=7)",
        "m.fit(f); out = m.predict(14).to_json()"),
    "ETS fit, 300 series x 365 days": (
        "f = frame(300, 365)\nm = z.ETSForecaster(alpha=0.3, beta=0.02, gamma=0.3, season_length=7)",
        "m.fit(f); out = m.predict(14).to_json()"),
    "three-fold theta backtest, 300 series x 365 days": (
        "f = frame(300, 365)\nb = z.RollingOriginBacktester(z.RollingOriginSplitter(14, step=14, "
        "min_train_size=323, n_splits=3))",
        "out = b.run_theta(z.ThetaForecaster(season_length=7), f).to_json()"),
}


def run_once(path, cores, setup, statement):
    code = (PRELUDE + setup + "\nt0 = time.perf_counter()\n" + statement +
            "\nt1 = time.perf_counter()\nprint(t1 - t0, digest(out))\n")
    result = subprocess.run(["taskset", "-c", cores, sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=path))
    if result.returncode != 0:
        raise SystemExit(result.stderr)
    seconds, out = result.stdout.split()
    return float(seconds), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--cores", default="0-3")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default=None, help="run the calls whose name contains this text")
    args = parser.parse_args()
    same = True
    print(f"{'call':52s} {'old s':>8s} {'new s':>8s} {'new/old':>8s}")
    for name, (setup, statement) in CALLS.items():
        if args.only and args.only not in name:
            continue
        times = {"old": [], "new": []}
        digests = {"old": set(), "new": set()}
        for r in range(args.repeats):
            order = ("old", "new") if r % 2 == 0 else ("new", "old")
            for build in order:
                seconds, out = run_once(getattr(args, build), args.cores, setup, statement)
                times[build].append(seconds)
                digests[build].add(out)
        old, new = statistics.median(times["old"]), statistics.median(times["new"])
        equal = digests["old"] == digests["new"] and len(digests["new"]) == 1
        same &= equal
        print(f"{name:52s} {old:8.3f} {new:8.3f} {new / old:8.3f}{'' if equal else '  OUTPUTS DIFFER'}",
              flush=True)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
