"""One GraphSAGE training epoch (20,000 nodes, 200,000 edges, 64 features, hidden_dims [64, 64], 4 negatives)
in zandrel against the same network written in PyTorch on the CPU.

Both start from the same weights (read from the encoder's artifact) and train on the same positive and negative
pairs (the negatives drawn here with the encoder's seeded generator), with the same loss and the same update.
The script checks that the losses and the trained embeddings agree, then prints the times and their ratio.
Run with the benchmark venv: PYTHONPATH=python /work/benchvenv/bin/python bench/bench_graphsage.py
Not run by CI.
"""
import json
import statistics
import time
import warnings

import numpy as np
import torch

from zandrel import _native as z

NODES, EDGES, FEATURES, HIDDEN, NEGATIVES = 20_000, 200_000, 64, [64, 64], 4
MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


def splitmix64(state):
    state = (state + GAMMA) & MASK
    x = state
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return state, x ^ (x >> 31)


def training_pairs(edges, node_count, k, state):
    """Each edge followed by its k negatives, drawn as the encoder draws them; the generator state carries on."""
    targets = [set() for _ in range(node_count)]
    for s, t in edges:
        targets[s].add(t)
    sources, others, negative = [], [], []
    for s, t in edges:
        sources.append(s), others.append(t), negative.append(False)
        excluded = targets[s]
        if k == 0 or len(excluded) >= node_count:
            continue
        for _ in range(k):
            chosen = None
            for _ in range(32):
                state, draw = splitmix64(state)
                candidate = int(float(draw) % float(node_count))
                if candidate not in excluded:
                    chosen = candidate
                    break
            if chosen is None:
                chosen = next(i for i in range(node_count) if i not in excluded)
            sources.append(s), others.append(chosen), negative.append(True)
    return np.array(sources), np.array(others), np.array(negative), state


class TorchSage:
    def __init__(self, model, edges, node_count, add_self_loop=True):
        self.layers = []
        for layer in model["layers"]:
            i, o = layer["in_dim"], layer["out_dim"]
            ws = torch.tensor(layer["self_weight"], dtype=torch.float32).reshape(i, o).requires_grad_()
            wn = torch.tensor(layer["neigh_weight"], dtype=torch.float32).reshape(i, o).requires_grad_()
            b = torch.tensor(layer["bias"], dtype=torch.float32).requires_grad_()
            self.layers.append((ws, wn, b))
        lists = [set() for _ in range(node_count)]
        for s, t in edges:
            lists[s].add(t)
        if add_self_loop:
            for v in range(node_count):
                lists[v].add(v)
        rows, cols, vals = [], [], []
        for v, l in enumerate(lists):
            for u in sorted(l):
                rows.append(v), cols.append(u), vals.append(1.0 / len(l))
        # COO rather than CSR: PyTorch's CSR product has a much slower backward pass on the CPU.
        self.mean = torch.sparse_coo_tensor([rows, cols], torch.tensor(vals, dtype=torch.float32),
                                            (node_count, node_count)).coalesce()

    def forward(self, x):
        h = x
        for ws, wn, b in self.layers:
            h = torch.relu(h @ ws + torch.sparse.mm(self.mean, h) @ wn + b)
        return h

    def epoch(self, x, sources, others, negative, scale, lr, l2):
        z = self.forward(x)
        p = (z[sources] * z[others]).sum(dim=1)
        with torch.no_grad():
            sigma = torch.sigmoid(p)
            floor = torch.tensor(1.1920929e-7)
            positive = -torch.log(torch.clamp(sigma, min=floor, max=torch.tensor(0.9999999)))
            negative_terms = -torch.log(torch.clamp(1 - sigma, min=floor))
            terms = torch.where(negative, negative_terms, positive).numpy()
            # The encoder records the loss as a running single-precision sum in pair order; so does this.
            loss = float(np.add.accumulate(terms.astype(np.float32), dtype=np.float32)[-1])
            self.pairwise_loss = float(terms.astype(np.float64).sum())
        # d/dp of softplus(-p) is sigma - 1, of softplus(p) is sigma: the unclamped gradients of the loss.
        objective = torch.where(negative, torch.nn.functional.softplus(p),
                                torch.nn.functional.softplus(-p)).sum() * scale
        for ws, wn, b in self.layers:
            for t in (ws, wn, b):
                t.grad = None
        objective.backward()
        with torch.no_grad():
            for ws, wn, b in self.layers:
                ws -= (l2 * ws + ws.grad) * lr
                wn -= (l2 * wn + wn.grad) * lr
                b -= b.grad * lr
        return loss


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def main():
    warnings.filterwarnings("ignore", category=UserWarning)
    rng = np.random.default_rng(7)
    features = rng.normal(size=(NODES, FEATURES)).astype(np.float64)
    edges = [(int(a), int(b)) for a, b in rng.integers(0, NODES, size=(EDGES, 2))]

    def encoder(epochs):
        return z.GraphSageEncoder(FEATURES, hidden_dims=HIDDEN, epochs=epochs, negative_samples=NEGATIVES,
                                  backend="cpu")

    fresh = encoder(1)
    config = json.loads(fresh.to_artifact_json())["model"]
    model = config
    seed, lr, l2 = config["config"]["seed"], config["config"]["learning_rate"], config["config"]["l2_regularization"]

    # zandrel: a whole fit call of one epoch (argument conversion and the final forward pass included), and the
    # cost of one more epoch.
    one_times, six_times = [], []
    for _ in range(3):
        e1 = encoder(1)
        t, emb1 = timed(lambda: e1.fit(NODES, edges, features))
        one_times.append(t)
        e6 = encoder(6)
        t, _ = timed(lambda: e6.fit(NODES, edges, features))
        six_times.append(t)
    zandrel_call = min(one_times)
    zandrel_epoch = (min(six_times) - min(one_times)) / 5

    # PyTorch on the same pairs and weights.
    torch.set_num_threads(torch.get_num_threads())
    state = seed
    x = torch.tensor(features, dtype=torch.float32)
    net = TorchSage(model, edges, NODES)
    scale = np.float32(1.0) / np.float32(EDGES * (NEGATIVES + 1))
    epoch_pairs = []
    for _ in range(6):
        s, o, neg, state = training_pairs(edges, NODES, NEGATIVES, state)
        epoch_pairs.append((torch.from_numpy(s), torch.from_numpy(o), torch.from_numpy(neg)))
    torch_times, torch_losses = [], []
    for s, o, neg in epoch_pairs:
        t, loss = timed(lambda: net.epoch(x, s, o, neg, float(scale), lr, l2))
        torch_times.append(t)
        torch_losses.append(loss)
    torch_epoch = statistics.median(torch_times[1:])

    # Agreement: the loss of the first epoch and the embeddings after it.
    check = TorchSage(model, edges, NODES)
    first_loss = check.epoch(x, *epoch_pairs[0], float(scale), lr, l2)
    with torch.no_grad():
        torch_emb = check.forward(x).numpy()
    loss_gap = abs(e1.loss_curve()[0] - first_loss) / abs(first_loss)
    exact_gap = abs(e1.loss_curve()[0] - check.pairwise_loss) / check.pairwise_loss
    emb = np.array(emb1)
    emb_gap = np.abs(emb - torch_emb).max() / np.abs(torch_emb).max()
    six_gap = max(abs(a - b) / abs(b) for a, b in zip(e6.loss_curve(), torch_losses))

    print(f"data: {NODES} nodes, {EDGES} edges, {FEATURES} features, hidden {HIDDEN}, {NEGATIVES} negatives, "
          f"torch {torch.__version__} with {torch.get_num_threads()} threads")
    print(f"agreement: first-epoch loss {loss_gap:.2e} relative, embeddings after it {emb_gap:.2e} relative "
          f"(of the largest value), losses over six epochs {six_gap:.2e}; the recorded loss against the "
          f"double-precision sum of the same terms {exact_gap:.2e}")
    print(f"zandrel fit(epochs=1) call: {zandrel_call * 1e3:.1f} ms; one more epoch: {zandrel_epoch * 1e3:.1f} ms")
    print(f"pytorch epoch: {torch_epoch * 1e3:.1f} ms")
    print(f"ratio (zandrel epoch / pytorch epoch): {zandrel_epoch / torch_epoch:.2f}")


if __name__ == "__main__":
    main()
