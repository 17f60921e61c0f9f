"""100 plain-mode Adam steps (weight decay added to the gradient) on 1,000,000 parameters in 64-bit floats,
the graph transformer's CPU optimiser step against torch.optim.Adam with coupled weight_decay, on one thread.

Builds bench_adamw_step.cpp against the libraries of ./build (run `make build` first), feeds both the same
parameters and gradient, prints the best-of-5 times and their ratio and checks the parameters agree to 1e-10
relative. Run with the benchmark venv: /work/benchvenv/bin/python bench/bench_adamw_step.py. Not run by CI.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIBRARIES = ["libzandrel_geo_st.a", "libzandrel_core.a", "libzandrel_accelerator.a", "libzandrel_json.a"]


def build(binary):
    libraries = [ROOT / "build" / name for name in LIBRARIES]
    if not all(library.exists() for library in libraries):
        sys.exit("build the project first (make build)")
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", f"-I{ROOT / 'src'}",
                    str(ROOT / "bench" / "bench_adamw_step.cpp"), *map(str, libraries), "-ltbb", "-lpthread",
                    "-ldl", "-o", str(binary)], check=True)


def torch_steps(initial, gradient):
    best, result = float("inf"), None
    for _ in range(5):
        parameter = torch.nn.Parameter(torch.from_numpy(initial.copy()))
        optimizer = torch.optim.Adam([parameter], lr=0.001, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.01)
        grad = torch.from_numpy(gradient)
        start = time.perf_counter()
        for _ in range(100):
            parameter.grad = grad
            optimizer.step()
        best = min(best, time.perf_counter() - start)
        result = parameter.detach().numpy().copy()
    return best * 1e3, result


def main():
    torch.set_num_threads(1)
    rng = np.random.default_rng(7)
    n = 1_000_000
    initial = rng.uniform(-1, 1, n)
    gradient = rng.normal(0, 0.1, n)
    torch_ms, expected = torch_steps(initial, gradient)
    with tempfile.TemporaryDirectory() as folder:
        binary = pathlib.Path(folder) / "bench_adamw_step"
        data = pathlib.Path(folder) / "data.f64"
        result = pathlib.Path(folder) / "result.f64"
        build(binary)
        with open(data, "wb") as out:
            out.write(initial.tobytes())
            out.write(gradient.tobytes())
        env = {**os.environ, "OMP_NUM_THREADS": "1"}
        ours_ms = float(subprocess.run([str(binary), str(data), str(result)], check=True, capture_output=True,
                                       text=True, env=env).stdout)
        ours = np.fromfile(result, dtype=np.float64)
    relative = np.max(np.abs(ours - expected) / np.maximum(np.abs(expected), 1e-300))
    print(f"torch.optim.Adam (1 thread) : {torch_ms:8.2f} ms")
    print(f"zandrel optimizer step      : {ours_ms:8.2f} ms   ratio {ours_ms / torch_ms:5.2f}")
    print(f"largest relative difference : {relative:.3e} ({'ok' if relative <= 1e-10 else 'TOO LARGE'})")


if __name__ == "__main__":
    main()
