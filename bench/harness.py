"""Shared by the benchmark scripts so that every comparison does equal work the same way: the process pinned to
the given cores, the same thread count on both sides, repeats interleaved between the contenders, medians, and
one line per case with the ratio always zandrel / peer (below 1 means zandrel is faster) and the accuracy beside
the time.

    parser = harness.arguments(__doc__)          # --cores 4-7 --threads 1 4 --repeat 5
    args = harness.start(parser)                 # pins, prints the set-up line
    with harness.threads(4):                     # BLAS / OpenMP / numba pools of the peers
        times = harness.interleaved({"zandrel": f, "numpy": g}, args.repeat)
    harness.report("case", times, "numpy", accuracy="max abs diff 1e-12")
"""
import argparse
import contextlib
import os
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# Runs from a clean clone: the built module in python/ and the bench helpers beside this file, after anything
# PYTHONPATH names (so another build can be timed by naming its folder).
for folder in (ROOT / "python", HERE):
    if str(folder) not in sys.path:
        sys.path.append(str(folder))


def parse_cores(text):
    cores = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.update(range(int(first), int(last or first) + 1))
    return sorted(cores)


def arguments(description, threads=(4,), repeat=5):
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cores", help="pin the process to these cores, e.g. 4-7 (default: as started)")
    parser.add_argument("--threads", type=int, nargs="+", default=list(threads),
                        help="thread counts, the same on both sides")
    parser.add_argument("--repeat", type=int, default=repeat, help="interleaved repeats; medians are reported")
    parser.add_argument("--passive-wait", action="store_true",
                        help="OMP_WAIT_POLICY=PASSIVE for the peers' OpenMP pools: on a machine shared with other "
                             "work their spinning threads can make a fit a hundred times slower")
    return parser


def start(parser, argv=None):
    args = parser.parse_args(argv)
    if args.passive_wait:
        if "lightgbm" in sys.modules or "xgboost" in sys.modules:
            print("warning: --passive-wait after a peer was imported may not take effect", file=sys.stderr)
        os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    if args.cores:
        os.sched_setaffinity(0, parse_cores(args.cores))
    cores = sorted(os.sched_getaffinity(0))
    for count in args.threads:
        if count > len(cores):
            print(f"warning: {count} threads on {len(cores)} cores", file=sys.stderr)
    print(f"cores {format_cores(cores)}; load average {os.getloadavg()[0]:.1f}; threads {args.threads}; "
          f"OMP_WAIT_POLICY {os.environ.get('OMP_WAIT_POLICY', 'default')}; "
          f"medians of {args.repeat} interleaved repeats; ratio = zandrel / peer (below 1: zandrel faster)",
          flush=True)
    return args


def pool_sized(args):
    """For calls whose worker pool takes its size from the cores the process may use: with one thread count equal
    to the pinned cores, returns True to go on; otherwise runs this script once per thread count, pinned to that
    many of the cores, and returns False."""
    cores = sorted(os.sched_getaffinity(0))
    if args.threads == [len(cores)]:
        return True
    import subprocess

    argv = [a for a in sys.argv[1:]]
    for flag in ("--cores", "--threads"):
        while flag in argv:
            i = argv.index(flag)
            j = i + 1
            while j < len(argv) and not argv[j].startswith("--"):
                j += 1
            del argv[i:j]
    for count in args.threads:
        subprocess.run([sys.executable, sys.argv[0], *argv, "--cores", format_cores(cores[:count]), "--threads",
                        str(count)], check=True)
    return False


def format_cores(cores):
    runs, first = [], None
    for i, c in enumerate(cores):
        if first is None:
            first = c
        if i + 1 == len(cores) or cores[i + 1] != c + 1:
            runs.append(str(first) if first == c else f"{first}-{c}")
            first = None
    return ",".join(runs)


@contextlib.contextmanager
def threads(count):
    """The peers' native pools (BLAS, OpenMP, numba) limited to `count` threads for the duration."""
    numba_before = None
    try:
        import numba

        numba_before = numba.get_num_threads()
        numba.set_num_threads(min(count, numba.config.NUMBA_NUM_THREADS))
    except ImportError:
        pass
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        threadpool_limits = None
    try:
        if threadpool_limits is None:
            yield
        else:
            with threadpool_limits(limits=count):
                yield
    finally:
        if numba_before is not None:
            import numba

            numba.set_num_threads(numba_before)


def interleaved(calls, repeat, warmup=True):
    """Runs the named calls in turn, `repeat` rounds, the starting one rotating; returns name -> (median seconds,
    every time, last result)."""
    names = list(calls)
    if warmup:
        for name in names:
            calls[name]()
    times = {name: [] for name in names}
    results = {}
    for round_ in range(repeat):
        for k in range(len(names)):
            name = names[(round_ + k) % len(names)]
            start_time = time.perf_counter()
            results[name] = calls[name]()
            times[name].append(time.perf_counter() - start_time)
    return {name: (statistics.median(times[name]), times[name], results[name]) for name in names}


def seconds(value):
    if value < 1e-3:
        return f"{value * 1e6:8.2f} us"
    return f"{value * 1e3:8.2f} ms" if value < 1.0 else f"{value:8.3f} s "


def report(case, timings, peers, ours="zandrel", accuracy=""):
    """One line: zandrel's median, each peer's median and the ratio zandrel / peer, then the accuracy text."""
    if isinstance(peers, str):
        peers = [peers]
    mine = timings[ours][0]
    parts = [f"{case}: {ours} {seconds(mine)}"]
    for peer in peers:
        theirs = timings[peer][0]
        parts.append(f"{peer} {seconds(theirs)} ratio {mine / theirs:5.2f}")
    line = "   ".join(parts)
    if accuracy:
        line += f"   {accuracy}"
    print(line, flush=True)
    return {peer: mine / timings[peer][0] for peer in peers}
