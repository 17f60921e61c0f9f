// The scalar expression graph (evaluation and one training step) and tanh-MLP training.
#include <algorithm>

#include "base/interrupt.h"
#include <cmath>

#include "accelerator/kernels.h"
#include "accelerator/metal/dispatch.h"
#include "accelerator/routing.h"
#include "accelerator/webgpu/kernels.h"

namespace zandrel::accelerator {

namespace {

using detail::all_finite;
using detail::Route;

// Opcodes 2, 3, 4 and 10 read both left and right. Opcodes 5 to 9 and 11 read only left. Opcodes 0
// and 1 are leaves and read neither.
bool is_binary(uint8_t op) {
    return op == 2 || op == 3 || op == 4 || op == 10;
}

// max(x, 1e-12) that also takes the floor when x is not a number.
float floor_tiny(float x) {
    return std::fmax(x, 1e-12f);
}

// Every operand index must be strictly below its node's index, so nodes come in dependency order
// and a single forward pass always finds its operands already computed. Leaves (opcodes 0 and 1)
// must hold finite values, and their left and right entries are not checked.
void validate_graph(std::span<const float> values, std::span<const uint8_t> opcodes,
                    std::span<const uint32_t> left, std::span<const uint32_t> right) {
    const size_t n = values.size();
    if (n == 0 || opcodes.size() != n || left.size() != n || right.size() != n) {
        throw AcceleratorError("scalar graph arrays must be non-empty and have identical lengths");
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t op = opcodes[i];
        if (op > 11) throw AcceleratorError("scalar graph contains an unknown opcode");
        if (op >= 2 && left[i] >= i)
            throw AcceleratorError("scalar graph unary dependency must precede its output");
        if (is_binary(op) && right[i] >= i) {
            throw AcceleratorError("scalar graph binary dependency must precede its output");
        }
        if (op <= 1 && !std::isfinite(values[i]))
            throw AcceleratorError("scalar graph leaves must be finite");
    }
}

// Evaluates in place, in index order, and leaves keep their stored values. Divisors and
// square-root arguments pass through floor_tiny, so a zero or negative divisor becomes 1e-12 (1 /
// -2 gives 1e12).
void cpu_evaluate(std::span<float> values, std::span<const uint8_t> opcodes, std::span<const uint32_t> left,
                  std::span<const uint32_t> right) {
    for (size_t i = 0; i < values.size(); ++i) {
        const uint8_t op = opcodes[i];
        if (op <= 1) continue;
        const float a = values[left[i]];
        const float b = is_binary(op) ? values[right[i]] : 0.0f;
        float y = a;
        switch (op) {
        case 2:
            y = a + b;
            break;
        case 3:
            y = a * b;
            break;
        case 4:
            y = a / floor_tiny(b);
            break;
        case 5:
            y = std::tanh(a);
            break;
        case 6:
            y = std::exp(a);
            break;
        case 7:
            y = std::sqrt(floor_tiny(a));
            break;
        case 8:
            y = std::sin(a);
            break;
        case 9:
            y = 1.0f / (std::exp(-a) + 1.0f);
            break;
        case 10:
            y = std::fmax(a, b);
            break;
        // Opcode 11, the only other valid opcode, copies its left operand unchanged.
        default:
            y = a;
            break;
        }
        values[i] = y;
    }
}

} // namespace

std::vector<float> evaluate_scalar_graph(const BackendSelection& selection,
                                         std::span<const float> initial_values,
                                         std::span<const uint8_t> opcodes, std::span<const uint32_t> left,
                                         std::span<const uint32_t> right) {
    validate_graph(initial_values, opcodes, left, right);
    // No cuda or rocm text is given, so both names get the generic "does not provide" message.
    switch (detail::route(
        selection, {{}, {}, "backend ", " does not provide a complete scalar-graph inference kernel"})) {
    case Route::Cpu: {
        std::vector<float> values(initial_values.begin(), initial_values.end());
        cpu_evaluate(values, opcodes, left, right);
        return values;
    }
    case Route::Metal:
        return metal::metal_evaluate_scalar_graph(initial_values, opcodes, left, right);
    case Route::WebGpu:
        return webgpu::webgpu_evaluate_scalar_graph(initial_values, opcodes, left, right);
    }
    return {};
}

float scalar_graph_train_step(const BackendSelection& selection, std::span<const float> initial_values,
                              std::span<const uint8_t> opcodes, std::span<const uint32_t> left,
                              std::span<const uint32_t> right, std::span<const uint32_t> parameter_ids,
                              uint64_t loss, std::span<float> parameters, std::span<float> first_moment,
                              std::span<float> second_moment, uint64_t step, float learning_rate,
                              float weight_decay) {
    validate_graph(initial_values, opcodes, left, right);
    const size_t n = initial_values.size();
    const size_t p = parameters.size();
    // loss is the index of the node whose value is returned and differentiated. parameter_ids has
    // one entry per node, but only opcode-1 entries are read, and those must index into
    // parameters.
    if (p == 0 || first_moment.size() != p || second_moment.size() != p || loss >= n ||
        parameter_ids.size() != n || step < 1 || step > 2147483647 || !std::isfinite(weight_decay) ||
        !std::isfinite(learning_rate) || !(learning_rate > 0.0f)) {
        throw AcceleratorError("scalar-graph training state or optimizer configuration is invalid");
    }
    bool indexed = true;
    for (size_t i = 0; i < n; ++i)
        indexed = indexed && (opcodes[i] != 1 || parameter_ids[i] < p);
    if (!indexed || !all_finite(parameters) || !all_finite(first_moment) || !all_finite(second_moment)) {
        throw AcceleratorError("scalar-graph training parameters must be finite and correctly indexed");
    }
    switch (
        detail::route(selection, {{}, {}, "backend ", " does not provide complete scalar-graph training"})) {
    // The CPU case leaves the switch and runs the rest of this function, while the device routes
    // return their own result.
    case Route::Cpu:
        break;
    case Route::Metal:
        return metal::metal_scalar_graph_train_step(initial_values, opcodes, left, right, parameter_ids, loss,
                                                    parameters, first_moment, second_moment, learning_rate,
                                                    weight_decay, step);
    case Route::WebGpu:
        return webgpu::webgpu_scalar_graph_train_step(initial_values, opcodes, left, right, parameter_ids,
                                                      loss, parameters, first_moment, second_moment,
                                                      learning_rate, weight_decay, step);
    }

    std::vector<float> values(initial_values.begin(), initial_values.end());
    for (size_t i = 0; i < n; ++i) {
        // Opcode-1 leaves take their current value from parameters, replacing initial_values.
        // Several leaves may share one parameter.
        if (opcodes[i] == 1) values[i] = parameters[parameter_ids[i]];
    }
    cpu_evaluate(values, opcodes, left, right);
    const float loss_value = values[loss];

    // Reverse pass, where adj[k] is the derivative of the loss with respect to node k. Every
    // consumer of k has a larger index, so walking down from n-1 completes adj[k] before it is
    // read.
    std::vector<float> adj(n, 0.0f);
    std::vector<float> grad(p, 0.0f);
    adj[loss] = 1.0f;
    for (size_t k = n; k-- > 0;) {
        const float m = adj[k];
        const float y = values[k];
        const uint32_t l = left[k];
        const uint32_t r = right[k];
        switch (opcodes[k]) {
        case 1:
            // Parameter leaves add their adjoint into the shared gradient slot. Opcode-0 leaves
            // fall to the default case and contribute nothing.
            grad[parameter_ids[k]] += m;
            break;
        case 2:
            adj[l] += m;
            adj[r] += m;
            break;
        case 3:
            adj[l] += values[r] * m;
            adj[r] += m * values[l];
            break;
        case 4: {
            // Uses the same floored divisor w as the forward pass: the derivative is 1/w for the
            // left operand and -a/w² for the right.
            const float w = floor_tiny(values[r]);
            adj[l] += m / w;
            adj[r] -= (m * values[l]) / (w * w);
            break;
        }
        case 5:
            // tanh, exp and the logistic (opcode 9) differentiate from their own output y: 1−y², y
            // and y(1−y) respectively.
            adj[l] += m * (1.0f - y * y);
            break;
        case 6:
            adj[l] += m * y;
            break;
        case 7:
            // y = sqrt(max(a, 1e-12)) is at least 1e-6, so floor_tiny leaves it unchanged and this
            // term is m/(2y).
            adj[l] += m / (floor_tiny(y) * 2.0f);
            break;
        case 8:
            adj[l] += m * std::cos(values[l]);
            break;
        case 9:
            adj[l] += (m * y) * (1.0f - y);
            break;
        case 10:
            // On a tie the whole adjoint goes to the left operand, so max(3, 3) credits only left.
            if (values[r] <= values[l]) {
                adj[l] += m;
            } else {
                adj[r] += m;
            }
            break;
        case 11:
            adj[l] += m;
            break;
        default:
            break;
        }
    }
    const float c1 = 1.0f - powi_f32(0.9f, static_cast<int32_t>(step));
    const float c2 = 1.0f - powi_f32(0.999f, static_cast<int32_t>(step));
    for (size_t k = 0; k < p; ++k) {
        const float g = grad[k];
        first_moment[k] = g * 0.1f + first_moment[k] * 0.9f;
        second_moment[k] = (g * g) * 0.001f + second_moment[k] * 0.999f;
        // Unlike adamw_step, weight decay stays out of the moments and is added to the step
        // itself, which is then scaled by learning_rate.
        parameters[k] =
            parameters[k] - (weight_decay * parameters[k] +
                             (first_moment[k] / c1) / (std::sqrt(second_moment[k] / c2) + 1e-8f)) *
                                learning_rate;
    }
    // The loss returned is the value evaluated before the parameter update.
    return loss_value;
}

void train_tanh_mlp(const BackendSelection& selection, const RowSet<float>& inputs,
                    std::span<const float> targets, uint64_t hidden_size, uint64_t epochs,
                    float learning_rate, std::span<float> parameters) {
    const size_t n = inputs.rows;
    if (n == 0 || targets.size() != n) {
        throw AcceleratorError("tanh-MLP training inputs and targets must be non-empty and aligned");
    }
    // The width comes from row 0, and the loop below requires every row to have that width and
    // finite values.
    const size_t d = inputs.row_length(0);
    if (epochs == 0 || hidden_size == 0 || d == 0 || !std::isfinite(learning_rate) ||
        !(learning_rate > 0.0f)) {
        throw AcceleratorError(
            "tanh-MLP input width, hidden width, epochs, and learning rate must be positive");
    }
    bool rectangular = true;
    for (size_t r = 0; rectangular && r < n; ++r) {
        rectangular = inputs.row_length(r) == d && all_finite(inputs.row(r));
    }
    if (!rectangular || !all_finite(targets)) {
        throw AcceleratorError("tanh-MLP training inputs and targets must be finite and rectangular");
    }
    const size_t h_count = hidden_size;
    uint64_t expected = 0;
    // Needs h·d weights for w1, h for b1, h for w2 and 1 for b2. For example, hidden 2 and width 3
    // need 11 floats. Both the multiply and the add are overflow-checked.
    const bool overflow = __builtin_mul_overflow(hidden_size, d, &expected) ||
                          __builtin_add_overflow(expected, 2 * hidden_size + 1, &expected) ||
                          hidden_size > UINT64_MAX / 4;
    if (overflow || parameters.size() != expected || !all_finite(parameters)) {
        throw AcceleratorError("tanh-MLP parameter vector has an invalid shape or non-finite value");
    }
    std::span<const float> flat = inputs.flat(d);
    switch (detail::route(selection,
                          {detail::cuda_unavailable, "ROCm tanh-MLP training is not available in this build",
                           "backend ", " does not provide an accelerated tanh-MLP training kernel"})) {
    case Route::Cpu:
        break;
    case Route::Metal:
        metal::metal_train_tanh_mlp(flat, n, d, targets, hidden_size, learning_rate, epochs, parameters);
        return;
    case Route::WebGpu:
        webgpu::webgpu_train_tanh_mlp(flat, n, d, targets, hidden_size, learning_rate, epochs, parameters);
        return;
    }

    // The flat parameter vector is updated in place in this order: w1 as an h×d row-major block,
    // then b1, then w2, with b2 as the last element.
    float* w1 = parameters.data();
    float* b1 = w1 + h_count * d;
    float* w2 = b1 + h_count;
    float& b2 = w2[h_count];
    auto hidden_input = [&](size_t h, const float* x) {
        const float* row = w1 + h * d;
        // Starting from element 0 plus the bias relies on d ≥ 1, which was checked above.
        float z = row[0] * x[0] + b1[h];
        for (size_t i = 1; i < d; ++i)
            z = z + row[i] * x[i];
        return z;
    };
    // An epoch over many wide rows is seconds of work: it looks for Ctrl-C every few thousand rows too.
    const uint64_t rows_per_look = kInterruptWork / (3 * h_count * d) + 1;
    uint64_t rows_to_look = 0;
    for (uint64_t epoch = 0; epoch < epochs; ++epoch) {
        // Per-sample gradient descent on squared error: every weight moves right after its sample,
        // so later samples see the updated model.
        for (size_t s = 0; s < n; ++s) {
            if (rows_to_look-- == 0) {
                check_interrupt();
                rows_to_look = rows_per_look - 1;
            }
            const float* x = flat.data() + s * d;
            float y = b2;
            for (size_t h = 0; h < h_count; ++h)
                y = y + std::tanh(hidden_input(h, x)) * w2[h];
            // g = 2·(y − t), the derivative of (y − t)². b2 changes only after y is computed, so
            // the change does not affect this sample's gradients.
            const float g = (y - targets[s]) + (y - targets[s]);
            const float k = learning_rate * g;
            b2 = b2 - k;
            for (size_t h = 0; h < h_count; ++h) {
                // The activation is recomputed rather than stored. Updates for earlier units touch
                // only their own w1 row and b1 entry, so unit h still sees its forward-pass
                // weights.
                const float a = std::tanh(hidden_input(h, x));
                const float w = w2[h];
                w2[h] = w - k * a;
                // Backpropagates through w, the value of w2[h] before this sample's update, with
                // tanh' = 1 − a².
                const float delta = ((1.0f - a * a) * (g * w)) * learning_rate;
                b1[h] = b1[h] - delta;
                float* row = w1 + h * d;
                for (size_t i = 0; i < d; ++i)
                    row[i] = row[i] - x[i] * delta;
            }
        }
    }
}

} // namespace zandrel::accelerator
