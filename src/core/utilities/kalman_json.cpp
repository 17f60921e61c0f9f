#include "core/utilities/kalman_json.h"

#include <cmath>

#include "json/writer.h"

namespace zandrel::core {

namespace {

using json::Value;

Value number(double v) {
    return Value::f64(v);
}
Value count(std::uint64_t v) {
    return Value::u64(v);
}

Value diagnostics_value(const KalmanDiagnostics& d, double interval_z) {
    return Value::sorted({
        {"aic", number(d.aic)},
        {"bic", number(d.bic)},
        {"fitted_count", count(d.fitted_count)},
        {"interval_z", number(interval_z)},
        {"log_likelihood", number(d.log_likelihood)},
        {"mae", number(d.mae)},
        {"max_abs_standardized_innovation", number(d.max_abs_standardized_innovation)},
        {"mean_standardized_innovation", number(d.mean_standardized_innovation)},
        {"mse", number(d.mse)},
        {"observation_count", count(d.observation_count)},
        {"rmse", number(d.rmse)},
    });
}

} // namespace

Value matrix2_to_json_value(const Covariance2& m) {
    return Value(Value::Array{Value(Value::Array{number(m.p00), number(m.p01)}),
                              Value(Value::Array{number(m.p10), number(m.p11)})});
}

Value f64_slice_to_json_value(std::span<const double> values) {
    Value::Array out;
    out.reserve(values.size());
    for (double v : values)
        out.push_back(number(v));
    return Value(std::move(out));
}

Value kalman_level_step_rows(std::span<const LocalLevelKalmanStep> steps) {
    Value::Array rows;
    rows.reserve(steps.size());
    for (const auto& s : steps)
        rows.push_back(Value::sorted({
            {"fitted", number(s.prior_level)},
            {"gain", number(s.gain)},
            {"innovation", number(s.innovation)},
            {"innovation_variance", number(s.innovation_variance)},
            {"level", number(s.level)},
            {"log_likelihood", number(s.log_likelihood)},
            {"observed", number(s.observed)},
            {"prior_level", number(s.prior_level)},
            {"prior_variance", number(s.prior_variance)},
            {"residual", number(s.innovation)},
            {"standardized_innovation", number(s.innovation / std::sqrt(s.innovation_variance))},
            {"step", count(s.step)},
            {"variance", number(s.variance)},
        }));
    return Value(std::move(rows));
}

Value kalman_trend_step_rows(std::span<const LocalLinearTrendKalmanStep> steps) {
    Value::Array rows;
    rows.reserve(steps.size());
    for (const auto& s : steps)
        rows.push_back(Value::sorted({
            {"covariance", matrix2_to_json_value(s.covariance)},
            {"fitted", number(s.prior_level)},
            {"innovation", number(s.innovation)},
            {"innovation_variance", number(s.innovation_variance)},
            {"level", number(s.level)},
            {"level_gain", number(s.level_gain)},
            {"level_variance", number(s.level_variance)},
            {"log_likelihood", number(s.log_likelihood)},
            {"observed", number(s.observed)},
            {"prior_covariance", matrix2_to_json_value(s.prior_covariance)},
            {"prior_level", number(s.prior_level)},
            {"prior_level_variance", number(s.prior_level_variance)},
            {"prior_trend", number(s.prior_trend)},
            {"prior_trend_variance", number(s.prior_trend_variance)},
            {"residual", number(s.innovation)},
            {"standardized_innovation", number(s.innovation / std::sqrt(s.innovation_variance))},
            {"step", count(s.step)},
            {"trend", number(s.trend)},
            {"trend_gain", number(s.trend_gain)},
            {"trend_variance", number(s.trend_variance)},
        }));
    return Value(std::move(rows));
}

Value kalman_level_smoothed_rows(std::span<const LocalLevelKalmanState> states) {
    Value::Array rows;
    rows.reserve(states.size());
    for (const auto& s : states)
        rows.push_back(Value::sorted({
            {"level", number(s.level)},
            {"step", count(s.step)},
            {"variance", number(s.variance)},
        }));
    return Value(std::move(rows));
}

Value kalman_trend_smoothed_rows(std::span<const LocalLinearTrendKalmanState> states) {
    Value::Array rows;
    rows.reserve(states.size());
    for (const auto& s : states)
        rows.push_back(Value::sorted({
            {"covariance", matrix2_to_json_value(s.covariance)},
            {"level", number(s.level)},
            {"step", count(s.step)},
            {"trend", number(s.trend)},
        }));
    return Value(std::move(rows));
}

Value kalman_forecast_rows(std::span<const KalmanForecastStep> steps) {
    Value::Array rows;
    rows.reserve(steps.size());
    for (const auto& s : steps)
        rows.push_back(Value::sorted({
            {"lower", number(s.lower)},
            {"mean", number(s.mean)},
            {"step", count(s.step)},
            {"upper", number(s.upper)},
            {"variance", number(s.variance)},
        }));
    return Value(std::move(rows));
}

std::string local_level_kalman_filter_json(const LocalLevelKalmanRun& run, double interval_z) {
    const auto& r = run.result;
    const Value document = Value::sorted({
        {"diagnostics", diagnostics_value(r.diagnostics, interval_z)},
        {"estimates", kalman_level_step_rows(r.estimates)},
        {"final_state", Value::sorted({{"level", number(r.final_state.level)},
                                       {"variance", number(r.final_state.variance)}})},
        {"forecast", f64_slice_to_json_value(run.forecast)},
        {"forecast_distribution", kalman_forecast_rows(run.forecast_distribution)},
        {"smoothed_states", kalman_level_smoothed_rows(r.smoothed_states)},
    });
    return json::to_text(document, json::Layout::Compact);
}

std::string kalman_filter_json(const LocalLinearTrendKalmanRun& run, double interval_z) {
    const auto& r = run.result;
    const Value document = Value::sorted({
        {"diagnostics", diagnostics_value(r.diagnostics, interval_z)},
        {"estimates", kalman_trend_step_rows(r.estimates)},
        {"final_state", Value::sorted({{"covariance", matrix2_to_json_value(r.final_state.covariance)},
                                       {"level", number(r.final_state.level)},
                                       {"trend", number(r.final_state.trend)}})},
        {"forecast", f64_slice_to_json_value(run.forecast)},
        {"forecast_distribution", kalman_forecast_rows(run.forecast_distribution)},
        {"smoothed_states", kalman_trend_smoothed_rows(r.smoothed_states)},
    });
    return json::to_text(document, json::Layout::Compact);
}

} // namespace zandrel::core
