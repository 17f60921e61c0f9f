#include "py/frame/pool.h"

#include "base/interrupt.h"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <unordered_map>

namespace zandrel::py {
namespace {

// An arena and whether a call holds it. Work handed off fills all n slots of `arena` with workers; short work
// runs in `calling`, whose first slot is kept for the calling thread, so the caller never finds its slots
// taken by workers still lingering from the call before and never waits for one to wake up.
struct KeptArena {
    std::shared_ptr<tbb::task_arena> arena;
    std::unique_ptr<tbb::task_arena> calling;
    bool leased = false;
};

struct ThreadPoolCache {
    std::mutex mutex;
    bool poisoned = false;
    // Arenas are kept for the process: the oneTBB release in use leaks most of an arena that ran parallel work
    // when it is destroyed, so an evicted one would cost again on each return, while a kept idle arena costs a
    // fixed amount (about 20 KB plus 1 KB a worker). A call from Python leases one of its count for itself, so
    // a count has as many arenas as it ever had calls at once; the first is the count's shared one.
    std::unordered_map<std::size_t, std::vector<std::unique_ptr<KeptArena>>> pools;
    std::size_t arena_count = 0;
    // Workers enough for every kept arena to be full at once: calls run on workers only, so a call of n
    // threads needs n of them even while other calls are busy.
    std::size_t workers_wanted = 0;
    std::unique_ptr<tbb::global_control> parallelism;
    // Pool threads get the stack a main thread has, since a call's outermost work now runs on one.
    std::unique_ptr<tbb::global_control> stack_size;
};

// The calling thread's usual stack: work that ran there before it was handed to the pool may go as deep.
constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;
// oneTBB's own limit on its worker count is far above anything asked for here; this only keeps the sum sane.
constexpr std::size_t kMaxWorkers = std::size_t{1} << 16;

ThreadPoolCache& cache() {
    static ThreadPoolCache* instance = new ThreadPoolCache; // created once, never torn down
    return *instance;
}

// The process that built the first arena. A child forked from it (multiprocessing's default) inherits the
// pool's books but none of its threads: work handed to them would wait for ever, so there it runs in place.
std::atomic<pid_t> g_pool_process{0};

bool in_forked_child() noexcept {
    const pid_t owner = g_pool_process.load(std::memory_order_relaxed);
    return owner != 0 && owner != getpid();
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

KeptArena& build(ThreadPoolCache& c, std::size_t n) {
    std::vector<std::unique_ptr<KeptArena>>& kept = c.pools[n];
    kept.reserve(kept.size() + 1); // a failed insertion must not leave a built arena behind
    auto entry = std::make_unique<KeptArena>();
    try {
        if (!c.stack_size)
            c.stack_size =
                std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, kWorkerStackBytes);
        const std::size_t workers = std::min(c.workers_wanted + n, kMaxWorkers);
        // One more than the workers: oneTBB counts a calling thread in the limit.
        if (workers + 1 > tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)) {
            c.parallelism.reset();
            c.parallelism =
                std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, workers + 1);
        }
        // No slot is kept for a calling thread: the workers fill all n.
        entry->arena = std::make_shared<tbb::task_arena>(static_cast<int>(n), 0);
        entry->arena->initialize();
        entry->calling = std::make_unique<tbb::task_arena>(static_cast<int>(n), 1);
        entry->calling->initialize();
    } catch (const std::bad_alloc&) {
        if (kept.empty()) c.pools.erase(n);
        throw; // MemoryError; nothing inserted, the cache stays usable
    } catch (const std::exception& e) {
        if (kept.empty()) c.pools.erase(n);
        if (is_thread_start_failure(e)) throw PythonError::deferred(ExcClass::Memory, e.what());
        throw invalid_input(e.what()); // nothing inserted; the cache stays usable
    }
    kept.push_back(std::move(entry));
    if (g_pool_process.load(std::memory_order_relaxed) == 0) g_pool_process.store(getpid());
    ++c.arena_count;
    c.workers_wanted = std::min(c.workers_wanted + n, kMaxWorkers);
    return *kept.back();
}

void check_count(std::size_t n) {
    if (n == 0 || n > kMaxThreadCount) throw checked_thread_count_error(n);
}

// The count's shared arena, for work that joins it where it stands.
std::shared_ptr<tbb::task_arena> shared_arena(std::size_t n) {
    check_count(n);
    return with_cache_locked([&](ThreadPoolCache& c) {
        auto found = c.pools.find(n);
        if (found != c.pools.end() && !found->second.empty()) return found->second.front()->arena;
        return build(c, n).arena;
    });
}

// An arena of the count that no other call holds, until release_arena.
KeptArena* lease_arena(std::size_t n) {
    check_count(n);
    return with_cache_locked([&](ThreadPoolCache& c) {
        auto found = c.pools.find(n);
        if (found != c.pools.end())
            for (const std::unique_ptr<KeptArena>& kept : found->second)
                if (!kept->leased) {
                    kept->leased = true;
                    return kept.get();
                }
        KeptArena& built = build(c, n);
        built.leased = true;
        return &built;
    });
}

void release_arena(KeptArena* kept) noexcept {
    const std::lock_guard<std::mutex> lock(cache().mutex);
    kept->leased = false;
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

struct PooledJob::State {
    KeptArena* arena = nullptr;
    // The call's root: isolated, so only this call's cancellation reaches its tasks.
    tbb::task_group_context context{tbb::task_group_context::isolated};
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> ended{false};
    bool completed = false;
    std::exception_ptr failure;
};

namespace {
// A short call ends within microseconds of being handed over: the starter watches for that a little before it
// sleeps, which saves the wake-up from every such call.
constexpr auto kSpinBeforeSleeping = std::chrono::microseconds(50);

bool ended_soon(const std::atomic<bool>& ended) {
    const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleeping;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ended.load(std::memory_order_acquire)) return true;
            __builtin_ia32_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return ended.load(std::memory_order_acquire);
    }
}
} // namespace

PooledJob::PooledJob(std::optional<std::size_t> n_threads, void (*job)(void*), void* context)
    : state_(std::make_shared<State>()) {
    State* state = state_.get();
    if (in_forked_child()) {
        // No pool threads here: the starter runs the job itself, on one thread, as a child always did.
        check_count(resolve_thread_count(n_threads));
        try {
            job(context);
            state->completed = true;
        } catch (...) {
            state->failure = std::current_exception();
        }
        state->ended.store(true);
        return;
    }
    state->arena = lease_arena(resolve_thread_count(n_threads));
    try {
        start(job, context);
    } catch (...) {
        release_arena(state->arena);
        throw;
    }
}

void PooledJob::start(void (*job)(void*), void* context) {
    // The task keeps the state alive: the starter may go as soon as it sees the end.
    state_->arena->arena->enqueue([state = state_, job, context] {
        try {
            // Threads waiting inside this call take only its own tasks, never another call's whole job.
            tbb::this_task_arena::isolate([&] {
                tbb::task_group group(state->context);
                group.run_and_wait([&] {
                    job(context);
                    state->completed = true;
                });
            });
        } catch (...) {
            state->failure = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->ended.store(true, std::memory_order_release);
        }
        state->changed.notify_all();
    });
}

PooledJob::~PooledJob() {
    if (!state_->ended.load(std::memory_order_acquire)) {
        state_->context.cancel_group_execution();
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->ended.load(std::memory_order_acquire); });
    }
    if (state_->arena != nullptr) release_arena(state_->arena);
}

bool PooledJob::wait_for(std::chrono::milliseconds timeout) {
    if (ended_soon(state_->ended)) return true;
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->ended.load(std::memory_order_acquire); });
}

void PooledJob::cancel() noexcept {
    state_->context.cancel_group_execution();
}

void PooledJob::finish() {
    if (!state_->ended.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->ended.load(std::memory_order_acquire); });
    }
    if (state_->failure) std::rethrow_exception(state_->failure);
    if (!state_->completed) throw TaskCancelled{};
}

namespace {
// Short work on the calling thread, in an arena of its count that no other call holds (the workers fill the
// slots it leaves), under a root of its own as a handed-off job has.
void run_on_the_calling_thread(std::optional<std::size_t> n_threads, void (*job)(void*), void* context) {
    KeptArena* kept = lease_arena(resolve_thread_count(n_threads));
    const struct Lease {
        KeptArena* kept;
        ~Lease() { release_arena(kept); }
    } lease{kept};
    tbb::task_group_context root{tbb::task_group_context::isolated};
    kept->calling->execute([&] {
        tbb::this_task_arena::isolate([&] {
            tbb::task_group group(root);
            group.run_and_wait([&] { job(context); });
        });
    });
}
} // namespace

void install_in_cached_thread_pool(std::optional<std::size_t> n_threads, void (*job)(void*), void* context,
                                   WorkLength length) {
    if (detail::t_released == nullptr) {
        // A pool thread (or a thread Python does not know): oneTBB's own wait is safe where it stands. Work
        // for a count like that of the arena it is in runs in place; other work joins the count's shared arena.
        const std::size_t n = resolve_thread_count(n_threads);
        check_count(n);
        if (static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) == n) {
            job(context);
            return;
        }
        shared_arena(n)->execute([&] { job(context); });
        return;
    }
    if (length == WorkLength::Short && !in_forked_child()) {
        run_on_the_calling_thread(n_threads, job, context);
        return;
    }
    PooledJob running(n_threads, job, context);
    bool interrupted = false;
    while (!running.wait_for(kInterruptCheckInterval)) {
        if (!interrupted && interrupt_seen_while_waiting()) {
            interrupted = true;
            running.cancel();
        }
    }
    if (interrupted) {
        try {
            running.finish();
        } catch (...) {
        }
        throw Interrupted{};
    }
    running.finish();
}

const void* cached_pool_identity(std::optional<std::size_t> n_threads) {
    return shared_arena(resolve_thread_count(n_threads)).get();
}

std::size_t cached_pool_count() {
    return with_cache_locked([](ThreadPoolCache& c) { return c.arena_count; });
}

void poison_pool_cache_for_testing() {
    try {
        with_cache_locked([](ThreadPoolCache&) -> int { throw std::logic_error("fault"); });
    } catch (const std::logic_error&) {
    }
}

} // namespace zandrel::py
