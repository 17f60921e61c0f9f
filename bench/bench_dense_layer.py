"""dense_layer of 100k x 64 by 64 x 64 on the software Metal device, the CPU and the WebGPU device (when the wgpu
package is installed) against NumPy's float32 matmul.

Builds bench_dense_layer.cpp against the accelerator library of ./build (run `make build` first), feeds both the
same data and prints the best-of-25 times and their ratio. Not run by CI.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build(binary):
    library = ROOT / "build" / "libzandrel_accelerator.a"
    if not library.exists():
        sys.exit("build the project first (make build)")
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", f"-I{ROOT / 'src'}",
                    str(ROOT / "bench" / "bench_dense_layer.cpp"), str(library), "-ltbb", "-lpthread",
                    "-ldl", "-o", str(binary)], check=True)


def webgpu_library():
    import importlib.util
    spec = importlib.util.find_spec("wgpu")
    if spec is None:
        return ""
    return str(pathlib.Path(spec.submodule_search_locations[0]) / "resources" / "libwgpu_native-release.so")


def main():
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, (100_000, 64)).astype(np.float32)
    w = rng.uniform(-1, 1, (64, 64)).astype(np.float32)
    b = rng.uniform(-1, 1, 64).astype(np.float32)
    best = float("inf")
    for _ in range(25):
        start = time.perf_counter()
        x @ w + b
        best = min(best, time.perf_counter() - start)
    numpy_ms = best * 1e3
    with tempfile.TemporaryDirectory() as folder:
        binary = pathlib.Path(folder) / "bench_dense_layer"
        data = pathlib.Path(folder) / "data.f32"
        build(binary)
        with open(data, "wb") as out:
            for array in (x, w, b):
                out.write(np.ascontiguousarray(array).tobytes())
        env = {**os.environ, "ZANDREL_WGPU_NATIVE_LIBRARY": webgpu_library()}
        lines = subprocess.run([str(binary), str(data)], check=True, capture_output=True, text=True,
                               env=env).stdout
    times = dict((name, float(ms)) for name, ms in (line.split() for line in lines.splitlines()))
    print(f"numpy float32 x @ w + b : {numpy_ms:8.3f} ms")
    for name in ("metal", "cpu", "webgpu"):
        if name not in times:
            print(f"dense_layer on {name:6s}  : no device")
            continue
        print(f"dense_layer on {name:6s}  : {times[name]:8.3f} ms   ratio {times[name] / numpy_ms:5.2f}")
    print(f"threads available: {os.cpu_count()}")


if __name__ == "__main__":
    main()
