/*
 * Turns one forecast step's point, trend-draw offsets and spreads into central interval rows and
 * quantile rows. Both entry points take their inputs by value, sort both offset samples in that
 * copy and combine the coefficient standard error with the residual scale as sqrt(se² +
 * residual²), once per scale. Without logistic growth, quantile rows shift the point by the offset
 * quantile plus z times the total scale, and interval rows go through residual_quantile_interval
 * or, with no draws, a symmetric normal band. Logistic growth works around the linear predictor on
 * the link scale and maps the result through logistic_response with the step's cap and floor.
 */
#include "core/forecasting/piecewise/piecewise_intervals.h"

#include "base/checked_sort.h"
#include "core/error.h"
#include "core/forecasting/piecewise/piecewise_config.h"

#include <algorithm>
#include <cmath>

namespace zandrel::core {

// Example at level 0.8: z = inverse_normal_cdf(0.9) ≈ 1.28 and g = 0.1, giving [eta + q(0.1) -
// z·scale, eta + q(0.9) + z·scale] on the link scale, where q reads the sorted sample. With no
// draws, both centres are eta. The ends are mapped through the response only under logistic
// growth, which raises when no cap is set.
Interval logistic_residual_quantile_interval(std::span<const double> sorted, const LogisticBounds& bounds,
                                             const PiecewiseLinearSeasonalConfig& config, double eta,
                                             double scale, double level) {
    const double z = inverse_normal_cdf((level + 1.0) / 2.0);
    const double g = (1.0 - level) / 2.0;
    double low_centre = eta, high_centre = eta;
    if (!sorted.empty()) {
        low_centre = eta + sample_quantile(sorted, g);
        high_centre = eta + sample_quantile(sorted, 1.0 - g);
    }
    Interval out{low_centre - z * scale, z * scale + high_centre};
    if (config.growth == Growth::Logistic) {
        if (!bounds.cap)
            raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
        out.lower = logistic_response(out.lower, *bounds.cap, bounds.floor);
        out.upper = logistic_response(out.upper, *bounds.cap, bounds.floor);
    }
    return out;
}

namespace {

struct TotalScales {
    double response = 0.0;
    double link = 0.0;
};

// sqrt(se^2 + residual^2) on both scales, with both samples sorted.
TotalScales prepare(PiecewiseIntervalInputs& inputs) {
    // The quantile lookups below read these samples as sorted.
    checked_sort_distinct(inputs.response_offsets);
    checked_sort_distinct(inputs.link_offsets);
    return {std::sqrt(inputs.coefficient_se * inputs.coefficient_se +
                      inputs.residual_scale * inputs.residual_scale),
            std::sqrt(inputs.link_coefficient_se * inputs.link_coefficient_se +
                      inputs.link_residual_scale * inputs.link_residual_scale)};
}

} // namespace

// An empty level list returns at once, before any check. Only the response-scale residual spread
// and coefficient uncertainty are checked for finite, nonnegative values; the link-scale inputs
// are not.
std::vector<ForecastIntervalPrediction>
piecewise_interval_predictions(PiecewiseIntervalInputs inputs, std::span<const double> levels,
                               const PiecewiseLinearSeasonalConfig& config) {
    std::vector<ForecastIntervalPrediction> rows;
    if (levels.empty()) return rows;
    auto finite_nonnegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
    if (!finite_nonnegative(inputs.residual_scale))
        raise_invalid_input("piecewise seasonal residual scale must be finite and nonnegative");
    if (!finite_nonnegative(inputs.coefficient_se))
        raise_invalid_input(
            "piecewise seasonal coefficient uncertainty scale must be finite and nonnegative");
    const TotalScales scales = prepare(inputs);
    const double total = scales.response, link_total = scales.link;
    rows.reserve(levels.size());
    for (double level : levels) {
        Interval interval;
        if (config.growth == Growth::Logistic) {
            interval = logistic_residual_quantile_interval(inputs.link_offsets, inputs.bounds, config,
                                                           inputs.link_centre, link_total, level);
            // The cap is present here because the call above raises without one. A NaN end falls
            // back to its bound, and finite ends are clamped into [floor, cap].
            const double cap = *inputs.bounds.cap, floor = inputs.bounds.floor;
            interval.lower = std::isnan(interval.lower) ? floor : std::max(interval.lower, floor);
            interval.upper = std::isnan(interval.upper) ? cap : std::min(interval.upper, cap);
        } else if (!inputs.response_offsets.empty()) {
            interval = residual_quantile_interval(inputs.response_offsets, inputs.point, total, level);
        } else {
            // Without trend draws the interval is symmetric: level 0.95 and total 2 give half ≈
            // 1.96 × 2 = 3.92.
            const double half = inverse_normal_cdf((level + 1.0) / 2.0) * total;
            interval = {inputs.point - half, inputs.point + half};
        }
        rows.push_back({std::string(inputs.series_id), inputs.timestamp, inputs.step,
                        std::string(inputs.model), level, interval.lower, interval.upper});
    }
    return rows;
}

// Each q is a single quantile level, so z = inverse_normal_cdf(q) and the sample is read at q
// itself rather than at a central tail. No scale is validated here, unlike the interval rows.
std::vector<json::Value> piecewise_quantile_predictions(PiecewiseIntervalInputs inputs,
                                                        std::span<const double> levels,
                                                        const PiecewiseLinearSeasonalConfig& config) {
    const TotalScales scales = prepare(inputs);
    const bool logistic = config.growth == Growth::Logistic;
    if (logistic && !inputs.bounds.cap)
        raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
    std::vector<json::Value> rows;
    rows.reserve(levels.size());
    for (double q : levels) {
        const double z = inverse_normal_cdf(q);
        double value;
        if (logistic) {
            double v = inputs.link_centre;
            if (!inputs.link_offsets.empty()) v += sample_quantile(inputs.link_offsets, q);
            v += z * scales.link;
            const double cap = *inputs.bounds.cap, floor = inputs.bounds.floor;
            // Logistic values are kept strictly inside (floor, cap). For example, cap 100 and
            // floor 0 give eps = max(1e-10, 2.2e-16) = 1e-10.
            const double eps = std::max(std::fabs(cap - floor) * 1e-12, 2.220446049250313e-16);
            value = std::min(std::max(logistic_response(v, cap, floor), floor + eps), cap - eps);
        } else {
            value = inputs.point;
            if (!inputs.response_offsets.empty()) value += sample_quantile(inputs.response_offsets, q);
            value += z * scales.response;
        }
        // Each row carries the point forecast as mean beside its quantile value.
        rows.push_back(
            json::Value::sorted({{"series_id", json::Value(std::string(inputs.series_id))},
                                 {"timestamp", json::Value(kernel_timestamp_text(inputs.timestamp))},
                                 {"horizon", json::Value::u64(inputs.step)},
                                 {"quantile", json::Value::f64(q)},
                                 {"prediction", json::Value::f64(value)},
                                 {"mean", json::Value::f64(inputs.point)}}));
    }
    return rows;
}

} // namespace zandrel::core
