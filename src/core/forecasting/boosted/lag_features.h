// Lag features of the boosted forecasters: which features a row holds (LagFeatureConfig), the validated
// layout with its ordered feature names, and the two builders that compute the same features for training
// (every usable position of a frame) and for prediction (one series at one forecast timestamp).
#pragma once

#include "core/data/matrix.h"
#include "core/forecasting/frame/frame.h"

#include "json/fwd.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct CalendarFeature {
    enum class Kind : std::uint8_t {
        DayOfWeek,
        DayOfWeekSin,
        DayOfWeekCos,
        Month,
        MonthSin,
        MonthCos,
        Day,
        DaySin,
        DayCos,
        MonthStart,
        MonthMiddle,
        MonthEnd,
        DayOfYear,
        ElapsedIndex,
        ElapsedPhase,
    };
    Kind kind = Kind::DayOfWeek;
    // Only for ElapsedPhase.
    std::uint64_t period = 0;

    friend bool operator==(const CalendarFeature&, const CalendarFeature&) = default;
};

std::string_view calendar_feature_name(CalendarFeature::Kind kind) noexcept;

struct LagFeatureConfig {
    std::vector<std::uint64_t> lags;
    std::vector<std::uint64_t> rolling_mean_windows;
    std::vector<std::uint64_t> partial_rolling_mean_windows;
    std::vector<std::uint64_t> rolling_std_windows;
    std::vector<std::uint64_t> rolling_min_windows;
    std::vector<std::uint64_t> rolling_max_windows;
    std::vector<std::uint8_t> ewm_alpha_percents;
    std::vector<CalendarFeature> calendar_features;
    std::vector<std::uint64_t> difference_lags;
    std::vector<std::uint64_t> rolling_trend_windows;
    std::vector<std::string> covariate_features;
    std::map<std::string, std::vector<double>> covariate_indicator_values;
    bool covariate_calendar_interactions = false;

    // lags [1], everything else empty.
    static LagFeatureConfig default_config();
    // The fewest prior observations a position needs to yield a row.
    std::uint64_t max_lookback() const noexcept;
    // Restricted to what `cap` prior observations can serve; not validated.
    LagFeatureConfig cap_to_history(std::uint64_t cap) const;
    // The metadata form: an object with the thirteen field keys, sorted.
    json::Value serialize() const;
};

struct LagFeatureLayout {
    LagFeatureConfig config;
    std::vector<std::string> feature_names;
};

// Invalid input with the first failed check's message.
LagFeatureLayout validate_lag_config(LagFeatureConfig config);

struct LagTrainingRow {
    std::string series_id;
    std::vector<double> features;
    double target = 0.0;
    Timestamp timestamp;
};

// Per alpha percent, the n + 1 exponentially weighted means of the first i targets (i = 0..n; NaN for
// none): the value each position sees before its own target.
std::vector<std::vector<double>> ewm_history_values(std::span<const double> history,
                                                    std::span<const std::uint8_t> alpha_percents);

// One row per usable position of every series (ids in byte order, rows in frame order); short positions are
// skipped. Rolling and partial rolling means come from prefix sums.
std::vector<LagTrainingRow> build_lag_training_rows(const LagFeatureLayout& layout,
                                                    const ForecastFrame& frame);

// The feature vector of a series at `at` from its history (rows at or after `at` ignored). Known future
// covariates, when given, are the covariate source instead of the last prior row.
std::vector<double> build_lag_feature_row(const LagFeatureLayout& layout, std::string_view series_id,
                                          std::span<const ForecastRow> history, Timestamp at,
                                          const CovariateMap* known_covariates = nullptr);

// The same for a history already known to hold only this series, strictly sorted: a recursive forecast
// checks that once per series instead of once per step.
std::vector<double> build_lag_feature_row_sorted(const LagFeatureLayout& layout, std::string_view series_id,
                                                 std::span<const ForecastRow> history, Timestamp at,
                                                 const CovariateMap* known_covariates = nullptr);

// FeatureMatrix::from_rows (the same checks and messages), copying the rows a block at a time with a look for
// Ctrl-C between blocks: training sets run to millions of rows.
FeatureMatrix lag_feature_matrix(std::vector<std::vector<double>> rows);

// About how many elementary steps one of those rows takes over a history of `history_length` rows (it reads
// the prior targets again, once more per EWM feature): what a loop building many spends on its
// InterruptBudget.
std::uint64_t lag_feature_row_work(const LagFeatureLayout& layout, std::uint64_t history_length);

} // namespace zandrel::core
