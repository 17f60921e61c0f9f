"""The worker-pool cache: one arena per worker count, shared and kept for the process; work inside runs on at
most that many threads; failures come back as Python exceptions."""

import os
import pathlib
import subprocess
import sys
import threading

import pytest

from isolated_run import assert_prints_ok, run_isolated
from zandrel import _frame_fixture as fx


def test_calls_with_the_same_count_share_one_arena():
    first = fx.pool_probe(3)
    second = fx.Counter(0, n_threads=3)  # an object carrying the count, as the booster classes do
    assert second.n_threads == 3
    again = fx.pool_probe(second.n_threads)
    assert first[0] == again[0]
    assert fx.pool_probe(2)[0] != first[0]


def test_an_arena_of_one_thread_runs_work_on_one_thread():
    identity, concurrency, threads = fx.pool_probe(1)
    assert concurrency == 1
    assert threads == 1


def test_an_arena_bounds_the_parallelism_of_its_work():
    identity, concurrency, threads = fx.pool_probe(3)
    assert concurrency == 3
    assert 1 <= threads <= 3


def test_an_absent_count_uses_the_arena_of_the_processors_online():
    online = os.sysconf("SC_NPROCESSORS_ONLN")
    assert fx.pool_probe(None)[0] == fx.pool_probe(online)[0]
    assert fx.pool_probe()[1] == online


def results_of_calls_at_once(call, count):
    results = []
    threads = [threading.Thread(target=lambda: results.append(call())) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_arenas_are_kept_and_calls_at_once_each_hold_their_own():
    before = fx.pool_count()
    results = results_of_calls_at_once(lambda: fx.pool_probe(7), 6)
    # One shared arena for the count, and each call ran on all seven threads of an arena of its own.
    assert len(results) == 6 and len({identity for identity, _, _ in results}) == 1
    assert all(concurrency == 7 and 1 <= used <= 7 for _, concurrency, used in results), results
    after = fx.pool_count()
    assert before + 1 <= after <= before + 6  # no other test asks for 7 workers
    # asking again, one call at a time, finds the kept arenas and builds none
    fx.pool_probe(7)
    fx.pool_probe(7)
    assert fx.pool_count() == after


def test_calls_of_one_thread_from_two_threads_run_side_by_side():
    # Each call holds an arena of its own: a one-thread call does not wait for another one-thread call.
    import time
    t = threading.Thread(target=lambda: fx.Counter(0, n_threads=1).hold(3.0))
    t.start()
    time.sleep(0.3)
    begun = time.monotonic()
    assert fx.pool_probe(1)[1:] == (1, 1)
    assert time.monotonic() - begun < 2.0
    assert t.is_alive()
    t.join()


@pytest.mark.parametrize("n", [1, 3, 7])
def test_short_work_starts_on_the_calling_thread_with_the_full_count(n):
    concurrency, peak, caller_took_part = fx.pool_probe_short(n)
    assert concurrency == n
    assert 1 <= peak <= n
    assert caller_took_part


def test_short_calls_at_once_each_run_on_their_own_threads():
    results = results_of_calls_at_once(lambda: fx.pool_probe_short(3), 6)
    assert len(results) == 6 and all(c == 3 and 1 <= p <= 3 and took for c, p, took in results), results


def test_a_nested_request_for_the_same_count_runs_in_place():
    assert fx.pool_nested(2) == 2


def test_job_errors_are_converted_and_do_not_poison_the_cache():
    with pytest.raises(ValueError) as info:
        fx.released_outcome("error")
    assert info.value.args == ("model IO error: disk on fire",)  # the core converter: ValueError whatever the kind
    with pytest.raises(BaseException) as info:
        fx.released_outcome("fault")
    assert type(info.value).__name__ == "PanicException"
    assert info.value.args == ("fault inside the pool",)
    assert fx.pool_probe(1)[1] == 1


def test_a_poisoned_cache_fails_every_later_call():
    code = """
import zandrel._frame_fixture as fx
fx.pool_probe(2)
fx.poison_pool()
for n in (2, 3, None):
    try:
        fx.pool_probe(n)
    except ValueError as e:
        assert e.args == ("invalid input: thread-pool cache poisoned",), e.args
    else:
        raise SystemExit("no error")
c = fx.Counter(0, n_threads=2)
try:
    c.hold(0.0)
except ValueError as e:
    assert e.args == ("invalid input: thread-pool cache poisoned",)
assert fx.borrow_flag(c) == 0
print("ok")
"""
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(fx.__file__).parent.parent))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_the_cache_is_never_used_while_holding_the_interpreter_lock():
    with pytest.raises(BaseException) as info:
        fx.pool_with_lock_held()
    assert type(info.value).__name__ == "PanicException"
    assert info.value.args == ("the worker-pool cache is used while holding the interpreter lock",)
    assert fx.pool_probe(1)[1] == 1  # refused before the lock was taken: nothing poisoned


def test_each_count_keeps_its_arena_for_the_process():
    code = """
import zandrel._frame_fixture as fx
before = fx.pool_count()
identity = {n: fx.pool_probe(n)[0] for n in range(40, 80)}
assert fx.pool_count() == before + 40
for n in range(40, 80):               # coming back to a count finds the same arena, builds none
    identity_n, concurrency, threads = fx.pool_probe(n)
    assert identity_n == identity[n] and concurrency == n and 1 <= threads <= n, n
assert fx.pool_count() == before + 40
print("ok")
"""
    assert_prints_ok(code)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer holds freed memory in quarantine, so resident size says nothing here")
def test_memory_stays_bounded_however_many_counts_are_cycled():
    # Destroying an arena that ran parallel work leaks most of it in the oneTBB release in use, so a cache
    # that evicts grows with every return of an evicted count; kept arenas cost once per count.
    code = """
import zandrel._native as z

def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

x = [[float(i % 7), float(i * 3 % 11)] for i in range(64)]
y = [float(i % 5) for i in range(64)]
marks = []
for i in range(800):
    z.ZandrelRegressor(n_estimators=1, min_samples_leaf=1, n_threads=2 + i % 200).fit(x, y)
    if i % 200 == 199:
        marks.append(rss_kb())
print(marks[-1] - marks[0])
"""
    result = run_isolated(code, timeout=300)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) < 8 * 1024


@pytest.mark.parametrize(
    "n, message",
    [(0, "n_threads must be positive")]
    + [(n, "n_threads must be at most 4096") for n in (4097, 2**31 - 1, 2**32, 2**53 + 1, 2**62, 2**64 - 1)],
)
def test_the_cache_refuses_counts_it_cannot_honour(n, message):
    with pytest.raises(ValueError) as info:
        fx.pool_probe(n)
    assert info.value.args == (message,)
    assert fx.pool_probe(1)[1] == 1  # nothing poisoned


def test_a_child_forked_after_pooled_work_still_runs_its_calls():
    # The child inherits the pool's books but none of its threads; its calls run in place and give the
    # parent's answers.
    code = """
import multiprocessing, numpy as np
import zandrel._native as z
rng = np.random.default_rng(0)
x = rng.uniform(-1, 1, size=(2000, 3)); y = x[:, 0] - 2 * x[:, 1]

def fit(n_threads):
    m = z.ZandrelRegressor(n_estimators=10, n_threads=n_threads)
    m.fit(x, y)
    return list(m.predict(x[:20]))

def in_child(queue):
    queue.put([fit(None), fit(3)])

parent = [fit(None), fit(3)]
ctx = multiprocessing.get_context("fork")
queue = ctx.Queue()
child = ctx.Process(target=in_child, args=(queue,))
child.start()
got = queue.get(timeout=60)
child.join(60)
assert child.exitcode == 0 and got == parent
print("ok")
"""
    assert_prints_ok(code, timeout=120)
