/*
 * Builds the central prediction intervals of one piecewise step, one per requested level. It
 * widens the empirical quantiles of sorted trend offsets by a normal half width taken from the
 * combined coefficient and residual spread. Logistic growth builds each interval on the link
 * scale, maps both ends through the logistic response, then clamps them to the floor and cap.
 * Other growth uses the response-scale offsets, or a plain symmetric normal interval when there
 * are none.
 */
#include "core/forecasting/piecewise_intervals.h"

#include "core/error.h"
#include "core/forecasting/piecewise_config.h"

#include <algorithm>
#include <cmath>

namespace zandrel::core {

Interval logistic_residual_quantile_interval(std::span<const double> sorted, const LogisticBounds& bounds,
                                             const PiecewiseLinearSeasonalConfig& config, double eta,
                                             double scale, double level) {
    // For level 0.8, z = inverse_normal_cdf(0.9), about 1.2816, and each tail g is 0.1, so the
    // centres move to the 10% and 90% offset quantiles.
    const double z = inverse_normal_cdf((level + 1.0) / 2.0);
    const double g = (1.0 - level) / 2.0;
    double low_centre = eta, high_centre = eta;
    // With no offsets both centres stay at eta and the interval is symmetric about it.
    if (!sorted.empty()) {
        low_centre = eta + sample_quantile(sorted, g);
        high_centre = eta + sample_quantile(sorted, 1.0 - g);
    }
    Interval out{low_centre - z * scale, z * scale + high_centre};
    // A missing cap raises here rather than returning link-scale values as if they were on the
    // response scale.
    if (config.growth == Growth::Logistic) {
        if (!bounds.cap)
            raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
        out.lower = logistic_response(out.lower, *bounds.cap, bounds.floor);
        out.upper = logistic_response(out.upper, *bounds.cap, bounds.floor);
    }
    return out;
}

std::vector<ForecastIntervalPrediction>
piecewise_interval_predictions(PiecewiseIntervalInputs inputs, std::span<const double> levels,
                               const PiecewiseLinearSeasonalConfig& config) {
    std::vector<ForecastIntervalPrediction> rows;
    // No levels yields no rows and skips all validation.
    if (levels.empty()) return rows;
    auto finite_nonnegative = [](double v) { return std::isfinite(v) && v >= 0.0; };
    if (!finite_nonnegative(inputs.residual_scale))
        raise_invalid_input("piecewise seasonal residual scale must be finite and nonnegative");
    if (!finite_nonnegative(inputs.coefficient_se))
        raise_invalid_input(
            "piecewise seasonal coefficient uncertainty scale must be finite and nonnegative");
    // The inputs arrive by value, so the offset vectors sorted below are the function's own
    // copies. Each total adds its parts in quadrature: coefficient_se 3 and residual_scale 4 give
    // total 5.
    const double total = std::sqrt(inputs.coefficient_se * inputs.coefficient_se +
                                   inputs.residual_scale * inputs.residual_scale);
    const double link_total = std::sqrt(inputs.link_coefficient_se * inputs.link_coefficient_se +
                                        inputs.link_residual_scale * inputs.link_residual_scale);
    std::sort(inputs.response_offsets.begin(), inputs.response_offsets.end());
    std::sort(inputs.link_offsets.begin(), inputs.link_offsets.end());
    rows.reserve(levels.size());
    for (double level : levels) {
        Interval interval;
        if (config.growth == Growth::Logistic) {
            interval = logistic_residual_quantile_interval(inputs.link_offsets, inputs.bounds, config,
                                                           inputs.link_centre, link_total, level);
            // cap is present here because the call above raises without it. A NaN end falls back
            // to the bound on its side; any other end is clamped into [floor, cap].
            const double cap = *inputs.bounds.cap, floor = inputs.bounds.floor;
            interval.lower = std::isnan(interval.lower) ? floor : std::max(interval.lower, floor);
            interval.upper = std::isnan(interval.upper) ? cap : std::min(interval.upper, cap);
        } else if (!inputs.response_offsets.empty()) {
            interval = residual_quantile_interval(inputs.response_offsets, inputs.point, total, level);
        } else {
            // With no trend offsets the interval is point plus or minus z x total, the same normal
            // half width as the quantile paths.
            const double half = inverse_normal_cdf((level + 1.0) / 2.0) * total;
            interval = {inputs.point - half, inputs.point + half};
        }
        rows.push_back({std::string(inputs.series_id), inputs.timestamp, inputs.step,
                        std::string(inputs.model), level, interval.lower, interval.upper});
    }
    return rows;
}

} // namespace zandrel::core
