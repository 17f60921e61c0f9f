#include <gtest/gtest.h>

#include <cmath>

#include "../support.h"
#include "core/forecasting/frame/frame.h"
#include "neural/forecasting/panel_windows.h"
#include "panel_support.h"

namespace zandrel::neural {
namespace {

using testing::error_text;
using testing::frame_of;
using testing::series;

std::vector<double> values(std::span<const double> s) {
    return {s.begin(), s.end()};
}

NeuralPanelConfig windows_config(std::uint64_t n_lags, std::uint64_t n_forecasts) {
    NeuralPanelConfig config;
    config.n_lags = n_lags;
    config.n_forecasts = n_forecasts;
    return config;
}

TEST(NeuralPanelWindows, CutsOverlappingWindows) {
    const auto data =
        prepare_training_data(frame_of({series("a", {10, 11, 12, 13, 14})}), windows_config(2, 1));
    ASSERT_EQ(data.windows.size(), 3u);
    const std::vector<std::vector<double>> lags = {{10, 11}, {11, 12}, {12, 13}};
    for (std::size_t m = 0; m < 3; ++m) {
        const NeuralPanelWindow w = data.windows[m];
        EXPECT_EQ(w.series_id(), "a");
        EXPECT_EQ(values(w.lag_targets()), lags[m]);
        EXPECT_EQ(values(w.future_targets()), std::vector<double>{12.0 + static_cast<double>(m)});
        // No features configured: one empty row per window row, at positions 0, 1 and 2.
        EXPECT_EQ(w.row_count(), 3u);
        for (std::uint64_t p = 0; p < 3; ++p)
            EXPECT_TRUE(w.feature_row(p).empty());
        EXPECT_TRUE(w.lagged_input().empty());
    }
    // Overlapping windows share their rows: five targets, once each.
    EXPECT_EQ(data.windows.targets, (std::vector<double>{10, 11, 12, 13, 14}));
    EXPECT_EQ(data.target_tails.at("a"), (std::vector<double>{13, 14}));
    EXPECT_EQ(data.series_ids, std::vector<std::string>{"a"});
}

TEST(NeuralPanelWindows, ZeroLagsAndExactLengths) {
    const auto data = prepare_training_data(frame_of({series("a", {1, 2, 3}), series("b", {7, 8, 9, 10})}),
                                            windows_config(0, 3));
    ASSERT_EQ(data.windows.size(), 3u); // one for a, two for b
    EXPECT_TRUE(data.windows[0].lag_targets().empty());
    EXPECT_EQ(values(data.windows[0].future_targets()), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(data.windows[0].row_count(), 3u);
    EXPECT_EQ(data.windows[1].series_id(), "b");
    EXPECT_EQ(data.windows[2].series_id(), "b");
    EXPECT_EQ(values(data.windows[1].future_targets()), (std::vector<double>{7, 8, 9}));
    EXPECT_EQ(values(data.windows[2].future_targets()), (std::vector<double>{8, 9, 10}));
    EXPECT_EQ(data.target_tails.at("a"), std::vector<double>{3});
    EXPECT_EQ(data.target_tails.at("b"), std::vector<double>{10});
    EXPECT_EQ(error_text([] {
                  prepare_training_data(frame_of({series("a", {1, 2, 3})}), windows_config(3, 1));
              }),
              "invalid argument: series 'a' needs at least 4 rows for n_lags=3 and n_forecasts=1");
    // The first short series in id order is named.
    EXPECT_EQ(error_text([] {
                  prepare_training_data(
                      frame_of({series("b", {1}), series("a", {1, 2}), series("c", {1, 2, 3})}),
                      windows_config(2, 1));
              }),
              "invalid argument: series 'a' needs at least 3 rows for n_lags=2 and n_forecasts=1");
}

TEST(NeuralPanelWindows, LaggedCovariatesAndFeatures) {
    std::vector<core::CovariateMap> covariates;
    for (int i = 0; i < 6; ++i)
        covariates.push_back({{"temp", 100.0 + i}, {"price", 0.5 * i}});
    auto config = windows_config(3, 1);
    config.lagged_regressors["temp"] = 2;
    config.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    config.daily_fourier_order = 1;
    const auto data = prepare_training_data(frame_of({series("s", {0, 1, 2, 3, 4, 5}, covariates)}), config);
    EXPECT_EQ(data.feature_names,
              (std::vector<std::string>{"seasonality:daily:sin:1", "seasonality:daily:cos:1", "price"}));
    ASSERT_EQ(data.windows.size(), 3u);
    // Each of the six rows once: three features and one lagged value apiece.
    EXPECT_EQ(data.windows.features.size(), 6u * 3u);
    EXPECT_EQ(data.windows.lagged.size(), 6u);
    for (std::size_t m = 0; m < 3; ++m) {
        const NeuralPanelWindow w = data.windows[m];
        // Rows m + 1 and m + 2.
        EXPECT_EQ(w.lagged_input(), (std::vector<double>{101.0 + m, 102.0 + m}));
        ASSERT_EQ(w.row_count(), 4u);
        for (std::size_t r = 0; r < 4; ++r) {
            const double hour = static_cast<double>(m + r);
            ASSERT_EQ(w.feature_row(r).size(), 3u);
            EXPECT_NEAR(w.feature_row(r)[0], std::sin(2.0 * M_PI * hour / 24.0), 1e-15);
            EXPECT_NEAR(w.feature_row(r)[1], std::cos(2.0 * M_PI * hour / 24.0), 1e-15);
            EXPECT_EQ(w.feature_row(r)[2], 0.5 * hour);
        }
    }
}

TEST(NeuralPanelWindows, Failures) {
    // A lagged regressor reaching before the window is refused by name, before any window is built.
    auto config = windows_config(2, 1);
    config.lagged_regressors["temp"] = 3;
    EXPECT_EQ(error_text([&] {
                  prepare_training_data(frame_of({series("a", {10, 11, 12, 13, 14})}), config);
              }),
              "invalid argument: lagged regressor 'temp' needs 3 lags but n_lags is 2");
    // Validation runs first, on a copy.
    config.epochs = 0;
    config.quantiles = {0.9};
    EXPECT_EQ(error_text([&] {
                  prepare_training_data(frame_of({series("a", {1, 2, 3})}), config);
              }),
              "invalid argument: epochs must be positive");
    EXPECT_EQ(config.quantiles, std::vector<double>{0.9});

    // A missing lagged covariate names the first row without it.
    auto lagged = windows_config(2, 1);
    lagged.lagged_regressors["temp"] = 1;
    const auto gap = series("a", {1, 2, 3, 4}, {{{"temp", 1.0}}, {{"temp", 1.0}}, {}, {{"temp", 1.0}}});
    EXPECT_EQ(error_text([&] { prepare_training_data(frame_of({gap}), lagged); }),
              "invalid argument: missing required covariate 'temp' for series a at 2024-01-01 02:00:00");
    // A missing future regressor carries the core error text.
    auto future = windows_config(1, 1);
    future.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    EXPECT_EQ(
        error_text([&] {
            prepare_training_data(frame_of({series("a", {1, 2})}), future);
        }),
        "invalid argument: invalid input: invalid argument: missing required covariate 'price' for series a "
        "at 2024-01-01 00:00:00");
}

TEST(NeuralPanelWindows, TheFirstMissingCovariateIsTheOneWindowAfterWindowMeets) {
    // Windows of rows m .. m + 2 read temp at row m + 1, then the price of their rows: row r's price comes
    // with window r - 2 (window 0 has rows 0 to 2), row r's temp with window r - 1, so in window order a
    // missing temp at row r is met before a missing price at row r + 1 but after one at row r.
    auto config = windows_config(2, 1);
    config.lagged_regressors["temp"] = 1;
    config.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    const std::string price = "invalid argument: invalid input: invalid argument: missing required covariate "
                              "'price' for series a at 2024-01-01 0";
    const std::string temp =
        "invalid argument: missing required covariate 'temp' for series a at 2024-01-01 0";
    struct Case {
        int no_temp, no_price; // rows without them, -1 for none
        std::string expected;
    };
    const std::vector<Case> cases = {
        {2, 2, price + "2:00:00"},   {2, 3, temp + "2:00:00"},
        {4, 5, temp + "4:00:00"},    {0, 5, price + "5:00:00"}, // row 0's temp is never read
        {5, 1, price + "1:00:00"},                              // nor row 5's
        {5, -1, "<no NeuralError>"},
    };
    for (const Case& c : cases) {
        std::vector<core::CovariateMap> covariates;
        for (int r = 0; r < 6; ++r) {
            core::CovariateMap row;
            if (r != c.no_temp) row["temp"] = 100.0 + r;
            if (r != c.no_price) row["price"] = 0.5 * r;
            covariates.push_back(row);
        }
        const auto frame = frame_of({series("a", {0, 1, 2, 3, 4, 5}, covariates)});
        EXPECT_EQ(error_text([&] { prepare_training_data(frame, config); }), c.expected)
            << c.no_temp << " " << c.no_price;
    }
}

TEST(NeuralPanelWindows, SharedCovariatesHideEachRowsOwn) {
    auto config = windows_config(1, 1);
    config.lagged_regressors = {{"price", 1}, {"temp", 1}};
    config.future_regressors["price"] = NeuralPanelComponentMode::Additive;
    config.future_regressors["level"] = NeuralPanelComponentMode::Additive;
    std::vector<core::CovariateMap> own;
    for (int r = 0; r < 3; ++r)
        own.push_back({{"price", 1.0 + r}, {"temp", 10.0 + r}});
    std::vector<core::CovariateMap> with_level = own;
    for (auto& row : with_level)
        row["level"] = -1.0;
    // Series a shares price and level (which its rows lack); b shares nothing, so it reads its own.
    const auto frame = frame_of({series("a", {0, 1, 2}, own), series("b", {5, 6, 7}, with_level)});
    const SeriesCovariates shared = {{"a", {{"price", 7.0}, {"level", 3.0}}}};
    const auto data = prepare_training_data(frame, config, &shared);
    ASSERT_EQ(data.feature_names, (std::vector<std::string>{"level", "price"}));
    ASSERT_EQ(data.windows.size(), 4u);
    for (std::size_t m = 0; m < 2; ++m) {
        const NeuralPanelWindow a = data.windows[m];
        const NeuralPanelWindow b = data.windows[2 + m];
        EXPECT_EQ(a.series_id(), "a");
        EXPECT_EQ(b.series_id(), "b");
        for (std::uint64_t p = 0; p < 2; ++p) {
            EXPECT_EQ(values(a.feature_row(p)), (std::vector<double>{3.0, 7.0}));
            EXPECT_EQ(values(b.feature_row(p)), (std::vector<double>{-1.0, 1.0 + m + p}));
        }
        // Lagged values in name order: price, then temp, at the window's one history row.
        EXPECT_EQ(a.lagged_input(), (std::vector<double>{7.0, 10.0 + m}));
        EXPECT_EQ(b.lagged_input(), (std::vector<double>{1.0 + m, 10.0 + m}));
    }
    // Without them series a lacks level.
    EXPECT_EQ(
        error_text([&] { prepare_training_data(frame, config); }),
        "invalid argument: invalid input: invalid argument: missing required covariate 'level' for series "
        "a at 2024-01-01 00:00:00");
}

TEST(NeuralPanelWindows, TheRowIndexGathersEachSeriesInFrameOrder) {
    // Rows that are not grouped by series, as a frame read from JSON may hold them.
    core::ForecastFrame frame;
    for (const auto& [id, target] : std::vector<std::pair<std::string, double>>{
             {"b", 1.0}, {"a", 2.0}, {"b", 3.0}, {"c", 4.0}, {"a", 5.0}})
        frame.rows.push_back(core::ForecastRow::make(id, core::Timestamp{0, 0}, {}, target));
    const SeriesRowIndex index = series_row_index(frame);
    ASSERT_EQ(index.size(), 3u);
    for (const std::string id : {"a", "b", "c"}) {
        const std::span<const core::ForecastRow* const> rows = indexed_rows(index, id);
        const std::vector<const core::ForecastRow*> scanned = frame.rows_for_series(id);
        EXPECT_EQ(std::vector<const core::ForecastRow*>(rows.begin(), rows.end()), scanned) << id;
    }
    EXPECT_EQ(row_targets(indexed_rows(index, "a")), (std::vector<double>{2.0, 5.0}));
    EXPECT_TRUE(indexed_rows(index, "z").empty());
}

TEST(NeuralPanelWindows, SmallHelpers) {
    EXPECT_EQ(window_positions(2, 5), (std::vector<double>{2, 3, 4}));
    EXPECT_TRUE(window_positions(5, 5).empty());
    EXPECT_TRUE(window_positions(6, 2).empty());
    const std::map<std::string, std::uint64_t> lags = {{"a", 3}, {"b", 1}, {"c", 2}};
    const std::map<std::string, std::vector<double>> stored = {{"a", {1, 2}}, {"b", {5, 6, 7}}, {"z", {9}}};
    // a keeps both of its two values, b its last one, c is absent.
    EXPECT_EQ(lagged_covariate_input(lags, stored), (std::vector<double>{1, 2, 7}));
}

TEST(NeuralPanelQuantiles, FixedSpreadResidualsAndRunningMaximum) {
    const std::vector<double> levels = {0.1, 0.5, 0.9};
    const auto around10 = quantile_values(levels, 10.0, {}, {}, 1.0);
    ASSERT_EQ(around10.size(), 3u);
    EXPECT_DOUBLE_EQ(around10[0], 9.6);
    EXPECT_EQ(around10[1], 10.0);
    EXPECT_DOUBLE_EQ(around10[2], 10.4);
    const auto around_half = quantile_values(levels, 0.5, {}, {}, 1.0);
    EXPECT_DOUBLE_EQ(around_half[0], 0.46);
    EXPECT_DOUBLE_EQ(around_half[2], 0.54);
    // Residual differences in scaled units; a NaN difference falls back to the spread.
    const std::vector<double> order = {0.1, 0.9};
    const auto residual = quantile_values(levels, 10.0, order, std::vector<double>{-0.5, NAN}, 4.0);
    EXPECT_EQ(residual[0], 8.0);
    EXPECT_DOUBLE_EQ(residual[2], 10.4);
    // Descending levels become a constant list.
    const auto descending = quantile_values(std::vector<double>{0.9, 0.5, 0.1}, 10.0, {}, {}, 1.0);
    EXPECT_DOUBLE_EQ(descending[0], 10.4);
    EXPECT_EQ(descending[1], descending[0]);
    EXPECT_EQ(descending[2], descending[0]);
    EXPECT_EQ(median_index(levels), 1u);
    EXPECT_EQ(median_index(std::vector<double>{0.1, 0.9}), 0u);
}

TEST(NeuralPanelKnownFuture, ExactTimestampsAndLastRowWins) {
    auto rows = series("a", {0, 0}, {{{"x", 1.0}}, {{"x", 2.0}}});
    rows.push_back(core::ForecastRow::make("a", rows[0].timestamp, {{"x", 5.0}}, 0.0));
    const auto index = known_future_index(known_future_covariates(rows));
    EXPECT_EQ(index.at("a").at(rows[0].timestamp).at("x"), 5.0);
    EXPECT_EQ(index.at("a").at(rows[1].timestamp).at("x"), 2.0);
    core::Timestamp off = rows[0].timestamp;
    off.nanos = 1;
    EXPECT_EQ(index.at("a").count(off), 0u);
}

} // namespace
} // namespace zandrel::neural
