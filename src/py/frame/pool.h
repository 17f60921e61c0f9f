// The worker-pool cache: one task arena per worker count, built on first request and kept for the process
// (never rebuilt, so memory is bounded by the distinct counts used). run_released runs model work with the
// interpreter lock released inside such an arena.
//
// Lock order: the caller releases the interpreter lock first; the cache mutex is then held only for the
// lookup or the building of an arena, never while a job runs and never together with the interpreter lock.
#pragma once

#include "py/frame/error.h"
#include "py/frame/interrupt.h"

#include <cstddef>
#include <cstdint>
#include <exception>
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

// Runs job(context) inside the arena of the resolved count and waits for it. A poisoned cache or an arena
// that cannot be built throws ValueError "invalid input: {}" without running the job, a count beyond
// kMaxThreadCount the checked_thread_count error. Call without the interpreter lock.
void install_in_cached_thread_pool(std::optional<std::size_t> n_threads, void (*job)(void*), void* context);

template <class F> void install_in_cached_thread_pool(std::optional<std::size_t> n_threads, F& job) {
    install_in_cached_thread_pool(n_threads, [](void* context) { (*static_cast<F*>(context))(); }, &job);
}

// Identity of the cached arena for a count (building it if needed), and how many arenas exist; for tests.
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
        PyEval_RestoreThread(released_.state);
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
auto run_released(std::optional<std::size_t> n_threads, F&& job,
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
            install_in_cached_thread_pool(n_threads, thunk);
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

} // namespace zandrel::py
