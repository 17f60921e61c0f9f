// Forecasts of the neural panel forecaster: trend, weighted future features and the two networks' outputs,
// mapped back to target units and expanded into the configured quantiles.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "neural/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "neural/forecasting/panel_lookup.h"

namespace zandrel::neural {

namespace {

// Evaluates one network over its input rows in one batch and adds output slot h * Q into step h of the
// row's series.
void add_network_term(const MlpState& network, const std::vector<std::vector<double>>& inputs,
                      const std::vector<std::size_t>& positions, const NeuralPanelForecaster& state,
                      std::vector<std::vector<double>>& adjustments) {
    // With no series holding an input row, the network is never evaluated and every step keeps its
    // zero term.
    if (inputs.empty()) return;
    std::vector<std::vector<double>> outputs;
    // A NeuralError from the forward pass is raised again as invalid input with the same message.
    try {
        outputs = mlp_forward_rows(network, inputs, state.config.backend);
    } catch (const NeuralError& error) {
        core::raise_invalid_input(error.what());
    }
    const std::uint64_t q = state.config.quantiles.size();
    // Output row r belongs to series positions[r]. The bound on both sizes keeps a short output
    // list from indexing past either one.
    for (std::size_t r = 0; r < outputs.size() && r < positions.size(); ++r) {
        std::vector<double>& steps = adjustments[positions[r]];
        const std::vector<double>& o = outputs[r];
        for (std::size_t h = 0; h < steps.size(); ++h) {
            // Each step owns q consecutive output slots and only the first is read: with three
            // quantiles, step 2 reads slot 6. With no quantiles, every step reads slot 0.
            const std::uint64_t slot = h * q;
            if (q != 0 && slot / q != h) break; // the slot index overflowed: nothing further exists
            // Outputs narrower than the last step's slot leave the later steps unchanged.
            if (slot < o.size()) steps[h] += o[slot];
        }
    }
}

// One list of n_forecasts network terms per entry of series_ids.
std::vector<std::vector<double>> network_adjustments(const NeuralPanelForecaster& state) {
    // The row width and then the whole table are checked against what the machine can hold before
    // anything is allocated.
    const std::size_t width = checked_allocation_count<double>(state.config.n_forecasts);
    checked_allocation_count<double>(static_cast<unsigned long long>(width) * state.series_ids.size());
    // Rows start at zero, so a series without a stored tail, or a network that is absent, adds
    // nothing to the forecast.
    std::vector<std::vector<double>> adjustments(state.series_ids.size(), std::vector<double>(width, 0.0));
    InterruptBudget budget;
    if (state.ar_net) {
        std::vector<std::vector<double>> inputs;
        std::vector<std::size_t> positions;
        for (std::size_t s = 0; s < state.series_ids.size(); ++s) {
            // A lag's trend is a design row over the changepoints.
            budget.spend((state.config.n_lags + 1) * (state.trend.trend_changepoints.size() + 8));
            const std::string& id = state.series_ids[s];
            const std::vector<double>* tail = find_in(state.target_tails, id);
            if (tail == nullptr) continue;
            // Only the last n_lags stored values feed the network. A tail of 10 with n_lags 4
            // gives e = 6 and uses indices 6 to 9. A tail shorter than n_lags is used whole,
            // giving a shorter row.
            const std::size_t c = tail->size();
            const std::size_t e = c > state.config.n_lags ? c - state.config.n_lags : 0;
            // Each input value is a stored target minus the trend at its position, so the network
            // sees detrended lags.
            std::vector<double> row;
            row.reserve(c - e);
            // The stored index plus one is the trend position.
            for (std::size_t j = e; j < c; ++j)
                row.push_back((*tail)[j] - state.trend_at(id, j + 1));
            inputs.push_back(std::move(row));
            positions.push_back(s);
        }
        // All series go through the network in one batch, and positions maps each input row back
        // to its series.
        add_network_term(*state.ar_net, inputs, positions, state, adjustments);
    }
    if (state.covar_net) {
        std::vector<std::vector<double>> inputs;
        std::vector<std::size_t> positions;
        for (std::size_t s = 0; s < state.series_ids.size(); ++s) {
            budget.spend(64 * (state.config.lagged_regressors.size() + 1));
            const auto* stored = find_in(state.lagged_covariate_tails, state.series_ids[s]);
            // A series without stored covariate tails is skipped and keeps a zero covariate term.
            if (stored == nullptr) continue;
            inputs.push_back(lagged_covariate_input(state.config.lagged_regressors, *stored));
            positions.push_back(s);
        }
        add_network_term(*state.covar_net, inputs, positions, state, adjustments);
    }
    return adjustments;
}

core::ForecastResult predict_rows(const NeuralPanelForecaster& state, std::uint64_t horizon,
                                  const KnownFutureCovariates* known) {
    if (horizon == 0) core::raise_invalid_input("forecast horizon must be positive");
    // A missing frequency marks a forecaster that has not been fitted.
    if (!state.frequency) core::raise_invalid_input(kPanelNotFitted);
    // Steps are computed before the quantile check, so the fitted and size errors of
    // forecast_steps come before an empty quantile list is reported.
    const NeuralPanelSteps steps = forecast_steps(state, horizon, known);
    if (state.config.quantiles.empty()) core::raise_invalid_input("quantiles must not be empty");
    // Each step holds one value per quantile, and the reported point is the column that
    // median_index picks.
    const std::size_t m = median_index(state.config.quantiles);
    std::vector<core::ForecastPrediction> rows;
    InterruptBudget budget; // a timestamp and a record with two texts per step
    for (const auto& [id, values] : steps) {
        const core::ForecastRow& origin = last_row(state, id);
        for (std::size_t i = 1; i <= values.size(); ++i) {
            budget.spend(256);
            const core::Timestamp ts = core::advance_timestamp(origin.timestamp, *state.frequency, i);
            // Step numbers start at 1 and values[i - 1] is that step. Each row carries the series
            // id, timestamp, step, model name and point value.
            rows.push_back({id, ts, i, std::string(kNeuralPanelModelName), values[i - 1][m]});
        }
    }
    return core::ForecastResult::create(std::move(rows));
}

// On overflow the result pins at the largest value, so a huge horizon compares as too large
// instead of wrapping to a small count.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

} // namespace

void check_forecast_size(const NeuralPanelForecaster& state, std::uint64_t horizon,
                         std::uint64_t step_bytes) {
    // Total steps are horizon times series count. per_step prices a step at 2 * 96 bytes per
    // quantile plus step_bytes, saturating on every product and sum. With 3 quantiles and
    // step_bytes 400, a step costs 976 bytes.
    const std::uint64_t steps = saturating_product(horizon, state.series_ids.size());
    const std::uint64_t q = state.config.quantiles.size();
    const std::uint64_t per_step = saturating_product(saturating_product(q, 2), 96) >
                                           std::numeric_limits<std::uint64_t>::max() - step_bytes
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : saturating_product(saturating_product(q, 2), 96) + step_bytes;
    // A total that fits within physical memory passes without further work.
    if (steps <= physical_memory_bytes() / per_step) return;
    // Too large either way; a horizon the calendar cannot reach keeps its own message.
    for (const std::string& id : state.series_ids)
        if (const core::ForecastRow* origin = find_in(state.last_rows, id))
            core::advance_timestamp(origin->timestamp, *state.frequency, horizon);
    // This is reached only when the total exceeds physical memory, and the allocation check
    // reports the oversized request.
    checked_allocation_bytes(steps, per_step);
}

// Every forecast starts from the last fitted row of its series. A series without one is an invalid
// input, not a silent skip.
const core::ForecastRow& last_row(const NeuralPanelForecaster& state, const std::string& id) {
    const core::ForecastRow* row = find_in(state.last_rows, id);
    if (row == nullptr) core::raise_invalid_input("missing fitted timestamp tail for series '" + id + "'");
    return *row;
}

// The global weight comes from the positional vector when i is in range, else by feature name,
// else 0. The local weight comes from the series' vector, then its name map. Glocal adds them: g =
// 0.2 and l = -0.05 give 0.15.
double feature_weight(const NeuralPanelForecaster& state, std::size_t i, const FutureFeatureSpec& spec,
                      const std::vector<double>* local_values,
                      const std::map<std::string, double>* local_weights) {
    double g = 0.0;
    if (i < state.feature_weight_values.size())
        g = state.feature_weight_values[i];
    else if (const double* w = find_in(state.feature_weights, spec.name))
        g = *w;
    double l = 0.0;
    if (local_values != nullptr && i < local_values->size())
        l = (*local_values)[i];
    else if (local_weights != nullptr)
        if (const double* w = find_in(*local_weights, spec.name)) l = *w;
    switch (spec.global_local_mode) {
    case NeuralPanelGlobalLocalMode::Global:
        return g;
    case NeuralPanelGlobalLocalMode::Local:
        return l;
    case NeuralPanelGlobalLocalMode::Glocal:
        return g + l;
    }
    // This line is reached only for a mode value outside the three cases, which falls back to the
    // global weight.
    return g;
}

NeuralPanelSteps forecast_steps(const NeuralPanelForecaster& state, std::uint64_t horizon,
                                const KnownFutureCovariates* known) {
    require_fitted(state);
    // The size check runs before the covariate index and the network terms are built, so an
    // impossible horizon fails before any per-step work.
    check_forecast_size(state, horizon, 400); // a step's values, its prediction row and their bookkeeping
    std::map<std::string, std::map<core::Timestamp, core::CovariateMap>> index;
    // The index maps series id to timestamp to covariates, so each step looks up its own row
    // directly.
    if (known != nullptr) index = known_future_index(*known);
    // Network terms are computed once for all series and indexed by each series' position in
    // series_ids.
    const std::vector<std::vector<double>> adjustments = network_adjustments(state);
    const StandardScaler& scaler = *state.scaler;

    NeuralPanelSteps out;
    InterruptBudget budget;
    for (std::size_t s = 0; s < state.series_ids.size(); ++s) {
        check_interrupt();
        const std::string& id = state.series_ids[s];
        const core::ForecastRow& origin = last_row(state, id);
        const auto* known_rows = find_in(index, id);
        const core::CovariateMap* statics = find_in(state.static_future_covariates, id);
        const std::vector<double>* local_values = find_in(state.local_feature_weight_values, id);
        const std::map<std::string, double>* local_weights = find_in(state.local_feature_weights, id);
        const std::vector<double>& network = adjustments[s];
        std::vector<std::vector<double>> steps;
        for (std::uint64_t h = 1; h <= horizon; ++h) {
            budget.spend(16 + state.future_feature_specs.size());
            const core::Timestamp ts = core::advance_timestamp(origin.timestamp, *state.frequency, h);
            // A step without a known-future row passes null covariates.
            const core::CovariateMap* covariates = known_rows == nullptr ? nullptr : find_in(*known_rows, ts);
            double multiplicative = 0.0, additive = 0.0;
            for (std::size_t i = 0; i < state.future_feature_specs.size(); ++i) {
                const FutureFeatureSpec& spec = state.future_feature_specs[i];
                const double value = future_feature_value_at(spec, ts, covariates, statics,
                                                             state.config.custom_seasonality_conditions);
                // Each feature's value times its weight goes into the multiplicative or the
                // additive sum, according to its component mode.
                const double weight = feature_weight(state, i, spec, local_values, local_weights);
                (spec.component_mode == NeuralPanelComponentMode::Multiplicative ? multiplicative
                                                                                 : additive) +=
                    value * weight;
            }
            // The step number itself is the trend position.
            const double trend = state.trend_at(id, h);
            // Steps past n_forecasts reuse the last network term: with n_forecasts 3 and horizon
            // 5, steps 4 and 5 both take network[2].
            const double term =
                h <= network.size() ? network[h - 1] : (network.empty() ? 0.0 : network.back());
            // In scaled units the point is trend * (1 + multiplicative) + additive + term, then
            // unscaled. Trend 0.5, multiplicative 0.2, additive 0.1 and term 0.05 give 0.75, and
            // scale 10 with mean 100 gives 107.5.
            const double point =
                (((multiplicative * trend) + (additive + trend)) + term) * scaler.scale + scaler.mean;
            // The point is expanded into per-quantile values from the stored output order and
            // residual differences, with the scaler's scale passed along.
            steps.push_back(quantile_values(state.config.quantiles, point, state.quantile_output_order,
                                            state.quantile_residual_diffs, scaler.scale));
        }
        out.insert_or_assign(id, std::move(steps));
    }
    return out;
}

core::ForecastResult NeuralPanelForecaster::predict(std::uint64_t horizon) const {
    // Without known future covariates, every step evaluates its future features with null
    // covariates.
    return predict_rows(*this, horizon, nullptr);
}

core::ForecastResult
NeuralPanelForecaster::predict_with_known_future(std::uint64_t horizon,
                                                 const KnownFutureCovariates& known) const {
    return predict_rows(*this, horizon, &known);
}

} // namespace zandrel::neural
