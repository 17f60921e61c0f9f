/*
 * Runs MappedVector and MappedAllocator across kMappedMinBytes, where storage moves between
 * operator new blocks and mapped blocks, and checks that values, alignment and the failure on an
 * impossible size hold on both sides. It also checks that HistogramPool returns the same row
 * buffers only when the row count is equal.
 */
#include "core/tree/builder/histogram.h"
#include "core/utilities/mapped_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace zandrel::core {
namespace {

TEST(MappedAllocator, SmallAndMappedBlocksKeepTheirValuesThroughGrowth) {
    // From a few entries (operator new) past the mapping size: growth moves values between the two kinds.
    const auto value = [](std::uint64_t i) { return i * 2654435761u; };
    MappedVector<std::uint64_t> v;
    // Three times the mapping threshold plus five entries, so growth crosses the threshold and
    // ends well beyond it.
    const std::size_t n = 3 * kMappedMinBytes / sizeof(std::uint64_t) + 5;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(value(i));
    // A stride of 997 samples values spread over the whole vector instead of checking every entry.
    for (std::size_t i = 0; i < n; i += 997)
        ASSERT_EQ(v[i], value(i));
    EXPECT_EQ(v.back(), value(n - 1));
    // Shrinking to ten entries may move the kept prefix back under the threshold, and its values
    // must survive the move.
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v[9], value(9));
}

TEST(MappedAllocator, OverAlignedSlotsAreAligned) {
    // One count stays small and the other is just past the threshold, so both allocation kinds are
    // checked against the slot type's over-alignment.
    for (const std::size_t n : {std::size_t{3}, kMappedMinBytes / sizeof(RowTermSlot) + 1}) {
        MappedVector<RowTermSlot> slots(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slots.data()) % alignof(RowTermSlot), 0u);
        EXPECT_EQ(slots[n - 1].bytes[31], 0); // value-initialised
    }
}

TEST(MappedAllocator, ImpossibleSizeIsAnAllocationFailure) {
    MappedAllocator<double> a;
    // SIZE_MAX / 4 doubles need more bytes than size_t can hold, and the test requires bad_alloc
    // for that count.
    EXPECT_THROW(static_cast<void>(a.allocate(static_cast<std::size_t>(-1) / 4)), std::bad_alloc);
}

TEST(HistogramPool, RowStoreIsReusedForTheSameRowCountOnly) {
    HistogramPool pool;
    NodeRowStore a = pool.take_rows(1000);
    ASSERT_EQ(a.rows[0].size(), 1000u);
    ASSERT_EQ(a.rows[1].size(), 1000u);
    ASSERT_EQ(a.terms.size(), 1000u);
    const std::size_t* first = a.rows[0].data();
    pool.give_rows(std::move(a));
    NodeRowStore b = pool.take_rows(1000);
    // With the same row count, the store taken back reuses the buffer that was given, so its data
    // pointer is unchanged.
    EXPECT_EQ(b.rows[0].data(), first);
    pool.give_rows(std::move(b));
    // A different count still gets a store whose row and term arrays have that count.
    const NodeRowStore c = pool.take_rows(999);
    EXPECT_EQ(c.rows[0].size(), 999u);
    EXPECT_EQ(c.terms.size(), 999u);
}

} // namespace
} // namespace zandrel::core
