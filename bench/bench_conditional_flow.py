"""The conditional flow head's fit against scikit-learn's Ridge doing the same two fits.

Both sides fit a ridge location model of the residuals on 200,000 x 32 hidden rows (intercept unpenalised, 1e-6
on every feature), then a ridge model of log1p(|residual - location|). The weights must agree to 1e-8; repeats are
interleaved and medians reported as zandrel / peer.

    OMP_NUM_THREADS=4 OPENBLAS_NUM_THREADS=4 taskset -c 0-3 \\
        /work/benchenv/bin/python bench/bench_conditional_flow.py [--rows 200000] [--repeats 5]
"""
import argparse
import json
import statistics
import time

import numpy as np
from sklearn.linear_model import Ridge

from zandrel import _native as z


def run_zandrel(hidden, residuals):
    head = json.loads(z.prob_conditional_flow_fit_value(hidden, residuals, [0.1, 0.5, 0.9], 64, backend="cpu"))
    return np.array(head["location_weights"]), np.array(head["scale_weights"])


def run_peer(hidden, residuals):
    location = Ridge(alpha=1e-6, solver="cholesky").fit(hidden, residuals)
    z_target = np.log1p(np.abs(residuals - location.predict(hidden)))
    scale = Ridge(alpha=1e-6, solver="cholesky").fit(hidden, z_target)
    return (np.concatenate([[location.intercept_], location.coef_]),
            np.concatenate([[scale.intercept_], scale.coef_]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200000)
    parser.add_argument("--width", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(3)
    hidden = rng.normal(size=(args.rows, args.width))
    residuals = hidden @ rng.normal(size=args.width) * 0.1 + rng.normal(size=args.rows) * np.exp(0.3 * hidden[:, 0])
    ours, peer = run_zandrel(hidden, residuals), run_peer(hidden, residuals)
    worst = max(np.abs(ours[0] - peer[0]).max(), np.abs(ours[1] - peer[1]).max())
    times = {"zandrel": [], "peer": []}
    for _ in range(args.repeats):
        for name, fn in (("zandrel", run_zandrel), ("peer", run_peer)):
            start = time.perf_counter()
            fn(hidden, residuals)
            times[name].append(time.perf_counter() - start)
    ours_t, peer_t = statistics.median(times["zandrel"]), statistics.median(times["peer"])
    print(f"rows {args.rows} x {args.width}: largest weight difference {worst:.2e}")
    print(f"zandrel {ours_t:.4f} s, scikit-learn Ridge x2 {peer_t:.4f} s, zandrel / peer {ours_t / peer_t:.2f}")
    if worst > 1e-8:
        raise SystemExit("weights disagree beyond 1e-8")


if __name__ == "__main__":
    main()
