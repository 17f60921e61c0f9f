"""One GraphSAGE link-predictor training epoch plus the scoring of 1,000,000 node pairs, in zandrel
(StandaloneGraphSageLinkPredictor) against the same network, training step and pair scoring written in
PyTorch on the CPU.

Data: a planted partition of 10,000 nodes in 20 communities (edges mostly inside a community), node features
a noisy one-hot of the community (32 columns). 20 % of the edges are held out; the AUC of the held-out edges
against as many uniformly drawn non-edges is reported for both, next to the times. Both start from the same
weights (read from the unfitted predictor's artifact) and train on the same positive and negative pairs (the
negatives drawn with the encoder's seeded generator, as bench_graphsage.py does).
Run with the benchmark venv: PYTHONPATH=python /work/benchvenv/bin/python bench/bench_standalone.py
Not run by CI.
"""
import json
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import torch

from zandrel import _native as z

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_graphsage import TorchSage, training_pairs  # noqa: E402

NODES, COMMUNITIES, FEATURES, HIDDEN, NEGATIVES = 10_000, 20, 32, [32], 4
INSIDE_DEGREE, ACROSS_DEGREE = 12, 1
SCORED = 1_000_000


def planted(rng):
    community = rng.integers(0, COMMUNITIES, size=NODES)
    members = [np.flatnonzero(community == c) for c in range(COMMUNITIES)]
    edges = set()
    for v in range(NODES):
        own = members[community[v]]
        for u in rng.choice(own, size=INSIDE_DEGREE // 2):
            if u != v:
                edges.add((min(v, int(u)), max(v, int(u))))
        for u in rng.integers(0, NODES, size=ACROSS_DEGREE):
            if u != v:
                edges.add((min(v, int(u)), max(v, int(u))))
    features = np.eye(COMMUNITIES, FEATURES)[community] + rng.normal(0.0, 0.3, size=(NODES, FEATURES))
    return sorted(edges), features


def auc(positive, negative):
    ranks = np.argsort(np.argsort(np.concatenate([positive, negative]))) + 1
    n_pos, n_neg = len(positive), len(negative)
    return (ranks[:n_pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * n_neg)


def timed(f):
    start = time.perf_counter()
    out = f()
    return time.perf_counter() - start, out


def main():
    warnings.filterwarnings("ignore", category=UserWarning)
    rng = np.random.default_rng(5)
    pairs, features = planted(rng)
    order = rng.permutation(len(pairs))
    held = [pairs[k] for k in order[: len(pairs) // 5]]
    kept = [pairs[k] for k in order[len(pairs) // 5:]]
    train = kept + [(b, a) for a, b in kept]
    existing = set(pairs) | {(b, a) for a, b in pairs}
    negatives = []
    while len(negatives) < len(held):
        a, b = (int(v) for v in rng.integers(0, NODES, size=2))
        if a != b and (a, b) not in existing:
            negatives.append((a, b))
    filler = [(int(a), int(b)) for a, b in rng.integers(0, NODES, size=(SCORED - 2 * len(held), 2))]
    scored = held + negatives + filler

    def predictor():
        return z.StandaloneGraphSageLinkPredictor(FEATURES, hidden_dims=HIDDEN, epochs=1,
                                                  negative_samples=NEGATIVES, backend="cpu")

    # zandrel: the fit call of one epoch, then one scoring call over all pairs (graph, forward pass, scores).
    fit_times, score_times = [], []
    for _ in range(3):
        m = predictor()
        t, _ = timed(lambda: m.fit(features, train))
        fit_times.append(t)
        t, scores = timed(lambda: m.predict_scores(features, scored))
        score_times.append(t)
    scores = np.asarray(scores)
    zandrel_auc = auc(scores[: len(held)], scores[len(held): 2 * len(held)])

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "p.json")
        predictor().save_artifact_json(path)
        doc = json.load(open(path))
    model = doc["encoder"]["model"]
    seed, lr, l2 = model["config"]["seed"], model["config"]["learning_rate"], model["config"]["l2_regularization"]

    x = torch.tensor(features, dtype=torch.float32)
    s, o, neg, _ = training_pairs(train, NODES, NEGATIVES, seed)
    s, o, neg = torch.from_numpy(s), torch.from_numpy(o), torch.from_numpy(neg)
    src = torch.tensor([a for a, _ in scored])
    dst = torch.tensor([b for _, b in scored])
    scale = float(np.float32(1.0) / np.float32(len(train) * (NEGATIVES + 1)))
    torch_fit, torch_score = [], []
    for _ in range(3):
        net = TorchSage(model, train, NODES)
        t, _ = timed(lambda: net.epoch(x, s, o, neg, scale, lr, l2))
        torch_fit.append(t)

        def score():
            with torch.no_grad():
                emb = net.forward(x)
                return torch.sigmoid((emb[src] * emb[dst]).sum(dim=1)).numpy()

        t, torch_scores = timed(score)
        torch_score.append(t)
    torch_auc = auc(torch_scores[: len(held)], torch_scores[len(held): 2 * len(held)])

    zandrel_total = min(fit_times) + min(score_times)
    torch_total = min(torch_fit) + min(torch_score)
    print(f"data: {NODES} nodes, {len(train)} training edges, {len(held)} held out, {FEATURES} features, "
          f"hidden {HIDDEN}, {NEGATIVES} negatives, {SCORED} scored pairs; torch {torch.__version__} with "
          f"{torch.get_num_threads()} threads")
    print(f"zandrel: fit {min(fit_times) * 1e3:.0f} ms, scoring {min(score_times) * 1e3:.0f} ms, "
          f"AUC {zandrel_auc:.4f}")
    print(f"pytorch: epoch {min(torch_fit) * 1e3:.0f} ms (pairs drawn beforehand, not timed), scoring "
          f"{min(torch_score) * 1e3:.0f} ms, AUC {torch_auc:.4f}")
    print(f"ratio (zandrel / pytorch, epoch + scoring): {zandrel_total / torch_total:.2f}")


if __name__ == "__main__":
    main()
