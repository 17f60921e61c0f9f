// The two small fully connected networks of the neural panel forecaster: their record, the deterministic
// initialisation, per-sample Adam training and the forward pass through the accelerator's dense layer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.h"
#include "neural/forecasting/panel_config.h"

namespace zandrel::neural {

struct DenseLayer {
    std::vector<std::vector<double>> weights; // one row per output unit, one entry per input
    std::vector<double> biases;

    bool operator==(const DenseLayer&) const = default;
};

struct MlpState {
    std::uint64_t input_width = 0;
    std::uint64_t output_width = 0;
    std::vector<std::uint64_t> hidden_layers;
    std::vector<DenseLayer> layers;

    bool operator==(const MlpState&) const = default;
};

struct MlpSample {
    std::vector<double> inputs;  // cut or zero-padded to the input width
    std::vector<double> targets; // compared up to the shorter of targets and outputs
    double weight = 1.0;
};

// Networks whose work is below this run on the in-process kernels.
inline constexpr std::uint64_t kNetworkOffloadWork = 16384;

std::vector<DenseLayer> init_dense_layers(std::span<const std::uint64_t> sizes, std::uint64_t seed);
// The largest (rows x first-row length) over the weight matrices, saturating.
std::uint64_t network_work(const MlpState& network);
// Small work moves onto a fresh "cpu" selection; otherwise the configured one is kept.
accelerator::BackendSelection choose_network_backend(std::uint64_t work,
                                                     const accelerator::BackendSelection& configured);

MlpState train_mlp(std::uint64_t input_width, std::uint64_t output_width,
                   std::span<const std::uint64_t> hidden, std::vector<MlpSample> samples,
                   const NeuralPanelConfig& config, std::uint64_t seed,
                   const accelerator::BackendSelection& backend);

// Every layer in single precision through dense_layer, the CPU kernel included.
std::vector<double> mlp_forward_row(const MlpState& network, std::span<const double> input,
                                    const accelerator::BackendSelection& backend);
std::vector<std::vector<double>> mlp_forward_rows(const MlpState& network,
                                                  std::span<const std::vector<double>> inputs,
                                                  const accelerator::BackendSelection& backend);

} // namespace zandrel::neural
