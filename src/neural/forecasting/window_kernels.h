// Per-row kernels of the window forecasters: the network on one window, the last row of a series, and the
// scaling, pooling and narrowing of windows on their way into the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/frame/frame.h"
#include "neural/forecasting/tanh_mlp.h"

namespace zandrel::neural {

// b2 + sum_j w2[j] tanh(b1[j] + sum_k W1[j n + k] x[k]) in f64, from the first n = input_width values of
// x; InvalidArgument "NBEATS input is shorter than input_size" when x is shorter.
double tanh_mlp_predict_row(const TanhMlp& network, std::span<const double> x);

// The id with a copy of the last of its rows in frame order; nothing when the frame has no row of it.
std::optional<std::pair<std::string, core::ForecastRow>> last_series_row(const core::ForecastFrame& frame,
                                                                         std::string series_id);

// ceil(n / k) chunk means, oldest first; the last chunk may be shorter and is divided by its own length.
// k >= 1.
std::vector<double> average_pool(std::span<const double> values, std::uint64_t k);

struct StandardisedPair {
    std::vector<double> inputs;
    double target = 0.0;
};
// N-BEATS: (w_i - mean) / scale and (y - mean) / scale.
StandardisedPair standardised_training_pair(std::span<const double> window, double next, double mean,
                                            double scale);
// N-HiTS: the standardised window pooled in chunks of k; the target standardised, not pooled.
StandardisedPair standardised_training_pair(std::span<const double> window, double next, double mean,
                                            double scale, std::uint64_t k);
std::vector<double> standardised_series_input(std::span<const double> window, double mean, double scale);
std::vector<double> standardised_series_input(std::span<const double> window, double mean, double scale,
                                              std::uint64_t k);

// The first min(n, len) values, narrowed to f32.
std::vector<float> leading_values_f32(std::span<const double> window, std::uint64_t n);

} // namespace zandrel::neural
