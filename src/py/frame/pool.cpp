#include "py/frame/pool.h"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace zandrel::py {
namespace {

struct ThreadPoolCache {
    std::mutex mutex;
    bool poisoned = false;
    // Every count's arena is kept for the process: the oneTBB release in use leaks most of an arena that
    // ran parallel work when it is destroyed, so an evicted count would cost again on each return, while a
    // kept idle arena costs a fixed amount (about 20 KB plus 1 KB a worker) once per distinct count.
    std::unordered_map<std::size_t, std::shared_ptr<tbb::task_arena>> pools;
    // Lets an arena have more workers than the machine has processors when asked for.
    std::unique_ptr<tbb::global_control> parallelism;
};

ThreadPoolCache& cache() {
    static ThreadPoolCache* instance = new ThreadPoolCache; // created once, never torn down
    return *instance;
}

PythonError checked_thread_count_error(std::uint64_t n) {
    return PythonError::fixed(ExcClass::Value,
                              n == 0 ? "n_threads must be positive" : "n_threads must be at most 4096");
}

PythonError invalid_input(const std::string& message) {
    return value_error("invalid input: " + message);
}

// Runs step with the cache lock held; a fault unwinding through it poisons the cache for the process.
// The lock is never taken by a thread that holds the interpreter lock.
template <class F> auto with_cache_locked(F&& step) -> decltype(step(cache())) {
    if (t_lock_depth > 0)
        throw std::logic_error("the worker-pool cache is used while holding the interpreter lock");
    ThreadPoolCache& c = cache();
    std::unique_lock lock(c.mutex);
    if (c.poisoned) throw invalid_input("thread-pool cache poisoned");
    try {
        return step(c);
    } catch (PythonError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw; // a failed insertion leaves the map as it was
    } catch (...) {
        c.poisoned = true;
        throw;
    }
}

std::shared_ptr<tbb::task_arena> find_or_build(ThreadPoolCache& c, std::size_t n) {
    auto found = c.pools.find(n);
    if (found != c.pools.end()) return found->second;
    std::shared_ptr<tbb::task_arena> arena;
    try {
        std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        if (n > allowed) {
            c.parallelism.reset();
            c.parallelism =
                std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
        }
        arena = std::make_shared<tbb::task_arena>(static_cast<int>(n));
        arena->initialize();
    } catch (const std::bad_alloc&) {
        throw; // MemoryError; nothing inserted, the cache stays usable
    } catch (const std::exception& e) {
        if (is_thread_start_failure(e)) throw PythonError::deferred(ExcClass::Memory, e.what());
        throw invalid_input(e.what()); // nothing inserted; the cache stays usable
    }
    c.pools.emplace(n, arena);
    return arena;
}

std::shared_ptr<tbb::task_arena> cached_arena(std::size_t n) {
    if (n == 0 || n > kMaxThreadCount) throw checked_thread_count_error(n);
    return with_cache_locked([&](ThreadPoolCache& c) { return find_or_build(c, n); });
}

} // namespace

std::optional<std::size_t> checked_thread_count(std::optional<std::uint64_t> n_threads) {
    if (!n_threads) return std::nullopt;
    if (*n_threads == 0 || *n_threads > kMaxThreadCount) throw checked_thread_count_error(*n_threads);
    return static_cast<std::size_t>(*n_threads);
}

std::size_t resolve_thread_count(std::optional<std::size_t> n_threads) noexcept {
    if (n_threads) return *n_threads;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 1;
    return static_cast<std::size_t>(online) < kMaxThreadCount ? static_cast<std::size_t>(online)
                                                              : kMaxThreadCount;
}

void install_in_cached_thread_pool(std::optional<std::size_t> n_threads, void (*job)(void*), void* context) {
    std::shared_ptr<tbb::task_arena> arena = cached_arena(resolve_thread_count(n_threads));
    arena->execute([&] { job(context); });
}

const void* cached_pool_identity(std::optional<std::size_t> n_threads) {
    return cached_arena(resolve_thread_count(n_threads)).get();
}

std::size_t cached_pool_count() {
    return with_cache_locked([](ThreadPoolCache& c) { return c.pools.size(); });
}

void poison_pool_cache_for_testing() {
    try {
        with_cache_locked([](ThreadPoolCache&) -> int { throw std::logic_error("fault"); });
    } catch (const std::logic_error&) {
    }
}

} // namespace zandrel::py
