// Metadata, quantiles, components and history components of the piecewise-linear seasonal model. A loaded
// state is read as written: a series the history names but the state lacks, or coefficients shorter than the
// design, fail with a message that names them.
#include "core/forecasting/piecewise/piecewise_documents.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/local/local_kernels.h"
#include "core/forecasting/piecewise/piecewise_fit.h"
#include "core/forecasting/piecewise/piecewise_forecast.h"
#include "core/forecasting/piecewise/piecewise_intervals.h"
#include "core/forecasting/piecewise/series_tasks.h"
#include "json/writer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zandrel::core {
namespace {

using json::Value;

// Bytes a record takes as a value tree, with room: the size check that refuses a document before any work.
constexpr std::size_t kRecordBytes = 512;

// Maps each of the three growth kinds to its lowercase name; any other value of the enum falls
// through the switch to the "linear" return below.
const char* growth_text(Growth g) {
    switch (g) {
    case Growth::Linear:
        return "linear";
    case Growth::Flat:
        return "flat";
    case Growth::Logistic:
        return "logistic";
    }
    return "linear";
}

// Only Multiplicative is named as such; every other mode is written as "additive".
const char* mode_text(ComponentMode m) {
    return m == ComponentMode::Multiplicative ? "multiplicative" : "additive";
}

// An absent mode becomes a default-constructed Value rather than a string, so readers can tell
// "not set" from "additive".
Value optional_mode(const std::optional<ComponentMode>& m) {
    return m ? Value(mode_text(*m)) : Value();
}

// An absent number becomes a default-constructed Value; a present one is written as a 64-bit
// float.
Value optional_number(const std::optional<double>& v) {
    return v ? Value::f64(*v) : Value();
}

// An absent text becomes a default-constructed Value; a present one is written as the string
// itself.
Value optional_text(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value();
}

// Writes each double as an f64 element and keeps the input order; an empty vector gives an empty
// array.
Value numbers(const std::vector<double>& values) {
    Value::Array out;
    out.reserve(values.size());
    for (double v : values)
        out.push_back(Value::f64(v));
    return out;
}

// Writes one f64 member per map entry; Value::sorted then fixes the key order of the object.
Value number_map(const std::map<std::string, double>& map) {
    Value::Object out;
    for (const auto& [name, v] : map)
        out.emplace_back(name, Value::f64(v));
    return Value::sorted(std::move(out));
}

// Writes each regressor name with its vector of future values as an array, keys sorted.
Value future_map(const FutureRegressorMap& map) {
    Value::Object out;
    for (const auto& [name, values] : map)
        out.emplace_back(name, numbers(values));
    return Value::sorted(std::move(out));
}

// Step keys are turned into decimal text with std::to_string before Value::sorted, so the final
// order comes from sorting those texts, not from the map's numeric order.
Value adjustment_map(const TrendAdjustmentMap& map) {
    Value::Object out;
    for (const auto& [step, v] : map)
        out.emplace_back(std::to_string(step), Value::f64(v));
    return Value::sorted(std::move(out));
}

// Applies `inner` to each series' value and keys the result by series id, sorted; metadata uses it
// with future_map and adjustment_map.
template <class Inner, class F> Value by_series(const std::map<std::string, Inner>& map, F&& inner) {
    Value::Object out;
    for (const auto& [id, v] : map)
        out.emplace_back(id, inner(v));
    return Value::sorted(std::move(out));
}

// sqrt(S / N) over every stored residual, series in id order; 0 when there are none.
double residual_rmse(const FittedPiecewiseLinearSeasonalState& fitted) {
    // Example: residuals {1, -1} in one series and {2} in another give squares 6 and count 3, so
    // the result is sqrt(2), about 1.414.
    double squares = 0.0;
    std::size_t count = 0;
    for (const auto& [id, series] : fitted.series) {
        for (double r : series.residuals)
            squares += r * r;
        count += series.residuals.size();
    }
    return count == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(count));
}

// Builds a string array in the given order; used for the "columns" member of each document.
Value text_list(std::initializer_list<const char*> names) {
    Value::Array out;
    for (const char* name : names)
        out.emplace_back(name);
    return out;
}

// The document: `members` in key order, then "records" (which sorts after every other key) holding the
// records already written as text, each part a comma-separated run (empty parts add nothing).
std::string write_document(Value::Object members, const std::vector<std::string>& records,
                           std::string_view what) {
    // The head is the compact text of the sorted members; its final character is the closing
    // brace, which the append below drops so "records" can be spliced in before the object is
    // closed again.
    try {
        const std::string head = json::to_text(Value::sorted(std::move(members)), json::Layout::Compact);
        // The 16 spare bytes cover the ",\"records\":[" prefix and the closing "]}"; each part
        // gets one more byte for its separating comma.
        std::size_t total = head.size() + 16;
        for (const std::string& part : records)
            total += part.size() + 1;
        std::string out;
        out.reserve(total);
        out.append(head, 0, head.size() - 1);
        out += ",\"records\":[";
        bool first = true;
        for (const std::string& part : records) {
            // A series that produced no records writes an empty part; skipping it keeps a stray
            // comma out of the array.
            if (part.empty()) continue;
            if (!first) out += ',';
            out += part;
            first = false;
        }
        out += "]}";
        return out;
    } catch (const zandrel::Error& e) {
        raise_invalid_input("failed to serialize piecewise linear seasonal " + std::string(what) + ": " +
                            e.what());
    }
}

// The fitted series in id order, for tasks indexed by position.
std::vector<const std::pair<const std::string, FittedPiecewiseLinearSeasonalSeries>*>
series_order(const FittedPiecewiseLinearSeasonalState& fitted) {
    // The pointers point into fitted.series and stay valid only while that map is unchanged;
    // position i here is the index passed to each series task.
    std::vector<const std::pair<const std::string, FittedPiecewiseLinearSeasonalSeries>*> out;
    out.reserve(fitted.series.size());
    for (const auto& entry : fitted.series)
        out.push_back(&entry);
    return out;
}

// Refuses a document of series x steps x per-step records that cannot be held.
void check_document_size(std::size_t series, std::uint64_t horizon, std::size_t per_step) {
    // Example: 1000 series, a horizon of 1000000 and 5 levels give 5000000000 records; the
    // products are overflow-checked first, then the record count and kRecordBytes per record are
    // checked as allocation sizes.
    unsigned long long records = 0;
    if (__builtin_mul_overflow(static_cast<unsigned long long>(series), horizon, &records) ||
        __builtin_mul_overflow(records, static_cast<unsigned long long>(per_step), &records))
        throw AllocationError("cannot allocate the records of " + std::to_string(horizon) +
                              " forecast steps");
    checked_allocation_bytes(checked_allocation_count<Value>(records), kRecordBytes);
}

// One task per series, each giving its records and writing them as one comma-separated text.
template <class F> std::vector<std::string> written_records(std::size_t count, F&& rows) {
    // Each task writes only parts[i], so tasks need no shared lock, and the parts come out in
    // series order whatever order the tasks finish in.
    std::vector<std::string> parts(count);
    run_series_tasks(count, [&](std::size_t i) {
        const std::vector<Value> records = rows(i);
        json::Writer w(json::Layout::Compact);
        w.begin_array();
        for (const Value& record : records)
            json::write_value(w, record);
        w.end_array();
        std::string text = w.take();
        // The writer gives "[a,b]" and the two erasures leave "a,b"; an empty array "[]" leaves an
        // empty string, which write_document skips.
        text.pop_back(); // the elements without their brackets
        text.erase(0, 1);
        parts[i] = std::move(text);
    });
    return parts;
}

std::vector<Value> series_quantile_rows(const std::string& id,
                                        const FittedPiecewiseLinearSeasonalSeries& series,
                                        Frequency frequency, std::uint64_t horizon,
                                        const std::vector<double>& levels,
                                        const PiecewiseLinearSeasonalConfig& config) {
    // The residual spread is computed once per series and reused for every step and level.
    const double spread = piecewise_residual_spread(series);
    std::vector<Value> out;
    // One record per step and level, so horizon times the level count entries are reserved.
    out.reserve(static_cast<std::size_t>(horizon) * levels.size());
    const std::uint64_t step_work = piecewise_step_work(series, config);
    // Each step charges its estimated work to the budget before any computation for that step.
    InterruptBudget budget;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        budget.spend(step_work);
        // Step h is placed h frequency steps after the series' last timestamp and carries h as its
        // 1-based future step.
        const PiecewiseStep step =
            piecewise_step_at(series, id, advance_timestamp(series.last_timestamp, frequency, h), h);
        // The bounds come from a future context built with a trend scale of 1.0, since cap and
        // floor do not depend on the trend.
        const LogisticBounds bounds = logistic_cap_floor(piecewise_future_context(step, config, 1.0));
        const PiecewiseStepPrediction p = predict_piecewise_step(step, bounds, config);
        // All levels of one step are appended together, so the records are grouped by step and
        // then by level.
        std::vector<Value> rows = piecewise_quantile_predictions(
            piecewise_interval_inputs(step, p, bounds, spread, config), levels, config);
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return out;
}

std::vector<Value> series_component_rows(const std::string& id,
                                         const FittedPiecewiseLinearSeasonalSeries& series,
                                         const FittedPiecewiseLinearSeasonalState& fitted,
                                         std::uint64_t horizon, const PiecewiseLinearSeasonalConfig& config) {
    // Component rows start from the series' anchor timestamp when the state has one, otherwise
    // from its last timestamp; quantile rows always use the last timestamp.
    const auto anchor = fitted.anchor_timestamp_by_series.find(id);
    const Timestamp base =
        anchor == fitted.anchor_timestamp_by_series.end() ? series.last_timestamp : anchor->second;
    std::vector<Value> out;
    out.reserve(static_cast<std::size_t>(horizon));
    const std::uint64_t step_work = piecewise_step_work(series, config);
    InterruptBudget budget;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        budget.spend(step_work);
        const PiecewiseStep step =
            piecewise_step_at(series, id, advance_timestamp(base, fitted.frame.frequency, h), h);
        out.push_back(piecewise_component_record(step, config));
    }
    return out;
}

// `value` minus the previous one, or NaN (null) when there is no finite previous value.
double movement(double value, double previous) {
    // The first row of a series has a NaN previous value, so its movement is NaN.
    return std::isfinite(previous) ? value - previous : std::nan("");
}

} // namespace

// Each event becomes an object with sorted keys; its timestamp is written with
// kernel_timestamp_text.
Value::Array event_rows(const std::vector<PiecewiseLinearEvent>& events) {
    Value::Array out;
    out.reserve(events.size());
    for (const PiecewiseLinearEvent& e : events)
        out.push_back(Value::sorted({{"name", Value(e.name)},
                                     {"timestamp", Value(kernel_timestamp_text(e.timestamp))},
                                     {"lower_window", Value::i64(e.lower_window)},
                                     {"upper_window", Value::i64(e.upper_window)}}));
    return out;
}

// Unset optional fields of a custom seasonality (mode, condition, L2 penalty) are written as
// default Values, not dropped.
Value::Array custom_seasonality_rows(const std::vector<PiecewiseLinearSeasonality>& seasonalities) {
    Value::Array out;
    out.reserve(seasonalities.size());
    for (const PiecewiseLinearSeasonality& s : seasonalities)
        out.push_back(Value::sorted({{"name", Value(s.name)},
                                     {"period_days", Value::f64(s.period_days)},
                                     {"fourier_order", Value::u64(s.fourier_order)},
                                     {"mode", optional_mode(s.mode)},
                                     {"condition_name", optional_text(s.condition_name)},
                                     {"l2_regularization", optional_number(s.l2_regularization)}}));
    return out;
}

// Keeps the configured order of the changepoint timestamps; each is written with
// kernel_timestamp_text.
Value::Array changepoint_timestamp_texts(const std::vector<Timestamp>& timestamps) {
    Value::Array out;
    out.reserve(timestamps.size());
    for (const Timestamp t : timestamps)
        out.emplace_back(kernel_timestamp_text(t));
    return out;
}

// The entries are left unsorted here; metadata wraps the result in Value::sorted.
Value::Object regressor_mode_entries(const std::map<std::string, ComponentMode>& modes) {
    Value::Object out;
    out.reserve(modes.size());
    for (const auto& [name, mode] : modes)
        out.emplace_back(name, Value(mode_text(mode)));
    return out;
}

// Writes the configuration as one object with sorted keys; "residual_rmse" is filled only after a
// fit and is a default Value before it.
json::Value PiecewiseLinearSeasonalForecaster::metadata() const {
    const PiecewiseLinearSeasonalConfig& c = config;
    Value::Object monotonic;
    // Each monotonic constraint is written as a signed integer under its regressor name, sorted
    // below.
    for (const auto& [name, sign] : c.extra_regressor_monotonic_constraints)
        monotonic.emplace_back(name, Value::i64(sign));
    Value::Array regressors;
    for (const std::string& name : c.extra_regressors)
        regressors.emplace_back(name);
    return Value::sorted({
        {"model", Value(std::string(kPiecewiseModelName))},
        {"growth", Value(growth_text(c.growth))},
        {"component_mode", Value(mode_text(c.component_mode))},
        {"fit_loss", Value(c.fit_loss == FitLoss::Huber ? "huber" : "squared")},
        {"huber_delta", Value::f64(c.huber_delta)},
        {"irls_iterations", Value::u64(c.irls_iterations)},
        {"changepoints", Value::u64(c.changepoints)},
        {"changepoint_range", Value::f64(c.changepoint_range)},
        {"changepoint_timestamps", changepoint_timestamp_texts(c.changepoint_timestamps)},
        {"yearly_fourier_order", Value::u64(c.yearly_fourier_order)},
        {"weekly_fourier_order", Value::u64(c.weekly_fourier_order)},
        {"daily_fourier_order", Value::u64(c.daily_fourier_order)},
        {"auto_yearly_seasonality", Value(c.auto_yearly_seasonality)},
        {"auto_weekly_seasonality", Value(c.auto_weekly_seasonality)},
        {"auto_daily_seasonality", Value(c.auto_daily_seasonality)},
        {"custom_seasonalities", custom_seasonality_rows(c.custom_seasonalities)},
        {"changepoint_l2_regularization", Value::f64(c.changepoint_l2_regularization)},
        {"changepoint_l1_regularization", Value::f64(c.changepoint_l1_regularization)},
        {"seasonality_l2_regularization", Value::f64(c.seasonality_l2_regularization)},
        {"yearly_l2_regularization", optional_number(c.yearly_l2_regularization)},
        {"weekly_l2_regularization", optional_number(c.weekly_l2_regularization)},
        {"daily_l2_regularization", optional_number(c.daily_l2_regularization)},
        {"event_l2_regularization", Value::f64(c.event_l2_regularization)},
        {"regressor_l2_regularization", Value::f64(c.regressor_l2_regularization)},
        {"event_l2_regularization_by_name", number_map(c.event_l2_regularization_by_name)},
        {"regressor_l2_regularization_by_name", number_map(c.regressor_l2_regularization_by_name)},
        {"events", event_rows(c.events)},
        {"event_mode", optional_mode(c.event_mode)},
        {"extra_regressors", std::move(regressors)},
        {"regressor_modes", Value::sorted(regressor_mode_entries(c.regressor_modes))},
        {"extra_regressor_monotonic_constraints", Value::sorted(std::move(monotonic))},
        {"regressor_standardization",
         Value(c.regressor_standardization == RegressorStandardization::Auto ? "auto" : "none")},
        {"future_regressors", future_map(c.future_regressors)},
        {"future_regressors_by_series", by_series(c.future_regressors_by_series, future_map)},
        {"trend_adjustments", adjustment_map(c.trend_adjustments)},
        {"trend_adjustments_by_series", by_series(c.trend_adjustments_by_series, adjustment_map)},
        {"residual_shock_window", Value::u64(c.residual_shock_window)},
        {"residual_shock_scale", Value::f64(c.residual_shock_scale)},
        {"residual_shock_decay", Value::f64(c.residual_shock_decay)},
        {"interval_levels", numbers(c.interval_levels)},
        {"quantile_levels", numbers(c.quantile_levels)},
        {"uncertainty_samples", Value::u64(c.uncertainty_samples)},
        {"trend_uncertainty_policy",
         Value(c.trend_uncertainty_policy == UncertaintyDistribution::Normal ? "normal" : "laplace")},
        {"trend_uncertainty_scale", Value::f64(c.trend_uncertainty_scale)},
        {"coefficient_uncertainty_scale", Value::f64(c.coefficient_uncertainty_scale)},
        {"uncertainty_seed", Value::u64(c.uncertainty_seed)},
        {"cap", optional_number(c.cap)},
        {"floor", Value::f64(c.floor)},
        {"cap_regressor", optional_text(c.cap_regressor)},
        {"floor_regressor", optional_text(c.floor_regressor)},
        {"residual_rmse", fitted ? Value::f64(residual_rmse(*fitted)) : Value()},
    });
}

std::vector<Value> piecewise_history_components(const FittedPiecewiseLinearSeasonalState& fitted,
                                                const PiecewiseLinearSeasonalConfig& config,
                                                std::string_view series_id,
                                                std::span<const ForecastRow> rows) {
    // A series id absent from the fitted state fails here with its name before any row is
    // processed.
    const std::string id(series_id);
    const auto found = fitted.series.find(id);
    if (found == fitted.series.end())
        raise_invalid_input("missing fitted piecewise linear seasonal state for series " + id);
    const FittedPiecewiseLinearSeasonalSeries& series = found->second;
    const std::vector<double>& c = series.coefficients;
    const bool logistic = config.growth == Growth::Logistic;
    const char* scale_name = logistic ? "logistic_linear_predictor" : "prediction";
    // One design row sized from the configuration and this series' changepoint count, reused and
    // overwritten for every row.
    std::vector<double> x(
        checked_allocation_count<double>(piecewise_feature_count(config, series.changepoints.size())), 0.0);
    // The linear predictor sums only over the columns that both the row and the coefficients have.
    const std::size_t used = std::min(x.size(), c.size());

    std::vector<Value> out;
    out.reserve(rows.size());
    // Both previous values start as NaN, so the first record's movements are NaN.
    double previous_trend = std::nan(""), previous_fitted = std::nan("");
    const std::uint64_t row_work = piecewise_step_work(series, config);
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(row_work);
        const ForecastRow& row = rows[i];
        const double t = piecewise_elapsed_days(series.start_timestamp, row.timestamp);
        // The context is rebuilt per row with no future step and no Fourier table, so each row's
        // covariates come from the row itself and its Fourier terms are computed directly.
        PiecewiseRowContext context;
        context.changepoints = series.changepoints;
        context.config = &config;
        context.series_id = series_id;
        context.training_covariates = &row.covariates;
        context.regressor_stats = &series.regressor_stats;
        context.timestamp = row.timestamp;
        // Bounds come first because the trend scale below maps the trend through the logistic with
        // them.
        const LogisticBounds bounds = logistic_cap_floor(context);
        // Logistic growth cannot be evaluated without a cap, whether configured or from
        // cap_regressor.
        if (logistic && !bounds.cap)
            raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
        const double trend_linear = piecewise_linear_trend(t, series, config.growth);
        // The trend scale must be stored in the context before the row is built, since the row
        // build reads it.
        context.trend_scale = piecewise_trend_scale(t, config, series.changepoints, c, bounds);
        build_piecewise_design_row(t, context, x);
        // The sum starts from negative zero, as piecewise_linear_predictor does.
        double eta = -0.0;
        for (std::size_t j = 0; j < used; ++j)
            eta += x[j] * c[j];
        // Trend and fit use the same cap and floor; for example cap 10, floor 0 and a linear value
        // of 0 give 5.
        const double trend =
            logistic ? logistic_response(trend_linear, *bounds.cap, bounds.floor) : trend_linear;
        const double fitted_value = logistic ? logistic_response(eta, *bounds.cap, bounds.floor) : eta;
        Value components = decompose_piecewise_components(x, c, series.changepoints.size(), config);
        // History rows get no trend adjustment: adjusted_trend equals trend, the multiplier is 1
        // and the adjustment 0.
        out.push_back(Value::sorted({
            {"series_id", Value(id)},
            {"timestamp", Value(kernel_timestamp_text(row.timestamp))},
            {"index", Value::u64(i)},
            {"actual", Value::f64(row.target)},
            {"fitted", Value::f64(fitted_value)},
            {"residual", Value::f64(row.target - fitted_value)},
            {"trend", Value::f64(trend)},
            {"adjusted_trend", Value::f64(trend)},
            {"trend_adjustment_multiplier", Value::f64(1.0)},
            {"trend_adjustment", Value::f64(0.0)},
            {"trend_movement", Value::f64(movement(trend, previous_trend))},
            {"fitted_movement", Value::f64(movement(fitted_value, previous_fitted))},
            {"linear_predictor", Value::f64(eta)},
            {"trend_linear", Value::f64(trend_linear)},
            {"component_scale", Value(scale_name)},
            {"components", std::move(components)},
        }));
        // The previous values are updated only after the record is written, so each movement is
        // against the row before it.
        previous_trend = trend;
        previous_fitted = fitted_value;
    }
    return out;
}

std::string piecewise_quantiles_json(const PiecewiseLinearSeasonalConfig& config,
                                     const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                     std::uint64_t horizon,
                                     const std::optional<std::vector<double>>& levels) {
    // The horizon is checked before the levels and before the fitted state, so a zero horizon
    // fails first.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    // Levels passed by the caller replace the configured quantile levels entirely.
    const std::vector<double> chosen = levels ? *levels : config.quantile_levels;
    validate_quantile_levels(chosen);
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    std::vector<std::string> records;
    // With no levels the size check and the tasks are skipped and the document has an empty
    // "records" array.
    if (!chosen.empty()) {
        // One record per series, step and level, so the per-step count is the number of levels.
        check_document_size(fitted->series.size(), horizon, chosen.size());
        const Frequency frequency = fitted->frame.frequency;
        const auto order = series_order(*fitted);
        records = written_records(order.size(), [&](std::size_t i) {
            return series_quantile_rows(order[i]->first, order[i]->second, frequency, horizon, chosen,
                                        config);
        });
    }
    return write_document(
        {
            {"columns", text_list({"series_id", "timestamp", "horizon", "quantile", "prediction", "mean"})},
            {"model", Value(std::string(kPiecewiseModelName))},
            {"quantile_levels", numbers(chosen)},
        },
        records, "quantiles");
}

// Requires a positive horizon and a fitted state, then writes one component record per series and
// step, series in id order.
std::string piecewise_components_json(const PiecewiseLinearSeasonalConfig& config,
                                      const std::optional<FittedPiecewiseLinearSeasonalState>& fitted,
                                      std::uint64_t horizon) {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    // Component documents hold one record per series and step.
    check_document_size(fitted->series.size(), horizon, 1);
    const auto order = series_order(*fitted);
    const std::vector<std::string> records = written_records(order.size(), [&](std::size_t i) {
        return series_component_rows(order[i]->first, order[i]->second, *fitted, horizon, config);
    });
    return write_document(
        {
            {"columns", text_list({"series_id", "timestamp", "horizon", "prediction", "trend",
                                   "adjusted_trend", "trend_adjustment_multiplier", "trend_adjustment",
                                   "residual_shock", "linear_predictor", "components"})},
            {"model", Value(std::string(kPiecewiseModelName))},
        },
        records, "components");
}

// Builds the same per-series component rows as the components document but returns them as values,
// concatenated in series id order; it does not check the horizon or fit.
std::vector<Value> piecewise_component_records(const PiecewiseLinearSeasonalConfig& config,
                                               const FittedPiecewiseLinearSeasonalState& fitted,
                                               std::uint64_t horizon) {
    check_document_size(fitted.series.size(), horizon, 1);
    const auto order = series_order(fitted);
    std::vector<std::vector<Value>> parts(order.size());
    run_series_tasks(order.size(), [&](std::size_t i) {
        parts[i] = series_component_rows(order[i]->first, order[i]->second, fitted, horizon, config);
    });
    std::vector<Value> out;
    // Room for one record per series and step; each part is moved in whole.
    out.reserve(static_cast<std::size_t>(horizon) * order.size());
    for (std::vector<Value>& part : parts)
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    return out;
}

std::string
piecewise_history_components_json(const PiecewiseLinearSeasonalConfig& config,
                                  const std::optional<FittedPiecewiseLinearSeasonalState>& fitted) {
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    // The separate history frame is used when the state holds one; otherwise the training frame is
    // read.
    const ForecastFrame& frame = fitted->history_frame ? *fitted->history_frame : fitted->frame;
    // Refuses the document up front when one record per history row at kRecordBytes each cannot be
    // allocated.
    checked_allocation_bytes(frame.rows.size(), kRecordBytes);
    // `copies` is passed to piecewise_series_rows and stays alive in this scope while the tasks
    // read the groups it returned.
    std::map<std::string, std::vector<ForecastRow>> copies;
    const std::vector<PiecewiseSeriesRows> groups = piecewise_series_rows(frame.rows, copies);
    const std::vector<std::string> records = written_records(groups.size(), [&](std::size_t i) {
        return piecewise_history_components(*fitted, config, groups[i].series_id, groups[i].rows);
    });
    return write_document(
        {
            {"columns", text_list({"series_id", "timestamp", "index", "actual", "fitted", "residual", "trend",
                                   "adjusted_trend", "trend_adjustment_multiplier", "trend_adjustment",
                                   "trend_movement", "fitted_movement", "linear_predictor", "components"})},
            {"model", Value(std::string(kPiecewiseModelName))},
        },
        records, "history components");
}

// Forwards to the free function with this forecaster's configuration and fitted state.
std::string
PiecewiseLinearSeasonalForecaster::quantiles_json(std::uint64_t horizon,
                                                  const std::optional<std::vector<double>>& levels) const {
    return piecewise_quantiles_json(config, fitted, horizon, levels);
}

// Forwards to the free function with this forecaster's configuration and fitted state.
std::string PiecewiseLinearSeasonalForecaster::components_json(std::uint64_t horizon) const {
    return piecewise_components_json(config, fitted, horizon);
}

// Forwards to the free function with this forecaster's configuration and fitted state; it takes no
// horizon because it covers the stored history rows.
std::string PiecewiseLinearSeasonalForecaster::history_components_json() const {
    return piecewise_history_components_json(config, fitted);
}

} // namespace zandrel::core
