// One future step of one fitted piecewise-linear seasonal series: the point prediction with trend adjustment
// and residual shock, the linear predictor and the coefficient-uncertainty deviations; the same step broken
// into named components; and the seeded draws behind the posterior samples. Every draw is a pure function of
// (seed, series id, step, sample index), so samples repeat across runs and thread counts.
#pragma once

#include "core/forecasting/piecewise/piecewise_model.h"
#include "json/fwd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct PiecewiseStepPrediction {
    double prediction = 0.0;
    double linear_predictor = 0.0;
    double prediction_std = 0.0;
    double linear_predictor_std = 0.0;
};

// One step: series, its id, the step's timestamp, the 1-based step h, its elapsed days t and bounds.
struct PiecewiseStep {
    const FittedPiecewiseLinearSeasonalSeries* series = nullptr;
    std::string_view series_id;
    Timestamp timestamp;
    std::uint64_t horizon = 0;
    double elapsed_days = 0.0;
};

// Step h of the series at `timestamp`, its elapsed days counted from the series start.
PiecewiseStep piecewise_step_at(const FittedPiecewiseLinearSeasonalSeries& series, std::string_view series_id,
                                Timestamp timestamp, std::uint64_t horizon);

// The row context of a forecast step: no training covariates, future step h.
PiecewiseRowContext piecewise_future_context(const PiecewiseStep& step,
                                             const PiecewiseLinearSeasonalConfig& config, double trend_scale);

// The trend line at t: k[0] for flat growth, else intercept + slope t + hinge deltas (missing
// coefficients count 0).
double piecewise_linear_trend(double t, const FittedPiecewiseLinearSeasonalSeries& series, Growth growth);

// CoreError with the design row's or the bounds' message.
PiecewiseStepPrediction predict_piecewise_step(const PiecewiseStep& step, const LogisticBounds& bounds,
                                               const PiecewiseLinearSeasonalConfig& config);

// About how many elementary steps one future step (or history row) of the series takes: its design row, the
// quadratic form of the coefficient covariance, the trend draws and the interval or quantile levels. Loops
// over steps spend it on an InterruptBudget; it is never below 4096, so they look at least every 256 steps.
std::uint64_t piecewise_step_work(const FittedPiecewiseLinearSeasonalSeries& series,
                                  const PiecewiseLinearSeasonalConfig& config);

// The components row of one future step: an object of the prediction's parts and the component map.
json::Value piecewise_component_record(const PiecewiseStep& step,
                                       const PiecewiseLinearSeasonalConfig& config);

// ---- seeded draws

// FNV-1a 64 of the id's bytes.
std::uint64_t piecewise_series_hash(std::string_view series_id) noexcept;
// The SplitMix64 output of x as a double strictly inside (0, 1).
double piecewise_uniform(std::uint64_t x) noexcept;
double piecewise_laplace_quantile(double u) noexcept;

// Trend noise of (h, k) under the configured policy, unscaled.
double piecewise_trend_noise(std::uint64_t seed, std::uint64_t hash, std::uint64_t h, std::uint64_t k,
                             UncertaintyDistribution policy) noexcept;
// The two always-normal draws of (h, k): residual then coefficient.
std::pair<double, double> piecewise_residual_coefficient_noise(std::uint64_t seed, std::uint64_t hash,
                                                               std::uint64_t h, std::uint64_t k) noexcept;

// The trend spread of the step, or 0 when trend uncertainty is off for it.
double piecewise_trend_sigma(const PiecewiseStep& step, const PiecewiseLinearSeasonalConfig& config) noexcept;

// Target-scale trend draws of the step (n values, each scaled by the link slope), empty when off.
std::vector<double> piecewise_trend_draws(const PiecewiseStep& step,
                                          const PiecewiseLinearSeasonalConfig& config);
// Link-scale trend draws of the step, empty when off.
std::vector<double> piecewise_link_trend_draws(const PiecewiseStep& step,
                                               const PiecewiseLinearSeasonalConfig& config);

struct PiecewisePosteriorSample {
    double prediction = 0.0;
    double residual_draw = 0.0;
    double coefficient_draw = 0.0;
    double trend_draw = 0.0;
};

// Sample k of a step given its prediction, the series' residual spread and the two trend draw lists.
PiecewisePosteriorSample
piecewise_posterior_sample(const PiecewiseStep& step, std::uint64_t k,
                           const PiecewiseStepPrediction& prediction, double residual_spread,
                           std::span<const double> trend_draws, std::span<const double> link_trend_draws,
                           const LogisticBounds& bounds, const PiecewiseLinearSeasonalConfig& config);

// The samples document of a fitted state under `config` (which may carry per-call options).
std::string piecewise_samples_json(const PiecewiseLinearSeasonalConfig& config,
                                   const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                   std::uint64_t horizon);

} // namespace zandrel::core
