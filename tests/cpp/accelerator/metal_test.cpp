/*
 * Checks that the Metal backend of the accelerator kernels matches the CPU backend on seeded
 * random inputs, covering dense layers, distances, affine and pair scores, graph diffusion, row
 * softmax, layer norm, AdamW, scalar graphs and a tanh MLP. It also covers behaviour specific to
 * Metal: non-finite results are refused and leave the caller's state unchanged, reusable buffer
 * slots only grow, kernel contexts are built per thread from a pluggable device provider, compile
 * and load errors carry their prefixes, threadgroup widths are bounded, and counts must fit in 32
 * bits. Tests that inspect per-thread context cells run on a fresh std::thread, so each cell
 * starts empty and is built with the provider installed for that test.
 */
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "accelerator/kernels.h"
#include "accelerator/metal/context.h"
#include "accelerator/metal/dispatch.h"
#include "accelerator/metal/sources.h"
#include "support.h"

namespace zandrel::accelerator {
namespace {

using testing::error_text;

// Built once at namespace scope and shared by every test; each kernel call takes one of these two
// selections to choose its backend.
const BackendSelection cpu = select_backend("cpu");
const BackendSelection metal = select_backend("metal");

// Draws n floats in [lo, hi) from the caller's engine. Each test seeds its own engine, so its
// inputs are reproducible, but every call advances the engine, so reordering the calls changes all
// later draws.
std::vector<float> uniform(std::mt19937& rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> out(n);
    for (float& v : out)
        v = dist(rng);
    return out;
}

// Checks the sizes first, then every element, with a bound that is absolute for small values and
// relative for large ones. ASSERT stops at the first mismatch and reports its index after the
// label.
template <class A, class B>
void expect_close(const std::vector<A>& got, const std::vector<B>& want, double tolerance,
                  const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        // The bound is tolerance × max(1, |want|). With tolerance 1e-5, want = 250 allows a
        // difference of 2.5e-3, and want = 0.3 allows 1e-5.
        const double scale = std::max(1.0, std::abs(static_cast<double>(want[i])));
        ASSERT_NEAR(static_cast<double>(got[i]), static_cast<double>(want[i]), tolerance * scale)
            << what << " [" << i << "]";
    }
}

// A random CSR graph: every row gets 0..max_degree edges to random nodes (repeats and self-loops allowed).
struct Graph {
    // The leading 0 makes row v's edges the range indices[indptr[v], indptr[v+1]), so indptr ends
    // with nodes + 1 entries.
    std::vector<uint32_t> indptr{0};
    std::vector<uint32_t> indices;
    std::vector<float> weights;
};

// Each row draws its degree and then that many targets, and the running edge count is appended
// after each row. Degrees 2, 0, 1 give indptr {0, 2, 2, 3}. Weights are drawn only after every
// index, one per edge.
Graph random_graph(std::mt19937& rng, uint32_t nodes, uint32_t max_degree) {
    Graph g;
    std::uniform_int_distribution<uint32_t> degree(0, max_degree);
    std::uniform_int_distribution<uint32_t> node(0, nodes - 1);
    for (uint32_t v = 0; v < nodes; ++v) {
        const uint32_t d = degree(rng);
        for (uint32_t k = 0; k < d; ++k)
            g.indices.push_back(node(rng));
        g.indptr.push_back(static_cast<uint32_t>(g.indices.size()));
    }
    g.weights = uniform(rng, g.indices.size());
    return g;
}

// Runs four kernel families on each shape. The shapes range from a single element to 300 outputs
// over few rows.
TEST(MetalAgreement, DenseFamilyMatchesTheCpu) {
    std::mt19937 rng(7);
    struct Shape {
        size_t rows, width, outs;
    };
    for (const Shape s :
         {Shape{1, 1, 1}, Shape{3, 5, 2}, Shape{17, 8, 9}, Shape{130, 64, 64}, Shape{9, 3, 300}}) {
        const std::string what =
            "dense " + std::to_string(s.rows) + "x" + std::to_string(s.width) + "x" + std::to_string(s.outs);
        // x is rows × width, row-major, and w is width × outs. Both follow the layout that the
        // plain loop in the next test indexes.
        const auto x = uniform(rng, s.rows * s.width);
        const auto w = uniform(rng, s.width * s.outs);
        const auto b = uniform(rng, s.outs);
        const auto rows = RowSet<float>::rectangular(x, s.rows, s.width);
        // Same per-output order on both, but the CPU may keep extra precision in registers: f32 tolerance.
        expect_close(dense_layer(metal, rows, w, b), dense_layer(cpu, rows, w, b), 1e-5, what);

        // A second row set of outs rows with the same width, so the distance matrix has rows ×
        // outs entries. It gets a looser 1e-4 tolerance.
        const auto right = uniform(rng, s.outs * s.width);
        const auto r = RowSet<float>::rectangular(right, s.outs, s.width);
        expect_close(pairwise_squared_distances(metal, rows, r), pairwise_squared_distances(cpu, rows, r),
                     1e-4, "pairwise " + what);

        // The affine kernel takes doubles. The float draws are widened so both backends get
        // identical inputs: one mean and one weight per column, and one intercept per row.
        std::vector<double> xd(x.begin(), x.end());
        const auto means = uniform(rng, s.width), weights = uniform(rng, s.width),
                   icpt = uniform(rng, s.rows);
        const std::vector<double> md(means.begin(), means.end()), wd(weights.begin(), weights.end()),
            id(icpt.begin(), icpt.end());
        const auto drows = RowSet<double>::rectangular(xd, s.rows, s.width);
        expect_close(affine_scores(metal, drows, md, wd, id), affine_scores(cpu, drows, md, wd, id), 1e-5,
                     "affine " + what);

        // outs pairs of row indices in [0, rows - 1]. Repeats and self-pairs can occur.
        std::vector<IndexPair> pairs;
        std::uniform_int_distribution<uint64_t> pick(0, s.rows - 1);
        for (size_t p = 0; p < s.outs; ++p)
            pairs.push_back({pick(rng), pick(rng)});
        expect_close(pair_sigmoid_scores(metal, rows, pairs), pair_sigmoid_scores(cpu, rows, pairs), 1e-6,
                     "pairs " + what);
    }
    // Zero rows of width 3 on both sides over an empty vector. Metal must return an empty matrix
    // for this case, not fail.
    const std::vector<float> none;
    EXPECT_TRUE(pairwise_squared_distances(metal, RowSet<float>::rectangular(none, 0, 3),
                                           RowSet<float>::rectangular(none, 0, 3))
                    .empty());
}

// EXPECT_EQ on float vectors demands exact equality. Any reordering of the sum on either backend
// changes the rounding and fails here.
TEST(MetalAgreement, DenseLayerEqualsAPlainLoopBitForBit) {
    // Both backends share one tiled loop, so check it against the plain formula: bias first, then ascending
    // col.
    std::mt19937 rng(5);
    struct Shape {
        size_t rows, width, outs;
    };
    for (const Shape s :
         {Shape{1, 1, 1}, Shape{5, 3, 17}, Shape{70, 64, 64}, Shape{9, 3, 300}, Shape{4, 16, 16}}) {
        const auto x = uniform(rng, s.rows * s.width);
        const auto w = uniform(rng, s.width * s.outs);
        const auto b = uniform(rng, s.outs);
        // Reference result: the bias, then each product added in ascending k, stored row-major as
        // rows × outs.
        std::vector<float> want(s.rows * s.outs);
        for (size_t r = 0; r < s.rows; ++r) {
            for (size_t j = 0; j < s.outs; ++j) {
                float v = b[j];
                for (size_t k = 0; k < s.width; ++k)
                    v = v + x[r * s.width + k] * w[k * s.outs + j];
                want[r * s.outs + j] = v;
            }
        }
        const auto rows = RowSet<float>::rectangular(x, s.rows, s.width);
        // Message gives the shape, because the same reference is checked against both backends.
        EXPECT_EQ(dense_layer(cpu, rows, w, b), want) << s.rows << "x" << s.width << "x" << s.outs;
        EXPECT_EQ(dense_layer(metal, rows, w, b), want) << s.rows << "x" << s.width << "x" << s.outs;
    }
}

// The shapes include a single node with no edges, a single possible self-loop, and zero batches,
// which makes values empty. The backward pass yields gradients for both the node values and the
// edge weights.
TEST(MetalAgreement, GraphKernelsMatchTheCpu) {
    std::mt19937 rng(11);
    struct Shape {
        uint32_t nodes, max_degree, channels, batches;
    };
    for (const Shape s :
         {Shape{1, 0, 1, 1}, Shape{1, 1, 1, 1}, Shape{2, 2, 3, 0}, Shape{30, 4, 3, 2}, Shape{200, 9, 1, 3}}) {
        const std::string what = "graph n=" + std::to_string(s.nodes) + " C=" + std::to_string(s.channels) +
                                 " B=" + std::to_string(s.batches);
        const Graph g = random_graph(rng, s.nodes, s.max_degree);
        // values holds nodes × channels × batches floats. size_t{} widens before the multiply, so
        // the product is not computed in 32 bits.
        const auto values = uniform(rng, size_t{s.nodes} * s.channels * s.batches);
        const auto grad = uniform(rng, values.size());
        expect_close(csr_diffusion(metal, g.indptr, g.indices, g.weights, s.channels, values),
                     csr_diffusion(cpu, g.indptr, g.indices, g.weights, s.channels, values), 1e-5, what);
        const auto gm =
            csr_diffusion_backward(metal, g.indptr, g.indices, g.weights, s.channels, values, grad);
        const auto gc = csr_diffusion_backward(cpu, g.indptr, g.indices, g.weights, s.channels, values, grad);
        expect_close(gm.values, gc.values, 1e-5, "value gradient " + what);
        expect_close(gm.weights, gc.weights, 1e-5, "edge gradient " + what);

        // One logit per edge, in [-5, 5]. The CPU softmax is fed to both backward calls, so
        // backward is compared on identical forward outputs.
        const auto logits = uniform(rng, g.indices.size(), -5.0f, 5.0f);
        const auto sm = csr_row_softmax(cpu, g.indptr, logits);
        expect_close(csr_row_softmax(metal, g.indptr, logits), sm, 1e-6, "softmax " + what);
        const auto up = uniform(rng, g.indices.size());
        expect_close(csr_row_softmax_backward(metal, g.indptr, sm, up),
                     csr_row_softmax_backward(cpu, g.indptr, sm, up), 1e-6, "softmax backward " + what);
    }
}

// Layer norm is checked on a 1×1, an uneven, and a larger shape, with inputs in [-3, 3].
TEST(MetalAgreement, NormalisationAndOptimiserMatchTheCpu) {
    std::mt19937 rng(13);
    for (const auto& [rows, width] : {std::pair<size_t, size_t>{1, 1}, {7, 13}, {64, 100}}) {
        const auto x = uniform(rng, rows * width, -3.0f, 3.0f);
        const auto gamma = uniform(rng, width), beta = uniform(rng, width);
        expect_close(layer_norm(metal, x, rows, width, gamma, beta),
                     layer_norm(cpu, x, rows, width, gamma, beta), 1e-5,
                     "layer norm " + std::to_string(rows) + "x" + std::to_string(width));
    }
    for (const size_t n : {size_t{1}, size_t{1000}}) {
        // Steps 1, 7 and 1000 exercise the bias-correction terms at early and late steps. Learning
        // rate 0.01 and weight decay 0.1 are used.
        for (const uint64_t step : {uint64_t{1}, uint64_t{7}, uint64_t{1000}}) {
            auto p = uniform(rng, n), m = uniform(rng, n, 0.0f, 0.1f), v = uniform(rng, n, 0.0f, 0.01f);
            const auto g = uniform(rng, n);
            // Copies taken before either call, so each backend updates its own state from
            // identical starting values.
            auto p2 = p, m2 = m, v2 = v;
            adamw_step(cpu, p, m, v, g, step, 0.01f, 0.1f);
            adamw_step(metal, p2, m2, v2, g, step, 0.01f, 0.1f);
            const std::string what = "adamw n=" + std::to_string(n) + " step=" + std::to_string(step);
            expect_close(p2, p, 1e-5, what);
            expect_close(m2, m, 1e-6, what);
            expect_close(v2, v, 1e-6, what);
        }
    }
}

// Parallel arrays with one entry per node: opcode, initial value, left and right operand indices,
// and parameter id.
struct RandomGraph {
    std::vector<float> values;
    std::vector<uint8_t> opcodes;
    std::vector<uint32_t> left, right, parameter_ids;
};

// Bounded operations only, so values stay finite whatever the draw.
RandomGraph random_scalar_graph(std::mt19937& rng, size_t n, size_t parameters) {
    RandomGraph g;
    // The opcodes drawn for inner nodes. Opcodes 0 and 1 are treated as leaves below: they get no
    // operands.
    const uint8_t ops[] = {2, 3, 5, 8, 9, 10, 11, 7};
    std::uniform_int_distribution<int> pick_op(0, 7);
    std::uniform_real_distribution<float> value(0.5f, 1.5f);
    for (size_t i = 0; i < n; ++i) {
        // The first two nodes are always the leaves 0 and 1. Each later node then has a
        // one-in-four chance of being turned into leaf 0 or 1. Each rng() call consumes a draw, so
        // the sequence depends on this order.
        uint8_t op = i < 2 ? static_cast<uint8_t>(i % 2) : ops[pick_op(rng)];
        if (i >= 2 && rng() % 4 == 0) op = static_cast<uint8_t>(rng() % 2);
        // Operands come from 0..i-1, so every operand precedes its node and the graph can be
        // evaluated in index order. For i = 0 the range is {0}, unused because node 0 is a leaf.
        std::uniform_int_distribution<uint32_t> earlier(0, i == 0 ? 0 : static_cast<uint32_t>(i - 1));
        g.opcodes.push_back(op);
        g.values.push_back(value(rng));
        g.left.push_back(op >= 2 ? earlier(rng) : 0);
        g.right.push_back(op >= 2 ? earlier(rng) : 12345); // unary nodes carry an invalid right index
        // The modulo requires parameters ≥ 1 and spreads the ids over 0..parameters-1.
        g.parameter_ids.push_back(static_cast<uint32_t>(rng() % parameters));
    }
    // Squash the last value so the loss stays moderate.
    g.opcodes.push_back(5);
    // The appended node reads node n - 1, so the graph has n + 1 nodes and index n is the loss
    // used by the training test.
    g.values.push_back(0.0f);
    g.left.push_back(static_cast<uint32_t>(n - 1));
    g.right.push_back(0);
    g.parameter_ids.push_back(0);
    return g;
}

// With n = 1 or 2, the graph is only leaves plus the appended node, which covers the smallest
// dispatches.
TEST(MetalAgreement, ScalarGraphsMatchTheCpu) {
    std::mt19937 rng(17);
    for (const size_t n : {size_t{1}, size_t{2}, size_t{40}, size_t{300}}) {
        const RandomGraph g = random_scalar_graph(rng, n, 3);
        expect_close(evaluate_scalar_graph(metal, g.values, g.opcodes, g.left, g.right),
                     evaluate_scalar_graph(cpu, g.values, g.opcodes, g.left, g.right), 1e-4,
                     "evaluate n=" + std::to_string(n));

        // Weight decay 0: both optimisers then take the same step.
        auto p = uniform(rng, 3, 0.5f, 1.5f);
        std::vector<float> m(3, 0.0f), v(3, 0.0f);
        auto p2 = p, m2 = m, v2 = v;
        // Index of the appended node, the last one.
        const uint64_t loss = g.values.size() - 1;
        // Returns the loss value and updates p, m and v in place. The learning rate is 0.05 and
        // the weight decay is 0.
        const float lc = scalar_graph_train_step(cpu, g.values, g.opcodes, g.left, g.right, g.parameter_ids,
                                                 loss, p, m, v, 3, 0.05f, 0.0f);
        const float lm = scalar_graph_train_step(metal, g.values, g.opcodes, g.left, g.right, g.parameter_ids,
                                                 loss, p2, m2, v2, 3, 0.05f, 0.0f);
        const std::string what = "train n=" + std::to_string(n);
        EXPECT_NEAR(lm, lc, 1e-4) << what;
        expect_close(m2, m, 1e-4, what);
        expect_close(v2, v, 1e-4, what);
        expect_close(p2, p, 1e-3, what);
    }
}

// Both runs start from the same 21 parameters, which is h·d + 2h + 1 with d = 3 and h = 4, and
// train on identical rows and targets.
TEST(MetalAgreement, TanhMlpMatchesTheCpu) {
    std::mt19937 rng(19);
    const size_t n = 6, d = 3, h = 4;
    const auto x = uniform(rng, n * d);
    const auto t = uniform(rng, n);
    auto p = uniform(rng, h * d + 2 * h + 1, -0.5f, 0.5f);
    auto p2 = p;
    train_tanh_mlp(cpu, RowSet<float>::rectangular(x, n, d), t, h, 3, 0.05f, p);
    train_tanh_mlp(metal, RowSet<float>::rectangular(x, n, d), t, h, 3, 0.05f, p2);
    expect_close(p2, p, 1e-5, "tanh mlp");
}

// Node 0 is a leaf holding 100, and node 1 reads it with opcode 6.
TEST(MetalScalarGraph, NonFiniteResultsAreRefused) {
    // exp(100) overflows single precision.
    EXPECT_EQ(error_text([] {
                  evaluate_scalar_graph(metal, std::vector<float>{100, 0}, std::vector<uint8_t>{0, 6},
                                        std::vector<uint32_t>{0, 0}, std::vector<uint32_t>{0, 0});
              }),
              "Metal scalar-graph inference produced a non-finite value");
    // A graph of leaves only dispatches nothing and comes back unchanged.
    EXPECT_EQ(evaluate_scalar_graph(metal, std::vector<float>{1, 2}, std::vector<uint8_t>{0, 1},
                                    std::vector<uint32_t>{0, 0}, std::vector<uint32_t>{0, 0}),
              (std::vector<float>{1, 2}));
}

// The state vectors are compared exactly after the throw. The backend must therefore write the
// caller's p, m and v only after the new state passes its finiteness check.
TEST(MetalScalarGraph, FailedTrainingStepLeavesTheCallersStateUnchanged) {
    // loss = exp(p) with p = 100: the gradient is infinite, so the new state would be non-finite.
    std::vector<float> p = {100}, m = {0.5f}, v = {0.25f};
    EXPECT_EQ(error_text([&] {
                  scalar_graph_train_step(metal, std::vector<float>{0, 0}, std::vector<uint8_t>{1, 6},
                                          std::vector<uint32_t>{0, 0}, std::vector<uint32_t>{0, 0},
                                          std::vector<uint32_t>{0, 0}, 1, p, m, v, 1, 0.1f, 0.0f);
              }),
              "Metal scalar-graph optimizer produced non-finite state");
    // Starting values are unchanged, not partially updated.
    EXPECT_EQ(p, std::vector<float>{100});
    EXPECT_EQ(m, std::vector<float>{0.5f});
    EXPECT_EQ(v, std::vector<float>{0.25f});
}

// Snapshots each slot as (length in bytes, buffer address). An empty slot shows as (0, null).
// Comparing two snapshots detects both a resize and a replaced buffer.
std::vector<std::pair<uint64_t, const void*>> slots_of(std::span<const metal::BufferRef> slots) {
    std::vector<std::pair<uint64_t, const void*>> out;
    for (const auto& slot : slots)
        out.emplace_back(slot ? slot->length() : 0, slot.get());
    return out;
}

// Runs on a fresh thread so that this thread's scalar-graph cells start empty and their sizes come
// only from the graphs below.
TEST(MetalSlots, GrowOnlyAndReused) {
    std::thread([] {
        std::mt19937 rng(23);
        auto& cell = metal::metal_scalar_graph_context();
        const RandomGraph big = random_scalar_graph(rng, 100, 2);
        evaluate_scalar_graph(metal, big.values, big.opcodes, big.left, big.right);
        ASSERT_TRUE(cell.context.has_value());
        const auto after_big = slots_of(cell.context->slots);
        // Slot 0 holds 4 bytes per node, and slot 1 holds 1 byte per node, matching the uint8_t
        // opcodes. The graph of 100 has 101 nodes, giving 404 and 101 bytes.
        EXPECT_EQ(after_big[0].first, 4 * big.values.size());
        EXPECT_EQ(after_big[1].first, big.values.size());

        const RandomGraph small = random_scalar_graph(rng, 10, 2);
        const auto small_cpu =
            evaluate_scalar_graph(cpu, small.values, small.opcodes, small.left, small.right);
        const auto small_metal =
            evaluate_scalar_graph(metal, small.values, small.opcodes, small.left, small.right);
        expect_close(small_metal, small_cpu, 1e-5, "small graph after a big one");
        // The smaller graph fits the existing buffers, so neither the length nor the identity of
        // any slot changes.
        EXPECT_EQ(slots_of(cell.context->slots), after_big); // same buffers, same lengths

        const RandomGraph bigger = random_scalar_graph(rng, 400, 2);
        evaluate_scalar_graph(metal, bigger.values, bigger.opcodes, bigger.left, bigger.right);
        const auto after_bigger = slots_of(cell.context->slots);
        // No slot shrinks. Slot 0 grows to 4 × 401 = 1604 bytes for the 401-node graph.
        for (size_t i = 0; i < after_bigger.size(); ++i)
            EXPECT_GE(after_bigger[i].first, after_big[i].first);
        EXPECT_EQ(after_bigger[0].first, 4 * bigger.values.size());

        // Training: slots sized by parameters grow with them; the four scalars stay at 4 bytes.
        auto& training = metal::metal_scalar_graph_training_context();
        // Two parameters, then eight. Every node maps to parameter 0, and the loss is the last
        // node.
        std::vector<float> p(2, 1.0f), m(2, 0.0f), v(2, 0.0f);
        scalar_graph_train_step(metal, small.values, small.opcodes, small.left, small.right,
                                std::vector<uint32_t>(small.values.size(), 0), small.values.size() - 1, p, m,
                                v, 1, 0.1f, 0.0f);
        const auto first = slots_of(training.context->slots);
        std::vector<float> p8(8, 1.0f), m8(8, 0.0f), v8(8, 0.0f);
        scalar_graph_train_step(metal, small.values, small.opcodes, small.left, small.right,
                                std::vector<uint32_t>(small.values.size(), 0), small.values.size() - 1, p8,
                                m8, v8, 1, 0.1f, 0.0f);
        const auto second = slots_of(training.context->slots);
        // Slots 0–7 keep the same buffer and length, because the graph is the same between the two
        // calls.
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(second[i], first[i]) << "slot " << i;
        // Slots 8–11 grow to 8 floats × 4 bytes = 32 once eight parameters are passed.
        for (size_t i = 8; i < 12; ++i)
            EXPECT_EQ(second[i].first, 32u) << "slot " << i;
        for (size_t i = 12; i < 16; ++i)
            EXPECT_EQ(second[i], first[i]) << "slot " << i;
        // Slots 12–15 keep their buffers at 4 bytes each, independent of the parameter count.
        for (size_t i = 12; i < 16; ++i)
            EXPECT_EQ(second[i].first, 4u) << "slot " << i;
    }).join();
}

// Works on a software device and a bare slot array, with no kernel context involved.
TEST(MetalSlots, EmptyUploadKeepsAtLeastOneByte) {
    auto device = metal::create_software_device();
    std::array<metal::BufferRef, 2> slots;
    // An empty upload into slot 1 still creates a buffer, of 1 byte, and stores it in that slot.
    auto buffer = metal::upload_reusable_buffer(*device, slots, 1, {});
    EXPECT_EQ(buffer->length(), 1u);
    EXPECT_EQ(slots[1], buffer);
    const std::array<unsigned char, 3> bytes = {1, 2, 3};
    // Three bytes no longer fit the 1-byte buffer, so a new 3-byte buffer replaces it and holds
    // the uploaded bytes.
    auto grown = metal::upload_reusable_buffer(*device, slots, 1, bytes);
    EXPECT_EQ(grown->length(), 3u);
    EXPECT_EQ(std::memcmp(grown->contents(), bytes.data(), 3), 0);
    // Two bytes fit the 3-byte buffer, so the same buffer is returned without shrinking. Slot 0
    // was never touched.
    auto kept = metal::upload_reusable_buffer(*device, slots, 1, std::span(bytes).first(2));
    EXPECT_EQ(kept, grown);
    EXPECT_FALSE(slots[0]);
}

TEST(MetalContexts, UnknownSourcesAndFunctionsFailWithTheirPrefixes) {
    const std::string compile =
        error_text([] { metal::create_metal_kernel_context("kernel void x() {}", "x"); });
    // rfind(prefix, 0) == 0 is a starts-with test. The next check requires compiler text after the
    // prefix.
    EXPECT_EQ(compile.rfind("failed to compile Metal kernel x: ", 0), 0u) << compile;
    EXPECT_GT(compile.size(), std::string("failed to compile Metal kernel x: ").size());
    // The affine source compiles, but it has no function by this name, so loading fails with the
    // load prefix instead.
    EXPECT_EQ(
        error_text([] { metal::create_metal_kernel_context(metal::sources::affine, "dense_layer_f32"); }),
        "failed to load Metal kernel dense_layer_f32: Function 'dense_layer_f32' does not exist");
    EXPECT_NO_THROW(
        metal::create_metal_kernel_context(metal::sources::scalar_graph_training, "adamw_scalar_graph_f32"));
}

// The threadgroup width stays between 1 and the pipeline's execution width.
TEST(MetalContexts, ThreadgroupsFollowTheExecutionWidth) {
    const auto context = metal::create_metal_kernel_context(metal::sources::vector_add, "vector_add_f32");
    const uint64_t width = context.pipeline->thread_execution_width();
    // Zero items still get a width of 1.
    EXPECT_EQ(metal::threadgroup_for(*context.pipeline, 0).width, 1u);
    EXPECT_EQ(metal::threadgroup_for(*context.pipeline, 5).width, std::min<uint64_t>(5, width));
    // 10000 items are capped at the execution width.
    EXPECT_EQ(metal::threadgroup_for(*context.pipeline, 10000).width, width);
}

// Device providers standing in for machines without a device or with a failing compiler.
std::atomic<int> provided{0};
// Counts each discovery and reports no device, so tests can tell how often discovery is retried.
std::shared_ptr<metal::Device> no_device() {
    ++provided;
    return nullptr;
}
// Counts discovery and returns a working software device.
std::shared_ptr<metal::Device> counted_device() {
    ++provided;
    return metal::create_software_device();
}

// Compiling any library fails with "boom", and every other factory returns null. Any kernel
// context built on this device therefore fails at compilation.
class BrokenCompiler final : public metal::Device {
public:
    std::shared_ptr<metal::Library> new_library_with_source(std::string_view, std::string& error) override {
        error = "boom";
        return nullptr;
    }
    metal::PipelineRef new_compute_pipeline_state_with_function(const metal::Function&,
                                                                std::string&) override {
        return nullptr;
    }
    std::shared_ptr<metal::CommandQueue> new_command_queue() override { return nullptr; }
    metal::BufferRef new_buffer_with_bytes(const void*, uint64_t) override { return nullptr; }
    metal::BufferRef new_buffer_with_length(uint64_t) override { return nullptr; }
};
std::shared_ptr<metal::Device> broken_compiler() {
    return std::make_shared<BrokenCompiler>();
}

// Installs the provider for the guard's scope and resets it to null on destruction, including when
// an assertion leaves the scope early.
struct ProviderGuard {
    explicit ProviderGuard(metal::DeviceProvider provider) { metal::set_device_provider(provider); }
    ~ProviderGuard() { metal::set_device_provider(nullptr); }
};

// Runs on a fresh thread so the affine cell starts empty and is built only through the providers
// installed below.
TEST(MetalContexts, WithoutADeviceCellsStayEmptyAndRetry) {
    std::thread([] {
        const std::vector<double> row = {1, 2};
        const auto features = RowSet<double>::rectangular(row, 1, 2);
        auto affine = [&] { return affine_scores(metal, features, row, row, std::vector<double>{0}); };
        {
            ProviderGuard guard(no_device);
            provided = 0;
            EXPECT_EQ(error_text([&] { affine(); }), "no Metal device is available");
            EXPECT_EQ(error_text([&] { affine(); }), "no Metal device is available");
            // Each failed call asks the provider again, so a missing device is not cached as a
            // failure.
            EXPECT_EQ(provided.load(), 2); // discovery is tried again on the next call
            EXPECT_FALSE(metal::metal_affine_context().context.has_value());
            EXPECT_FALSE(metal::metal_affine_context().in_use);
            // The dispatch self-test also asks the provider, which makes the third discovery
            // counted below.
            EXPECT_EQ(error_text([] { run_dispatch_report("metal", 3); }), "no Metal device is available");
            // Pair scoring with no pairs touches no context, even without a device.
            const std::vector<float> e = {1};
            // Returns early with an empty result, so the count stays at 3 after it.
            EXPECT_TRUE(pair_sigmoid_scores(metal, RowSet<float>::rectangular(e, 1, 1), {}).empty());
            EXPECT_EQ(provided.load(), 3);
        }
        {
            ProviderGuard guard(counted_device);
            provided = 0;
            // Both calls must produce 0, but the provider is asked only once.
            EXPECT_EQ(affine(), std::vector<double>{5.0 - 5.0});
            EXPECT_EQ(affine(), std::vector<double>{0.0});
            EXPECT_EQ(provided.load(), 1); // compiled once on this thread, then reused
            EXPECT_TRUE(metal::metal_affine_context().context.has_value());
        }
    }).join();
}

// Observes the most recently provided device without keeping it alive, so expired() shows when the
// owning context has released it.
std::weak_ptr<metal::Device> last_device;
std::shared_ptr<metal::Device> watched_device() {
    ++provided;
    auto device = metal::create_software_device();
    last_device = device;
    return device;
}

// The calls run on worker threads. The main thread only checks what each worker left behind.
TEST(MetalContexts, EachThreadBuildsItsOwnAndReleasesItAtExit) {
    ProviderGuard guard(watched_device);
    provided = 0;
    auto affine_twice = [] {
        const std::vector<double> row = {1, 2};
        const auto features = RowSet<double>::rectangular(row, 1, 2);
        for (int i = 0; i < 2; ++i)
            affine_scores(metal, features, row, row, std::vector<double>{0});
        EXPECT_FALSE(last_device.expired()); // the thread's context keeps its device
    };
    std::thread first(affine_twice);
    first.join();
    // After join, nothing holds the first thread's device, so its context was released at thread
    // exit.
    EXPECT_TRUE(last_device.expired()); // released with the thread
    std::thread second(affine_twice);
    second.join();
    EXPECT_EQ(provided.load(), 2); // one discovery per thread, none for the repeated call
    EXPECT_TRUE(last_device.expired());
}

// Runs on a fresh thread so that every context below is built with the broken compiler, not taken
// from a cache.
TEST(MetalContexts, CompileFailuresCarryEachKindsPrefix) {
    std::thread([] {
        ProviderGuard guard(broken_compiler);
        const std::vector<float> x = {1, 2};
        const auto rows = RowSet<float>::rectangular(x, 1, 2);
        const std::vector<double> d = {1, 2};
        std::vector<float> p4(4, 0.0f);
        std::vector<float> p = {1}, m = {0}, v = {0};
        // Each case pairs a call into one kernel family with the exact message that family reports
        // when compilation fails.
        const std::vector<std::pair<std::function<void()>, std::string>> cases = {
            {[&] {
                 affine_scores(metal, RowSet<double>::rectangular(d, 1, 2), d, d, std::vector<double>{0});
             },
             "failed to compile Metal affine kernel: boom"},
            {[&] { dense_layer(metal, rows, x, std::vector<float>{0}); },
             "failed to compile Metal dense layer kernel: boom"},
            {[&] {
                 pair_sigmoid_scores(metal, rows, std::vector<IndexPair>{{0, 0}});
             },
             "failed to compile Metal pair scoring kernel: boom"},
            {[&] {
                 evaluate_scalar_graph(metal, std::vector<float>{1}, std::vector<uint8_t>{0},
                                       std::vector<uint32_t>{0}, std::vector<uint32_t>{0});
             },
             "failed to compile Metal scalar-graph kernel: boom"},
            {[&] {
                 scalar_graph_train_step(metal, std::vector<float>{0}, std::vector<uint8_t>{1},
                                         std::vector<uint32_t>{0}, std::vector<uint32_t>{0},
                                         std::vector<uint32_t>{0}, 0, p, m, v, 1, 0.1f, 0.0f);
             },
             "failed to compile Metal scalar-graph training kernels: boom"},
            {[] { run_dispatch_report("metal", 2); }, "failed to compile Metal kernel: boom"},
            {[&] {
                 const std::vector<float> one = {1};
                 train_tanh_mlp(metal, RowSet<float>::rectangular(one, 1, 1), one, 1, 1, 0.5f, p4);
             },
             "failed to compile Metal tanh-MLP training kernel: boom"},
            {[&] { layer_norm(metal, x, 1, 2, x, x); }, "failed to compile Metal kernel layer_norm: boom"},
            {[&] { adamw_step(metal, p, m, v, std::vector<float>{1}, 1, 0.1f, 0.0f); },
             "failed to compile Metal kernel adamw: boom"},
            {[&] {
                 csr_row_softmax(metal, std::vector<uint32_t>{0, 1}, std::vector<float>{1});
             },
             "failed to compile Metal kernel csr_softmax: boom"},
        };
        for (const auto& [call, message] : cases)
            EXPECT_EQ(error_text(call), message);
        // Both optimisers failed before writing, so p and p4 keep their starting values.
        EXPECT_EQ(p, std::vector<float>{1}); // the optimisers changed nothing
        EXPECT_EQ(p4, std::vector<float>(4, 0.0f));
    }).join();
}

TEST(MetalRange, CountsBeyond32BitsAreRefused) {
    // 4294967295 is the largest uint32 and passes through. One more is refused, with the given
    // name in the message.
    EXPECT_EQ(checked_u32(4294967295ull, "count"), 4294967295u);
    EXPECT_EQ(error_text([] { checked_u32(4294967296ull, "diffusion channel count"); }),
              "diffusion channel count 4294967296 does not fit the 32-bit range of the GPU backends");
    // Empty values admit any channel count; the device path must not truncate it.
    EXPECT_EQ(
        error_text([] {
            // The value arrays are empty, so the product of the counts gives no size to reject.
            // The Metal path must still refuse 2^32 + 1 rather than truncate it to 1, while the
            // CPU path returns an empty result.
            csr_diffusion(metal, std::vector<uint32_t>{0, 0}, {}, {}, 4294967297ull, std::vector<float>{});
        }),
        "diffusion channel count 4294967297 does not fit the 32-bit range of the GPU backends");
    EXPECT_TRUE(
        csr_diffusion(cpu, std::vector<uint32_t>{0, 0}, {}, {}, 4294967297ull, std::vector<float>{}).empty());
}

} // namespace
} // namespace zandrel::accelerator
