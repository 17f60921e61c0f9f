// The software Metal device: it implements the device interface by running, for each kernel function of the
// Metal sources, C++ with the same single-precision arithmetic and loop order as the kernel text, over the
// dispatched grid in parallel. Only the sources of this backend compile; other texts fail as a compiler
// would.
#include <algorithm>

#include "base/interrupt.h"
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "accelerator/dense_tiles.h"
#include "accelerator/metal/device.h"
#include "accelerator/metal/sources.h"
#include "accelerator/routing.h"

namespace zandrel::accelerator::metal {

namespace {

// Reported as the pipeline's thread execution width; run_pass does not use it when it splits a
// grid.
constexpr uint64_t execution_width = 32;
// Binding slots run from 0 to 30; set_buffer rejects a higher index with std::out_of_range through
// std::array::at.
constexpr size_t max_bindings = 31;

// The bound buffers of a pass, each already advanced by its binding offset.
struct Bound {
    // Slots with no buffer bound stay null.
    std::array<unsigned char*, max_bindings> at{};

    // Reinterprets a slot's bytes as an array of T, for the buffers a kernel indexes.
    template <class T> T* ptr(size_t index) const { return reinterpret_cast<T*>(at[index]); }
    // Reads one T from the start of a slot by memcpy rather than through a cast pointer, so a
    // scalar bound at any byte offset is read without alignment or aliasing requirements.
    template <class T> T arg(size_t index) const {
        T value;
        std::memcpy(&value, at[index], sizeof(T));
        return value;
    }
};

// Runs the threads [x0, x1) x [y0, y1) of the grid.
using KernelBody = void (*)(const Bound&, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

// Relaxed order makes each load and add indivisible but orders no other memory; these helpers are
// used wherever threads of one pass may touch the same gradient slot.
float atomic_load(float* p) {
    return std::atomic_ref<float>(*p).load(std::memory_order_relaxed);
}
void atomic_add(float* p, float v) {
    std::atomic_ref<float>(*p).fetch_add(v, std::memory_order_relaxed);
}

// One thread per row: score = intercepts[row] + sum over cols of (features - means[col]) *
// weights[col], with means and weights shared by all rows. For cols 2, features [3, 5], means [1,
// 1], weights [0.5, 2] and intercept 1, the score is 1 + 2*0.5 + 4*2 = 10.
void affine_scores_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const float* features = b.ptr<float>(0);
    const float* means = b.ptr<float>(1);
    const float* weights = b.ptr<float>(2);
    const float* intercepts = b.ptr<float>(3);
    float* output = b.ptr<float>(4);
    const uint32_t cols = b.arg<uint32_t>(5);
    InterruptBudget budget; // a thread's row is as wide as the caller's features
    for (uint32_t row = x0; row < x1; ++row) {
        budget.spend(cols);
        float score = intercepts[row];
        for (uint32_t col = 0; col < cols; ++col)
            score += (features[row * cols + col] - means[col]) * weights[col];
        output[row] = score;
    }
}

// The only two-dimensional kernel here: the tile helper gets both the x and the y thread range of
// the block, matching its 64 by 256 grain in the table.
void dense_layer_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    detail::dense_tiles(b.ptr<float>(0), b.ptr<float>(1), b.ptr<float>(2), b.ptr<float>(3),
                        b.arg<uint32_t>(4), b.arg<uint32_t>(5), x0, x1, y0, y1);
}

// One thread per pair: pairs holds node indices flattened as source, target, so pair id reads
// entries 2*id and 2*id+1, and dim is the width of an embedding row.
void pair_sigmoid_scores_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const float* embeddings = b.ptr<float>(0);
    const uint32_t* pairs = b.ptr<uint32_t>(1);
    float* output = b.ptr<float>(2);
    const uint32_t dim = b.arg<uint32_t>(3);
    InterruptBudget budget;
    for (uint32_t id = x0; id < x1; ++id) {
        budget.spend(dim);
        const uint32_t source = pairs[2 * id];
        const uint32_t target = pairs[2 * id + 1];
        float score = 0.0f;
        for (uint32_t col = 0; col < dim; ++col)
            score += embeddings[source * dim + col] * embeddings[target * dim + col];
        // The logistic of the dot product; a dot product of 0 gives 0.5.
        output[id] = 1.0f / (1.0f + std::exp(-score));
    }
}

// Opcodes that read a right operand; every other opcode uses only left, and its c stays 0.
bool binary_op(uint8_t op) {
    return op == 2 || op == 3 || op == 4 || op == 10;
}

// One thread per scheduled node, where schedule[schedule_offset, schedule_offset + grid width)
// lists this pass's nodes. Threads of one dispatch run in blocks with no order among them, so a
// node's operands are read reliably only when earlier passes wrote them.
void evaluate_scalar_graph_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    float* values = b.ptr<float>(0);
    const uint8_t* opcodes = b.ptr<uint8_t>(1);
    const uint32_t* left = b.ptr<uint32_t>(2);
    const uint32_t* right = b.ptr<uint32_t>(3);
    const uint32_t* schedule = b.ptr<uint32_t>(4);
    const uint32_t schedule_offset = b.arg<uint32_t>(5);
    for (uint32_t id = x0; id < x1; ++id) {
        const uint32_t node = schedule[schedule_offset + id];
        const uint8_t op = opcodes[node];
        const float a = values[left[node]];
        const float c = binary_op(op) ? values[right[node]] : 0.0f;
        switch (op) {
        case 2:
            values[node] = a + c;
            break;
        case 3:
            values[node] = a * c;
            break;
        case 4:
            // The divisor is floored at 1e-12, as the root's argument is below, so zero never
            // reaches the division or the square root.
            values[node] = a / std::fmax(c, 1.0e-12f);
            break;
        case 5:
            values[node] = std::tanh(a);
            break;
        case 6:
            values[node] = std::exp(a);
            break;
        case 7:
            values[node] = std::sqrt(std::fmax(a, 1.0e-12f));
            break;
        case 8:
            values[node] = std::sin(a);
            break;
        case 9:
            values[node] = 1.0f / (1.0f + std::exp(-a));
            break;
        case 10:
            values[node] = std::fmax(a, c);
            break;
        case 11:
            values[node] = a;
            break;
        // Opcodes outside 2 to 11, including opcode 1 that the gather kernel picks out, leave the
        // node's stored value as it is.
        default:
            break;
        }
    }
}

// Reverse of the evaluation kernel, one scheduled node per thread: it reads the node's gradient g
// and adds g times each local derivative into its operands' slots, on top of whatever they already
// hold. Several nodes can share an operand, hence the atomic adds; a node's g is complete only
// after every pass that feeds it has run.
void backward_scalar_graph_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const float* values = b.ptr<float>(0);
    const uint8_t* opcodes = b.ptr<uint8_t>(1);
    const uint32_t* left = b.ptr<uint32_t>(2);
    const uint32_t* right = b.ptr<uint32_t>(3);
    const uint32_t* schedule = b.ptr<uint32_t>(4);
    const uint32_t schedule_offset = b.arg<uint32_t>(5);
    float* gradients = b.ptr<float>(6);
    for (uint32_t id = x0; id < x1; ++id) {
        const uint32_t node = schedule[schedule_offset + id];
        // Loaded atomically because other threads of this pass may be adding into slots of the
        // same array at the same moment.
        const float g = atomic_load(&gradients[node]);
        const uint32_t lhs = left[node];
        const uint32_t rhs = right[node];
        // The node's forward output gives the local derivatives of tanh, exp, sqrt and sigmoid
        // without recomputing them.
        const float y = values[node];
        switch (opcodes[node]) {
        case 2:
            atomic_add(&gradients[lhs], g);
            atomic_add(&gradients[rhs], g);
            break;
        case 3:
            atomic_add(&gradients[lhs], g * values[rhs]);
            atomic_add(&gradients[rhs], g * values[lhs]);
            break;
        // Uses the same 1e-12 floor as the forward division, so the derivatives 1/d and -a/d^2
        // belong to the value that was actually computed.
        case 4: {
            const float d = std::fmax(values[rhs], 1.0e-12f);
            atomic_add(&gradients[lhs], g / d);
            atomic_add(&gradients[rhs], -g * values[lhs] / (d * d));
            break;
        }
        case 5:
            atomic_add(&gradients[lhs], g * (1.0f - y * y));
            break;
        case 6:
            atomic_add(&gradients[lhs], g * y);
            break;
        case 7:
            // d sqrt(a)/da = 1/(2 sqrt(a)), with the output floored as in the forward pass.
            atomic_add(&gradients[lhs], g / (2.0f * std::fmax(y, 1.0e-12f)));
            break;
        case 8:
            // sin is the one unary op whose derivative needs its input, cos(a), rather than its
            // output.
            atomic_add(&gradients[lhs], g * std::cos(values[lhs]));
            break;
        case 9:
            atomic_add(&gradients[lhs], g * y * (1.0f - y));
            break;
        case 10:
            // Max passes its whole gradient to the larger operand; on a tie the left one gets it.
            if (values[lhs] >= values[rhs]) {
                atomic_add(&gradients[lhs], g);
            } else {
                atomic_add(&gradients[rhs], g);
            }
            break;
        case 11:
            atomic_add(&gradients[lhs], g);
            break;
        default:
            break;
        }
    }
}

// One thread per node over the whole graph: nodes with opcode 1 add their gradient into the slot
// that parameter_ids names. Two such nodes with the same id both add into one slot, so the add is
// atomic.
void gather_parameter_gradients_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const uint8_t* opcodes = b.ptr<uint8_t>(0);
    const uint32_t* parameter_ids = b.ptr<uint32_t>(1);
    float* gradients = b.ptr<float>(2);
    float* parameter_gradients = b.ptr<float>(3);
    for (uint32_t node = x0; node < x1; ++node) {
        if (opcodes[node] == 1)
            atomic_add(&parameter_gradients[parameter_ids[node]], atomic_load(&gradients[node]));
    }
}

// AdamW-style step, one thread per parameter, with 0.9, 0.999 and epsilon 1e-8 fixed; weight decay
// is added into the gradient before the moments, and the corrections are divisors the caller
// passes. First step, zero moments, gradient 2, corrections 0.1 and 0.001: m = 0.2, v = 0.004,
// m/0.1 = 2, sqrt(0.004/0.001) = 2, so the parameter moves by about the learning rate.
void adamw_scalar_graph_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    float* parameters = b.ptr<float>(0);
    float* first = b.ptr<float>(1);
    float* second = b.ptr<float>(2);
    float* gradients = b.ptr<float>(3);
    const float learning_rate = b.arg<float>(4);
    const float weight_decay = b.arg<float>(5);
    const float first_correction = b.arg<float>(6);
    const float second_correction = b.arg<float>(7);
    for (uint32_t i = x0; i < x1; ++i) {
        // Read atomically, the same way the backward and gather kernels access their gradient
        // buffers.
        const float gradient = atomic_load(&gradients[i]) + weight_decay * parameters[i];
        const float m = 0.9f * first[i] + 0.1f * gradient;
        const float v = 0.999f * second[i] + 0.001f * gradient * gradient;
        first[i] = m;
        second[i] = v;
        parameters[i] -=
            learning_rate * (m / first_correction) / (std::sqrt(v / second_correction) + 1.0e-8f);
    }
}

void vector_add_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const float* left = b.ptr<float>(0);
    const float* right = b.ptr<float>(1);
    float* output = b.ptr<float>(2);
    for (uint32_t id = x0; id < x1; ++id)
        output[id] = left[id] + right[id];
}

// Trains a one-hidden-layer tanh network by per-row gradient descent on squared error. parameters
// holds, in order, the hidden weights (hidden_size rows of input_size), the hidden biases, the
// output weights and the output bias; for input 3 and hidden 4 those are indices 0 to 11, 12 to
// 15, 16 to 19 and 20.
void train_tanh_mlp_f32(const Bound& b, uint32_t x0, uint32_t, uint32_t, uint32_t) {
    // Its table grain is 1, so every thread is its own block; only the block at x 0 trains, which
    // keeps the updates in one sequential order.
    if (x0 != 0) return; // only thread 0 works
    const float* inputs = b.ptr<float>(0);
    const float* targets = b.ptr<float>(1);
    float* parameters = b.ptr<float>(2);
    const uint32_t rows = b.arg<uint32_t>(3);
    const uint32_t input_size = b.arg<uint32_t>(4);
    const uint32_t hidden_size = b.arg<uint32_t>(5);
    const uint32_t epochs = b.arg<uint32_t>(6);
    const float learning_rate = b.arg<float>(7);
    const uint32_t b1 = hidden_size * input_size;
    const uint32_t w2 = b1 + hidden_size;
    const uint32_t b2 = w2 + hidden_size;
    // An epoch over many wide rows is seconds of work: it looks for Ctrl-C between runs of rows too.
    const uint64_t rows_per_look = kInterruptWork / (uint64_t{3} * hidden_size * input_size) + 1;
    // Starting at 0 makes the first row check at once; the +1 in rows_per_look keeps it at least 1
    // when one row alone exceeds kInterruptWork.
    uint64_t rows_to_look = 0;
    for (uint32_t epoch = 0; epoch < epochs; ++epoch) {
        for (uint32_t row = 0; row < rows; ++row) {
            if (rows_to_look-- == 0) {
                check_interrupt();
                rows_to_look = rows_per_look - 1;
            }
            const float* x = inputs + row * input_size;
            // Forward pass: prediction = b2 + sum over h of tanh(b1[h] + W[h] . x) * w2[h].
            float prediction = parameters[b2];
            for (uint32_t h = 0; h < hidden_size; ++h) {
                float z = parameters[b1 + h];
                for (uint32_t i = 0; i < input_size; ++i)
                    z += parameters[h * input_size + i] * x[i];
                prediction += std::tanh(z) * parameters[w2 + h];
            }
            // Derivative of (prediction - target)^2 with respect to the prediction.
            const float e = 2.0f * (prediction - targets[row]);
            parameters[b2] -= learning_rate * e;
            // Recomputes each hidden pre-activation instead of storing it; updates for earlier h
            // touch only their own weight rows and biases, so z equals the forward value.
            for (uint32_t h = 0; h < hidden_size; ++h) {
                float z = parameters[b1 + h];
                for (uint32_t i = 0; i < input_size; ++i)
                    z += parameters[h * input_size + i] * x[i];
                const float a = std::tanh(z);
                // The hidden gradient needs the output weight as it was before its own update on
                // the next line.
                const float old_w2 = parameters[w2 + h];
                parameters[w2 + h] -= learning_rate * e * a;
                const float gh = e * old_w2 * (1.0f - a * a);
                parameters[b1 + h] -= learning_rate * gh;
                for (uint32_t i = 0; i < input_size; ++i)
                    parameters[h * input_size + i] -= learning_rate * gh * x[i];
            }
        }
    }
}

// The same update as adamw_scalar_graph_f32, but the gradients are read with plain loads.
void adamw(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    float* p = b.ptr<float>(0);
    float* m = b.ptr<float>(1);
    float* v = b.ptr<float>(2);
    const float* g = b.ptr<float>(3);
    const float lr = b.arg<float>(4);
    const float decay = b.arg<float>(5);
    const float bc1 = b.arg<float>(6);
    const float bc2 = b.arg<float>(7);
    for (uint32_t i = x0; i < x1; ++i) {
        const float gradient = g[i] + decay * p[i];
        const float mi = 0.9f * m[i] + 0.1f * gradient;
        const float vi = 0.999f * v[i] + 0.001f * gradient * gradient;
        m[i] = mi;
        v[i] = vi;
        p[i] -= lr * (mi / bc1) / (std::sqrt(vi / bc2) + 1.0e-8f);
    }
}

// One thread per row of width w: normalizes by the row's mean and population variance (divided by
// w, not w - 1), then scales by g and shifts by beta per column. A row [1, 3] has mean 2 and
// variance 1, so it maps to about -g[0] + beta[0] and g[1] + beta[1].
void layer_norm(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const float* x = b.ptr<float>(0);
    const float* g = b.ptr<float>(1);
    const float* beta = b.ptr<float>(2);
    float* y = b.ptr<float>(3);
    const uint32_t w = b.arg<uint32_t>(4);
    InterruptBudget budget;
    for (uint32_t row = x0; row < x1; ++row) {
        budget.spend(w);
        const uint32_t o = row * w;
        float mean = 0.0f;
        for (uint32_t i = 0; i < w; ++i)
            mean += x[o + i];
        mean /= static_cast<float>(w);
        float var = 0.0f;
        for (uint32_t i = 0; i < w; ++i) {
            const float d = x[o + i] - mean;
            var += d * d;
        }
        var /= static_cast<float>(w);
        // The 1e-5 keeps a constant row, whose variance is 0, from dividing by zero.
        const float inv = 1.0f / std::sqrt(var + 1.0e-5f);
        for (uint32_t i = 0; i < w; ++i)
            y[o + i] = (x[o + i] - mean) * inv * g[i] + beta[i];
    }
}

// Sparse matrix times dense features: one thread per output element, summing weights[e] times the
// neighbour's value over each edge e of the node's CSR row, within the same batch and channel.
void csr_diffusion_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const uint32_t* indptr = b.ptr<uint32_t>(0);
    const uint32_t* indices = b.ptr<uint32_t>(1);
    const float* weights = b.ptr<float>(2);
    const float* values = b.ptr<float>(3);
    float* output = b.ptr<float>(4);
    const uint32_t nodes = b.arg<uint32_t>(5);
    const uint32_t channels = b.arg<uint32_t>(6);
    InterruptBudget budget; // a node holds as many edges as the graph gives it
    for (uint32_t id = x0; id < x1; ++id) {
        // Thread id = (batch * nodes + row) * channels + channel, channel varying fastest. With
        // nodes 3 and channels 2, id 9 gives channel 1, row 4 % 3 = 1 and batch 9 / 6 = 1.
        const uint32_t channel = id % channels;
        const uint32_t row = (id / channels) % nodes;
        const uint32_t batch = id / (nodes * channels);
        budget.spend(indptr[row + 1] - indptr[row]);
        float sum = 0.0f;
        for (uint32_t e = indptr[row]; e < indptr[row + 1]; ++e) {
            sum += weights[e] * values[(batch * nodes + indices[e]) * channels + channel];
        }
        output[id] = sum;
    }
}

// Softmax over each CSR row's edge values, one thread per row, with p the row offsets.
void csr_softmax(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const uint32_t* p = b.ptr<uint32_t>(0);
    const float* x = b.ptr<float>(1);
    float* y = b.ptr<float>(2);
    InterruptBudget budget;
    for (uint32_t row = x0; row < x1; ++row) {
        const uint32_t begin = p[row];
        const uint32_t end = p[row + 1];
        budget.spend(end - begin);
        // An empty row owns no entries of y, so it is skipped, which also keeps x[begin] from
        // being read outside the row.
        if (begin == end) continue;
        // Subtracting the row maximum keeps every exponent at or below 0, so exp cannot overflow
        // and s is at least 1.
        float m = x[begin];
        for (uint32_t e = begin; e < end; ++e)
            m = std::fmax(m, x[e]);
        float s = 0.0f;
        for (uint32_t e = begin; e < end; ++e)
            s += std::exp(x[e] - m);
        for (uint32_t e = begin; e < end; ++e)
            y[e] = std::exp(x[e] - m) / s;
    }
}

// Gradient of each edge weight of csr_diffusion_f32, one thread per edge: since output[row] adds
// weights[e] * values[source], the derivative sums grad[row] * values[source] over all batches and
// channels. edge_rows gives each edge's row directly, so no search through row offsets is needed.
void csr_edge_grad_f32(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const uint32_t* edge_rows = b.ptr<uint32_t>(0);
    const uint32_t* indices = b.ptr<uint32_t>(1);
    const float* values = b.ptr<float>(2);
    const float* grad = b.ptr<float>(3);
    float* edge_grad = b.ptr<float>(4);
    const uint32_t nodes = b.arg<uint32_t>(5);
    const uint32_t channels = b.arg<uint32_t>(6);
    const uint32_t batches = b.arg<uint32_t>(7);
    InterruptBudget budget;
    for (uint32_t edge = x0; edge < x1; ++edge) {
        // Widened to 64 bits so batches times channels cannot wrap around in 32.
        budget.spend(uint64_t{batches} * channels);
        const uint32_t row = edge_rows[edge];
        const uint32_t source = indices[edge];
        float sum = 0.0f;
        for (uint32_t batch = 0; batch < batches; ++batch) {
            for (uint32_t channel = 0; channel < channels; ++channel) {
                sum += grad[(batch * nodes + row) * channels + channel] *
                       values[(batch * nodes + source) * channels + channel];
            }
        }
        edge_grad[edge] = sum;
    }
}

// Backward of csr_softmax, one thread per row, with w the softmax outputs and g their gradients:
// the softmax Jacobian gives y[e] = w[e] * (g[e] - sum over the row of w * g).
void csr_softmax_backward(const Bound& b, uint32_t x0, uint32_t x1, uint32_t, uint32_t) {
    const uint32_t* p = b.ptr<uint32_t>(0);
    const float* w = b.ptr<float>(1);
    const float* g = b.ptr<float>(2);
    float* y = b.ptr<float>(3);
    InterruptBudget budget;
    for (uint32_t row = x0; row < x1; ++row) {
        budget.spend(p[row + 1] - p[row]);
        float dot = 0.0f;
        for (uint32_t e = p[row]; e < p[row + 1]; ++e)
            dot += w[e] * g[e];
        for (uint32_t e = p[row]; e < p[row + 1]; ++e)
            y[e] = w[e] * (g[e] - dot);
    }
}

// Binds a kernel function name to the C++ body that runs it and to the largest block a parallel
// split may hand one task.
struct KernelEntry {
    std::string_view name;
    KernelBody body;
    uint32_t grain_x; // threads per parallel block along x
    uint32_t grain_y;
};

// source points at the kernel text it stands for; new_library_with_source compares that text, not
// the pointer.
struct SourceEntry {
    const std::string_view* source;
    std::vector<KernelEntry> kernels;
};

// Built once on first use as a function-local static and never changed, so the references that
// libraries, functions and pipelines keep into it stay valid. The scalar-graph training source
// lists the evaluation kernel again, so either library can evaluate.
const std::vector<SourceEntry>& source_table() {
    static const std::vector<SourceEntry> table = {
        {&sources::affine, {{"affine_scores_f32", affine_scores_f32, 256, 1}}},
        {&sources::dense, {{"dense_layer_f32", dense_layer_f32, 64, 256}}},
        {&sources::scalar_graph, {{"evaluate_scalar_graph_f32", evaluate_scalar_graph_f32, 1024, 1}}},
        {&sources::pair_scoring, {{"pair_sigmoid_scores_f32", pair_sigmoid_scores_f32, 256, 1}}},
        {&sources::scalar_graph_training,
         {{"evaluate_scalar_graph_f32", evaluate_scalar_graph_f32, 1024, 1},
          {"backward_scalar_graph_f32", backward_scalar_graph_f32, 1024, 1},
          {"gather_parameter_gradients_f32", gather_parameter_gradients_f32, 4096, 1},
          {"adamw_scalar_graph_f32", adamw_scalar_graph_f32, 4096, 1}}},
        {&sources::vector_add, {{"vector_add_f32", vector_add_f32, 16384, 1}}},
        {&sources::tanh_mlp, {{"train_tanh_mlp_f32", train_tanh_mlp_f32, 1, 1}}},
        {&sources::adamw, {{"adamw", adamw, 4096, 1}}},
        {&sources::layer_norm, {{"layer_norm", layer_norm, 64, 1}}},
        {&sources::csr_diffusion, {{"csr_diffusion_f32", csr_diffusion_f32, 1024, 1}}},
        {&sources::csr_row_softmax, {{"csr_softmax", csr_softmax, 256, 1}}},
        {&sources::csr_edge_gradients, {{"csr_edge_grad_f32", csr_edge_grad_f32, 256, 1}}},
        {&sources::csr_row_softmax_backward, {{"csr_softmax_backward", csr_softmax_backward, 256, 1}}},
    };
    return table;
}

// Large buffers are 2 MiB aligned and asked for transparent huge pages: a fresh buffer of many megabytes then
// costs a few page faults instead of thousands.
struct AlignedFree {
    void operator()(unsigned char* p) const { std::free(p); }
};

// Zero bytes become 1 so every buffer gets an allocation. Below 2 MiB it is plain malloc; from 2
// MiB up the size rounds to a multiple of 2 MiB, as aligned_alloc requires, so 3 MiB becomes 4
// MiB. The deleter's std::free releases either; failure throws std::bad_alloc.
std::unique_ptr<unsigned char[], AlignedFree> allocate_bytes(uint64_t length) {
    constexpr uint64_t huge = uint64_t{1} << 21;
    const uint64_t size = std::max<uint64_t>(length, 1);
    if (size < huge) {
        void* p = std::malloc(size);
        if (p == nullptr) throw std::bad_alloc();
        return std::unique_ptr<unsigned char[], AlignedFree>(static_cast<unsigned char*>(p));
    }
    const uint64_t rounded = (size + huge - 1) / huge * huge;
    void* p = std::aligned_alloc(huge, rounded);
    if (p == nullptr) throw std::bad_alloc();
    // Advice only: its result is ignored, and the buffer works whether or not huge pages are
    // granted.
    madvise(p, rounded, MADV_HUGEPAGE);
    return std::unique_ptr<unsigned char[], AlignedFree>(static_cast<unsigned char*>(p));
}

// length_ keeps the requested length, not the rounded allocation size.
class SoftwareBuffer final : public Buffer {
public:
    // Like device memory, a new buffer's contents are unspecified until written.
    explicit SoftwareBuffer(uint64_t length) : length_(length), bytes_(allocate_bytes(length)) {}
    uint64_t length() const override { return length_; }
    void* contents() override { return bytes_.get(); }

private:
    uint64_t length_;
    std::unique_ptr<unsigned char[], AlignedFree> bytes_;
};

class SoftwareFunction final : public Function {
public:
    // Copies the name so name() can return a std::string reference; the entry reference points
    // into the static source table.
    explicit SoftwareFunction(const KernelEntry& entry) : entry_(entry), name_(entry.name) {}
    const std::string& name() const override { return name_; }
    const KernelEntry& entry() const { return entry_; }

private:
    const KernelEntry& entry_;
    std::string name_;
};

class SoftwareLibrary final : public Library {
public:
    explicit SoftwareLibrary(const SourceEntry& source) : source_(source) {}
    // Returns the first kernel of this source with exactly that name, or nullptr when the source
    // has none.
    std::shared_ptr<Function> new_function_with_name(std::string_view name) override {
        for (const KernelEntry& entry : source_.kernels) {
            if (entry.name == name) return std::make_shared<SoftwareFunction>(entry);
        }
        return nullptr;
    }

private:
    const SourceEntry& source_;
};

class SoftwarePipeline final : public ComputePipelineState {
public:
    explicit SoftwarePipeline(const KernelEntry& entry) : entry(entry) {}
    uint64_t thread_execution_width() const override { return execution_width; }
    const KernelEntry& entry;
};

// A snapshot of encoder state at one dispatch: the pipeline, each slot's buffer and byte offset,
// and the grid.
struct Pass {
    std::shared_ptr<SoftwarePipeline> pipeline;
    std::array<BufferRef, max_bindings> buffers{};
    std::array<uint64_t, max_bindings> offsets{};
    Size grid;
};

// Depth only has to be nonzero; threads run over width by height, each truncated to 32 bits.
void run_pass(const Pass& pass) {
    if (!pass.pipeline || pass.grid.width == 0 || pass.grid.height == 0 || pass.grid.depth == 0) return;
    Bound bound;
    // Each bound slot points offset bytes into its buffer's contents; empty slots stay null.
    for (size_t i = 0; i < max_bindings; ++i) {
        if (pass.buffers[i])
            bound.at[i] = static_cast<unsigned char*>(pass.buffers[i]->contents()) + pass.offsets[i];
    }
    const KernelEntry& kernel = pass.pipeline->entry;
    const uint32_t gx = static_cast<uint32_t>(pass.grid.width);
    const uint32_t gy = static_cast<uint32_t>(pass.grid.height);
    // A grid no larger than one block runs inline on the calling thread, skipping the task
    // scheduler.
    if (gx <= kernel.grain_x && gy <= kernel.grain_y) {
        kernel.body(bound, 0, gx, 0, gy);
        return;
    }
    // Rows of the 2D range are grid x, columns grid y. The simple partitioner splits until no side
    // exceeds its grain, so the grain is the largest block: vector_add over 40000 threads with
    // grain 16384 halves to 20000 and then 10000, giving four blocks.
    tbb::parallel_for(
        tbb::blocked_range2d<uint32_t>(0, gx, kernel.grain_x, 0, gy, kernel.grain_y),
        [&](const tbb::blocked_range2d<uint32_t>& r) {
            check_interrupt(); // a grid is sized by the caller's data: Ctrl-C stops it between blocks
            kernel.body(bound, r.rows().begin(), r.rows().end(), r.cols().begin(), r.cols().end());
        },
        tbb::simple_partitioner());
}

class SoftwareEncoder final : public ComputeCommandEncoder {
public:
    explicit SoftwareEncoder(std::vector<Pass>& passes) : passes_(passes) {}
    void set_compute_pipeline_state(const PipelineRef& pipeline) override {
        current_.pipeline = std::static_pointer_cast<SoftwarePipeline>(pipeline);
    }
    void set_buffer(const BufferRef& buffer, uint64_t offset, uint32_t index) override {
        current_.buffers.at(index) = buffer;
        current_.offsets.at(index) = offset;
    }
    // Records rather than runs: the pass copies the current bindings, so later set_buffer calls
    // leave it unchanged, and the threadgroup size is ignored.
    void dispatch_threads(Size grid, Size) override {
        Pass pass = current_;
        pass.grid = grid;
        passes_.push_back(std::move(pass));
    }
    // Clears pipeline and bindings, so a later dispatch on this encoder starts from an empty pass.
    void end_encoding() override { current_ = Pass{}; }

private:
    std::vector<Pass>& passes_;
    Pass current_;
};

class SoftwareCommandBuffer final : public CommandBuffer {
public:
    // The command buffer owns its encoders so the returned reference stays valid; all of them
    // append to one pass list, so dispatches from several encoders run in the order they were
    // made.
    ComputeCommandEncoder& compute_command_encoder() override {
        encoders_.push_back(std::make_unique<SoftwareEncoder>(passes_));
        return *encoders_.back();
    }
    // Passes run in encoding order, each over its grid in parallel; the buffer is complete when commit
    // returns.
    void commit() override {
        for (const Pass& pass : passes_)
            run_pass(pass);
        // Emptied so a second commit reruns nothing.
        passes_.clear();
    }
    // Nothing to wait for: commit already ran every pass before returning.
    void wait_until_completed() override {}

private:
    std::vector<Pass> passes_;
    std::vector<std::unique_ptr<SoftwareEncoder>> encoders_;
};

class SoftwareQueue final : public CommandQueue {
public:
    // Each call returns a fresh, independent command buffer; the queue holds no state.
    std::shared_ptr<CommandBuffer> command_buffer() override {
        return std::make_shared<SoftwareCommandBuffer>();
    }
};

class SoftwareDevice final : public Device {
public:
    // Compiles by whole-text comparison with the table's sources: only an exact match yields a
    // library.
    std::shared_ptr<Library> new_library_with_source(std::string_view source, std::string& error) override {
        for (const SourceEntry& entry : source_table()) {
            if (*entry.source == source) return std::make_shared<SoftwareLibrary>(entry);
        }
        error =
            "program_source: the software Metal device compiles only the accelerator's own kernel sources";
        return nullptr;
    }
    PipelineRef new_compute_pipeline_state_with_function(const Function& function,
                                                         std::string& error) override {
        // Rejects a function made by another device, whose entry this device could not run.
        const auto* software = dynamic_cast<const SoftwareFunction*>(&function);
        if (software == nullptr) {
            error = "function '" + function.name() + "' does not belong to the software Metal device";
            return nullptr;
        }
        return std::make_shared<SoftwarePipeline>(software->entry());
    }
    std::shared_ptr<CommandQueue> new_command_queue() override { return std::make_shared<SoftwareQueue>(); }
    BufferRef new_buffer_with_bytes(const void* bytes, uint64_t length) override {
        auto buffer = std::make_shared<SoftwareBuffer>(length);
        // With null bytes the contents stay unspecified, as with new_buffer_with_length.
        if (bytes != nullptr) detail::copy_bytes(buffer->contents(), bytes, length);
        return buffer;
    }
    BufferRef new_buffer_with_length(uint64_t length) override {
        return std::make_shared<SoftwareBuffer>(length);
    }
};

// Null until set_device_provider stores a provider; loaded with acquire to pair with that release
// store.
std::atomic<DeviceProvider> device_provider{nullptr};

} // namespace

std::shared_ptr<Device> create_software_device() {
    return std::make_shared<SoftwareDevice>();
}

// Falls back to the software device whenever no provider is set.
std::shared_ptr<Device> create_system_default_device() {
    DeviceProvider provider = device_provider.load(std::memory_order_acquire);
    return provider != nullptr ? provider() : create_software_device();
}

// Passing nullptr restores the software fallback for later calls.
void set_device_provider(DeviceProvider provider) {
    device_provider.store(provider, std::memory_order_release);
}

} // namespace zandrel::accelerator::metal
