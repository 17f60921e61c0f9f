// Ctrl-C during long native work. install_interrupt_check() (at module load) routes
// zandrel::check_interrupt() here: on the main thread a check runs the signal handlers at most every few
// milliseconds (taking the interpreter lock back briefly when the work released it), and when a handler
// raises the check throws Interrupted. Pooled work never runs on the main thread: the main thread looks while
// it waits (interrupt_seen_while_waiting) and cancels the call's task group, and a check in a task whose
// group is cancelling throws TaskCancelled.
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

// For a thread that waits for pooled work with the lock released: on the main thread, when a look is due,
// takes the lock back briefly and runs the signal handlers. True once a handler has raised during this
// release (its exception waits in take_interrupt()); false on every other thread.
bool interrupt_seen_while_waiting() noexcept;

namespace detail {
// Kept by InterpreterLockRelease: the thread state to take the lock back with, and whether a handler raised
// during this release (later checks on this thread then throw at once).
struct ReleasedLock {
    PyThreadState* state = nullptr;
    bool saw_interrupt = false;
    ReleasedLock* outer = nullptr;
};
inline thread_local ReleasedLock* t_released = nullptr;
void begin_released_lock(ReleasedLock& released, PyThreadState* state) noexcept;
void end_released_lock(ReleasedLock& released) noexcept;
// True on a thread other than the main one while the interpreter finalizes: taking the lock back would end
// the thread (CPython's rule), so such a thread must not try.
bool exiting_interpreter_would_end_this_thread() noexcept;
[[noreturn]] void stay_until_exit() noexcept;
} // namespace detail

} // namespace zandrel::py
