/*
 * Wraps another forecaster so that it fits on a transformed target and its forecast is mapped back
 * to the original scale, either by per-series standardization or by log1p. Each fit transforms the
 * frame's rows and fits the inner forecaster on a frame rebuilt with the original frequency and
 * metadata. Each predict asks the inner forecaster for its result, then maps every prediction,
 * interval and detail through the matching inverse kernel under the wrapper's model name. The
 * scaler wrapper keeps the per-series mean and scale found in fit for use in predict. The log1p
 * wrapper keeps no state; its inverse is expm1 clamped at zero.
 */
#include "core/forecasting/selection/target_transform.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"

#include <cmath>
#include <utility>
#include <vector>

namespace zandrel::core {
namespace {

// Names written into metadata and into the records that tag inner component decompositions.
constexpr std::string_view kScalerName = "local_standard_scaler";
constexpr std::string_view kLog1pName = "log1p";

// A forecast row for a series that had no stats at fit time raises invalid input instead of being
// passed through unscaled.
const TargetScaler& stats_of(const ScaleStats& stats, const std::string& series_id) {
    const auto it = stats.find(series_id);
    if (it == stats.end()) raise_invalid_input("missing local scale stats for series " + series_id);
    return it->second;
}

// Inverts log1p but floors the result at zero and turns NaN into 0; for example x = -0.5 gives
// about -0.39, which is reported as 0. Positive infinity passes through unchanged.
double clamped_expm1(double x) {
    const double y = std::expm1(x);
    if (std::isnan(y)) return 0.0;
    return y > 0.0 ? y : 0.0;
}

// An absent value becomes JSON null, so the key is still written.
json::Value or_null(const std::optional<json::Value>& value) {
    return value ? *value : json::Value();
}

// The inner decomposition tagged with the transform that produced its scale; absent stays absent.
std::optional<json::Value> transform_record(const std::optional<json::Value>& inner,
                                            std::string_view transform) {
    if (!inner) return std::nullopt;
    return json::Value::sorted({{"scale", "inner_transformed_target"},
                                {"target_transform", std::string(transform)},
                                {"value", *inner}});
}

// Copies only the identity fields and the neighbor selection. The value fields are left to each
// inverse kernel, because the scaler and log1p invert them differently.
ForecastPredictionDetail detail_header(const ForecastPredictionDetail& inner, std::string_view model) {
    ForecastPredictionDetail out;
    out.series_id = inner.series_id;
    out.timestamp = inner.timestamp;
    out.horizon = inner.horizon;
    out.model = std::string(model);
    out.selected_neighbors = inner.selected_neighbors;
    return out;
}

// Maps the inner forecast row by row, in list order; the first kernel error ends the predict.
template <class Prediction, class Interval, class Detail>
ForecastResult map_result(const ForecastResult& inner, Prediction&& prediction, Interval&& interval,
                          Detail&& detail) {
    // One counter runs across all three lists, so the interrupt check fires once every 65536
    // mapped items in total.
    std::size_t done = 0;
    const auto step = [&] {
        if ((++done & 0xffff) == 0) check_interrupt();
    };
    std::vector<ForecastPrediction> points;
    points.reserve(inner.predictions().size());
    for (const ForecastPrediction& p : inner.predictions()) {
        step();
        points.push_back(prediction(p));
    }
    std::vector<ForecastIntervalPrediction> intervals;
    intervals.reserve(inner.intervals().size());
    for (const ForecastIntervalPrediction& i : inner.intervals()) {
        step();
        intervals.push_back(interval(i));
    }
    std::vector<ForecastPredictionDetail> details;
    details.reserve(inner.details().size());
    for (const ForecastPredictionDetail& d : inner.details()) {
        step();
        details.push_back(detail(d));
    }
    // Each list keeps the inner result's order.
    return ForecastResult::with_details(std::move(points), std::move(intervals), std::move(details));
}

// The rebuilt frame keeps the source frame's frequency and metadata, so the inner forecaster sees
// the same frame settings with new targets.
ForecastFrame rebuilt_frame(std::vector<ForecastRow> rows, const ForecastFrame& like) {
    return ForecastFrame::create(std::move(rows), like.frequency, like.metadata);
}

} // namespace

// ---- kernels

ForecastRow log1p_transform_row(const ForecastRow& row) {
    // A target of -1 would map to -infinity and a lower one to NaN, so any negative target is
    // rejected.
    if (row.target < 0.0) raise_invalid_input("log1p target transform requires nonnegative targets");
    return ForecastRow::make(row.series_id, row.timestamp, row.covariates, std::log1p(row.target));
}

ForecastPrediction scaler_inverse_prediction(const ForecastPrediction& inner, const ScaleStats& stats,
                                             std::string_view model) {
    const TargetScaler& s = stats_of(stats, inner.series_id);
    ForecastPrediction out = inner;
    out.model = std::string(model);
    // Undoes (y - mean) / scale. For example, with mean 10 and scale 2, an inner mean of 1.5
    // becomes 13.
    out.mean = s.scale * inner.mean + s.mean;
    return out;
}

ForecastIntervalPrediction scaler_inverse_interval(const ForecastIntervalPrediction& inner,
                                                   const ScaleStats& stats, std::string_view model) {
    const TargetScaler& s = stats_of(stats, inner.series_id);
    ForecastIntervalPrediction out = inner;
    out.model = std::string(model);
    // The bounds are mapped linearly, so with a positive scale the lower bound stays below the
    // upper bound.
    out.lower = s.mean + s.scale * inner.lower;
    out.upper = s.mean + s.scale * inner.upper;
    return out;
}

ForecastPredictionDetail scaler_inverse_detail(const ForecastPredictionDetail& inner, const ScaleStats& stats,
                                               std::string_view model) {
    const TargetScaler& s = stats_of(stats, inner.series_id);
    ForecastPredictionDetail out = detail_header(inner, model);
    // The base mean gets the full affine inverse. The correction is an offset and the variance a
    // squared spread, so they get only the scale and the scale squared; for example, scale 2 turns
    // a variance of 0.25 into 1.
    if (inner.base_mean) out.base_mean = s.scale * *inner.base_mean + s.mean;
    if (inner.spatial_correction) out.spatial_correction = s.scale * *inner.spatial_correction;
    if (inner.kriging_variance) out.kriging_variance = *inner.kriging_variance * s.scale * s.scale;
    out.component_decomposition = transform_record(inner.component_decomposition, kScalerName);
    // Keeps the inner model name and metadata next to the transform name.
    out.metadata = json::Value::sorted({{"target_transform", std::string(kScalerName)},
                                        {"inner_model", inner.model},
                                        {"inner_metadata", or_null(inner.metadata)}});
    return out;
}

ForecastPrediction log1p_inverse_prediction(const ForecastPrediction& inner, std::string_view model) {
    ForecastPrediction out = inner;
    out.model = std::string(model);
    // Only the mean is inverted; the other fields are copied from the inner prediction.
    out.mean = clamped_expm1(inner.mean);
    return out;
}

ForecastIntervalPrediction log1p_inverse_interval(const ForecastIntervalPrediction& inner,
                                                  std::string_view model) {
    ForecastIntervalPrediction out = inner;
    out.model = std::string(model);
    out.lower = clamped_expm1(inner.lower);
    out.upper = clamped_expm1(inner.upper);
    return out;
}

ForecastPredictionDetail log1p_inverse_detail(const ForecastPredictionDetail& inner, std::string_view model) {
    ForecastPredictionDetail out = detail_header(inner, model);
    // The correction is an offset in log space, so it maps to the difference of the inverted sum
    // and the inverted base. For example, b = log1p(1) and b + c = log1p(3) give a base of 1 and a
    // correction of 2. This matches base plus correction in the original space as long as neither
    // value is clamped.
    if (inner.base_mean) {
        const double b = *inner.base_mean;
        out.base_mean = clamped_expm1(b);
        if (inner.spatial_correction)
            out.spatial_correction = clamped_expm1(b + *inner.spatial_correction) - clamped_expm1(b);
    } else if (inner.spatial_correction) {
        // expm1 is nonlinear, so a correction cannot be mapped back without the base it was added
        // to.
        raise_invalid_input("cannot invert log1p spatial correction without base_mean for series " +
                            inner.series_id + " at " + timestamp_display_text(inner.timestamp));
    }
    out.component_decomposition = transform_record(inner.component_decomposition, kLog1pName);
    // The kriging variance has no inverse under expm1, so it is left off the detail and kept
    // unmapped in the metadata.
    out.metadata = json::Value::sorted(
        {{"target_transform", std::string(kLog1pName)},
         {"inner_model", inner.model},
         {"inner_kriging_variance",
          inner.kriging_variance ? json::Value::f64(*inner.kriging_variance) : json::Value()},
         {"inner_metadata", or_null(inner.metadata)}});
    return out;
}

// ---- the scaler

ScaledFrame local_standard_scale(const ForecastFrame& frame, double min_scale) {
    // Standardizes each series to zero mean and unit spread, flooring the spread at min_scale, and
    // returns the scaled frame with the per-series stats.
    ScaledFrame out;
    std::vector<ForecastRow> rows;
    rows.reserve(frame.rows.size());
    // Rows are pushed group by group, so the output rows follow the series grouping rather than
    // the input row order.
    for (auto& [series_id, history] : group_rows_by_series(frame.rows)) {
        if (history.empty())
            raise_invalid_input("local standard scaler requires at least one row per series");
        // Uses the population deviation, dividing by n. For example, targets 2, 4 and 6 give mean
        // 4, squares 8 and deviation sqrt(8/3) ≈ 1.633.
        const double n = static_cast<double>(history.size());
        double sum = 0.0;
        for (const ForecastRow& row : history)
            sum += row.target;
        const double mean = sum / n;
        double squares = 0.0;
        for (const ForecastRow& row : history)
            squares += (row.target - mean) * (row.target - mean);
        const double deviation = std::sqrt(squares / n);
        // A NaN deviation fails the comparison and takes the floor too.
        const double scale = deviation > min_scale ? deviation : min_scale;
        // An infinite or overflowing target makes the mean or the scale non-finite, and the whole
        // fit fails instead of storing those stats.
        if (!std::isfinite(mean) || !std::isfinite(scale))
            raise_invalid_input("local standard scaler produced non-finite stats");
        for (std::size_t k = 0; k < history.size(); ++k) {
            check_interrupt_at_row(k);
            history[k].target = (history[k].target - mean) / scale;
            rows.push_back(std::move(history[k]));
        }
        // Stats are recorded once per series, after all of that series' rows are scaled.
        out.stats.emplace_hint(out.stats.end(), series_id, TargetScaler{mean, scale});
    }
    out.frame = rebuilt_frame(std::move(rows), frame);
    return out;
}

ForecastFrame LocalStandardScaler::fit_transform(const ForecastFrame& frame) {
    // Stores the stats on the scaler so that later inverses can use them, then hands back the
    // scaled frame.
    ScaledFrame scaled = local_standard_scale(frame, min_scale);
    stats = std::move(scaled.stats);
    return std::move(scaled.frame);
}

LocalStandardScalerForecaster::LocalStandardScalerForecaster(std::unique_ptr<Forecaster> inner,
                                                             std::string kind, double min_scale)
    : inner_(std::move(inner)), kind_(std::move(kind)), scaler_{min_scale, {}} {}

// Input validation runs before any scaling work is done.
void LocalStandardScalerForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kind_);
    ScaledFrame scaled = local_standard_scale(frame, scaler_.min_scale);
    // The inner model is fitted before the stats are stored, so a failing inner fit leaves the
    // previous stats in place.
    inner_->fit(scaled.frame);
    scaler_.stats = std::move(scaled.stats);
}

ForecastResult LocalStandardScalerForecaster::predict(std::uint64_t horizon) const {
    // The inverse kernels read the stats from the last successful fit.
    const ForecastResult inner = inner_->predict(horizon);
    const ScaleStats& stats = scaler_.stats;
    return map_result(
        inner, [&](const ForecastPrediction& p) { return scaler_inverse_prediction(p, stats, kind_); },
        [&](const ForecastIntervalPrediction& i) { return scaler_inverse_interval(i, stats, kind_); },
        [&](const ForecastPredictionDetail& d) { return scaler_inverse_detail(d, stats, kind_); });
}

// Stats are written as an object keyed by series id, next to the floor and the series count.
json::Value LocalStandardScalerForecaster::metadata() const {
    json::Value::Object stats;
    stats.reserve(scaler_.stats.size());
    for (const auto& [series_id, s] : scaler_.stats)
        stats.emplace_back(series_id, s.to_json_value());
    json::Value transform = json::Value::sorted({{"min_scale", json::Value::f64(scaler_.min_scale)},
                                                 {"series_count", json::Value::u64(scaler_.stats.size())},
                                                 {"stats", json::Value::sorted(std::move(stats))},
                                                 {"transform", std::string(kScalerName)}});
    return json::Value::sorted(
        {{"inner", inner_->metadata()}, {"model", kind_}, {"target_transform", std::move(transform)}});
}

// ---- log1p

Log1pTargetForecaster::Log1pTargetForecaster(std::unique_ptr<Forecaster> inner, std::string kind)
    : inner_(std::move(inner)), kind_(std::move(kind)) {}

// Every row is transformed before the inner fit, so one negative target aborts the whole fit and
// the inner forecaster is never fitted.
void Log1pTargetForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kind_);
    std::vector<ForecastRow> rows;
    rows.reserve(frame.rows.size());
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        rows.push_back(log1p_transform_row(frame.rows[k]));
    }
    inner_->fit(rebuilt_frame(std::move(rows), frame));
}

ForecastResult Log1pTargetForecaster::predict(std::uint64_t horizon) const {
    const ForecastResult inner = inner_->predict(horizon);
    return map_result(
        inner, [&](const ForecastPrediction& p) { return log1p_inverse_prediction(p, kind_); },
        [&](const ForecastIntervalPrediction& i) { return log1p_inverse_interval(i, kind_); },
        [&](const ForecastPredictionDetail& d) { return log1p_inverse_detail(d, kind_); });
}

// Names the inverse in the metadata, because predictions are clamped and do not exactly invert
// log1p.
json::Value Log1pTargetForecaster::metadata() const {
    return json::Value::sorted(
        {{"inner", inner_->metadata()},
         {"model", kind_},
         {"target_transform", json::Value::sorted({{"inverse", "expm1_clamped_nonnegative"},
                                                   {"transform", std::string(kLog1pName)}})}});
}

} // namespace zandrel::core
