"""Shared by the booster benchmarks: data, the zandrel driver and LightGBM in a throw-away virtual environment.

LightGBM is installed with pip into a temporary venv during the benchmark's own run; it is never a dependency of
the build or the tests.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def friedman1(rows, cols, seed):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 1.0, (rows, cols))
    y = (10.0 * np.sin(np.pi * x[:, 0] * x[:, 1]) + 20.0 * (x[:, 2] - 0.5) ** 2 + 10.0 * x[:, 3] + 5.0 * x[:, 4]
         + rng.normal(0.0, 1.0, rows))
    return x, y


def build_driver(folder, driver="bench_booster"):
    libs = [ROOT / "build" / f"libzandrel_{name}.a" for name in ("core", "accelerator", "json")]
    if not all(lib.exists() for lib in libs):
        sys.exit("build the project first (make build)")
    binary = pathlib.Path(folder) / driver
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", f"-I{ROOT / 'src'}", str(ROOT / "bench" / f"{driver}.cpp"),
                    *map(str, libs), "-ltbb", "-lpthread", "-lcrypto", "-o", str(binary)], check=True)
    return binary


def run_zandrel(folder, x, y, test, trees, depth, rate, profile=False):
    binary = build_driver(folder)
    data = pathlib.Path(folder) / "data.f64"
    out = pathlib.Path(folder) / "pred.f64"
    with open(data, "wb") as f:
        for array in (x, y, test):
            f.write(np.ascontiguousarray(array, dtype=np.float64).tobytes())
    env = dict(os.environ)
    if profile:
        env["ZANDREL_PROFILE_FIT"] = "1"
    done = subprocess.run([str(binary), str(data), str(out), str(x.shape[0]), str(x.shape[1]), str(test.shape[0]),
                           str(trees), str(depth), str(rate)], check=True, capture_output=True, text=True, env=env)
    times = dict((k, float(v)) for k, v in (line.split() for line in done.stdout.splitlines()))
    return np.fromfile(out, dtype=np.float64), times, done.stderr.strip()


PEER = textwrap.dedent("""
    import json, sys, time
    import numpy as np, lightgbm as lgb
    folder, trees, depth, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    x, y, test = (np.load(f"{folder}/{n}.npy") for n in ("x", "y", "test"))
    params = dict(objective="regression", max_depth=depth, num_leaves=2 ** depth, learning_rate=rate,
                  min_data_in_leaf=20, min_sum_hessian_in_leaf=0.0, lambda_l2=0.0, min_gain_to_split=0.0,
                  max_bin=511, bagging_fraction=1.0, feature_fraction=1.0, verbose=-1)
    start = time.perf_counter()
    model = lgb.train(params, lgb.Dataset(x, y, params=params), num_boost_round=trees)
    fit_s = time.perf_counter() - start
    start = time.perf_counter(); pred = model.predict(test); predict_s = time.perf_counter() - start
    np.save(f"{folder}/peer_pred.npy", pred)
    print(json.dumps(dict(fit_s=fit_s, predict_s=predict_s, version=lgb.__version__)))
""")


def run_lightgbm(folder, x, y, test, trees, depth, rate):
    venv = pathlib.Path(folder) / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "lightgbm"], check=True)
    for name, array in (("x", x), ("y", y), ("test", test)):
        np.save(pathlib.Path(folder) / f"{name}.npy", array)
    done = subprocess.run([str(python), "-c", PEER, str(folder), str(trees), str(depth), str(rate)], check=True,
                          capture_output=True, text=True)
    import json
    info = json.loads(done.stdout.strip().splitlines()[-1])
    return np.load(pathlib.Path(folder) / "peer_pred.npy"), info


def rmse(a, b):
    return float(np.sqrt(np.mean((np.asarray(a) - np.asarray(b)) ** 2)))


def workdir():
    return tempfile.TemporaryDirectory()


def fitted_settings(model):
    """Histogram bins, L2 leaf penalty and minimum leaf size a fitted zandrel booster used, read back from its
    training configuration, so a peer can be given the same."""
    import json

    config = json.loads(model.training_config_json)
    bins = [s["AxisHistogram"]["bins"] for s in config["splitters"] if isinstance(s, dict) and "AxisHistogram" in s]
    return {"bins": bins[0] if bins else None, "lambda_l2": config["constant_lambda_l2"],
            "min_leaf": config["min_samples_leaf"]}


def lightgbm_params(settings, objective, depth, rate, threads):
    params = dict(objective=objective, max_depth=depth, num_leaves=2 ** depth, learning_rate=rate,
                  num_threads=threads, lambda_l2=settings["lambda_l2"], min_data_in_leaf=settings["min_leaf"],
                  verbose=-1)
    if settings["bins"]:
        params["max_bin"] = settings["bins"]
    return params


def xgboost_params(settings, objective, depth, rate, threads):
    params = dict(objective=objective, max_depth=depth, eta=rate, tree_method="hist", nthread=threads,
                  reg_lambda=settings["lambda_l2"])
    if settings["bins"]:
        params["max_bin"] = settings["bins"]
    return params
