// Ctrl-C during long native work. install_interrupt_check() (at module load) routes
// zandrel::check_interrupt() here: on the main thread a check runs the signal handlers at most every few
// milliseconds (taking the interpreter lock back briefly when the work released it); when a handler raises,
// the check throws Interrupted, and other threads' checks throw too until that released call has unwound.
#pragma once

#include "py/frame/error.h"

#include <chrono>
#include <optional>

namespace zandrel::py {

// Thrown through native code when a signal handler raised; carries nothing (the exception waits in
// take_interrupt()). The frame raises it as the handler's exception, KeyboardInterrupt by default.
struct Interrupted {};

void install_interrupt_check() noexcept;

// How often the main thread takes the lock back to look for signals: rare enough to cost nothing, often
// enough that Ctrl-C feels immediate. Code that waits rather than works wakes this often to check.
inline constexpr std::chrono::milliseconds kInterruptCheckInterval{20};

// The exception a signal handler raised during this thread's released work, taken once; none otherwise.
std::optional<PythonError> take_interrupt() noexcept;

namespace detail {
// Kept by InterpreterLockRelease: the thread state to take the lock back with, and whether this release
// saw an interrupt (so the other threads' checks stop throwing once it ends).
struct ReleasedLock {
    PyThreadState* state = nullptr;
    bool saw_interrupt = false;
    ReleasedLock* outer = nullptr;
};
inline thread_local ReleasedLock* t_released = nullptr;
void begin_released_lock(ReleasedLock& released, PyThreadState* state) noexcept;
void end_released_lock(ReleasedLock& released) noexcept;
} // namespace detail

} // namespace zandrel::py
