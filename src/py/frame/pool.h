// The worker-pool cache: task arenas by worker count, built on first request and kept for the process (never
// rebuilt, so memory is bounded by the distinct counts used and the calls made at once). run_released runs
// model work with the interpreter lock released in an arena of the call's count that no other call holds, so
// each call gets its n threads whatever else runs.
//
// A Python thread runs no work that may be long itself: it hands the call to the arena's workers and waits
// outside it, so it can never block on work lower on its own stack, and on the main thread it looks for
// Ctrl-C while it waits, whatever the work is doing. A Ctrl-C cancels the call's task group; every
// check_interrupt() in the call's tasks then throws TaskCancelled and the work unwinds. Work its binding knows
// to be short starts on the calling thread instead (WorkLength::Short): the hand-off's wake-ups would cost
// more than the work, and Ctrl-C waits at most for that work's end.
//
// Lock order: the caller releases the interpreter lock first; the cache mutex is then held only for the
// lookup or the building of an arena, never while a job runs and never together with the interpreter lock.
#pragma once

#include "py/frame/error.h"
#include "py/frame/interrupt.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace zandrel::py {

inline constexpr std::size_t kMaxThreadCount = 4096;

// A worker count as an object keeps it: none, or 1..kMaxThreadCount. ValueError "n_threads must be positive"
// for 0 and "n_threads must be at most 4096" above; never narrowed.
std::optional<std::size_t> checked_thread_count(std::optional<std::uint64_t> n_threads);

// The requested count, or the processors online (1 when that cannot be had).
std::size_t resolve_thread_count(std::optional<std::size_t> n_threads) noexcept;

// How long a call's work can run, as far as its binding can tell from the input before it starts.
enum class WorkLength {
    // Surely within a few milliseconds: the calling thread starts it at once in its arena, as a hand-off's
    // wake-ups would cost more than the work; nothing long can hide in it, so Ctrl-C waits at most that.
    Short,
    // Anything else: handed to the pool's threads while the calling thread waits outside the pool.
    Unknown,
};

// Runs job(context) in the arena of the resolved count and waits for it, raising what it threw. From a Python
// thread that released the lock, Unknown work runs on the arena's workers while this thread waits (looking
// for Ctrl-C on the main thread: a handler that raises cancels the job, and its exception waits in
// take_interrupt()); Short work runs on this thread in an arena that no other call holds, its workers
// joining in. From a pool thread it runs in place. A poisoned cache or an arena that cannot be built throws
// ValueError "invalid input: {}" without running the job, a count beyond kMaxThreadCount the
// checked_thread_count error. Call without the interpreter lock.
void install_in_cached_thread_pool(std::optional<std::size_t> n_threads, void (*job)(void*), void* context,
                                   WorkLength length = WorkLength::Unknown);

// A job started on the workers of the arena for a count, for callers that do something of their own while
// it runs. The destructor cancels it unless it has ended and waits for it: the job reads its starter's frame.
class PooledJob {
public:
    PooledJob(std::optional<std::size_t> n_threads, void (*job)(void*), void* context);
    ~PooledJob();
    PooledJob(const PooledJob&) = delete;
    PooledJob& operator=(const PooledJob&) = delete;

    // True once the job has ended; waits at most `timeout` for that.
    bool wait_for(std::chrono::milliseconds timeout);
    // Every check_interrupt() of the job's tasks throws TaskCancelled from now on.
    void cancel() noexcept;
    // Waits for the end without looking for Ctrl-C, then raises what the job threw, or TaskCancelled when it
    // was cancelled before it could finish.
    void finish();

    struct State;

private:
    void start(void (*job)(void*), void* context);
    std::shared_ptr<State> state_;
};

template <class F>
void install_in_cached_thread_pool(std::optional<std::size_t> n_threads, F& job,
                                   WorkLength length = WorkLength::Unknown) {
    install_in_cached_thread_pool(n_threads, [](void* context) { (*static_cast<F*>(context))(); }, &job, length);
}

// Identity of the shared arena of a count (building it if needed), and how many arenas exist; for tests.
// Like every use of the cache, call them without the interpreter lock.
const void* cached_pool_identity(std::optional<std::size_t> n_threads);
std::size_t cached_pool_count();
// Makes a fault unwind while the cache lock is held (running out of memory there leaves the cache usable, a
// fault does not); for tests.
void poison_pool_cache_for_testing();

// Releases the interpreter lock for its lifetime and takes it back on every path, unwinding included.
class InterpreterLockRelease {
public:
    InterpreterLockRelease() noexcept : saved_depth_(t_lock_depth) {
        t_lock_depth = 0;
        detail::begin_released_lock(released_, PyEval_SaveThread());
    }
    ~InterpreterLockRelease() {
        // An interrupt check may have taken the lock back meanwhile: the state is the latest one.
        detail::take_the_lock_back(released_.state);
        detail::end_released_lock(released_);
        t_lock_depth = saved_depth_;
    }
    InterpreterLockRelease(const InterpreterLockRelease&) = delete;
    InterpreterLockRelease& operator=(const InterpreterLockRelease&) = delete;

private:
    int saved_depth_;
    detail::ReleasedLock released_;
};

// Runs job() in the cached arena for n_threads with the interpreter lock released. A family error thrown by
// the job is converted before the lock is taken back (by default as a core error: ValueError); any other
// fault is carried back and raised again on the calling thread, where the frame makes it the panic exception.
// Objects the body borrowed stay borrowed for the whole time.
template <class F>
auto run_released(std::optional<std::size_t> n_threads, WorkLength length, F&& job,
                  ErrorConverter converter = py_err_from_core_error) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    constexpr bool is_void = std::is_void_v<R>;
    std::conditional_t<is_void, bool, std::optional<R>> result{};
    std::optional<PythonError> error;
    std::exception_ptr fault;
    {
        InterpreterLockRelease unlocked;
        auto thunk = [&] {
            try {
                if constexpr (is_void) {
                    job();
                } else {
                    result.emplace(job());
                }
            } catch (const zandrel::Error& e) {
                error.emplace(converter(e));
            } catch (PythonError& e) {
                error.emplace(std::move(e));
            } catch (...) {
                fault = std::current_exception();
            }
        };
        try {
            install_in_cached_thread_pool(n_threads, thunk, length);
        } catch (PythonError& e) {
            error.emplace(std::move(e));
        } catch (...) {
            fault = std::current_exception();
        }
    }
    if (std::optional<PythonError> interrupt = take_interrupt()) throw std::move(*interrupt);
    if (fault) std::rethrow_exception(fault);
    if (error) throw std::move(*error);
    if constexpr (!is_void) return std::move(*result);
}

// The same for work that may run long: the calling thread waits outside the pool.
template <class F>
auto run_released(std::optional<std::size_t> n_threads, F&& job,
                  ErrorConverter converter = py_err_from_core_error) -> std::invoke_result_t<F&> {
    return run_released(n_threads, WorkLength::Unknown, std::forward<F>(job), converter);
}

} // namespace zandrel::py
