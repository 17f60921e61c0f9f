#include "base/checked_sort.h"

#include "../interrupt_looks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel {
namespace {

using core::testing::Looks;
using core::testing::Stop;

constexpr std::size_t S = kSortSlice;

using Keyed = std::vector<std::pair<std::int64_t, std::size_t>>;

const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };

// n (key, row) pairs, the rows 0..n-1 in the given arrangement, keys drawn from `distinct` values.
Keyed keyed_rows(std::size_t n, std::int64_t distinct, std::string_view arrangement, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<std::int64_t> key(-distinct / 2, distinct - distinct / 2 - 1);
    Keyed v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = {key(gen), i};
    if (arrangement == "ascending") std::sort(v.begin(), v.end());
    if (arrangement == "descending") std::sort(v.rbegin(), v.rend());
    if (arrangement == "organ pipe") {
        std::sort(v.begin(), v.end());
        std::reverse(v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
    }
    if (arrangement == "slices in order") {
        // Every slice's keys above the last one's, shuffled within: each merge finds its runs in order.
        std::sort(v.begin(), v.end());
        for (std::size_t at = 0; at < n; at += S)
            std::shuffle(v.begin() + static_cast<std::ptrdiff_t>(at),
                         v.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + S)), gen);
    }
    // Rows renumbered in their new order, so ties show any instability.
    for (std::size_t i = 0; i < n; ++i)
        v[i].second = i;
    return v;
}

// A key with few distinct values, the item's first position and a text: ties are everywhere, and a text that
// comes apart shows a copy or move gone wrong.
struct Item {
    int key = 0;
    std::size_t position = 0;
    std::string payload;
};

bool key_less(const Item& a, const Item& b) {
    return a.key < b.key;
}

std::vector<Item> items(std::size_t n, int distinct, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> key(0, distinct - 1);
    std::vector<Item> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = Item{key(rng), i, "item number " + std::to_string(i)}; // past the short-string buffer
    return out;
}

void expect_same_items(const std::vector<Item>& got, const std::vector<Item>& want, std::string_view what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].key, want[i].key) << what << " i=" << i;
        ASSERT_EQ(got[i].position, want[i].position) << what << " i=" << i;
        ASSERT_EQ(got[i].payload, "item number " + std::to_string(got[i].position)) << what << " i=" << i;
    }
}

TEST(CheckedStableSort, EqualsTheStandardStableSortAroundSliceBoundaries) {
    // Within one slice; two slices (one merge pass, so the result is moved back); an odd and a cut-short
    // number of slices; three passes.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, S, S + 1, 3 * S + 17,
                                5 * S + 17})
        for (const char* arrangement : {"shuffled", "ascending", "descending", "organ pipe", "slices in order"})
            for (const std::int64_t distinct : {std::int64_t{1}, std::int64_t{3}, std::int64_t{1} << 40}) {
                const Keyed input = keyed_rows(n, distinct, arrangement, static_cast<unsigned>(n + distinct));
                Keyed want = input, got = input;
                std::stable_sort(want.begin(), want.end(), by_key);
                checked_stable_sort(got, by_key);
                ASSERT_EQ(got, want) << n << " " << arrangement << " " << distinct;
            }
}

TEST(CheckedStableSort, MovesItemsThatOwnMemoryIntact) {
    for (const std::size_t n : {S + 1, 3 * S + 5})
        for (const int distinct : {1, 3, 1000}) {
            std::vector<Item> want = items(n, distinct, static_cast<std::uint32_t>(n * 7 + distinct));
            std::vector<Item> got = want;
            std::stable_sort(want.begin(), want.end(), key_less);
            checked_stable_sort(got, key_less);
            expect_same_items(got, want, "n=" + std::to_string(n) + " distinct=" + std::to_string(distinct));
        }
}

TEST(CheckedStableSort, SortsPlainValuesAndIndicesByAnotherArray) {
    // Doubles and indices merge through a spare buffer that is never initialised: every value must come
    // from the input.
    std::mt19937_64 gen(3);
    std::normal_distribution<double> normal;
    std::vector<double> values(4 * S + 9);
    for (double& v : values)
        v = std::round(normal(gen) * 50.0) / 8.0;
    std::vector<double> want = values, got = values;
    std::stable_sort(want.begin(), want.end());
    checked_stable_sort(got);
    EXPECT_EQ(got, want);

    std::vector<std::uint64_t> order(values.size()), want_order;
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    want_order = order;
    const auto by_value = [&](std::uint64_t a, std::uint64_t b) { return values[a] < values[b]; };
    std::stable_sort(want_order.begin(), want_order.end(), by_value);
    checked_stable_sort(order, by_value);
    EXPECT_EQ(order, want_order);
}

TEST(CheckedStableSort, LeavesSortedAndReversedInputsInStableOrder) {
    std::vector<Item> sorted(4 * S + 3);
    for (std::size_t i = 0; i < sorted.size(); ++i)
        sorted[i] = Item{static_cast<int>(i / 5), i, ""};
    std::vector<Item> same = sorted;
    checked_stable_sort(same, key_less);
    for (std::size_t i = 0; i < same.size(); ++i)
        ASSERT_EQ(same[i].position, i);

    // Descending keys, each held by five items in position order: each block of five reverses as a whole
    // while its items keep their order.
    std::vector<Item> reversed = sorted;
    std::reverse(reversed.begin(), reversed.end());
    for (std::size_t i = 0; i < reversed.size(); ++i)
        reversed[i].position = i;
    checked_stable_sort(reversed, key_less);
    for (std::size_t i = 1; i < reversed.size(); ++i) {
        ASSERT_LE(reversed[i - 1].key, reversed[i].key);
        if (reversed[i - 1].key == reversed[i].key) {
            ASSERT_LT(reversed[i - 1].position, reversed[i].position);
        }
    }
}

TEST(CheckedStableSort, InputAlreadyInOrderCostsOneComparisonAPairAndALookASlice) {
    Keyed sorted = keyed_rows(3 * S + 5, 40, "ascending", 4);
    const Keyed before = sorted;
    std::size_t comparisons = 0, looks_taken = 0;
    {
        const Looks looks;
        checked_stable_sort(sorted, [&](const auto& a, const auto& b) {
            ++comparisons;
            return a.first < b.first;
        });
        looks_taken = looks.count();
    }
    EXPECT_EQ(sorted, before);
    EXPECT_EQ(comparisons, sorted.size() - 1);
    EXPECT_EQ(looks_taken, 3u); // between the four slices of the check
}

// Comparisons made since the last look, the most seen between two looks, and the looks.
struct Tally {
    static void look() {
        ++looks;
        since = 0;
    }
    static inline std::size_t since = 0, most = 0, looks = 0;
};

TEST(CheckedStableSort, LooksComeEverySliceOfWorkAndNeverWithinOneSlice) {
    {
        const Looks looks(0); // the first look would throw
        for (const char* arrangement : {"shuffled", "ascending", "descending"}) {
            Keyed v = keyed_rows(S, 1 << 20, arrangement, 8);
            checked_stable_sort(v, by_key);
            EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), by_key));
        }
        EXPECT_EQ(looks.count(), 0u);
    }
    // Comparisons between two looks stay within a slice sort's (about S log2 S) or a slice's merging.
    Keyed v = keyed_rows(9 * S + 1, 1 << 20, "shuffled", 11);
    g_interrupt_check.store(&Tally::look);
    checked_stable_sort(v, [](const auto& a, const auto& b) {
        Tally::most = std::max(Tally::most, ++Tally::since);
        return a.first < b.first;
    });
    g_interrupt_check.store(nullptr);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), by_key));
    EXPECT_GT(Tally::most, S);
    EXPECT_LE(Tally::most, 20 * S);
    // Nine slice sorts after the first, and four merge passes of ten slices' worth.
    EXPECT_GE(Tally::looks, 9u + 4u * 9u);
}

TEST(CheckedStableSort, LooksOfALongSortAreManyAndEachCanStopIt) {
    const std::vector<Item> input = items(5 * S + 17, 3, 21);
    std::vector<Item> want = input;
    std::stable_sort(want.begin(), want.end(), key_less);
    std::size_t total = 0;
    {
        const Looks looks;
        std::vector<Item> v = input;
        checked_stable_sort(v, key_less);
        total = looks.count();
        expect_same_items(v, want, "uninterrupted");
    }
    // Between the six slice sorts, the spare buffer built a slice at a time, then at least four looks in
    // each of three merge passes and in the move back (a run's last short step may carry none).
    EXPECT_GE(total, 5u + 6u + 3u * 4u + 4u);
    // Stopped at every look in turn: the exception leaves through each stage, and what is left behind is
    // still a vector of valid items that can be read and freed.
    for (std::size_t allowed = 0; allowed < total; ++allowed) {
        const Looks looks(allowed);
        std::vector<Item> v = input;
        EXPECT_THROW(checked_stable_sort(v, key_less), Stop) << allowed;
        EXPECT_EQ(looks.count(), allowed + 1);
        ASSERT_EQ(v.size(), input.size());
        std::size_t texts = 0;
        for (const Item& item : v)
            texts += item.payload.size();
        EXPECT_LE(texts, input.size() * std::string("item number 999999").size());
    }
}

TEST(CheckedSortDistinct, SortsGiveTheOrderOfTheStandardSorts) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, S, S + 1, 5 * S + 17})
        for (const char* arrangement : {"shuffled", "ascending", "descending", "organ pipe"})
            for (const std::int64_t distinct : {std::int64_t{3}, std::int64_t{1} << 40}) {
                const Keyed input = keyed_rows(n, distinct, arrangement, static_cast<unsigned>(n));
                Keyed want = input, got = input;
                std::sort(want.begin(), want.end());
                checked_sort_distinct(got);
                EXPECT_EQ(got, want) << n << " " << arrangement << " " << distinct;
            }
}

TEST(CheckedSortDistinct, ASortPastItsDepthLimitMergesToTheSameOrder) {
    const Keyed input = keyed_rows(3 * S + 100, std::int64_t{1} << 20, "shuffled", 5);
    Keyed want = input;
    std::sort(want.begin(), want.end());
    auto less = std::less<std::pair<std::int64_t, std::size_t>>{};
    for (const std::size_t depth : {0, 1, 2}) {
        Keyed got = input;
        detail::quick_sort_slices(got.data(), got.data() + got.size(), less, depth);
        EXPECT_EQ(got, want) << depth;
    }
}

} // namespace
} // namespace zandrel
