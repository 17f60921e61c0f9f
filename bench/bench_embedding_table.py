"""NeuralEmbeddingFeatures.fit (1,000,000 samples over 50,000 ids, dim 16) in zandrel against the same 24
closed-form rounds written in PyTorch on the CPU. zandrel uses every processor; PyTorch is timed with that many
threads and with fewer, and its fastest time is compared.

PyTorch gets the seeded priors for free (computed with NumPy before its clock starts); its time covers grouping
the samples, the initial readout and the 24 rounds. The script checks that both tables agree, then prints the
median times and their ratio.
Run with the benchmark venv: PYTHONPATH=python /work/benchvenv/bin/python bench/bench_embedding_table.py
Not run by CI.
"""
import os
import statistics
import time

import numpy as np
import torch

from zandrel import _native as z

SAMPLES, IDS, DIM, SEED, LAMBDA, ROUNDS = 1_000_000, 50_000, 16, 17, 1.0, 24
GAMMA = np.uint64(0x9E3779B97F4A7C15)


def mix(x):
    x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def uniforms(state, count):
    """count uniforms per generator state (a non-positive draw replaced by one more draw)."""
    out = np.empty((len(state), count))
    for i in range(count):
        state = state + GAMMA
        u = mix(state).astype(np.float64) * 2.0**-64
        again = u <= 0
        if again.any():
            state = np.where(again, state + GAMMA, state)
            u = np.where(again, mix(state).astype(np.float64) * 2.0**-64, u)
        out[:, i] = u
    return out


def priors(keys, seed):
    with np.errstate(over="ignore"):
        state = mix((keys ^ np.uint64(seed)) + GAMMA)
        u = uniforms(state, DIM)
    return (u.astype(np.float32) - np.float32(0.5)) * np.float32(0.2)


def torch_fit(ids, target, prior_of):
    keys, inverse = torch.unique(ids, sorted=True, return_inverse=True)
    g = len(keys)
    n = torch.zeros(g, dtype=torch.float64).index_add_(0, inverse, torch.ones_like(target, dtype=torch.float64))
    sums = torch.zeros(g, dtype=torch.float64).index_add_(0, inverse, target.to(torch.float32).to(torch.float64))
    mean = sums / n
    a = prior_of
    w = (a * n.to(torch.float32)[:, None]).sum(0) / n.sum().to(torch.float32)
    if float((w * w).to(torch.float64).sum()) < 1e-12:
        w = torch.zeros(DIM, dtype=torch.float32)
        w[0] = 1
    with np.errstate(over="ignore"):
        c = np.float32(uniforms(mix(np.array([SEED], dtype=np.uint64) + GAMMA), 1)[0, 0]) * np.float32(0.05)
    w = w + torch.tensor([c] + [c / np.float32(j) for j in range(1, DIM)], dtype=torch.float32)
    w = (w.to(torch.float64) / torch.sqrt((w * w).to(torch.float64).sum())).to(torch.float32)
    b = float((mean * n).sum()) / len(ids)
    a64 = a.to(torch.float64)
    eye = 0.01 * torch.eye(DIM, dtype=torch.float64)
    for _ in range(ROUNDS):
        wd = w.to(torch.float64)
        gn = (w * w).to(torch.float64).sum()
        r = LAMBDA * a64 + (n * (mean - b))[:, None] * wd
        h = r @ wd
        d = (n * gn + LAMBDA) * LAMBDA
        e = (r / LAMBDA - wd[None, :] * (n * h / d)[:, None]).to(torch.float32).to(torch.float64)
        b = float(((mean - e @ wd) * n).sum()) / len(ids)
        lhs = (e * n[:, None]).T @ e + eye
        rhs = ((n * (mean - b))[:, None] * e).sum(0)
        w = torch.linalg.solve(lhs, rhs).to(torch.float32)
    return keys, e.to(torch.float32).clamp(-1, 1)


def median_time(call, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def main():
    threads = os.cpu_count()
    torch.set_num_threads(threads)
    rng = np.random.default_rng(3)
    ids = rng.integers(0, 2**63, IDS, dtype=np.uint64)[rng.integers(0, IDS, SAMPLES)]
    target = rng.normal(size=SAMPLES)

    def zandrel_fit():
        f = z.NeuralEmbeddingFeatures(DIM, random_state=SEED, support_prior_strength=LAMBDA)
        f.fit(ids, target)
        return f

    keys = np.unique(ids)
    prior_of = torch.from_numpy(priors(keys, SEED))
    tid, ttarget = torch.from_numpy(ids.astype(np.int64)), torch.from_numpy(target)
    # ids above 2**63 would sort differently as int64: this data set has none
    assert (ids < 2**63).all()

    zt, fitted = median_time(zandrel_fit)
    # PyTorch is given its best thread count (on a loaded machine fewer threads can be faster)
    best = None
    for count in sorted({threads, 2, 1}, reverse=True):
        torch.set_num_threads(count)
        t, result = median_time(lambda: torch_fit(tid, ttarget, prior_of))
        print(f"PyTorch with {count} threads: {t * 1e3:.1f} ms")
        if best is None or t < best[0]:
            best = (t, result, count)
    tt, (tkeys, temb), best_count = best
    rows = fitted.artifact_rows()
    assert [r[0] for r in rows] == tkeys.tolist()
    ours = np.array([r[1] for r in rows], dtype=np.float32)
    diff = float(np.abs(ours - temb.numpy()).max())
    assert diff < 1e-4, diff
    print(f"{SAMPLES} samples, {len(keys)} ids, dim {DIM}, {threads} threads; tables agree to {diff:.2e}")
    print(f"zandrel fit: {zt * 1e3:.1f} ms   PyTorch ({best_count} threads, priors given): {tt * 1e3:.1f} ms   "
          f"ratio zandrel / PyTorch: {zt / tt:.2f}")


if __name__ == "__main__":
    main()
