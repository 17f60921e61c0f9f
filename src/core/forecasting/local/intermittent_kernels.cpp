/*
 * Implements the five intermittent-demand kernels and the checks they share.
 * run_intermittent_method validates a series and then dispatches on the method. Zero returns
 * zeros, ADIDA sums the series into buckets and runs Croston on the bucket totals, and Croston,
 * SBA and TSB run their recursions from the first demand. intermittent_validation_loss scores one
 * method's flat forecast against a holdout. intermittent_demand_forecast repeats the Croston and
 * TSB recursions with its own order of checks and messages. No state is kept between calls.
 */
#include "core/forecasting/local/intermittent_kernels.h"

#include "base/allocation.h"
#include "core/error.h"

#include <cmath>
#include <string>

namespace zandrel::core {
namespace {

// The index of the first demand (an observation above zero).
std::optional<std::size_t> first_demand(std::span<const double> values) noexcept {
    // NaN is not above zero, so it is never taken as a demand.
    for (std::size_t t = 0; t < values.size(); ++t)
        if (values[t] > 0.0) return t;
    return std::nullopt;
}

// The smoothed demand size and the smoothed inter-demand interval; their ratio is the Croston
// level.
struct CrostonState {
    double size = 0.0;
    double interval = 0.0;
};

// Size and interval start at the first demand (the interval counting the periods up to and including it);
// each later demand smooths both, the interval towards the periods since the previous demand.
CrostonState croston_recursion(std::span<const double> values, std::size_t first, double alpha) noexcept {
    // Example with alpha 0.5 on [0, 0, 3, 0, 5]: first is 2, so z = 3 and p = 3; at t = 4, q = 2,
    // so z becomes 4 and p becomes 2.5, and croston_estimate gives 1.6.
    double z = values[first];
    double p = static_cast<double>(first + 1);
    // q counts the periods since the last demand; zeros after the final demand raise q but never
    // reach p, so trailing zeros leave the level unchanged.
    std::uint64_t q = 0;
    for (std::size_t t = first + 1; t < values.size(); ++t) {
        ++q;
        const double y = values[t];
        if (y > 0.0) {
            z = z + alpha * (y - z);
            p = p + alpha * (static_cast<double>(q) - p);
            q = 0;
        }
    }
    return {z, p};
}

// Size from the first demand, smoothed at demands; the demand probability from zero, smoothed every period
// (the periods before the first demand included).
double tsb_recursion(std::span<const double> values, std::size_t first, double alpha, double beta) noexcept {
    double z = values[first];
    double d = 0.0;
    // The loop starts at index 0, not at first, so zeros before the first demand pull d down; at
    // the first demand itself z is unchanged because y equals z.
    for (const double y : values) {
        const bool demand = y > 0.0;
        if (demand) z = z + alpha * (y - z);
        d = d + beta * ((demand ? 1.0 : 0.0) - d);
    }
    // Example with alpha and beta 0.5 on [0, 2, 0]: z stays 2 and d goes 0, 0.5, 0.25, so the
    // level is 0.5.
    return z * d;
}

// Written as the bias correction is defined: 1 - alpha / 2.
double sba_factor(double alpha) noexcept {
    // For alpha 0.2 the factor is 0.9.
    return alpha * -0.5 + 1.0;
}

std::vector<double> filled(std::uint64_t horizon, double value) {
    // The horizon passes through checked_allocation_count before the vector is sized.
    return std::vector<double>(checked_allocation_count<double>(horizon), value);
}

std::string at_index(std::string_view subject, std::size_t index, std::string_view rule) {
    // Builds messages such as "intermittent observation at index 3 must be finite".
    return std::string(subject) + " at index " + std::to_string(index) + " must be " + std::string(rule);
}

double adida_rate(std::span<const double> values, const IntermittentDemandConfig& config) {
    const std::uint64_t b = config.adida_bucket_size;
    if (b == 0) raise_invalid_input("ADIDA bucket_size must be positive");
    const std::size_t n = values.size();
    // A series shorter than one bucket has no complete bucket to sum, so it is rejected rather
    // than given an empty bucket list.
    if (n < b)
        raise_invalid_input("ADIDA requires at least one complete bucket of " + std::to_string(b) +
                            " observations; got " + std::to_string(n));
    // The buckets end with the last observation; the oldest n mod b observations are left out.
    const std::size_t offset = n % b;
    // Example: n = 10 and b = 3 give offset 1 and three buckets over indices 1-3, 4-6 and 7-9.
    std::vector<double> totals(n / b, 0.0);
    bool any = false;
    for (std::size_t k = 0; k < totals.size(); ++k) {
        double sum = 0.0;
        for (std::size_t i = offset + k * b; i < offset + (k + 1) * b; ++i)
            sum += values[i];
        totals[k] = sum;
        any = any || sum != 0.0;
    }
    // All-zero buckets return 0 here, because croston_estimate would raise on totals without a
    // demand.
    if (!any) return 0.0;
    // Croston runs on the bucket totals, and dividing by b turns the per-bucket level back into a
    // per-period rate.
    return croston_estimate(totals, config.alpha) / static_cast<double>(b);
}

} // namespace

std::string_view intermittent_method_name(IntermittentMethod method) noexcept {
    switch (method) {
    case IntermittentMethod::Zero:
        return "zero";
    case IntermittentMethod::Croston:
        return "croston";
    case IntermittentMethod::Sba:
        return "sba";
    case IntermittentMethod::Tsb:
        return "tsb";
    case IntermittentMethod::Adida:
        return "adida";
    }
    // Reached only for a code outside the five enumerators.
    return "zero";
}

void validate_smoothing_parameter(std::string_view name, double value) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(std::isfinite(value) && value > 0.0 && value <= 1.0))
        raise_invalid_input(std::string(name) + " must be in (0, 1]");
}

void validate_intermittent_series(std::span<const double> values, std::uint64_t horizon, bool requires_beta,
                                  double alpha, double beta) {
    if (horizon == 0) raise_invalid_input("intermittent forecast horizon must be positive");
    validate_smoothing_parameter("alpha", alpha);
    if (requires_beta) validate_smoothing_parameter("beta", beta);
    if (values.empty()) raise_invalid_input("intermittent forecast requires at least one observation");
    // Both rules are checked per index in one pass, so the first bad index is reported, whichever
    // rule it breaks.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) raise_invalid_input(at_index("intermittent observation", i, "finite"));
        if (values[i] < 0.0) raise_invalid_input(at_index("intermittent observation", i, "non-negative"));
    }
}

double croston_estimate(std::span<const double> values, double alpha) {
    const std::optional<std::size_t> first = first_demand(values);
    if (!first) raise_invalid_input("intermittent forecast requires at least one non-zero observation");
    const CrostonState s = croston_recursion(values, *first, alpha);
    // Guards the division below against an interval that is not finite or not above zero.
    if (!(std::isfinite(s.interval) && s.interval > 0.0))
        raise_invalid_input("intermittent interval estimate is invalid");
    return s.size / s.interval;
}

std::vector<double> run_intermittent_method(IntermittentMethod method, std::span<const double> values,
                                            std::uint64_t horizon, const IntermittentDemandConfig& config) {
    // The horizon is checked against the allocation limit first, so even the Zero method fails on
    // an oversized horizon.
    checked_allocation_count<double>(horizon);
    // Zero returns before validation, so it accepts any series, an empty one or one with negative
    // values included.
    if (method == IntermittentMethod::Zero) return filled(horizon, 0.0);
    validate_intermittent_series(values, horizon, method == IntermittentMethod::Tsb, config.alpha,
                                 config.beta);
    // ADIDA branches before the first-demand test because adida_rate handles an all-zero series
    // itself.
    if (method == IntermittentMethod::Adida) return filled(horizon, adida_rate(values, config));
    const std::optional<std::size_t> first = first_demand(values);
    // A series without demand gives zeros here instead of croston_estimate's error.
    if (!first) return filled(horizon, 0.0);
    double level = 0.0;
    if (method == IntermittentMethod::Tsb)
        level = tsb_recursion(values, *first, config.alpha, config.beta);
    else if (method == IntermittentMethod::Sba)
        level = croston_estimate(values, config.alpha) * sba_factor(config.alpha);
    else
        level = croston_estimate(values, config.alpha);
    return filled(horizon, level);
}

double intermittent_validation_loss(std::span<const double> actual, std::span<const double> forecast,
                                    ForecastObjective objective) {
    if (actual.size() != forecast.size()) raise_invalid_input("intermittent validation length mismatch");
    const auto count = static_cast<double>(actual.size());
    double squares = 0.0, absolute = 0.0, scale = 0.0, forecast_total = 0.0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double e = forecast[i] - actual[i];
        squares += e * e;
        absolute += std::fabs(e);
        scale += std::fabs(actual[i]);
        forecast_total += std::fabs(forecast[i]);
    }
    // Example: actual [0, 2] and forecast [1, 1] give errors 1 and -1, so rmse 1, wape 2 / 2 = 1,
    // holdout mean 1, and a combined loss of (1 + 1) / 2 = 1.
    const double rmse = std::sqrt(squares / count);
    if (objective == ForecastObjective::Rmse) return rmse;
    // Against an all-zero holdout every unit forecast is a unit of error.
    const double wape = scale != 0.0 ? absolute / scale : forecast_total;
    if (objective == ForecastObjective::Wape) return wape;
    const double mean = scale / count;
    double scaled = 0.0;
    // With a zero holdout mean, a non-zero rmse is divided by 1e-12, so any error against an
    // all-zero holdout gives a very large scaled term: rmse 0.5 gives 5e11.
    if (mean > 0.0)
        scaled = rmse / mean;
    else if (rmse != 0.0) // NaN included
        scaled = rmse / 1e-12;
    // The combined objective is the plain mean of the scaled rmse and the wape.
    return (scaled + wape) * 0.5;
}

std::vector<double> intermittent_demand_forecast(std::span<const double> values, std::uint64_t horizon,
                                                 IntermittentMethod method, double alpha, double beta) {
    if (horizon == 0) raise_invalid_input("intermittent demand forecast horizon must be positive");
    validate_smoothing_parameter("alpha", alpha);
    // Unlike validate_intermittent_series, this checks beta for Croston and SBA too.
    validate_smoothing_parameter("beta", beta);
    if (values.empty()) raise_invalid_input("intermittent demand forecast requires at least one observation");
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            raise_invalid_input(at_index("intermittent demand observation", i, "finite"));
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] < 0.0)
            raise_invalid_input(at_index("intermittent demand observation", i, "non-negative"));
    // The allocation check comes only after every input check, the reverse of
    // run_intermittent_method's order.
    checked_allocation_count<double>(horizon);

    const std::optional<std::size_t> first = first_demand(values);
    // TSB is handled first, so its no-demand message differs from the Croston and SBA message
    // below.
    if (method == IntermittentMethod::Tsb) {
        if (!first) raise_invalid_input("TSB forecast requires at least one non-zero observation");
        return filled(horizon, tsb_recursion(values, *first, alpha, beta));
    }
    // Zero and ADIDA are rejected here, after the value checks have already passed.
    if (method != IntermittentMethod::Croston && method != IntermittentMethod::Sba)
        raise_invalid_input("intermittent demand forecast supports croston, sba and tsb only");
    if (!first)
        raise_invalid_input("intermittent demand forecast requires at least one non-zero observation");
    const CrostonState s = croston_recursion(values, *first, alpha);
    if (!(std::isfinite(s.interval) && s.interval > 0.0))
        raise_invalid_input("intermittent demand interval estimate is invalid");
    double forecast = s.size / s.interval;
    // SBA shrinks the Croston level, by a factor of 0.9 at alpha 0.2.
    if (method == IntermittentMethod::Sba) forecast *= sba_factor(alpha);
    return filled(horizon, forecast);
}

} // namespace zandrel::core
