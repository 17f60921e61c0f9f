/*
 * Turns the forecaster's text settings into enums through one shared table lookup, validates a
 * NeuralPanelConfig, normalises quantile levels and fits the target scaler. validate runs its
 * checks in a fixed order and throws invalid_argument at the first failure. It writes to the
 * config only in its last step, where it replaces quantiles, so a throw anywhere leaves the config
 * as it was. StandardScaler::fit is separate from the config and reads only the values it is
 * given.
 */
#include "neural/forecasting/panel_config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "neural/error.h"

namespace zandrel::neural {

namespace {

// Scans the table in order and returns the first exact, case-sensitive match, so aliases such as
// "none" and "off" give the same value; no match throws "unknown NeuralPanel <what> <text>".
template <class E, std::size_t N>
E parse_text(std::string_view text, const std::pair<std::string_view, E> (&table)[N], std::string_view what) {
    for (const auto& [name, value] : table)
        if (name == text) return value;
    throw invalid_argument("unknown NeuralPanel " + std::string(what) + " " + std::string(text));
}

// NaN and both infinities fail the isfinite test; zero passes.
bool finite_non_negative(double x) {
    return std::isfinite(x) && x >= 0.0;
}

// Fixed notation with 12 digits after the point: the form in which levels are compared and rounded.
std::string quantile_text(double level) {
    char buffer[64];
    // A level in (0, 1) prints as "0." followed by exactly 12 digits, for example 0.1 as
    // "0.100000000000", which fits easily in 64 bytes.
    std::snprintf(buffer, sizeof buffer, "%.12f", level);
    return buffer;
}

} // namespace

NeuralPanelTrend parse_neural_panel_trend(std::string_view text) {
    static constexpr std::pair<std::string_view, NeuralPanelTrend> table[] = {
        {"off", NeuralPanelTrend::Off},
        {"none", NeuralPanelTrend::Off},
        {"linear", NeuralPanelTrend::PiecewiseLinear},
        {"piecewise_linear", NeuralPanelTrend::PiecewiseLinear}};
    return parse_text(text, table, "trend mode");
}

NeuralPanelComponentMode parse_neural_panel_component_mode(std::string_view text) {
    static constexpr std::pair<std::string_view, NeuralPanelComponentMode> table[] = {
        {"additive", NeuralPanelComponentMode::Additive},
        {"multiplicative", NeuralPanelComponentMode::Multiplicative}};
    return parse_text(text, table, "component mode");
}

NeuralPanelGlobalLocalMode parse_neural_panel_global_local_mode(std::string_view text) {
    static constexpr std::pair<std::string_view, NeuralPanelGlobalLocalMode> table[] = {
        {"global", NeuralPanelGlobalLocalMode::Global},
        {"local", NeuralPanelGlobalLocalMode::Local},
        {"glocal", NeuralPanelGlobalLocalMode::Glocal}};
    return parse_text(text, table, "global/local mode");
}

NeuralPanelLoss parse_neural_panel_loss(std::string_view text) {
    static constexpr std::pair<std::string_view, NeuralPanelLoss> table[] = {
        {"smooth_l1", NeuralPanelLoss::SmoothL1},
        {"huber", NeuralPanelLoss::SmoothL1},
        {"l2", NeuralPanelLoss::Mse},
        {"mse", NeuralPanelLoss::Mse},
        {"l1", NeuralPanelLoss::Mae},
        {"mae", NeuralPanelLoss::Mae},
        {"pinball", NeuralPanelLoss::Pinball},
        {"quantile", NeuralPanelLoss::Pinball}};
    return parse_text(text, table, "loss");
}

std::vector<double> normalize_quantiles(std::span<const double> levels) {
    // The negated test also rejects NaN, since any comparison with NaN is false; 0 and 1
    // themselves are refused. Empty input is allowed and yields {0.5}.
    for (const double level : levels)
        if (!(std::isfinite(level) && level > 0.0 && level < 1.0))
            throw invalid_argument("quantiles must be finite values in (0, 1)");
    // Every text has the same "0.dddddddddddd" form, so the set's string order equals numeric
    // order, and levels that round to the same 12 digits collapse. For example, 0.5 and
    // 0.5000000000001 both become "0.500000000000".
    std::set<std::string> texts;
    for (const double level : levels)
        texts.insert(quantile_text(level));
    texts.insert(quantile_text(0.5));
    std::vector<double> out;
    out.reserve(texts.size());
    for (const std::string& text : texts)
        out.push_back(std::strtod(text.c_str(), nullptr));
    return out;
}

void NeuralPanelConfig::validate() {
    if (n_forecasts == 0) throw invalid_argument("n_forecasts must be positive");
    // A NaN fails both comparisons and is refused; 1.0 is accepted and 0.0 is not.
    if (!(changepoints_range > 0.0 && changepoints_range <= 1.0))
        throw invalid_argument("changepoints_range must be in (0, 1]");
    if (!finite_non_negative(local_l2)) throw invalid_argument("local_l2 must be finite and non-negative");
    if (epochs == 0) throw invalid_argument("epochs must be positive");
    if (!(std::isfinite(learning_rate) && learning_rate > 0.0))
        throw invalid_argument("learning_rate must be finite and positive");
    if (!finite_non_negative(weight_decay))
        throw invalid_argument("weight_decay must be finite and non-negative");
    // Walks both layer lists through pointers, which avoids copying them; empty lists pass.
    for (const auto* layers : {&ar_layers, &lagged_reg_layers})
        for (const std::uint64_t width : *layers)
            if (width == 0) throw invalid_argument("network layer sizes must be positive");
    for (const auto& [name, seasonality] : custom_seasonalities) {
        if (name.empty()) throw invalid_argument("custom seasonality names must not be empty");
        const double period = seasonality.period;
        if (!(std::isfinite(period) && period > 0.0) || seasonality.fourier_order == 0)
            throw invalid_argument("custom seasonality '" + name + "' must have positive period and order");
    }
    for (const auto& [key, condition] : custom_seasonality_conditions) {
        if (key.empty()) throw invalid_argument("custom seasonality condition names must not be empty");
        // A condition of nullopt passes; only a condition that is present but empty fails.
        if (condition && condition->empty())
            throw invalid_argument("custom seasonality '" + key + "' condition name must not be empty");
    }
    for (const auto& [name, lags] : lagged_regressors)
        if (name.empty() || lags == 0)
            throw invalid_argument("lagged regressors require non-empty names and positive lags");
    // Done last so that every earlier throw leaves quantiles untouched; if normalize_quantiles
    // throws, the assignment never happens either.
    quantiles = normalize_quantiles(quantiles);
}

// Uses two passes, the mean first and then squared deviations divided by n, which gives the
// population deviation. For example, {1, 3} gives mean 2, squares 2 and deviation 1.
StandardScaler StandardScaler::fit(std::span<const double> values) {
    if (values.empty()) throw invalid_argument("scaler requires at least one value");
    for (const double x : values)
        if (!std::isfinite(x)) throw invalid_argument("scaler values must be finite");
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const double x : values)
        sum += x;
    const double mean = sum / n;
    double squares = 0.0;
    for (const double x : values)
        squares += (x - mean) * (x - mean);
    const double deviation = std::sqrt(squares / n);
    // A constant series such as {5, 5, 5} has deviation 0, which is clamped to 1e-12, so transform
    // never divides by zero.
    return StandardScaler{mean, deviation > 1e-12 ? deviation : 1e-12};
}

} // namespace zandrel::neural
