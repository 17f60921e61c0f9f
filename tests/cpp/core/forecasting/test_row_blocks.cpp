/*
 * Checks that copy_rows and append_rows keep every ForecastRow field, in the original order, when
 * the input spans several blocks of kRowsPerCheck rows. Using 3 × kRowsPerCheck + 5 rows leaves a
 * partial final block. Appending kRowsPerCheck + 1 rows to a one-row vector crosses a block
 * boundary and keeps the existing row first.
 */
#include "core/forecasting/frame/row_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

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
