// The settings of the neural panel forecaster, their validation, and the standard scaler of its targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.h"

namespace zandrel::neural {

enum class NeuralPanelTrend : std::uint8_t { Off, PiecewiseLinear };
enum class NeuralPanelComponentMode : std::uint8_t { Additive, Multiplicative };
enum class NeuralPanelGlobalLocalMode : std::uint8_t { Global, Local, Glocal };
enum class NeuralPanelLoss : std::uint8_t { SmoothL1, Mse, Mae, Pinball };

// Constructor texts; an unknown text throws InvalidArgument with the setting's "unknown NeuralPanel ..."
// text.
NeuralPanelTrend parse_neural_panel_trend(std::string_view text);
NeuralPanelComponentMode parse_neural_panel_component_mode(std::string_view text);
NeuralPanelGlobalLocalMode parse_neural_panel_global_local_mode(std::string_view text);
NeuralPanelLoss parse_neural_panel_loss(std::string_view text);

struct CustomSeasonality {
    double period = 0.0; // hours
    std::uint64_t fourier_order = 0;

    bool operator==(const CustomSeasonality&) const = default;
};

struct NeuralPanelConfig {
    std::uint64_t n_lags = 8;
    std::uint64_t n_forecasts = 1;
    std::vector<double> quantiles{0.5};
    NeuralPanelTrend trend = NeuralPanelTrend::PiecewiseLinear;
    std::uint64_t n_changepoints = 10;
    double changepoints_range = 0.8;
    std::uint64_t daily_fourier_order = 0;
    std::uint64_t weekly_fourier_order = 0;
    std::uint64_t yearly_fourier_order = 0;
    std::map<std::string, CustomSeasonality> custom_seasonalities;
    std::map<std::string, std::optional<std::string>> custom_seasonality_conditions;
    NeuralPanelComponentMode seasonality_mode = NeuralPanelComponentMode::Additive;
    std::map<std::string, std::vector<std::int32_t>> events;
    NeuralPanelComponentMode event_mode = NeuralPanelComponentMode::Additive;
    std::map<std::string, NeuralPanelComponentMode> future_regressors;
    std::map<std::string, std::uint64_t> lagged_regressors;
    std::vector<std::uint64_t> ar_layers;
    std::vector<std::uint64_t> lagged_reg_layers;
    NeuralPanelGlobalLocalMode trend_mode = NeuralPanelGlobalLocalMode::Global;
    NeuralPanelGlobalLocalMode seasonality_global_local = NeuralPanelGlobalLocalMode::Global;
    NeuralPanelGlobalLocalMode event_global_local = NeuralPanelGlobalLocalMode::Global;
    NeuralPanelGlobalLocalMode regressor_global_local = NeuralPanelGlobalLocalMode::Global;
    double local_l2 = 0.0;
    std::uint64_t seed = 0;
    NeuralPanelLoss loss = NeuralPanelLoss::SmoothL1;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01;
    double weight_decay = 0.0;
    bool newer_sample_weight = false;
    accelerator::BackendSelection backend = accelerator::auto_backend_selection();

    // Checks the settings in a fixed order and throws InvalidArgument with the first failure; on success the
    // quantiles are replaced by their normalised list. Unchanged when it throws.
    void validate();
};

// Ascending levels rounded to 12 decimals, duplicates at that precision collapsed, 0.5 always present.
std::vector<double> normalize_quantiles(std::span<const double> levels);

struct StandardScaler {
    double mean = 0.0;
    double scale = 1.0; // population deviation, at least 1e-12

    // Throws InvalidArgument on an empty or non-finite sequence.
    static StandardScaler fit(std::span<const double> values);
    double transform(double x) const { return (x - mean) / scale; }
    double inverse_transform(double z) const { return z * scale + mean; }

    bool operator==(const StandardScaler&) const = default;
};

} // namespace zandrel::neural
