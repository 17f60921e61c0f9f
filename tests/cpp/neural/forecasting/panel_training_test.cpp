/*
 * Checks that `train_mlp` matches `Reference`, a plain-double, per-sample Adam trainer with smooth
 * L1 loss, bit for bit on a 2-6-1 network with ReLU hidden units. `Reference` starts from the
 * layers `init_dense_layers` gives for seed 11, the same seed passed to `train_mlp`. It zeroes
 * moment copies of those layers and then runs forward, gradient and backward Adam steps for each
 * sample. Finally it counts subnormal weight moments so the test can confirm that dead units
 * actually produced them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../support.h"
#include "neural/forecasting/panel_network.h"

namespace zandrel::neural {
namespace {

// Per-sample Adam training with smooth L1, written out from its definition in plain IEEE double arithmetic
// (the test runs with the default floating-point mode, so subnormal moments stay subnormal here).
struct Reference {
    std::vector<DenseLayer> layers;
    std::vector<DenseLayer> m, v; // moments in the layers' shape
    int subnormal_moments = 0;

    void train(const std::vector<MlpSample>& samples, std::uint64_t epochs, double lr, std::size_t outputs) {
        // Copying the layers gives `m` and `v` the same shapes, and the loops below then zero
        // every entry.
        m = v = layers;
        for (auto* moments : {&m, &v})
            for (auto& layer : *moments) {
                for (auto& row : layer.weights)
                    std::fill(row.begin(), row.end(), 0.0);
                std::fill(layer.biases.begin(), layer.biases.end(), 0.0);
            }
        // The step count runs across all epochs; the first sample has t = 1, so c1 = 0.1 and c2 =
        // 0.001.
        double t = 0.0;
        for (std::uint64_t e = 0; e < epochs; ++e)
            for (const MlpSample& s : samples) {
                t += 1.0;
                // `a[0]` holds the inputs and `a[l + 1]` holds layer l's output, while `z` keeps
                // the pre-activations for the ReLU mask in the backward pass.
                std::vector<std::vector<double>> a{s.inputs}, z;
                for (std::size_t l = 0; l < layers.size(); ++l) {
                    std::vector<double> out;
                    for (std::size_t j = 0; j < layers[l].weights.size(); ++j) {
                        // Starting from -0.0 leaves the first product unchanged, even when that
                        // product is -0.0.
                        double sum = -0.0;
                        for (std::size_t k = 0; k < a.back().size(); ++k)
                            sum += layers[l].weights[j][k] * a.back()[k];
                        out.push_back(sum + layers[l].biases[j]);
                    }
                    z.push_back(out);
                    // Every layer except the last applies ReLU, so the output layer stays linear.
                    if (l + 1 < layers.size())
                        for (double& x : out)
                            x = x > 0.0 ? x : 0.0;
                    a.push_back(out);
                }
                std::vector<double> delta;
                for (std::size_t i = 0; i < outputs; ++i) {
                    const double x = a.back()[i] - s.targets[i];
                    // This is the smooth L1 derivative, with the error clipped to [-1, 1]. For
                    // example, an error of 2.5 gives 1.0 * weight / outputs.
                    delta.push_back((std::fabs(x) < 1.0 ? x : (x < 0 ? -1.0 : 1.0)) * s.weight / outputs);
                }
                const double c1 = 1.0 - std::pow(0.9, t), c2 = 1.0 - std::pow(0.999, t);
                auto step = [&](double& p, double& mm, double& vv, double g) {
                    // Operand order matters here, because `EXPECT_EQ` compares the layers exactly
                    // and a reordered expression can round differently.
                    mm = g * (1.0 - 0.9) + mm * 0.9;
                    vv = (g * (1.0 - 0.999)) * g + vv * 0.999;
                    p = p - ((mm / c1) * lr) / (std::sqrt(vv / c2) + 1e-8);
                };
                // `l-- > 0` visits layers L-1 down to 0 without unsigned wraparound.
                for (std::size_t l = layers.size(); l-- > 0;) {
                    std::vector<double> back(a[l].size(), 0.0);
                    for (std::size_t j = 0; j < layers[l].weights.size(); ++j) {
                        for (std::size_t k = 0; k < back.size(); ++k) {
                            step(layers[l].weights[j][k], m[l].weights[j][k], v[l].weights[j][k],
                                 a[l][k] * delta[j]);
                            // This line reads the weight that `step` has just updated, so swapping
                            // these two lines changes the result.
                            back[k] += layers[l].weights[j][k] * delta[j];
                        }
                        step(layers[l].biases[j], m[l].biases[j], v[l].biases[j], delta[j]);
                    }
                    // Units whose pre-activation was not positive pass no gradient back. Layer 0
                    // has no such mask because its inputs are raw features.
                    if (l > 0)
                        for (std::size_t k = 0; k < back.size(); ++k)
                            if (!(z[l - 1][k] > 0.0)) back[k] = 0.0;
                    delta = back;
                }
            }
        // Only weight moments are counted; bias moments are left out.
        for (const auto* moments : {&m, &v})
            for (const auto& layer : *moments)
                for (const auto& row : layer.weights)
                    for (const double x : row)
                        subnormal_moments += std::fpclassify(x) == FP_SUBNORMAL;
    }
};

TEST(NeuralPanelTraining, DeadUnitsWithSubnormalMomentsTrainLikePlainArithmetic) {
    NeuralPanelConfig config;
    config.epochs = 120;
    config.learning_rate = 0.05;
    config.backend = testing::cpu();
    std::vector<MlpSample> samples;
    for (int i = 0; i < 100; ++i) {
        // Inputs run from 0.5 to 1.49 with targets of -3x.
        const double x = 0.5 + 0.01 * i;
        samples.push_back({{x, 1.0 - x}, {-3.0 * x}, 1.0});
    }
    const std::vector<std::uint64_t> hidden{6};
    const MlpState trained = train_mlp(2, 1, hidden, samples, config, 11, config.backend);
    Reference reference{init_dense_layers(std::vector<std::uint64_t>{2, 6, 1}, 11)};
    reference.train(samples, config.epochs, config.learning_rate, 1);
    // The case in question really happens: moments of dead units have decayed below the normal range.
    EXPECT_GT(reference.subnormal_moments, 0);
    EXPECT_EQ(trained.layers, reference.layers);
}

} // namespace
} // namespace zandrel::neural
