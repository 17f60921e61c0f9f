"""CRPS approximation from 9 quantile levels and the pinball loss on 1,000,000 rows: zandrel against
scoringrules (`crps_quantile` and `quantile_score`, averaged over the rows; numba backend when numba is
installed, compiled before timing, and its NumPy backend) and a plain NumPy statement of the same formulas, on
the same data and cores. Every call starts from NumPy arrays, so zandrel's figures include reading the
arguments. Values must agree to 1e-9 relative. zandrel's pool takes its size from the pinned cores; numba and
BLAS get the same count.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_prob_scores.py --cores 4-7 --threads 4 [--rows 1000000]

scoringrules' numba kernels are parallel over rows (its NumPy backend is not); the CRPS it returns per row is
averaged with numpy.mean, a pairwise sum, while zandrel keeps one running total in row-then-level order.
"""
import numpy as np

import harness
from zandrel import _native as z


def numpy_crps(actual, levels, rows):
    r = actual[:, None] - rows
    return 2.0 * np.mean(np.maximum(levels * r, (levels - 1.0) * r))


def numpy_pinball(actual, prediction, q):
    r = actual - prediction
    return np.mean(np.maximum(q * r, (q - 1.0) * r))


def main():
    parser = harness.arguments(__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    rng = np.random.default_rng(0)
    n = args.rows
    levels = np.linspace(0.1, 0.9, 9)
    actual = rng.normal(size=n)
    rows = np.sort(actual[:, None] + rng.normal(size=(n, levels.size)), axis=1)
    prediction = actual + rng.normal(size=n)
    q = 0.9

    contenders = {
        "crps": {"zandrel": lambda: z.prob_crps_approximation_value(actual, levels, rows),
                 "numpy": lambda: numpy_crps(actual, levels, rows)},
        "pinball": {"zandrel": lambda: z.prob_pinball_loss_value(actual, prediction, q),
                    "numpy": lambda: numpy_pinball(actual, prediction, q)},
    }
    try:
        import scoringrules as sr

        backends = ["numpy"]
        try:
            import numba  # noqa: F401

            backends.insert(0, "numba")
        except ImportError:
            print("numba is not installed: scoringrules runs on NumPy only")
        for backend in backends:
            contenders["crps"][f"scoringrules[{backend}]"] = lambda b=backend: np.mean(
                sr.crps_quantile(actual, rows, levels, backend=b))
            contenders["pinball"][f"scoringrules[{backend}]"] = lambda b=backend: np.mean(
                sr.quantile_score(actual, prediction, q, backend=b))
    except ImportError:
        print("scoringrules is not installed; comparing with NumPy only")

    threads = args.threads[0]
    print(f"{n} rows, {levels.size} levels, {threads} thread(s)")
    for score, calls in contenders.items():
        with harness.threads(threads):
            timings = harness.interleaved(calls, args.repeat)
        reference = float(timings["zandrel"][2])
        worst = max(abs(float(t[2]) - reference) / abs(reference) for t in timings.values())
        assert worst <= 1e-9, (score, worst)
        harness.report(f"{score:8s} t{threads}", timings, [name for name in calls if name != "zandrel"],
                       accuracy=f"value {reference:.12g}, largest rel. diff {worst:.1e}")


if __name__ == "__main__":
    main()
