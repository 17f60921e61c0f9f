"""Ordinary kriging, 2,000 observations to 10,000 targets, every observation a neighbour: zandrel's CPU path
against a plain NumPy/SciPy solve of the same bordered system, through the shared harness (the Python function
and NumPy interleaved, medians, ratio zandrel / NumPy; zandrel's pool takes its size from the pinned cores and
BLAS gets the same count). Run after `make build`:

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_kriging.py --cores 4-7 --threads 4
        [--observations 2000] [--targets 10000]

Two zandrel timings: the core call alone, through a small C++ driver linked against build/libzandrel_core.a (built
here on first use), and the Python function `utility_ordinary_kriging_predict` end to end, which also converts the
arguments and builds one list of 2,000 weights per target.

On the 8-core development machine (Zen 1, AVX2 with FMA; OpenBLAS's Haswell kernels behind NumPy), shared
with other jobs while measuring: pinned to two cores, the Python function took 3.5-4.6 s against NumPy/SciPy's
4.6-7.1 s in the same runs (ratio 0.6-1.0); on all eight cores 3.0-3.8 s against 7.2-8.6 s.
bench_python_data_path.py times the function and NumPy side by side. The substitutions run near the
processor's multiply-add rate; the factorisation gives the plain elimination's factors bit for bit.
"""
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import scipy.linalg
from scipy.spatial.distance import cdist

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
DRIVER = os.path.join(BUILD, "kriging_bench")


def build_driver():
    library = os.path.join(BUILD, "libzandrel_core.a")
    if not os.path.exists(library):
        sys.exit("build/libzandrel_core.a is missing: run `make build` first")
    source = os.path.join(ROOT, "bench", "kriging_bench.cpp")
    if os.path.exists(DRIVER) and os.path.getmtime(DRIVER) >= max(os.path.getmtime(source), os.path.getmtime(library)):
        return
    libraries = [library] + [os.path.join(BUILD, f"libzandrel_{name}.a") for name in ("accelerator", "json")]
    subprocess.run(["g++", "-std=c++20", "-O2", "-I", os.path.join(ROOT, "src"), source,
                    *[path for path in libraries if os.path.exists(path)], "-ltbb", "-lpthread", "-o", DRIVER],
                   check=True)


def numpy_kriging(obs, targets, range_, nugget):
    n = len(obs)
    gamma = nugget + (1.0 - np.exp(-cdist(obs[:, :2], obs[:, :2]) / range_))
    np.fill_diagonal(gamma, 0.0)
    a = np.zeros((n + 1, n + 1))
    a[:n, :n] = gamma
    a[:n, n] = 1.0
    a[n, :n] = 1.0
    factors = scipy.linalg.lu_factor(a)
    b = np.empty((n + 1, len(targets)))
    b[:n] = nugget + (1.0 - np.exp(-cdist(obs[:, :2], targets) / range_))
    b[n] = 1.0
    x = scipy.linalg.lu_solve(factors, b)
    return obs[:, 2] @ x[:n], np.maximum((x * b).sum(axis=0), 0.0)


def main():
    parser = harness.arguments(__doc__, repeat=3)
    parser.add_argument("--observations", type=int, default=2000)
    parser.add_argument("--targets", type=int, default=10000)
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    build_driver()

    rng = np.random.default_rng(20240601)
    xy = rng.uniform(0.0, 1000.0, size=(args.observations, 2))
    values = np.sin(xy[:, 0] / 150.0) + np.cos(xy[:, 1] / 90.0) + rng.normal(0.0, 0.1, args.observations)
    obs = np.column_stack([xy, values])
    targets = rng.uniform(0.0, 1000.0, size=(args.targets, 2))
    range_, nugget = 200.0, 0.01

    with tempfile.TemporaryDirectory() as folder:
        obs_path, target_path, out_path = (os.path.join(folder, name) for name in ("obs", "targets", "out"))
        obs.astype(np.float64).tofile(obs_path)
        targets.astype(np.float64).tofile(target_path)
        ours = statistics.median(
            float(subprocess.run([DRIVER, obs_path, target_path, out_path, str(range_), str(nugget)], check=True,
                                 capture_output=True, text=True).stdout) for _ in range(args.repeat))
        result = np.fromfile(out_path).reshape(-1, 2)

    from zandrel import _native

    obs_rows = [tuple(map(float, row)) for row in obs]
    target_rows = [tuple(map(float, row)) for row in targets]
    with harness.threads(args.threads[0]):
        timings = harness.interleaved(
            {"zandrel": lambda: np.array([row[2] for row in _native.utility_ordinary_kriging_predict(
                obs_rows, target_rows, range=range_, nugget=nugget)]),
             "NumPy/SciPy": lambda: numpy_kriging(obs, targets, range_, nugget)}, args.repeat, warmup=False)
    python_estimates = timings["zandrel"][2]
    estimate, variance = timings["NumPy/SciPy"][2]
    theirs = timings["NumPy/SciPy"][0]
    print(f"observations {args.observations}, targets {args.targets}, {args.threads[0]} thread(s)")
    print(f"core call (C++ driver, median): zandrel {ours:.3f} s, ratio zandrel / NumPy/SciPy {ours / theirs:.2f}; "
          f"max |estimate difference| {np.max(np.abs(result[:, 0] - estimate)):.3e}, "
          f"max |variance difference| {np.max(np.abs(result[:, 1] - variance)):.3e}")
    harness.report("Python function", timings, "NumPy/SciPy",
                   accuracy=f"max |estimate difference| {np.max(np.abs(python_estimates - estimate)):.3e}")


if __name__ == "__main__":
    main()
