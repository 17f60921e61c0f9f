"""N-BEATS / N-HiTS window forecasters: time per training epoch against the same network trained by the same
per-sample SGD in PyTorch on the CPU, then fit time and 28-day holdout MAE, beside neuralforecast's NBEATS and
NHITS when that library is installed (its networks are far larger: reported side by side, not as a ratio of
like with like).

Data: 1,000 daily series x 365 rows (weekly and yearly waves, a trend, noise); input_size 28, hidden_size 64,
"cpu". Both sides train single-threaded: per-sample SGD is one sequential chain of updates.

    /work/benchvenv/bin/python bench/bench_nbeats.py [--series 1000] [--rows 365] [--holdout 28]
        [--epochs 10] [--torch-epochs 1]
"""
import argparse
import datetime
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
from zandrel import _native  # noqa: E402

INPUT_SIZE = 28
HIDDEN = 64
LEARNING_RATE = 0.01


def panel(series, rows, rng):
    t = np.arange(rows)[None, :]
    level = rng.uniform(20, 80, (series, 1))
    weekly = rng.uniform(1, 6, (series, 1)) * np.sin(2 * np.pi * t / 7 + rng.uniform(0, 6.3, (series, 1)))
    yearly = rng.uniform(2, 10, (series, 1)) * np.sin(2 * np.pi * t / 365.25 + rng.uniform(0, 6.3, (series, 1)))
    trend = rng.normal(0, 0.02, (series, 1)) * t
    return level + weekly + yearly + trend + rng.normal(0, 1.0, (series, rows))


def stamps(rows):
    start = datetime.date(2023, 1, 1)
    return [(start + datetime.timedelta(days=d)).isoformat() for d in range(rows)]


def frame(values):
    days = stamps(values.shape[1])
    rows = [(f"s{i:04d}", days[d], float(values[i, d])) for i in range(values.shape[0]) for d in range(values.shape[1])]
    return _native.ForecastFrame(rows, "D")


def zandrel_fit(make, f, epochs):
    model = make(input_size=INPUT_SIZE, hidden_size=HIDDEN, epochs=epochs, learning_rate=LEARNING_RATE,
                 backend="cpu")
    start = time.perf_counter()
    model.fit(f)
    return model, time.perf_counter() - start


def zandrel_mae(model, holdout, horizon):
    got = {}
    for sid, _, h, _, mean in model.predict(horizon).predictions():
        got[(sid, h)] = mean
    errors = [abs(got[(f"s{i:04d}", h + 1)] - holdout[i, h]) for i in range(holdout.shape[0]) for h in range(horizon)]
    return float(np.mean(errors))


def torch_epoch_time(train, epochs):
    import torch

    torch.set_num_threads(1)
    values = train.ravel()
    mean, scale = values.mean(), max(values.std(), 1e-12)
    windows = np.lib.stride_tricks.sliding_window_view(train, INPUT_SIZE + 1, axis=1).reshape(-1, INPUT_SIZE + 1)
    scaled = (windows - mean) / scale
    x = torch.tensor(scaled[:, :INPUT_SIZE], dtype=torch.float64)
    t = torch.tensor(scaled[:, INPUT_SIZE:], dtype=torch.float64)
    net = torch.nn.Sequential(torch.nn.Linear(INPUT_SIZE, HIDDEN), torch.nn.Tanh(), torch.nn.Linear(HIDDEN, 1)).double()
    optimiser = torch.optim.SGD(net.parameters(), lr=LEARNING_RATE)
    start = time.perf_counter()
    for _ in range(epochs):
        for i in range(x.shape[0]):
            optimiser.zero_grad()
            loss = ((net(x[i]) - t[i]) ** 2).sum()
            loss.backward()
            optimiser.step()
    return (time.perf_counter() - start) / epochs, x.shape[0]


def neuralforecast_rows(train, holdout, horizon):
    try:
        import pandas as pd
        from neuralforecast import NeuralForecast
        from neuralforecast.models import NBEATS, NHITS
    except ImportError:
        print("neuralforecast: not installed; its rows are skipped")
        return
    days = pd.to_datetime(stamps(train.shape[1]))
    frame = pd.DataFrame({"unique_id": np.repeat([f"s{i:04d}" for i in range(train.shape[0])], train.shape[1]),
                          "ds": np.tile(days, train.shape[0]), "y": train.ravel()})
    for cls in (NBEATS, NHITS):
        model = cls(h=horizon, input_size=INPUT_SIZE, max_steps=500, enable_progress_bar=False,
                    enable_model_summary=False, logger=False)
        nf = NeuralForecast(models=[model], freq="D")
        start = time.perf_counter()
        nf.fit(frame)
        elapsed = time.perf_counter() - start
        out = nf.predict().reset_index()
        column = cls.__name__
        got = out.pivot(index="unique_id", columns="ds", values=column).to_numpy()
        print(f"neuralforecast {column}: fit {elapsed:.1f} s (500 steps), holdout MAE "
              f"{float(np.mean(np.abs(got - holdout))):.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=365)
    parser.add_argument("--holdout", type=int, default=28)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--torch-epochs", type=int, default=1)
    args = parser.parse_args()
    rng = np.random.default_rng(11)
    values = panel(args.series, args.rows, rng)
    full = frame(values)
    windows = args.series * (args.rows - INPUT_SIZE)
    print(f"load average {os.getloadavg()[0]:.1f}; {args.series} series x {args.rows} rows, {windows} windows, "
          f"input_size {INPUT_SIZE}, hidden_size {HIDDEN}, backend cpu")

    # Per epoch: the difference of two fits, so the window cutting and scaling drop out.
    _, one = zandrel_fit(_native.NBeatsForecaster, full, 1)
    _, three = zandrel_fit(_native.NBeatsForecaster, full, 3)
    ours = (three - one) / 2
    theirs, samples = torch_epoch_time(values, args.torch_epochs)
    print(f"epoch: zandrel {ours:.3f} s, PyTorch per-sample SGD {theirs:.3f} s over {samples} samples; "
          f"ratio zandrel / PyTorch {ours / theirs:.3f}")

    train, holdout = values[:, :-args.holdout], values[:, -args.holdout:]
    train_frame = frame(train)
    for make in (_native.NBeatsForecaster, _native.NHiTSForecaster):
        model, elapsed = zandrel_fit(make, train_frame, args.epochs)
        mae = zandrel_mae(model, holdout, args.holdout)
        print(f"zandrel {make.__name__}: fit {elapsed:.1f} s ({args.epochs} epochs), holdout MAE {mae:.3f}")
    naive = np.mean(np.abs(holdout - train[:, -1:]))
    print(f"last-value naive holdout MAE {naive:.3f}")
    neuralforecast_rows(train, holdout, args.holdout)


if __name__ == "__main__":
    main()
