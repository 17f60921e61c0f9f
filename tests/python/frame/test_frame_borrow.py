"""Borrow flags: conflicting calls fail at once, also while the holder runs without the interpreter lock."""

import threading
import time

import pytest

from zandrel import _frame_fixture as fx


def start(target):
    thread = threading.Thread(target=target)
    thread.start()
    return thread


def wait_for_flag(counter, value, timeout=5.0):
    deadline = time.monotonic() + timeout
    while fx.borrow_flag(counter) != value:
        assert time.monotonic() < deadline, "the holder never took its borrow"
        time.sleep(0.001)


EXCLUSIVE = 2**64 - 1


def test_shared_call_meets_an_exclusive_holder_running_without_the_lock():
    counter = fx.Counter(0)
    holder = start(lambda: counter.hold(30.0))
    wait_for_flag(counter, EXCLUSIVE)
    began = time.monotonic()
    for call in (counter.read, lambda: counter.peek(0.0), lambda: counter.value, lambda: counter.seal()):
        with pytest.raises(RuntimeError) as info:
            call()
        assert info.value.args == ("Already mutably borrowed",)
    with pytest.raises(RuntimeError) as info:
        counter.add(1)
    assert info.value.args == ("Already borrowed",)
    assert time.monotonic() - began < 5.0  # failed at once, never waited for the holder
    fx.open_gate()
    holder.join()
    assert fx.borrow_flag(counter) == 0
    assert counter.value == 1


def test_exclusive_call_meets_a_shared_holder():
    counter = fx.Counter(5)
    holder = start(lambda: counter.peek(30.0))
    wait_for_flag(counter, 1)
    with pytest.raises(RuntimeError) as info:
        counter.add(1)
    assert info.value.args == ("Already borrowed",)
    # readers run side by side with the holder
    assert counter.read() == 5
    assert counter.peek(0.0) == 5
    fx.open_gate()
    holder.join()
    assert fx.borrow_flag(counter) == 0


def test_an_argument_is_borrowed_like_a_receiver():
    a, b = fx.Counter(1), fx.Counter(10)
    holder = start(lambda: b.hold(30.0))
    wait_for_flag(b, EXCLUSIVE)
    with pytest.raises(RuntimeError) as info:
        a.merge(b)
    assert info.value.args == ("Already mutably borrowed",)  # a borrow conflict is not wrapped
    fx.open_gate()
    holder.join()
    assert a.merge(b) == 12
    # merging an object into itself needs it shared and exclusive at once
    with pytest.raises(RuntimeError) as info:
        a.merge(a)
    assert info.value.args == ("Already mutably borrowed",)
    assert fx.borrow_flag(a) == 0


def test_a_fault_in_the_pool_is_raised_on_the_caller_and_releases_the_borrow():
    counter = fx.Counter(0, n_threads=2)
    with pytest.raises(BaseException) as info:
        counter.released_fault()
    assert type(info.value).__name__ == "PanicException"
    assert info.value.args == ("fault while released",)
    assert fx.borrow_flag(counter) == 0
    assert counter.add(1) == 1


def test_many_threads_for_several_seconds_never_deadlock_or_lose_counts():
    counter = fx.Counter(0, n_threads=2)
    # Run for four seconds, and on a loaded machine longer, until both kinds of conflict have been seen.
    stop = time.monotonic() + 4.0
    give_up = stop + 30.0
    outcomes = {"writes": 0, "reads": 0, "Already borrowed": 0, "Already mutably borrowed": 0}
    lock = threading.Lock()
    failures = []

    def keep_going():
        now = time.monotonic()
        if now < stop:
            return True
        both_seen = outcomes["Already borrowed"] > 0 and outcomes["Already mutably borrowed"] > 0
        return now < give_up and not both_seen

    def writer():
        while keep_going():
            try:
                counter.hold(0.002)
                key = "writes"
            except RuntimeError as error:
                key = error.args[0]
            except BaseException as error:  # pragma: no cover - reported below
                failures.append(error)
                return
            with lock:
                outcomes[key] += 1
            time.sleep(0.001)  # let other threads take the interpreter lock between attempts

    def reader():
        while keep_going():
            try:
                if counter.peek(0.001) < 0:
                    failures.append("negative count")
                key = "reads"
            except RuntimeError as error:
                key = error.args[0]
            except BaseException as error:  # pragma: no cover
                failures.append(error)
                return
            with lock:
                outcomes[key] += 1
            time.sleep(0.0005)

    threads = [threading.Thread(target=writer) for _ in range(4)] + [threading.Thread(target=reader) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "deadlock"
    assert failures == []
    assert set(outcomes) == {"writes", "reads", "Already borrowed", "Already mutably borrowed"}
    assert outcomes["writes"] > 0 and outcomes["reads"] > 0
    # Conflicts are the point of the exercise, but how many arise is up to the scheduler; the exact texts in
    # both directions are checked deterministically above.
    assert outcomes["Already borrowed"] + outcomes["Already mutably borrowed"] > 0
    # every successful write added one, and only those
    assert counter.value == outcomes["writes"]
    assert fx.borrow_flag(counter) == 0


def test_an_owned_reference_search_tries_classes_and_discards_failures():
    counter = fx.Counter(4)
    assert fx.first_matching(counter) == ("Counter", 4)
    assert fx.first_matching(counter.seal()) == ("Sealed", 4)
    with pytest.raises(ValueError) as info:
        fx.first_matching([1])
    assert info.value.args == ("not a native test object",)
    assert fx.borrow_flag(counter) == 0
    # an object being changed on another thread is not recognised
    holder = start(lambda: counter.hold(30.0))
    wait_for_flag(counter, EXCLUSIVE)
    with pytest.raises(ValueError) as info:
        fx.first_matching(counter)
    assert info.value.args == ("not a native test object",)
    fx.open_gate()
    holder.join()
    assert fx.borrow_flag(counter) == 0


def on_another_thread(call):
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:  # the panic exception is outside Exception
            outcome["error"] = e

    thread = start(run)
    thread.join()
    return outcome


def test_thread_bound_objects_refuse_other_threads_as_receiver_and_as_argument():
    bound = fx.Bound(5)
    message = "_frame_fixture::Bound is unsendable, but sent to another thread"
    for call in (lambda: bound.add(bound), lambda: fx.bound_value(bound), lambda: fx.Bound(1).add(bound)):
        error = on_another_thread(call)["error"]
        assert not isinstance(error, Exception) and str(error) == message
    # The receiver's type is tested first, so a wrong receiver is a TypeError on any thread.
    with pytest.raises(TypeError):
        fx.Bound.add(fx.Counter(1), bound)
    # Nothing was left borrowed, and on its own thread an object is used as usual.
    assert bound.add(fx.Bound(2)) == 7 and fx.bound_value(bound) == 7
    assert on_another_thread(lambda: fx.bound_value(fx.Bound(3))) == {"value": 3}
