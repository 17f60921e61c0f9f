"""The Python data path of two module functions against NumPy producing the same result, measured side by side.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_python_data_path.py [--repeat 7] [--skip-kriging]
        [--threads N]

- `accelerator_dense_layer_value` on 100k x 64 float32 NumPy features by a 64 x 64 layer, against
  `(x @ w + b).tolist()` (the same list of row lists).
- `utility_ordinary_kriging_predict` with 2,000 observations and 10,000 targets (every observation a
  neighbour), against a NumPy/SciPy LU solve of the same bordered system (no list result on that side).

Both sides run on the same cores. `--threads N` pins the process to the first N of its allowed cores before
NumPy loads, as `taskset -c 0,1` does from outside: OpenBLAS sizes its pool from the allowed cores (the
header line shows the count it took), and zandrel's pool, sized by the online processor count, shares
those cores.

Runs alternate between the two sides; the medians and their ratio are printed. On a shared machine the load
of other processes moves single runs a lot, so compare medians of one run only.
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

# Before NumPy loads: OpenBLAS sizes its pool once, when it starts.
if "--threads" in sys.argv[:-1]:
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(sys.argv[sys.argv.index("--threads") + 1])])

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, HERE)
from bench_kriging import numpy_kriging  # noqa: E402
from zandrel import _native  # noqa: E402


def openblas_threads():
    """The thread count of the OpenBLAS NumPy loaded, or None when it cannot be asked."""
    for path in sorted({line.split()[-1] for line in open("/proc/self/maps") if "openblas" in line.lower()}):
        library = ctypes.CDLL(path)
        for name in ("scipy_openblas_get_num_threads64_", "openblas_get_num_threads64_",
                     "openblas_get_num_threads"):
            if hasattr(library, name):
                return getattr(library, name)()
    return None


def timed(job):
    start = time.perf_counter()
    result = job()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def side_by_side(name, ours, theirs, repeat):
    mine, peer = [], []
    for _ in range(repeat):
        mine.append(timed(ours))
        peer.append(timed(theirs))
    a, b = statistics.median(mine), statistics.median(peer)
    print(f"{name:38s} zandrel {a * 1e3:9.1f} ms   numpy {b * 1e3:9.1f} ms   ratio {a / b:5.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--skip-kriging", action="store_true")
    parser.add_argument("--threads", type=int, help="cores for both sides (pins the process)")
    args = parser.parse_args()
    print(f"cpus {os.cpu_count()}, allowed {len(os.sched_getaffinity(0))}, OpenBLAS threads "
          f"{openblas_threads()}, load average {os.getloadavg()[0]:.1f}")

    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, (100_000, 64)).astype(np.float32)
    w = rng.uniform(-1, 1, (64, 64)).astype(np.float32)
    b = rng.uniform(-1, 1, 64).astype(np.float32)
    flat_w = w.ravel()
    side_by_side("dense layer, NumPy features", lambda: _native.accelerator_dense_layer_value(x, flat_w, b),
                 lambda: (x @ w + b).tolist(), args.repeat)
    rows = x.tolist()
    side_by_side("dense layer, list features", lambda: _native.accelerator_dense_layer_value(rows, flat_w, b),
                 lambda: (np.asarray(rows, dtype=np.float32) @ w + b).tolist(), args.repeat)

    if args.skip_kriging:
        return
    xy = rng.uniform(0.0, 1000.0, size=(2000, 2))
    values = np.sin(xy[:, 0] / 150.0) + np.cos(xy[:, 1] / 90.0) + rng.normal(0.0, 0.1, 2000)
    obs = np.column_stack([xy, values])
    targets = rng.uniform(0.0, 1000.0, size=(10_000, 2))
    obs_rows = [tuple(map(float, row)) for row in obs]
    target_rows = [tuple(map(float, row)) for row in targets]
    range_, nugget = 200.0, 0.01
    got = _native.utility_ordinary_kriging_predict(obs_rows, target_rows, range=range_, nugget=nugget)
    estimate, _ = numpy_kriging(obs, targets, range_, nugget)
    print(f"kriging max |estimate difference| {np.max(np.abs(np.array([r[2] for r in got]) - estimate)):.3e}")
    del got
    side_by_side("kriging 2,000 -> 10,000",
                 lambda: _native.utility_ordinary_kriging_predict(obs_rows, target_rows, range=range_,
                                                                  nugget=nugget),
                 lambda: numpy_kriging(obs, targets, range_, nugget), max(3, args.repeat // 2))


if __name__ == "__main__":
    main()
