/*
 * Tests run_indexed_tasks. Each index must run exactly once, and the error of the lowest failing
 * index is rethrown whatever order the tasks finish in. A failure must also stop sibling tasks,
 * nested ones included, at their next check_interrupt. CancellationCheck installs the global
 * interrupt hook that turns a canceling tbb task group into TaskCancelled, and removes it on
 * destruction.
 */
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"

namespace zandrel {
namespace {

using Clock = std::chrono::steady_clock;

// The check the module installs, as far as cancellation goes: a task of a failed call stops at its next look.
struct CancellationCheck {
    // The hook is a process-wide global, so this object must outlive the run it guards; the
    // destructor clears it even when an assertion fails.
    CancellationCheck() {
        g_interrupt_check = [] {
            if (tbb::is_current_task_group_canceling()) throw TaskCancelled{};
        };
    }
    ~CancellationCheck() { g_interrupt_check = nullptr; }
};

TEST(ParallelTasks, RunsEveryTaskOnceAndReportsTheLowestRefusal) {
    std::vector<std::atomic<int>> runs(64);
    run_indexed_tasks(runs.size(), [&](std::size_t i) { ++runs[i]; });
    for (const auto& r : runs)
        EXPECT_EQ(r.load(), 1);
    run_indexed_tasks(0, [](std::size_t) { FAIL() << "no task to run"; });

    // Several refusals of the data: the lowest index wins whatever finishes first.
    for (int repeat = 0; repeat < 20; ++repeat) {
        // Repeated because which failing task finishes first varies from run to run.
        try {
            run_indexed_tasks(64, [](std::size_t i) {
                if (i == 41 || i == 7 || i == 63) throw Error("task " + std::to_string(i));
            });
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "task 7");
        }
    }
}

// Task 0 fails once task 1 is running; task 1 works until it is told to stop. Returns how task 1 ended.
std::string fail_beside_a_long_task(bool nested_long_task, bool family_error) {
    // Two threads and a two-slot arena let task 0 fail while task 1 is already looping, instead of
    // running them one after the other.
    const tbb::global_control two_threads(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_arena arena(2);
    const CancellationCheck check;
    std::atomic<bool> started{false};
    std::atomic<bool> long_task_stopped_by_check{false};
    // The 60-second deadline bounds both loops, so a missed cancellation ends as "sibling ran on"
    // instead of hanging.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    auto long_task = [&] {
        started = true;
        try {
            while (Clock::now() < deadline)
                check_interrupt();
        } catch (const TaskCancelled&) {
            long_task_stopped_by_check = true;
            // Rethrown so the cancelled task does not return as if it had finished normally.
            throw;
        }
    };
    std::string outcome;
    arena.execute([&] {
        try {
            run_indexed_tasks(2, [&](std::size_t i) {
                if (i == 1) {
                    // In the nested case the long loop runs as index 1 of an inner call, so
                    // cancellation has to reach a task group started inside the failing call.
                    if (nested_long_task)
                        run_indexed_tasks(3, [&](std::size_t j) {
                            if (j == 1) long_task();
                        });
                    else
                        long_task();
                    return;
                }
                while (!started && Clock::now() < deadline)
                    std::this_thread::yield();
                if (family_error) throw Error("refused");
                // std::bad_alloc is not an Error, so this checks it is rethrown as its own type.
                throw std::bad_alloc();
            });
            outcome = "no error";
        } catch (const std::bad_alloc&) {
            outcome = "bad_alloc";
        } catch (const Error& e) {
            outcome = e.what();
        }
    });
    return outcome + (long_task_stopped_by_check ? ", sibling stopped" : ", sibling ran on");
}

TEST(ParallelTasks, RunningOutOfMemoryStopsTheSiblingsAtTheirNextCheck) {
    EXPECT_EQ(fail_beside_a_long_task(false, false), "bad_alloc, sibling stopped");
    // The sibling's own tasks belong to the call too.
    EXPECT_EQ(fail_beside_a_long_task(true, false), "bad_alloc, sibling stopped");
}

} // namespace
} // namespace zandrel
