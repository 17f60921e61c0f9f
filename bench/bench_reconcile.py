"""MinT and OLS reconciliation of 1 root, 20 middle nodes and 500 leaves (521 nodes), horizon 12. Run after
`make build`, in the benchmark venv:

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_reconcile.py [--middles 20] [--leaves 500]

zandrel (backend "cpu", double precision throughout; and the default backend) against NumPy computing the same
formulas on the same cores: the summing matrix S, W⁻¹ (the identity, or the inverse of the shrunk residual
covariance with shrinkage 0.5 from 60 residual observations), then S (Sᵀ W⁻¹ S)⁻¹ Sᵀ W⁻¹ ŷ with
numpy.linalg.solve / inv. The results must agree to 1e-8 (cpu). Figures are zandrel time / NumPy time (below 1
means zandrel is faster), best of 5 runs after one warm-up call.

Recorded on the shared 8-core development machine (load about 10) with OPENBLAS_NUM_THREADS=1 for the peer:
OLS 0.018 s against 0.015 s (ratio 1.2; default backend 1.3), MinT 0.064 s against 0.029 s (ratio 2.2; default
backend 2.4); differences from the peer 6e-13 (cpu) and 8e-5 (single-precision products). With OpenBLAS's own
thread count the peer swung between 0.02 s and 3 s on the loaded machine (ratios 0.01 to 6), so the
single-thread figures are the ones to compare.
"""
import argparse
import json
import time

import numpy as np

from zandrel import _native as n


def build(middles, leaves):
    hierarchy = [("root", None)] + [(f"m{i}", "root") for i in range(middles)]
    hierarchy += [(f"l{k}", f"m{k % middles}") for k in range(leaves)]
    ids = [node for node, _ in hierarchy]
    index = {node: i for i, node in enumerate(ids)}
    s = np.zeros((len(ids), leaves))
    for c in range(leaves):
        node = f"l{c}"
        while node is not None:
            s[index[node], c] = 1.0
            node = dict(hierarchy)[node]
    return hierarchy, s


def numpy_reconcile(s, base, w_inv):
    a = s.T @ w_inv @ s
    return s @ np.linalg.solve(a, s.T @ (w_inv @ base))


def best_of(repeats, f):
    times = []
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--middles", type=int, default=20)
    parser.add_argument("--leaves", type=int, default=500)
    parser.add_argument("--horizon", type=int, default=12)
    args = parser.parse_args()
    hierarchy, s = build(args.middles, args.leaves)
    nodes = len(hierarchy)
    rng = np.random.default_rng(3)
    base = rng.uniform(5.0, 15.0, size=(nodes, args.horizon))
    residuals = rng.normal(0.0, 1.0, size=(nodes, 60))
    base_rows, residual_rows = base.tolist(), residuals.tolist()
    cov = np.cov(residuals)
    shrunk = cov * 0.5 + np.diag(np.diag(cov)) * 0.5

    cases = {
        "ols": ({"method": "ols"}, lambda: numpy_reconcile(s, base, np.eye(nodes))),
        "mint": ({"method": "mint", "residuals": residual_rows, "shrinkage": 0.5},
                 lambda: numpy_reconcile(s, base, np.linalg.inv(shrunk))),
    }
    print(f"{nodes} nodes, {args.leaves} leaves, horizon {args.horizon}")
    for name, (kwargs, peer) in cases.items():
        peer()
        peer_time, expected = best_of(5, peer)
        for backend in ("cpu", None):
            call = lambda: n.forecast_hierarchy_reconcile_value(hierarchy, base_rows, backend=backend, **kwargs)
            call()
            ours, text = best_of(5, call)
            result = json.loads(text)
            error = float(np.max(np.abs(np.array(result["values"]) - expected)))
            if backend == "cpu":
                assert error < 1e-8, error
            print(f"{name:5s} backend {result['backend_selected']:6s}: zandrel {ours:.4f} s, numpy {peer_time:.4f} s, "
                  f"ratio {ours / peer_time:.2f}, max abs difference {error:.2e}")


if __name__ == "__main__":
    main()
