/*
 * Tests for the dense panel network: seeded weight initialisation, Adam training under each loss,
 * forward passes in single precision, and the switch between CPU and accelerator backends. Two
 * local references recompute the forward pass independently, one in double and one in float, so
 * the library's results can be checked against them. Training results are compared with
 * hand-written Adam updates, either exactly or within tight tolerances. The CPU and accelerator
 * paths are checked against each other for agreement, and for the errors they raise on bad input
 * or an unavailable backend.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support.h"
#include "neural/forecasting/panel_network.h"

namespace zandrel::neural {
namespace {

using testing::cpu;
using testing::error_text;

// In these tests kMetal actually reaches the accelerator. kCuda raises the "not available in this
// build" error once the work is large enough to leave the CPU.
const accelerator::BackendSelection kCuda{"cuda", "cuda", {"cpu"}};
const accelerator::BackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};

// Sets only loss, epochs and learning rate, and pins the CPU backend. Every other field keeps its
// NeuralPanelConfig default.
NeuralPanelConfig training(NeuralPanelLoss loss, std::uint64_t epochs, double learning_rate) {
    NeuralPanelConfig config;
    config.loss = loss;
    config.epochs = epochs;
    config.learning_rate = learning_rate;
    config.backend = cpu();
    return config;
}

// Double-precision forward pass written out from the network definition.
std::vector<double> forward64(const MlpState& net, std::vector<double> a) {
    // Inputs shorter than input_width are padded with zeros, and longer ones are cut. Every layer
    // but the last applies ReLU, so the output layer stays linear.
    a.resize(net.input_width, 0.0);
    for (std::size_t l = 0; l < net.layers.size(); ++l) {
        std::vector<double> z(net.layers[l].weights.size());
        for (std::size_t j = 0; j < z.size(); ++j) {
            z[j] = net.layers[l].biases[j];
            for (std::size_t k = 0; k < a.size(); ++k)
                z[j] += net.layers[l].weights[j][k] * a[k];
            if (l + 1 < net.layers.size()) z[j] = std::max(z[j], 0.0);
        }
        a = z;
    }
    return a;
}

// Single-precision reference: each output starts from its bias and adds inputs in ascending order.
std::vector<float> forward32(const MlpState& net, const std::vector<double>& input) {
    std::vector<float> a(net.input_width, 0.0f);
    // Only the first input_width values are copied; the rest stay 0.0f. This matches the
    // cut-and-pad behaviour expected of mlp_forward_row.
    for (std::size_t k = 0; k < a.size() && k < input.size(); ++k)
        a[k] = static_cast<float>(input[k]);
    for (std::size_t l = 0; l < net.layers.size(); ++l) {
        std::vector<float> z(net.layers[l].weights.size());
        for (std::size_t j = 0; j < z.size(); ++j) {
            float acc = static_cast<float>(net.layers[l].biases[j]);
            for (std::size_t k = 0; k < a.size(); ++k) {
                const float product = a[k] * static_cast<float>(net.layers[l].weights[j][k]);
                // Accumulating in float in this order is what lets the test compare with
                // EXPECT_FLOAT_EQ rather than a loose tolerance.
                acc = acc + product;
            }
            // Writing !(acc > 0) also sends NaN to zero in hidden layers.
            z[j] = (l + 1 < net.layers.size() && !(acc > 0.0f)) ? 0.0f : acc;
        }
        a = z;
    }
    return a;
}

// Sizes {3, 2, 0, 1} yield three layers, including one with no outputs and one with no inputs.
// This exercises the n == 0 guard on the scale.
TEST(NeuralPanelNetwork, InitialisationFormula) {
    const std::vector<std::uint64_t> sizes = {3, 2, 0, 1};
    const std::uint64_t seed = 0xDEADBEEFCAFEull;
    const auto layers = init_dense_layers(sizes, seed);
    ASSERT_EQ(layers.size(), 3u);
    for (std::size_t l = 0; l < 3; ++l) {
        const double n = static_cast<double>(sizes[l]);
        // For layer 0, n = 3, so the scale is sqrt(2/3), about 0.816. For layer 2, n = 0 is
        // replaced by 1, giving sqrt(2), but that layer's single row has no columns.
        const double scale = std::sqrt(2.0 / (n == 0 ? 1.0 : n));
        const double a = static_cast<double>(((l + 1ull) << 32) ^ seed);
        ASSERT_EQ(layers[l].weights.size(), sizes[l + 1]);
        EXPECT_EQ(layers[l].biases, std::vector<double>(sizes[l + 1], 0.0));
        for (std::size_t r = 0; r < sizes[l + 1]; ++r) {
            ASSERT_EQ(layers[l].weights[r].size(), sizes[l]);
            for (std::size_t c = 0; c < sizes[l]; ++c) {
                // The row-major position of the weight. For example, r = 1 and c = 2 in the
                // 3-input layer 0 gives flat = 5.
                const double flat = static_cast<double>(r * sizes[l] + c);
                // The check is EXPECT_EQ, so this expression must follow the library's exact order
                // of operations.
                const double expected = std::sin(((flat + 1.0) * (a + 1.0)) * 0.071) * 0.01 * scale * 100.0;
                EXPECT_EQ(layers[l].weights[r][c], expected) << l << " " << r << " " << c;
            }
        }
    }
    // The shift wraps: layer index 2^32 - 1 shifted by 32 bits keeps its low half only. Seeds differing by
    // the two network constants give different weights.
    const std::vector<std::uint64_t> square = {4, 4};
    // Initialisation is a pure function of sizes and seed. A single size describes no layer, so it
    // returns an empty vector.
    EXPECT_EQ(init_dense_layers(square, 7), init_dense_layers(square, 7));
    EXPECT_NE(init_dense_layers(square, 7 ^ 0xA71)[0].weights,
              init_dense_layers(square, 7 ^ 0xC09A)[0].weights);
    EXPECT_TRUE(init_dense_layers(std::vector<std::uint64_t>{5}, 1).empty());
}

// Three cases return the initial layers untouched: no samples, zero epochs, and zero output width.
// With zero outputs the network is built from sizes {2, 3, 0}.
TEST(NeuralPanelNetwork, UntrainedCases) {
    const std::vector<std::uint64_t> hidden = {3};
    const std::vector<std::uint64_t> sizes = {2, 3, 1};
    const auto init = init_dense_layers(sizes, 11);
    const std::vector<MlpSample> one = {{{1.0, 2.0}, {5.0}, 1.0}};
    const auto untouched = [&](const MlpState& s, std::uint64_t out) {
        EXPECT_EQ(s.input_width, 2u);
        EXPECT_EQ(s.output_width, out);
        EXPECT_EQ(s.hidden_layers, hidden);
    };
    const auto no_samples = train_mlp(2, 1, hidden, {}, training(NeuralPanelLoss::Mse, 5, 0.1), 11, cpu());
    untouched(no_samples, 1);
    EXPECT_EQ(no_samples.layers, init);
    auto zero_epochs = training(NeuralPanelLoss::Mse, 5, 0.1);
    zero_epochs.epochs = 0;
    EXPECT_EQ(train_mlp(2, 1, hidden, one, zero_epochs, 11, cpu()).layers, init);
    const auto no_outputs = train_mlp(2, 0, hidden, one, training(NeuralPanelLoss::Mse, 5, 0.1), 11, cpu());
    untouched(no_outputs, 0);
    EXPECT_EQ(no_outputs.layers, init_dense_layers(std::vector<std::uint64_t>{2, 3, 0}, 11));
}

// With one linear unit and one sample, Adam's first step moves every parameter by the learning rate against
// the sign of its gradient: m / c1 = g and sqrt(v / c2) = |g|.
TEST(NeuralPanelNetwork, FirstAdamStepPerLoss) {
    struct Case {
        NeuralPanelLoss loss;
        double target;
    } cases[] = {{NeuralPanelLoss::Mse, 10.0},     {NeuralPanelLoss::Mse, -10.0},
                 {NeuralPanelLoss::Mae, 10.0},     {NeuralPanelLoss::SmoothL1, -3.0},
                 {NeuralPanelLoss::Pinball, 10.0}, {NeuralPanelLoss::Pinball, -10.0}};
    const double lr = 0.01;
    for (const Case& c : cases) {
        const std::vector<std::uint64_t> sizes = {1, 1};
        const double w0 = init_dense_layers(sizes, 3)[0].weights[0][0];
        const double x = 2.0;
        const double y = w0 * x;
        // This sign is +1 when the initial prediction exceeds the target. With lr = 0.01 the
        // weight should then end at w0 - 0.01 and the bias at -0.01, since biases start at zero.
        const double direction = y > c.target ? 1.0 : -1.0; // sign of every loss gradient here
        const auto net = train_mlp(1, 1, {}, {{{x}, {c.target}, 1.0}}, training(c.loss, 1, lr), 3, cpu());
        EXPECT_NEAR(net.layers[0].weights[0][0], w0 - lr * direction, 1e-9);
        EXPECT_NEAR(net.layers[0].biases[0], -lr * direction, 1e-9);
    }
    // A zero-weight sample only decays: with weight decay 0 nothing moves.
    const std::vector<std::uint64_t> sizes = {1, 1};
    // A sample of weight 0.0 over three Mse epochs leaves the layers bit-identical to the seed-3
    // initialisation.
    const auto net =
        train_mlp(1, 1, {}, {{{2.0}, {10.0}, 0.0}}, training(NeuralPanelLoss::Mse, 3, lr), 3, cpu());
    EXPECT_EQ(net.layers, init_dense_layers(sizes, 3));
}

// Two epochs of one sample through one linear unit, the update written out by hand: the step counter keeps
// counting across epochs (bias corrections of t = 2 in the second), and weight decay enters the weight
// gradient only.
TEST(NeuralPanelNetwork, AdamStepsAcrossEpochs) {
    const double lr = 0.05, decay = 0.1, x = 1.5, target = 2.0, weight = 0.8;
    auto config = training(NeuralPanelLoss::Mse, 2, lr);
    config.weight_decay = decay;
    const std::vector<std::uint64_t> sizes = {1, 1};
    double w = init_dense_layers(sizes, 21)[0].weights[0][0], b = 0.0;
    double mw = 0.0, vw = 0.0, mb = 0.0, vb = 0.0;
    for (int t = 1; t <= 2; ++t) {
        // This is the Mse gradient at the output, 2 * (prediction - target), scaled by the sample
        // weight. The division by 1.0 keeps the same operation sequence as the library.
        const double delta = 2.0 * ((w * x + b) - target) * weight / 1.0;
        const double c1 = 1.0 - std::pow(0.9, t), c2 = 1.0 - std::pow(0.999, t);
        // Decay is added to the weight gradient only. The bias update below uses the raw delta.
        const double gw = decay * w + x * delta;
        // 0.09999999999999998 and 0.0010000000000000009 are the double results of 1 - 0.9 and 1 -
        // 0.999. Writing them out keeps the exact EXPECT_EQ comparison possible.
        mw = gw * 0.09999999999999998 + mw * 0.9;
        vw = (gw * 0.0010000000000000009) * gw + vw * 0.999;
        // Epsilon is added after the square root of the bias-corrected second moment.
        w = w - ((mw / c1) * lr) / (std::sqrt(vw / c2) + 1e-8);
        mb = delta * 0.09999999999999998 + mb * 0.9;
        vb = (delta * 0.0010000000000000009) * delta + vb * 0.999;
        b = b - ((mb / c1) * lr) / (std::sqrt(vb / c2) + 1e-8);
    }
    const auto net = train_mlp(1, 1, {}, {{{x}, {target}, weight}}, config, 21, cpu());
    EXPECT_EQ(net.layers[0].weights[0][0], w);
    EXPECT_EQ(net.layers[0].biases[0], b);
}

// The single target covers only output 0 of two. Unit 1 gets no gradient, so its weights and zero
// bias survive four epochs unchanged.
TEST(NeuralPanelNetwork, ShortTargetsTouchOnlyTheirUnits) {
    const std::vector<std::uint64_t> sizes = {2, 2};
    const auto init = init_dense_layers(sizes, 9);
    const auto net =
        train_mlp(2, 2, {}, {{{1.0, -1.0}, {4.0}, 1.0}}, training(NeuralPanelLoss::Mse, 4, 0.05), 9, cpu());
    EXPECT_NE(net.layers[0].weights[0], init[0].weights[0]);
    EXPECT_NE(net.layers[0].biases[0], 0.0);
    EXPECT_EQ(net.layers[0].weights[1], init[0].weights[1]);
    EXPECT_EQ(net.layers[0].biases[1], 0.0);
}

TEST(NeuralPanelNetwork, TrainingLearnsALine) {
    std::vector<MlpSample> samples;
    // There are 21 points on y = 2x + 1 for x from -1.0 to 1.0 in steps of 0.1.
    for (int i = -10; i <= 10; ++i) {
        const double x = i / 10.0;
        samples.push_back({{x}, {2.0 * x + 1.0}, 1.0});
    }
    const auto loss_of = [&](const MlpState& net) {
        double total = 0.0;
        for (const auto& s : samples) {
            const double e = forward64(net, s.inputs)[0] - s.targets[0];
            total += e * e;
        }
        return total / static_cast<double>(samples.size());
    };
    const std::vector<std::uint64_t> hidden = {8};
    const auto config = training(NeuralPanelLoss::Mse, 200, 0.01);
    MlpState start;
    start.input_width = 1;
    start.output_width = 1;
    // This rebuilds the untrained network from the same sizes and seed. UntrainedCases shows that
    // this equals train_mlp's starting point.
    start.layers = init_dense_layers(std::vector<std::uint64_t>{1, 8, 1}, 5);
    const auto trained = train_mlp(1, 1, hidden, samples, config, 5, cpu());
    // Training must bring the mean squared error below 0.01 and cut it at least tenfold from the
    // start.
    EXPECT_LT(loss_of(trained), 0.01);
    EXPECT_LT(loss_of(trained), loss_of(start) / 10.0);
    // The same seed and samples give the same network, bit for bit.
    EXPECT_EQ(train_mlp(1, 1, hidden, samples, config, 5, cpu()), trained);
    // A small network configured for an accelerator trains on the CPU: identical result.
    EXPECT_EQ(train_mlp(1, 1, hidden, samples, config, 5, kMetal), trained);
}

TEST(NeuralPanelNetwork, BackendChoiceThreshold) {
    // The threshold sits at 16384. At 16383 only the selected backend changes to cpu, while at
    // 16384 the kMetal selection is returned whole. A cpu selection stays cpu at any size.
    EXPECT_EQ(choose_network_backend(16383, kMetal).selected, "cpu");
    EXPECT_EQ(choose_network_backend(16384, kMetal), kMetal);
    EXPECT_EQ(choose_network_backend(0, cpu()), cpu());
    EXPECT_EQ(choose_network_backend(1u << 20, cpu()), cpu());
    MlpState net;
    net.layers = init_dense_layers(std::vector<std::uint64_t>{3, 100, 7}, 1);
    // 700 equals the weight count of the 100 x 7 output layer, not the 1000 weights across both
    // layers.
    EXPECT_EQ(network_work(net), 700u);
}

TEST(NeuralPanelNetwork, ForwardMatchesSinglePrecisionReference) {
    const auto net = train_mlp(3, 2, std::vector<std::uint64_t>{5, 4},
                               {{{0.5, -1.0, 2.0}, {1.0, -1.0}, 1.0}, {{1.5, 0.25, -0.5}, {0.0, 2.0}, 0.5}},
                               training(NeuralPanelLoss::SmoothL1, 20, 0.05), 42, cpu());
    // The second input is one short and gets padded with zero. The fourth value of the third
    // input, 99.0, is dropped.
    const std::vector<std::vector<double>> inputs = {{0.5, -1.0, 2.0}, {1.5, 0.25}, {-2.0, 1.0, 0.5, 99.0}};
    const auto batch = mlp_forward_rows(net, inputs, cpu());
    ASSERT_EQ(batch.size(), 3u);
    for (std::size_t r = 0; r < inputs.size(); ++r) {
        const auto reference = forward32(net, inputs[r]);
        const auto wide = forward64(net, inputs[r]);
        ASSERT_EQ(batch[r].size(), 2u);
        for (std::size_t j = 0; j < 2; ++j) {
            // On the CPU the library must match the float reference to within EXPECT_FLOAT_EQ's
            // few-ulp margin. Against the double reference it must stay within a 1e-5 relative
            // error.
            EXPECT_FLOAT_EQ(static_cast<float>(batch[r][j]), reference[j]) << r << " " << j;
            EXPECT_NEAR(batch[r][j], wide[j], 1e-5 * (1.0 + std::fabs(wide[j])));
        }
        // A single-row call must give exactly the same values as the matching row of a batch call.
        EXPECT_EQ(mlp_forward_row(net, inputs[r], cpu()), batch[r]);
    }
    // Cut and padded inputs.
    EXPECT_EQ(mlp_forward_row(net, inputs[2], cpu()),
              mlp_forward_row(net, std::vector<double>{-2.0, 1.0, 0.5}, cpu()));
    EXPECT_EQ(mlp_forward_row(net, inputs[1], cpu()),
              mlp_forward_row(net, std::vector<double>{1.5, 0.25, 0.0}, cpu()));
}

TEST(NeuralPanelNetwork, ForwardOnTheAcceleratorAndItsFailures) {
    // 100 x 100 weights: one row is small work, two rows reach the accelerator.
    MlpState net;
    net.input_width = 100;
    net.output_width = 100;
    net.layers = init_dense_layers(std::vector<std::uint64_t>{100, 100}, 3);
    std::vector<std::vector<double>> rows(2, std::vector<double>(100));
    for (std::size_t k = 0; k < 100; ++k) {
        rows[0][k] = std::sin(static_cast<double>(k));
        rows[1][k] = std::cos(static_cast<double>(k));
    }
    // An empty batch returns empty even for kCuda, so the unavailable backend is never reached.
    EXPECT_TRUE(mlp_forward_rows(net, {}, kCuda).empty());
    // One row stays below the threshold and runs on the CPU, so kCuda causes no error here.
    EXPECT_EQ(mlp_forward_row(net, rows[0], kCuda), mlp_forward_row(net, rows[0], cpu()));
    EXPECT_EQ(error_text([&] { mlp_forward_rows(net, rows, kCuda); }),
              "invalid argument: CUDA Quarn is not available in this build");
    // Accelerator results are held only to a 1e-4 relative tolerance against the double reference,
    // looser than the CPU check.
    const auto metal = mlp_forward_rows(net, rows, kMetal);
    ASSERT_EQ(metal.size(), 2u);
    for (std::size_t r = 0; r < 2; ++r) {
        const auto wide = forward64(net, rows[r]);
        for (std::size_t j = 0; j < 100; ++j)
            EXPECT_NEAR(metal[r][j], wide[j], 1e-4 * (1.0 + std::fabs(wide[j])));
    }
    // Non-finite inputs fail in the kernel; a malformed layer is refused before it.
    rows[1][5] = std::numeric_limits<double>::quiet_NaN();
    // The NaN error comes from the CPU path too, with a message naming both finiteness and shape.
    EXPECT_EQ(error_text([&] { mlp_forward_row(net, rows[1], cpu()); }),
              "invalid argument: dense layer inputs must be finite and rectangular");
    // Removing one weight from row 3 leaves that layer non-rectangular. The length check then
    // fails before any input is examined.
    net.layers[0].weights[3].pop_back();
    EXPECT_EQ(error_text([&] { mlp_forward_row(net, rows[0], cpu()); }),
              "invalid argument: dense layer weights length must equal input width times output width");
    // A 200 x 100 layer trains on the accelerator path; its result stays near the CPU path's.
    const std::vector<MlpSample> samples = {{rows[0], std::vector<double>(100, 0.5), 1.0}};
    const auto config = training(NeuralPanelLoss::Mse, 2, 0.001);
    // These training runs build fresh layers from seed 4, so the truncated net above does not
    // affect them.
    const auto on_cpu = train_mlp(200, 100, {}, samples, config, 4, cpu());
    const auto on_metal = train_mlp(200, 100, {}, samples, config, 4, kMetal);
    for (std::size_t j = 0; j < 100; ++j)
        EXPECT_NEAR(on_metal.layers[0].biases[j], on_cpu.layers[0].biases[j], 1e-6);
    // With kCuda, training at this size raises the same unavailable-build error as the forward
    // pass.
    EXPECT_EQ(error_text([&] { train_mlp(200, 100, {}, samples, config, 4, kCuda); }),
              "invalid argument: CUDA Quarn is not available in this build");
}

} // namespace
} // namespace zandrel::neural
