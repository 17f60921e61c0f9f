"""The boosters on large data against LightGBM: friedman1 rows x 50, 100 trees, depth 8, learning rate 0.1.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_booster_large.py time --cores 4-7 --threads 4
        [--rows 1000000] [--repeat 3] [--model regressor classifier] [--bins 64 255]
    PYTHONPATH=python /work/benchenv/bin/python bench/bench_booster_large.py memory [--rows 1000000]
        [--threads 2] [--repeat 2]

time: per row count, thread count and bin count, the median fit time of both libraries (runs interleaved), the
ratio zandrel / LightGBM and, for the binary classifier (histogram splits with --bins bins, labels friedman1 >
its median), the median time of predicting probabilities for the training rows and the training accuracy. The
regressor keeps its defaults (automatic histogram splits). LightGBM is given the bins, L2 penalty and minimum
leaf size that zandrel's training configuration reports, so both sides bin alike.

memory: every fit runs in a fresh process of its own on the same seeded input; the figure is the peak resident
size during the fit minus the resident size once the input array is built (the peak is reset through
/proc/self/clear_refs just before the fit).
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import harness  # noqa: E402  (puts python/ and bench/ on the path)
from booster_peer import fitted_settings, friedman1, lightgbm_params  # noqa: E402

TREES, DEPTH, RATE = 100, 8, 0.1


def ours(kind, threads, bins=64):
    from zandrel import _native

    if kind == "regressor":
        return _native.ZandrelRegressor(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH, n_threads=threads)
    return _native.ZandrelClassifier(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH, n_threads=threads,
                                     splitters=[f"axis_histogram:{bins}"])


def peer_params(kind, threads, bins=64, x=None, y=None):
    """LightGBM's settings read back from a fit of the same zandrel configuration (on the timed data when
    given: the regressor picks its split search by the data)."""
    if x is None:
        x, y = data(kind, 2000)
    model = ours(kind, threads, bins)
    model.fit_arrays(x, y)
    return lightgbm_params(fitted_settings(model), "regression" if kind == "regressor" else "binary", DEPTH, RATE,
                           threads)


def data(kind, rows):
    x, y = friedman1(rows, 50, seed=1)
    if kind == "classifier":
        y = (y > np.median(y)).astype(np.float64)
    return x, y


def fit_ours(kind, threads, x, y, bins=64):
    model = ours(kind, threads, bins)
    model.fit_arrays(x, y)
    return model


def fit_peer(kind, threads, x, y, params=None):
    import lightgbm as lgb

    params = params or peer_params(kind, threads)
    return lgb.train(params, lgb.Dataset(x, y, params=params), num_boost_round=TREES)


def time_mode(args):
    import lightgbm as lgb

    print(f"LightGBM {lgb.__version__}")
    for kind in args.model:
        for rows in args.rows:
            x, y = data(kind, rows)
            for threads in args.threads:
                for bins in args.bins if kind == "classifier" else [None]:
                    params = peer_params(kind, threads, bins or 64, x, y)
                    timings = harness.interleaved(
                        {"zandrel": lambda: fit_ours(kind, threads, x, y, bins or 64),
                         "LightGBM": lambda: fit_peer(kind, threads, x, y, params)}, args.repeat, warmup=False)
                    label = f"{kind:>10} {rows:>9,} rows t{threads}" + (f" {bins} bins" if bins else "")
                    if kind != "classifier":
                        harness.report(f"{label} fit", timings, "LightGBM", accuracy=f"LightGBM max_bin "
                                       f"{params.get('max_bin', 'default')}")
                        continue
                    model, peer = timings["zandrel"][2], timings["LightGBM"][2]
                    predicts = harness.interleaved(
                        {"zandrel": lambda: model.predict_proba_arrays(x),
                         "LightGBM": lambda: peer.predict(x, num_threads=threads)}, args.repeat, warmup=False)
                    acc_ours = np.mean((np.asarray(predicts["zandrel"][2])[:, 1] > 0.5) == (y > 0.5))
                    acc_peer = np.mean((predicts["LightGBM"][2] > 0.5) == (y > 0.5))
                    harness.report(f"{label} fit", timings, "LightGBM",
                                   accuracy=f"train accuracy {acc_ours:.4f} vs {acc_peer:.4f}, LightGBM max_bin "
                                            f"{params['max_bin']}")
                    harness.report(f"{label} predict_proba", predicts, "LightGBM")


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def child(args):
    kind, library, rows, threads = args.child
    rows, threads = int(rows), int(threads)
    x, y = data(kind, rows)
    if library == "lightgbm":
        import lightgbm  # noqa: F401 - loaded before the baseline
    else:
        from zandrel import _native  # noqa: F401
    base = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    start = time.perf_counter()
    (fit_ours if library == "zandrel" else fit_peer)(kind, threads, x, y)
    s = time.perf_counter() - start
    print(status("VmHWM") - base, s)


def memory_mode(args):
    for kind in args.model:
        for rows in args.rows:
            for threads in args.threads:
                peaks = {"zandrel": [], "lightgbm": []}
                for _ in range(args.repeat):
                    for library in peaks:
                        out = subprocess.run([sys.executable, __file__, "child", "--child", kind, library, str(rows),
                                              str(threads)], check=True, capture_output=True, text=True)
                        peaks[library].append(int(out.stdout.split()[0]))
                a, b = statistics.median(peaks["zandrel"]), statistics.median(peaks["lightgbm"])
                print(f"{kind:>10} {rows:>9,} rows, {threads} threads: fit peak above input "
                      f"{a / 2**20:7.1f} MiB vs {b / 2**20:7.1f} MiB ratio {a / b:5.2f}", flush=True)


def main():
    parser = harness.arguments(__doc__, threads=(4,), repeat=3)
    parser.add_argument("mode", choices=["time", "memory", "child"])
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--model", nargs="+", default=["regressor", "classifier"])
    parser.add_argument("--bins", type=int, nargs="+", default=[64, 255], help="classifier histogram bins")
    parser.add_argument("--child", nargs=4)
    args = harness.start(parser) if "child" not in sys.argv[1:2] else parser.parse_args()
    {"time": time_mode, "memory": memory_mode, "child": child}[args.mode](args)


if __name__ == "__main__":
    main()
