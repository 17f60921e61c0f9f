/*
 * Checks assemble_quantile_predictions, which cuts a flat value array into rows of one value per
 * level and raises any value lower than the one before it in its row, so quantiles never cross.
 * Also checks which validation message each bad input produces, for both the set and
 * QuantilePrediction::make.
 */
#include "core/booster/quantile_set.h"

#include "data_test_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::core_error_text;
const double nan = std::numeric_limits<double>::quiet_NaN();

TEST(QuantileRows, NeverCrossAcrossLevels) {
    // Level 0.5 predicts 4.0 and level 0.9 predicts 3.0: the higher level is raised to 4.0.
    const V levels = {0.5, 0.9};
    // Values are read row by row, two per row, so {4, 3} is the first row; 3 is raised to 4.
    const auto rows = assemble_quantile_predictions(levels, V{4.0, 3.0, 1.0, 2.0}, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].values, (V{4.0, 4.0}));
    EXPECT_EQ(rows[0].quantiles, levels);
    EXPECT_EQ(rows[1].values, (V{1.0, 2.0}));
    // With three levels {2, 1, 3} becomes {2, 2, 3}: only the middle value sits below its
    // predecessor.
    const auto three = assemble_quantile_predictions(V{0.1, 0.5, 0.9}, V{2, 1, 3}, 3);
    EXPECT_EQ(three[0].values, (V{2, 2, 3}));
    // An empty value array gives no rows and no error.
    EXPECT_TRUE(assemble_quantile_predictions(levels, V{}, 2).empty());
}

TEST(QuantileRows, ReportTheFirstBrokenRule) {
    struct Case {
        V levels, values;
        std::size_t members;
        const char* message;
    };
    // Each case breaks one rule, and the expected text is that rule's message after the invalid
    // input prefix. A member count of 0 is refused even though its levels and values are valid.
    const std::vector<Case> cases = {
        {{0.5}, {1}, 0, "quantile regressor set must contain at least one model"},
        {{0.5, 0.5}, {1, 2}, 2, "quantiles must be strictly increasing"},
        {{0.0, 0.5}, {1, 2}, 2, "quantile must be finite and in (0, 1)"},
        {{}, {1}, 1, "quantiles must contain at least one level"},
        {{0.5, 0.9}, {1, nan}, 2, "values must contain only finite values"},
        // Reading a set does not compare its counts; prediction then refuses the mismatch.
        {{0.5, 0.9}, {1, 2, 3}, 3, "quantiles and values must have the same length"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(core_error_text([&] { assemble_quantile_predictions(c.levels, c.values, c.members); }),
                  std::string("invalid input: ") + c.message)
            << c.message;
    // make checks finite values and matching lengths on its own, with no member count involved.
    EXPECT_EQ(core_error_text([] { QuantilePrediction::make(V{0.5}, V{nan}); }),
              "invalid input: values must contain only finite values");
    EXPECT_EQ(core_error_text([] { QuantilePrediction::make(V{0.5}, V{1, 2}); }),
              "invalid input: quantiles and values must have the same length");
}

} // namespace
} // namespace zandrel::core
