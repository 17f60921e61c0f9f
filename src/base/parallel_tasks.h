// Independent indexed tasks on the worker pool, with one failure rule for every call that splits its work:
// - a family error (zandrel::Error, a refusal of the data) keeps the lowest failing index, so which error is
//   reported does not depend on scheduling; tasks above a known failure are skipped;
// - any other failure (memory, Ctrl-C, a fault) stops the whole call: the task group is cancelled, every
//   running task throws TaskCancelled at its next check_interrupt(), and that first failure is raised.
// A Ctrl-C reaches these tasks the same way: the Python thread waiting outside the pool cancels the call's
// task group, which this loop's group belongs to.
#pragma once

#include "base/error.h"
#include "base/interrupt.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <vector>

namespace zandrel {

template <class Task> void run_indexed_tasks(std::size_t count, Task&& task) {
    if (count == 0) return;
    std::vector<std::exception_ptr> errors(count);
    std::atomic<std::size_t> next{0}, lowest_failed{count};
    std::mutex guard;
    std::exception_ptr stop;
    tbb::task_group_context context;

    auto stop_with = [&](std::exception_ptr failure) {
        {
            const std::lock_guard<std::mutex> lock(guard);
            if (!stop) stop = std::move(failure);
        }
        context.cancel_group_execution();
    };
    auto run_one = [&](std::size_t i) {
        // A task above a known family error cannot change which error is reported.
        if (i > lowest_failed.load(std::memory_order_relaxed) || context.is_group_execution_cancelled()) return;
        try {
            check_interrupt();
            task(i);
        } catch (const TaskCancelled&) {
        } catch (const Error&) {
            errors[i] = std::current_exception();
            std::size_t seen = lowest_failed.load(std::memory_order_relaxed);
            while (i < seen && !lowest_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
        } catch (...) {
            stop_with(std::current_exception());
        }
    };

    const int concurrency = tbb::this_task_arena::max_concurrency();
    const std::size_t slots = std::min<std::size_t>(count, concurrency > 1 ? concurrency : 1);
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, slots, 1),
        [&](const tbb::blocked_range<std::size_t>&) {
            for (std::size_t i = next++; i < count; i = next++) run_one(i);
        },
        tbb::simple_partitioner(), context);
    if (stop) std::rethrow_exception(stop);
    // Cancelled from outside (a task of an enclosing call failed): stop here too.
    if (context.is_group_execution_cancelled()) throw TaskCancelled{};
    const std::size_t failed = lowest_failed.load();
    if (failed < count) std::rethrow_exception(errors[failed]);
}

} // namespace zandrel
