"""The deep decision models in zandrel against the same work written in PyTorch on the CPU in float64:

- the 240-epoch event-outcome fit (5,000 rows x 8 features, backend "cpu"): per-row stochastic-gradient updates
  from the model's deterministic initial network, rows in order, logistic error, rate 0.05, weight decay 0.0001;
- one epoch of the pair-embedding network (20,000 rows, 500 source and 500 target ids, 8 features, embedding 8,
  hidden 32, backend "cpu"): the same seeded initial tables, shuffle, per-row forward pass, gradients and
  slot-ring AdamW updates in the same order, then the validation and training losses; both on one thread, as
  the network trains row by row;
- the temporal-entity fit (500 entities, 2,000 steps, lookback 24, horizon 12, backend "cpu"): the seeded
  attention queries and keys, every window's read-outs, the ridge Gram systems and their solutions.

Each pair of runs is checked for agreement (weights, network tables, decoders) before the times count; runs are
interleaved and repeated, and the medians are printed with their ratio.
Run pinned, with the benchmark venv:
  taskset -c 0-3 env PYTHONPATH=python /work/benchenv/bin/python bench/bench_deep_models.py [event|pair|entity]
Not run by CI.
"""
import json
import math
import statistics
import sys
import time

import numpy as np
import torch

from zandrel import _native as z

ROWS, FEATURES, EPOCHS = 5_000, 8, 240


def torch_fit(x, labels):
    w_count = x.shape[1]
    h = min(max(w_count, 2), 8)
    dt = torch.float64
    w = torch.tensor([[(((j + 1) * (i + 3)) % 7 - 3) * 0.03 for i in range(w_count)] for j in range(h)], dtype=dt)
    b = torch.zeros(h, dtype=dt)
    v = torch.tensor([0.05 if j % 2 == 0 else -0.05 for j in range(h)], dtype=dt)
    base = float(np.clip(labels.mean(), 1e-6, 1 - 1e-6))
    c = torch.tensor(math.log(base / (1 - base)), dtype=dt)
    xc = torch.tensor(x - x.mean(axis=0), dtype=dt)
    t = torch.tensor(labels, dtype=dt)
    rate, decay = 0.05, 0.0001
    with torch.no_grad():
        for _ in range(EPOCHS):
            for r in range(xc.shape[0]):
                xr = xc[r]
                a = torch.tanh(b + w @ xr)
                y = c + v @ a
                e = torch.sigmoid(y) - t[r]
                d = (1 - a * a) * e * v
                v -= rate * (decay * v + e * a)
                b -= rate * d
                w -= rate * (decay * w + torch.outer(d, xr))
                c -= rate * e
    return w.numpy(), b.numpy(), v.numpy(), float(c)


def bench_event():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((ROWS, FEATURES))
    logits = x @ rng.standard_normal(FEATURES)
    labels = (rng.random(ROWS) < 1 / (1 + np.exp(-logits))).astype(float)
    features_json = json.dumps(x.tolist())
    label_list = labels.tolist()

    def ours():
        return json.loads(z.deep_event_outcome_fit_value(features_json, label_list, "cpu"))

    def check(artifact, peer):
        w, b, v, c = peer
        return max(
            np.max(np.abs(np.array(artifact["hidden_weights"]) - w)),
            np.max(np.abs(np.array(artifact["hidden_biases"]) - b)),
            np.max(np.abs(np.array(artifact["output_weights"]) - v)),
            abs(artifact["intercept"] - c),
        )

    return compare("event-outcome fit", ours, lambda: torch_fit(x, labels), check, 1e-9, repeats=1)


# ---- the pair-embedding network

M64 = 2**64
LCG_A, LCG_C = 6364136223846793005, 1442695040888963407
PAIR_ROWS, PAIR_IDS, PAIR_W, PAIR_E, PAIR_H, PAIR_B = 20_000, 500, 8, 8, 32, 64


def lcg_matrix(rows, cols, seed):
    state, scale = seed, 1 / math.sqrt(max(cols, 1))
    out = np.empty(rows * cols)
    for i in range(rows * cols):
        state = (state * LCG_A + LCG_C) % M64
        out[i] = (((state >> 11) * 2.0**-53 * 2 - 1) * scale) * 0.1
    return torch.tensor(out.reshape(rows, cols), dtype=torch.float64)


def byte_hash(text):
    data = text.encode()
    h = 1469598103934665603
    for b in data:
        h = ((h ^ b) * 1099511628211) % M64
    return h ^ len(set(data))


class TorchRing:
    """The slot ring: the k-th update of the fit uses slot k mod S; a block of updates is applied at once."""

    def __init__(self, slots):
        self.m = torch.zeros(slots, dtype=torch.float64)
        self.v = torch.zeros(slots, dtype=torch.float64)
        self.cursor, self.passes, self.slots = 0, 0, slots

    def update(self, p, g, lr, wd):
        count = p.numel()
        pos = torch.arange(self.cursor, self.cursor + count)
        idx = pos % self.slots
        n = torch.clamp(self.passes + (pos + 1) // self.slots, min=1).to(torch.float64)
        g = torch.clamp(g.reshape(-1), -10.0, 10.0)
        m = 0.9 * self.m[idx] + 0.09999999999999998 * g
        v = 0.999 * self.v[idx] + 0.0010000000000000009 * g * g
        self.m[idx], self.v[idx] = m, v
        self.passes += (self.cursor + count) // self.slots
        self.cursor = (self.cursor + count) % self.slots
        out = p.reshape(-1) * (1 - lr * wd) - (m / (1 - 0.9**n)) * lr / (torch.sqrt(v / (1 - 0.999**n)) + 1e-8)
        return out.reshape(p.shape)


def torch_pair_epoch(rows, seed=0, lr=0.018, wd=0.0001, clip=1.0):
    n, w, e, h, b = len(rows), PAIR_W, PAIR_E, PAIR_H, PAIR_B
    d = 6 * e
    feats = np.array([r["features"] for r in rows])
    means = feats.mean(axis=0)
    z_all = torch.tensor(feats - means, dtype=torch.float64)
    targets = torch.tensor([r["target"] for r in rows], dtype=torch.float64)
    total = -0.0
    for r in rows:
        total += r["target"]
    src, tgt = {"__unknown__": 0}, {"__unknown__": 0}
    for r in rows:
        src.setdefault(r["source_id"], len(src))
        tgt.setdefault(r["target_id"], len(tgt))
    si = torch.tensor([src[r["source_id"]] for r in rows])
    ti = torch.tensor([tgt[r["target_id"]] for r in rows])
    bi = torch.tensor([byte_hash(f"{r['source_id']}->{r['target_id']}") % (b - 1) + 1 for r in rows])
    S, T, B = lcg_matrix(len(src), e, seed ^ 81), lcg_matrix(len(tgt), e, seed ^ 113), lcg_matrix(b, e, seed ^ 145)
    P, W = lcg_matrix(w, e, seed ^ 177), lcg_matrix(h, d, seed ^ 209)
    out_w = lcg_matrix(1, h, seed ^ 241)[0]
    bias = torch.zeros(h, dtype=torch.float64)
    c = torch.tensor([total / n], dtype=torch.float64)
    ring = TorchRing((len(src) + len(tgt) + b) * e + 1 + (d + 2) * h + e * w)
    train = 4 * n // 5
    order = list(range(train))
    state = 0 ^ (seed ^ 0x9E3779B97F4A7C15)
    for i in range(train - 1, 0, -1):
        state = (state * LCG_A + LCG_C) % M64
        j = state % (i + 1)
        order[i], order[j] = order[j], order[i]

    def forward(sv, tv, bv, z):
        x = torch.cat([sv, tv, bv, sv - tv, sv * tv, z @ P])
        a = torch.tanh(bias + W @ x)
        return x, a, c[0] + out_w @ a

    with torch.no_grad():
        for idx in order:
            s_row, t_row, b_row = si[idx], ti[idx], bi[idx]
            sv, tv = S[s_row].clone(), T[t_row].clone()
            x, a, y = forward(sv, tv, B[b_row], z_all[idx])
            g = torch.clamp(2 * (y - targets[idx]), -clip, clip)
            c = ring.update(c, g.reshape(1), lr, wd)
            v = out_w.clone()
            delta = (1 - a * a) * v * g
            block = torch.cat([out_w[:, None], bias[:, None], W], dim=1)
            grads = torch.cat([(a * g)[:, None], delta[:, None], torch.outer(delta, x)], dim=1)
            block = ring.update(block, grads, lr, wd)
            out_w, bias, W = block[:, 0].clone(), block[:, 1].clone(), block[:, 2:].clone()
            gx = (((W * (1 - a * a)[:, None]) * v[:, None]) * g).sum(dim=0)
            emb = torch.stack([sv, tv, B[b_row]], dim=1)
            emb_g = torch.stack([tv * gx[4 * e:5 * e] + gx[:e] + gx[3 * e:4 * e],
                                 gx[e:2 * e] - gx[3 * e:4 * e] + gx[4 * e:5 * e] * sv, gx[2 * e:3 * e]], dim=1)
            emb = ring.update(emb, emb_g, lr, wd)
            S[s_row], T[t_row], B[b_row] = emb[:, 0], emb[:, 1], emb[:, 2]
            P = ring.update(P, torch.outer(z_all[idx], gx[5 * e:]), lr, wd)
        # the epoch's validation loss and the training error over all rows, batched
        x_all = torch.cat([S[si], T[ti], B[bi], S[si] - T[ti], S[si] * T[ti], z_all @ P], dim=1)
        y_all = c[0] + torch.tanh(bias + x_all @ W.T) @ out_w
        val = float(torch.mean((y_all[train:] - targets[train:]) ** 2))
        rmse = math.sqrt(float(torch.mean((y_all - targets) ** 2)))
    return {"source_embeddings": S.numpy(), "hidden_weights": W.numpy(), "dense_projection": P.numpy(),
            "intercept": float(c[0]), "rmse": rmse, "val": val}


def bench_pair():
    rng = np.random.default_rng(1)
    rows = [{"source_id": f"s{rng.integers(PAIR_IDS)}", "target_id": f"t{rng.integers(PAIR_IDS)}",
             "features": rng.standard_normal(PAIR_W).tolist(), "target": float(rng.standard_normal())}
            for _ in range(PAIR_ROWS)]
    rows_json = json.dumps(rows)
    options = json.dumps({"architecture": "pair_embedding_mlp", "embedding_dim": PAIR_E, "hidden_dim": PAIR_H,
                          "pair_bucket_count": PAIR_B, "epochs": 1})

    def ours():
        return json.loads(z.deep_directional_pair_fit_value(rows_json, options, "cpu"))

    def check(art, peer):
        return max(np.max(np.abs(np.array(art["source_embeddings"]) - peer["source_embeddings"])),
                   np.max(np.abs(np.array(art["hidden_weights"]) - peer["hidden_weights"])),
                   np.max(np.abs(np.array(art["dense_projection"]) - peer["dense_projection"])),
                   abs(art["intercept"] - peer["intercept"]), abs(art["train_metrics"]["rmse"] - peer["rmse"]))

    # The network trains one row at a time on one thread in zandrel; PyTorch gets one thread too (its thread
    # pool only slows down operations this small).
    torch.set_num_threads(1)
    try:
        return compare("pair-network epoch", ours, lambda: torch_pair_epoch(rows), check, 1e-8)
    finally:
        torch.set_num_threads(4)


# ---- the temporal-entity fit

ENTITIES, STEPS, LOOKBACK, HORIZON = 500, 2_000, 24, 12


def torch_entity_fit(y):
    t_count, e_count = y.shape
    heads = min(max(LOOKBACK, 2), 6)
    scale = 1 / math.sqrt(LOOKBACK)

    def draws(seed):
        state, out = seed, []
        for _ in range(heads * LOOKBACK):
            state = (state * LCG_A + LCG_C) % M64
            out.append(((state >> 11) * 2.0**-53 * 2 - 1) * scale)
        return torch.tensor(out, dtype=torch.float64).reshape(heads, LOOKBACK)

    q, k = draws(0x17C9AA7F9E3779B9), draws(0x6A09E667F3BCC909)
    n = t_count - LOOKBACK - HORIZON + 1
    yt = torch.tensor(y, dtype=torch.float64)
    g = yt.sum(dim=1) / e_count

    def readouts(windows):  # (..., L) -> (..., heads)
        s = torch.tanh(q * windows.unsqueeze(-2) + k)
        return (torch.softmax(s, dim=-1) * windows.unsqueeze(-2)).sum(dim=-1)

    g_windows = g.unfold(0, LOOKBACK, 1)[:n]
    g_read = readouts(g_windows)  # (n, heads)
    decoders = torch.empty(e_count, 2 * heads + 3, HORIZON, dtype=torch.float64)
    targets = torch.stack([yt[LOOKBACK + h:LOOKBACK + h + n] for h in range(HORIZON)], dim=-1)  # (n, E, H)
    for first in range(0, e_count, 50):
        cols = yt[:, first:first + 50].T  # (e, T)
        windows = cols.unfold(1, LOOKBACK, 1)[:, :n]  # (e, n, L)
        x_read = readouts(windows)  # (e, n, heads)
        e_here = cols.shape[0]
        feats = torch.empty(e_here, n, 2 * heads + 3, dtype=torch.float64)
        feats[..., 0] = windows[..., -1]
        feats[..., 1] = g_windows[:, -1]
        feats[..., 2] = 1.0
        feats[..., 3::2] = x_read
        feats[..., 4::2] = g_read
        gram = feats.transpose(1, 2) @ feats + 1e-4 * torch.eye(2 * heads + 3, dtype=torch.float64)
        rhs = feats.transpose(1, 2) @ targets[:, first:first + 50].transpose(0, 1)
        decoders[first:first + 50] = torch.linalg.solve(gram, rhs)
    return decoders.permute(2, 0, 1).numpy()  # (H, E, F)


def bench_entity():
    rng = np.random.default_rng(2)
    steps = np.arange(STEPS)[:, None]
    y = np.sin(0.05 * steps + np.arange(ENTITIES)) + 0.3 * rng.standard_normal((STEPS, ENTITIES))
    y_json = json.dumps(y.tolist())

    def ours():
        return json.loads(z.deep_temporal_entity_fit_value(y_json, LOOKBACK, HORIZON, "cpu"))

    def check(art, peer):
        ours_w = np.array(art["decoder_weights"])
        return float(np.max(np.abs(ours_w - peer)) / max(1.0, np.max(np.abs(peer))))

    return compare("temporal-entity fit", ours, lambda: torch_entity_fit(y), check, 1e-6)


def compare(name, ours, peer, check, tolerance, repeats=3):
    """Interleaved runs; the first pair is checked for agreement before any time counts."""
    ours_times, peer_times = [], []
    for i in range(repeats):
        start = time.perf_counter()
        ours_result = ours()
        ours_times.append(time.perf_counter() - start)
        start = time.perf_counter()
        peer_result = peer()
        peer_times.append(time.perf_counter() - start)
        if i == 0:
            diff = check(ours_result, peer_result)
            print(f"{name}: largest difference {diff:.3e}")
            assert diff <= tolerance, diff
    a, b = statistics.median(ours_times), statistics.median(peer_times)
    print(f"{name}: zandrel {a:.3f} s, PyTorch {b:.3f} s (threads {torch.get_num_threads()}); "
          f"zandrel / PyTorch {a / b:.3f}")
    return a / b


def main():
    torch.set_num_threads(4)
    which = sys.argv[1:] or ["event", "pair", "entity"]
    for name in which:
        {"event": bench_event, "pair": bench_pair, "entity": bench_entity}[name]()


if __name__ == "__main__":
    main()
