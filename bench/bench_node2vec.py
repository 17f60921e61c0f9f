"""Node2vec walks plus one epoch of skip-gram training (10,000 nodes, 50,000 directed edges, dim 64, walks of
40 nodes, 10 walks per node, window 5, 5 negatives) in zandrel against a plain PyTorch skip-gram of the same
configuration written here: the same number of walks (uniform steps, which is what p = q = 1 gives on an
unweighted graph), the same (center, context) pairs cut from them, sparse embedding tables and SGD with
negative sampling. Both run on the same cores (the process is pinned before either library starts its
threads). The graph has 100 communities; 10% of its undirected links are held out, and each encoder is scored
by the AUC of the dot product of its embeddings on the held-out links against as many random non-links.

Run with the benchmark venv:
    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_node2vec.py [--cores 4] [--torch-threads 1]
Not run by CI.
"""
import argparse
import os
import time

NODES, LINKS, COMMUNITIES = 10_000, 25_000, 100  # each undirected link is two directed edges: 50,000 edges
DIM, WALK_LENGTH, WALKS_PER_NODE, WINDOW, NEGATIVES, EPOCHS = 64, 40, 10, 5, 5, 1
LEARNING_RATE, MIN_LEARNING_RATE = 0.025, 0.0001
TORCH_BATCH = 4096


def community_graph(np, rng):
    """Links mostly inside a node's community (node mod 100), a few across; no self links, no repeats."""
    links = set()
    while len(links) < LINKS:
        a = int(rng.integers(NODES))
        if rng.random() < 0.9:
            b = int(rng.integers(NODES // COMMUNITIES)) * COMMUNITIES + a % COMMUNITIES
        else:
            b = int(rng.integers(NODES))
        if a != b:
            links.add((min(a, b), max(a, b)))
    links = sorted(links)
    order = rng.permutation(len(links))
    held = [links[i] for i in order[: len(links) // 10]]
    kept = [links[i] for i in order[len(links) // 10:]]
    linked = set(links)
    negatives = []
    while len(negatives) < len(held):
        a, b = (int(v) for v in rng.integers(NODES, size=2))
        if a != b and (min(a, b), max(a, b)) not in linked:
            negatives.append((a, b))
    edges = [(a, b) for a, b in kept] + [(b, a) for a, b in kept]
    return edges, held, negatives


def auc(np, emb, positives, negatives):
    emb = np.asarray(emb, dtype=np.float64)
    score = lambda pairs: np.einsum("ij,ij->i", emb[[a for a, _ in pairs]], emb[[b for _, b in pairs]])
    s = np.concatenate([score(positives), score(negatives)])
    ranks = np.empty(len(s))
    ranks[np.argsort(s, kind="mergesort")] = np.arange(1, len(s) + 1)
    n_pos = len(positives)
    return (ranks[:n_pos].sum() - n_pos * (n_pos + 1) / 2) / (n_pos * len(negatives))


def torch_node2vec(np, torch, edges, seed):
    """Walks, pairs and one epoch of SGD with negative sampling, all in PyTorch."""
    torch.manual_seed(seed)
    src = torch.tensor([s for s, _ in edges])
    dst = torch.tensor([t for _, t in edges])
    order = torch.argsort(src, stable=True)
    targets = dst[order]
    degree = torch.bincount(src, minlength=NODES)
    offsets = torch.zeros(NODES + 1, dtype=torch.long)
    offsets[1:] = torch.cumsum(degree, 0)

    # Walks: every node walks_per_node times, uniform steps; a node without out-edges ends its walk.
    starts = torch.arange(NODES).repeat(WALKS_PER_NODE)
    walks = torch.full((len(starts), WALK_LENGTH), -1, dtype=torch.long)
    walks[:, 0] = starts
    cur = starts.clone()
    alive = degree[cur] > 0
    for step in range(1, WALK_LENGTH):
        d = degree[cur]
        pick = (torch.rand(len(cur)) * d.clamp(min=1)).long()
        nxt = targets[(offsets[cur] + pick).clamp(max=len(targets) - 1)]
        alive = alive & (d > 0)
        cur = torch.where(alive, nxt, cur)
        walks[:, step] = torch.where(alive, nxt, torch.full_like(nxt, -1))

    # Pairs: every position with every other position of its window.
    centers, contexts = [], []
    for offset in range(-WINDOW, WINDOW + 1):
        if offset == 0:
            continue
        lo, hi = max(0, -offset), WALK_LENGTH - max(0, offset)
        c = walks[:, lo:hi].reshape(-1)
        x = walks[:, lo + offset:hi + offset].reshape(-1)
        keep = (c >= 0) & (x >= 0)
        centers.append(c[keep])
        contexts.append(x[keep])
    centers, contexts = torch.cat(centers), torch.cat(contexts)
    pair_count = len(centers)

    # Negatives from the degree^0.75 distribution, as word2vec draws them.
    noise = (degree.float().clamp(min=1)) ** 0.75
    noise /= noise.sum()
    node = torch.nn.Embedding(NODES, DIM, sparse=True)
    context = torch.nn.Embedding(NODES, DIM, sparse=True)
    with torch.no_grad():
        node.weight.uniform_(-0.5 / DIM, 0.5 / DIM)
        context.weight.zero_()
    optimizer = torch.optim.SGD(list(node.parameters()) + list(context.parameters()), lr=LEARNING_RATE)
    batches = (pair_count + TORCH_BATCH - 1) // TORCH_BATCH
    for epoch in range(EPOCHS):
        perm = torch.randperm(pair_count)
        for b in range(batches):
            index = perm[b * TORCH_BATCH:(b + 1) * TORCH_BATCH]
            c, x = centers[index], contexts[index]
            y = torch.multinomial(noise, len(index) * NEGATIVES, replacement=True).view(len(index), NEGATIVES)
            u = node(c)
            positive = torch.nn.functional.logsigmoid((u * context(x)).sum(1))
            negative = torch.nn.functional.logsigmoid(-(u.unsqueeze(1) * context(y)).sum(2)).sum(1)
            loss = -(positive + negative).sum()
            rate = max(LEARNING_RATE * (1 - (epoch * batches + b) / (EPOCHS * batches)), MIN_LEARNING_RATE)
            for group in optimizer.param_groups:
                group["lr"] = rate
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    emb = node.weight.detach().numpy()
    return emb / np.maximum(np.linalg.norm(emb, axis=1, keepdims=True), 1e-12), pair_count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cores", type=int, default=4)
    # PyTorch's sparse steps of this size ran 16 times slower on 4 threads than on 1 on a busy machine (its
    # workers spin for each small kernel), so one thread is the default; the cores stay pinned either way.
    parser.add_argument("--torch-threads", type=int, default=1)
    args = parser.parse_args()
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    import numpy as np
    import torch
    from zandrel import _native as z

    torch.set_num_threads(args.torch_threads)
    rng = np.random.default_rng(11)
    edges, held, negatives = community_graph(np, rng)

    encoder = z.Node2VecEncoder(dim=DIM, walk_length=WALK_LENGTH, walks_per_node=WALKS_PER_NODE, window_size=WINDOW,
                                epochs=EPOCHS, negative_samples=NEGATIVES, learning_rate=LEARNING_RATE,
                                min_learning_rate=MIN_LEARNING_RATE, backend="cpu")
    start = time.perf_counter()
    zandrel_emb = encoder.fit(NODES, edges)
    zandrel_time = time.perf_counter() - start

    start = time.perf_counter()
    torch_emb, pairs = torch_node2vec(np, torch, edges, 11)
    torch_time = time.perf_counter() - start

    print(f"data: {NODES} nodes, {len(edges)} directed edges in {COMMUNITIES} communities, {len(held)} held-out "
          f"links against {len(negatives)} non-links; dim {DIM}, walks {WALK_LENGTH} x {WALKS_PER_NODE} per node, "
          f"window {WINDOW}, {NEGATIVES} negatives, {EPOCHS} epoch; {pairs} pairs; {args.cores} cores, "
          f"torch {torch.__version__} on {args.torch_threads} threads, batch {TORCH_BATCH}")
    print(f"zandrel: {zandrel_time:.2f} s, AUC {auc(np, zandrel_emb, held, negatives):.4f}")
    print(f"pytorch: {torch_time:.2f} s, AUC {auc(np, torch_emb, held, negatives):.4f}")
    print(f"ratio (zandrel time / pytorch time): {zandrel_time / torch_time:.2f}")


if __name__ == "__main__":
    main()
