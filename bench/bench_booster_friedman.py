"""Friedman #1 (10k training rows, 10 columns, unit noise): test RMSE of the CPU regressor against LightGBM at
equal trees, depth and learning rate. Target: within 5% of the peer's RMSE. Not run by CI.

    python bench/bench_booster_friedman.py [trees] [depth] [learning_rate]
"""
import sys

from booster_peer import friedman1, rmse, run_lightgbm, run_zandrel, workdir


def main():
    trees = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    rate = float(sys.argv[3]) if len(sys.argv) > 3 else 0.1
    x, y = friedman1(10_000, 10, seed=1)
    test, test_y = friedman1(10_000, 10, seed=2)
    with workdir() as folder:
        ours, times, _ = run_zandrel(folder, x, y, test, trees, depth, rate)
        peer, info = run_lightgbm(folder, x, y, test, trees, depth, rate)
    ours_rmse, peer_rmse = rmse(ours, test_y), rmse(peer, test_y)
    print(f"settings: {trees} trees, depth {depth}, learning rate {rate}; LightGBM {info['version']}")
    print(f"zandrel  test RMSE {ours_rmse:.4f}   fit {times['fit_s']:.3f} s")
    print(f"LightGBM test RMSE {peer_rmse:.4f}   fit {info['fit_s']:.3f} s")
    print(f"RMSE ratio {ours_rmse / peer_rmse:.4f} (target <= 1.05)")


if __name__ == "__main__":
    main()
