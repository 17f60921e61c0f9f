#include "core/forecasting/frame/checked_sort.h"
#include "core/forecasting/frame/row_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::core {
namespace {

// A key with few distinct values and the item's original position: ties are everywhere, so any instability
// shows as positions out of order within a key.
struct Item {
    int key = 0;
    std::size_t position = 0;
    std::string payload; // moved, not copied, by the merges
};

bool key_less(const Item& a, const Item& b) {
    return a.key < b.key;
}

std::vector<Item> items(std::size_t n, int distinct, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> key(0, distinct - 1);
    std::vector<Item> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = Item{key(rng), i, "row " + std::to_string(i)};
    return out;
}

TEST(StableSortChecked, EqualsTheStandardStableSortAroundRunBoundaries) {
    // Sizes below, at and past one run, an odd number of runs, and a last run cut short.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, kSortRun - 1, kSortRun, kSortRun + 1,
                                3 * kSortRun, 5 * kSortRun + 17, std::size_t{9000}})
        for (const int distinct : {1, 3, 1000}) {
            std::vector<Item> expected = items(n, distinct, static_cast<std::uint32_t>(n * 7 + distinct));
            std::vector<Item> actual = expected;
            std::stable_sort(expected.begin(), expected.end(), key_less);
            stable_sort_checked(actual, key_less);
            ASSERT_EQ(actual.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(actual[i].key, expected[i].key) << "n=" << n << " i=" << i;
                ASSERT_EQ(actual[i].position, expected[i].position) << "n=" << n << " i=" << i;
                ASSERT_EQ(actual[i].payload, "row " + std::to_string(actual[i].position));
            }
        }
}

TEST(StableSortChecked, LeavesSortedAndReversedInputsInStableOrder) {
    std::vector<Item> sorted(4 * kSortRun + 3);
    for (std::size_t i = 0; i < sorted.size(); ++i)
        sorted[i] = Item{static_cast<int>(i / 5), i, ""};
    std::vector<Item> same = sorted;
    stable_sort_checked(same, key_less);
    for (std::size_t i = 0; i < same.size(); ++i)
        EXPECT_EQ(same[i].position, i);

    // Descending keys, each held by five items in position order: each block of five reverses as a whole
    // while its items keep their order.
    std::vector<Item> reversed = sorted;
    std::reverse(reversed.begin(), reversed.end());
    for (std::size_t i = 0; i < reversed.size(); ++i)
        reversed[i].position = i;
    stable_sort_checked(reversed, key_less);
    for (std::size_t i = 1; i < reversed.size(); ++i) {
        ASSERT_LE(reversed[i - 1].key, reversed[i].key);
        if (reversed[i - 1].key == reversed[i].key) ASSERT_LT(reversed[i - 1].position, reversed[i].position);
    }
}

TEST(RowBlocks, CopiesKeepEveryRowInOrderAcrossBlocks) {
    std::vector<ForecastRow> rows;
    for (std::size_t i = 0; i < 3 * kRowsPerCheck + 5; ++i)
        rows.push_back(ForecastRow{"s" + std::to_string(i % 7), Timestamp{static_cast<std::int64_t>(i), 0},
                                   static_cast<double>(i), {{"x", static_cast<double>(2 * i)}}});
    std::vector<ForecastRow> copy = copy_rows(rows);
    ASSERT_EQ(copy.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(copy[i].series_id, rows[i].series_id);
        EXPECT_EQ(copy[i].timestamp, rows[i].timestamp);
        EXPECT_EQ(copy[i].target, rows[i].target);
        EXPECT_EQ(copy[i].covariates, rows[i].covariates);
    }
    std::vector<ForecastRow> appended = {rows.back()};
    append_rows(appended, std::span<const ForecastRow>(rows).first(kRowsPerCheck + 1));
    ASSERT_EQ(appended.size(), kRowsPerCheck + 2);
    EXPECT_EQ(appended.front().target, rows.back().target);
    EXPECT_EQ(appended.back().target, rows[kRowsPerCheck].target);
}

} // namespace
} // namespace zandrel::core
