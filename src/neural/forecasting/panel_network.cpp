/*
 * Builds, trains and evaluates small multilayer perceptrons with rectified hidden layers and a
 * linear output layer. init_dense_layers gives weights that depend only on the seed and layer
 * shape, train_mlp updates them with Adam one sample at a time, and the forward functions evaluate
 * one row or a batch. Each pass asks choose_network_backend whether the work is large enough for
 * the configured backend; non-CPU training steps and every forward pass go through dense_rows,
 * which converts a layer to the kernel's single-precision layout. Long loops charge their work to
 * an InterruptBudget.
 */
#include "neural/forecasting/panel_network.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

namespace {

// Clamps an overflowing product to the largest value instead of letting it wrap, so a size check
// further on sees the overflow as an enormous count rather than a small one.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Pads with zeros or truncates to exactly width values: [a, b] at width 4 gives [a, b, 0, 0], and
// five values at width 3 keep the first three.
std::vector<double> fit_width(std::span<const double> input, std::uint64_t width) {
    std::vector<double> a(checked_allocation_count<double>(width), 0.0);
    const std::size_t n = input.size() < a.size() ? input.size() : a.size();
    std::copy_n(input.begin(), n, a.begin());
    return a;
}

// Rectifies in place; a NaN fails v > 0.0 and also becomes 0.0.
void rectify(std::vector<double>& values) {
    for (double& v : values)
        v = v > 0.0 ? v : 0.0;
}

// The layer in the kernel's layout: entry k * fan-out + j holds w_jk, single precision.
struct KernelLayer {
    std::vector<float> weights;
    std::vector<float> biases;
};

// Each row must hold fan_in weights; with fan_in 2 and fan_out 3, w_jk lands at k * 3 + j, so w_10
// is entry 1 and w_01 is entry 3. Biases are narrowed to float as they are copied.
KernelLayer kernel_layer(const DenseLayer& layer, std::size_t fan_in) {
    const std::size_t fan_out = layer.weights.size();
    for (const auto& row : layer.weights)
        if (row.size() != fan_in)
            throw invalid_argument("dense layer weights length must equal input width times output width");
    KernelLayer out;
    out.weights.resize(checked_allocation_count<float>(saturating_product(fan_in, fan_out)));
    for (std::size_t j = 0; j < fan_out; ++j)
        for (std::size_t k = 0; k < fan_in; ++k)
            out.weights[k * fan_out + j] = static_cast<float>(layer.weights[j][k]);
    out.biases.assign(layer.biases.begin(), layer.biases.end());
    return out;
}

// One layer over rows of equal width through dense_layer, widened back to double.
std::vector<std::vector<double>> dense_rows(const acc::BackendSelection& selection, const DenseLayer& layer,
                                            const std::vector<std::vector<double>>& rows) {
    // rows must be non-empty and all of the first row's width, since the kernel sees them as one
    // rectangle.
    const std::size_t width = rows.front().size();
    const KernelLayer kernel = kernel_layer(layer, width);
    std::vector<float> flat;
    flat.reserve(checked_allocation_count<float>(saturating_product(rows.size(), width)));
    InterruptBudget budget;
    for (const auto& row : rows) {
        budget.spend(row.size() + 1);
        for (const double v : row)
            flat.push_back(static_cast<float>(v));
    }
    const std::vector<float> out = with_accelerator_errors([&] {
        return acc::dense_layer(selection, acc::RowSet<float>::rectangular(flat, rows.size(), width),
                                kernel.weights, kernel.biases);
    });
    // The output width is the bias count; row r of the result is the slice [r * outs, (r + 1) *
    // outs) of the flat output, so with outs 2 row 1 is entries 2 and 3.
    const std::size_t outs = kernel.biases.size();
    std::vector<std::vector<double>> result(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        budget.spend(outs + 16);
        result[r].assign(out.begin() + static_cast<std::ptrdiff_t>(r * outs),
                         out.begin() + static_cast<std::ptrdiff_t>((r + 1) * outs));
    }
    return result;
}

double loss_gradient(NeuralPanelLoss loss, double x) {
    auto sign = [](double v) { return std::isnan(v) ? v : (std::signbit(v) ? -1.0 : 1.0); };
    switch (loss) {
    case NeuralPanelLoss::SmoothL1:
        return std::fabs(x) < 1.0 ? x : sign(x);
    case NeuralPanelLoss::Mse:
        return 2.0 * x;
    case NeuralPanelLoss::Mae:
        return sign(x);
    case NeuralPanelLoss::Pinball:
        return x >= 0.0 ? 0.5 : -0.5;
    }
    return 0.0;
}

// The moments of a unit whose gradient stays zero (a dead rectifier) decay geometrically into the subnormal
// range, where each operation costs about a hundred cycles and an epoch runs twenty times slower. Training
// treats subnormals as zero: a subnormal moment moves a weight by less than 1e-290, so no weight away from
// zero changes. The caller's floating-point mode comes back when training ends, however it ends.
class SubnormalsAsZero {
public:
#if defined(__SSE2__)
    // The constructor saves the control register and sets both bits; the destructor puts back the
    // saved value, so the mode is restored on return and on exceptions. Without SSE2 the class is
    // empty and changes nothing.
    SubnormalsAsZero() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
    }
    ~SubnormalsAsZero() {
        _mm_setcsr(saved_);
    }

private:
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

// One per layer for each of the two Adam moments, shaped like the layer's weights and biases.
struct Moments {
    std::vector<std::vector<double>> weights;
    std::vector<double> biases;
};

// c1 and c2 are the bias-correction divisors 1 - 0.9^t and 1 - 0.999^t. At t = 1, c1 = 0.1 and c2
// = 0.001; from zero moments a gradient of 2 gives m = 0.2 and v = 0.004, so the step is
// learning_rate * 2 / (2 + 1e-8), about learning_rate.
struct Adam {
    double learning_rate;
    double c1;
    double c2;

    // One parameter update; returns the new value.
    double step(double& parameter, double& m, double& v, double g) const {
        m = g * (1.0 - 0.9) + m * 0.9;
        v = (g * (1.0 - 0.999)) * g + v * 0.999;
        parameter = parameter - ((m / c1) * learning_rate) / (std::sqrt(v / c2) + 1e-8);
        return parameter;
    }
};

} // namespace

// sizes lists every width from input to output, giving one layer per adjacent pair: [3, 8, 2]
// gives an 8×3 layer then a 2×8 layer. Weights come from a sine of a value mixing the seed, the
// layer index and the flat position, with no random generator, so equal seeds and sizes give equal
// layers.
std::vector<DenseLayer> init_dense_layers(std::span<const std::uint64_t> sizes, std::uint64_t seed) {
    std::vector<DenseLayer> layers;
    for (std::size_t l = 0; l + 1 < sizes.size(); ++l) {
        const std::uint64_t n = sizes[l];
        const std::uint64_t m = sizes[l + 1];
        // A zero fan-in is treated as 1 so the scale stays finite.
        const double scale = std::sqrt(2.0 / static_cast<double>(n == 0 ? 1 : n));
        // Putting l + 1 in the high 32 bits before mixing in the seed gives each layer a different
        // factor for the same seed.
        const std::uint64_t a = (static_cast<std::uint64_t>(l + 1) << 32) ^ seed;
        const double fa = static_cast<double>(a) + 1.0;
        // Checks that n * m weights can be allocated before any row is built.
        checked_allocation_count<double>(saturating_product(n, m));
        DenseLayer layer;
        layer.weights.resize(checked_allocation_count<std::vector<double>>(m));
        for (std::uint64_t r = 0; r < m; ++r) {
            auto& row = layer.weights[r];
            row.resize(n);
            for (std::uint64_t c = 0; c < n; ++c) {
                const std::uint64_t flat = r * n + c;
                row[c] = std::sin(((static_cast<double>(flat) + 1.0) * fa) * 0.071) * 0.01 * scale * 100.0;
            }
        }
        layer.biases.assign(m, 0.0);
        layers.push_back(std::move(layer));
    }
    return layers;
}

// The cost measure is the largest weight count of any layer, taking the first row's length as the
// fan-in: layers of 8×3 and 2×8 give 24. An empty layer counts 0.
std::uint64_t network_work(const MlpState& network) {
    std::uint64_t work = 0;
    for (const DenseLayer& layer : network.layers) {
        const std::uint64_t first = layer.weights.empty() ? 0 : layer.weights.front().size();
        const std::uint64_t w = saturating_product(layer.weights.size(), first);
        if (w > work) work = w;
    }
    return work;
}

// Work below kNetworkOffloadWork runs on the CPU whatever is configured; otherwise, or when CPU is
// already selected, the configured selection is returned unchanged.
acc::BackendSelection choose_network_backend(std::uint64_t work, const acc::BackendSelection& configured) {
    if (work < kNetworkOffloadWork && configured.selected != "cpu")
        return with_accelerator_errors(
            [] { return acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense); });
    return configured;
}

MlpState train_mlp(std::uint64_t input_width, std::uint64_t output_width,
                   std::span<const std::uint64_t> hidden, std::vector<MlpSample> samples,
                   const NeuralPanelConfig& config, std::uint64_t seed,
                   const acc::BackendSelection& backend) {
    std::vector<std::uint64_t> sizes{input_width};
    sizes.insert(sizes.end(), hidden.begin(), hidden.end());
    sizes.push_back(output_width);
    MlpState state;
    state.input_width = input_width;
    state.output_width = output_width;
    state.hidden_layers.assign(hidden.begin(), hidden.end());
    state.layers = init_dense_layers(sizes, seed);
    // With no samples, no outputs or no epochs the initialised weights are returned untrained.
    if (samples.empty() || output_width == 0 || config.epochs == 0) return state;

    std::vector<Moments> first(state.layers.size()), second(state.layers.size());
    for (std::size_t l = 0; l < state.layers.size(); ++l)
        for (Moments* moments : {&first[l], &second[l]}) {
            moments->weights.resize(state.layers[l].weights.size());
            for (std::size_t j = 0; j < moments->weights.size(); ++j)
                moments->weights[j].assign(state.layers[l].weights[j].size(), 0.0);
            moments->biases.assign(state.layers[l].biases.size(), 0.0);
        }
    // Dividing by the output width averages the loss gradient over the outputs.
    const double divisor = static_cast<double>(output_width);
    // t counts samples over all epochs and is the Adam step number.
    double t = 0.0;
    const SubnormalsAsZero flush;
    // A sample runs every layer forwards and backwards: an epoch over many samples looks within the pass.
    const std::uint64_t sample_work =
        saturating_product(8 * (state.layers.size() + 1), network_work(state) + input_width + output_width);
    InterruptBudget budget;
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
        check_interrupt();
        for (const MlpSample& sample : samples) {
            budget.spend(sample_work);
            t += 1.0;
            const acc::BackendSelection selection = choose_network_backend(network_work(state), backend);
            const bool on_cpu = selection.selected == "cpu";
            // activations[l] is the input of layer l; pre[l] its pre-activation.
            std::vector<std::vector<double>> activations{fit_width(sample.inputs, input_width)};
            std::vector<std::vector<double>> pre;
            for (std::size_t l = 0; l < state.layers.size(); ++l) {
                const DenseLayer& layer = state.layers[l];
                const std::vector<double>& a = activations.back();
                std::vector<double> z;
                // The CPU path stays in double and multiplies only as many terms as both the row
                // and the input hold; starting the sum at -0.0 makes an empty row give exactly the
                // bias.
                if (on_cpu) {
                    z.resize(layer.weights.size());
                    for (std::size_t j = 0; j < layer.weights.size(); ++j) {
                        const auto& row = layer.weights[j];
                        const std::size_t n = row.size() < a.size() ? row.size() : a.size();
                        double sum = -0.0;
                        for (std::size_t k = 0; k < n; ++k)
                            sum += row[k] * a[k];
                        z[j] = sum + layer.biases[j];
                    }
                } else {
                    // Any other backend computes the layer through dense_rows in single precision.
                    z = std::move(dense_rows(selection, layer, {a}).front());
                }
                std::vector<double> next = z;
                // Hidden layers are rectified and the output layer stays linear; pre keeps the
                // unrectified values for the backward pass.
                if (l + 1 < state.layers.size()) rectify(next);
                pre.push_back(std::move(z));
                activations.push_back(std::move(next));
            }
            const std::vector<double>& y = activations.back();
            // Only outputs present in both the prediction and the targets get a gradient; the rest
            // are ignored.
            const std::size_t outputs = y.size() < sample.targets.size() ? y.size() : sample.targets.size();
            std::vector<double> delta(outputs);
            for (std::size_t i = 0; i < outputs; ++i)
                delta[i] = loss_gradient(config.loss, y[i] - sample.targets[i]) * sample.weight / divisor;

            const Adam adam{config.learning_rate, 1.0 - std::pow(0.9, t), 1.0 - std::pow(0.999, t)};
            // The l-- > 0 test visits layers from last to first without wrapping the unsigned
            // index below zero.
            for (std::size_t l = state.layers.size(); l-- > 0;) {
                DenseLayer& layer = state.layers[l];
                const std::vector<double>& a = activations[l];
                std::vector<double> back(a.size(), 0.0);
                for (std::size_t j = 0; j < layer.weights.size() && j < delta.size(); ++j) {
                    auto& row = layer.weights[j];
                    for (std::size_t k = 0; k < row.size(); ++k) {
                        // Weight decay enters as an extra gradient term proportional to the weight
                        // itself.
                        const double g = config.weight_decay * row[k] + a[k] * delta[j];
                        const double w =
                            adam.step(row[k], first[l].weights[j][k], second[l].weights[j][k], g);
                        back[k] = back[k] + w * delta[j];
                    }
                    // Biases get delta alone, with no decay term.
                    adam.step(layer.biases[j], first[l].biases[j], second[l].biases[j], delta[j]);
                }
                // Below the top layer, back passes through the rectifier's derivative: where the
                // lower layer's pre-activation was not positive (NaN included) the gradient is cut
                // to 0.
                if (l > 0) {
                    const std::vector<double>& z = pre[l - 1];
                    for (std::size_t k = 0; k < z.size() && k < back.size(); ++k)
                        if (!(z[k] > 0.0)) back[k] = 0.0;
                    delta = std::move(back);
                }
            }
        }
    }
    return state;
}

// Evaluates one row through dense_rows on the chosen selection, so this path always uses the
// kernel's single-precision layout, rectifying between layers but not after the last.
std::vector<double> mlp_forward_row(const MlpState& network, std::span<const double> input,
                                    const acc::BackendSelection& backend) {
    const acc::BackendSelection selection = choose_network_backend(network_work(network), backend);
    std::vector<std::vector<double>> rows{fit_width(input, network.input_width)};
    for (std::size_t l = 0; l < network.layers.size(); ++l) {
        rows = dense_rows(selection, network.layers[l], rows);
        if (l + 1 < network.layers.size()) rectify(rows.front());
    }
    return std::move(rows.front());
}

// Returns an empty result for no inputs. The backend is chosen once for the batch from rows times
// the largest layer: on the CPU each row runs alone through mlp_forward_row, otherwise all rows
// are padded to the input width and each layer runs over the whole batch in one dense_rows call.
std::vector<std::vector<double>> mlp_forward_rows(const MlpState& network,
                                                  std::span<const std::vector<double>> inputs,
                                                  const acc::BackendSelection& backend) {
    std::vector<std::vector<double>> out;
    if (inputs.empty()) return out;
    const std::uint64_t work = saturating_product(inputs.size(), network_work(network));
    const acc::BackendSelection selection = choose_network_backend(work, backend);
    InterruptBudget budget;
    if (selection.selected == "cpu") {
        out.reserve(inputs.size());
        const std::uint64_t row_work =
            saturating_product(2 * (network.layers.size() + 1), network_work(network) + network.input_width);
        for (const auto& row : inputs) {
            budget.spend(row_work);
            out.push_back(mlp_forward_row(network, row, selection));
        }
        return out;
    }
    out.reserve(inputs.size());
    for (const auto& row : inputs) {
        budget.spend(network.input_width + 16);
        out.push_back(fit_width(row, network.input_width));
    }
    for (std::size_t l = 0; l < network.layers.size(); ++l) {
        out = dense_rows(selection, network.layers[l], out);
        if (l + 1 < network.layers.size())
            for (auto& row : out) {
                budget.spend(row.size() + 1);
                rectify(row);
            }
    }
    return out;
}

} // namespace zandrel::neural
