"""GraphWaveNet and STAEformer forecasters: fit and 12-step recursive forecast on a 2,000-node k-nearest-neighbour
graph with 500 steps, against the same window features, ridge solves and recursive forecast written in PyTorch on
the CPU with the same number of threads. Both fit on the first T - H steps and are scored (RMSE) on the last H.

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_graph_forecasters.py [--nodes 2000] [--steps 500]
        [--horizon 12] [--neighbours 8] [--repeat 3] [--torch-threads N]
"""
import argparse
import math
import os
import statistics
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from zandrel import _native  # noqa: E402
from bench_dcrnn import knn_graph, panel  # noqa: E402  (the same graph and panel)


# ---- the peer: the same features and closed-form read-outs in PyTorch ---------------------------------------

def torch_transition(indptr, indices, data, nodes):
    rows = torch.repeat_interleave(torch.arange(nodes), torch.tensor(np.diff(indptr.astype(np.int64))))
    values = torch.tensor(data, dtype=torch.float64)
    sums = torch.zeros(nodes, dtype=torch.float64).index_add_(0, rows, values.abs())
    values = torch.where(sums[rows] > 0, values / sums[rows], values)
    # COO: of torch's sparse layouts the fastest here for a product with a few dense columns.
    return torch.sparse_coo_tensor(torch.stack([rows, torch.tensor(indices.astype(np.int64))]), values,
                                   (nodes, nodes)).coalesce()


def wavenet_features(z, dz, lookback, depth):
    """Features of every window starting at 0 .. len(z) - lookback: (windows, N, 4K + 3)."""
    windows = z.shape[0] - lookback + 1
    newest = slice(lookback - 1, lookback - 1 + windows)
    cols = [z[newest], dz[newest], torch.ones_like(z[newest])]
    for k in range(depth):
        c = lookback - min(lookback, 2 ** k)
        p = c - 1 if c >= 1 else 0
        lag, lag_d, prev = z[c:c + windows], dz[c:c + windows], z[p:p + windows]
        delta = lag - prev
        cols += [torch.tanh(lag_d + lag) * torch.sigmoid(delta), lag, lag_d, delta]
    return torch.stack(cols, dim=2)


def lcg_rows(rows, cols, seed):
    state, r = seed, 1.0 / math.sqrt(max(cols, 1))
    out = np.empty((rows, cols))
    for i in range(rows):
        for j in range(cols):
            state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
            out[i, j] = (2.0 * ((state >> 11) * 2.0**-53) - 1.0) * r
    return torch.tensor(out)


def attention_features(z, dz, lookback, heads, queries, keys):
    windows = z.shape[0] - lookback + 1
    u = z.unfold(0, lookback, 1)[:windows]  # (windows, N, L), oldest first
    d = dz.unfold(0, lookback, 1)[:windows]
    cols = [u[..., -1], d[..., -1], torch.ones_like(u[..., -1])]

    def attend(v, q, k):
        s = torch.tanh(q * v + k)
        e = torch.exp(s - s.max(dim=-1, keepdim=True).values)
        return ((e / e.sum(dim=-1, keepdim=True).clamp_min(1e-12)) * v).sum(dim=-1)

    for h in range(heads):
        cols += [attend(u, queries[h], keys[h]), (h / heads + 0.5) * attend(d, queries[h], keys[h])]
    return torch.stack(cols, dim=2)


class TorchReadout:
    def __init__(self, build, lookback, ridge=0.0001):
        self.build, self.lookback, self.ridge = build, lookback, ridge

    def fit(self, target, a, horizon):
        target = torch.tensor(target)
        self.mean, self.scale = target.mean(), target.std(unbiased=False).clamp_min(1e-6)
        z = (target - self.mean) / self.scale
        self.a, self.z = a, z
        windows = z.shape[0] - self.lookback - horizon + 1
        dz = (a @ z.T).T
        x = self.build(z, dz)[:windows]
        x = x.reshape(-1, x.shape[2])
        y = torch.stack([z[self.lookback + h:self.lookback + h + windows].reshape(-1) for h in range(horizon)], 1)
        g = x.T @ x + max(self.ridge, 1e-8) * torch.eye(x.shape[1], dtype=torch.float64)
        self.weights = torch.linalg.solve(g, x.T @ y).T  # (H, F)

    def predict(self, steps):
        # Read-out h predicts h + 1 rows past its window: step i reads the window ending h rows before the
        # newest, h = min(i, H - 1), so it lands on time T + i.
        work, out = [row for row in self.z[-self.lookback:]], []
        for i in range(steps):
            h = min(i, len(self.weights) - 1)
            window = torch.stack(work[i - h:i - h + self.lookback])
            dz = (self.a @ window.T).T
            scores = self.build(window, dz)[0] @ self.weights[h]
            work.append(scores)
            out.append(scores * self.scale + self.mean)
        return torch.stack(out).numpy()


# ---- the run ------------------------------------------------------------------------------------------------

def timed(fit, predict, repeat):
    fits, forecasts, forecast = [], [], None
    for _ in range(repeat):
        start = time.perf_counter()
        fit()
        fits.append(time.perf_counter() - start)
        start = time.perf_counter()
        forecast = predict()
        forecasts.append(time.perf_counter() - start)
    return statistics.median(fits), statistics.median(forecasts), np.asarray(forecast)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--horizon", type=int, default=12)
    parser.add_argument("--neighbours", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--torch-threads", type=int, default=None,
                        help="PyTorch's thread count (default: every core, as zandrel's pool)")
    args = parser.parse_args()
    threads = os.cpu_count() or 1
    torch.set_num_threads(args.torch_threads or threads)
    rng = np.random.default_rng(7)
    indptr, indices, data = knn_graph(rng.uniform(0, 10, (args.nodes, 2)), args.neighbours)
    target = panel(args.nodes, args.steps, rng)
    train, actual = target[:-args.horizon], target[-args.horizon:]
    frame = _native.GraphTemporalFrame.from_numpy([f"s{i}" for i in range(args.nodes)],
                                                  list(range(len(train))), np.ascontiguousarray(train), indptr,
                                                  indices, data, args.horizon, "5min")
    a = torch_transition(indptr, indices, data, args.nodes)
    queries, keys = lcg_rows(4, 8, 0x94d049bb133111eb), lcg_rows(4, 8, 0x2545f4914f6cdd1d)
    peers = {
        "GraphWaveNetForecaster": (lambda: _native.GraphWaveNetForecaster(backend="cpu"),
                                   lambda z, dz: wavenet_features(z, dz, 8, 3)),
        "STAEformerForecaster": (lambda: _native.STAEformerForecaster(backend="cpu"),
                                 lambda z, dz: attention_features(z, dz, 8, 4, queries, keys)),
    }
    print(f"load average {os.getloadavg()[0]:.1f}; {args.nodes} nodes x {args.steps} steps "
          f"({args.neighbours}-NN graph), horizon {args.horizon}, {threads} cores, torch {torch.__version__} "
          f"on {torch.get_num_threads()} threads")
    for name, (make, build) in peers.items():
        model = make()
        ours = timed(lambda: model.fit(frame), lambda: model.predict(args.horizon), args.repeat)
        peer = TorchReadout(build, 8)
        theirs = timed(lambda: peer.fit(train, a, args.horizon), lambda: peer.predict(args.horizon), args.repeat)
        rmse = [math.sqrt(np.mean((f - actual) ** 2)) for f in (ours[2], theirs[2])]
        print(f"{name}: zandrel fit {ours[0]:.3f} s, forecast {ours[1] * 1000:.1f} ms, RMSE {rmse[0]:.6f} | "
              f"torch fit {theirs[0]:.3f} s, forecast {theirs[1] * 1000:.1f} ms, RMSE {rmse[1]:.6f} | "
              f"zandrel / torch (fit + forecast) {(ours[0] + ours[1]) / (theirs[0] + theirs[1]):.3f}; "
              f"largest forecast difference {np.abs(ours[2] - theirs[2]).max():.2e}")


if __name__ == "__main__":
    main()
