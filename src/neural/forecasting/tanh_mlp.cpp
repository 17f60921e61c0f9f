/*
 * A one-hidden-layer tanh network whose output is b2 + w2 · tanh(w1 x + b1), with w1 stored unit
 * by unit (unit h's input_width weights contiguous). create fills the parameters deterministically
 * from a phase. train runs per-sample SGD on squared error, in f64 on the host when the backend is
 * "cpu" and through the accelerator kernel in f32 otherwise. nbeats_forward predicts on the host
 * for small work or a "cpu" backend; otherwise it uses two accelerator dense layers, with tanh
 * applied between them by in_slices.
 */
#include "neural/forecasting/tanh_mlp.h"

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "neural/slices.h"
#include "neural/forecasting/window_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace zandrel::neural {
namespace {

// Below this many hidden multiply-adds a forward pass stays on the host whatever the backend.
constexpr std::uint64_t kMinimumAcceleratedWork = 16384;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The backend is chosen by its name alone; any other selection takes the accelerator paths.
bool is_cpu(const TanhMlp& network) {
    return network.backend.selected == "cpu";
}

// Per-sample SGD in f64 in the fixed update order: output weights from their values before the step, then
// the output bias, then the hidden layer from the kept copy of the output weights. The hidden weights are
// held input by input while training so the loops over units run on contiguous rows; every unit's sum still
// adds its terms in input order, so the result is that of the unit-by-unit loops.
void train_on_host(TanhMlp& net, std::span<const double> inputs, std::span<const double> targets,
                   std::uint64_t epochs, double learning_rate) {
    const std::size_t width = static_cast<std::size_t>(net.input_width);
    const std::size_t hidden = static_cast<std::size_t>(net.hidden_size);
    // wt is w1 transposed, so wt[i * hidden + h] is the weight from input i to unit h. With width
    // 3 and hidden 2, unit 1's weight for input 2, w1[5], sits at wt[2 * 2 + 1] = wt[5].
    std::vector<double> wt(width * hidden);
    for (std::size_t h = 0; h < hidden; ++h)
        for (std::size_t i = 0; i < width; ++i)
            wt[i * hidden + h] = net.w1[h * width + i];
    std::vector<double> a(hidden);
    std::vector<double> g(hidden);
    std::vector<double> old_w2(hidden);
    double* b1 = net.b1.data();
    double* w2 = net.w2.data();
    double b2 = net.b2;
    InterruptBudget budget; // an epoch over many wide windows is long: it looks within the pass
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
        check_interrupt();
        for (std::size_t p = 0; p < targets.size(); ++p) {
            budget.spend(4 * width * hidden + 16);
            const double* x = inputs.data() + p * width;
            std::fill(a.begin(), a.end(), 0.0);
            for (std::size_t i = 0; i < width; ++i) {
                const double xi = x[i];
                const double* row = wt.data() + i * hidden;
                for (std::size_t h = 0; h < hidden; ++h)
                    a[h] += xi * row[h];
            }
            for (std::size_t h = 0; h < hidden; ++h)
                a[h] = std::tanh(b1[h] + a[h]);
            double sum = 0.0;
            for (std::size_t h = 0; h < hidden; ++h)
                sum += a[h] * w2[h];
            const double prediction = b2 + sum;
            // e is the derivative of (prediction - target)^2 with respect to the prediction, so
            // step is the learning-rate-scaled gradient for b2 and, times a[h], for w2[h].
            const double e = (prediction - targets[p]) * 2.0;
            const double step = learning_rate * e;
            // The hidden gradients must use w2 as it was before this sample's update; without the
            // copy they would mix in the new output weights.
            std::copy(w2, w2 + hidden, old_w2.begin());
            for (std::size_t h = 0; h < hidden; ++h)
                w2[h] -= a[h] * step;
            b2 -= step;
            for (std::size_t h = 0; h < hidden; ++h) {
                // Writes tanh' through its output as 1 - a^2. g[h] is both the step of b1[h] and,
                // times x_i, the step of each weight into unit h.
                g[h] = e * old_w2[h] * (1.0 - a[h] * a[h]) * learning_rate;
                b1[h] -= g[h];
            }
            for (std::size_t i = 0; i < width; ++i) {
                const double xi = x[i];
                double* row = wt.data() + i * hidden;
                for (std::size_t h = 0; h < hidden; ++h)
                    row[h] -= xi * g[h];
            }
        }
    }
    // Copies the trained weights back into unit-major w1. b1 and w2 were updated in place through
    // pointers, and b2 stayed local until here.
    for (std::size_t h = 0; h < hidden; ++h)
        for (std::size_t i = 0; i < width; ++i)
            net.w1[h * width + i] = wt[i * hidden + h];
    net.b2 = b2;
}

// The accelerator's kernel on the parameters packed as f32 (w1, b1, w2, b2); written back only on success.
void train_on_accelerator(TanhMlp& net, std::span<const double> inputs, std::span<const double> targets,
                          std::uint64_t epochs, double learning_rate) {
    const std::size_t width = static_cast<std::size_t>(net.input_width);
    std::vector<float> rows;
    rows.reserve(inputs.size());
    InterruptBudget budget;
    for (std::size_t p = 0; p < targets.size(); ++p) {
        budget.spend(width + 16);
        const std::vector<float> row = leading_values_f32(inputs.subspan(p * width, width), width);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    std::vector<float> labels(targets.begin(), targets.end());
    std::vector<float> parameters;
    // One slot each for w1, b1 and w2 (w2 has hidden_size entries, like b1), plus one for b2.
    parameters.reserve(net.w1.size() + 2 * net.b1.size() + 1);
    parameters.insert(parameters.end(), net.w1.begin(), net.w1.end());
    parameters.insert(parameters.end(), net.b1.begin(), net.b1.end());
    parameters.insert(parameters.end(), net.w2.begin(), net.w2.end());
    parameters.push_back(static_cast<float>(net.b2));
    with_accelerator_errors([&] {
        accelerator::train_tanh_mlp(
            net.backend, accelerator::RowSet<float>::rectangular(rows, targets.size(), width), labels,
            net.hidden_size, epochs, static_cast<float>(learning_rate), parameters);
    });
    // The kernel updates the parameters in place. They are read back in packing order (w1, b1, w2,
    // then b2), each f32 widened to double.
    auto next = parameters.begin();
    for (std::vector<double>* part : {&net.w1, &net.b1, &net.w2})
        for (double& value : *part)
            value = *next++;
    net.b2 = *next;
}

} // namespace

// Weight k of w1 is sin((k + 1) · phase) / width, w2[j] is cos((j + 3) · phase) / hidden_size, and
// both biases are 0, so one phase always yields one network. With width 4 and phase 0.5, w1[0] =
// sin(0.5) / 4 ≈ 0.12.
TanhMlp TanhMlp::create(std::uint64_t width, std::uint64_t hidden_size, accelerator::BackendSelection backend,
                        double phase) {
    TanhMlp net;
    net.input_width = width;
    net.hidden_size = hidden_size;
    net.backend = std::move(backend);
    // A wide window makes this a long loop, even in a constructor: filled as it is written (no zeroing pass
    // first), looking for Ctrl-C as it goes.
    const std::size_t weights = checked_allocation_count<double>(saturating_mul(width, hidden_size));
    net.w1.reserve(weights);
    InterruptBudget budget;
    for (std::size_t k = 0; k < weights; ++k) {
        budget.spend(1);
        net.w1.push_back(std::sin(static_cast<double>(k + 1) * phase) / static_cast<double>(width));
    }
    net.b1.assign(checked_allocation_count<double>(hidden_size), 0.0);
    net.w2.resize(static_cast<std::size_t>(hidden_size));
    for (std::size_t j = 0; j < net.w2.size(); ++j)
        net.w2[j] = std::cos(static_cast<double>(j + 3) * phase) / static_cast<double>(hidden_size);
    net.b2 = 0.0;
    return net;
}

void TanhMlp::train(std::span<const double> inputs, std::span<const double> targets, std::uint64_t epochs,
                    double learning_rate) {
    // Saturating keeps an overflowing product from wrapping to a value that matches a small inputs
    // span.
    if (saturating_mul(targets.size(), input_width) != inputs.size())
        throw invalid_argument("training inputs must hold one row of input_width values per target");
    // Zero epochs or no targets leaves the parameters unchanged on either backend.
    if (epochs == 0 || targets.empty()) return;
    if (is_cpu(*this)) {
        train_on_host(*this, inputs, targets, epochs, learning_rate);
    } else {
        train_on_accelerator(*this, inputs, targets, epochs, learning_rate);
    }
}

std::vector<double> nbeats_forward(const TanhMlp& network, std::span<const std::vector<double>> rows) {
    const std::uint64_t work =
        saturating_mul(saturating_mul(rows.size(), network.input_width), network.hidden_size);
    std::vector<double> out;
    // Small batches stay on the host even with an accelerator: 10 rows of width 32 with 32 units
    // is 10240 multiply-adds, below 16384.
    if (work < kMinimumAcceleratedWork || is_cpu(network)) {
        out.reserve(rows.size());
        InterruptBudget budget;
        for (const std::vector<double>& row : rows) {
            budget.spend(2 * network.input_width * network.hidden_size + 16);
            out.push_back(tanh_mlp_predict_row(network, row));
        }
        return out;
    }
    const std::size_t width = static_cast<std::size_t>(network.input_width);
    const std::size_t hidden = static_cast<std::size_t>(network.hidden_size);
    for (const std::vector<double>& row : rows)
        if (row.size() < width) throw invalid_argument("NBEATS input is shorter than input_size");
    std::vector<float> flat;
    flat.reserve(rows.size() * width);
    InterruptBudget budget;
    for (const std::vector<double>& row : rows) {
        budget.spend(width + 16);
        const std::vector<float> lead = leading_values_f32(row, width);
        flat.insert(flat.end(), lead.begin(), lead.end());
    }
    // The dense layer takes its weights input by input.
    std::vector<float> w(width * hidden);
    for (std::size_t h = 0; h < hidden; ++h)
        for (std::size_t i = 0; i < width; ++i)
            w[i * hidden + h] = static_cast<float>(network.w1[h * width + i]);
    // The second layer takes w2 as its weights and b2 as a one-value bias; its result is widened
    // back to double into out.
    const std::vector<float> b1(network.b1.begin(), network.b1.end());
    const std::vector<float> w2(network.w2.begin(), network.w2.end());
    const float b2[1] = {static_cast<float>(network.b2)};
    std::vector<float> result = with_accelerator_errors([&] {
        std::vector<float> hidden_values = accelerator::dense_layer(
            network.backend, accelerator::RowSet<float>::rectangular(flat, rows.size(), width), w, b1);
        // tanh is applied between the two layers in slices of 16 over the rows.size() × hidden
        // values.
        in_slices(hidden_values.size(), 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                hidden_values[k] = std::tanh(hidden_values[k]);
        });
        return accelerator::dense_layer(
            network.backend, accelerator::RowSet<float>::rectangular(hidden_values, rows.size(), hidden), w2,
            b2);
    });
    out.assign(result.begin(), result.end());
    return out;
}

} // namespace zandrel::neural
