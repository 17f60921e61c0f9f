/*
 * Turns finished Kalman runs into compact JSON text. Scalar records such as diagnostics, final
 * states and single rows become key-sorted value trees. Each list member is streamed row by row
 * into one writer, charging a shared interrupt budget as it goes. The two public document
 * functions differ only in their step row, smoothed-state row and final-state object; both share
 * one member order in filter_document.
 */
#include "core/utilities/kalman_json.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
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

// interval_z is not part of the diagnostics; it comes from the caller so the document records the
// z used for the forecast bands.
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

// A list member of a document, its rows built and written one at a time.
template <class T, class Row>
void write_rows(json::Writer& w, std::string_view key, const std::vector<T>& items, Row row,
                InterruptBudget& budget) {
    // Each row is built as a small tree and written at once, so at most one row's tree exists at a
    // time however long the list is.
    w.key(key);
    w.begin_array();
    for (const T& item : items) {
        // Charges 64 units of the budget per row, against 8 per plain number in write_numbers, so
        // the object rows of every list weigh more toward the budget.
        budget.spend(64);
        json::write_value(w, row(item));
    }
    w.end_array();
}

void write_numbers(json::Writer& w, std::string_view key, const std::vector<double>& values,
                   InterruptBudget& budget) {
    w.key(key);
    w.begin_array();
    for (double v : values) {
        budget.spend(8);
        w.f64(v);
    }
    w.end_array();
}

void write_member(json::Writer& w, std::string_view key, const Value& value) {
    w.key(key);
    json::write_value(w, value);
}

// The document of either filter, its members in byte order of their keys as a sorted tree would write them.
template <class Run, class StepRow, class StateRow>
std::string filter_document(const Run& run, double interval_z, StepRow step_row, const Value& final_state,
                            StateRow state_row) {
    json::Writer w(json::Layout::Compact);
    // One budget is shared by all three lists, so the charges of estimates, forecasts and smoothed
    // states add up across the whole document.
    InterruptBudget budget;
    w.begin_object();
    write_member(w, "diagnostics", diagnostics_value(run.result.diagnostics, interval_z));
    write_rows(w, "estimates", run.result.estimates, step_row, budget);
    write_member(w, "final_state", final_state);
    write_numbers(w, "forecast", run.forecast, budget);
    write_rows(w, "forecast_distribution", run.forecast_distribution, kalman_forecast_row, budget);
    write_rows(w, "smoothed_states", run.result.smoothed_states, state_row, budget);
    w.end_object();
    return w.take();
}

} // namespace

// Nested rows [[p00, p01], [p10, p11]], keeping both off-diagonal entries as stored rather than
// assuming symmetry.
Value matrix2_to_json_value(const Covariance2& m) {
    return Value(Value::Array{Value(Value::Array{number(m.p00), number(m.p01)}),
                              Value(Value::Array{number(m.p10), number(m.p11)})});
}

// "fitted" repeats the prior level as the one-step-ahead prediction and "residual" repeats the
// innovation.
Value kalman_level_step_row(const LocalLevelKalmanStep& s) {
    return Value::sorted({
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
    });
}

// Same scheme as the level row, with the full prior and posterior covariances written as nested
// arrays beside their separate diagonal fields.
Value kalman_trend_step_row(const LocalLinearTrendKalmanStep& s) {
    return Value::sorted({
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
    });
}

Value kalman_level_smoothed_row(const LocalLevelKalmanState& s) {
    return Value::sorted({
        {"level", number(s.level)},
        {"step", count(s.step)},
        {"variance", number(s.variance)},
    });
}

Value kalman_trend_smoothed_row(const LocalLinearTrendKalmanState& s) {
    return Value::sorted({
        {"covariance", matrix2_to_json_value(s.covariance)},
        {"level", number(s.level)},
        {"step", count(s.step)},
        {"trend", number(s.trend)},
    });
}

Value kalman_forecast_row(const KalmanForecastStep& s) {
    return Value::sorted({
        {"lower", number(s.lower)},
        {"mean", number(s.mean)},
        {"step", count(s.step)},
        {"upper", number(s.upper)},
        {"variance", number(s.variance)},
    });
}

// The level run's final state is written as an object of level and variance; the trend run below
// adds trend and the whole covariance matrix.
std::string local_level_kalman_filter_json(const LocalLevelKalmanRun& run, double interval_z) {
    const LocalLevelFinalState& f = run.result.final_state;
    return filter_document(run, interval_z, kalman_level_step_row,
                           Value::sorted({{"level", number(f.level)}, {"variance", number(f.variance)}}),
                           kalman_level_smoothed_row);
}

std::string kalman_filter_json(const LocalLinearTrendKalmanRun& run, double interval_z) {
    const LocalLinearTrendFinalState& f = run.result.final_state;
    return filter_document(run, interval_z, kalman_trend_step_row,
                           Value::sorted({{"covariance", matrix2_to_json_value(f.covariance)},
                                          {"level", number(f.level)},
                                          {"trend", number(f.trend)}}),
                           kalman_trend_smoothed_row);
}

} // namespace zandrel::core
