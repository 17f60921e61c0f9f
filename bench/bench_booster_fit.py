"""Regressor fit time against LightGBM, side by side in one process: friedman1 rows x 50, 100 trees, depth 8,
learning rate 0.1, each library with its own defaults for the split search (zandrel's regressor takes
histogram splits by itself). Runs alternate between the two; medians and their ratio are printed per row count
and thread count.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_booster_fit.py [--rows 100000 300000] [--threads 8 2]
        [--ranker] [--ranker-only] [--exact]

--ranker adds a LambdaRank ranker with histogram splits on 10,000 queries x 20 documents against LightGBM's
lambdarank (--ranker-only runs it alone); --exact adds the binary classifier with its default exact split search on 100,000 rows against
XGBoost's tree_method="exact".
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
    parser.add_argument("--ranker", action="store_true")
    parser.add_argument("--ranker-only", action="store_true")
    parser.add_argument("--exact", action="store_true")
    args = parser.parse_args()
    if args.ranker_only:
        args.ranker, args.rows = True, []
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
    if args.ranker:
        rng = np.random.default_rng(3)
        queries, docs = 10_000, 20
        x = rng.uniform(0, 1, (queries * docs, 50))
        relevance = np.clip(np.floor(4 * (x[:, 0] * x[:, 1] + 0.5 * x[:, 2] + rng.normal(0, 0.1, len(x)))), 0, 3)
        groups = [docs] * queries
        for threads in args.threads:
            ours_s, peer_s = [], []
            for _ in range(args.repeat):
                model = _native.ZandrelRanker(n_estimators=trees, learning_rate=rate, max_depth=depth,
                                              objective="lambdarank", splitters=["axis_histogram"],
                                              n_threads=threads)
                start = time.perf_counter()
                model.fit_arrays(x, relevance, groups)
                ours_s.append(time.perf_counter() - start)
                params = dict(objective="lambdarank", max_depth=depth, num_leaves=2 ** depth, learning_rate=rate,
                              num_threads=threads, verbose=-1)
                start = time.perf_counter()
                lgb.train(params, lgb.Dataset(x, relevance, group=groups), num_boost_round=trees)
                peer_s.append(time.perf_counter() - start)
            a, b = statistics.median(ours_s), statistics.median(peer_s)
            print(f"ranker 10,000 x 20, {threads} threads: fit zandrel {a:7.3f} s   LightGBM {b:7.3f} s   "
                  f"ratio {a / b:5.2f}")
    if args.exact:
        import xgboost as xgb

        x, y = friedman1(100_000, 50, seed=1)
        labels = (y > np.median(y)).astype(float)
        for threads in args.threads:
            model = _native.ZandrelClassifier(n_estimators=trees, learning_rate=rate, max_depth=depth,
                                              n_threads=threads)
            start = time.perf_counter()
            model.fit_arrays(x, labels)
            a = time.perf_counter() - start
            start = time.perf_counter()
            xgb.train(dict(max_depth=depth, eta=rate, tree_method="exact", objective="binary:logistic",
                           nthread=threads), xgb.DMatrix(x, labels), trees)
            b = time.perf_counter() - start
            print(f"classifier exact 100,000 rows, {threads} threads: fit zandrel {a:7.3f} s   "
                  f"XGBoost {b:7.3f} s   ratio {a / b:5.2f}")


if __name__ == "__main__":
    main()
