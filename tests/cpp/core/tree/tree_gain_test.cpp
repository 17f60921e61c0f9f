/*
 * Checks offer_candidate's rule for replacing the best split, periodic interval widths, and the
 * squared-error helpers on rows and on NodeStats. Each case seeds a best candidate, offers
 * another, and checks whether the offered split and its gain took the best's place. The cases show
 * a plain tolerance of 1e-12 and a wider margin for a spatial split over an axis best. On equal
 * gains, a strictly narrower periodic arc wins.
 */
#include "../tree_support.h"
#include "core/tree/gain.h"

#include <gtest/gtest.h>

#include <vector>

namespace zandrel::core {
namespace {

using namespace testing;

// Wraps a split and its gain as a candidate with every other member left default.
SplitCandidate candidate(Split split, double gain) {
    SplitCandidate c;
    c.split = std::move(split);
    c.gain = gain;
    return c;
}

const Split kAxis = axis(0, 0.0);
const Split kDiagonal = split::Diagonal2D{0, 1, 1.0, 0.0, 0.0, false};
const Split kGaussian = split::Gaussian2D{0, 1, 0.0, 0.0, 1.0, false};

TEST(SplitGain, CandidateComparisonFollowsTheToleranceAndTheSpatialMargin) {
    struct Case {
        const char* what;
        Split best;
        double best_gain;
        Split offered;
        double gain;
        bool replaces;
    };
    // The spatial margin is a tenth of the axis best's size with a floor of 1e-13: 0 needs above
    // 1e-13, -2 needs above -1.8, and 10 needs above 11. Fuzzy over a diagonal counts as not
    // spatial.
    const Case cases[] = {
        {"within 1e-12: the first stays", kAxis, 1.0, axis(1, 0.0), 1.0 + 5e-13, false},
        {"clearly better", kAxis, 1.0, axis(1, 0.0), 1.0 + 1e-11, true},
        {"spatial vs axis 0 needs above 1e-13", kAxis, 0.0, kDiagonal, 1e-13, false},
        {"spatial vs axis 0 above 1e-13", kAxis, 0.0, kDiagonal, 2e-13, true},
        {"spatial vs axis -2 at -1.8", kAxis, -2.0, kGaussian, -1.8, false},
        {"spatial vs axis -2 above -1.8", kAxis, -2.0, kGaussian, -1.79, true},
        {"spatial vs axis 10 at 10.5", kAxis, 10.0, kGaussian, 10.5, false},
        {"spatial vs axis 10 above 11", kAxis, 10.0, kGaussian, 11.01, true},
        {"spatial vs spatial: plain tolerance", kDiagonal, 10.0, kGaussian, 10.01, true},
        {"axis vs spatial: plain tolerance", kGaussian, 10.0, kAxis, 10.0 + 2e-12, true},
        {"fuzzy over diagonal is not spatial", kAxis, 10.0, fuzzy(kDiagonal, 1.0), 10.01, true},
        {"periodic tie: narrower wins", periodic(0, 24, 0, 6), 1.0, periodic(0, 24, 22, 2), 1.0, true},
        {"periodic tie: wider loses", periodic(0, 24, 22, 2), 1.0, periodic(0, 24, 0, 6), 1.0, false},
        {"periodic tie of equal widths", periodic(0, 24, 0, 4), 1.0, periodic(0, 24, 22, 2), 1.0, false},
        {"non-periodic tie", kAxis, 1.0, periodic(0, 24, 22, 2), 1.0, false},
    };
    for (const Case& c : cases) {
        std::optional<SplitCandidate> best = candidate(c.best, c.best_gain);
        offer_candidate(best, candidate(c.offered, c.gain));
        EXPECT_EQ(best->split == c.offered, c.replaces) << c.what;
        EXPECT_EQ(best->gain, c.replaces ? c.gain : c.best_gain) << c.what;
    }
    // An absent offer changes nothing, and an absent best takes any offer, even a negative gain.
    std::optional<SplitCandidate> best;
    offer_candidate(best, std::nullopt);
    EXPECT_FALSE(best.has_value());
    offer_candidate(best, candidate(kGaussian, -5.0)); // an absent best takes anything
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->gain, -5.0);
    offer_candidate(best, std::nullopt);
    EXPECT_EQ(best->gain, -5.0);
}

TEST(SplitGain, PeriodicWidthsWrapThroughZero) {
    // The arc from 22 to 2 wraps through 0: 2 from 22 to 24 plus 2 more gives 4. A start equal to
    // the end gives 0.
    EXPECT_DOUBLE_EQ(interval_width({0, 24.0, 22.0, 2.0, false}), 4.0);
    EXPECT_DOUBLE_EQ(interval_width({0, 24.0, 0.0, 6.0, false}), 6.0);
    EXPECT_DOUBLE_EQ(interval_width({0, 24.0, 5.0, 5.0, false}), 0.0);
}

TEST(SplitGain, SquaredErrorsOfStatisticsAndOfRows) {
    // targets 1, 2, 6 with weights 1, 1, 2: mean 15/4; squared error by hand 1*(11/4)^2 + 1*(7/4)^2 +
    // 2*(9/4)^2
    std::vector<double> y{1.0, 2.0, 6.0, 100.0}, w{1.0, 1.0, 2.0, 5.0};
    const double by_hand = (121.0 + 49.0 + 2.0 * 81.0) / 16.0;
    std::vector<std::size_t> rows{0, 1, 2};
    EXPECT_DOUBLE_EQ(squared_node_loss(y, w, rows), by_hand);
    // The fields are count, weight sum, weighted sum 1+2+12 = 15 and weighted sum of squares
    // 1+4+72 = 77, so 77 - 15^2/4 = 20.75, the same as 332/16.
    NodeStats stats{3, 4.0, 1.0 + 2.0 + 12.0, 1.0 + 4.0 + 72.0};
    EXPECT_DOUBLE_EQ(node_sse(stats), by_hand);

    // A zero weight sum yields 0, and so do all-zero weights and an empty row list.
    EXPECT_EQ(node_sse(NodeStats{2, 0.0, 0.0, 5.0}), 0.0);
    EXPECT_EQ(squared_node_loss(y, std::vector<double>{0, 0, 0, 0}, rows), 0.0);
    EXPECT_EQ(squared_node_loss(y, w, {}), 0.0);

    // the right side of a scan is the totals minus the left
    NodeStats left{1, 1.0, 1.0, 1.0};
    // Subtraction goes field by field, giving the right side from the totals.
    EXPECT_EQ(stats - left, (NodeStats{2, 3.0, 14.0, 76.0}));
}

} // namespace
} // namespace zandrel::core
