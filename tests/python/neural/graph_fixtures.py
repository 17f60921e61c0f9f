"""Graphs for the tests of the graph models: a small typed ring with a chord, and a seeded planted
partition for the learning tests (four communities of 50 nodes, edges with probability 0.2 inside a
community and 0.002 across, node features a noisy one-hot of the community)."""
import numpy as np

# Six nodes in a ring with a chord, features of width 4; relation ids for the relation-aware encoders, and
# two node types with one relation each way for HinSAGE.
FEATURES = [[1.0 if k == i % 4 else 0.1 * i for k in range(4)] for i in range(6)]
EDGES = [(i, (i + 1) % 6) for i in range(6)] + [(0, 3)]
TRIPLES = [(s, t, (s + t) % 2) for s, t in EDGES]
NODE_TYPES = [0, 1, 0, 1, 0, 1]
TYPE_TRIPLES = [(0, 0, 1), (1, 1, 0)]
HIN_EDGES = [(s, t, NODE_TYPES[s]) for s, t in EDGES if NODE_TYPES[s] != NODE_TYPES[t]]

COMMUNITIES = 4
SIZE = 50


def planted_graph(seed=7):
    rng = np.random.default_rng(seed)
    n = COMMUNITIES * SIZE
    community = np.repeat(np.arange(COMMUNITIES), SIZE)
    pairs = []
    for a in range(n):
        for b in range(a + 1, n):
            p = 0.2 if community[a] == community[b] else 0.002
            if rng.random() < p:
                pairs.append((a, b))
    features = np.eye(COMMUNITIES)[community] + rng.normal(0.0, 0.3, size=(n, COMMUNITIES))
    return community, pairs, features, rng


def both_directions(pairs):
    return [(int(a), int(b)) for a, b in pairs] + [(int(b), int(a)) for a, b in pairs]


def auc(positive, negative):
    """The probability that a positive scores above a negative, ties counting half."""
    pos = np.asarray(positive)[:, None]
    neg = np.asarray(negative)[None, :]
    return float(np.mean((pos > neg) + 0.5 * (pos == neg)))
