"""The boosters on large data against LightGBM: friedman1 rows x 50, 100 trees, depth 8, learning rate 0.1.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_booster_large.py time [--rows 1000000]
        [--threads 2 8] [--repeat 3] [--model regressor classifier]
    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_booster_large.py memory [--rows 1000000]
        [--threads 2] [--repeat 2]

time: per row and thread count, the median fit time of both libraries (runs alternate) and, for the binary
classifier (histogram splits, labels friedman1 > its median), the median time of predicting probabilities for
the training rows. The regressor keeps its defaults (automatic histogram splits); LightGBM keeps its own.

memory: every fit runs in a fresh process of its own on the same seeded input; the figure is the peak resident
size during the fit minus the resident size once the input array is built (the peak is reset through
/proc/self/clear_refs just before the fit).
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, HERE)
from booster_peer import friedman1  # noqa: E402

TREES, DEPTH, RATE = 100, 8, 0.1


def ours(kind, threads):
    from zandrel import _native

    if kind == "regressor":
        return _native.ZandrelRegressor(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH, n_threads=threads)
    return _native.ZandrelClassifier(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH, n_threads=threads,
                                     splitters=["axis_histogram"])


def peer_params(kind, threads):
    return dict(objective="regression" if kind == "regressor" else "binary", max_depth=DEPTH,
                num_leaves=2 ** DEPTH, learning_rate=RATE, num_threads=threads, verbose=-1)


def data(kind, rows):
    x, y = friedman1(rows, 50, seed=1)
    if kind == "classifier":
        y = (y > np.median(y)).astype(np.float64)
    return x, y


def fit_ours(kind, threads, x, y):
    model = ours(kind, threads)
    model.fit_arrays(x, y)
    return model


def fit_peer(kind, threads, x, y):
    import lightgbm as lgb

    params = peer_params(kind, threads)
    return lgb.train(params, lgb.Dataset(x, y, params=params), num_boost_round=TREES)


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def time_mode(args):
    import lightgbm as lgb

    print(f"load average {os.getloadavg()[0]:.1f}; LightGBM {lgb.__version__}; cores {sorted(os.sched_getaffinity(0))}")
    for kind in args.model:
        for rows in args.rows:
            x, y = data(kind, rows)
            for threads in args.threads:
                fits = ([], [])
                predicts = ([], [])
                for _ in range(args.repeat):
                    s, model = timed(lambda: fit_ours(kind, threads, x, y))
                    fits[0].append(s)
                    if kind == "classifier":
                        s, p_ours = timed(lambda: model.predict_proba_arrays(x))
                        predicts[0].append(s)
                    s, peer = timed(lambda: fit_peer(kind, threads, x, y))
                    fits[1].append(s)
                    if kind == "classifier":
                        s, p_peer = timed(lambda: peer.predict(x, num_threads=threads))
                        predicts[1].append(s)
                a, b = statistics.median(fits[0]), statistics.median(fits[1])
                line = f"{kind:>10} {rows:>9,} rows, {threads} threads: fit {a:7.3f} s vs {b:7.3f} s ratio {a / b:5.2f}"
                if kind == "classifier":
                    c, d = statistics.median(predicts[0]), statistics.median(predicts[1])
                    acc_ours = np.mean((np.asarray(p_ours)[:, 1] > 0.5) == (y > 0.5))
                    acc_peer = np.mean((p_peer > 0.5) == (y > 0.5))
                    line += (f"; predict_proba {c:6.3f} s vs {d:6.3f} s ratio {c / d:5.2f}"
                             f"; train accuracy {acc_ours:.4f} vs {acc_peer:.4f}")
                print(line, flush=True)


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
    s, _ = timed(lambda: (fit_ours if library == "zandrel" else fit_peer)(kind, threads, x, y))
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
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["time", "memory", "child"])
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 8])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--model", nargs="+", default=["regressor", "classifier"])
    parser.add_argument("--child", nargs=4)
    args = parser.parse_args()
    {"time": time_mode, "memory": memory_mode, "child": child}[args.mode](args)


if __name__ == "__main__":
    main()
