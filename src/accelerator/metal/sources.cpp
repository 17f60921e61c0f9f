/*
 * Holds the Metal Shading Language text of the GPU kernels as raw string literals, so the host can
 * compile them from source and look each kernel up by its function name. The kernels cover affine,
 * dense and pair-sigmoid scoring; a scalar expression graph with forward evaluation, reverse-mode
 * gradients, per-parameter gradient gathering and an AdamW step; a single-thread tanh MLP trainer;
 * a standalone AdamW step; layer normalization; and CSR graph diffusion with row softmax and their
 * gradients. Most kernels give each grid thread one row, element, node or edge. None compares the
 * thread index with a length, so the dispatched grid size decides how many elements are read and
 * written. The [[buffer(n)]] slots fix the order in which the host must bind arguments.
 */
#include "accelerator/metal/sources.h"

namespace zandrel::accelerator::metal::sources {

// One thread per row: score = intercepts[row] + sum over col of (features[row*cols+col] -
// means[col]) * weights[col]. Features are row-major with cols floats per row, and each row has
// its own intercept. For example, with cols=2, means [1,1], weights [2,3], intercept 0.5 and row
// [2,3], the score is 0.5 + 1*2 + 2*3 = 8.5.
const std::string_view affine = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void affine_scores_f32(device const float* features [[buffer(0)]],
                              device const float* means [[buffer(1)]],
                              device const float* weights [[buffer(2)]],
                              device const float* intercepts [[buffer(3)]],
                              device float* output [[buffer(4)]],
                              constant uint& cols [[buffer(5)]],
                              uint row [[thread_position_in_grid]]) {
    float score = intercepts[row];
    for (uint col = 0; col < cols; ++col) {
        score += (features[row * cols + col] - means[col]) * weights[col];
    }
    output[row] = score;
}
)msl";

// Uses a 2D grid with gid.x as the row and gid.y as the output unit. Weights are stored
// input-major ([cols][out_dim]), so unit out reads a column with stride out_dim. For example, with
// cols=3 and out_dim=2, thread (1,0) reads features[3..5] and weights[0], [2] and [4], and writes
// output[2].
const std::string_view dense = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void dense_layer_f32(device const float* features [[buffer(0)]],
                            device const float* weights [[buffer(1)]],
                            device const float* biases [[buffer(2)]],
                            device float* output [[buffer(3)]],
                            constant uint& cols [[buffer(4)]],
                            constant uint& out_dim [[buffer(5)]],
                            uint2 gid [[thread_position_in_grid]]) {
    uint row = gid.x;
    uint out = gid.y;
    float value = biases[out];
    for (uint col = 0; col < cols; ++col) {
        value += features[row * cols + col] * weights[col * out_dim + out];
    }
    output[row * out_dim + out] = value;
}
)msl";

// Computes one node per thread, taking the node index from schedule[schedule_offset + id]. Threads
// in one dispatch run in no fixed order, so nodes dispatched together must not read each other's
// values. Moving schedule_offset lets the host run successive slices of one schedule buffer.
// left[node] is read for every node, so it must be a valid index even where it goes unused.
// Opcodes outside 2–11 leave values[node] untouched, which means the host must fill those slots
// beforehand. Division clamps the divisor to at least 1e-12, and sqrt clamps its input to at least
// 1e-12.
const std::string_view scalar_graph = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void evaluate_scalar_graph_f32(device float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      uint id [[thread_position_in_grid]]) {
    uint node = schedule[schedule_offset + id];
    uchar op = opcodes[node];
    float a = values[left[node]];
    float b = 0.0f;
    if (op == 2 || op == 3 || op == 4 || op == 10) {
        b = values[right[node]];
    }
    switch (op) {
        case 2: values[node] = a + b; break;
        case 3: values[node] = a * b; break;
        case 4: values[node] = a / max(b, 1.0e-12f); break;
        case 5: values[node] = tanh(a); break;
        case 6: values[node] = exp(a); break;
        case 7: values[node] = sqrt(max(a, 1.0e-12f)); break;
        case 8: values[node] = sin(a); break;
        case 9: values[node] = 1.0f / (1.0f + exp(-a)); break;
        case 10: values[node] = max(a, b); break;
        case 11: values[node] = a; break;
        default: break;
    }
}
)msl";

// Each pair holds a source row in x and a target row in y of the row-major embeddings. The output
// is the sigmoid of the dot product of those two rows. For example, with dim=2, rows [1,0] and
// [1,1] give a dot product of 1 and an output of 1/(1+e^-1) ≈ 0.731.
const std::string_view pair_scoring = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void pair_sigmoid_scores_f32(device const float* embeddings [[buffer(0)]],
                                    device const uint2* pairs [[buffer(1)]],
                                    device float* output [[buffer(2)]],
                                    constant uint& dim [[buffer(3)]],
                                    uint id [[thread_position_in_grid]]) {
    uint source = pairs[id].x;
    uint target = pairs[id].y;
    float score = 0.0f;
    for (uint col = 0; col < dim; ++col) {
        score += embeddings[source * dim + col] * embeddings[target * dim + col];
    }
    output[id] = 1.0f / (1.0f + exp(-score));
}
)msl";

// Repeats the forward graph kernel alongside the training kernels. backward_scalar_graph_f32 reads
// the finished gradient of its node and adds local derivatives into its operands with atomics. A
// node's gradient must therefore be complete before its slice is dispatched, so slices run in
// reverse dependency order. Atomics also cover a node whose two operands are the same slot: x*x
// with x=3 and g=1 adds 3 twice, giving 6. The derivatives reuse stored results: tanh uses 1-y²,
// exp uses y, sigmoid uses y(1-y), sqrt uses 1/(2·max(y,1e-12)), and sin uses cos of its input.
// Division repeats the forward clamp, and max sends the gradient left on ties. gather adds the
// gradient of each opcode-1 node into parameter_gradients[parameter_ids[node]], so nodes sharing a
// parameter id sum their gradients. The AdamW step adds weight_decay*parameter to the gradient,
// uses fixed betas 0.9 and 0.999, and divides the moments by the host-supplied corrections. The
// gradients buffer is only read, never cleared.
const std::string_view scalar_graph_training = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void evaluate_scalar_graph_f32(device float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      uint id [[thread_position_in_grid]]) {
    uint node = schedule[schedule_offset + id];
    uchar op = opcodes[node];
    float a = values[left[node]];
    float b = 0.0f;
    if (op == 2 || op == 3 || op == 4 || op == 10) {
        b = values[right[node]];
    }
    switch (op) {
        case 2: values[node] = a + b; break;
        case 3: values[node] = a * b; break;
        case 4: values[node] = a / max(b, 1.0e-12f); break;
        case 5: values[node] = tanh(a); break;
        case 6: values[node] = exp(a); break;
        case 7: values[node] = sqrt(max(a, 1.0e-12f)); break;
        case 8: values[node] = sin(a); break;
        case 9: values[node] = 1.0f / (1.0f + exp(-a)); break;
        case 10: values[node] = max(a, b); break;
        case 11: values[node] = a; break;
        default: break;
    }
}
kernel void backward_scalar_graph_f32(device const float* values [[buffer(0)]],
                                      device const uchar* opcodes [[buffer(1)]],
                                      device const uint* left [[buffer(2)]],
                                      device const uint* right [[buffer(3)]],
                                      device const uint* schedule [[buffer(4)]],
                                      constant uint& schedule_offset [[buffer(5)]],
                                      device atomic_float* gradients [[buffer(6)]],
                                      uint id [[thread_position_in_grid]]) {
    uint node = schedule[schedule_offset + id];
    float g = atomic_load_explicit(&gradients[node], memory_order_relaxed);
    uint lhs = left[node];
    uint rhs = right[node];
    switch (opcodes[node]) {
        case 2:
            atomic_fetch_add_explicit(&gradients[lhs], g, memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[rhs], g, memory_order_relaxed);
            break;
        case 3:
            atomic_fetch_add_explicit(&gradients[lhs], g * values[rhs], memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[rhs], g * values[lhs], memory_order_relaxed);
            break;
        case 4: {
            float d = max(values[rhs], 1.0e-12f);
            atomic_fetch_add_explicit(&gradients[lhs], g / d, memory_order_relaxed);
            atomic_fetch_add_explicit(&gradients[rhs], -g * values[lhs] / (d * d), memory_order_relaxed);
            break;
        }
        case 5:
            atomic_fetch_add_explicit(&gradients[lhs], g * (1.0f - values[node] * values[node]), memory_order_relaxed);
            break;
        case 6:
            atomic_fetch_add_explicit(&gradients[lhs], g * values[node], memory_order_relaxed);
            break;
        case 7:
            atomic_fetch_add_explicit(&gradients[lhs], g / (2.0f * max(values[node], 1.0e-12f)), memory_order_relaxed);
            break;
        case 8:
            atomic_fetch_add_explicit(&gradients[lhs], g * cos(values[lhs]), memory_order_relaxed);
            break;
        case 9:
            atomic_fetch_add_explicit(&gradients[lhs], g * values[node] * (1.0f - values[node]), memory_order_relaxed);
            break;
        case 10:
            if (values[lhs] >= values[rhs]) {
                atomic_fetch_add_explicit(&gradients[lhs], g, memory_order_relaxed);
            } else {
                atomic_fetch_add_explicit(&gradients[rhs], g, memory_order_relaxed);
            }
            break;
        case 11:
            atomic_fetch_add_explicit(&gradients[lhs], g, memory_order_relaxed);
            break;
        default:
            break;
    }
}

kernel void gather_parameter_gradients_f32(device const uchar* opcodes [[buffer(0)]],
                                           device const uint* parameter_ids [[buffer(1)]],
                                           device atomic_float* gradients [[buffer(2)]],
                                           device atomic_float* parameter_gradients [[buffer(3)]],
                                           uint node [[thread_position_in_grid]]) {
    if (opcodes[node] == 1) {
        float g = atomic_load_explicit(&gradients[node], memory_order_relaxed);
        atomic_fetch_add_explicit(&parameter_gradients[parameter_ids[node]], g, memory_order_relaxed);
    }
}

kernel void adamw_scalar_graph_f32(device float* parameters [[buffer(0)]],
                                   device float* first [[buffer(1)]],
                                   device float* second [[buffer(2)]],
                                   device atomic_float* gradients [[buffer(3)]],
                                   constant float& learning_rate [[buffer(4)]],
                                   constant float& weight_decay [[buffer(5)]],
                                   constant float& first_correction [[buffer(6)]],
                                   constant float& second_correction [[buffer(7)]],
                                   uint i [[thread_position_in_grid]]) {
    float gradient = atomic_load_explicit(&gradients[i], memory_order_relaxed) + weight_decay * parameters[i];
    float m = 0.9f * first[i] + 0.1f * gradient;
    float v = 0.999f * second[i] + 0.001f * gradient * gradient;
    first[i] = m;
    second[i] = v;
    parameters[i] -= learning_rate * (m / first_correction) / (sqrt(v / second_correction) + 1.0e-8f);
}
)msl";

// Adds element-wise, one thread per element, writing output[id] = left[id] + right[id]. The grid
// size is the element count.
const std::string_view vector_add = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void vector_add_f32(device const float* left [[buffer(0)]],
                           device const float* right [[buffer(1)]],
                           device float* output [[buffer(2)]],
                           uint id [[thread_position_in_grid]]) {
    output[id] = left[id] + right[id];
}
)msl";

// Only thread 0 works, so the whole training run is sequential on one GPU thread: plain SGD on
// squared error, updating after every row for every epoch. The parameter block holds W1 as
// hidden_size rows of input_size, then b1, then w2 (one value per hidden unit), then the single
// b2. For example, input_size=2 and hidden_size=3 give offsets b1=6, w2=9 and b2=12, so the block
// holds 13 floats. The second pass recomputes z for unit h before changing that unit's weights. It
// therefore matches the forward pass, and gh uses the pre-update w2.
const std::string_view tanh_mlp = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void train_tanh_mlp_f32(device const float* inputs [[buffer(0)]],
                               device const float* targets [[buffer(1)]],
                               device float* parameters [[buffer(2)]],
                               constant uint& rows [[buffer(3)]],
                               constant uint& input_size [[buffer(4)]],
                               constant uint& hidden_size [[buffer(5)]],
                               constant uint& epochs [[buffer(6)]],
                               constant float& learning_rate [[buffer(7)]],
                               uint id [[thread_position_in_grid]]) {
    if (id != 0) {
        return;
    }
    uint b1 = hidden_size * input_size;
    uint w2 = b1 + hidden_size;
    uint b2 = w2 + hidden_size;
    for (uint epoch = 0; epoch < epochs; ++epoch) {
        for (uint row = 0; row < rows; ++row) {
            device const float* x = inputs + row * input_size;
            float prediction = parameters[b2];
            for (uint h = 0; h < hidden_size; ++h) {
                float z = parameters[b1 + h];
                for (uint i = 0; i < input_size; ++i) {
                    z += parameters[h * input_size + i] * x[i];
                }
                prediction += tanh(z) * parameters[w2 + h];
            }
            float e = 2.0f * (prediction - targets[row]);
            parameters[b2] -= learning_rate * e;
            for (uint h = 0; h < hidden_size; ++h) {
                float z = parameters[b1 + h];
                for (uint i = 0; i < input_size; ++i) {
                    z += parameters[h * input_size + i] * x[i];
                }
                float a = tanh(z);
                float old_w2 = parameters[w2 + h];
                parameters[w2 + h] -= learning_rate * e * a;
                float gh = e * old_w2 * (1.0f - a * a);
                parameters[b1 + h] -= learning_rate * gh;
                for (uint i = 0; i < input_size; ++i) {
                    parameters[h * input_size + i] -= learning_rate * gh * x[i];
                }
            }
        }
    }
}
)msl";

// Performs the same AdamW step as the graph variant but reads gradients from a plain float buffer.
// For example, with zero moments, gradient 0.5, decay 0, bc1=0.1 and bc2=0.001: mi=0.05 and
// vi=0.00025. That gives 0.5/sqrt(0.25) = 1, so p decreases by about lr.
const std::string_view adamw = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void adamw(device float* p [[buffer(0)]],
                  device float* m [[buffer(1)]],
                  device float* v [[buffer(2)]],
                  device const float* g [[buffer(3)]],
                  constant float& lr [[buffer(4)]],
                  constant float& decay [[buffer(5)]],
                  constant float& bc1 [[buffer(6)]],
                  constant float& bc2 [[buffer(7)]],
                  uint i [[thread_position_in_grid]]) {
    float gradient = g[i] + decay * p[i];
    float mi = 0.9f * m[i] + 0.1f * gradient;
    float vi = 0.999f * v[i] + 0.001f * gradient * gradient;
    m[i] = mi;
    v[i] = vi;
    p[i] -= lr * (mi / bc1) / (sqrt(vi / bc2) + 1.0e-8f);
}
)msl";

// One thread per row of width w. It computes the mean, then the population variance (divided by w,
// not w-1), and adds 1e-5 before rsqrt. Gain g and shift b are applied per column. For example,
// w=2 with x=[1,3] gives mean 2 and variance 1, so the output is about [-1,1]·g + b.
const std::string_view layer_norm = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void layer_norm(device const float* x [[buffer(0)]],
                       device const float* g [[buffer(1)]],
                       device const float* b [[buffer(2)]],
                       device float* y [[buffer(3)]],
                       constant uint& w [[buffer(4)]],
                       uint row [[thread_position_in_grid]]) {
    uint o = row * w;
    float mean = 0.0f;
    for (uint i = 0; i < w; ++i) {
        mean += x[o + i];
    }
    mean /= float(w);
    float var = 0.0f;
    for (uint i = 0; i < w; ++i) {
        float d = x[o + i] - mean;
        var += d * d;
    }
    var /= float(w);
    float inv = rsqrt(var + 1.0e-5f);
    for (uint i = 0; i < w; ++i) {
        y[o + i] = (x[o + i] - mean) * inv * g[i] + b[i];
    }
}
)msl";

// Splits the flat thread index into channel, row and batch, with channel varying fastest. Values
// and output are laid out as [batch][node][channel]. output[id] is the weighted sum, over row's
// CSR edges, of the source node's value in the same batch and channel. For example, nodes=4,
// channels=3 and id=17 give channel 2, row 1 and batch 1. indptr needs nodes+1 entries.
const std::string_view csr_diffusion = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void csr_diffusion_f32(device const uint* indptr [[buffer(0)]],
                              device const uint* indices [[buffer(1)]],
                              device const float* weights [[buffer(2)]],
                              device const float* values [[buffer(3)]],
                              device float* output [[buffer(4)]],
                              constant uint& nodes [[buffer(5)]],
                              constant uint& channels [[buffer(6)]],
                              uint id [[thread_position_in_grid]]) {
    uint channel = id % channels;
    uint row = (id / channels) % nodes;
    uint batch = id / (nodes * channels);
    float sum = 0.0f;
    for (uint e = indptr[row]; e < indptr[row + 1]; ++e) {
        sum += weights[e] * values[(batch * nodes + indices[e]) * channels + channel];
    }
    output[id] = sum;
}
)msl";

// One thread per CSR row. Subtracting the row maximum before exp keeps the exponentials at or
// below 1. An empty row returns early and leaves y unwritten. For example, the row [0, ln 3] gives
// exponentials 1/3 and 1, a sum of 4/3, and an output of [0.25, 0.75].
const std::string_view csr_row_softmax = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void csr_softmax(device const uint* p [[buffer(0)]],
                        device const float* x [[buffer(1)]],
                        device float* y [[buffer(2)]],
                        uint row [[thread_position_in_grid]]) {
    uint begin = p[row];
    uint end = p[row + 1];
    if (begin == end) {
        return;
    }
    float m = x[begin];
    for (uint e = begin; e < end; ++e) {
        m = max(m, x[e]);
    }
    float s = 0.0f;
    for (uint e = begin; e < end; ++e) {
        s += exp(x[e] - m);
    }
    for (uint e = begin; e < end; ++e) {
        y[e] = exp(x[e] - m) / s;
    }
}
)msl";

// Computes the derivative of csr_diffusion_f32 with respect to one edge weight, one thread per
// edge. It sums, over all batches and channels, the output gradient at the edge's row times the
// input value at the edge's source node. edge_rows holds each edge's row directly, so the kernel
// needs no search through indptr.
const std::string_view csr_edge_gradients = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void csr_edge_grad_f32(device const uint* edge_rows [[buffer(0)]],
                              device const uint* indices [[buffer(1)]],
                              device const float* values [[buffer(2)]],
                              device const float* grad [[buffer(3)]],
                              device float* edge_grad [[buffer(4)]],
                              constant uint& nodes [[buffer(5)]],
                              constant uint& channels [[buffer(6)]],
                              constant uint& batches [[buffer(7)]],
                              uint edge [[thread_position_in_grid]]) {
    uint row = edge_rows[edge];
    uint source = indices[edge];
    float sum = 0.0f;
    for (uint batch = 0; batch < batches; ++batch) {
        for (uint channel = 0; channel < channels; ++channel) {
            sum += grad[(batch * nodes + row) * channels + channel] *
                   values[(batch * nodes + source) * channels + channel];
        }
    }
    edge_grad[edge] = sum;
}
)msl";

// Takes w as the row softmax output and g as the gradient on it, and writes w*(g - dot(w,g)). This
// is the product of the softmax Jacobian with g. For example, w=[0.25,0.75] and g=[1,0] give
// dot=0.25 and y=[0.1875, -0.1875]. An empty row writes nothing.
const std::string_view csr_row_softmax_backward = R"msl(#include <metal_stdlib>
using namespace metal;

kernel void csr_softmax_backward(device const uint* p [[buffer(0)]],
                                 device const float* w [[buffer(1)]],
                                 device const float* g [[buffer(2)]],
                                 device float* y [[buffer(3)]],
                                 uint row [[thread_position_in_grid]]) {
    uint begin = p[row];
    uint end = p[row + 1];
    float dot = 0.0f;
    for (uint e = begin; e < end; ++e) {
        dot += w[e] * g[e];
    }
    for (uint e = begin; e < end; ++e) {
        y[e] = w[e] * (g[e] - dot);
    }
}
)msl";

} // namespace zandrel::accelerator::metal::sources
