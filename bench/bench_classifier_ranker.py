"""Binary classifier on rows x 50 dense features (default 1,000,000) and a LambdaRank ranker on queries x 20
documents (default 10,000 queries), 100 trees, depth 8, learning rate 0.1, 255 histogram bins, against LightGBM
with matching settings on the same cores. Reports test log-loss (target: within 2% of the peer), test NDCG@10 and
the fit-time ratios zandrel / LightGBM (one run each, on the cores the process is started on: pin it with
taskset). Not run by CI.

    taskset -c 4-7 /work/benchenv/bin/python bench/bench_classifier_ranker.py [rows] [queries]
"""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np

from booster_peer import friedman1, workdir

ROOT = pathlib.Path(__file__).resolve().parent.parent
TREES, DEPTH, RATE = 100, 8, 0.1


def build_driver(folder):
    libs = [ROOT / "build" / f"libzandrel_{name}.a" for name in ("core", "accelerator", "json")]
    if not all(lib.exists() for lib in libs):
        sys.exit("build the project first (make build)")
    binary = pathlib.Path(folder) / "bench_objectives"
    subprocess.run(["g++", "-std=c++20", "-O2", "-DNDEBUG", f"-I{ROOT / 'src'}",
                    str(ROOT / "bench" / "bench_objectives.cpp"), *map(str, libs), "-ltbb", "-lpthread", "-lcrypto",
                    "-o", str(binary)], check=True)
    return binary


def run_zandrel(binary, folder, mode, x, y, test, sizes):
    data, out = pathlib.Path(folder) / f"{mode}.f64", pathlib.Path(folder) / f"{mode}.pred"
    with open(data, "wb") as f:
        for array in (x, y, test):
            f.write(np.ascontiguousarray(array, dtype=np.float64).tobytes())
        f.write(np.ascontiguousarray(sizes, dtype=np.uint64).tobytes())
    done = subprocess.run([str(binary), mode, str(data), str(out), str(x.shape[0]), str(x.shape[1]),
                           str(test.shape[0]), str(len(sizes)), str(TREES), str(DEPTH), str(RATE)],
                          check=True, capture_output=True, text=True)
    times = dict((k, float(v)) for k, v in (line.split() for line in done.stdout.splitlines()))
    return np.fromfile(out, dtype=np.float64), times


PEER = textwrap.dedent("""
    import json, sys, time
    import numpy as np, lightgbm as lgb
    folder, mode, trees, depth, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    x, y, test, sizes = (np.load(f"{folder}/{mode}_{n}.npy") for n in ("x", "y", "test", "sizes"))
    params = dict(objective=mode, max_depth=depth, num_leaves=2 ** depth, learning_rate=rate, min_data_in_leaf=20,
                  min_sum_hessian_in_leaf=0.0, lambda_l2=0.0, min_gain_to_split=0.0, max_bin=255,
                  bagging_fraction=1.0, feature_fraction=1.0, verbose=-1)
    if mode == "lambdarank":
        params["lambdarank_truncation_level"] = 20
    data = lgb.Dataset(x, y, group=sizes if mode == "lambdarank" else None, params=params)
    start = time.perf_counter()
    model = lgb.train(params, data, num_boost_round=trees)
    fit_s = time.perf_counter() - start
    np.save(f"{folder}/{mode}_peer.npy", model.predict(test))
    print(json.dumps(dict(fit_s=fit_s, version=lgb.__version__)))
""")


def run_lightgbm(python, folder, mode, x, y, test, sizes):
    for name, array in (("x", x), ("y", y), ("test", test), ("sizes", sizes)):
        np.save(pathlib.Path(folder) / f"{mode}_{name}.npy", array)
    done = subprocess.run([str(python), "-c", PEER, str(folder), mode, str(TREES), str(DEPTH), str(RATE)],
                          check=True, capture_output=True, text=True)
    return np.load(pathlib.Path(folder) / f"{mode}_peer.npy"), json.loads(done.stdout.strip().splitlines()[-1])


def logloss(p, y):
    p = np.clip(p, 1e-15, 1 - 1e-15)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def ndcg_at(scores, targets, sizes, k=10):
    total, start = 0.0, 0
    for size in sizes:
        s, t = scores[start:start + size], targets[start:start + size]
        start += size
        gain = 2.0 ** np.maximum(t, 0) - 1
        disc = 1 / np.log2(np.arange(2, size + 2))
        dcg = np.sum(gain[np.argsort(-s, kind="stable")][:k] * disc[:k])
        ideal = np.sum(gain[np.argsort(-t, kind="stable")][:k] * disc[:k])
        total += dcg / ideal if ideal > 0 else 0.0
    return total / len(sizes)


def ranking_data(queries, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(queries * 20, 20))
    latent = x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + np.sin(x[:, 3]) + rng.normal(0.0, 0.5, len(x))
    labels = np.digitize(latent, np.quantile(latent, [0.5, 0.75, 0.9, 0.97])).astype(np.float64)
    return x, labels, np.full(queries, 20, dtype=np.uint64)


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    queries = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    x, f = friedman1(rows, 50, seed=1)
    test, test_f = friedman1(rows // 4, 50, seed=2)
    cut = np.median(f)
    y, test_y = (f > cut).astype(np.float64), (test_f > cut).astype(np.float64)
    rx, ry, rsizes = ranking_data(queries, seed=3)
    tx, ty, tsizes = ranking_data(max(queries // 4, 1), seed=4)
    with workdir() as folder:
        binary = build_driver(folder)
        ours_p, ours_c = run_zandrel(binary, folder, "binary", x, y, test, np.zeros(0))
        ours_s, ours_r = run_zandrel(binary, folder, "lambdarank", rx, ry, tx, rsizes)
        try:
            import lightgbm  # noqa: F401

            python = sys.executable
        except ImportError:  # a throw-away environment of its own
            venv = pathlib.Path(folder) / "venv"
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
            python = venv / "bin" / "python"
            subprocess.run([str(python), "-m", "pip", "install", "--quiet", "lightgbm"], check=True)
        peer_p, peer_c = run_lightgbm(python, folder, "binary", x, y, test, np.zeros(0))
        peer_s, peer_r = run_lightgbm(python, folder, "lambdarank", rx, ry, tx, rsizes)
    print(f"{os.cpu_count()} cores; LightGBM {peer_c['version']}; {TREES} trees, depth {DEPTH}, rate {RATE}")
    ol, pl = logloss(ours_p, test_y), logloss(peer_p, test_y)
    print(f"binary {rows} x 50: fit zandrel {ours_c['fit_s']:.3f} s, LightGBM {peer_c['fit_s']:.3f} s, "
          f"ratio {ours_c['fit_s'] / peer_c['fit_s']:.2f}; test log-loss {ol:.5f} vs {pl:.5f}, "
          f"ratio {ol / pl:.4f} (target <= 1.02)")
    on, pn = ndcg_at(ours_s, ty, tsizes), ndcg_at(peer_s, ty, tsizes)
    print(f"lambdarank {queries} x 20: fit zandrel {ours_r['fit_s']:.3f} s, LightGBM {peer_r['fit_s']:.3f} s, "
          f"ratio {ours_r['fit_s'] / peer_r['fit_s']:.2f}; test NDCG@10 {on:.4f} vs {pn:.4f}")


if __name__ == "__main__":
    main()
