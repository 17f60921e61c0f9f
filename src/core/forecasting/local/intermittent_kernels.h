// The numeric core of the intermittent-demand models: five methods that turn one series of non-negative
// observations (oldest first) into a flat forecast, the checks they share, the holdout loss the selector
// compares them by, and the stand-alone forecast of one plain sequence, which checks and reports on its own.
// All are pure functions; every failure is invalid input.
#pragma once

#include "core/forecasting/evaluation/forecast_objective.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::core {

// The codes order the methods when the selector breaks a tie: the smaller wins.
enum class IntermittentMethod : std::uint8_t { Zero = 0, Croston = 1, Sba = 2, Tsb = 3, Adida = 4 };
// "zero", "croston", "sba", "tsb", "adida".
std::string_view intermittent_method_name(IntermittentMethod method) noexcept;

struct IntermittentDemandConfig {
    // Absent: the selector chooses the holdout length itself.
    std::optional<std::uint64_t> validation_window;
    // Smooths the demand size, and the inter-demand interval of Croston, SBA and ADIDA.
    double alpha = 0.2;
    // Smooths the demand probability of TSB.
    double beta = 0.2;
    std::uint64_t adida_bucket_size = 7;
    ForecastObjective objective = ForecastObjective::Wape;
};

// "{name} must be in (0, 1]" unless value is finite, above zero and at most one.
void validate_smoothing_parameter(std::string_view name, double value);

// In order: "intermittent forecast horizon must be positive", alpha, beta (only when requires_beta),
// "intermittent forecast requires at least one observation", then per observation "intermittent observation
// at index {} must be finite" / "... must be non-negative".
void validate_intermittent_series(std::span<const double> values, std::uint64_t horizon, bool requires_beta,
                                  double alpha, double beta);

// Size over interval after Croston's recursion, on a validated series. "intermittent forecast requires at
// least one non-zero observation", "intermittent interval estimate is invalid".
double croston_estimate(std::span<const double> values, double alpha);

// `horizon` copies of the method's level. Zero checks nothing; the others validate the series first (beta
// only for TSB) and give zeros for a series without demand.
std::vector<double> run_intermittent_method(IntermittentMethod method, std::span<const double> values,
                                            std::uint64_t horizon, const IntermittentDemandConfig& config);

// rmse, wape (the sum of |forecast| against an all-zero holdout) or their mean with the rmse scaled by the
// holdout mean. "intermittent validation length mismatch".
double intermittent_validation_loss(std::span<const double> actual, std::span<const double> forecast,
                                    ForecastObjective objective);

// The stand-alone forecast of croston, sba or tsb with its own messages: beta is checked for every method,
// non-finite values are looked for before negative ones, and a series without demand is an error.
std::vector<double> intermittent_demand_forecast(std::span<const double> values, std::uint64_t horizon,
                                                 IntermittentMethod method, double alpha, double beta);

} // namespace zandrel::core
