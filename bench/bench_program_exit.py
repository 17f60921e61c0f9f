"""The exit programs of tests/python/test_program_exit.py run many times each: four daemon threads looping on
calls while the main thread ends in one of Python's usual ways. Prints, per program and ending, how many runs
ended with Python's own status and stderr, and the slowest end (seconds from "go" to the end of the process).

    PYTHONPATH=python python3 bench/bench_program_exit.py [--runs 20]
"""
import argparse
import pathlib
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

from test_program_exit import ENDINGS, LOADS, LOOPING_THREADS, PRELUDE, assert_ended_as_python_ends, run_program


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    failed = False
    for load, body in LOADS.items():
        for ending, (end, want_status, last_line) in ENDINGS.items():
            good, slowest, faults = 0, 0.0, []
            for _ in range(args.runs):
                status, err, seconds = run_program(PRELUDE + body + LOOPING_THREADS + end,
                                                   signal_after=0.1 if want_status == -signal.SIGINT else None)
                slowest = max(slowest, seconds)
                try:
                    assert_ended_as_python_ends(status, err, want_status, last_line)
                    good += 1 if seconds < 5 else 0
                except AssertionError:
                    faults.append((status, err.strip().splitlines()[-1:] if err else ""))
            failed |= good != args.runs
            print(f"{load:28} {ending:24} {good:3}/{args.runs}  slowest {slowest:.2f} s  {faults[:2]}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
