/*
 * Holds the WGSL source of each compute kernel as a string constant, ready to be compiled into a
 * shader module. Every kernel takes its buffers in @group(0) with binding numbers counting up from
 * 0, and reads its sizes from a Params or Config struct bound last, so callers bind buffers in
 * declaration order. Most kernels run one invocation per output element in workgroups of 64 and
 * return early past the bound in their params, so ceil(len / 64) groups cover the output.
 * dense_layer uses 8 by 8 groups instead, and the scalar graph and MLP kernels run as a single
 * invocation that loops over everything.
 */
#include "accelerator/webgpu/wgsl.h"

namespace zandrel::accelerator::webgpu::wgsl {

// Normalises each row of a rows × width matrix to zero mean and unit variance, then scales by
// gamma and shifts by beta per column. Each invocation recomputes its own row's mean and variance,
// so a row's statistics are computed width times; width 3 and i = 7 give row 2, col 1. Variance
// divides by width, and 1e-5 keeps the square root above zero for a constant row. len alone bounds
// the work; rows is not read.
const std::string_view layer_norm = R"wgsl(struct Params { rows: u32, width: u32, len: u32 }
@group(0) @binding(0) var<storage, read> x: array<f32>;
@group(0) @binding(1) var<storage, read> gamma: array<f32>;
@group(0) @binding(2) var<storage, read> beta: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= params.len) { return; }
    let row = i / params.width;
    let col = i % params.width;
    var mean = 0.0;
    for (var j = 0u; j < params.width; j = j + 1u) { mean = mean + x[row * params.width + j]; }
    mean = mean / f32(params.width);
    var variance = 0.0;
    for (var j = 0u; j < params.width; j = j + 1u) {
        let d = x[row * params.width + j] - mean;
        variance = variance + d * d;
    }
    variance = variance / f32(params.width);
    output[i] = (x[i] - mean) / sqrt(variance + 1e-5) * gamma[col] + beta[col];
}
)wgsl";

// One invocation per row: the score starts from that row's own entry in intercepts and adds, for
// each column, the feature minus that column's mean, times the column's weight. features is
// row-major with cols entries per row, so with cols 4, row 2 reads features[8] to features[11].
const std::string_view affine_scores = R"wgsl(struct Params { rows: u32, cols: u32 }
@group(0) @binding(0) var<storage, read> features: array<f32>;
@group(0) @binding(1) var<storage, read> means: array<f32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> intercepts: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let row = id.x;
    if (row >= params.rows) { return; }
    var score = intercepts[row];
    for (var col = 0u; col < params.cols; col = col + 1u) {
        score = score + (features[row * params.cols + col] - means[col]) * weights[col];
    }
    output[row] = score;
}
)wgsl";

// Sparse-times-dense product over a graph in CSR form: row n's entries run from indptr[n] up to
// indptr[n + 1], with source nodes in indices and weights in weights, so indptr needs nodes + 1
// entries. values and output are laid out as batch × nodes × channels, and each invocation sums
// the weighted source values for one output element. With nodes 4 and channels 2, i = 11 gives
// node (11 / 2) mod 4 = 1, channel 1, batch 11 / 8 = 1.
const std::string_view csr_diffusion = R"wgsl(struct Params { nodes: u32, channels: u32, len: u32 }
@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> indices: array<u32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> values: array<f32>;
@group(0) @binding(4) var<storage, read_write> output: array<f32>;
@group(0) @binding(5) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= params.len) { return; }
    let node = (i / params.channels) % params.nodes;
    let channel = i % params.channels;
    let batch = i / (params.nodes * params.channels);
    var sum = 0.0;
    for (var edge = indptr[node]; edge < indptr[node + 1u]; edge = edge + 1u) {
        let source = indices[edge];
        sum = sum + weights[edge] * values[(batch * params.nodes + source) * params.channels + channel];
    }
    output[i] = sum;
}
)wgsl";

// Trains a one-hidden-layer tanh network on squared error with plain stochastic gradient descent,
// row by row for the given epochs, in one invocation because each row's update depends on the
// previous one. p packs hidden weights (hidden_size × input_size, row-major), hidden biases,
// output weights and the output bias; with input_size 3 and hidden_size 2 these start at 0, 6, 8
// and 10, 11 floats in all. The second hidden loop recomputes each activation, which matches the
// forward value because only earlier units' weights have changed; the old output weight feeds the
// hidden gradient.
const std::string_view tanh_mlp =
    R"wgsl(struct Params { rows: u32, input_size: u32, hidden_size: u32, epochs: u32, learning_rate: f32 }
@group(0) @binding(0) var<storage, read> inputs: array<f32>;
@group(0) @binding(1) var<storage, read> targets: array<f32>;
@group(0) @binding(2) var<storage, read_write> p: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(1)
fn main() {
    let d = params.input_size;
    let h_count = params.hidden_size;
    let b1 = h_count * d;
    let w2 = b1 + h_count;
    let b2 = w2 + h_count;
    let lr = params.learning_rate;
    for (var epoch = 0u; epoch < params.epochs; epoch = epoch + 1u) {
        for (var row = 0u; row < params.rows; row = row + 1u) {
            var prediction = p[b2];
            for (var h = 0u; h < h_count; h = h + 1u) {
                var v = p[b1 + h];
                for (var i = 0u; i < d; i = i + 1u) { v = v + p[h * d + i] * inputs[row * d + i]; }
                prediction = prediction + tanh(v) * p[w2 + h];
            }
            let eg = 2.0 * (prediction - targets[row]);
            p[b2] = p[b2] - lr * eg;
            for (var h = 0u; h < h_count; h = h + 1u) {
                var v = p[b1 + h];
                for (var i = 0u; i < d; i = i + 1u) { v = v + p[h * d + i] * inputs[row * d + i]; }
                let a = tanh(v);
                let old = p[w2 + h];
                p[w2 + h] = p[w2 + h] - lr * eg * a;
                let g = eg * old * (1.0 - a * a);
                p[b1 + h] = p[b1 + h] - lr * g;
                for (var i = 0u; i < d; i = i + 1u) { p[h * d + i] = p[h * d + i] - lr * g * inputs[row * d + i]; }
            }
        }
    }
}
)wgsl";

// Softmax over each CSR row: every invocation handles one edge, finds its row by scanning indptr
// from 0, and recomputes that row's maximum and sum, subtracting the maximum so exp cannot
// overflow. With indptr [0, 2, 5] and edge 3, indptr[1] = 2 ≤ 3 moves to row 1, then indptr[2] = 5
// > 3 stops, so the edge is normalised over entries 2 to 4. The scan relies on len not exceeding
// the last indptr entry; rows is not read.
const std::string_view csr_row_softmax = R"wgsl(struct Params { rows: u32, len: u32 }
@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> logits: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let edge = id.x;
    if (edge >= params.len) { return; }
    var row = 0u;
    while (indptr[row + 1u] <= edge) { row = row + 1u; }
    var maximum = -3.402823e38;
    for (var k = indptr[row]; k < indptr[row + 1u]; k = k + 1u) { maximum = max(maximum, logits[k]); }
    var denominator = 0.0;
    for (var k = indptr[row]; k < indptr[row + 1u]; k = k + 1u) { denominator = denominator + exp(logits[k] - maximum); }
    output[edge] = exp(logits[edge] - maximum) / denominator;
}
)wgsl";

// Computes features × weights + biases for a rows × cols input and a cols × out_dim weight matrix,
// both row-major. x indexes rows and y output columns in 8 by 8 workgroups, so a dispatch needs
// ceil(rows / 8) by ceil(out_dim / 8) groups: 10 rows and 3 outputs take 2 by 1, and the
// out-of-range invocations return early.
const std::string_view dense_layer = R"wgsl(struct Params { rows: u32, cols: u32, out_dim: u32 }
@group(0) @binding(0) var<storage, read> features: array<f32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> biases: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(8, 8)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let row = id.x;
    let out = id.y;
    if (row >= params.rows || out >= params.out_dim) { return; }
    var value = biases[out];
    for (var col = 0u; col < params.cols; col = col + 1u) {
        value = value + features[row * params.cols + col] * weights[col * params.out_dim + out];
    }
    output[row * params.out_dim + out] = value;
}
)wgsl";

// Evaluates a list of scalar nodes in index order within one invocation, writing each result into
// values at the node's own index. Opcodes 0 and 1 leave values[i] as the caller filled it; 2 to 10
// read the left operand, and 2, 3, 4 and 10 also the right. A node computed here must therefore
// have a smaller index than any node that reads it. Division and square root clamp their input to
// at least 1e-12, avoiding division by zero and roots of negatives; unknown opcodes copy the left
// operand.
const std::string_view scalar_graph = R"wgsl(struct Params { len: u32 }
@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> opcodes: array<u32>;
@group(0) @binding(2) var<storage, read> left: array<u32>;
@group(0) @binding(3) var<storage, read> right: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;

fn apply(op: u32, a: f32, b: f32) -> f32 {
    switch op {
        case 2u: { return a + b; }
        case 3u: { return a * b; }
        case 4u: { return a / max(b, 1e-12); }
        case 5u: { return tanh(a); }
        case 6u: { return exp(a); }
        case 7u: { return sqrt(max(a, 1e-12)); }
        case 8u: { return sin(a); }
        case 9u: { return 1.0 / (1.0 + exp(-a)); }
        case 10u: { return max(a, b); }
        default: { return a; }
    }
}

@compute @workgroup_size(1)
fn main() {
    for (var i = 0u; i < params.len; i = i + 1u) {
        let op = opcodes[i];
        if (op > 1u) {
            let a = values[left[i]];
            var b = 0.0;
            if (op == 2u || op == 3u || op == 4u || op == 10u) { b = values[right[i]]; }
            values[i] = apply(op, a, b);
        }
    }
}
)wgsl";

// Element-wise sum of two equal-length arrays, one invocation per element; with len 100, a
// dispatch of 2 groups of 64 leaves the last 28 invocations idle.
const std::string_view vector_add = R"wgsl(struct Params { len: u32 }
@group(0) @binding(0) var<storage, read> left: array<f32>;
@group(0) @binding(1) var<storage, read> right: array<f32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let idx = id.x;
    if (idx >= params.len) { return; }
    output[idx] = left[idx] + right[idx];
}
)wgsl";

// Gradient of csr_diffusion in one dispatch: invocations below value_len write one input value's
// gradient and those below edge_len one edge weight's gradient, so the dispatch must cover the
// larger count. The input gradient is the transposed product, found by scanning every edge of
// every row for those whose source is this node. The edge gradient finds its row as
// csr_row_softmax does, then sums grad at that row times values at the source over all batches and
// channels.
const std::string_view csr_diffusion_backward =
    R"wgsl(struct Params { nodes: u32, channels: u32, value_len: u32, edge_len: u32, batches: u32 }
@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> indices: array<u32>;
@group(0) @binding(2) var<storage, read> weights: array<f32>;
@group(0) @binding(3) var<storage, read> values: array<f32>;
@group(0) @binding(4) var<storage, read> grad: array<f32>;
@group(0) @binding(5) var<storage, read_write> input_grad: array<f32>;
@group(0) @binding(6) var<storage, read_write> edge_grad: array<f32>;
@group(0) @binding(7) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    let nodes = params.nodes;
    let channels = params.channels;
    if (i < params.value_len) {
        let source = (i / channels) % nodes;
        let channel = i % channels;
        let batch = i / (nodes * channels);
        var sum = 0.0;
        for (var r = 0u; r < nodes; r = r + 1u) {
            for (var e = indptr[r]; e < indptr[r + 1u]; e = e + 1u) {
                if (indices[e] == source) {
                    sum = sum + weights[e] * grad[(batch * nodes + r) * channels + channel];
                }
            }
        }
        input_grad[i] = sum;
    }
    if (i < params.edge_len) {
        var row = 0u;
        while (indptr[row + 1u] <= i) { row = row + 1u; }
        let source = indices[i];
        var sum = 0.0;
        for (var batch = 0u; batch < params.batches; batch = batch + 1u) {
            for (var channel = 0u; channel < channels; channel = channel + 1u) {
                sum = sum + grad[(batch * nodes + row) * channels + channel] *
                    values[(batch * nodes + source) * channels + channel];
            }
        }
        edge_grad[i] = sum;
    }
}
)wgsl";

// Each pair reads a source and a target row from pair_indices, stored interleaved as source,
// target, source, target, takes the dot product of the two dim-wide embedding rows and applies the
// logistic sigmoid. Pair 3 reads indices 6 and 7; a zero dot product gives 0.5.
const std::string_view pair_sigmoid_scores = R"wgsl(struct Params { pairs: u32, dim: u32 }
@group(0) @binding(0) var<storage, read> embeddings: array<f32>;
@group(0) @binding(1) var<storage, read> pair_indices: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let pair_id = id.x;
    if (pair_id >= params.pairs) { return; }
    // `target` is a reserved word in WGSL.
    let source_row = pair_indices[2u * pair_id];
    let target_row = pair_indices[2u * pair_id + 1u];
    var score = 0.0;
    for (var col = 0u; col < params.dim; col = col + 1u) {
        score = score + embeddings[source_row * params.dim + col] * embeddings[target_row * params.dim + col];
    }
    output[pair_id] = 1.0 / (1.0 + exp(-score));
}
)wgsl";

const std::string_view csr_row_softmax_backward = R"wgsl(struct Params { rows: u32, len: u32 }
@group(0) @binding(0) var<storage, read> indptr: array<u32>;
@group(0) @binding(1) var<storage, read> weights: array<f32>;
@group(0) @binding(2) var<storage, read> grad: array<f32>;
@group(0) @binding(3) var<storage, read_write> output: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let edge = id.x;
    if (edge >= params.len) { return; }
    var row = 0u;
    while (indptr[row + 1u] <= edge) { row = row + 1u; }
    var dot = 0.0;
    for (var k = indptr[row]; k < indptr[row + 1u]; k = k + 1u) { dot = dot + weights[k] * grad[k]; }
    output[edge] = weights[edge] * (grad[edge] - dot);
}
)wgsl";

// One full training step in one invocation: forward pass, reverse-mode gradients, then the same
// moment update and bias correction as the adamw kernel. graph holds four u32 per node: opcode,
// left index, right index and, for opcode 1, the parameter it loads into values. The backward
// sweep seeds the loss node with 1 and walks nodes last to first, adding each node's gradient into
// its operands: tanh uses 1 − y², sigmoid y(1 − y), max favours the left operand on ties, and
// opcode 11 passes it through. Gradients are added, not assigned, so gradients and
// parameter_gradients must start at zero.
const std::string_view scalar_graph_training =
    R"wgsl(struct Config { len: u32, loss: u32, parameter_len: u32, step: u32, learning_rate: f32, weight_decay: f32 }
@group(0) @binding(0) var<storage, read_write> values: array<f32>;
@group(0) @binding(1) var<storage, read> graph: array<u32>;
@group(0) @binding(2) var<storage, read_write> parameters: array<f32>;
@group(0) @binding(3) var<storage, read_write> first: array<f32>;
@group(0) @binding(4) var<storage, read_write> second: array<f32>;
@group(0) @binding(5) var<storage, read_write> gradients: array<f32>;
@group(0) @binding(6) var<storage, read_write> parameter_gradients: array<f32>;
@group(0) @binding(7) var<storage, read> config: Config;

fn apply(op: u32, a: f32, b: f32) -> f32 {
    switch op {
        case 2u: { return a + b; }
        case 3u: { return a * b; }
        case 4u: { return a / max(b, 1e-12); }
        case 5u: { return tanh(a); }
        case 6u: { return exp(a); }
        case 7u: { return sqrt(max(a, 1e-12)); }
        case 8u: { return sin(a); }
        case 9u: { return 1.0 / (1.0 + exp(-a)); }
        case 10u: { return max(a, b); }
        default: { return a; }
    }
}

@compute @workgroup_size(1)
fn main() {
    for (var i = 0u; i < config.len; i = i + 1u) {
        let base = 4u * i;
        let op = graph[base];
        if (op == 1u) {
            values[i] = parameters[graph[base + 3u]];
        } else if (op > 1u) {
            let a = values[graph[base + 1u]];
            var b = 0.0;
            if (op == 2u || op == 3u || op == 4u || op == 10u) { b = values[graph[base + 2u]]; }
            values[i] = apply(op, a, b);
        }
    }
    gradients[config.loss] = 1.0;
    for (var k = 0u; k < config.len; k = k + 1u) {
        let rev = config.len - 1u - k;
        let base = 4u * rev;
        let op = graph[base];
        let lhs = graph[base + 1u];
        let rhs = graph[base + 2u];
        let g = gradients[rev];
        let y = values[rev];
        switch op {
            case 1u: { parameter_gradients[graph[base + 3u]] = parameter_gradients[graph[base + 3u]] + g; }
            case 2u: { gradients[lhs] = gradients[lhs] + g; gradients[rhs] = gradients[rhs] + g; }
            case 3u: {
                gradients[lhs] = gradients[lhs] + g * values[rhs];
                gradients[rhs] = gradients[rhs] + g * values[lhs];
            }
            case 4u: {
                let d = max(values[rhs], 1e-12);
                gradients[lhs] = gradients[lhs] + g / d;
                gradients[rhs] = gradients[rhs] - g * values[lhs] / (d * d);
            }
            case 5u: { gradients[lhs] = gradients[lhs] + g * (1.0 - y * y); }
            case 6u: { gradients[lhs] = gradients[lhs] + g * y; }
            case 7u: { gradients[lhs] = gradients[lhs] + g / (2.0 * max(y, 1e-12)); }
            case 8u: { gradients[lhs] = gradients[lhs] + g * cos(values[lhs]); }
            case 9u: { gradients[lhs] = gradients[lhs] + g * y * (1.0 - y); }
            case 10u: {
                if (values[lhs] >= values[rhs]) {
                    gradients[lhs] = gradients[lhs] + g;
                } else {
                    gradients[rhs] = gradients[rhs] + g;
                }
            }
            case 11u: { gradients[lhs] = gradients[lhs] + g; }
            default: {}
        }
    }
    let c1 = 1.0 - pow(0.9, f32(config.step));
    let c2 = 1.0 - pow(0.999, f32(config.step));
    for (var i = 0u; i < config.parameter_len; i = i + 1u) {
        let g = parameter_gradients[i] + config.weight_decay * parameters[i];
        first[i] = 0.9 * first[i] + 0.1 * g;
        second[i] = 0.999 * second[i] + 0.001 * g * g;
        parameters[i] = parameters[i] - config.learning_rate * (first[i] / c1) / (sqrt(second[i] / c2) + 1e-8);
    }
}
)wgsl";

const std::string_view adamw =
    R"wgsl(struct Params { len: u32, step: u32, learning_rate: f32, weight_decay: f32 }
@group(0) @binding(0) var<storage, read_write> p: array<f32>;
@group(0) @binding(1) var<storage, read_write> m: array<f32>;
@group(0) @binding(2) var<storage, read_write> v: array<f32>;
@group(0) @binding(3) var<storage, read> g: array<f32>;
@group(0) @binding(4) var<storage, read> params: Params;

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x;
    if (i >= params.len) { return; }
    let gradient = g[i] + params.weight_decay * p[i];
    m[i] = 0.9 * m[i] + 0.1 * gradient;
    v[i] = 0.999 * v[i] + 0.001 * gradient * gradient;
    let c1 = 1.0 - pow(0.9, f32(params.step));
    let c2 = 1.0 - pow(0.999, f32(params.step));
    p[i] = p[i] - params.learning_rate * (m[i] / c1) / (sqrt(v[i] / c2) + 1e-8);
}
)wgsl";

} // namespace zandrel::accelerator::webgpu::wgsl
