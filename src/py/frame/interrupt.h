// Ctrl-C during long native work. install_interrupt_check() (at module load) routes
// zandrel::check_interrupt() here: on the main thread a check runs the signal handlers at most every few
// milliseconds (taking the interpreter lock back briefly when the work released it), and when a handler
// raises the check throws Interrupted. Pooled work never runs on the main thread: the main thread looks while
// it waits (interrupt_seen_while_waiting) and cancels the call's task group, and a check in a task whose
// group is cancelling throws TaskCancelled.
#pragma once

#include "base/interrupt.h"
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

// With the lock held: on the main thread a look for Ctrl-C (check_interrupt()); on any other thread the lock
// is let go for a moment, so that a main thread waiting for it to run its signal handlers gets it.
void look_or_let_the_lock_go();

// For a loop that builds a result's Python objects with the lock held, touching nothing another thread could
// change meanwhile (only objects it made itself): a main thread's Ctrl-C is not held up by rows another thread
// builds. It comes by every millisecond or so of such work, since on a busy core a thread's milliseconds of
// work can take far longer; the main thread still looks only every kInterruptCheckInterval, and letting the
// lock go when nobody waits for it costs a fraction of a microsecond.
using OutputBudget = WorkBudget<look_or_let_the_lock_go, std::uint64_t{1} << 16>;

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
// Takes the interpreter lock back. While the interpreter finalizes, CPython ends any other thread that asks for
// the lock with pthread_exit, whose unwinding would meet frames of ours that cannot unwind (destructors, the
// call boundary): such a thread stays here instead, holding nothing, until the process exits. Whenever the
// finalization starts, before or during the wait for the lock, the thread either gets the lock or stays.
void take_the_lock_back(PyThreadState* state) noexcept;
[[noreturn]] void stay_until_exit() noexcept;
} // namespace detail

} // namespace zandrel::py
