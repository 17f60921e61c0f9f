"""DCRNN forecaster fit and 12-step forecast on a 207-node k-nearest-neighbour graph with 2,000 steps (the size
of the METR-LA traffic panel). No peer library fits this closed-form read-out, so the times are reported alone.

    PYTHONPATH=python python3 bench/bench_dcrnn.py [--nodes 207] [--steps 2000] [--neighbours 8] [--repeat 3]
        [--backend cpu]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from zandrel import _native  # noqa: E402


def knn_graph(points, k):
    distances = ((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2)
    np.fill_diagonal(distances, np.inf)
    neighbours = np.argsort(distances, axis=1)[:, :k]
    indptr = np.arange(0, len(points) * k + 1, k, dtype=np.uint64)
    weights = np.exp(-np.take_along_axis(distances, neighbours, axis=1) / distances[np.isfinite(distances)].mean())
    return indptr, neighbours.ravel().astype(np.uint64), weights.ravel()


def panel(nodes, steps, rng):
    t = np.arange(steps)[:, None]
    phase = rng.uniform(0, 2 * np.pi, nodes)[None, :]
    daily = np.sin(2 * np.pi * t / 288 + phase)
    return 55 + 10 * daily + rng.normal(0, 2, (steps, nodes))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=207)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--neighbours", type=int, default=8)
    parser.add_argument("--horizon", type=int, default=12)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--backend", default="cpu")
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    indptr, indices, data = knn_graph(rng.uniform(0, 10, (args.nodes, 2)), args.neighbours)
    target = panel(args.nodes, args.steps, rng)
    frame = _native.GraphTemporalFrame.from_numpy([f"s{i}" for i in range(args.nodes)], list(range(args.steps)),
                                                  target, indptr, indices, data, args.horizon, "5min")
    fits, forecasts = [], []
    for _ in range(args.repeat):
        model = _native.DCRNNForecaster(backend=args.backend)
        start = time.perf_counter()
        model.fit(frame)
        fits.append(time.perf_counter() - start)
        start = time.perf_counter()
        model.predict(args.horizon)
        forecasts.append(time.perf_counter() - start)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.nodes} nodes x {args.steps} steps, "
          f"{args.neighbours}-NN graph, horizon {args.horizon}, backend {model.backend()}")
    print(f"fit median {statistics.median(fits):.3f} s; {args.horizon}-step forecast median "
          f"{statistics.median(forecasts) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
