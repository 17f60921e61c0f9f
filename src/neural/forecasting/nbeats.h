// The window forecasters N-BEATS and N-HiTS: one TanhMlp shared by all series of a panel maps the last
// input_size scaled values of a series to its next value; forecasts run recursively. N-HiTS is the same
// model with its windows average-pooled before the network, so one type serves both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.h"
#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"
#include "neural/forecasting/panel_config.h"
#include "neural/forecasting/tanh_mlp.h"
#include "json/value.h"

namespace zandrel::neural {

struct WindowForecasterConfig {
    accelerator::BackendSelection backend;
    std::uint64_t input_size = 8;
    std::uint64_t hidden_size = 16;
    std::uint64_t epochs = 80;
    double learning_rate = 0.01;
    std::optional<std::uint64_t> pooling_size; // present for N-HiTS, absent for N-BEATS
};

// The operations a window forecaster needs from its backend, in the order they are resolved.
std::span<const accelerator::AcceleratorOperation> window_forecaster_operations();

class WindowForecaster {
public:
    // Checks input_size, hidden_size, epochs, learning_rate (and pooling_size for N-HiTS) in that order,
    // InvalidArgument with the first failure; then the initial network.
    static WindowForecaster create(WindowForecasterConfig config);

    // Invalid input carrying the neural error's display text on failure; the forecaster is then unchanged.
    void fit(const core::ForecastFrame& frame);
    core::ForecastResult predict(std::uint64_t horizon) const;
    // backend, epochs, hidden_size, input_size, learning_rate, model (, pooling_size).
    json::Value metadata() const;

    bool is_nhits() const { return config_.pooling_size.has_value(); }
    bool is_fitted() const { return scaler_.has_value() && frequency_.has_value(); }
    const WindowForecasterConfig& config() const { return config_; }
    const TanhMlp& network() const { return network_; }
    const std::optional<StandardScaler>& scaler() const { return scaler_; }
    std::string_view model_name() const { return is_nhits() ? "nhits" : "nbeats"; }
    // The network's input width: input_size, or ceil(input_size / pooling_size) for N-HiTS.
    std::uint64_t input_width() const;

private:
    TanhMlp fresh_network() const;
    std::vector<double> network_input(std::span<const double> window) const;

    WindowForecasterConfig config_;
    std::optional<StandardScaler> scaler_;
    TanhMlp network_;
    std::map<std::string, std::vector<double>> last_windows_;
    std::map<std::string, core::ForecastRow> last_rows_;
    std::optional<core::Frequency> frequency_;
};

} // namespace zandrel::neural
