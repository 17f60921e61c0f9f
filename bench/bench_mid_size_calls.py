"""Mid-size calls under two builds: predictions of 300 to 20,000 rows on 1, 4 and the default thread count, a
small kriging call and a short theta fit, where a fixed cost per call shows. Each repeat times every call under
each build in a fresh interpreter pinned to the same cores (the median of many calls inside it), alternating
which build goes first; the table gives the medians over repeats and the ratio new / old, and the outputs of the
two builds must be equal (the script exits non-zero otherwise).

    python3 bench/bench_mid_size_calls.py --old /path/to/old/python --new python [--cores 0-3] [--repeats 7]
"""
import argparse
import os
import statistics
import subprocess
import sys

PRELUDE = """
import datetime, hashlib, time
import numpy as np
import zandrel._native as z

def digest(values):
    return hashlib.sha256(repr(values).encode()).hexdigest()[:16]

def timed(call, budget=0.4):
    out = call()
    times = []
    stop = time.perf_counter() + budget
    while time.perf_counter() < stop or len(times) < 25:
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2], out
"""

PREDICT = """
rng = np.random.default_rng(11)
X = rng.uniform(-1, 1, (3000, 4)); y = X[:, 0] - 2 * X[:, 1] + 0.1 * rng.normal(size=3000)
m = z.ZandrelRegressor(n_estimators=100, max_depth=6, n_threads={threads}); m.fit(X, y)
Q = rng.uniform(-1, 1, ({rows}, 4))
call = lambda: m.predict(Q)
"""

CALLS = {}
for threads in ("1", "4", "None"):
    for rows in (300, 2000, 5000, 20000):
        CALLS[f"predict {rows} rows, n_threads {threads}"] = (PREDICT.format(threads=threads, rows=rows),
                                                               "float(np.sum(out))")
CALLS["ordinary kriging, 60 observations x 20 targets"] = ("""
rng = np.random.default_rng(3)
obs = [(float(a), float(b), float(c)) for a, b, c in rng.uniform(0, 10, (60, 3))]
tg = [(float(a), float(b)) for a, b in rng.uniform(0, 10, (20, 2))]
call = lambda: z.utility_ordinary_kriging_predict(obs, tg, 3.0, 0.1)
""", "out")
CALLS["theta fit of 60 rows"] = ("""
base, day = datetime.datetime(2000, 1, 1), datetime.timedelta(days=1)
f = z.ForecastFrame([("s", (base + d * day).isoformat(), float(10 + d % 7 + 0.3 * d)) for d in range(60)], "D")
m = z.ThetaForecaster()
def call():
    m.fit(f)
    return m
""", "m.predict(5).to_json()")


def run_once(path, cores, setup, summary):
    code = PRELUDE + setup + "\nt, out = timed(call)\nprint(t, digest(" + summary + "))\n"
    result = subprocess.run(["taskset", "-c", cores, sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=path))
    if result.returncode != 0:
        sys.exit(f"{path}: {result.stderr}")
    seconds, digest = result.stdout.split()
    return float(seconds), digest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--cores", default="0-3")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    mismatch = False
    print(f"{'call':50} {'old us':>9} {'new us':>9} {'new/old':>8}")
    for name, (setup, summary) in CALLS.items():
        if args.only not in name:
            continue
        old, new, digests = [], [], set()
        for k in range(args.repeats):
            order = [("old", args.old), ("new", args.new)]
            if k % 2:
                order.reverse()
            for label, path in order:
                seconds, digest = run_once(path, args.cores, setup, summary)
                (old if label == "old" else new).append(seconds)
                digests.add(digest)
        a, b = statistics.median(old), statistics.median(new)
        flag = "" if len(digests) == 1 else "  OUTPUTS DIFFER"
        mismatch |= len(digests) != 1
        print(f"{name:50} {a * 1e6:9.1f} {b * 1e6:9.1f} {b / a:8.3f}{flag}", flush=True)
    sys.exit(1 if mismatch else 0)


if __name__ == "__main__":
    main()
