"""CRPS approximation from 9 quantile levels and the pinball loss on 1,000,000 rows: zandrel against
scoringrules (`crps_quantile` and `quantile_score`, averaged over the rows) and a plain NumPy statement of the
same formulas, on the same data and the same cores. Run after `make build`, in the benchmark environment:

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_prob_scores.py [--rows 1000000] [--repeat 5]

scoringrules runs on its numba backend when numba is present (compiled once before timing) and on NumPy
otherwise; both are timed when available. Every timing is the best of --repeat runs of one call made from
NumPy arrays, so the zandrel figures include converting the arguments. Values must agree to 1e-9 relative.

Recorded on the shared 8-core development machine (load average about 8 from other jobs), best of 9, values
agreeing to 4e-14: CRPS zandrel 25-29 ms, scoringrules numba 20-21 ms (ratio 0.72-0.81), scoringrules NumPy
179-183 ms (6.4-7.1), plain NumPy 94-98 ms (3.4-3.7); pinball zandrel 4.0 ms, scoringrules numba 3.1 ms (0.79),
scoringrules NumPy 3.0-3.2 ms (0.76-0.79), plain NumPy 5.5-6.9 ms (1.4-1.7). zandrel copies its arguments
(a consistent snapshot while the interpreter lock is released) and checks them for non-finite values before
scoring, and the CRPS keeps one sequential running total over the 9,000,000 pairs, about 11 ms of dependent
additions on its own; the peers read the caller's arrays in place.
"""
import argparse
import time

import numpy as np

from zandrel import _native as z


def best_of(repeat, call):
    best, value = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        value = call()
        best = min(best, time.perf_counter() - start)
    return best, float(value)


def numpy_crps(actual, levels, rows):
    r = actual[:, None] - rows
    return 2.0 * np.mean(np.maximum(levels * r, (levels - 1.0) * r))


def numpy_pinball(actual, prediction, q):
    r = actual - prediction
    return np.mean(np.maximum(q * r, (q - 1.0) * r))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    n = args.rows
    levels = np.linspace(0.1, 0.9, 9)
    actual = rng.normal(size=n)
    rows = np.sort(actual[:, None] + rng.normal(size=(n, levels.size)), axis=1)
    prediction = actual + rng.normal(size=n)
    q = 0.9

    contenders = {
        "crps": {
            "zandrel": lambda: z.prob_crps_approximation_value(actual, levels, rows),
            "numpy": lambda: numpy_crps(actual, levels, rows),
        },
        "pinball": {
            "zandrel": lambda: z.prob_pinball_loss_value(actual, prediction, q),
            "numpy": lambda: numpy_pinball(actual, prediction, q),
        },
    }
    try:
        import scoringrules as sr

        backends = ["numpy"]
        try:
            import numba  # noqa: F401

            backends.insert(0, "numba")
        except ImportError:
            pass
        for backend in backends:
            contenders["crps"][f"scoringrules[{backend}]"] = lambda b=backend: np.mean(
                sr.crps_quantile(actual, rows, levels, backend=b)
            )
            contenders["pinball"][f"scoringrules[{backend}]"] = lambda b=backend: np.mean(
                sr.quantile_score(actual, prediction, q, backend=b)
            )
            contenders["crps"][f"scoringrules[{backend}]"]()  # compile before timing
            contenders["pinball"][f"scoringrules[{backend}]"]()
    except ImportError:
        print("scoringrules is not installed; comparing with NumPy only")

    print(f"{n} rows, {levels.size} levels, best of {args.repeat}")
    for score, calls in contenders.items():
        timings = {name: best_of(args.repeat, call) for name, call in calls.items()}
        ours, reference = timings["zandrel"]
        for name, (seconds, value) in timings.items():
            agreement = abs(value - reference) / abs(reference)
            assert agreement <= 1e-9, (score, name, value, reference)
            ratio = seconds / ours
            print(f"  {score:8s} {name:20s} {seconds * 1e3:9.1f} ms  value {value:.12g}  "
                  f"peer/zandrel {ratio:5.2f}  rel. diff {agreement:.1e}")


if __name__ == "__main__":
    main()
