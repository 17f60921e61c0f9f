"""NeuralPanelForecaster.fit from Python against the same fit called natively and against the PyTorch network of
bench_neural_panel_torch.py trained for the same number of epochs.

The panel: 200 daily series of 730 rows, level + slope + weekly sine + uniform noise (seeded). The model: n_lags
28, ar_layers [64, 64], n_forecasts 7, quantiles [0.1, 0.5, 0.9], on "cpu". Python's fit is timed from the call
to its return (the frame is built beforehand); the native fit (bench_neural_panel fit) reads the same targets
from a file and times NeuralPanelForecaster::fit alone. PyTorch trains its network, one Adam step per sample,
on the autoregressive samples the native bench writes, timed on the first N samples and scaled to the epochs.

Run from the repository root after `make build`:
    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_neural_panel.py [epochs, default 2] [torch samples]
Not run by CI.
"""
import datetime
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
SERIES, ROWS = 200, 730


def panel():
    rng = np.random.default_rng(7)
    t = np.arange(ROWS)
    return np.array([50.0 + s % 17 + 0.01 * (s % 5) * t + 5.0 * np.sin(2 * np.pi * t / 7) + rng.uniform(-0.5, 0.5, ROWS)
                     for s in range(SERIES)])


def native_fit(targets, epochs, folder):
    subprocess.run(["cmake", "--build", str(ROOT / "build"), "--target", "bench_neural_panel"], check=True,
                   stdout=subprocess.DEVNULL)
    path = pathlib.Path(folder) / "targets.f64"
    targets.astype(np.float64).tofile(path)
    out = subprocess.run([str(ROOT / "build" / "bench_neural_panel"), "fit", str(path), str(epochs)], check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[1])


def python_fit(targets, epochs):
    from zandrel import _native as z
    start = datetime.datetime(2024, 1, 1)
    stamps = [(start + datetime.timedelta(days=i)).strftime("%Y-%m-%dT%H:%M:%S") for i in range(ROWS)]
    rows = [(f"s{s:03d}", stamps[i], float(targets[s, i])) for s in range(SERIES) for i in range(ROWS)]
    frame = z.ForecastFrame(rows, "D")
    model = z.NeuralPanelForecaster(n_lags=28, ar_layers=[64, 64], n_forecasts=7, quantiles=[0.1, 0.5, 0.9],
                                    epochs=epochs, backend="cpu")
    began = time.perf_counter()
    model.fit(frame)
    return time.perf_counter() - began


def torch_fit(epochs, timed, folder):
    import torch
    import bench_neural_panel_torch as reference
    torch.set_num_threads(1)
    path = pathlib.Path(folder) / "samples.f64"
    count, _ = reference.ours(path)
    samples = np.fromfile(path, dtype=np.float64).reshape(count, reference.INPUTS + reference.OUTPUTS + 1)
    timed = min(timed, count)
    return reference.torch_epoch(samples, timed, torch.float32) * count / timed * epochs


def main():
    epochs = int(sys.argv[1]) if len(sys.argv) > 1 else 2
    timed = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    targets = panel()
    with tempfile.TemporaryDirectory() as folder:
        native = native_fit(targets, epochs, folder)
        python = python_fit(targets, epochs)
        torch_seconds = torch_fit(epochs, timed, folder)
    print(f"{SERIES} series x {ROWS} rows, {epochs} epochs")
    print(f"native fit:          {native:8.3f} s")
    print(f"fit from Python:     {python:8.3f} s  (Python / native {python / native:.3f}, "
          f"overhead {100 * (python / native - 1):+.1f} %)")
    print(f"pytorch (float32):   {torch_seconds:8.3f} s  (ratio fit from Python / torch {python / torch_seconds:.2f})")


if __name__ == "__main__":
    main()
