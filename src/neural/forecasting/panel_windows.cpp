#include "neural/forecasting/panel_windows.h"

#include <cmath>
#include <limits>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

} // namespace

std::vector<double> row_targets(std::span<const core::ForecastRow* const> rows) {
    std::vector<double> out;
    out.reserve(rows.size());
    for (const core::ForecastRow* row : rows)
        out.push_back(row->target);
    return out;
}

std::vector<double> window_positions(std::uint64_t a, std::uint64_t b) {
    std::vector<double> out;
    if (b <= a) return out;
    out.reserve(checked_allocation_count<double>(b - a));
    for (std::uint64_t i = a; i < b; ++i)
        out.push_back(static_cast<double>(i));
    return out;
}

std::vector<double> collect_lagged_covariate(std::span<const core::ForecastRow* const> rows,
                                             const std::string& name) {
    std::vector<double> out;
    out.reserve(rows.size());
    for (const core::ForecastRow* row : rows) {
        const auto it = row->covariates.find(name);
        if (it == row->covariates.end())
            throw invalid_argument("missing required covariate '" + name + "' for series " + row->series_id +
                                   " at " + core::timestamp_display_text(row->timestamp));
        out.push_back(it->second);
    }
    return out;
}

NeuralPanelTrainingData prepare_training_data(const core::ForecastFrame& frame,
                                              const NeuralPanelConfig& config) {
    NeuralPanelConfig copy = config;
    copy.validate();
    const std::uint64_t n_lags = copy.n_lags;
    const std::uint64_t n_forecasts = copy.n_forecasts;
    for (const auto& [name, lags] : copy.lagged_regressors)
        if (lags > n_lags)
            throw invalid_argument("lagged regressor '" + name + "' needs " + std::to_string(lags) +
                                   " lags but n_lags is " + std::to_string(n_lags));

    NeuralPanelTrainingData data;
    data.feature_specs = layout_future_features(copy);
    data.feature_names = future_feature_names(data.feature_specs);
    data.series_ids = frame.series_ids();
    const std::uint64_t width = saturating_add(n_lags, n_forecasts);
    for (const std::string& id : data.series_ids) {
        check_interrupt();
        const std::vector<const core::ForecastRow*> rows = frame.rows_for_series(id);
        const std::uint64_t n = rows.size();
        if (n < width)
            throw invalid_argument("series '" + id + "' needs at least " + std::to_string(width) +
                                   " rows for n_lags=" + std::to_string(n_lags) +
                                   " and n_forecasts=" + std::to_string(n_forecasts));
        const std::vector<double> targets = row_targets(rows);
        const std::uint64_t tail = n_lags > 0 ? n_lags : 1;
        data.target_tails[id] =
            std::vector<double>(targets.end() - static_cast<std::ptrdiff_t>(tail), targets.end());
        const std::span<const core::ForecastRow* const> all(rows);
        InterruptBudget budget; // one long series makes many windows
        for (std::uint64_t m = 0; m + width <= n; ++m) {
            budget.spend(256 * width);
            NeuralPanelWindow window;
            window.series_id = id;
            for (const auto& [name, lags] : copy.lagged_regressors)
                window.lagged_covariates[name] =
                    collect_lagged_covariate(all.subspan(m + n_lags - lags, lags), name);
            window.feature_rows = window_feature_rows(data.feature_specs, all.subspan(m, width),
                                                      copy.custom_seasonality_conditions);
            window.positions = window_positions(0, width);
            window.lag_targets.assign(targets.begin() + static_cast<std::ptrdiff_t>(m),
                                      targets.begin() + static_cast<std::ptrdiff_t>(m + n_lags));
            window.future_targets.assign(targets.begin() + static_cast<std::ptrdiff_t>(m + n_lags),
                                         targets.begin() + static_cast<std::ptrdiff_t>(m + width));
            data.windows.push_back(std::move(window));
        }
    }
    return data;
}

KnownFutureCovariates known_future_covariates(std::span<const core::ForecastRow> rows) {
    KnownFutureCovariates out;
    InterruptBudget budget; // a keyed insertion and a covariate map copied per row
    for (const core::ForecastRow& row : rows) {
        budget.spend(256 + 64 * row.covariates.size());
        out[{row.series_id, row.timestamp}] = row.covariates;
    }
    return out;
}

std::map<std::string, std::map<core::Timestamp, core::CovariateMap>>
known_future_index(const KnownFutureCovariates& known) {
    std::map<std::string, std::map<core::Timestamp, core::CovariateMap>> out;
    InterruptBudget budget;
    for (const auto& [key, covariates] : known) {
        budget.spend(256 + 64 * covariates.size());
        out[key.first][key.second] = covariates;
    }
    return out;
}

std::vector<double> lagged_covariate_input(const std::map<std::string, std::uint64_t>& lagged_regressors,
                                           const std::map<std::string, std::vector<double>>& stored) {
    std::vector<double> row;
    for (const auto& [name, lags] : lagged_regressors) {
        const auto it = stored.find(name);
        if (it == stored.end()) continue;
        const std::vector<double>& values = it->second;
        const std::size_t keep = lags < values.size() ? static_cast<std::size_t>(lags) : values.size();
        row.insert(row.end(), values.end() - static_cast<std::ptrdiff_t>(keep), values.end());
    }
    return row;
}

std::vector<double> quantile_values(std::span<const double> levels, double median,
                                    std::span<const double> quantile_output_order,
                                    std::span<const double> quantile_residual_diffs, double scale) {
    std::vector<double> out;
    out.reserve(levels.size());
    for (const double q : levels) {
        if (std::fabs(q - 0.5) < kEpsilon) {
            out.push_back(median);
            continue;
        }
        bool done = false;
        for (std::size_t i = 0; i < quantile_output_order.size(); ++i) {
            if (!(std::fabs(quantile_output_order[i] - q) < 1e-12)) continue;
            if (i < quantile_residual_diffs.size() && std::isfinite(quantile_residual_diffs[i])) {
                out.push_back(median + quantile_residual_diffs[i] * scale);
                done = true;
            }
            break;
        }
        if (done) continue;
        const double d = std::fabs(median) > 1.0 ? std::fabs(median) : 1.0;
        if (q < 0.5)
            out.push_back(median - 0.1 * d * (0.5 - q));
        else
            out.push_back(median + 0.1 * d * (q - 0.5));
    }
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i] < out[i - 1]) out[i] = out[i - 1];
    return out;
}

std::size_t median_index(std::span<const double> levels) {
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (std::fabs(levels[i] - 0.5) < kEpsilon) return i;
    return 0;
}

} // namespace zandrel::neural
