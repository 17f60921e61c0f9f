"""Synthetic difference-in-differences summary plus placebos against the `synthdid` package on one panel:
400 units x 60 periods, 20 treated units from period 40 on, an injected effect of 3.0 on top of unit and
period effects and noise. The peer estimates a different synthetic control (Frank-Wolfe unit and time
weights), so the report gives, for each, the time of the estimate plus its placebos and the error against the
injected effect; it also checks that zandrel's summary and placebos agree exactly with a plain NumPy/Python
reading of the same estimator.

The peer lives in its own virtual environment (it pins old NumPy and pandas), run as a subprocess on the
same panel:

    python3 -m venv /tmp/causal-synthdid-venv && /tmp/causal-synthdid-venv/bin/pip install synthdid
    PYTHONPATH=python python3 bench/bench_geo_causal.py --peer-python /tmp/causal-synthdid-venv/bin/python \
        [--placebos 200] [--peer-placebos 200] [--repeat 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

UNITS, PERIODS, TREATED, START, EFFECT = 400, 60, 20, 40, 3.0
MASK = (1 << 64) - 1


def make_panel(seed=7):
    rng = np.random.default_rng(seed)
    unit_effect = rng.normal(0, 2, UNITS)
    period_effect = np.cumsum(rng.normal(0, 0.3, PERIODS))
    y = unit_effect[:, None] + period_effect[None, :] + rng.normal(0, 0.5, (UNITS, PERIODS))
    treated = np.zeros(UNITS, dtype=bool)
    treated[rng.choice(UNITS, TREATED, replace=False)] = True
    y[np.ix_(treated, np.arange(START, PERIODS))] += EFFECT
    return y, treated


def rows_of(y, treated):
    return [(f"u{u:03d}", f"p{p:02d}", float(y[u, p]), bool(treated[u]), {}, None, None, None)
            for u in range(UNITS) for p in range(PERIODS)]


# ---- the same estimator read independently: sums in panel order, as the definition states


def reference(rows, time_label, treated_units):
    treated_units = set(treated_units)
    pre_sum = post_sum = 0.0
    pre_n = post_n = 0
    unit_pre = {}
    for unit, t, v, *_ in rows:
        if unit in treated_units:
            if t < time_label:
                pre_sum += v
                pre_n += 1
            else:
                post_sum += v
                post_n += 1
        elif t < time_label:
            s, n = unit_pre.get(unit, (0.0, 0))
            unit_pre[unit] = (s + v, n + 1)
    ptm = pre_sum / pre_n
    raw = {u: 1.0 / (abs(s / n - ptm) + 1e-6) for u, (s, n) in unit_pre.items()}
    total = -0.0
    for u in sorted(raw):
        total += raw[u]
    w = {u: v / total for u, v in raw.items()}
    sums = {True: [0.0, 0.0], False: [0.0, 0.0]}
    for unit, t, v, *_ in rows:
        if unit in w:
            acc = sums[t < time_label]
            acc[0] += v * w[unit]
            acc[1] += w[unit]
    psm = sums[True][0] / sums[True][1]
    spm = sums[False][0] / sums[False][1]
    return (post_sum / post_n - ptm) - (spm - psm)


def reference_draw(pool, m, run_seed):
    def key(unit):
        k = run_seed ^ 0x9E3779B97F4A7C15
        for b in unit.encode():
            k = (k * 6364136223846793005 + b + 1442695040888963407) & MASK
        k ^= k >> 30
        k = (k * 0xBF58476D1CE4E5B9) & MASK
        k ^= k >> 27
        k = (k * 0x94D049BB133111EB) & MASK
        return k ^ (k >> 31)

    return sorted(pool, key=key)[:m]


def run_zandrel(args, y, treated):
    from zandrel import _native as z

    rows = rows_of(y, treated)
    times = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        text = z.geo_causal_synthetic_did_summary(rows, [], f"p{START:02d}", 1, args.placebos)
        times.append(time.perf_counter() - t0)
    out = json.loads(text)
    treated_ids = [f"u{u:03d}" for u in range(UNITS) if treated[u]]
    pool = [f"u{u:03d}" for u in range(UNITS) if not treated[u]]
    exact = out["effect"] == reference(rows, f"p{START:02d}", treated_ids)
    checked = min(args.placebos, args.check_placebos)
    exact_placebos = all(out["placebo_estimates"][k] == reference(rows, f"p{START:02d}",
                                                                  reference_draw(pool, TREATED, 1 + k))
                         for k in range(checked))
    return statistics.median(times), out["effect"], exact, exact_placebos, checked


def peer_worker(path, placebos):
    import pandas as pd
    from synthdid.synthdid import Synthdid
    from synthdid.vcov import placebo_se

    data = np.load(path)
    y, treated = data["y"], data["treated"]
    frame = pd.DataFrame({
        "unit": np.repeat(np.arange(UNITS), PERIODS),
        "time": np.tile(np.arange(PERIODS), UNITS),
        "outcome": y.reshape(-1),
    })
    frame["treatment"] = (treated[frame.unit] & (frame.time >= START)).astype(int)
    np.random.seed(1)
    t0 = time.perf_counter()
    model = Synthdid(frame, "unit", "time", "treatment", "outcome").fit()
    fit_seconds = time.perf_counter() - t0
    t1 = time.perf_counter()
    if placebos:
        placebo_se(model.data_ref, n_reps=placebos)
    placebo_seconds = time.perf_counter() - t1
    print(json.dumps({"att": float(model.att), "fit": fit_seconds, "placebos": placebo_seconds}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer-python", default="/tmp/causal-synthdid-venv/bin/python")
    parser.add_argument("--placebos", type=int, default=200)
    parser.add_argument("--peer-placebos", type=int, default=200)
    parser.add_argument("--check-placebos", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peer-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peer_worker:
        peer_worker(args.peer_worker, args.peer_placebos)
        return
    y, treated = make_panel()
    print(f"panel {UNITS} units x {PERIODS} periods, {TREATED} treated from period {START}, effect {EFFECT}; "
          f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f}")
    seconds, effect, exact, exact_placebos, checked = run_zandrel(args, y, treated)
    print(f"zandrel: summary + {args.placebos} placebos {seconds:.3f} s (median of {args.repeat}); "
          f"effect {effect:.4f}, error {abs(effect - EFFECT):.4f}; "
          f"exact with the NumPy reading: summary {exact}, first {checked} placebos {exact_placebos}")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "panel.npz")
        np.savez(path, y=y, treated=treated)
        result = subprocess.run([args.peer_python, os.path.abspath(__file__), "--peer-worker", path,
                                 "--peer-placebos", str(args.peer_placebos)],
                                capture_output=True, text=True, check=True)
    peer = json.loads(result.stdout.strip().splitlines()[-1])
    per_placebo = peer["placebos"] / args.peer_placebos if args.peer_placebos else 0.0
    peer_total = peer["fit"] + per_placebo * args.placebos
    print(f"synthdid: fit {peer['fit']:.3f} s, {args.peer_placebos} placebos {peer['placebos']:.3f} s; "
          f"att {peer['att']:.4f}, error {abs(peer['att'] - EFFECT):.4f}")
    print(f"time for the summary + {args.placebos} placebos: zandrel {seconds:.3f} s, synthdid {peer_total:.3f} s; "
          f"zandrel / synthdid {seconds / peer_total:.3f}")


if __name__ == "__main__":
    sys.exit(main())
