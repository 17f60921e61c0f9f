"""OLS, WLS and MinT reconciliation of 1 root, 20 middle nodes and 500 leaves (521 nodes), horizon 12: zandrel
(backend "cpu", double precision throughout; and the default backend) against NumPy computing the same formulas
from the same inputs: the summing matrix S, W⁻¹ (the identity; the inverse variances; or the inverse of the
shrunk residual covariance, shrinkage 0.5, from 60 residual observations, its covariance computed inside the
timed call as zandrel's is), then S (Sᵀ W⁻¹ S)⁻¹ Sᵀ W⁻¹ ŷ with numpy.linalg.solve / inv. Results must agree to
1e-8 (cpu). zandrel's pool takes its size from the pinned cores, NumPy's BLAS the same count.

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_reconcile.py --cores 4-7 --threads 1 4
"""
import json

import numpy as np

import harness
from zandrel import _native as n


def build(middles, leaves):
    hierarchy = [("root", None)] + [(f"m{i}", "root") for i in range(middles)]
    hierarchy += [(f"l{k}", f"m{k % middles}") for k in range(leaves)]
    ids = [node for node, _ in hierarchy]
    index = {node: i for i, node in enumerate(ids)}
    parents = dict(hierarchy)
    s = np.zeros((len(ids), leaves))
    for c in range(leaves):
        node = f"l{c}"
        while node is not None:
            s[index[node], c] = 1.0
            node = parents[node]
    return hierarchy, s


def numpy_reconcile(s, base, w_inv):
    a = s.T @ w_inv @ s
    return s @ np.linalg.solve(a, s.T @ (w_inv @ base))


def numpy_mint(s, base, residuals, shrinkage):
    cov = np.cov(residuals)
    shrunk = cov * (1.0 - shrinkage) + np.diag(np.diag(cov)) * shrinkage
    return numpy_reconcile(s, base, np.linalg.inv(shrunk))


def main():
    parser = harness.arguments(__doc__, threads=(1,))
    parser.add_argument("--middles", type=int, default=20)
    parser.add_argument("--leaves", type=int, default=500)
    parser.add_argument("--horizon", type=int, default=12)
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    hierarchy, s = build(args.middles, args.leaves)
    nodes = len(hierarchy)
    rng = np.random.default_rng(3)
    base = rng.uniform(5.0, 15.0, size=(nodes, args.horizon))
    residuals = rng.normal(0.0, 1.0, size=(nodes, 60))
    variances = rng.uniform(0.5, 2.0, size=nodes)
    base_rows, residual_rows = base.tolist(), residuals.tolist()
    threads = args.threads[0]
    cases = {
        "ols": ({"method": "ols"}, lambda: numpy_reconcile(s, base, np.eye(nodes))),
        "wls": ({"method": "wls", "variances": variances.tolist()},
                lambda: numpy_reconcile(s, base, np.diag(1.0 / variances))),
        "mint": ({"method": "mint", "residuals": residual_rows, "shrinkage": 0.5},
                 lambda: numpy_mint(s, base, residuals, 0.5)),
    }
    print(f"{nodes} nodes, {args.leaves} leaves, horizon {args.horizon}, {threads} thread(s)")
    for name, (kwargs, peer) in cases.items():
        calls = {"numpy": peer}
        for backend in ("cpu", None):
            calls[f"zandrel[{backend or 'default'}]"] = (
                lambda b=backend: n.forecast_hierarchy_reconcile_value(hierarchy, base_rows, backend=b, **kwargs))
        with harness.threads(threads):
            timings = harness.interleaved(calls, args.repeat)
        expected = timings["numpy"][2]
        for ours in ("zandrel[cpu]", "zandrel[default]"):
            result = json.loads(timings[ours][2])
            error = float(np.max(np.abs(np.array(result["values"]) - expected)))
            if ours == "zandrel[cpu]":
                assert error < 1e-8, error
            harness.report(f"{name:4s} t{threads}", timings, "numpy", ours=ours,
                           accuracy=f"backend {result['backend_selected']}, max abs diff {error:.1e}")


if __name__ == "__main__":
    main()
