#include "core/booster/fit/fit_context.h"
#include "core/tree/builder/histogram.h"
#include "core/utilities/mapped_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>

namespace zandrel::core {
namespace {

TEST(MappedAllocator, SmallAndMappedBlocksKeepTheirValuesThroughGrowth) {
    // From a few entries (operator new) past the mapping size: growth moves values between the two kinds.
    const auto value = [](std::uint64_t i) { return i * 2654435761u; };
    MappedVector<std::uint64_t> v;
    const std::size_t n = 3 * kMappedMinBytes / sizeof(std::uint64_t) + 5;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(value(i));
    for (std::size_t i = 0; i < n; i += 997)
        ASSERT_EQ(v[i], value(i));
    EXPECT_EQ(v.back(), value(n - 1));
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v[9], value(9));
}

TEST(MappedAllocator, OverAlignedSlotsAreAligned) {
    for (const std::size_t n : {std::size_t{3}, kMappedMinBytes / sizeof(RowTermSlot) + 1}) {
        MappedVector<RowTermSlot> slots(n);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slots.data()) % alignof(RowTermSlot), 0u);
        EXPECT_EQ(slots[n - 1].bytes[31], 0); // value-initialised
    }
}

TEST(MappedAllocator, ImpossibleSizeIsAnAllocationFailure) {
    MappedAllocator<double> a;
    EXPECT_THROW(static_cast<void>(a.allocate(static_cast<std::size_t>(-1) / 4)), std::bad_alloc);
}

// The two policies in use, with their thresholds, alignments and initialisation as the tests expect them.
template <typename Policy>
class MappingPolicies : public ::testing::Test {};
struct Scratch {
    static constexpr MappingPolicy policy = kScratchMapping;
    static constexpr std::size_t min_bytes = std::size_t{1} << 20;
    static constexpr std::size_t alignment = std::size_t{4} << 10;
    static constexpr bool value_init = true;
};
struct CodeTables {
    static constexpr MappingPolicy policy = kCodeTableMapping;
    static constexpr std::size_t min_bytes = std::size_t{8} << 20;
    static constexpr std::size_t alignment = std::size_t{2} << 20;
    static constexpr bool value_init = false;
};
using Policies = ::testing::Types<Scratch, CodeTables>;
TYPED_TEST_SUITE(MappingPolicies, Policies);

TYPED_TEST(MappingPolicies, MappedBlocksStartOnTheAlignmentAndHoldTheirLastEntry) {
    using Alloc = MappedAllocator<std::uint32_t, TypeParam::policy>;
    // Just below, at and past the threshold, and past it by an odd number of bytes.
    const std::size_t least = TypeParam::min_bytes;
    for (const std::size_t bytes : {least - 4, least, 3 * least + 12}) {
        Alloc a;
        const std::size_t n = bytes / sizeof(std::uint32_t);
        std::uint32_t* p = a.allocate(n);
        if (bytes >= TypeParam::min_bytes) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % TypeParam::alignment, 0u) << bytes;
        }
        p[0] = 17;
        p[n - 1] = 23;
        EXPECT_EQ(p[0] + p[n - 1], 40u) << bytes;
        a.deallocate(p, n);
    }
}

TYPED_TEST(MappingPolicies, GrowthAcrossTheThresholdKeepsValues) {
    // From the heap into a mapping and back: every move between the two kinds keeps the entries.
    std::vector<std::uint16_t, MappedAllocator<std::uint16_t, TypeParam::policy>> v;
    const auto value = [](std::size_t i) { return static_cast<std::uint16_t>(i * 7919 + 3); };
    const std::size_t n = 2 * TypeParam::min_bytes / sizeof(std::uint16_t) + 7;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back(value(i));
    bool same = true;
    for (std::size_t i = 0; i < n; ++i)
        same = same && v[i] == value(i);
    EXPECT_TRUE(same);
    v.resize(100);
    v.shrink_to_fit();
    ASSERT_EQ(v.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i)
        EXPECT_EQ(v[i], value(i)) << i;
}

TYPED_TEST(MappingPolicies, ResizeFillsNewEntriesOnlyWhenValueInitialising) {
    // Shrinking then growing again within the capacity: value-initialising writes zeros over the old entries,
    // otherwise they are left as they were. Both sizes of block.
    for (const std::size_t n : {std::size_t{1000}, TypeParam::min_bytes / sizeof(std::uint64_t) + 9}) {
        std::vector<std::uint64_t, MappedAllocator<std::uint64_t, TypeParam::policy>> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = i + 1;
        v.resize(n / 2);
        v.resize(n);
        std::size_t zeros = 0, kept = 0;
        for (std::size_t i = n / 2; i < n; ++i) {
            zeros += v[i] == 0;
            kept += v[i] == i + 1;
        }
        const std::size_t added = n - n / 2;
        EXPECT_EQ(zeros, TypeParam::value_init ? added : 0) << n;
        EXPECT_EQ(kept, TypeParam::value_init ? 0 : added) << n;
        // An explicit value is written either way.
        v.resize(n + 3, 42);
        EXPECT_EQ(v[n], 42u);
        EXPECT_EQ(v[n + 2], 42u);
        EXPECT_EQ(v[n - 1], TypeParam::value_init ? 0u : n);
    }
}

TYPED_TEST(MappingPolicies, ImpossibleSizesAreAllocationFailures) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    MappedAllocator<std::uint8_t, TypeParam::policy> bytes;
    MappedAllocator<double, TypeParam::policy> doubles;
    // Byte counts that overflow, that overflow once rounded to the alignment, and that no mapping can hold.
    EXPECT_THROW(static_cast<void>(doubles.allocate(most / 4)), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(doubles.allocate(most / sizeof(double) + 1)), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(bytes.allocate(most)), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(bytes.allocate(most - TypeParam::alignment / 2)), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(bytes.allocate(std::size_t{1} << 62)), std::bad_alloc);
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
    EXPECT_EQ(b.rows[0].data(), first);
    pool.give_rows(std::move(b));
    const NodeRowStore c = pool.take_rows(999);
    EXPECT_EQ(c.rows[0].size(), 999u);
    EXPECT_EQ(c.terms.size(), 999u);
}

} // namespace
} // namespace zandrel::core
