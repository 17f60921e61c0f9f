"""Regressor prediction at every size against LightGBM and XGBoost, side by side in one process.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_booster_predict.py [--rows 100000] [--bulk 1000000]

One model per library is fitted on the same friedman1 data (100 trees, depth 8, learning rate 0.1, histogram
splits); then, alternating between the libraries, the script times a one-row prediction (a one-row list and a
1 x 50 array), 1,000 rows given as a list, and a bulk array; with --classifier also a binary classifier's
predict_proba (histogram splits) against LightGBM's. Medians of the repeats are printed with the ratio
to each peer. Peers go only into the benchmark environment (pip install lightgbm xgboost).
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, HERE)
from booster_peer import friedman1  # noqa: E402
from zandrel import _native  # noqa: E402


def median_time(job, repeat, inner=1):
    samples = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(inner):
            job()
        samples.append((time.perf_counter() - start) / inner)
    return statistics.median(samples)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--bulk", type=int, default=1_000_000)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--classifier", action="store_true", help="also a binary classifier's predict_proba")
    args = parser.parse_args()
    import lightgbm as lgb
    import xgboost as xgb

    trees, depth, rate = 100, 8, 0.1
    x, y = friedman1(args.rows, 50, seed=1)
    bulk, _ = friedman1(args.bulk, 50, seed=2)
    ours = _native.ZandrelRegressor(n_estimators=trees, learning_rate=rate, max_depth=depth,
                                    n_threads=args.threads)
    ours.fit(x, y.tolist())
    light = lgb.train(dict(objective="regression", max_depth=depth, num_leaves=2 ** depth, learning_rate=rate,
                           num_threads=args.threads, verbose=-1), lgb.Dataset(x, y), num_boost_round=trees)
    boost = xgb.train(dict(max_depth=depth, eta=rate, tree_method="hist", nthread=args.threads),
                      xgb.DMatrix(x, y), num_boost_round=trees)

    one, one_list, thousand = bulk[:1].copy(), bulk[:1].tolist(), bulk[:1000].tolist()
    cases = {
        "one row (list)": (lambda: ours.predict(one_list), 2000),
        "one row (array)": (lambda: ours.predict_arrays(one), 2000),
        "1,000 rows (list)": (lambda: ours.predict(thousand), 20),
        f"{args.bulk:,} rows (array)": (lambda: ours.predict_arrays(bulk), 1),
    }
    peers = {
        "one row (list)": (lambda: light.predict(one), lambda: boost.inplace_predict(one), 2000),
        "one row (array)": (lambda: light.predict(one), lambda: boost.inplace_predict(one), 2000),
        "1,000 rows (list)": (lambda: light.predict(np.asarray(thousand)),
                              lambda: boost.inplace_predict(np.asarray(thousand)), 20),
        f"{args.bulk:,} rows (array)": (lambda: light.predict(bulk), lambda: boost.inplace_predict(bulk), 1),
    }
    print(f"{args.rows:,} x 50 training rows, {trees} trees, depth {depth}; threads {args.threads} of "
          f"{os.cpu_count()}; load average {os.getloadavg()[0]:.1f}; LightGBM {lgb.__version__}, "
          f"XGBoost {xgb.__version__}")
    for name, (job, inner) in cases.items():
        light_job, boost_job, _ = peers[name]
        mine, light_s, boost_s = [], [], []
        for _ in range(args.repeat):
            mine.append(median_time(job, 1, inner))
            light_s.append(median_time(light_job, 1, inner))
            boost_s.append(median_time(boost_job, 1, inner))
        a, b, c = statistics.median(mine), statistics.median(light_s), statistics.median(boost_s)
        print(f"{name:22s} zandrel {a * 1e6:11.1f} us   LightGBM {b * 1e6:11.1f} us   XGBoost {c * 1e6:11.1f} us"
              f"   ratio {a / b:5.2f} / {a / c:5.2f}")
    if args.classifier:
        labels = (y > np.median(y)).astype(float)
        ours = _native.ZandrelClassifier(n_estimators=trees, learning_rate=rate, max_depth=depth,
                                         splitters=["axis_histogram"], n_threads=args.threads)
        ours.fit(x, labels.tolist())
        light = lgb.train(dict(objective="binary", max_depth=depth, num_leaves=2 ** depth, learning_rate=rate,
                               num_threads=args.threads, verbose=-1), lgb.Dataset(x, labels),
                          num_boost_round=trees)
        for name, mine_job, peer_job, inner in (
                ("classifier one row", lambda: ours.predict_proba_arrays(one), lambda: light.predict(one), 2000),
                (f"classifier {args.bulk:,} rows", lambda: ours.predict_proba_arrays(bulk),
                 lambda: light.predict(bulk), 1)):
            mine, peer = [], []
            for _ in range(args.repeat):
                mine.append(median_time(mine_job, 1, inner))
                peer.append(median_time(peer_job, 1, inner))
            a, b = statistics.median(mine), statistics.median(peer)
            print(f"{name:22s} zandrel {a * 1e6:11.1f} us   LightGBM {b * 1e6:11.1f} us   ratio {a / b:5.2f}")


if __name__ == "__main__":
    main()
