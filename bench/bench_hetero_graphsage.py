"""One training epoch of the relation-aware GraphSAGE encoder against the same architecture written in
PyTorch on the CPU: 50,000 nodes, 3 relations, 500,000 typed edges, 32 input channels, layers [64, 32], four
negatives per edge. Both sides run the full forward pass (one mean per relation as a sparse product), the
logistic loss over every edge and its negatives, back-propagation and one plain gradient step, on the same
cores. zandrel's time per epoch is the difference of a 3-epoch and a 1-epoch fit, halved, so graph building
and the final forward pass are not counted.

    python3 -m venv /tmp/hetero-venv && /tmp/hetero-venv/bin/pip install numpy torch==2.13.0
    PYTHONPATH=python /tmp/hetero-venv/bin/python bench/bench_hetero_graphsage.py [--nodes 50000] [--repeat 3]
"""
import argparse
import statistics
import time

import numpy as np

from zandrel import _native as z


def make_graph(nodes, edges, relations, width, seed=3):
    rng = np.random.default_rng(seed)
    typed = list(zip(rng.integers(0, nodes, edges).tolist(), rng.integers(0, nodes, edges).tolist(),
                     rng.integers(0, relations, edges).tolist()))
    return typed, rng.normal(size=(nodes, width)).astype(np.float64)


def zandrel_epoch(nodes, edges, features, relations, hidden, negatives):
    def fit(epochs):
        e = z.HeteroGraphSageEncoder(features.shape[1], relations, hidden_dims=hidden, epochs=epochs,
                                     negative_samples=negatives, backend="cpu")
        start = time.perf_counter()
        e.fit(nodes, edges, features)
        return time.perf_counter() - start
    return (fit(3) - fit(1)) / 2


def torch_epoch(nodes, edges, features, relations, hidden, negatives, epochs=3):
    import torch

    src = torch.tensor([s for s, _, _ in edges])
    dst = torch.tensor([t for _, t, _ in edges])
    rel = torch.tensor([r for _, _, r in edges])
    means = []
    for r in range(relations):
        pairs = torch.unique(torch.stack([src[rel == r], dst[rel == r]]), dim=1)
        degree = torch.bincount(pairs[0], minlength=nodes).float()
        values = 1.0 / degree[pairs[0]]
        means.append(torch.sparse_coo_tensor(pairs, values, (nodes, nodes)).coalesce().to_sparse_csr())
    x = torch.tensor(features, dtype=torch.float32)
    widths = [x.shape[1]] + hidden
    params = []
    for i, o in zip(widths, widths[1:]):
        params.append([torch.empty(i, o).uniform_(-0.1 / i**0.5, 0.1 / i**0.5).requires_grad_()
                       for _ in range(relations + 1)] + [torch.zeros(o, requires_grad=True)])
    flat = [p for layer in params for p in layer]
    optimizer = torch.optim.SGD(flat, lr=0.05, weight_decay=1e-5)
    times = []
    for _ in range(epochs):
        start = time.perf_counter()
        h = x
        for layer in params:
            out = h @ layer[0] + layer[-1]
            for r in range(relations):
                out = out + (means[r] @ h) @ layer[1 + r]
            h = torch.relu(out)
        negative = torch.randint(0, nodes, (len(edges) * negatives,))
        pos = (h[src] * h[dst]).sum(1)
        neg = (h[src.repeat_interleave(negatives)] * h[negative]).sum(1)
        loss = -(torch.nn.functional.logsigmoid(pos).sum() + torch.nn.functional.logsigmoid(-neg).sum())
        loss = loss / (len(edges) * (negatives + 1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=50_000)
    parser.add_argument("--edges", type=int, default=500_000)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    relations, hidden, negatives = 3, [64, 32], 4
    edges, features = make_graph(args.nodes, args.edges, relations, 32)
    ours = min(zandrel_epoch(args.nodes, edges, features, relations, hidden, negatives) for _ in range(args.repeat))
    print(f"zandrel: {ours:.3f} s per epoch")
    try:
        import torch
    except ImportError:
        print("PyTorch is not installed: no peer figure")
        return
    theirs = min(torch_epoch(args.nodes, edges, features, relations, hidden, negatives) for _ in range(args.repeat))
    print(f"PyTorch {torch.__version__} ({torch.get_num_threads()} threads): {theirs:.3f} s per epoch")
    print(f"ratio zandrel / PyTorch: {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
