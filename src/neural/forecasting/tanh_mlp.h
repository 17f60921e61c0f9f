// The network of the window forecasters: one tanh hidden layer and one linear output, deterministic
// initial weights (no seed), per-sample SGD on squared error, and the batch forward pass.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.h"

namespace zandrel::neural {

struct TanhMlp {
    std::vector<double> w1; // hidden_size x input_width, unit by unit: w1[h * input_width + i]
    std::vector<double> b1; // hidden_size
    std::vector<double> w2; // hidden_size
    double b2 = 0.0;
    accelerator::BackendSelection backend; // `selected` == "cpu" trains and predicts in f64 on the host
    std::uint64_t input_width = 0;
    std::uint64_t hidden_size = 0;

    // w1[k] = sin((k + 1) phase) / width, w2[j] = cos((j + 3) phase) / hidden_size, biases 0.
    static TanhMlp create(std::uint64_t width, std::uint64_t hidden_size,
                          accelerator::BackendSelection backend, double phase);

    // `epochs` passes over the pairs in order; inputs holds one row of input_width values per target. On
    // "cpu" in f64 on the host, elsewhere through the accelerator's tanh-MLP kernel in f32 (its failures
    // become InvalidArgument and leave the parameters as they were). Checks Ctrl-C between epochs.
    void train(std::span<const double> inputs, std::span<const double> targets, std::uint64_t epochs,
               double learning_rate);
};

// One prediction per row, from the first input_width values of each; InvalidArgument "NBEATS input is
// shorter than input_size" for a shorter row. Runs on the host in f64 for "cpu" or for fewer than 16384
// hidden multiply-adds, else through the accelerator's dense layer in f32.
std::vector<double> nbeats_forward(const TanhMlp& network, std::span<const std::vector<double>> rows);

} // namespace zandrel::neural
