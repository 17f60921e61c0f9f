// The reports of a fitted neural panel forecaster: the forecast and in-sample decompositions into trend,
// feature contributions and network parts, and the quantile forecasts. They recompute every piece from the
// stored state and change nothing.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/timestamp.h"
#include "neural/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "neural/forecasting/panel_lookup.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::neural {

namespace {

using json::Value;

// A member of a report row (its name, value and tree slot), roughly.
constexpr std::uint64_t kMemberBytes = 96;

struct FeatureContributions {
    double additive_total = 0.0;
    double multiplicative_total = 0.0;
    std::map<std::string, double> additive;
    std::map<std::string, double> multiplicative;
};

FeatureContributions step_feature_contributions(const NeuralPanelForecaster& state, const std::string& id,
                                                core::Timestamp timestamp, double trend, double scale,
                                                RowCovariates known, const core::CovariateMap* statics) {
    const std::vector<double>* local_values = find_in(state.local_feature_weight_values, id);
    const std::map<std::string, double>* local_weights = find_in(state.local_feature_weights, id);
    FeatureContributions out;
    for (std::size_t e = 0; e < state.future_feature_specs.size(); ++e) {
        const FutureFeatureSpec& spec = state.future_feature_specs[e];
        const double v = future_feature_value_at(spec, timestamp, known, statics,
                                                 state.config.custom_seasonality_conditions);
        const double w = feature_weight(state, e, spec, local_values, local_weights);
        if (spec.component_mode == NeuralPanelComponentMode::Multiplicative) {
            const double u = v * trend * w;
            out.multiplicative.insert_or_assign(spec.name, scale * u);
            out.multiplicative_total += u;
        } else {
            const double u = v * w;
            out.additive.insert_or_assign(spec.name, scale * u);
            out.additive_total += u;
        }
    }
    return out;
}

// One input row through a network on the configured backend; a network failure ends the report.
std::vector<double> network_row_output(const NeuralPanelForecaster& state, const MlpState& network,
                                       std::span<const double> input) {
    try {
        return mlp_forward_row(network, input, state.config.backend);
    } catch (const NeuralError& error) {
        core::raise_invalid_input(error.what());
    }
}

Value number(double v) {
    return Value::f64(v);
}

Value number_map(const std::map<std::string, double>& values) {
    Value::Object members;
    members.reserve(values.size());
    for (const auto& [name, v] : values)
        members.emplace_back(name, number(v));
    return Value(std::move(members)); // already in byte order
}

Value number_list(const std::vector<double>& values) {
    Value::Array items;
    items.reserve(values.size());
    for (double v : values)
        items.push_back(number(v));
    return Value(std::move(items));
}

// The members every row shares, scaled back to target units.
Value::Object decomposition(const FeatureContributions& f, double scale, double trend, double ar,
                            double lagged, const core::Timestamp timestamp,
                            const std::vector<double>& quantiles, double prediction) {
    Value::Object row;
    row.emplace_back("additive_total", number(f.additive_total * scale));
    row.emplace_back("ar_component", number(ar * scale));
    row.emplace_back("feature_contributions",
                     Value::sorted({{"additive", number_map(f.additive)},
                                    {"multiplicative", number_map(f.multiplicative)}}));
    row.emplace_back("lagged_regressor_component", number(lagged * scale));
    row.emplace_back("multiplicative_total", number(f.multiplicative_total * scale));
    row.emplace_back("prediction", number(prediction));
    row.emplace_back("quantiles", number_list(quantiles));
    row.emplace_back("timestamp", Value(core::forecast_datetime_text(timestamp)));
    row.emplace_back("trend", number(trend));
    return row;
}

Value report(const NeuralPanelForecaster& state, std::map<std::string, Value> series) {
    Value::Object members;
    members.reserve(series.size());
    for (auto& [id, rows] : series)
        members.emplace_back(id, std::move(rows));
    return Value::sorted(
        {{"quantile_levels", number_list(state.config.quantiles)}, {"series", Value(std::move(members))}});
}

std::vector<double> step_quantiles(const NeuralPanelForecaster& state, double prediction) {
    return quantile_values(state.config.quantiles, prediction, state.quantile_output_order,
                           state.quantile_residual_diffs, state.scaler->scale);
}

// The covariate network's input at row c: per lagged regressor in name order, the values of the rows
// before c within its lags, 0.0 where a row lacks the covariate.
std::vector<double> history_covariate_input(const NeuralPanelForecaster& state,
                                            const std::vector<core::ForecastRow>& rows,
                                            const core::CovariateMap* shared, std::size_t c) {
    std::vector<double> input;
    for (const auto& [name, lags] : state.config.lagged_regressors) {
        const std::size_t first = lags < c ? c - static_cast<std::size_t>(lags) : 0;
        for (std::size_t k = first; k < c; ++k) {
            const double* v = RowCovariates(shared, &rows[k].covariates).find(name);
            input.push_back(v == nullptr ? 0.0 : *v);
        }
    }
    return input;
}

double first_output(const NeuralPanelForecaster& state, const MlpState& network, std::span<const double> in) {
    const std::vector<double> out = network_row_output(state, network, in);
    return out.empty() ? 0.0 : out.front();
}

} // namespace

namespace {

// The steps of one series' forecast decomposition, each a sorted report row.
Value::Array forecast_component_steps(
    const NeuralPanelForecaster& state, const std::string& id, std::uint64_t horizon,
    const std::map<std::string, std::map<core::Timestamp, core::CovariateMap>>& index) {
    const NeuralPanelConfig& config = state.config;
    const StandardScaler& scaler = *state.scaler;
    const core::ForecastRow& origin = last_row(state, id);
    std::vector<double> ar_out, lagged_out;
    if (state.ar_net) {
        const std::vector<double>* tail = find_in(state.target_tails, id);
        if (tail == nullptr) core::raise_invalid_input("missing fitted target tail for series '" + id + "'");
        const std::size_t c = tail->size();
        const std::size_t e = c > config.n_lags ? c - config.n_lags : 0;
        std::vector<double> input;
        input.reserve(c - e);
        for (std::size_t j = e; j < c; ++j)
            input.push_back((*tail)[j] - state.trend_at(id, j + 1));
        ar_out = network_row_output(state, *state.ar_net, input);
    }
    if (state.covar_net) {
        const auto* stored = find_in(state.lagged_covariate_tails, id);
        if (stored == nullptr)
            core::raise_invalid_input("missing fitted lagged covariate tail for series '" + id + "'");
        lagged_out = network_row_output(state, *state.covar_net,
                                        lagged_covariate_input(config.lagged_regressors, *stored));
    }
    const auto* known_rows = find_in(index, id);
    const core::CovariateMap* statics = find_in(state.static_future_covariates, id);
    const std::uint64_t q = config.quantiles.size();
    Value::Array steps;
    InterruptBudget budget; // a step is a feature pass and a report row of some twenty members
    for (std::uint64_t h = 1; h <= horizon; ++h) {
        budget.spend(4096 + 256 * state.future_feature_specs.size());
        const core::Timestamp ts = core::advance_timestamp(origin.timestamp, *state.frequency, h);
        const core::CovariateMap* covariates = known_rows == nullptr ? nullptr : find_in(*known_rows, ts);
        const double trend = state.trend_at(id, h);
        const FeatureContributions f =
            step_feature_contributions(state, id, ts, trend, scaler.scale, covariates, statics);
        // Slot (h - 1) * Q carries step h's median; an index past the outputs (overflow included) is 0.
        const std::uint64_t k = (h - 1) * q;
        const bool exact = q == 0 || k / q == h - 1;
        const double ar = exact && k < ar_out.size() ? ar_out[k] : 0.0;
        const double lagged = exact && k < lagged_out.size() ? lagged_out[k] : 0.0;
        const double median = trend + f.additive_total + f.multiplicative_total + ar + lagged;
        const double prediction = scaler.inverse_transform(median);
        Value::Object row = decomposition(f, scaler.scale, scaler.inverse_transform(trend), ar, lagged, ts,
                                          step_quantiles(state, prediction), prediction);
        row.emplace_back("horizon", Value::u64(h));
        row.emplace_back("median_scaled", number(median));
        steps.push_back(Value::sorted(std::move(row)));
    }
    return steps;
}

// The rows of one series' in-sample decomposition, each a sorted report row.
Value::Array history_component_rows(const NeuralPanelForecaster& state, const std::string& id) {
    const NeuralPanelConfig& config = state.config;
    const StandardScaler& scaler = *state.scaler;
    const std::vector<core::ForecastRow>* rows = find_in(state.fitted_rows, id);
    if (rows == nullptr) core::raise_invalid_input("missing fitted rows for series '" + id + "'");
    const core::CovariateMap* statics = find_in(state.static_future_covariates, id);
    const core::CovariateMap* shared = find_in(state.series_covariates, id);
    const std::size_t n_lags = static_cast<std::size_t>(
        std::min<std::uint64_t>(config.n_lags, std::numeric_limits<std::size_t>::max()));
    Value::Array out;
    InterruptBudget budget; // a row is a feature pass, two network rows and a report row
    for (std::size_t c = 0; c < rows->size(); ++c) {
        budget.spend(4096 + 256 * state.future_feature_specs.size() + 64 * n_lags);
        const core::ForecastRow& row = (*rows)[c];
        const double trend = state.trend_at(id, c);
        const FeatureContributions f = step_feature_contributions(
            state, id, row.timestamp, trend, scaler.scale, {shared, &row.covariates}, statics);
        double ar = 0.0, lagged = 0.0;
        if (c >= n_lags) {
            if (state.ar_net) {
                std::vector<double> input;
                input.reserve(n_lags);
                for (std::size_t j = 0; j < n_lags; ++j)
                    input.push_back(scaler.transform((*rows)[c - n_lags + j].target) -
                                    state.trend_at(id, c - n_lags + j));
                ar = first_output(state, *state.ar_net, input);
            }
            if (state.covar_net)
                lagged =
                    first_output(state, *state.covar_net, history_covariate_input(state, *rows, shared, c));
        }
        const double fitted =
            scaler.inverse_transform(trend + f.additive_total + f.multiplicative_total + ar + lagged);
        Value::Object item = decomposition(f, scaler.scale, scaler.inverse_transform(trend), ar, lagged,
                                           row.timestamp, step_quantiles(state, fitted), fitted);
        item.emplace_back("actual", number(row.target));
        item.emplace_back("fitted", number(fitted));
        item.emplace_back("index", Value::u64(c));
        item.emplace_back("residual", number(row.target - fitted));
        item.emplace_back("series_id", Value(id));
        out.push_back(Value::sorted(std::move(item)));
    }
    return out;
}

// A report of every series' rows: as one tree, or, when the series come in byte order (so the tree's order
// is the order they are made in), written as each series is made. Freeing a tree of millions of rows takes
// seconds, even after Ctrl-C; written this way only one series' rows exist at a time.
template <class SeriesRows>
std::string series_report_text(const NeuralPanelForecaster& state, const SeriesRows& rows_of) {
    const std::vector<std::string>& ids = state.series_ids;
    if (!std::is_sorted(ids.begin(), ids.end()) ||
        std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        std::map<std::string, Value> series;
        for (const std::string& id : ids) {
            check_interrupt();
            series.insert_or_assign(id, Value(rows_of(id)));
        }
        return json::to_text(report(state, std::move(series)), json::Layout::Pretty);
    }
    json::Writer w(json::Layout::Pretty);
    w.begin_object();
    w.key("quantile_levels");
    json::write_value(w, number_list(state.config.quantiles));
    w.key("series");
    w.begin_object();
    for (const std::string& id : ids) {
        check_interrupt();
        const Value rows(rows_of(id));
        w.key(id);
        json::write_value(w, rows);
    }
    w.end_object();
    w.end_object();
    return w.take();
}

// The checks of a forecast decomposition, then the known future rows by series and timestamp.
std::map<std::string, std::map<core::Timestamp, core::CovariateMap>>
checked_component_index(const NeuralPanelForecaster& state, std::uint64_t horizon,
                        const KnownFutureCovariates* known) {
    if (horizon == 0) core::raise_invalid_input("forecast horizon must be positive");
    require_fitted(state);
    // some sixteen members a row, and two per feature
    check_forecast_size(state, horizon,
                        kMemberBytes * (16 + 2 * static_cast<std::uint64_t>(state.future_feature_specs.size())));
    if (known == nullptr) return {};
    return known_future_index(*known);
}

} // namespace

json::Value NeuralPanelForecaster::components(std::uint64_t horizon,
                                              const KnownFutureCovariates* known) const {
    const auto index = checked_component_index(*this, horizon, known);
    std::map<std::string, Value> series;
    for (const std::string& id : series_ids) {
        check_interrupt();
        series.insert_or_assign(id, Value(forecast_component_steps(*this, id, horizon, index)));
    }
    return report(*this, std::move(series));
}

std::string NeuralPanelForecaster::components_json(std::uint64_t horizon,
                                                   const KnownFutureCovariates* known) const {
    const auto index = checked_component_index(*this, horizon, known);
    return series_report_text(
        *this, [&](const std::string& id) { return forecast_component_steps(*this, id, horizon, index); });
}

std::string NeuralPanelForecaster::history_components_json() const {
    require_fitted(*this);
    return series_report_text(*this, [&](const std::string& id) { return history_component_rows(*this, id); });
}

std::string NeuralPanelForecaster::quantiles_json(std::uint64_t horizon) const {
    require_fitted(*this);
    check_forecast_size(*this, horizon, kMemberBytes * 8); // a step's list and its text, beside the values
    const NeuralPanelSteps steps = forecast_steps(*this, horizon, nullptr);
    // Written straight from the steps (in id order, as the tree would hold them): a tree of millions of
    // lists takes seconds to free, even after Ctrl-C.
    json::Writer w(json::Layout::Pretty);
    w.begin_object();
    w.key("quantile_levels");
    json::write_value(w, number_list(config.quantiles));
    w.key("series");
    w.begin_object();
    InterruptBudget budget;
    for (const auto& [id, values] : steps) {
        w.key(id);
        w.begin_array();
        for (const std::vector<double>& step : values) {
            budget.spend(64 + 32 * step.size());
            w.begin_array();
            for (const double v : step)
                w.f64(v);
            w.end_array();
        }
        w.end_array();
    }
    w.end_object();
    w.end_object();
    return w.take();
}

} // namespace zandrel::neural
