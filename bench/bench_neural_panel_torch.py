"""One training epoch of the neural panel forecaster's autoregressive network against the same network, loss and
Adam settings written in PyTorch on the CPU.

The network: 28 inputs, hidden layers [64, 64] with ReLU, 21 outputs (7 steps x 3 quantiles); one Adam step per
sample (lr 0.01, betas 0.9/0.999, eps 1e-8, no weight decay), smooth L1 (threshold 1) averaged over the 21 outputs
and multiplied by the sample weight. The samples are the 139,200 windows of 200 daily series of 730 rows, built by
bench_neural_panel (which also times our epoch) and read here from its sample file.

Run from the repository root after `make build`:
    /work/benchvenv/bin/python bench/bench_neural_panel_torch.py [torch samples timed, default 20000]
PyTorch is timed on the first N samples and scaled to the epoch (its per-step cost does not depend on the data).
Both run on one core: our training is sequential by definition (one sample, one update), and PyTorch's steps on
these small matrices only slow down when they are shared among threads. Not run by CI.
"""
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parent.parent
INPUTS, OUTPUTS = 28, 21


def ours(sample_file):
    subprocess.run(["cmake", "--build", str(ROOT / "build"), "--target", "bench_neural_panel"], check=True,
                   stdout=subprocess.DEVNULL)
    out = subprocess.run([str(ROOT / "build" / "bench_neural_panel"), str(sample_file), "1"], check=True,
                         capture_output=True, text=True).stdout
    fields = dict(line.split(" ", 1) for line in out.strip().splitlines())
    return int(fields["samples"]), float(fields["seconds_per_epoch"])


def torch_epoch(samples, count, dtype):
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(INPUTS, 64), torch.nn.ReLU(), torch.nn.Linear(64, 64),
                              torch.nn.ReLU(), torch.nn.Linear(64, OUTPUTS)).to(dtype)
    optimizer = torch.optim.Adam(net.parameters(), lr=0.01, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0)
    x = torch.tensor(samples[:count, :INPUTS], dtype=dtype)
    y = torch.tensor(samples[:count, INPUTS:INPUTS + OUTPUTS], dtype=dtype)
    w = torch.tensor(samples[:count, -1], dtype=dtype)
    start = time.perf_counter()
    for i in range(count):
        optimizer.zero_grad(set_to_none=True)
        loss = torch.nn.functional.smooth_l1_loss(net(x[i]), y[i], beta=1.0) * w[i]
        loss.backward()
        optimizer.step()
    return time.perf_counter() - start


def main():
    torch.set_num_threads(1)
    timed = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "samples.f64"
        count, our_epoch = ours(path)
        samples = np.fromfile(path, dtype=np.float64).reshape(count, INPUTS + OUTPUTS + 1)
    timed = min(timed, count)
    print(f"samples per epoch: {count}; torch {torch.__version__}, {torch.get_num_threads()} threads")
    print(f"zandrel (float64, cpu):   {our_epoch:8.3f} s per epoch")
    for dtype in (torch.float32, torch.float64):
        seconds = torch_epoch(samples, timed, dtype) * count / timed
        print(f"pytorch ({str(dtype)[6:]}):        {seconds:8.3f} s per epoch  (ratio zandrel / torch "
              f"{our_epoch / seconds:.2f})")


if __name__ == "__main__":
    main()
