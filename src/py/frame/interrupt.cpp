#include "py/frame/interrupt.h"

#include "base/interrupt.h"

#include <tbb/task_group.h>

#include <chrono>
#include <pthread.h>
#include <thread>

namespace zandrel::py {
namespace {

using Clock = std::chrono::steady_clock;

unsigned long g_main_thread = 0;

thread_local Clock::time_point t_last_check{};
thread_local std::optional<PythonError> t_pending;

bool due_for_a_look() {
    if (PyThread_get_thread_ident() != g_main_thread) return false;
    const Clock::time_point now = Clock::now();
    if (now - t_last_check < kInterruptCheckInterval) return false;
    t_last_check = now;
    return true;
}

// Runs the signal handlers (the lock held); a handler that raised leaves its exception for the frame.
void look_for_signals() {
    if (PyErr_CheckSignals() == 0) return;
    t_pending.emplace(PythonError::fetch());
    throw Interrupted{};
}

// Takes the lock back to run the signal handlers; true when one raised (its exception is kept).
bool look_with_the_lock_taken_back(detail::ReleasedLock& released) {
    detail::take_the_lock_back(released.state);
    std::optional<PythonError> raised;
    if (PyErr_CheckSignals() != 0) raised.emplace(PythonError::fetch());
    released.state = PyEval_SaveThread();
    if (!raised) return false;
    t_pending = std::move(raised);
    released.saw_interrupt = true;
    return true;
}

void check_from_native() {
    // Another task of this call failed, or the caller saw a Ctrl-C: this task's work is wasted.
    if (tbb::is_current_task_group_canceling()) throw TaskCancelled{};
    detail::ReleasedLock* released = detail::t_released;
    if (released == nullptr) {
        // Work that holds the lock on the main thread looks at once; pool threads hear of a Ctrl-C through
        // their task group.
        if (t_lock_depth > 0 && due_for_a_look()) look_for_signals();
        return;
    }
    // Work run on the main thread itself with the lock released (file saves and loads, say).
    if (released->saw_interrupt) throw Interrupted{};
    if (due_for_a_look() && look_with_the_lock_taken_back(*released)) throw Interrupted{};
}

// A forked child's only thread is its main thread: Python runs its signal handlers there.
void adopt_the_forking_thread() {
    g_main_thread = PyThread_get_thread_ident();
}

} // namespace

void install_interrupt_check() noexcept {
    if (g_main_thread == 0) {
        pthread_atfork(nullptr, nullptr, adopt_the_forking_thread);
        // The thread Python runs signal handlers on.
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
        unsigned long value = ident ? PyLong_AsUnsignedLong(ident) : 0;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            value = 0;
        }
        Py_XDECREF(ident);
        Py_XDECREF(main);
        Py_XDECREF(threading);
        g_main_thread = value;
    }
    g_interrupt_check.store(&check_from_native, std::memory_order_relaxed);
}

std::optional<PythonError> take_interrupt() noexcept {
    std::optional<PythonError> taken = std::move(t_pending);
    t_pending.reset();
    return taken;
}

bool interrupt_seen_while_waiting() noexcept {
    detail::ReleasedLock* released = detail::t_released;
    if (released == nullptr) return false;
    if (released->saw_interrupt) return true;
    if (!due_for_a_look()) return false;
    try {
        return look_with_the_lock_taken_back(*released);
    } catch (...) {
        // Keeping the handler's exception failed (no memory): report a plain KeyboardInterrupt.
        released->saw_interrupt = true;
        return true;
    }
}

void look_or_let_the_lock_go() {
    if (PyThread_get_thread_ident() == g_main_thread) {
        check_interrupt();
        return;
    }
    // A thread asking for the lock sets a switch request after a few milliseconds, and the lock then passes
    // to it here before this thread takes it back.
    detail::take_the_lock_back(PyEval_SaveThread());
}

namespace detail {
void begin_released_lock(ReleasedLock& released, PyThreadState* state) noexcept {
    released.state = state;
    released.outer = t_released;
    t_released = &released;
    t_last_check = Clock::now(); // short calls never take the lock back
}

void end_released_lock(ReleasedLock& released) noexcept {
    t_released = released.outer;
}

void take_the_lock_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Only the interpreter ending this thread (a forced unwind, which carries no object to bind) comes out
        // of C code: nothing above may unwind, and leaving this handler would abort.
        stay_until_exit();
    }
}

void stay_until_exit() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
} // namespace detail

} // namespace zandrel::py
