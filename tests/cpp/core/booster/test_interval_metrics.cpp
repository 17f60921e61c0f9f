/*
 * Checks the quantile and interval scoring helpers against hand-worked values, then checks their
 * input rules by the exact text each failure carries. Pinball loss, coverage, mean width,
 * non-crossing adjustment and level validation are covered. Failures are read through
 * core_error_text, which yields the thrown message. Every expected message there starts with
 * "invalid input: ".
 */
#include "core/booster/objective/interval_metrics.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::core_error_text;

TEST(IntervalMetrics, ScoresQuantileForecasts) {
    // Arguments are actual, prediction, alpha. Here actual 10 is above prediction 8, so the loss
    // is alpha times the gap: 0.9 * 2 = 1.8.
    EXPECT_DOUBLE_EQ(mean_pinball_loss(V{10}, V{8}, 0.9), 1.8);
    // Here prediction 10 is above actual 8, so the loss is (1 - alpha) times the gap: 0.1 * 2 =
    // 0.2.
    EXPECT_DOUBLE_EQ(mean_pinball_loss(V{8}, V{10}, 0.9), 0.2);
    // alpha 0.5: half the mean absolute error, (3 + 1) / 2 / 2.
    EXPECT_DOUBLE_EQ(mean_pinball_loss(V{1, 5}, V{4, 4}, 0.5), 1.0);
    // Both bounds are inside.
    EXPECT_DOUBLE_EQ(interval_coverage(V{1, 2, 3, 9}, V{1, 0, 0, 0}, V{2, 2, 2, 2}), 0.5);
    // Widths 2 - 0 and 4 - 1 average to (2 + 3) / 2 = 2.5.
    EXPECT_DOUBLE_EQ(mean_interval_width(V{0, 1}, V{2, 4}), 2.5);
    // Each value is raised to the running maximum: 2 after 3 becomes 3, and 4 after 5 becomes 5.
    EXPECT_EQ(non_crossing_quantiles(V{1, 3, 2, 5, 4}), (V{1, 3, 3, 5, 5}));
    EXPECT_NO_THROW(validate_quantile_levels(V{0.1, 0.5, 0.9}));
}

TEST(IntervalMetrics, ReportsTheFirstBrokenRule) {
    const double nan = std::nan("");
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* expected;
    };
    // The first case passes empty vectors with alpha 1 and still gets the quantile message, so
    // alpha is checked before emptiness.
    const std::vector<Case> cases = {
        {"alpha 1", [] { mean_pinball_loss(V{}, V{}, 1.0); }, "quantile must be finite and in (0, 1)"},
        {"alpha 0", [] { mean_pinball_loss(V{1}, V{1}, 0.0); }, "quantile must be finite and in (0, 1)"},
        {"nan before length",
         [&] {
             // The prediction has both a NaN and the wrong length; the finiteness message wins, so
             // values are checked before lengths.
             mean_pinball_loss(V{1, 2}, V{nan, 1, 1}, 0.5);
         },
         "prediction must contain only finite values"},
        {"both empty", [] { mean_pinball_loss(V{}, V{}, 0.5); },
         "actual and prediction must contain at least one value"},
        {"lengths",
         [] {
             mean_pinball_loss(V{1, 2}, V{1, 2, 3}, 0.5);
         },
         "actual and prediction must have the same length"},
        {"crossed bounds", [] { interval_coverage(V{1}, V{2}, V{1}); },
         "lower bounds must be less than or equal to upper bounds"},
        {"upper named",
         [] {
             // The length message names the upper vector, not a generic second argument.
             interval_coverage(V{1}, V{0}, V{1, 2});
         },
         "actual and upper must have the same length"},
        {"width crossed", [] { mean_interval_width(V{3}, V{1}); },
         "lower bounds must be less than or equal to upper bounds"},
        {"no levels", [] { validate_quantile_levels(V{}); }, "quantiles must contain at least one level"},
        {"repeated level",
         [] {
             // A repeated level is refused as not strictly increasing.
             validate_quantile_levels(V{0.1, 0.1});
         },
         "quantiles must be strictly increasing"},
        {"level 1",
         [] {
             // 1.0 follows 0.5 in order yet is refused, so every level is also range-checked.
             validate_quantile_levels(V{0.5, 1.0});
         },
         "quantile must be finite and in (0, 1)"},
        {"no values", [] { non_crossing_quantiles(V{}); },
         "values must contain at least one quantile prediction"},
        {"nan values", [&] { non_crossing_quantiles(V{nan}); }, "values must contain only finite values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text(c.call), std::string("invalid input: ") + c.expected) << c.label;
}

} // namespace
} // namespace zandrel::core
