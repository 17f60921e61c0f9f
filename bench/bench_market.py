"""The market structure forecaster on 300 lanes x 730 days against statsforecast's AutoETS (season 7).

Lanes run between 20 origins and 25 destinations; each origin carries a shared AR(1) market factor, so lanes
out of one origin move together, on top of a lane level, a lane-specific weekly profile and noise. The last 28
days are held out. zandrel fits MarketStructureForecaster with its defaults on "cpu" (lane embeddings, joint
heads, shift and interval calibration) and forecasts 28 days; the peer fits AutoETS(season_length=7) on the same
primary series and forecasts 28 days. Both run on the same pinned cores; repeats are interleaved and the median
is reported with the holdout MAE of the primary level beside it. The share of zandrel's fit spent in the
interval calibration refits is the fit time less that of the same fit with calibrate_intervals=False.

    taskset -c 0-3 env PYTHONPATH=python /work/benchenv/bin/python bench/bench_market.py [--repeats 3]

Not run by CI.
"""
import argparse
import json
import os
import statistics
import time

import numpy as np

from zandrel import _native as z

HOLDOUT = 28


def make_panel(lanes=300, days=730, seed=5):
    rng = np.random.default_rng(seed)
    origins = rng.integers(0, 20, lanes)
    destinations = rng.integers(0, 25, lanes)
    factor = np.zeros((days, 20))
    for t in range(1, days):
        factor[t] = 0.93 * factor[t - 1] + rng.normal(0, 0.04, 20)
    level = rng.normal(0.8, 0.3, lanes)
    weekly = rng.normal(0, 0.06, (7, lanes))
    weekly -= weekly.mean(axis=0)
    stamps = np.arange(days)
    log_primary = level + factor[:, origins] + weekly[stamps % 7] + rng.normal(0, 0.05, (days, lanes))
    secondary = np.maximum(rng.poisson(20, (days, lanes)) * np.exp(0.3 * factor[:, origins]), 0.0)
    ids = [f"{o}-{d}-{i}" for i, (o, d) in enumerate(zip(origins, destinations))]
    coordinates = [[float(o % 5), float(o // 5), float(d % 5), float(d // 5)] for o, d in zip(origins, destinations)]
    return dict(ids=ids, stamps=stamps, primary=np.exp(log_primary), secondary=secondary,
                origins=[f"O{o}" for o in origins], destinations=[f"D{d}" for d in destinations],
                coordinates=coordinates)


def run_zandrel(p, train, calibrate=True):
    frame = z.MarketPanelFrame(p["ids"], p["stamps"][:train].tolist(), ["rate", "loads"],
                               p["primary"][:train].tolist(), p["secondary"][:train].tolist(), p["origins"],
                               p["destinations"], p["coordinates"], [[] for _ in range(train)], horizon=HOLDOUT)
    start = time.perf_counter()
    model = z.MarketStructureForecaster(calibrate_intervals=calibrate, backend="cpu")
    model.fit(frame)
    fitted = time.perf_counter()
    rows = json.loads(model.predict_json(HOLDOUT, None))
    done = time.perf_counter()
    lanes = len(p["ids"])
    forecast = np.array([r["primary"] for r in rows]).reshape(HOLDOUT, lanes)
    return done - start, fitted - start, forecast


def run_peer(p, train, jobs):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import AutoETS
    lanes = len(p["ids"])
    frame = pd.DataFrame({
        "unique_id": np.repeat(np.arange(lanes), train),
        "ds": np.tile(pd.date_range("2020-01-01", periods=train, freq="D"), lanes),
        "y": p["primary"][:train].T.reshape(-1),
    })
    start = time.perf_counter()
    sf = StatsForecast(models=[AutoETS(season_length=7)], freq="D", n_jobs=jobs)
    out = sf.forecast(df=frame, h=HOLDOUT)
    elapsed = time.perf_counter() - start
    out = out.sort_values(["unique_id", "ds"])
    forecast = out["AutoETS"].to_numpy().reshape(lanes, HOLDOUT).T
    return elapsed, forecast


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    jobs = len(os.sched_getaffinity(0))
    p = make_panel()
    train = len(p["stamps"]) - HOLDOUT
    actual = p["primary"][train:]
    ours, ours_fit, ours_plain, peer = [], [], [], []
    for _ in range(args.repeats):
        total, fit, forecast = run_zandrel(p, train)
        ours.append(total)
        ours_fit.append(fit)
        ours_plain.append(run_zandrel(p, train, calibrate=False)[1])
        elapsed, peer_forecast = run_peer(p, train, jobs)
        peer.append(elapsed)
    ours_mae = float(np.mean(np.abs(forecast - actual)))
    peer_mae = float(np.mean(np.abs(peer_forecast - actual)))
    t_ours, t_peer = statistics.median(ours), statistics.median(peer)
    share = 1.0 - statistics.median(ours_plain) / statistics.median(ours_fit)
    print(f"cores {jobs}, {len(p['ids'])} lanes x {len(p['stamps'])} days, holdout {HOLDOUT}")
    print(f"zandrel fit+forecast   {t_ours:7.2f} s  MAE {ours_mae:.4f}  (calibration refits {share:.0%} of the fit)")
    print(f"statsforecast AutoETS  {t_peer:7.2f} s  MAE {peer_mae:.4f}")
    print(f"zandrel / peer: time {t_ours / t_peer:.2f}, MAE {ours_mae / peer_mae:.3f}")


if __name__ == "__main__":
    main()
