// Graph, construction, forward pass, encoding and the artifact of the homogeneous GraphSAGE encoder.
#include "neural/graph/graphsage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "neural/error.h"
#include "neural/graph/graphsage_internal.h"
#include "neural/kernels.h"
#include "neural/random.h"
#include "neural/slices.h"

namespace zandrel::neural {

namespace acc = zandrel::accelerator;

namespace {

constexpr acc::AcceleratorOperation kOperations[] = {
    acc::AcceleratorOperation::Dense,
    acc::AcceleratorOperation::CsrDiffusion,
    acc::AcceleratorOperation::CsrDiffusionBackward,
};

// Builds the message shared by both endpoint checks in GraphSageGraph::create; for example id 7 in
// a graph of 5 nodes gives "node id 7 exceeds graph size 5".
std::string node_out_of_range(std::uint64_t id, std::uint64_t node_count) {
    return "node id " + std::to_string(id) + " exceeds graph size " + std::to_string(node_count);
}

} // namespace

// ---- shared helpers

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // Clamps to the largest u64 instead of wrapping, so size and work estimates can only grow. For
    // example 2^40 times 2^30 yields the maximum, which still reaches the offload threshold and
    // fails allocation checks instead of looking small.
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

// Multiplies two dimensions of a float buffer. An overflowing product is clamped to the maximum,
// so checked_allocation_count sees an impossible size rather than a wrapped small one; its result
// is the element count the callers size vectors with.
std::size_t checked_size(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) out = std::numeric_limits<std::uint64_t>::max();
    return checked_allocation_count<float>(out);
}

bool offloads(const acc::BackendSelection& backend, std::uint64_t work) {
    // Work goes to the selected accelerator only when that backend is not "cpu" and the estimate
    // reaches kOffloadThreshold; everything else takes the host path.
    return backend.selected != "cpu" && work >= kOffloadThreshold;
}

// Converts neighbour lists into the 32-bit CSR arrays of the diffusion kernel, weighting every
// entry of node v by 1/deg(v) so that the diffusion yields the neighbour mean. A list {2, 5, 9}
// gives three entries of weight 1/3, and checked_u32 rejects offsets or ids wider than 32 bits.
CsrForm csr_form(const NeighborLists& lists) {
    CsrForm form;
    const std::size_t n = lists.size();
    form.offsets.resize(n + 1);
    form.indices.resize(lists.ids.size());
    form.weights.resize(lists.ids.size());
    // Offsets are copied unchanged, so row v's entries sit at the same positions as in lists and
    // the inner loop below can index both by e.
    for (std::size_t v = 0; v <= n; ++v)
        form.offsets[v] = acc::checked_u32(lists.offsets[v], "csr row offset");
    InterruptBudget budget;
    for (std::size_t v = 0; v < n; ++v) {
        const auto list = lists.list(v);
        // The +1 charges a step even for an empty list, so long runs of isolated nodes still reach
        // the interrupt check.
        budget.spend(list.size() + 1);
        // For an empty list the inner loop runs zero times, so this weight is never stored.
        const float weight = 1.0f / static_cast<float>(list.size());
        for (std::size_t e = lists.offsets[v]; e < lists.offsets[v + 1]; ++e) {
            form.indices[e] = acc::checked_u32(lists.ids[e], "csr column index");
            form.weights[e] = weight;
        }
    }
    return form;
}

// Splits on the sign so that exp only ever gets a non-positive argument and cannot overflow; both
// branches give the same logistic value.
float stable_sigmoid(float x) {
    if (x >= 0.0f) return 1.0f / (1.0f + std::exp(-x));
    const float e = std::exp(x);
    return e / (1.0f + e);
}

Matrix dense_product(const acc::BackendSelection& backend, const std::vector<float>& x, std::size_t n,
                     std::size_t width, const std::vector<float>& w, const std::vector<float>& bias,
                     std::size_t outs) {
    // The work estimate is n x width x outs, each product saturating. Below the threshold, or on
    // the cpu backend, a CPU Dense selection is made in its place.
    const bool offload = offloads(backend, saturating_mul(saturating_mul(n, width), outs));
    Matrix z;
    z.rows = n;
    z.cols = outs;
    z.values = with_accelerator_errors([&] {
        const acc::BackendSelection selection =
            offload ? backend : acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense);
        return acc::dense_layer(selection, acc::RowSet<float>::rectangular(x, n, width), w, bias);
    });
    // The rest of the pass indexes the result as n rows of outs, so a backend result of any other
    // length is rejected here.
    if (z.values.size() != n * outs) throw invalid_argument("dense layer returned a wrong shape");
    return z;
}

// Applies ReLU element by element. Each slice writes only its own indices of a, and the caller
// keeps z itself as the pre-activation.
Matrix rectified(const Matrix& z) {
    Matrix a;
    a.rows = z.rows;
    a.cols = z.cols;
    a.values.resize(z.values.size());
    in_slices(z.values.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            a.values[k] = z.values[k] > 0.0f ? z.values[k] : 0.0f;
    });
    return a;
}

// Groups values by key with a counting sort. For example, with list_count 3, keys {2,0,2} and
// values {7,4,1}, counts become [0,1,0,2] and then [0,1,1,3]. Placement gives ids [4,7,1], so list
// 0 is {4}, list 1 is empty and list 2 is sorted to {1,7}.
NeighborLists grouped_lists(std::size_t list_count, const std::vector<std::uint64_t>& keys,
                            const std::vector<std::uint64_t>& values) {
    // By counting: the values of a list arrive in input order, then each list is sorted and deduplicated.
    std::vector<std::uint64_t> counts(list_count + 1, 0);
    // counts[k + 1] ends as the number of values with key k; every key must be below list_count,
    // or the index runs past the vector.
    in_slices(keys.size(), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            ++counts[keys[i] + 1];
    });
    // Turns the counts into start offsets, so that counts[k] is the first slot of list k and
    // counts[list_count] the total.
    in_slices(list_count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            counts[k + 1] += counts[k];
    });
    std::vector<std::uint64_t> ids(values.size());
    // One cursor per list, starting at its offset and advanced as each value is placed, so the
    // values of one key keep their input order.
    std::vector<std::uint64_t> fill(counts.begin(), counts.end() - 1);
    in_slices(keys.size(), 4, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            ids[fill[keys[i]]++] = values[i];
    });
    NeighborLists lists;
    lists.offsets.reserve(list_count + 1);
    lists.ids.reserve(ids.size());
    InterruptBudget budget; // sorting a list costs about 16 steps per value
    for (std::size_t k = 0; k < list_count; ++k) {
        budget.spend(16 * (counts[k + 1] - counts[k]) + 1);
        auto begin = ids.begin() + static_cast<std::ptrdiff_t>(counts[k]);
        auto end = ids.begin() + static_cast<std::ptrdiff_t>(counts[k + 1]);
        checked_sort_distinct(std::span(begin, end), std::less<>{}); // a hub's list may be most of the graph
        // Repeated values sit side by side after the sort, so unique leaves each list ascending
        // without repeats, as NeighborLists and the lower_bound in with_self_loops expect.
        end = std::unique(begin, end);
        lists.ids.insert(lists.ids.end(), begin, end);
        // Offsets come from the deduplicated sizes, so they can be smaller than the ones in
        // counts.
        lists.offsets.push_back(lists.ids.size());
    }
    return lists;
}

Matrix checked_features(const FloatRows& rows, std::uint64_t input_dim) {
    // Every row must have exactly input_dim values. Once that holds, the rows are already packed
    // row-major and the span between the first and the last offset is the matrix.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows.width(r) != input_dim)
            throw invalid_argument("row " + std::to_string(r) + " has width " +
                                   std::to_string(rows.width(r)) + ", expected " + std::to_string(input_dim));
    }
    Matrix m;
    m.rows = rows.size();
    m.cols = static_cast<std::size_t>(input_dim);
    m.values.assign(rows.values.begin() + static_cast<std::ptrdiff_t>(rows.offsets.front()),
                    rows.values.begin() + static_cast<std::ptrdiff_t>(rows.offsets.back()));
    return m;
}

Matrix checked_graph_features(const GraphSageGraph& graph, const FloatRows& rows, std::uint64_t input_dim) {
    // One feature row per node is required before the width check.
    if (rows.size() != graph.node_count)
        throw invalid_argument("expected " + std::to_string(graph.node_count) + " rows of features, got " +
                               std::to_string(rows.size()));
    return checked_features(rows, input_dim);
}

// ---- graph

NeighborLists with_self_loops(const NeighborLists& lists) {
    NeighborLists out;
    const std::size_t n = lists.size();
    out.offsets.reserve(n + 1);
    out.ids.reserve(lists.ids.size() + n);
    InterruptBudget budget;
    // Inserts v into its own list at its ascending place, using lower_bound, and skips it when the
    // list already holds v so that an explicit self edge is not counted twice in the mean. For
    // example {1,5} for node 3 becomes {1,3,5}, while {3,5} stays as it is.
    for (std::size_t v = 0; v < n; ++v) {
        const auto list = lists.list(v);
        budget.spend(list.size() + 1);
        const auto at = std::lower_bound(list.begin(), list.end(), static_cast<std::uint64_t>(v));
        out.ids.insert(out.ids.end(), list.begin(), at);
        if (at == list.end() || *at != v) out.ids.push_back(v);
        out.ids.insert(out.ids.end(), at, list.end());
        out.offsets.push_back(out.ids.size());
    }
    return out;
}

GraphSageGraph GraphSageGraph::create(std::uint64_t node_count,
                                      std::vector<std::pair<std::uint64_t, std::uint64_t>> edges) {
    if (node_count == 0) throw invalid_argument("node_count must be positive for a homogeneous graph");
    // All ids are checked before any allocation, because grouped_lists indexes counts by source
    // id.
    for (const auto& [source, target] : edges) {
        if (source >= node_count) throw invalid_argument(node_out_of_range(source, node_count));
        if (target >= node_count) throw invalid_argument(node_out_of_range(target, node_count));
    }
    GraphSageGraph graph;
    graph.node_count = node_count;
    // Called only for its size check on twice node_count; its result is discarded.
    checked_allocation_count<std::uint64_t>(saturating_mul(node_count, 2));
    // Sources become keys and targets become values, so each node's list holds the targets of its
    // outgoing edges.
    std::vector<std::uint64_t> keys(edges.size()), values(edges.size());
    for (std::size_t e = 0; e < edges.size(); ++e)
        std::tie(keys[e], values[e]) = edges[e];
    graph.neighbors = grouped_lists(static_cast<std::size_t>(node_count), keys, values);
    // Moved after grouping, since the keys and values above were read from it.
    graph.edges = std::move(edges);
    return graph;
}

// ---- construction

std::span<const acc::AcceleratorOperation> graphsage_operations() {
    return kOperations;
}

void validate_hidden_dims(std::span<const std::uint64_t> hidden_dims) {
    for (std::uint64_t width : hidden_dims)
        if (width == 0) throw invalid_argument("hidden_dims must contain only positive values");
}

void check_graphsage_backend(const acc::BackendSelection& backend) {
    // Every recognised backend counts as implementing each operation.
    if (!acc::is_recognised_backend_name(backend.selected)) {
        throw invalid_argument("backend " + backend.selected +
                               " does not implement GraphSAGE dense propagation");
    }
}

// Builds one layer per hidden width, chaining each layer's in_dim to the previous out_dim. A
// single SplitMix64 stream seeded by config.seed draws the self and neighbour weights alternately,
// so the same seed and widths give the same weights, and changing the draw order changes all of
// them. Biases start at zero, and an empty hidden_dims leaves no layers, with output_dim equal to
// input_dim.
GraphSageEncoder GraphSageEncoder::create(GraphSageConfig config, std::uint64_t input_dim) {
    if (input_dim == 0) throw invalid_argument("input feature dimension must be positive");
    validate_hidden_dims(config.hidden_dims);
    check_graphsage_backend(config.backend);

    GraphSageEncoder encoder;
    SplitMix64 rng{config.seed};
    std::uint64_t in = input_dim;
    for (std::uint64_t out : config.hidden_dims) {
        GraphSageLayer layer;
        layer.in_dim = in;
        layer.out_dim = out;
        const std::size_t count = checked_size(in, out);
        layer.self_weight.resize(count);
        layer.neigh_weight.resize(count);
        layer.bias.assign(checked_size(out, 1), 0.0f);
        // For example in = 16 gives a scale of 0.25.
        const float scale = 1.0f / std::sqrt(static_cast<float>(in));
        InterruptBudget budget;
        for (std::size_t k = 0; k < count; ++k) {
            budget.spend(2);
            layer.self_weight[k] = symmetric_weight(rng.next(), scale);
            layer.neigh_weight[k] = symmetric_weight(rng.next(), scale);
        }
        encoder.layers.push_back(std::move(layer));
        in = out;
    }
    encoder.input_dim = input_dim;
    encoder.output_dim = in;
    encoder.config = std::move(config);
    return encoder;
}

// ---- forward pass

namespace {

// Averages each node's listed neighbour rows. Large jobs on an accelerator rebuild the CSR form on
// every call. The host path splits nodes into blocks of 64, each node's output row being written
// only by its own task; a node {1,4} gets 0.5*h1 + 0.5*h4, and an empty list leaves zeros.
Matrix neighbor_mean(const Matrix& h, const NeighborLists& lists, const acc::BackendSelection& backend) {
    const std::size_t n = h.rows;
    const std::size_t in = h.cols;
    Matrix mean;
    mean.rows = n;
    mean.cols = in;
    // The estimate is n x in and does not count edges.
    if (offloads(backend, saturating_mul(n, in))) {
        const CsrForm form = csr_form(lists);
        mean.values = with_accelerator_errors([&] {
            return acc::csr_diffusion(backend, form.offsets, form.indices, form.weights, in, h.values);
        });
        if (mean.values.size() != n * in)
            throw invalid_argument("neighbour aggregation returned a wrong shape");
        return mean;
    }
    mean.values.assign(n * in, 0.0f);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 64),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          InterruptBudget budget; // a hub's list alone can be long
                          for (std::size_t v = r.begin(); v < r.end(); ++v) {
                              const auto list = lists.list(v);
                              budget.spend(list.size() * in + 1);
                              if (list.empty()) continue;
                              const float inv = 1.0f / static_cast<float>(list.size());
                              float* out = mean.row(v);
                              for (std::uint64_t u : list)
                                  kernels::add_scaled(out, h.row(static_cast<std::size_t>(u)), inv, in);
                          }
                      });
    return mean;
}

} // namespace

// Each layer computes relu([h_v, mean_v] · [self_weight; neigh_weight] + bias), which equals h·Ws
// + mean·Wn + b in a single dense product. activations[0] is the input, each layer appends its
// output, and caches keep the mean and the pre-activation of each layer. For example, with in = 3
// and outs = 2, x rows are 6 wide: the first 6 weights serve as input rows 0 to 2 and the
// neighbour ones as rows 3 to 5.
ForwardOutput graphsage_forward(const Matrix& features, std::span<const GraphSageLayer> layers,
                                const NeighborLists& aggregation, const acc::BackendSelection& backend) {
    ForwardOutput out;
    // Room for the input and one output per layer.
    out.activations.reserve(layers.size() + 1);
    out.activations.push_back(features);
    for (const GraphSageLayer& layer : layers) {
        const Matrix& h = out.activations.back();
        const std::size_t n = h.rows;
        const std::size_t in = static_cast<std::size_t>(layer.in_dim);
        const std::size_t outs = static_cast<std::size_t>(layer.out_dim);
        LayerCache cache;
        cache.neighbor_mean = neighbor_mean(h, aggregation, backend);

        // x_v = [h_v, mean_v] against W = [self_weight; neigh_weight].
        std::vector<float> x(checked_size(n, 2 * in));
        // The cost hint of 2 * in per row matches the values copied for each node.
        in_slices(n, 2 * in, [&](std::size_t begin, std::size_t end) {
            for (std::size_t v = begin; v < end; ++v) {
                std::copy_n(h.row(v), in, x.data() + v * 2 * in);
                std::copy_n(cache.neighbor_mean.row(v), in, x.data() + v * 2 * in + in);
            }
        });
        std::vector<float> w;
        w.reserve(2 * layer.self_weight.size());
        w.insert(w.end(), layer.self_weight.begin(), layer.self_weight.end());
        w.insert(w.end(), layer.neigh_weight.begin(), layer.neigh_weight.end());
        Matrix z = dense_product(backend, x, n, 2 * in, w, layer.bias, outs);
        Matrix a = rectified(z);
        // Moved only after a has been computed from it.
        cache.pre_activation = std::move(z);
        out.caches.push_back(std::move(cache));
        out.activations.push_back(std::move(a));
    }
    return out;
}

// ---- encoding

Matrix GraphSageEncoder::encode_graph(const GraphSageGraph& graph, const FloatRows& features) const {
    // Without layers, the checked features are returned unchanged.
    Matrix x = checked_graph_features(graph, features, input_dim);
    if (layers.empty()) return x;
    // Self loops are added on each call when the configuration asks for them; otherwise the
    // graph's lists are copied.
    const NeighborLists lists = config.add_self_loop ? with_self_loops(graph.neighbors) : graph.neighbors;
    // Only the last activation is kept; the caches are discarded.
    return std::move(graphsage_forward(x, layers, lists, config.backend).activations.back());
}

Matrix GraphSageEncoder::encode(const FloatRows& features) const {
    Matrix x = checked_features(features, input_dim);
    // With no layers or no rows, the checked features are returned unchanged.
    if (layers.empty() || x.rows == 0) return x;
    // The training lists are reused only when their node count equals the number of rows.
    if (training_neighbors && training_neighbors->size() == x.rows)
        return std::move(
            graphsage_forward(x, layers, *training_neighbors, config.backend).activations.back());
    // Otherwise every node has an empty list, so the neighbour mean is zero and only the self
    // weights and bias shape the output.
    NeighborLists isolated;
    isolated.offsets.assign(x.rows + 1, 0);
    return std::move(graphsage_forward(x, layers, isolated, config.backend).activations.back());
}

// ---- artifact

GraphSageEncoderArtifact GraphSageEncoder::to_artifact() const {
    GraphSageEncoderArtifact artifact;
    artifact.artifact_type = std::string(kGraphSageArtifactType);
    artifact.artifact_version = kGraphSageArtifactVersion;
    // training_neighbors is not part of the record, so an encoder rebuilt by from_artifact encodes
    // through the empty-list path.
    artifact.model = HomogeneousGraphSageEncoderArtifact{input_dim, output_dim, config, layers, loss_curve};
    return artifact;
}

std::string GraphSageEncoder::to_artifact_json() const {
    return graphsage_artifact_to_json(to_artifact());
}

// Checks the envelope and the model kind first, then the layer shapes. For example, with input_dim
// 8 and layers 8→16 and 16→4, the weight lists must hold 128 and 64 values, the biases 16 and 4,
// and output_dim must be 4. With no layers, output_dim must equal input_dim.
GraphSageEncoder GraphSageEncoder::from_artifact(GraphSageEncoderArtifact artifact) {
    check_graph_encoder_envelope(artifact);
    auto* model = std::get_if<HomogeneousGraphSageEncoderArtifact>(&artifact.model);
    if (model == nullptr) throw invalid_argument("artifact model kind is not homogeneous");
    // The forward pass reads every weight list whole, so the shapes must chain from input_dim to output_dim.
    std::uint64_t width = model->input_dim;
    for (std::size_t i = 0; i < model->layers.size(); ++i) {
        const GraphSageLayer& layer = model->layers[i];
        // Saturating, so a huge in_dim x out_dim cannot wrap round to the length of a short list.
        const std::uint64_t count = saturating_mul(layer.in_dim, layer.out_dim);
        if (layer.in_dim != width || layer.self_weight.size() != count ||
            layer.neigh_weight.size() != count || layer.bias.size() != layer.out_dim) {
            throw invalid_argument("artifact layer " + std::to_string(i) +
                                   " does not match the widths of the encoder");
        }
        width = layer.out_dim;
    }
    if (width != model->output_dim)
        throw invalid_argument("artifact layers do not lead from input_dim " +
                               std::to_string(model->input_dim) + " to output_dim " +
                               std::to_string(model->output_dim));
    GraphSageEncoder encoder;
    encoder.config = std::move(model->config);
    encoder.layers = std::move(model->layers);
    encoder.loss_curve = std::move(model->loss_curve);
    encoder.input_dim = model->input_dim;
    encoder.output_dim = model->output_dim;
    return encoder;
}

void GraphSageEncoder::save_artifact_json(const std::string& path) const {
    // Serialises through to_artifact_json, with file failures reported as io_error.
    write_artifact_text(path, to_artifact_json());
}

GraphSageEncoder GraphSageEncoder::load_artifact_json(const std::string& path) {
    // Reads the file, parses the JSON, then applies every check of from_artifact.
    return from_artifact(read_graphsage_artifact_file(path));
}

} // namespace zandrel::neural
