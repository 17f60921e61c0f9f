"""A program ends as Python ends it whatever its daemon threads are doing inside calls. While the interpreter
finalizes, CPython ends any other thread that asks for the interpreter lock by unwinding its stack; a thread
coming back from a call (or running Python code a call made) must neither abort the process there nor hold
up the exit. Each program loops calls on four daemon threads and then ends in one of Python's usual ways."""
import os
import signal
import subprocess
import sys
import time

import pytest

from isolated_run import PYTHONPATH

PRELUDE = "import sys, threading, time\nimport numpy as np\nimport zandrel._native as z\n"

LOADS = {
    # Short released calls: the lock is taken back hundreds of times a second.
    "a 400-row predict": """
rng = np.random.default_rng(11)
X = rng.uniform(-1, 1, (3000, 4)); y = X[:, 0] - 2 * X[:, 1]
m = z.ZandrelRegressor(n_estimators=50, max_depth=6, n_threads=4); m.fit(X, y)
def step(): m.predict(X[:400])
""",
    # Rows are built with the lock between batches of solves: the lock changes hands within each call.
    "ordinary kriging": """
rng = np.random.default_rng(3)
obs = [tuple(map(float, r)) for r in rng.uniform(0, 10, (1500, 3))]
targets = [tuple(map(float, r)) for r in rng.uniform(0, 10, (3000, 2))]
def step(): z.utility_ordinary_kriging_predict(obs, targets, 3.0, 0.1)
""",
    "small fits": """
rng = np.random.default_rng(11)
X = rng.uniform(-1, 1, (3000, 4)); y = X[:, 0] - 2 * X[:, 1]
def step(): z.ZandrelRegressor(n_estimators=20, n_threads=3).fit(X, y)
""",
    "three-fold theta backtests": """
import datetime
base, hour = datetime.datetime(2000, 1, 1), datetime.timedelta(hours=1)
f = z.ForecastFrame([(n, (base + d * hour).isoformat(), float(10 + d % 5 + (d * 7) % 3))
                     for n in ("a", "b", "c") for d in range(400)], "H")
b = z.RollingOriginBacktester(z.RollingOriginSplitter(1, n_splits=3, min_train_size=10))
def step(): b.run_theta(z.ThetaForecaster(), f)
""",
}

# How the main thread ends, the status Python gives that ending, and the last line it writes to stderr.
ENDINGS = {
    "falls off the end": ("", 0, None),
    "sys.exit(3)": ("sys.exit(3)\n", 3, None),
    "an uncaught ValueError": ("raise ValueError('the end')\n", 1, "ValueError: the end"),
    "SIGINT while sleeping": ("time.sleep(60)\n", -signal.SIGINT, "KeyboardInterrupt"),
}

LOOPING_THREADS = """
def loop():
    while True:
        step()
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("go", flush=True)
"""


def run_program(code, signal_after=None):
    """Status, stderr and the seconds from "go" to the end of the process."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONPATH=PYTHONPATH),
                             # A shell starts background jobs with SIGINT ignored, and Python then keeps it so.
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout.readline() == "go\n", child.stderr.read()
        went = time.monotonic()
        if signal_after is not None:
            time.sleep(signal_after)
            child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        return child.returncode, err, time.monotonic() - went
    finally:
        child.kill()


def assert_ended_as_python_ends(status, err, want_status, last_line):
    assert status == want_status, err
    lines = err.splitlines()
    if last_line is None:
        assert err == ""
    else:
        # Python's own traceback and nothing after it: no "terminate called", no fatal error.
        assert lines[0] == "Traceback (most recent call last):" and lines[-1] == last_line, err
        assert not any("terminate" in line or "Fatal" in line for line in lines), err


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("load", LOADS)
def test_a_program_ends_as_python_ends_it_while_daemon_threads_loop_on_calls(load, ending):
    end, want_status, last_line = ENDINGS[ending]
    for run in range(2):
        status, err, seconds = run_program(PRELUDE + LOADS[load] + LOOPING_THREADS + end,
                                           signal_after=0.1 if want_status == -signal.SIGINT else None)
        assert_ended_as_python_ends(status, err, want_status, last_line)
        assert seconds < 5, f"run {run} took {seconds:.1f} s to end"


def test_a_daemon_thread_running_python_code_inside_a_call_lets_the_program_end():
    # CPython ends the thread where its Python code asks for the lock back, with the call's frame below it.
    code = PRELUDE + """
import zandrel._frame_fixture as fx
def spin():
    while True:
        pass
for _ in range(2):
    threading.Thread(target=fx.call_back, args=(spin,), daemon=True).start()
time.sleep(0.2)
print("go", flush=True)
"""
    for _ in range(3):
        status, err, seconds = run_program(code)
        assert_ended_as_python_ends(status, err, 0, None)
        assert seconds < 5
