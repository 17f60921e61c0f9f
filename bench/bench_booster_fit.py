"""Regressor fit time against LightGBM, side by side in one process: friedman1 rows x 50, 100 trees, depth 8,
learning rate 0.1, each library with its own defaults for the split search (zandrel's regressor takes
histogram splits by itself). Runs alternate between the two; medians and their ratio are printed per row count
and thread count.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_booster_fit.py [--rows 100000 300000] [--threads 8 2]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 300_000])
    parser.add_argument("--threads", type=int, nargs="+", default=[8, 2])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    import lightgbm as lgb

    trees, depth, rate = 100, 8, 0.1
    print(f"load average {os.getloadavg()[0]:.1f}; LightGBM {lgb.__version__}")
    for rows in args.rows:
        x, y = friedman1(rows, 50, seed=1)
        test, test_y = friedman1(20_000, 50, seed=2)
        for threads in args.threads:
            ours_s, peer_s = [], []
            for _ in range(args.repeat):
                model = _native.ZandrelRegressor(n_estimators=trees, learning_rate=rate, max_depth=depth,
                                                 n_threads=threads)
                start = time.perf_counter()
                model.fit_arrays(x, y)
                ours_s.append(time.perf_counter() - start)
                params = dict(objective="regression", max_depth=depth, num_leaves=2 ** depth, learning_rate=rate,
                              num_threads=threads, verbose=-1)
                start = time.perf_counter()
                peer = lgb.train(params, lgb.Dataset(x, y, params=params), num_boost_round=trees)
                peer_s.append(time.perf_counter() - start)
            a, b = statistics.median(ours_s), statistics.median(peer_s)
            ours_rmse = np.sqrt(np.mean((model.predict_arrays(test) - test_y) ** 2))
            peer_rmse = np.sqrt(np.mean((peer.predict(test) - test_y) ** 2))
            print(f"{rows:>9,} rows, {threads} threads: fit zandrel {a:7.3f} s   LightGBM {b:7.3f} s   "
                  f"ratio {a / b:5.2f}   RMSE ratio {ours_rmse / peer_rmse:.4f}")


if __name__ == "__main__":
    main()
