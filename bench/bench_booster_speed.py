"""Fit and predict of 1,000,000 x 50 dense rows, 100 trees, depth 8, learning rate 0.1, against LightGBM with
matching settings on the same cores. Targets: fit and predict within 1.5x of the peer's time, RMSE within 2%.
Prints the fit profile (where fit time goes). Not run by CI.

    python bench/bench_booster_speed.py [rows]
"""
import os
import sys

from booster_peer import friedman1, rmse, run_lightgbm, run_zandrel, workdir


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    trees, depth, rate = 100, 8, 0.1
    x, y = friedman1(rows, 50, seed=1)
    test, test_y = friedman1(rows, 50, seed=2)
    with workdir() as folder:
        ours, times, profile = run_zandrel(folder, x, y, test, trees, depth, rate, profile=True)
        peer, info = run_lightgbm(folder, x, y, test, trees, depth, rate)
    ours_rmse, peer_rmse = rmse(ours, test_y), rmse(peer, test_y)
    print(f"{rows} x 50 rows, {trees} trees, depth {depth}, learning rate {rate}; {os.cpu_count()} cores; "
          f"LightGBM {info['version']}")
    print(f"fit      zandrel {times['fit_s']:8.3f} s   LightGBM {info['fit_s']:8.3f} s   "
          f"ratio {times['fit_s'] / info['fit_s']:.2f} (target <= 1.5)")
    print(f"predict  zandrel {times['predict_s']:8.3f} s   LightGBM {info['predict_s']:8.3f} s   "
          f"ratio {times['predict_s'] / info['predict_s']:.2f} (target <= 1.5)")
    print(f"RMSE     zandrel {ours_rmse:8.4f}     LightGBM {peer_rmse:8.4f}     "
          f"ratio {ours_rmse / peer_rmse:.4f} (target <= 1.02)")
    print(profile)


if __name__ == "__main__":
    main()
