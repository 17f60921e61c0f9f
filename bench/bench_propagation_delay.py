"""PropagationDelayGraphForecaster: fit and 12-step recursive forecast on 2,000 nodes with 40,000 directed edges
of delays 1-4 over 1,000 steps, against the same delayed graph signal, pooled ridge solve and recursive forecast
written in PyTorch on the CPU with the same number of threads. The panel follows a known delayed process; both
fit on the first T - H steps and are scored (RMSE) on the last H. Pin both to the same cores:

    taskset -c 0-3 env PYTHONPATH=python /work/benchenv/bin/python bench/bench_propagation_delay.py \\
        [--nodes 2000] [--in-edges 20] [--steps 1000] [--horizon 12] [--repeat 5]
"""
import argparse
import json
import math
import os
import statistics
import sys
import time
import warnings

import numpy as np
import torch

warnings.filterwarnings("ignore", "Sparse CSR tensor support is in beta")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from zandrel import _native  # noqa: E402


def graph(nodes, in_edges, rng):
    """Edges in adjacency order (row = source), each node fed by `in_edges` random sources."""
    sources = rng.integers(0, nodes, nodes * in_edges)
    targets = np.repeat(np.arange(nodes), in_edges)
    order = np.argsort(sources, kind="stable")
    sources, targets = sources[order], targets[order]
    weights = rng.uniform(0.2, 1.0, len(sources))
    delays = rng.integers(1, 5, len(sources))
    indptr = np.searchsorted(sources, np.arange(nodes + 1))
    return indptr, sources, targets, weights, delays


def panel(nodes, steps, sources, targets, weights, delays, rng, c=(0.3, 0.55, 0.35)):
    """y[t + 1] = c0 + c1 y[t] + c2 signal(t) + noise, the signal the weighted mean of delayed sources."""
    den = np.bincount(targets, weights=np.abs(weights), minlength=nodes)
    y = [rng.normal(0.0, 1.0, nodes) for _ in range(int(delays.max()))]
    while len(y) < steps:
        t = len(y) - 1
        lagged = np.stack(y)[t + 1 - delays, sources]
        s = np.bincount(targets, weights=weights * lagged, minlength=nodes) / den
        y.append(c[0] + c[1] * y[t] + c[2] * s + rng.normal(0.0, 0.3, nodes))
    return np.ascontiguousarray(np.stack(y))


# ---- the peer: the same signal, normal equations and recursion in PyTorch ----------------------------------

class TorchDelayModel:
    def __init__(self, nodes, sources, targets, weights, delays, ridge=0.000001):
        den = np.bincount(targets, weights=np.abs(weights), minlength=nodes)
        self.nodes, self.ridge, self.max_delay = nodes, ridge, int(delays.max())
        # One normalised sparse matrix (target x source) per distinct delay, in the faster of torch's layouts
        # for each use: CSR for the many-column products of the fit, COO for the one-column ones of the
        # forecast.
        self.by_delay, self.by_delay_coo = [], []
        for d in np.unique(delays):
            pick = delays == d
            index = torch.tensor(np.stack([targets[pick], sources[pick]]).astype(np.int64))
            values = torch.tensor(weights[pick] / den[targets[pick]], dtype=torch.float64)
            coo = torch.sparse_coo_tensor(index, values, (nodes, nodes), check_invariants=True).coalesce()
            self.by_delay.append((int(d), coo.to_sparse_csr()))
            self.by_delay_coo.append((int(d), coo))

    def signals(self, z, first, last, matrices):
        """Signals predicting rows first + 1 .. last + 1: (last - first + 1, N)."""
        out = torch.zeros(last - first + 1, self.nodes, dtype=torch.float64)
        for d, a in matrices:
            out += (a @ z[first + 1 - d:last + 2 - d].T).T
        return out

    def fit(self, target):
        target = torch.tensor(target)
        self.mean, self.scale = target.mean(), target.std(unbiased=False).clamp_min(1e-6)
        z = (target - self.mean) / self.scale
        first, last = self.max_delay - 1, z.shape[0] - 2
        v = self.signals(z, first, last, self.by_delay).reshape(-1)
        u = z[first:last + 1].reshape(-1)
        x = torch.stack([torch.ones_like(u), u, v], 1)
        y = z[first + 1:last + 2].reshape(-1)
        a = x.T @ x + torch.diag(torch.tensor([0.0, 1.0, 1.0], dtype=torch.float64)) * max(self.ridge, 1e-12)
        self.coefficients = torch.linalg.solve(a, x.T @ y)
        self.history = z[-self.max_delay:]

    def predict(self, steps):
        work, out = self.history, []
        c0, c1, c2 = self.coefficients
        for _ in range(steps):
            t = work.shape[0] - 1
            scores = c0 + c1 * work[t] + c2 * self.signals(work, t, t, self.by_delay_coo)[0]
            work = torch.cat([work, scores[None]])
            out.append(torch.round((scores * self.scale + self.mean) * 1e12) / 1e12)
        return torch.stack(out).numpy()


# ---- the run ------------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--in-edges", type=int, default=20)
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--horizon", type=int, default=12)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    threads = len(os.sched_getaffinity(0))
    torch.set_num_threads(threads)
    rng = np.random.default_rng(11)
    indptr, sources, targets, weights, delays = graph(args.nodes, args.in_edges, rng)
    target = panel(args.nodes, args.steps, sources, targets, weights, delays, rng)
    train, actual = target[:-args.horizon], target[-args.horizon:]
    frame = _native.GraphTemporalFrame.from_numpy([f"s{i}" for i in range(args.nodes)], list(range(len(train))),
                                                  np.ascontiguousarray(train), indptr.tolist(), targets.tolist(),
                                                  weights.tolist(), args.horizon, "5min")
    ours = _native.PropagationDelayGraphForecaster(edge_delay_prior=delays.tolist(), backend="cpu")
    peer = TorchDelayModel(args.nodes, sources, targets, weights, delays)
    runs = {"zandrel": (lambda: ours.fit(frame), lambda: np.array(ours.predict(args.horizon))),
            "torch": (lambda: peer.fit(train), lambda: peer.predict(args.horizon))}
    times = {name: ([], []) for name in runs}
    forecasts = {}
    for _ in range(args.repeat):  # interleaved, so both see the same machine load
        for name, (fit, predict) in runs.items():
            start = time.perf_counter()
            fit()
            middle = time.perf_counter()
            forecasts[name] = predict()
            times[name][0].append(middle - start)
            times[name][1].append(time.perf_counter() - middle)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.nodes} nodes, {len(sources)} edges (delays 1-4), "
          f"{args.steps} steps, horizon {args.horizon}, {threads} cores, torch {torch.__version__} on "
          f"{torch.get_num_threads()} threads, medians of {args.repeat}")
    total = {}
    for name in runs:
        fit, predict = statistics.median(times[name][0]), statistics.median(times[name][1])
        total[name] = fit + predict
        rmse = math.sqrt(np.mean((forecasts[name] - actual) ** 2))
        print(f"{name}: fit {fit * 1000:.1f} ms, forecast {predict * 1000:.1f} ms, RMSE {rmse:.6f}")
    coefficients = np.array(json.loads(ours.to_json())["coefficients"])
    print(f"coefficients zandrel {coefficients} torch {peer.coefficients.numpy()}; largest forecast difference "
          f"{np.abs(forecasts['zandrel'] - forecasts['torch']).max():.2e}")
    print(f"zandrel / torch (fit + forecast): {total['zandrel'] / total['torch']:.2f}")


if __name__ == "__main__":
    main()
