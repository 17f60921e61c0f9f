// The multi-step strategies' shared training side and core forecasters: history check, direct and rectifier
// training sets, step fits and their failure order, the holdout baseline, and the fit/predict contracts of
// the direct and rectified-recursive forecasters.
#include "core/forecasting/boosted/direct.h"
#include "core/forecasting/boosted/horizon_training.h"

#include "core/booster/fit/fit.h"
#include "forecast_test_support.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;

LagFeatureLayout lags_layout(std::vector<std::uint64_t> lags) {
    LagFeatureConfig c;
    c.lags = std::move(lags);
    return validate_lag_config(std::move(c));
}

BoosterConfig small_booster(std::uint64_t trees = 10) {
    BoosterConfig b = BoosterConfig::default_config();
    b.n_estimators = trees;
    b.learning_rate = 0.3;
    b.max_depth = 3;
    b.min_samples_leaf = 1;
    return b;
}

// Daily series of the given lengths named "s0", "s1", ..., targets f(series, position), from 2024-01-01.
ForecastFrame panel(const std::vector<std::size_t>& lengths,
                    const std::function<double(std::size_t, std::size_t)>& f) {
    std::vector<ForecastRow> rows;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        Timestamp t = at("2024-01-01");
        for (std::size_t i = 0; i < lengths[s]; ++i) {
            rows.push_back(ForecastRow::make("s" + std::to_string(s), t, {}, f(s, i)));
            t.seconds += 86400;
        }
    }
    return ForecastFrame::create(std::move(rows), Frequency::Daily, {});
}

double position_value(std::size_t s, std::size_t i) {
    return 100.0 * static_cast<double>(s) + static_cast<double>(i);
}

std::size_t key_count(const json::Value& v) {
    return v.as_object().size();
}

TEST(LagHistoryCheck, ShortestSeriesMustHoldHorizonPlusLookback) {
    const LagFeatureLayout layout = lags_layout({2, 4});
    // fit horizon 3 + need 4 = 7 rows pass; 6 fail naming need and available.
    EXPECT_NO_THROW(check_lag_history(panel({9, 7}, position_value).rows, layout, 3, "m"));
    EXPECT_TRUE(fails_with(
        [&] {
            check_lag_history(panel({9, 6}, position_value).rows, layout, 3, "m");
        },
        "m lag configuration requires at least 4 prior observations per training row, but "
        "the shortest series can provide at most 3"));
    // A horizon longer than the shortest series leaves nothing available.
    EXPECT_TRUE(fails_with([&] { check_lag_history(panel({5}, position_value).rows, layout, 6, "m"); },
                           "m lag configuration requires at least 4 prior observations per training row, but "
                           "the shortest series can provide at most 0"));
    EXPECT_TRUE(
        is_insufficient_history_error("series a does not have enough prior history for lag features"));
    EXPECT_FALSE(is_insufficient_history_error("missing covariate x for series a"));
}

TEST(DirectTrainingSet, TargetsArePositionsAheadOfEachUsableOrigin) {
    // Lags 1 and 3: origins need two rows before them. Step 2 on lengths 6 and 4.
    const ForecastFrame frame = panel({6, 4}, position_value);
    const HorizonTrainingSet set = build_direct_training_set(frame, lags_layout({1, 3}), 2);
    // Origins need j >= 2 (three prior rows at the target time) and j + 2 < len: series 0 has origins 2 and
    // 3, series 1 none. Targets are rows[j + 2].
    ASSERT_EQ(set.targets, (std::vector<double>{4.0, 5.0}));
    ASSERT_EQ(set.features.rows(), 2u);
    EXPECT_EQ(set.features.row(0)[0], 2.0); // lag 1 at origin 2: the origin's own target
    EXPECT_EQ(set.features.row(0)[1], 0.0); // lag 3
    EXPECT_EQ(set.features.row(1)[0], 3.0);
    ASSERT_TRUE(set.features.feature_schema().has_value());
    EXPECT_EQ(set.features.feature_schema()->names,
              (std::vector<std::string>{"target_lag_1", "target_lag_3"}));
    // Step h of a series of len rows gives len - h examples with lag 1; len <= h gives none.
    EXPECT_EQ(build_direct_training_set(panel({6, 3}, position_value), lags_layout({1}), 3).targets.size(),
              3u);
}

TEST(DirectTrainingSet, RowsAreTheLagRowsAtEachOriginForTheTargetTime) {
    // Every kind of target feature (three prior rows needed, so origins start at 2); each training row must
    // be the lag row of its origin for the step's target time (window sums may differ in the last bits). With
    // calendar columns the rows depend on the target time itself.
    LagFeatureConfig c;
    c.lags = {1, 2};
    c.rolling_mean_windows = {3};
    c.partial_rolling_mean_windows = {4};
    c.rolling_std_windows = {3};
    c.rolling_min_windows = {2};
    c.rolling_max_windows = {2};
    c.ewm_alpha_percents = {50};
    c.difference_lags = {1};
    c.rolling_trend_windows = {3};
    LagFeatureConfig with_calendar = c;
    with_calendar.calendar_features = {{CalendarFeature::Kind::DayOfWeek, 0},
                                       {CalendarFeature::Kind::Day, 0}};
    const ForecastFrame frame =
        panel({11, 9}, [](std::size_t s, std::size_t i) { return std::cos(1.3 * i + s); });
    for (const LagFeatureConfig& config : {c, with_calendar}) {
        const LagFeatureLayout layout = validate_lag_config(config);
        for (std::uint64_t step : {1u, 3u}) {
            const HorizonTrainingSet set = build_direct_training_set(frame, layout, step);
            std::size_t r = 0;
            for (const auto& [id, rows] : group_rows_by_series(frame.rows))
                for (std::size_t j = 2; j + step < rows.size(); ++j, ++r) {
                    ASSERT_LT(r, set.features.rows());
                    const Timestamp t = advance_timestamp(rows[j].timestamp, Frequency::Daily, step);
                    const std::vector<double> expected = build_lag_feature_row(
                        layout, id, std::span<const ForecastRow>(rows.data(), j + 1), t);
                    ASSERT_EQ(set.features.cols(), expected.size());
                    for (std::size_t k = 0; k < expected.size(); ++k)
                        EXPECT_NEAR(set.features.at(r, k), expected[k], 1e-12) << id << " " << j << " " << k;
                    EXPECT_EQ(set.targets[r], rows[j + step].target);
                }
            EXPECT_EQ(r, set.features.rows());
        }
    }
}

TEST(DirectTrainingSet, OnlyInsufficientHistoryIsSkipped) {
    EXPECT_TRUE(
        fails_with([&] { build_direct_training_set(panel({3}, position_value), lags_layout({3}), 1); },
                   "not enough history to build direct forecast training rows"));
    // A covariate that is missing fails the whole build instead of skipping the origin.
    LagFeatureConfig c;
    c.lags = {1};
    c.covariate_features = {"price"};
    const LagFeatureLayout layout = validate_lag_config(c);
    EXPECT_TRUE(fails_with([&] { build_direct_training_set(panel({5}, position_value), layout, 1); },
                           "missing covariate price for series s0"));
}

TEST(RectifierTrainingSet, ResidualsOfTheBaselineAtUsedOrigins) {
    const ForecastFrame frame = panel({4, 3}, position_value);
    // Global origins: s0 rows 0..3 are 0..3, s1 rows 0..2 are 4..6. Index 1 holds nothing: skipped, and the
    // index still advances, so s1's origin 0 reads entry 4.
    const BaselineList baseline{0.5, std::nullopt, 1.0, 7.0, 10.0, 2.0};
    const HorizonTrainingSet set = build_rectifier_training_set(frame, lags_layout({1}), 1, baseline);
    // s0: j = 0 (1 - 0.5), j = 2 (3 - 1); j = 3 has no target. s1: j = 0 (101 - 10), j = 1 (102 - 2).
    EXPECT_EQ(set.targets, (std::vector<double>{0.5, 2.0, 91.0, 100.0}));
    // A list shorter than the frame ends the used origins; all skipped fails with the direct text.
    EXPECT_EQ(build_rectifier_training_set(frame, lags_layout({1}), 1, {0.0}).targets,
              std::vector<double>{1.0});
    EXPECT_TRUE(fails_with([&] { build_rectifier_training_set(frame, lags_layout({1}), 1, BaselineList(7)); },
                           "not enough history to build direct forecast training rows"));
}

TEST(StepFits, EveryBackendReportsTheLowestFailingStep) {
    const ForecastFrame frame = panel({8, 8}, position_value);
    const LagFeatureLayout layout = lags_layout({1});
    // Step 2's baseline holds nothing (no examples); step 3 has no baseline at all.
    const std::vector<BaselineList> baselines{BaselineList(16, 0.0), BaselineList(16)};
    for (const char* backend : {"cpu", "metal"})
        for (int repeat = 0; repeat < 5; ++repeat)
            EXPECT_TRUE(fails_with(
                [&] { fit_horizon_boosters(frame, layout, small_booster(), backend, 3, &baselines); },
                "not enough history to build direct forecast training rows"))
                << backend;
    const auto fits = fit_horizon_boosters(frame, layout, small_booster(), "cpu", 3, nullptr);
    ASSERT_EQ(fits.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(fits[k].training_rows, 2 * (8 - (k + 1)));
    // The backend name reaches the booster's backend resolution.
    EXPECT_THROW(fit_horizon_boosters(frame, layout, small_booster(), "cuda", 1, nullptr), CoreError);
}

TEST(StepFits, HostileHorizonRunsNoMoreStepsThanTheLongestSeries) {
    // Calendar features need no prior observations, so the history check lets any horizon through.
    LagFeatureConfig c;
    c.calendar_features = {{CalendarFeature::Kind::DayOfWeek, 0}};
    const LagFeatureLayout layout = validate_lag_config(c);
    const ForecastFrame frame = panel({5}, position_value);
    EXPECT_NO_THROW(check_lag_history(frame.rows, layout, std::numeric_limits<std::uint64_t>::max(), "m"));
    EXPECT_TRUE(fails_with(
        [&] {
            fit_horizon_boosters(frame, layout, small_booster(), "cpu",
                                 std::numeric_limits<std::uint64_t>::max(), nullptr);
        },
        "not enough history to build direct forecast training rows"));
}

TEST(StepFits, SingleRowPredictionMatchesTheDatasetPath) {
    const ForecastFrame frame =
        panel({40, 30}, [](std::size_t s, std::size_t i) { return std::sin(0.3 * i + s); });
    const LagFeatureLayout layout = lags_layout({1, 2, 5});
    const HorizonStepFit fit = fit_direct_step(frame, layout, small_booster(30), "cpu", 2);
    const HorizonTrainingSet set = build_direct_training_set(frame, layout, 2);
    EXPECT_EQ(fit.training_rows, set.targets.size());
    const std::vector<double> batch = fit.model.predict_dataset(set.features);
    for (std::size_t r = 0; r < set.features.rows(); ++r)
        EXPECT_NEAR(predict_model_row(fit.model, set.features.row(r)), batch[r], 1e-12);
    // No trees: the initial prediction, and -0.0 added to it changes nothing.
    BoosterConfig none = small_booster(0);
    const HorizonStepFit constant = fit_direct_step(frame, layout, none, "cpu", 2);
    const double mean = std::accumulate(set.targets.begin(), set.targets.end(), 0.0) / set.targets.size();
    EXPECT_NEAR(predict_model_row(constant.model, set.features.row(0)), mean, 1e-12);
}

struct WindowCase {
    std::size_t shortest;
    std::uint64_t max_lag;
    std::uint64_t horizon;
    std::uint64_t window;
};

TEST(HoldoutBaseline, WindowFollowsTheShortestSeries) {
    // need = max lag + 1.
    for (const WindowCase& c : {WindowCase{200, 9, 3, 28}, WindowCase{12, 3, 6, 6}, WindowCase{4, 2, 1, 1},
                                WindowCase{60, 1, 2, 12}, WindowCase{7, 1, 5, 5}}) {
        const ForecastFrame frame = panel({c.shortest + 5, c.shortest}, position_value);
        const HoldoutBaseline out =
            rectified_holdout_baseline(frame, lags_layout({c.max_lag}), small_booster(), c.horizon, "cpu");
        EXPECT_EQ(out.validation_window, c.window) << c.shortest << " " << c.max_lag << " " << c.horizon;
        ASSERT_EQ(out.baselines.size(), c.horizon);
        for (const BaselineList& list : out.baselines)
            EXPECT_EQ(list.size(), frame.rows.size());
    }
    EXPECT_TRUE(fails_with(
        [&] {
            rectified_holdout_baseline(panel({4}, position_value), lags_layout({2}), small_booster(), 2,
                                       "cpu");
        },
        "rectified recursive fitting requires a holdout of at least 2 rows while retaining 3 training rows; "
        "shortest series has 4 rows"));
}

TEST(HoldoutBaseline, ValuesOnlyAtWindowOriginsWithinTheSeries) {
    // No trees: every baseline value is the holdout booster's initial prediction, the mean of the prefix's
    // one-step targets.
    const ForecastFrame frame = panel({12, 10}, position_value);
    const HoldoutBaseline out =
        rectified_holdout_baseline(frame, lags_layout({1}), small_booster(0), 2, "cpu");
    ASSERT_EQ(out.validation_window, 2u); // base 10 / 5 = 2, max(2, 2), within 10 - 2
    double sum = 0.0;
    int n = 0;
    for (std::size_t i = 1; i < 10; ++i, ++n)
        sum += position_value(0, i);
    for (std::size_t i = 1; i < 8; ++i, ++n)
        sum += position_value(1, i);
    const double mean = sum / n;
    for (std::size_t k = 1; k <= 2; ++k) {
        const BaselineList& list = out.baselines[k - 1];
        for (std::size_t g = 0; g < list.size(); ++g) {
            const std::size_t len = g < 12 ? 12 : 10;
            const std::size_t j = g < 12 ? g : g - 12;
            const bool expected = j + 3 >= len && j + k < len;
            ASSERT_EQ(list[g].has_value(), expected) << "step " << k << " origin " << g;
            if (expected) {
                EXPECT_NEAR(*list[g], mean, 1e-12);
            }
        }
    }
}

TEST(DirectForecasterCore, InterfaceFitsOneStepAndKeepsStateOnFailure) {
    DirectForecaster model = DirectForecaster::create(lags_layout({1, 2}).config, small_booster(), "cpu");
    EXPECT_EQ(key_count(model.metadata()), 6u);
    Forecaster& as_interface = model;
    EXPECT_EQ(as_interface.kind_name(), "zandrel_direct");
    as_interface.fit(panel({20, 15}, position_value));
    ASSERT_TRUE(model.fitted().has_value());
    EXPECT_EQ(model.fitted()->models.size(), 1u);
    EXPECT_EQ(key_count(model.metadata()), 8u);
    EXPECT_TRUE(fails_with([&] { model.predict(2); },
                           "direct forecaster was fitted for 1 horizons but 2 were requested"));
    const ForecastResult before = model.predict(1);
    EXPECT_TRUE(
        fails_with([&] { model.fit(panel({20}, position_value), 0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(model.predict(1) == before);
    EXPECT_EQ(model.fitted()->training_frame.rows.size(), 35u);
}

TEST(DirectForecasterCore, CpuAndBatchedPathsAgree) {
    const ForecastFrame frame =
        panel({30, 25, 28}, [](std::size_t s, std::size_t i) { return std::cos(0.4 * i) * (s + 1); });
    DirectForecaster cpu = DirectForecaster::create(lags_layout({1, 3}).config, small_booster(), "cpu");
    DirectForecaster metal = DirectForecaster::create(lags_layout({1, 3}).config, small_booster(), "metal");
    cpu.fit(frame, 3);
    metal.fit(frame, 3);
    const ForecastResult ma = cpu.predict(3);
    const auto& a = ma.predictions();
    const ForecastResult mb = metal.predict(3);
    const auto& b = mb.predictions();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].series_id, b[i].series_id);
        EXPECT_EQ(a[i].timestamp, b[i].timestamp);
        EXPECT_EQ(a[i].horizon, b[i].horizon);
        EXPECT_NEAR(a[i].mean, b[i].mean, 1e-4);
    }
}

TEST(RectifiedForecasterCore, InterfaceFitAndFailedFitKeepsBaseWithRectifiers) {
    RectifiedRecursiveForecaster model =
        RectifiedRecursiveForecaster::create(lags_layout({2}).config, small_booster(), "cpu");
    EXPECT_EQ(key_count(model.metadata()), 7u);
    EXPECT_FALSE(model.base().fitted().has_value());
    Forecaster& as_interface = model;
    EXPECT_EQ(as_interface.kind_name(), "zandrel_rectified_recursive");
    as_interface.fit(panel({20, 15}, position_value));
    ASSERT_TRUE(model.fitted().has_value());
    EXPECT_EQ(model.fitted()->rectifiers.size(), 1u);
    EXPECT_GE(model.fitted()->validation_window, 1u);
    EXPECT_EQ(key_count(model.metadata()), 10u);
    const ForecastResult before = model.predict(1);
    const std::size_t base_rows = model.base().training_rows();
    // History check met with no row to spare (m = H + need - 1 = 1 + 3 - 1): the base trains, the holdout
    // fails; the old base stays with the old rectifiers.
    EXPECT_TRUE(fails_with(
        [&] {
            model.fit(panel({3, 9}, position_value), 1);
        },
        "rectified recursive fitting requires a holdout of at least 1 rows while retaining 3 "
        "training rows; shortest series has 3 rows"));
    EXPECT_EQ(model.base().training_rows(), base_rows);
    EXPECT_TRUE(model.predict(1) == before);
    for (const ForecastPrediction& p : before.predictions())
        EXPECT_EQ(p.model, "zandrel_rectified_recursive");
}

TEST(RectifiedForecasterCore, ForecastIsBasePlusRectifierOutput) {
    const ForecastFrame frame =
        panel({40, 36}, [](std::size_t s, std::size_t i) { return std::sin(0.5 * i) + s; });
    RectifiedRecursiveForecaster model =
        RectifiedRecursiveForecaster::create(lags_layout({1, 2}).config, small_booster(), "cpu");
    model.fit(frame, 3);
    const ForecastResult base = model.base().predict(3);
    const ForecastResult out = model.predict(3);
    ASSERT_EQ(out.predictions().size(), base.predictions().size());
    const LagFeatureLayout layout = lags_layout({1, 2});
    for (std::size_t i = 0; i < out.predictions().size(); ++i) {
        const ForecastPrediction& p = out.predictions()[i];
        const ForecastPrediction& b = base.predictions()[i];
        ASSERT_EQ(p.series_id, b.series_id);
        ASSERT_EQ(p.horizon, b.horizon);
        const auto& rows = model.fitted()->history.at(p.series_id);
        const std::vector<double> features = build_lag_feature_row(layout, p.series_id, rows, p.timestamp);
        EXPECT_EQ(p.mean, b.mean + predict_model_row(model.fitted()->rectifiers[p.horizon - 1], features));
    }
}

} // namespace
} // namespace zandrel::core
