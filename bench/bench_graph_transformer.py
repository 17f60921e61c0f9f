"""PaperGraphTransformerForecaster ("gated_graph_temporal") against the same layers written in PyTorch on the
CPU: a ring graph of sensors with a daily cycle, the same lookback, hidden width, heads, horizon, epochs,
optimiser settings (one step per window) and thread count. Prints the time per training epoch, the time of one
12-step forecast (median of 20 calls), the holdout MAE of each, and zandrel / peer ratios.

    PYTHONPATH=python taskset -c 0 /work/benchenv/bin/python bench/bench_graph_transformer.py \\
        [--nodes 200] [--steps 2000] [--epochs 1] [--seeds 3] [--threads 1]

Pin as many cores as --threads. Each data seed fits both models once (interleaved); times are medians over
the seeds, accuracy the mean holdout MAE.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from zandrel import _native  # noqa: E402

# The window profiles take one optimiser step per window; the batch size only shapes the long-short profile.
LOOKBACK, HIDDEN, HEADS, HORIZON, BATCH, LR, WD = 12, 16, 4, 12, 32, 0.01, 1e-5


def panel(nodes, steps, rng):
    t = np.arange(steps)[:, None]
    phase = rng.uniform(0, 2 * np.pi, nodes)[None, :]
    return 50 + 8 * np.sin(2 * np.pi * t / 24 + phase) + rng.normal(0, 1, (steps, nodes))


def ring(nodes):
    indptr = np.arange(0, 2 * nodes + 1, 2, dtype=np.uint64)
    indices = np.array([x for n in range(nodes) for x in ((n - 1) % nodes, (n + 1) % nodes)], dtype=np.uint64)
    return indptr, indices, np.ones(2 * nodes)


# ---- the peer: the same stages as tensors ------------------------------------------------------------------

class GatedGraphTemporal(nn.Module):
    """Input embedding (value, neighbour mean, a time2vec sine, two periodic sines, two degree features, degree
    embeddings, tanh), last-step multi-head temporal attention without scaling, a row-normalised graph message
    with an affine map, scalar reset and update gates per unit, and a direct head per horizon step."""

    def __init__(self, nodes, adjacency):
        super().__init__()
        self.register_buffer("adjacency", adjacency)
        degree = (adjacency > 0).sum(dim=1).float()
        self.register_buffer("degrees", torch.stack([degree / degree.max(), degree / degree.max()], dim=1))
        self.register_buffer("degree_index", degree.long())
        self.features = nn.Linear(7, HIDDEN)
        self.t2v = nn.Parameter(torch.randn(2, HIDDEN) * 0.04)
        self.in_degree = nn.Embedding(nodes + 1, HIDDEN)
        self.out_degree = nn.Embedding(nodes + 1, HIDDEN)
        self.q, self.k, self.v = (nn.Linear(HIDDEN, HIDDEN) for _ in range(3))
        self.message = nn.Linear(HIDDEN, HIDDEN)
        self.reset_weight = nn.Parameter(torch.zeros(HIDDEN))
        self.update_bias = nn.Parameter(torch.zeros(HIDDEN))
        self.head = nn.Linear(HIDDEN, HORIZON)
        for p in self.parameters():
            nn.init.uniform_(p, -0.04, 0.04)

    def forward(self, x, origin):  # x: [batch, lookback, nodes], normalised
        b, steps, nodes = x.shape
        tau = torch.arange(steps, dtype=x.dtype) / steps
        s = torch.sin(self.t2v[0] * tau[:, None] + self.t2v[1])  # [steps, hidden]
        clock = (origin[:, None] + torch.arange(steps)[None, :]).to(x.dtype) * (2 * np.pi / 24)
        neighbours = x @ self.adjacency.T
        feats = torch.stack([x, neighbours], dim=-1)  # [b, steps, nodes, 2]
        periodic = torch.stack([torch.sin(clock), torch.cos(clock)], dim=-1)[:, :, None, :].expand(b, steps, nodes, 2)
        deg = self.degrees[None, None].expand(b, steps, nodes, 2)
        w = self.features.weight  # [hidden, 7]
        h = feats @ w[:, :2].T + periodic @ w[:, 3:5].T + deg @ w[:, 5:7].T + self.features.bias
        h = h + s[None, :, None, :] * w[:, 2] + self.in_degree(self.degree_index) + self.out_degree(self.degree_index)
        h = torch.tanh(h)  # [b, steps, nodes, hidden]
        q = self.q(h[:, -1])  # [b, nodes, hidden]
        k, v = self.k(h), self.v(h)
        d = HIDDEN // HEADS
        q = q.view(b, nodes, HEADS, d)
        k = k.view(b, steps, nodes, HEADS, d)
        v = v.view(b, steps, nodes, HEADS, d)
        weights = torch.softmax(torch.einsum("bnhd,btnhd->bnht", q, k), dim=-1)
        temporal = torch.einsum("bnht,btnhd->bnhd", weights, v).reshape(b, nodes, HIDDEN)
        message = self.message(self.adjacency @ temporal)
        reset = torch.sigmoid(temporal + self.reset_weight * message)
        update = torch.sigmoid(message + self.update_bias)
        candidate = torch.tanh(temporal + reset * message)
        out = update * temporal + (1 - update) * candidate
        return self.head(out).transpose(1, 2)  # [b, horizon, nodes]: changes from the last row


def torch_fit(model, series, epochs):
    """The fit zandrel runs for this profile: one AdamW step per training window, windows in time order."""
    optimiser = torch.optim.AdamW(model.parameters(), lr=LR, weight_decay=WD)
    data = torch.from_numpy(series)
    for _ in range(epochs):
        for o in range(0, len(series) - LOOKBACK - HORIZON + 1):
            window = data[o:o + LOOKBACK][None]
            target = data[o + LOOKBACK:o + LOOKBACK + HORIZON][None]
            loss = ((model(window, torch.tensor([o])) - (target - window[:, -1:, :])) ** 2).mean()
            optimiser.zero_grad()
            loss.backward()
            optimiser.step()


def torch_predict(model, series):
    with torch.no_grad():
        window = torch.from_numpy(series[-LOOKBACK:])[None]
        return (model(window, torch.tensor([len(series) - LOOKBACK]))[0] + window[0, -1]).numpy()


def timed_median(call, repeats=20):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_once(args, seed, results):
    """One data seed: both models fitted on the same panel, timed, and scored on the next 12 steps."""
    torch.manual_seed(seed)
    rng = np.random.default_rng(7 + seed)
    target = panel(args.nodes, args.steps + HORIZON, rng)
    train, holdout = target[:args.steps], target[args.steps:]
    indptr, indices, data = ring(args.nodes)
    frame = _native.GraphTemporalFrame.from_numpy([f"s{i}" for i in range(args.nodes)], list(range(args.steps)),
                                                  np.ascontiguousarray(train), indptr, indices, data, HORIZON, "H")
    mean, scale = train.mean(), train.std()
    normalised = (train - mean) / scale
    adjacency = torch.zeros(args.nodes, args.nodes, dtype=torch.float64)
    for n in range(args.nodes):
        for e in range(int(indptr[n]), int(indptr[n + 1])):
            adjacency[n, int(indices[e])] = data[e] / 2.0

    model = _native.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=LOOKBACK, hidden_size=HIDDEN,
                                                    attention_heads=HEADS, epochs=args.epochs, batch_size=BATCH,
                                                    learning_rate=LR, weight_decay=WD, backend="cpu")
    start = time.perf_counter()
    model.fit(frame)
    fit = (time.perf_counter() - start) / args.epochs
    predict = timed_median(lambda: model.predict(HORIZON))
    forecast = np.array(model.predict(HORIZON))
    for value, bucket in zip((fit, predict, np.abs(forecast - holdout).mean()), results["zandrel"]):
        bucket.append(value)

    peer = GatedGraphTemporal(args.nodes, adjacency).double()
    start = time.perf_counter()
    torch_fit(peer, normalised, args.epochs)
    fit = (time.perf_counter() - start) / args.epochs
    predict = timed_median(lambda: torch_predict(peer, normalised) * scale + mean)
    forecast = torch_predict(peer, normalised) * scale + mean
    for value, bucket in zip((fit, predict, np.abs(forecast - holdout).mean()), results["torch"]):
        bucket.append(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=200)
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--seeds", type=int, default=3, help="data seeds; each fits both models once")
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    results = {"zandrel": ([], [], []), "torch": ([], [], [])}
    for seed in range(args.seeds):
        run_once(args, seed, results)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.nodes} nodes x {args.steps} steps, lookback {LOOKBACK}, "
          f"hidden {HIDDEN}, heads {HEADS}, horizon {HORIZON}, one step per window, {args.epochs} epoch(s), "
          f"{args.threads} thread(s), float64 both, {args.seeds} data seeds")
    # Times: medians over the seeds; accuracy: the mean MAE, one 12-step holdout per seed being noisy.
    summary = {name: [statistics.median(fit), statistics.median(predict), statistics.fmean(mae)]
               for name, (fit, predict, mae) in results.items()}
    for name, (fit, predict, mae) in summary.items():
        print(f"{name:8s} epoch {fit:8.3f} s   predict {predict * 1e3:8.2f} ms   mean holdout MAE {mae:.4f}   "
              f"(per seed {', '.join(f'{m:.3f}' for m in results[name][2])})")
    z, t = summary["zandrel"], summary["torch"]
    print(f"zandrel / torch: epoch {z[0] / t[0]:.2f}x, predict {z[1] / t[1]:.2f}x, MAE {z[2] / t[2]:.3f}")


if __name__ == "__main__":
    main()
