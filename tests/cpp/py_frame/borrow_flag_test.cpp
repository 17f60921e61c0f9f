/*
 * Tests BorrowFlag, a counter that admits either any number of shared borrows or a single
 * exclusive one. load() reports the number of shared holders, kExclusive while exclusively held,
 * and 0 when free. Acquires are try-style and return false instead of waiting. The last test
 * drives the flag from eight threads and records any moment when a reader and a writer hold it
 * together.
 */
#include "py/frame/classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zandrel::py {
namespace {

TEST(BorrowFlag, SharedBorrowsStackAndBlockTheExclusiveOne) {
    BorrowFlag flag;
    EXPECT_TRUE(flag.try_acquire_shared());
    EXPECT_TRUE(flag.try_acquire_shared());
    EXPECT_EQ(flag.load(), 2u);
    EXPECT_FALSE(flag.try_acquire_exclusive());
    flag.release_shared();
    flag.release_shared();
    EXPECT_EQ(flag.load(), 0u);
}

TEST(BorrowFlag, TheExclusiveBorrowBlocksEverythingUntilReleased) {
    BorrowFlag flag;
    EXPECT_TRUE(flag.try_acquire_exclusive());
    EXPECT_EQ(flag.load(), BorrowFlag::kExclusive);
    EXPECT_FALSE(flag.try_acquire_shared());
    EXPECT_FALSE(flag.try_acquire_exclusive());
    flag.release_exclusive();
    EXPECT_TRUE(flag.try_acquire_shared());
    flag.release_shared();
    EXPECT_EQ(flag.load(), 0u);
}

TEST(BorrowFlag, ConcurrentBorrowersNeverOverlapAnExclusiveHolder) {
    BorrowFlag flag;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20000; ++k) {
                // About a third of the iterations try for the exclusive borrow, and the mix shifts
                // with t so the threads interleave differently.
                if ((t + k) % 3 == 0) {
                    if (!flag.try_acquire_exclusive()) continue;
                    // The counters change only while the flag is held, so a nonzero writer count
                    // before the increment, or any reader, means the flag let two holders in.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                    writers.fetch_sub(1);
                    flag.release_exclusive();
                } else {
                    if (!flag.try_acquire_shared()) continue;
                    readers.fetch_add(1);
                    if (writers.load() != 0) overlap = true;
                    readers.fetch_sub(1);
                    flag.release_shared();
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlap.load());
    // Every successful acquire is paired with its release, so the flag must end free.
    EXPECT_EQ(flag.load(), 0u);
}

} // namespace
} // namespace zandrel::py
