"""Histogram split search in isolation (accumulation per row and feature, threshold scan per bin) at 64, 255
and 512 bins, through the C++ driver bench_histogram.cpp linked against the built libraries. For decisions on
a shared machine, pin it to one core and compare the best-of-many figures of two builds:

    taskset -c 3 python3 bench/bench_histogram.py [--rows 100000] [--cols 50] [--threads 1]
"""
import argparse
import subprocess
import tempfile

from booster_peer import build_driver


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        binary = build_driver(folder, "bench_histogram")
        subprocess.run([str(binary), str(args.rows), str(args.cols), str(args.threads)], check=True)


if __name__ == "__main__":
    main()
