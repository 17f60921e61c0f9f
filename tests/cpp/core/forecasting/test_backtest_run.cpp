// The backtest run driver: folds scored in split order whatever the scheduling, the same result on one and on
// eight worker threads, the lowest failing fold's error, the prediction-count check and copies per fold.
#include "core/forecasting/evaluation/backtest_run.h"

#include "core/forecasting/local/theta.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cmath>

namespace zandrel::core {
namespace {

using testing::daily;
using testing::fails_with;

// Six series of 40 daily rows, each a rising trend plus a sine whose level and phase shift with
// the series index.
ForecastFrame panel() {
    std::vector<std::pair<std::string, std::vector<double>>> series;
    for (int s = 0; s < 6; ++s) {
        std::vector<double> v;
        for (int t = 0; t < 40; ++t)
            v.push_back(10.0 + s + 0.3 * t + 2.0 * std::sin(t * 0.9 + s));
        series.emplace_back("s" + std::to_string(s), std::move(v));
    }
    return daily(series);
}

RollingOriginBacktester backtester(std::uint64_t horizon, std::uint64_t min_train) {
    RollingOriginSplitter s = RollingOriginSplitter::create(horizon, 1, min_train, std::nullopt, std::nullopt,
                                                            SplitWindow::Expanding);
    return RollingOriginBacktester(s).with_mase_seasonality(1);
}

TEST(BacktestRun, OneAndEightThreadsGiveTheSameResult) {
    const ForecastFrame frame = panel();
    const RollingOriginBacktester b = backtester(3, 20);
    const ThetaForecaster model = ThetaForecaster::create(2.0, 0.2, std::nullopt);
    auto run = [&](int threads) {
        // The arena caps how many worker threads the run may use. Comparing the JSON text checks
        // the whole result, and running eight threads twice gives scheduling two chances to change
        // it.
        tbb::task_arena arena(threads);
        BacktestResult r;
        arena.execute([&] { r = run_model_backtest(b, model, frame); });
        return backtest_result_json(r);
    };
    const std::string one = run(1);
    EXPECT_EQ(run(8), one);
    EXPECT_EQ(run(8), one);
    // Training lengths 20 through 37 each leave room for a horizon of 3 in 40 rows: 18 folds, the
    // last named fold_0017.
    EXPECT_NE(one.find("fold_0017"), std::string::npos);
}

TEST(BacktestRun, FoldsKeepSplitOrderAndEachFitsItsOwnCopy) {
    const ForecastFrame frame = panel();
    const RollingOriginBacktester b = backtester(2, 30);
    // Atomic because fold callbacks may run on several threads at once; the total shows one fit
    // per fold.
    std::atomic<int> fits{0};
    const BacktestResult r = run_backtest(b, frame, [&](const ForecastFrame& training, std::uint64_t h) {
        ++fits;
        NaiveForecaster fresh;
        fresh.fit(training);
        return fresh.predict(h);
    });
    // Training lengths 30 through 38 with horizon 2 give 9 folds, each predicting 2 steps for 6
    // series, so 12 rows.
    ASSERT_EQ(r.folds.size(), 9u);
    EXPECT_EQ(fits.load(), 9);
    for (std::size_t k = 0; k < r.folds.size(); ++k) {
        EXPECT_EQ(r.folds[k].fold.fold_id, "fold_000" + std::to_string(k));
        EXPECT_EQ(r.folds[k].predictions.size(), 12u);
    }
    double mae = 0.0;
    for (const BacktestFoldResult& f : r.folds)
        mae += f.metrics.mae;
    // The overall MAE is the plain mean of the nine fold MAEs.
    EXPECT_DOUBLE_EQ(r.metrics->mae, mae / 9.0);
}

TEST(BacktestRun, TheLowestFailingFoldIsReported) {
    const ForecastFrame frame = panel();
    const RollingOriginBacktester b = backtester(1, 30);
    // folds 3 and later fail, each with its own message
    for (int round = 0; round < 5; ++round)
        EXPECT_TRUE(fails_with(
            [&] {
                run_backtest(b, frame, [](const ForecastFrame& training, std::uint64_t h) -> ForecastResult {
                    // Training rows divided by the 6 series give the per-series length, 30 to 39
                    // for horizon 1, so folds 3 through 9 raise. Each of the five rounds must
                    // report only the lowest, fold 3 with 33 rows.
                    const std::size_t per_series = training.rows.size() / 6;
                    if (per_series >= 33) raise_invalid_input("fold of " + std::to_string(per_series));
                    NaiveForecaster fresh;
                    fresh.fit(training);
                    return fresh.predict(h);
                });
            },
            "fold of 33"));
}

TEST(BacktestRun, APredictionCountUnlikeTheValidationRowsFailsTheFold) {
    const ForecastFrame frame = panel();
    EXPECT_TRUE(fails_with(
        [&] {
            // Minimum training 38 with horizon 2 leaves a single fold; predicting 3 steps for 6
            // series yields 18 rows against the 12 validation rows.
            run_backtest(backtester(2, 38), frame, [](const ForecastFrame& training, std::uint64_t h) {
                NaiveForecaster fresh;
                fresh.fit(training);
                return fresh.predict(h + 1);
            });
        },
        "fold fold_0000 produced 18 predictions for 12 validation rows"));
}

TEST(BacktestRun, TheModelGivenIsNotChanged) {
    const ForecastFrame frame = panel();
    NaiveForecaster unfitted;
    // The run must leave the forecaster passed in unfitted.
    run_model_backtest(backtester(2, 30), unfitted, frame);
    EXPECT_FALSE(unfitted.fitted.has_value());
}

} // namespace
} // namespace zandrel::core
