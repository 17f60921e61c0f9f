#include "py/frame/interrupt.h"

#include "base/interrupt.h"

#include <tbb/task_group.h>

#include <atomic>
#include <chrono>

namespace zandrel::py {
namespace {

using Clock = std::chrono::steady_clock;

unsigned long g_main_thread = 0;
// Released calls that saw an interrupt and have not yet unwound; while nonzero every check throws.
std::atomic<int> g_unwinding{0};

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

void check_from_native() {
    // Another task of this call failed: its error is reported, this task's work is wasted.
    if (tbb::is_current_task_group_canceling()) throw TaskCancelled{};
    detail::ReleasedLock* released = detail::t_released;
    if (released == nullptr) {
        // Work that holds the lock on the main thread looks at once; other threads only follow a release
        // that saw an interrupt.
        if (t_lock_depth > 0) {
            if (due_for_a_look()) look_for_signals();
            return;
        }
        if (g_unwinding.load(std::memory_order_relaxed) > 0) throw Interrupted{};
        return;
    }
    if (released->saw_interrupt) throw Interrupted{};
    if (PyThread_get_thread_ident() != g_main_thread) {
        if (g_unwinding.load(std::memory_order_relaxed) > 0) throw Interrupted{};
        return;
    }
    if (!due_for_a_look()) return;
    PyEval_RestoreThread(released->state);
    std::optional<PythonError> raised;
    if (PyErr_CheckSignals() != 0) raised.emplace(PythonError::fetch());
    released->state = PyEval_SaveThread();
    if (!raised) return;
    t_pending = std::move(raised);
    released->saw_interrupt = true;
    g_unwinding.fetch_add(1, std::memory_order_relaxed);
    throw Interrupted{};
}

} // namespace

void install_interrupt_check() noexcept {
    if (g_main_thread == 0) {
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

namespace detail {
void begin_released_lock(ReleasedLock& released, PyThreadState* state) noexcept {
    released.state = state;
    released.outer = t_released;
    t_released = &released;
    t_last_check = Clock::now(); // short calls never take the lock back
}

void end_released_lock(ReleasedLock& released) noexcept {
    if (released.saw_interrupt) g_unwinding.fetch_sub(1, std::memory_order_relaxed);
    t_released = released.outer;
}
} // namespace detail

} // namespace zandrel::py
