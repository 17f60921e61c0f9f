// One design row of the piecewise-linear seasonal model: intercept, slope, changepoint hinges, Fourier blocks
// (yearly, weekly, daily, custom), event-window indicators and extra regressors, plus the per-row logistic
// cap and floor and the linear predictor over fitted coefficients.
#pragma once

#include "core/forecasting/piecewise/piecewise_config.h"
#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct PiecewiseLinearRegressorStats {
    double mean = 0.0;
    double scale = 1.0;
    bool standardized = false;
};

// sin and cos of the yearly, weekly and daily blocks at t = k step / 86400 for k = 0 .. count - 1, unscaled,
// for the rows of a fit on a regular grid: each of those values once per fit instead of once per row and
// series.
struct PiecewiseFourierTable {
    double step_days = 0.0;
    std::size_t width = 0;      // 2 x (yearly + weekly + daily orders)
    std::vector<double> t;      // the grid, as elapsed days are computed
    std::vector<double> values; // count x width

    // The values at exactly t, or nullptr when t is not on the grid.
    const double* find(double t) const;
};

// The table over `count` grid steps of `step_seconds`.
PiecewiseFourierTable piecewise_fourier_table(const PiecewiseLinearSeasonalConfig& config,
                                              std::int64_t step_seconds, std::size_t count);

// What one row needs besides its elapsed time. The pointed-to values outlive the context.
struct PiecewiseRowContext {
    std::optional<std::uint64_t> future_step; // 1-based; absent for training and history rows
    std::span<const double> changepoints;     // days from the series start, ascending
    const PiecewiseLinearSeasonalConfig* config = nullptr;
    std::string_view series_id;
    const std::map<std::string, double>* training_covariates = nullptr; // null for forecast rows
    double trend_scale = 1.0;
    const std::map<std::string, PiecewiseLinearRegressorStats>* regressor_stats = nullptr;
    Timestamp timestamp;
    const PiecewiseFourierTable* fourier = nullptr; // precomputed Fourier terms, when the caller has them
};

struct LogisticBounds {
    std::optional<double> cap;
    double floor = 0.0;
};

// Whole seconds from `start` to `row` (truncated toward zero) over 86400.
double piecewise_elapsed_days(Timestamp start, Timestamp row) noexcept;

// The distinct (event name, day offset) pairs, by name (bytes) then offset.
std::vector<std::pair<std::string, std::int64_t>>
piecewise_event_pairs(const PiecewiseLinearSeasonalConfig& config);

// 2 + changepoints + 2 x (all Fourier orders) + event pairs + extra regressors. Throws MemoryError-class
// errors when the count does not fit in memory sizes.
std::size_t piecewise_feature_count(const PiecewiseLinearSeasonalConfig& config, std::size_t changepoints);

// Overwrites `row` (exactly piecewise_feature_count entries). Throws CoreError with the covariate lookup's
// message.
void build_piecewise_design_row(double t, const PiecewiseRowContext& context, std::span<double> row);

// `kind` names the covariate's role in messages ("extra regressor", "seasonality condition", ...).
double lookup_piecewise_covariate(std::string_view name, std::string_view kind,
                                  const PiecewiseRowContext& context);

// The row's floor (floor_regressor, else floor) then cap (cap_regressor, else cap), checked.
LogisticBounds logistic_cap_floor(const PiecewiseRowContext& context);

// max(|T|, 1e-9) for multiplicative models (T the trend at t from `coefficients`, mapped through the
// logistic for logistic growth with `bounds`); 1 for additive models.
double piecewise_trend_scale(double t, const PiecewiseLinearSeasonalConfig& config,
                             std::span<const double> changepoints, std::span<const double> coefficients,
                             const LogisticBounds& bounds);

// Sum of row x coefficients over the shorter of the two, from negative zero.
double piecewise_linear_predictor(double t, const PiecewiseRowContext& context,
                                  std::span<const double> coefficients);

double logistic_sigmoid(double x) noexcept;
// floor + (cap - floor) * sigmoid(eta).
double logistic_response(double eta, double cap, double floor) noexcept;
// 1 unless growth is logistic; then (cap - floor) * s * (1 - s).
double logistic_response_slope(const LogisticBounds& bounds, Growth growth, double eta);

// A row's prediction by named part: "trend_linear", "changepoint_delta", "yearly", "weekly", "daily", each
// custom seasonality, "events" and "event_window_offsets" (holiday[+1]), "regressors", and the totals
// "seasonal_total", "event_total", "regressor_total", "non_trend_total". Keys sorted; sums start from -0.0.
// The row and the coefficients must both hold piecewise_feature_count values.
json::Value decompose_piecewise_components(std::span<const double> row, std::span<const double> coefficients,
                                           std::size_t changepoints,
                                           const PiecewiseLinearSeasonalConfig& config);

// Stores the sum of row x coefficients over the 2 x order columns from `first` (clipped to both lengths)
// under `name`; returns the column after the block.
std::size_t seasonal_component_contribution(std::map<std::string, json::Value>& components,
                                            const std::string& name, std::span<const double> row,
                                            std::span<const double> coefficients, std::size_t first,
                                            std::uint64_t order);

} // namespace zandrel::core
