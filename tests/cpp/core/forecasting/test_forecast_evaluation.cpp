// Fold actuals, fold metric averaging and the backtest JSON writers.
#include "core/forecasting/evaluation/backtesting.h"
#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/evaluation/splitter.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using testing::row;

// Sorted, a's rows sit at positions 0 to 3 and b's at 4 to 6; allow_irregular is needed because
// b's two-day step from 01-02 to 01-04 would otherwise fail frame creation.
ForecastFrame gapped_panel() {
    // b has no row on day 3, the first validation day.
    return ForecastFrame::create({row("a", "2024-01-01", 1), row("a", "2024-01-02", 2),
                                  row("a", "2024-01-03", 3), row("a", "2024-01-04", 4),
                                  row("b", "2024-01-01", 10), row("b", "2024-01-02", 20),
                                  row("b", "2024-01-04", 40)},
                                 Frequency::Daily, ForecastFrameMetadata{.allow_irregular = true});
}

TEST(ForecastFoldActuals, ValidationStepsCountOverThePanel) {
    const ForecastFrame frame = gapped_panel();
    // With the settings read back below, expanding(2, 3) has horizon 2 and min_train_size 3, so
    // here the horizon is 2 and at least 2 training days are needed: days 1 and 2 train, days 3
    // and 4 validate, and no days are left for a second fold.
    const std::vector<ForecastFold> folds = RollingOriginSplitter::expanding(2, 2).split(frame);
    ASSERT_EQ(folds.size(), 1u);
    // Positions 2 and 3 are a's days 3 and 4, and position 6 is b's day 4; b has no row for day 3.
    EXPECT_EQ(folds[0].validation_indices, (std::vector<std::uint64_t>{2, 3, 6}));
    const std::vector<ForecastActual> actuals = validation_keys(frame, folds[0].validation_indices);
    ASSERT_EQ(actuals.size(), 3u);
    struct Want {
        const char* series;
        const char* time;
        std::uint64_t horizon;
        double value;
    };
    // The horizon counts distinct timestamps across the whole panel, so b's day-4 row is step 2
    // even though it is b's first validation row.
    const Want want[] = {{"a", "2024-01-03", 1, 3}, {"a", "2024-01-04", 2, 4}, {"b", "2024-01-04", 2, 40}};
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(actuals[k].series_id, want[k].series);
        EXPECT_EQ(actuals[k].timestamp, at(want[k].time));
        EXPECT_EQ(actuals[k].horizon, want[k].horizon);
        EXPECT_EQ(actuals[k].value, want[k].value);
    }
    // The step follows the given positions' timestamps, in the order given.
    const std::vector<ForecastActual> reversed = validation_keys(frame, {6, 0});
    // Position 6 is day 4 and position 0 is day 1, so day 1 ranks as step 1 among the given
    // timestamps, although it is a training day.
    EXPECT_EQ(reversed[0].horizon, 2u);
    EXPECT_EQ(reversed[1].horizon, 1u);
}

TEST(ForecastFoldActuals, TrainingRowsHaveStepOne) {
    const ForecastFrame frame = gapped_panel();
    // Rows come back in the requested order: position 5 is b's 01-02 row with target 20 and
    // position 1 is a's 01-02 row.
    const std::vector<ForecastActual> actuals = select_rows(frame, {5, 0, 1});
    ASSERT_EQ(actuals.size(), 3u);
    EXPECT_EQ(actuals[0].series_id, "b");
    EXPECT_EQ(actuals[0].value, 20.0);
    EXPECT_EQ(actuals[2].timestamp, at("2024-01-02"));
    for (const ForecastActual& a : actuals)
        EXPECT_EQ(a.horizon, 1u);
}

TEST(ForecastFoldActuals, PositionsOutsideTheFrameAreRefused) {
    const ForecastFrame frame = gapped_panel();
    // An index equal to the row count is already out of range, and the largest 64-bit index is
    // printed in full in the error text.
    EXPECT_TRUE(fails_with([&] { select_rows(frame, {7}); }, "row index 7 is outside the frame of 7 rows"));
    EXPECT_TRUE(fails_with(
        [&] {
            validation_keys(frame, {0, std::numeric_limits<std::uint64_t>::max()});
        },
        "row index 18446744073709551615 is outside the frame of 7 rows"));
}

TEST(ForecastSplitter, HugeStepsEndTheWalkWithoutWrapping) {
    const ForecastFrame frame = gapped_panel();
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const RollingOriginSplitter s =
        RollingOriginSplitter::create(1, huge, 1, huge, huge, SplitWindow::Sliding);
    // With these settings only one fold is produced, trained on the single first timestamp, and
    // advancing by the huge values must stop the walk rather than wrap back to an early position.
    const std::vector<ForecastFold> folds = s.split(frame);
    ASSERT_EQ(folds.size(), 1u);
    EXPECT_EQ(folds[0].metadata.train_timestamp_count, 1u);
    EXPECT_EQ(folds[0].train_end, at("2024-01-01"));
}

TEST(BacktesterSettings, SeasonalityIsOptionalAndPositive) {
    const RollingOriginSplitter splitter = RollingOriginSplitter::expanding(2, 3);
    const RollingOriginBacktester plain(splitter);
    // Without with_mase_seasonality the seasonality stays unset, and the splitter's settings stay
    // readable through the backtester.
    EXPECT_FALSE(plain.mase_seasonality.has_value());
    EXPECT_EQ(plain.splitter.min_train_size, 3u);
    const RollingOriginBacktester seasonal = RollingOriginBacktester(splitter).with_mase_seasonality(1);
    EXPECT_EQ(seasonal.mase_seasonality, std::optional<std::uint64_t>(1));
    EXPECT_EQ(seasonal.splitter.horizon, 2u);
    // Zero seasonality throws instead of being stored.
    EXPECT_TRUE(fails_with([&] { RollingOriginBacktester(splitter).with_mase_seasonality(0); },
                           "MASE seasonality must be positive"));
}

// Every field is a different offset from base, so each average can be checked separately; bias is
// base minus 5.
ForecastMetricSet metrics(double base, std::optional<double> mase) {
    return ForecastMetricSet{base, base + 1, base + 2, base + 3, base + 4, base - 5, mase};
}

BacktestFoldResult fold_with(ForecastMetricSet m) {
    BacktestFoldResult r;
    r.metrics = m;
    return r;
}

TEST(AggregateFoldMetrics, AveragesInFoldOrderAndMaseOverItsFolds) {
    // An empty fold list has nothing to average and gives no metric set.
    EXPECT_FALSE(aggregate_fold_metrics({}).has_value());
    const std::optional<ForecastMetricSet> avg = aggregate_fold_metrics(
        {fold_with(metrics(1, 3.0)), fold_with(metrics(2, std::nullopt)), fold_with(metrics(6, 5.0))});
    ASSERT_TRUE(avg.has_value());
    EXPECT_DOUBLE_EQ(avg->mae, 3.0);
    EXPECT_DOUBLE_EQ(avg->rmse, 4.0);
    EXPECT_DOUBLE_EQ(avg->normalized_rmse, 5.0);
    EXPECT_DOUBLE_EQ(avg->wape, 6.0);
    EXPECT_DOUBLE_EQ(avg->smape, 7.0);
    EXPECT_DOUBLE_EQ(avg->bias, -2.0);
    ASSERT_TRUE(avg->mase.has_value());
    EXPECT_DOUBLE_EQ(*avg->mase, 4.0);
    const std::optional<ForecastMetricSet> no_mase =
        aggregate_fold_metrics({fold_with(metrics(1, std::nullopt)), fold_with(metrics(3, std::nullopt))});
    // When no fold carries MASE the average leaves it unset while the other fields are still
    // averaged, (1 + 3) / 2 = 2.
    EXPECT_FALSE(no_mase->mase.has_value());
    EXPECT_DOUBLE_EQ(no_mase->mae, 2.0);
}

TEST(BacktestJson, EmptyBacktestHasNullMetrics) {
    // An empty result writes an empty folds array and a null metrics value.
    EXPECT_EQ(backtest_result_json(BacktestResult{}), R"({"folds":[],"metrics":null})");
}

TEST(BacktestJson, FoldResultWritesFoldMetricsAndPredictions) {
    const ForecastFrame frame = ForecastFrame::create(
        {row("a", "2024-01-01", 1), row("a", "2024-01-02", 2), row("a", "2024-01-03", 3)}, Frequency::Daily,
        {});
    BacktestFoldResult fold;
    // Three daily rows with horizon 1 and a minimum of 2 training rows give exactly one fold:
    // train 0 and 1, validate 2.
    fold.fold = RollingOriginSplitter::expanding(1, 2).split(frame).at(0);
    fold.metrics = ForecastMetricSet{1.5, 2.0, 0.25, 0.5, 0.125, -1.0, std::nullopt};
    fold.predictions.push_back({"a", at("2024-01-03"), 1, "naive", 2.0});
    // Fold ids are zero-padded to four digits and timestamps carry a T separator and seconds;
    // these keys are not in sorted order.
    const std::string fold_text =
        R"({"fold_id":"fold_0000","train_indices":[0,1],"validation_indices":[2],)"
        R"("train_start":"2024-01-01T00:00:00","train_end":"2024-01-02T00:00:00",)"
        R"("validation_start":"2024-01-03T00:00:00","validation_end":"2024-01-03T00:00:00","horizon":1,"step":1,)"
        R"("metadata":{"origin_timestamp":"2024-01-02T00:00:00","train_size":2,"validation_size":1,)"
        R"("train_timestamp_count":2,"validation_timestamp_count":1,"series_count":1}})";
    EXPECT_EQ(forecast_fold_json(fold.fold), fold_text);
    const std::string metrics_text =
        R"({"mae":1.5,"rmse":2.0,"normalized_rmse":0.25,"wape":0.5,"smape":0.125,"bias":-1.0,"mase":null})";
    EXPECT_EQ(forecast_metric_set_json(fold.metrics), metrics_text);
    const std::string fold_result_text =
        R"({"fold":)" + fold_text + R"(,"metrics":)" + metrics_text +
        R"(,"predictions":[{"series_id":"a","timestamp":"2024-01-03T00:00:00","horizon":1,"model":"naive","mean":2.0}]})";
    EXPECT_EQ(backtest_fold_result_json(fold), fold_result_text);
    BacktestResult result;
    result.folds.push_back(fold);
    // Averaging a single fold reproduces its metrics, so the overall metrics text equals the
    // fold's, with mase still null.
    result.metrics = aggregate_fold_metrics(result.folds);
    EXPECT_EQ(backtest_result_json(result),
              R"({"folds":[)" + fold_result_text + R"(],"metrics":)" + metrics_text + "}");
}

TEST(CompetitionJson, NonFiniteValuesAreNull) {
    // NaN and infinity both become null, while finite values keep their decimal point.
    const CompetitionMetrics m{std::nan(""), 1.0, std::numeric_limits<double>::infinity(), 2.0, 0.5};
    EXPECT_EQ(
        competition_metrics_json(m),
        R"({"smape":null,"mase":1.0,"smape_ratio_to_baseline":null,"mase_ratio_to_baseline":2.0,"owa":0.5})");
}

} // namespace
} // namespace zandrel::core
