"""One training epoch of the lane neural panel forecaster against the same network, rows and Adam settings in
PyTorch on the CPU, and the share of the lane fit spent on the lanes themselves (tables and the widened frame).

The panel: 500 lanes (20 origins x 25 destinations) of 365 daily values (lane level, origin effect, weekly
cycle, AR(1) noise); the last day of every lane is held out. The model: n_lags 14, ar_layers [32],
embedding_dim 8, one forecast step, the median only, smooth L1, Adam lr 0.01, on "cpu" (float64). Its
autoregressive network (14 -> 32 ReLU -> 1) trains one Adam step per window: 500 x (364 - 14) = 175,000 steps
per epoch, in series then time order. The peer is that network in PyTorch over the same windows (standardised by
the same global mean and deviation), same loss, Adam settings, order and step count.

Our epoch is (fit with 1 + K epochs - fit with 1 epoch) / K, so the fixed work of a fit cancels. PyTorch's
per-step cost does not depend on the data: it is timed on the first N windows and scaled to the epoch; its
accuracy comes from one whole epoch. Both report the held-out day's mean absolute error after one epoch. Runs are
interleaved and the medians printed.

The lane share: a lane fit against a NeuralPanelForecaster fit (one epoch) on the frame already widened by
hand with the lane covariates; the difference is what the lanes add.

Run from the repository root after `make build` (not run by CI):
    taskset -c 0-3 env PYTHONPATH=python /work/benchenv/bin/python bench/bench_lane_panel.py [repeats] [torch steps]
"""
import datetime
import json
import math
import random
import statistics
import sys
import time

import numpy as np
import torch

from zandrel import _native as z

LANES, DAYS, LAGS, EXTRA_EPOCHS = 500, 365, 14, 4
SETTINGS = dict(n_lags=LAGS, ar_layers=[32], backend="cpu", learning_rate=0.01)


def panel():
    rng = random.Random(0)
    start = datetime.date(2023, 1, 1)
    stamps = [(start + datetime.timedelta(days=k)).isoformat() for k in range(DAYS)]
    series = {}
    for i in range(LANES):
        lane = f"o{i // 25}:d{i % 25}"
        level, noise = 20.0 + (i % 17) + 2.0 * (i // 25 % 5), 0.0
        values = []
        for k in range(DAYS):
            noise = 0.6 * noise + rng.gauss(0.0, 1.0)
            values.append(level + 3.0 * math.sin(2.0 * math.pi * k / 7.0) + noise)
        series[lane] = values
    return stamps, series


def frame(stamps, series, days, covariates=None):
    rows, maps = [], []
    for lane, values in series.items():
        for k in range(days):
            rows.append((lane, stamps[k], values[k]))
            if covariates is not None:
                maps.append(covariates[lane])
    return z.ForecastFrame(rows, "D", row_covariates=maps if covariates is not None else None)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def lane_fit(data, epochs):
    model = z.LaneNeuralPanelForecaster(embedding_dim=8, epochs=epochs, **SETTINGS)
    seconds, _ = timed(lambda: model.fit(data))
    return seconds, model


def held_out_error(model, series):
    forecast = {r["series_id"]: r["prediction"] for r in json.loads(model.predict(1).to_json())["records"]}
    return statistics.fmean(abs(forecast[lane] - values[DAYS - 1]) for lane, values in series.items())


def widened_covariates(model):
    """Each lane's generated covariates, from the lane model's own tables."""
    t = json.loads(model.metadata_json())["lane_config"]
    out = {}
    for lane in t["lane_embeddings"]:
        origin, destination = lane.split(":", 1)
        row = {}
        for i in range(t["embedding_dim"]):
            row[f"lane_origin_embedding_{i}"] = t["origin_embeddings"][origin][i]
            row[f"lane_destination_embedding_{i}"] = t["destination_embeddings"][destination][i]
            row[f"lane_embedding_{i}"] = t["lane_embeddings"][lane][i]
        for name, value in t["graph_directional_features"][lane].items():
            row["lane_graph_" + name] = value
        out[lane] = row
    return out


def windows(series):
    """The autoregressive network's rows: 14 standardised lags -> the next standardised value."""
    train = np.array([values[:DAYS - 1] for values in series.values()])
    mean, scale = train.mean(), train.std()
    scaled = (train - mean) / scale
    x = np.stack([scaled[:, j:j + LAGS] for j in range(DAYS - 1 - LAGS)], axis=1).reshape(-1, LAGS)
    y = scaled[:, LAGS:].reshape(-1, 1)
    last = scaled[:, -LAGS:]
    truth = np.array([values[DAYS - 1] for values in series.values()])
    return x, y, last, truth, mean, scale


def torch_epoch(x, y, steps, dtype):
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(LAGS, 32), torch.nn.ReLU(), torch.nn.Linear(32, 1)).to(dtype)
    optimizer = torch.optim.Adam(net.parameters(), lr=0.01, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0)
    xs, ys = torch.tensor(x[:steps], dtype=dtype), torch.tensor(y[:steps], dtype=dtype)
    start = time.perf_counter()
    for i in range(steps):
        optimizer.zero_grad(set_to_none=True)
        loss = torch.nn.functional.smooth_l1_loss(net(xs[i]), ys[i], beta=1.0)
        loss.backward()
        optimizer.step()
    return time.perf_counter() - start, net


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    torch_steps = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    torch.set_num_threads(1)
    stamps, series = panel()
    data = frame(stamps, series, DAYS - 1)
    x, y, last, truth, mean, scale = windows(series)
    count = len(x)

    ours, torch64, torch32, lane_fits, panel_fits = [], [], [], [], []
    covariates, wide = None, None
    for _ in range(repeats):
        one, model = lane_fit(data, 1)
        more, longer = lane_fit(data, 1 + EXTRA_EPOCHS)
        ours.append((more - one) / EXTRA_EPOCHS)
        lane_fits.append(one)
        if wide is None:
            ours_error, longer_error = held_out_error(model, series), held_out_error(longer, series)
            covariates = widened_covariates(model)
            wide = frame(stamps, series, DAYS - 1, covariates)
        names = {name: "additive" for name in next(iter(covariates.values()))}
        inner = z.NeuralPanelForecaster(epochs=1, future_regressors=names, **SETTINGS)
        panel_fits.append(timed(lambda: inner.fit(wide))[0])
        torch64.append(torch_epoch(x, y, torch_steps, torch.float64)[0] * count / torch_steps)
        torch32.append(torch_epoch(x, y, torch_steps, torch.float32)[0] * count / torch_steps)

    _, net = torch_epoch(x, y, count, torch.float64)
    with torch.no_grad():
        guess = net(torch.tensor(last, dtype=torch.float64)).numpy()[:, 0] * scale + mean
    torch_error = float(np.mean(np.abs(guess - truth)))
    naive_error = float(np.mean(np.abs(np.array([v[DAYS - 2] for v in series.values()]) - truth)))

    epoch = statistics.median(ours)
    print(f"{LANES} lanes x {DAYS - 1} training days, {count} windows per epoch; torch {torch.__version__}, "
          f"{torch.get_num_threads()} thread(s); medians of {repeats} interleaved runs")
    print(f"zandrel (float64, cpu):  {epoch:8.3f} s per epoch   held-out MAE after 1 epoch {ours_error:.4f}")
    for name, runs in (("float64", torch64), ("float32", torch32)):
        seconds = statistics.median(runs)
        print(f"pytorch ({name}):       {seconds:8.3f} s per epoch   zandrel / pytorch {epoch / seconds:.4f}")
    print(f"pytorch held-out MAE after 1 epoch (float64) {torch_error:.4f}; zandrel after {1 + EXTRA_EPOCHS} "
          f"epochs {longer_error:.4f}; the last value {naive_error:.4f}")
    lane, inner = statistics.median(lane_fits), statistics.median(panel_fits)
    print(f"lane fit (1 epoch) {lane:.3f} s, panel fit on the widened frame {inner:.3f} s: the lanes take "
          f"{(lane - inner) / lane:.1%}; at the default 80 epochs about "
          f"{(lane - inner) / (lane + 79 * epoch):.1%}")


if __name__ == "__main__":
    main()
