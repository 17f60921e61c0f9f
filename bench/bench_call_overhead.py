"""Calling overhead of the binding frame against pybind11.

A no-op method with two keyword arguments on an object of the test fixture module (`zandrel._frame_fixture`,
built by `make build`) is timed against the same method bound with pybind11, which this script compiles into a
temporary folder. Not run by CI.

    PYTHONPATH=python python3 bench/bench_call_overhead.py
"""

import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import timeit

PYBIND_SOURCE = r"""
#include <pybind11/pybind11.h>
namespace py = pybind11;

struct Counter {
    long long value = 0;
    void noop(long long, long long) const {}
};

PYBIND11_MODULE(peer_counter, m) {
    py::class_<Counter>(m, "Counter")
        .def(py::init<>())
        .def("noop", &Counter::noop, py::arg("a"), py::arg("b"));
}
"""


def build_peer(folder: pathlib.Path):
    import pybind11

    source = folder / "peer_counter.cpp"
    source.write_text(PYBIND_SOURCE)
    target = folder / ("peer_counter" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [
        "g++", "-O2", "-DNDEBUG", "-std=c++20", "-shared", "-fPIC", "-fvisibility=hidden",
        f"-I{pybind11.get_include()}", f"-I{sysconfig.get_paths()['include']}",
        str(source), "-o", str(target),
    ]
    subprocess.run(command, check=True)
    sys.path.insert(0, str(folder))
    import peer_counter

    return peer_counter


def best_per_call(statement, namespace, number=200_000, repeat=7):
    times = timeit.repeat(statement, globals=namespace, number=number, repeat=repeat)
    return min(times) / number * 1e9


def main():
    from zandrel import _frame_fixture as fixture

    with tempfile.TemporaryDirectory() as folder:
        peer = build_peer(pathlib.Path(folder))
        ours = fixture.Counter()
        theirs = peer.Counter()
        rows = []
        for label, statement in [
            ("keywords a=1, b=2", "obj.noop(a=1, b=2)"),
            ("positional 1, 2", "obj.noop(1, 2)"),
        ]:
            ns_ours = best_per_call(statement, {"obj": ours})
            ns_theirs = best_per_call(statement, {"obj": theirs})
            rows.append((label, ns_ours, ns_theirs, ns_ours / ns_theirs))
    print(f"{'call':<20} {'zandrel ns':>11} {'pybind11 ns':>12} {'ratio':>7}")
    for label, a, b, ratio in rows:
        print(f"{label:<20} {a:>11.1f} {b:>12.1f} {ratio:>7.2f}")


if __name__ == "__main__":
    main()
