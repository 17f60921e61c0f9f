"""Regressor prediction at every size against LightGBM and XGBoost, side by side in one process: one model per
library fitted on the same friedman1 data (100 trees, depth 8, learning rate 0.1), the peers given zandrel's
histogram bins, L2 penalty and minimum leaf size as read back from its training configuration. Every call takes
a NumPy array on both sides: one row (1 x 50), 1,000 rows and a bulk array; with --classifier also a binary
classifier's predict_proba against LightGBM's. Calls alternate between the libraries; medians and ratios
zandrel / peer are printed, with the largest difference between the libraries' predictions beside them.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_booster_predict.py --cores 4-7 --threads 4 \
        [--rows 100000] [--bulk 1000000] [--classifier]
"""
import time

import numpy as np

import harness
from booster_peer import fitted_settings, friedman1, lightgbm_params, xgboost_params
from zandrel import _native


def per_call(job, inner):
    def run():
        for _ in range(inner):
            out = job()
        return out
    return run


def main():
    parser = harness.arguments(__doc__, repeat=7)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--bulk", type=int, default=1_000_000)
    parser.add_argument("--classifier", action="store_true", help="also a binary classifier's predict_proba")
    args = harness.start(parser)
    import lightgbm as lgb
    import xgboost as xgb

    trees, depth, rate = 100, 8, 0.1
    x, y = friedman1(args.rows, 50, seed=1)
    bulk, _ = friedman1(args.bulk, 50, seed=2)
    one, thousand = bulk[:1].copy(), bulk[:1000].copy()
    print(f"{args.rows:,} x 50 training rows, {trees} trees, depth {depth}; LightGBM {lgb.__version__}, "
          f"XGBoost {xgb.__version__}")
    for threads in args.threads:
        ours = _native.ZandrelRegressor(n_estimators=trees, learning_rate=rate, max_depth=depth, n_threads=threads)
        ours.fit_arrays(x, y)
        settings = fitted_settings(ours)
        params = lightgbm_params(settings, "regression", depth, rate, threads)
        light = lgb.train(params, lgb.Dataset(x, y, params=params), num_boost_round=trees)
        boost = xgb.train(xgboost_params(settings, "reg:squarederror", depth, rate, threads), xgb.DMatrix(x, y),
                          num_boost_round=trees)
        print(f"{threads} threads; peers given {settings}")
        for name, rows, inner in (("one row", one, 2000), ("1,000 rows", thousand, 20),
                                  (f"{args.bulk:,} rows", bulk, 1)):
            calls = {"zandrel": per_call(lambda r=rows: ours.predict_arrays(r), inner),
                     "LightGBM": per_call(lambda r=rows: light.predict(r, num_threads=threads), inner),
                     "XGBoost": per_call(lambda r=rows: boost.inplace_predict(r), inner)}
            timings = harness.interleaved(calls, args.repeat)
            timings = {k: (v[0] / inner, v[1], v[2]) for k, v in timings.items()}
            mine = np.asarray(timings["zandrel"][2], dtype=float)
            diff = max(float(np.max(np.abs(mine - np.asarray(timings[p][2], dtype=float))))
                       for p in ("LightGBM", "XGBoost"))
            harness.report(f"{name:18s} t{threads}", timings, ["LightGBM", "XGBoost"],
                           accuracy=f"largest prediction difference {diff:.3g}")
        if args.classifier:
            labels = (y > np.median(y)).astype(float)
            ours = _native.ZandrelClassifier(n_estimators=trees, learning_rate=rate, max_depth=depth,
                                             splitters=["axis_histogram"], n_threads=threads)
            ours.fit_arrays(x, labels)
            params = lightgbm_params(fitted_settings(ours), "binary", depth, rate, threads)
            light = lgb.train(params, lgb.Dataset(x, labels, params=params), num_boost_round=trees)
            for name, rows, inner in (("classifier one row", one, 2000), (f"classifier {args.bulk:,}", bulk, 1)):
                calls = {"zandrel": per_call(lambda r=rows: ours.predict_proba_arrays(r), inner),
                         "LightGBM": per_call(lambda r=rows: light.predict(r, num_threads=threads), inner)}
                timings = harness.interleaved(calls, args.repeat)
                timings = {k: (v[0] / inner, v[1], v[2]) for k, v in timings.items()}
                p = np.asarray(timings["zandrel"][2])[:, 1]
                diff = float(np.max(np.abs(p - timings["LightGBM"][2])))
                harness.report(f"{name:18s} t{threads}", timings, "LightGBM",
                               accuracy=f"largest probability difference {diff:.3g}")


if __name__ == "__main__":
    main()
