#include "geo_st/transformer/forward/spatial_shift_divisions.h"

#include "../support.h"
#include "geo_st/frame/error.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using Matrix = std::vector<std::vector<double>>;
using Divisions = std::vector<std::uint64_t>;

// T rows of N smooth, pairwise distinct values whose node ranking drifts along the period.
Matrix drifting_history(std::size_t rows, std::size_t nodes) {
    Matrix h(rows, std::vector<double>(nodes));
    for (std::size_t t = 0; t < rows; ++t)
        for (std::size_t n = 0; n < nodes; ++n)
            h[t][n] = std::sin(0.9 * static_cast<double>(t) * (1.0 + 0.31 * static_cast<double>(n)) +
                               1.7 * static_cast<double>(n));
    return h;
}

TEST(SpatialShiftDivisions, FewerObservationsThanOnePeriodIsAnInvalidFrame) {
    const Matrix h = drifting_history(5, 3);
    const auto call = [&] { compute_spatial_shift_divisions(h, 5, 6, 2); };
    EXPECT_EQ(testing::error_kind(call), SpatioTemporalErrorKind::InvalidFrame);
    EXPECT_EQ(testing::error_text(call),
              "invalid graph temporal frame: spatial-shift graph division requires at "
              "least one complete period (6 observations)");
    EXPECT_TRUE(compute_spatial_shift_divisions(h, 5, 0, 2).empty());
}

TEST(SpatialShiftDivisions, SplitCountsAndTieRules) {
    const Matrix h = drifting_history(14, 4), single = drifting_history(14, 1);
    struct Case {
        const Matrix* history;
        std::uint64_t period, experts;
        Divisions expected;
    };
    const Case cases[] = {
        {&h, 5, 5, {0, 1, 2, 3, 4}},         // E = P: one position each
        {&h, 5, 9, {0, 1, 2, 3, 4}},         // E > P
        {&h, 5, 1, {0, 0, 0, 0, 0}},         // one division
        {&h, 5, 0, {0, 0, 0, 0, 0}},         // no experts still gives one
        {&single, 6, 3, {0, 1, 2, 2, 2, 2}}, // N = 1: all scores 0, the smallest starts win
        {&single, 4, 2, {0, 1, 1, 1}},       {&h, 1, 3, {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compute_spatial_shift_divisions(*c.history, 14, c.period, c.experts), c.expected)
            << "P " << c.period << " E " << c.experts;
}

TEST(SpatialShiftDivisions, TwoRegimesSplitAtTheirBoundary) {
    // T = P: each position's means are its own row. Positions 0-2 rank the nodes ascending, 3-5 descending.
    const Matrix h = {{1, 2, 3}, {1, 5, 9}, {0, 1, 4}, {3, 2, 1}, {9, 4, 0}, {5, 1, 0}};
    EXPECT_EQ(compute_spatial_shift_divisions(h, 6, 6, 2), (Divisions{0, 0, 0, 1, 1, 1}));
    // With three divisions one regime is cut; every cut of either regime scores 2 (a single position scores
    // 0), and the smallest starts win the ties level by level.
    EXPECT_EQ(compute_spatial_shift_divisions(h, 6, 6, 3), (Divisions{0, 1, 1, 2, 2, 2}));
}

TEST(SpatialShiftDivisions, RanksUseTheTotalOrderAndNodeIndexOnTies) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Matrix h = {{nan, 1.0, -nan, 1.0, -0.0, 0.0}};
    const auto ranks = compute_phase_rank_vectors(h, 1, 1);
    ASSERT_EQ(ranks.size(), 1u);
    // -NaN (2), -0 (4), +0 (5), 1 (1), 1 (3), NaN (0).
    EXPECT_EQ(ranks[0], (Divisions{5, 3, 0, 4, 1, 2}));
    // Position p averages rows p, p + P, ... below T: the fifth row changes position 0 only.
    const Matrix g = {{0, 1}, {1, 0}, {0, 1}, {1, 0}, {9, 0}};
    EXPECT_EQ(compute_phase_rank_vectors(g, 5, 2), (std::vector<Divisions>{{1, 0}, {1, 0}}));
    EXPECT_EQ(compute_phase_rank_vectors(g, 4, 2), (std::vector<Divisions>{{0, 1}, {1, 0}}));
}

// Every split into K contiguous runs scored in plain arithmetic, summed left to right. Among the best ones
// the tie rule (smallest start at each level, read back from the end) picks the smallest last cut, then the
// smallest cut before it, and so on.
TEST(SpatialShiftDivisions, BestSplitAgreesWithExhaustiveSearch) {
    for (const auto& [rows, nodes, period] : {std::array<std::size_t, 3>{23, 5, 7}, {30, 4, 9}, {9, 3, 9}}) {
        const Matrix h = drifting_history(rows, nodes);
        std::vector<std::vector<double>> means(period, std::vector<double>(nodes, 0.0));
        for (std::size_t p = 0; p < period; ++p) {
            double count = 0.0;
            for (std::size_t t = p; t < rows; t += period, count += 1.0)
                for (std::size_t n = 0; n < nodes; ++n)
                    means[p][n] += h[t][n];
            for (double& m : means[p])
                m /= count;
        }
        // Kendall's tau straight from the means (they are distinct, so ranks need not be formed).
        const auto tau = [&](std::size_t a, std::size_t b) {
            double s = 0.0;
            for (std::size_t m = 0; m < nodes; ++m)
                for (std::size_t q = m + 1; q < nodes; ++q)
                    s += ((means[a][m] < means[a][q]) == (means[b][m] < means[b][q])) ? 1.0 : -1.0;
            return s / (nodes * (nodes - 1) / 2.0);
        };
        const auto score = [&](std::size_t i, std::size_t j) {
            double s = 0.0, pairs = 0.0;
            for (std::size_t a = i; a < j; ++a)
                for (std::size_t b = a + 1; b < j; ++b, pairs += 1.0)
                    s += tau(a, b);
            return pairs == 0.0 ? 0.0 : s / pairs;
        };
        for (std::size_t k = 2; k <= 5; ++k) {
            // The k - 1 cut points as a bit mask over the positions 1 .. P - 1.
            double best = -1e300;
            std::vector<std::size_t> best_cuts;
            Divisions best_split;
            for (unsigned mask = 0; mask < (1u << (period - 1)); ++mask) {
                if (static_cast<std::size_t>(__builtin_popcount(mask)) != k - 1) continue;
                Divisions split(period);
                std::vector<std::size_t> cuts; // last cut first
                double total = 0.0;
                std::size_t start = 0, index = 0;
                for (std::size_t p = 1; p <= period; ++p)
                    if (p == period || (mask >> (p - 1) & 1u)) {
                        total += score(start, p);
                        for (std::size_t q = start; q < p; ++q)
                            split[q] = index;
                        if (p < period) cuts.insert(cuts.begin(), p);
                        start = p;
                        ++index;
                    }
                if (total > best || (total == best && cuts < best_cuts)) {
                    best = total;
                    best_cuts = cuts;
                    best_split = split;
                }
            }
            EXPECT_EQ(compute_spatial_shift_divisions(h, rows, period, k), best_split)
                << "T " << rows << " P " << period << " K " << k;
        }
    }
}

} // namespace
} // namespace zandrel::st
