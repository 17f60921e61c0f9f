"""Regressor fit time against LightGBM, side by side in one process: friedman1 rows x 50, 100 trees, depth 8,
learning rate 0.1. zandrel keeps its defaults (its regressor takes histogram splits by itself); LightGBM is given
the bins, L2 penalty and minimum leaf size that zandrel's training configuration reports. Fits alternate
between the two; medians and the ratio zandrel / LightGBM are printed per row count and thread count, with the
test RMSE ratio beside them.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_booster_fit.py --cores 4-7 --threads 4 1
        [--rows 100000 300000] [--ranker] [--ranker-only] [--exact]

--ranker adds a LambdaRank ranker with histogram splits on 10,000 queries x 20 documents against LightGBM's
lambdarank (--ranker-only runs it alone); --exact adds the binary classifier with its default exact split search
on 100,000 rows against XGBoost's tree_method="exact" (λ = 0 and the same minimum leaf weight on both sides).
"""
import numpy as np

import harness
from booster_peer import fitted_settings, friedman1, lightgbm_params
from zandrel import _native

TREES, DEPTH, RATE = 100, 8, 0.1


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def main():
    parser = harness.arguments(__doc__, threads=(4,), repeat=3)
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 300_000])
    parser.add_argument("--ranker", action="store_true")
    parser.add_argument("--ranker-only", action="store_true")
    parser.add_argument("--exact", action="store_true")
    args = harness.start(parser)
    if args.ranker_only:
        args.ranker, args.rows = True, []
    import lightgbm as lgb

    print(f"LightGBM {lgb.__version__}; {TREES} trees, depth {DEPTH}, rate {RATE}")
    for rows in args.rows:
        x, y = friedman1(rows, 50, seed=1)
        test, test_y = friedman1(20_000, 50, seed=2)
        for threads in args.threads:
            def ours():
                model = _native.ZandrelRegressor(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH,
                                                 n_threads=threads)
                model.fit_arrays(x, y)
                return model

            params = lightgbm_params(fitted_settings(ours()), "regression", DEPTH, RATE, threads)
            timings = harness.interleaved(
                {"zandrel": ours,
                 "LightGBM": lambda: lgb.train(params, lgb.Dataset(x, y, params=params), num_boost_round=TREES)},
                args.repeat, warmup=False)
            ratio = rmse(timings["zandrel"][2].predict_arrays(test), test_y) / rmse(
                timings["LightGBM"][2].predict(test), test_y)
            harness.report(f"regressor {rows:,} rows t{threads}", timings, "LightGBM",
                           accuracy=f"test RMSE ratio {ratio:.4f}; LightGBM max_bin {params.get('max_bin')}")
    if args.ranker:
        rng = np.random.default_rng(3)
        queries, docs = 10_000, 20
        x = rng.uniform(0, 1, (queries * docs, 50))
        relevance = np.clip(np.floor(4 * (x[:, 0] * x[:, 1] + 0.5 * x[:, 2] + rng.normal(0, 0.1, len(x)))), 0, 3)
        groups = [docs] * queries
        for threads in args.threads:
            def ours():
                model = _native.ZandrelRanker(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH,
                                              objective="lambdarank", splitters=["axis_histogram"],
                                              n_threads=threads)
                model.fit_arrays(x, relevance, groups)
                return model

            params = lightgbm_params(fitted_settings(ours()), "lambdarank", DEPTH, RATE, threads)
            timings = harness.interleaved(
                {"zandrel": ours,
                 "LightGBM": lambda: lgb.train(params, lgb.Dataset(x, relevance, group=groups, params=params),
                                               num_boost_round=TREES)}, args.repeat, warmup=False)
            harness.report(f"ranker {queries:,} x {docs} t{threads}", timings, "LightGBM",
                           accuracy=f"LightGBM max_bin {params.get('max_bin')}")
    if args.exact:
        import xgboost as xgb

        x, y = friedman1(100_000, 50, seed=1)
        labels = (y > np.median(y)).astype(float)
        for threads in args.threads:
            def ours():
                model = _native.ZandrelClassifier(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH,
                                                  n_threads=threads)
                model.fit_arrays(x, labels)
                return model

            settings = fitted_settings(ours())
            params = dict(max_depth=DEPTH, eta=RATE, tree_method="exact", objective="binary:logistic",
                          nthread=threads, reg_lambda=settings["lambda_l2"])
            timings = harness.interleaved(
                {"zandrel": ours, "XGBoost": lambda: xgb.train(params, xgb.DMatrix(x, labels), TREES)},
                args.repeat, warmup=False)
            harness.report(f"classifier exact 100,000 rows t{threads}", timings, "XGBoost")


if __name__ == "__main__":
    main()
