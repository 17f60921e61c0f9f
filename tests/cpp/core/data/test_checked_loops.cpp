/*
 * Tests the interruptible loop helpers: slicing a range, visiting values, sorting and resizing.
 * The tests count the Ctrl-C checks ("looks") made between pieces of work, using the `Looks` guard
 * from the test support header. A `Looks` guard built with a number makes the guarded code throw
 * `Stop` once that many looks have passed. A default guard only counts the looks. Long loops must
 * look regularly and be stoppable part way, while work within a single slice must never look.
 */
#include "core/data/checked_loops.h"

#include "../interrupt_looks.h"
#include "base/checked_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace zandrel::core {
namespace {

using testing::Looks;
using testing::Stop;

using Keyed = std::vector<std::pair<std::int64_t, std::size_t>>;

// n (key, row) pairs, the rows 0..n-1 in the given arrangement, keys drawn from `distinct` values.
Keyed keyed_rows(std::size_t n, std::int64_t distinct, const char* arrangement, unsigned seed) {
    // The key range is [-distinct/2, distinct - distinct/2 - 1], which holds exactly `distinct`
    // values. For example, distinct 5 gives -2..2. Any arrangement not named below, such as
    // "shuffled", leaves the rows in order with random keys.
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<std::int64_t> key(-distinct / 2, distinct - distinct / 2 - 1);
    Keyed v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = {key(gen), i};
    const std::string_view a = arrangement;
    if (a == "ascending") std::sort(v.begin(), v.end());
    if (a == "descending") std::sort(v.rbegin(), v.rend());
    // Organ pipe: keys ascend over the first half and descend over the second. Ties on a key are
    // ordered by row number, since whole pairs are sorted.
    if (a == "organ pipe") {
        std::sort(v.begin(), v.end());
        std::reverse(v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
    }
    return v;
}

// Each case gives a half-open range and the slice count expected. An empty or reversed range
// (5..5, 9..3) yields no slices. A range of exactly one slice (3..s+3) yields one. Case 7..3s+10
// spans 3s+3 values, so it needs 4 slices.
TEST(CheckedLoops, SlicesCoverTheRangeInOrderWithALookBetweenEachTwo) {
    constexpr std::size_t s = kCheckedSlice;
    struct Case {
        std::size_t first, last, slices;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{5, 5, 0}, Case{9, 3, 0}, Case{0, 1, 1}, Case{3, s + 3, 1},
                          Case{0, s + 1, 2}, Case{7, 3 * s + 10, 4}}) {
        std::vector<std::pair<std::size_t, std::size_t>> seen, iterated;
        std::size_t looks_taken = 0, looks_iterating = 0;
        {
            const Looks looks;
            // The callback form and the range-for form must give the same slices and the same
            // number of looks.
            for_checked_slices(c.first, c.last, [&](std::size_t b, std::size_t e) { seen.emplace_back(b, e); });
            looks_taken = looks.count();
        }
        {
            const Looks looks;
            for (const auto [b, e] : checked_slices(c.first, c.last))
                iterated.emplace_back(b, e);
            looks_iterating = looks.count();
        }
        EXPECT_EQ(iterated, seen) << c.first << ".." << c.last;
        ASSERT_EQ(seen.size(), c.slices) << c.first << ".." << c.last;
        // The slices must join end to end, each must be non-empty, and none may be longer than
        // `kCheckedSlice`. Together with the last-end check, this means the range is covered
        // exactly once.
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].first, k == 0 ? c.first : seen[k - 1].second);
            EXPECT_LT(seen[k].first, seen[k].second);
            EXPECT_LE(seen[k].second - seen[k].first, s);
        }
        if (!seen.empty()) EXPECT_EQ(seen.back().second, c.last);
        // A look falls only between two slices, never before the first or after the last, so n
        // slices take n - 1 looks.
        EXPECT_EQ(looks_taken, c.slices > 0 ? c.slices - 1 : 0) << c.first << ".." << c.last;
        EXPECT_EQ(looks_iterating, looks_taken) << c.first << ".." << c.last;
    }
}

TEST(CheckedLoops, EachValueIsVisitedOnceInOrder) {
    std::vector<std::size_t> values(2 * kCheckedSlice + 5);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 3 * i + 1;
    std::vector<std::size_t> seen;
    // The range spans three slices with a short last one, so slice boundaries are crossed.
    for_each_checked(values, [&](std::size_t v) { seen.push_back(v); });
    EXPECT_EQ(seen, values);
    // A callback taking a non-const reference changes the elements in place. The element at s+2
    // was 3(s+2)+1 and becomes one more.
    for_each_checked(values, [](std::size_t& v) { v += 1; });
    EXPECT_EQ(values[kCheckedSlice + 2], 3 * (kCheckedSlice + 2) + 2);
}

TEST(CheckedLoops, LongLoopsLookForCtrlCWhileTheyWorkAndShortOnesNever) {
    // The pairs are all distinct because each row number appears once, so `checked_sort_distinct`
    // gets distinct input whatever the keys.
    const Keyed input = keyed_rows(40 * kCheckedSlice, std::int64_t{1} << 40, "shuffled", 9);
    {
        // Each stops at its fourth look, long before it could finish.
        const Looks looks(3);
        Keyed v = input;
        EXPECT_THROW(checked_sort_distinct(v), Stop);
    }
    {
        const Looks looks(3);
        Keyed v = input;
        EXPECT_THROW(checked_stable_sort(v, [](const auto& a, const auto& b) { return a.first < b.first; }),
                     Stop);
    }
    {
        const Looks looks(3);
        std::size_t rows = 0;
        EXPECT_THROW(for_checked_slices(0, input.size(), [&](std::size_t b, std::size_t e) { rows += e - b; }),
                     Stop);
        // Looks fall between slices, so the fourth look comes after four full slices have run.
        // Exactly 4·kCheckedSlice rows are counted before `Stop` is thrown.
        EXPECT_EQ(rows, 4 * kCheckedSlice);
    }
    {
        // With zero allowed looks, any look would throw. Sorting and slicing a single slice's
        // worth of rows must finish without one, and the sorts must still order the data.
        const Looks looks(0);
        Keyed v(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(kCheckedSlice));
        checked_sort_distinct(v);
        // The stable sort without a comparator orders whole pairs.
        checked_stable_sort(v);
        for_checked_slices(0, kCheckedSlice, [](std::size_t, std::size_t) {});
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        EXPECT_EQ(looks.count(), 0u);
    }
}

TEST(CheckedLoops, ResizeKeepsTheEntriesThereAndValueInitialisesTheNewOnes) {
    std::vector<std::uint32_t> v{7, 8, 9};
    std::size_t looks_taken = 0;
    {
        const Looks looks;
        // This adds 40 MiB of four-byte entries after the first three.
        checked_resize(v, 3 + (std::size_t{40} << 20) / sizeof(std::uint32_t));
        looks_taken = looks.count();
    }
    EXPECT_GE(looks_taken, 4u); // 40 MiB a slice of memory at a time
    ASSERT_EQ(v.size(), 3 + (std::size_t{40} << 20) / sizeof(std::uint32_t));
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(v[2], 9u);
    EXPECT_TRUE(std::all_of(v.begin() + 3, v.end(), [](std::uint32_t x) { return x == 0; }));
    // Shrinking keeps the leading entries.
    checked_resize(v, 2);
    EXPECT_EQ(v, (std::vector<std::uint32_t>{7, 8}));
}

} // namespace
} // namespace zandrel::core
