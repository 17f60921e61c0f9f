"""The 240-epoch event-outcome fit (5,000 rows x 8 features, backend "cpu") in zandrel against the same per-row
stochastic-gradient updates written in PyTorch on the CPU in float64.

Both start from the model's deterministic initial network and visit the rows in order with the logistic error,
rate 0.05 and weight decay 0.0001 on the weights. The script checks that the trained weights agree to 1e-9,
then prints the times and their ratio.
Run with the benchmark venv: PYTHONPATH=python /work/benchvenv/bin/python bench/bench_deep_models.py
Not run by CI.
"""
import json
import math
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


def main():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((ROWS, FEATURES))
    logits = x @ rng.standard_normal(FEATURES)
    labels = (rng.random(ROWS) < 1 / (1 + np.exp(-logits))).astype(float)
    features_json = json.dumps(x.tolist())
    label_list = labels.tolist()

    start = time.perf_counter()
    artifact = json.loads(z.deep_event_outcome_fit_value(features_json, label_list, "cpu"))
    zandrel_seconds = time.perf_counter() - start

    start = time.perf_counter()
    w, b, v, c = torch_fit(x, labels)
    torch_seconds = time.perf_counter() - start

    diff = max(
        np.max(np.abs(np.array(artifact["hidden_weights"]) - w)),
        np.max(np.abs(np.array(artifact["hidden_biases"]) - b)),
        np.max(np.abs(np.array(artifact["output_weights"]) - v)),
        abs(artifact["intercept"] - c),
    )
    print(f"largest weight difference: {diff:.3e}")
    assert diff <= 1e-9, diff
    print(f"zandrel {zandrel_seconds:.3f} s, PyTorch {torch_seconds:.3f} s (threads {torch.get_num_threads()})")
    print(f"ratio zandrel / PyTorch: {zandrel_seconds / torch_seconds:.3f}")


if __name__ == "__main__":
    main()
