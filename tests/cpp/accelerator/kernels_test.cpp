/*
 * Checks the accelerator kernel entry points against hand-worked numbers, edge cases, exact
 * refusal texts and per-backend refusal texts. A table of Example entries, each a lambda that
 * takes a BackendSelection and returns its result widened to doubles, is run once on the cpu
 * selection and once on the metal selection, with a tolerance scaled by the expected magnitude.
 * The Refusal and BackendTexts tables pair a call with the exact message that error_text must give
 * for it. Each refusal case breaks one rule, which fixes the order in which checks fire and shows
 * that validation runs before any backend is asked. Further tests cover gradient routing in scalar
 * graphs, fan-in in CSR diffusion, and the rule that refused optimiser calls leave their state
 * untouched.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "accelerator/kernels.h"
#include "support.h"

namespace zandrel::accelerator {
namespace {

using testing::error_text;
using testing::stored;

// Built once during static initialization and shared by every test below; the Metal tests run all
// examples on this selection and expect values, not errors.
const BackendSelection cpu = select_backend("cpu");
const BackendSelection metal = select_backend("metal");

// Views flat row-major data as rows of one fixed width, so rows * width matches data.size() in
// every call below; for example, {0, 0, 3, 4} with 2 and 2 gives rows [0, 0] and [3, 4].
RowSet<float> rows_f32(const std::vector<float>& data, size_t rows, size_t width) {
    return RowSet<float>::rectangular(data, rows, width);
}

// The worked examples, on "cpu" to double precision and on "metal" to single-precision tolerance.
struct Example {
    const char* name;
    // Each run widens its result to double, so float kernels, double kernels and cases with
    // several outputs such as optimizer state all share one comparison; expected lists the values
    // in the order run returns them.
    std::function<std::vector<double>(const BackendSelection&)> run;
    std::vector<double> expected;
};

// Every entry uses inputs small enough to check by hand, and the name of each entry states the
// arithmetic its expected values come from.
std::vector<Example> examples() {
    return {
        {"affine: (3-1)*0.5 + (4-2)*0.25 + 1",
         [](const BackendSelection& s) {
             // Row [3, 4] is centred by means [1, 2] to [2, 2] and weighted by [0.5, 0.25] to 1 +
             // 0.5. The single intercept for the single row then adds 1, giving 2.5.
             const std::vector<double> x = {3, 4};
             return affine_scores(s, RowSet<double>::rectangular(x, 1, 2), std::vector<double>{1, 2},
                                  std::vector<double>{0.5, 0.25}, std::vector<double>{1});
         },
         {2.5}},
        {"dense: [1,2] x [1..6] + [0,0,1]",
         [](const BackendSelection& s) {
             const std::vector<float> x = {1, 2};
             // The six weights form a 2 by 3 matrix stored input-major, so output j is 1 * w[j] +
             // 2 * w[3 + j]. That gives 1 + 8 = 9, 2 + 10 = 12, and 3 + 12 = 15, plus bias 1,
             // which is 16.
             auto out = dense_layer(s, rows_f32(x, 1, 2), std::vector<float>{1, 2, 3, 4, 5, 6},
                                    std::vector<float>{0, 0, 1});
             // Float results are widened to double so the table compares a single type.
             return std::vector<double>(out.begin(), out.end());
         },
         {9, 12, 16}},
        {"pairwise: [[0,0],[3,4]] vs [[0,0]]",
         [](const BackendSelection& s) {
             const std::vector<float> l = {0, 0, 3, 4};
             const std::vector<float> r = {0, 0};
             // Output is ordered by left row, then right row: [0, 0] against [0, 0] is 0, and [3,
             // 4] against [0, 0] is 9 + 16 = 25.
             auto out = pairwise_squared_distances(s, rows_f32(l, 2, 2), rows_f32(r, 1, 2));
             return std::vector<double>(out.begin(), out.end());
         },
         {0, 25}},
        {"pair sigmoid: 1 / (1 + e^-1)",
         [](const BackendSelection& s) {
             // Both rows are [1, 0], so pair (0, 1) has dot product 1 and its score is the
             // logistic of 1.
             const std::vector<float> e = {1, 0, 1, 0};
             const std::vector<IndexPair> pairs = {{0, 1}};
             return pair_sigmoid_scores(s, rows_f32(e, 2, 2), pairs);
         },
         {0.7310585786300049}},
        {"row softmax over [0,2,2,3] with logits [0,0,7]",
         [](const BackendSelection& s) {
             // indptr [0, 2, 2, 3] gives three rows. Row 0 owns edges 0 and 1 with equal logits,
             // so each gets 0.5. Row 1 is empty and adds nothing. Row 2 owns edge 2 alone, so it
             // gets weight 1 whatever its logit of 7.
             auto out = csr_row_softmax(s, std::vector<uint32_t>{0, 2, 2, 3}, std::vector<float>{0, 0, 7});
             return std::vector<double>(out.begin(), out.end());
         },
         {0.5, 0.5, 1}},
        {"row softmax of logits 0 and ln 3",
         [](const BackendSelection& s) {
             // exp(0) = 1 and exp(ln 3) = 3 share one row, giving 1/4 and 3/4.
             auto out =
                 csr_row_softmax(s, std::vector<uint32_t>{0, 2}, std::vector<float>{0, std::log(3.0f)});
             return std::vector<double>(out.begin(), out.end());
         },
         {0.25, 0.75}},
        {"row softmax backward of [0.5, 0.5] with gradient [1, 0]",
         [](const BackendSelection& s) {
             // The values agree with y_i * (g_i - sum_j y_j g_j). The dot product is 0.5, so 0.5 *
             // (1 - 0.5) = 0.25 and 0.5 * (0 - 0.5) = -0.25.
             auto out = csr_row_softmax_backward(s, std::vector<uint32_t>{0, 2},
                                                 std::vector<float>{0.5f, 0.5f}, std::vector<float>{1, 0});
             return std::vector<double>(out.begin(), out.end());
         },
         {0.25, -0.25}},
        {"diffusion through a self-loop of weight 2 over two batches",
         [](const BackendSelection& s) {
             // One node with one channel means values [3, 5] are two batches of one node each. The
             // self-edge of weight 2 scales each batch, giving 6 and 10.
             auto out = csr_diffusion(s, std::vector<uint32_t>{0, 1}, std::vector<uint32_t>{0},
                                      std::vector<float>{2}, 1, std::vector<float>{3, 5});
             return std::vector<double>(out.begin(), out.end());
         },
         {6, 10}},
        {"diffusion of node 1 into node 0 with weight 0.5, two channels",
         [](const BackendSelection& s) {
             // indptr [0, 1, 1] makes two nodes. Node 0 sums 0.5 times the channels [3, 4] of node
             // 1, giving [1.5, 2]. Node 1 has no edges and gets zeros, not its own input.
             auto out = csr_diffusion(s, std::vector<uint32_t>{0, 1, 1}, std::vector<uint32_t>{1},
                                      std::vector<float>{0.5f}, 2, std::vector<float>{1, 2, 3, 4});
             return std::vector<double>(out.begin(), out.end());
         },
         {1.5, 2, 0, 0}},
        {"diffusion backward: value gradients then the edge gradient",
         [](const BackendSelection& s) {
             // With every output gradient 1, node 1 receives 0.5 * [1, 1], and node 0 receives
             // nothing because no edge reads it. The single edge gradient is the output gradient
             // times the source values, summed over channels: 1 * 3 + 1 * 4 = 7.
             auto g = csr_diffusion_backward(s, std::vector<uint32_t>{0, 1, 1}, std::vector<uint32_t>{1},
                                             std::vector<float>{0.5f}, 2, std::vector<float>{1, 2, 3, 4},
                                             std::vector<float>{1, 1, 1, 1});
             // The result packs the value gradients first, then one entry per edge.
             std::vector<double> out(g.values.begin(), g.values.end());
             out.insert(out.end(), g.weights.begin(), g.weights.end());
             return out;
         },
         {0, 0, 0.5, 0.5, 7}},
        {"layer norm of [1, 2, 3]: (x - 2) / sqrt(2/3 + 1e-5)",
         [](const BackendSelection& s) {
             // The mean is 2 and the population variance is (1 + 0 + 1) / 3 = 2/3. Epsilon 1e-5 is
             // added under the root, so each outer value is 1 / sqrt(0.66668), about 1.2247357,
             // which gamma 1 and beta 0 leave as it is.
             auto out = layer_norm(s, std::vector<float>{1, 2, 3}, 1, 3, std::vector<float>{1, 1, 1},
                                   std::vector<float>{0, 0, 0});
             return std::vector<double>(out.begin(), out.end());
         },
         {-1.2247357, 0, 1.2247357}},
        {"layer norm of a constant row gives beta",
         [](const BackendSelection& s) {
             // Two rows of width 2, both constant, give variance 0, and epsilon keeps the division
             // finite. The normalized values are 0, so gamma [3, 5] has no effect and each row
             // comes out as beta.
             auto out = layer_norm(s, std::vector<float>{4, 4, 4, 4}, 2, 2, std::vector<float>{3, 5},
                                   std::vector<float>{0.25f, -1});
             return std::vector<double>(out.begin(), out.end());
         },
         {0.25, -1, 0.25, -1}},
        {"adamw, step 1, gradient 1: moments 0.1 and 0.001, parameter 1 - 0.1 / (1 + 1e-8)",
         [](const BackendSelection& s) {
             std::vector<float> p = {1}, m = {0}, v = {0};
             // After the gradient come step 1, learning rate 0.1 and weight decay 0. Moments 0.1
             // and 0.001 from gradient 1 imply decay rates 0.9 and 0.999. At step 1, bias
             // correction restores both moments to 1, so the update is 0.1 / (1 + 1e-8).
             adamw_step(s, p, m, v, std::vector<float>{1}, 1, 0.1f, 0.0f);
             return std::vector<double>{p[0], m[0], v[0]};
         },
         {0.9, 0.1, 0.001}},
        {"adamw with weight decay 1: gradient 2, moments 0.2 and 0.004, parameter 1 - 0.2 / 2",
         [](const BackendSelection& s) {
             std::vector<float> p = {1}, m = {0}, v = {0};
             // Here the decay enters the gradient before the moments: 1 + 1 * p = 2, so m = 0.2
             // and v = 0.004. After correction, 2 / sqrt(4) = 1, which is the same 0.1 step. Both
             // backends must agree on this form.
             adamw_step(s, p, m, v, std::vector<float>{1}, 1, 0.1f, 1.0f);
             return std::vector<double>{p[0], m[0], v[0]};
         },
         {0.9, 0.2, 0.004}},
        {"scalar graph [2, 3, 2*3, sqrt(6)], div by 0 and sqrt of a negative",
         [](const BackendSelection& s) {
             // The four parallel arrays give, per node, the leaf value, the opcode, and the left
             // and right operand indices. Node 2 reads nodes 0 and 1 to give 2 * 3. Node 3 reads
             // node 2 alone to give sqrt 6; its right index of 99 is accepted, so that operand
             // goes unchecked for a unary node. Node 6 reads the leaf -4 and must yield 1e-6
             // rather than NaN.
             auto out = evaluate_scalar_graph(
                 s, std::vector<float>{2, 3, 0, 0, 0, -4, 0}, std::vector<uint8_t>{0, 0, 3, 7, 0, 0, 7},
                 std::vector<uint32_t>{0, 0, 0, 2, 0, 0, 5}, std::vector<uint32_t>{0, 0, 1, 99, 0, 0, 0});
             return std::vector<double>(out.begin(), out.end());
         },
         {2, 3, 6, 2.449489742783178, 0, -4, 1e-6}},
        {"scalar graph training: loss 6, gradient 3, moments 0.3 and 0.009, p = 2 - 0.1",
         [](const BackendSelection& s) {
             std::vector<float> p = {2}, m = {0}, v = {0};
             // Node 0 reads parameter 0 (p = 2), node 1 is the leaf 3, and node 2, the loss at
             // index 2, is their product 6. Its derivative with respect to p is 3, giving moments
             // 0.3 and 0.009 and a corrected step of 0.1 down to 1.9. The returned loss is the
             // value at p = 2, before the update.
             const float loss =
                 scalar_graph_train_step(s, std::vector<float>{0, 3, 0}, std::vector<uint8_t>{1, 0, 3},
                                         std::vector<uint32_t>{0, 0, 0}, std::vector<uint32_t>{0, 0, 1},
                                         std::vector<uint32_t>{0, 0, 0}, 2, p, m, v, 1, 0.1f, 0.0f);
             // The loss comes first, then the updated parameter and moments.
             return std::vector<double>{loss, p[0], m[0], v[0]};
         },
         {6, 1.9, 0.3, 0.009}},
        {"tanh MLP, one sample: only the output bias moves, to 1",
         [](const BackendSelection& s) {
             // Four parameters fit input width 1 and hidden width 1. With all weights 0, the
             // hidden unit is tanh(0) = 0 and the output is 0, so only the output bias, the last
             // entry, gets a nonzero gradient. One epoch at rate 0.5 moves it from 0 to 1, which
             // fits a plain step on squared error: 0 - 0.5 * 2 * (0 - 1).
             std::vector<float> p = {0, 0, 0, 0};
             const std::vector<float> x = {1};
             train_tanh_mlp(s, rows_f32(x, 1, 1), std::vector<float>{1}, 1, 1, 0.5f, p);
             return std::vector<double>(p.begin(), p.end());
         },
         {0, 0, 0, 1}},
    };
}

// The sizes are asserted first, so a short result stops that example before it is indexed. The
// bound is 1e-6 absolute for expected values up to 1 in size and 1e-6 relative above that; for
// example, it is 1e-5 for an expected value of 10.
TEST(KernelExamples, CpuGivesTheWorkedValues) {
    for (const Example& example : examples()) {
        const std::vector<double> got = example.run(cpu);
        ASSERT_EQ(got.size(), example.expected.size()) << example.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], example.expected[i], 1e-6 * std::max(1.0, std::abs(example.expected[i])))
                << example.name << " [" << i << "]";
        }
    }
}

// Runs the same table on metal with twice the bound to allow for single-precision rounding.
// Double-valued examples such as affine are held only to this looser bound here.
TEST(KernelExamples, MetalGivesTheWorkedValuesInSinglePrecision) {
    for (const Example& example : examples()) {
        const std::vector<double> got = example.run(metal);
        ASSERT_EQ(got.size(), example.expected.size()) << example.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], example.expected[i], 2e-6 * std::max(1.0, std::abs(example.expected[i])))
                << example.name << " [" << i << "]";
        }
    }
}

// Small integer inputs make every product and sum exactly representable, so on cpu these two must
// match exactly, not just within a tolerance.
TEST(KernelExamples, CpuDenseAndAffineAreExact) {
    const std::vector<float> x = {1, 2};
    EXPECT_EQ(dense_layer(cpu, rows_f32(x, 1, 2), std::vector<float>{1, 2, 3, 4, 5, 6},
                          std::vector<float>{0, 0, 1}),
              (std::vector<float>{9, 12, 16}));
    const std::vector<double> row = {3, 4};
    EXPECT_EQ(affine_scores(cpu, RowSet<double>::rectangular(row, 1, 2), std::vector<double>{1, 2},
                            std::vector<double>{0.5, 0.25}, std::vector<double>{1}),
              std::vector<double>{2.5});
    // The weight-decay variant differs between the CPU (decoupled) and the device (through the gradient).
    std::vector<float> p = {2}, m = {0}, v = {0};
    // This is the graph from the training example with weight decay 0.5. Decoupled decay subtracts
    // lr * 0.5 * p = 0.1 beside the Adam step of 0.1, giving 1.8. Decay through the gradient would
    // instead give 3 + 1 = 4, which normalizes to the same single step and lands on 1.9.
    scalar_graph_train_step(cpu, std::vector<float>{0, 3, 0}, std::vector<uint8_t>{1, 0, 3},
                            std::vector<uint32_t>{0, 0, 0}, std::vector<uint32_t>{0, 0, 1},
                            std::vector<uint32_t>{0, 0, 0}, 2, p, m, v, 1, 0.1f, 0.5f);
    EXPECT_NEAR(p[0], 2.0 - (0.5 * 2 + 1) * 0.1, 1e-6);
}

TEST(KernelExamples, MaxSendsTiedAdjointsLeft) {
    // max(p0, p1) with p0 == p1: the left parameter gets gradient 1, the right none.
    for (const BackendSelection& s : {cpu, metal}) {
        std::vector<float> p = {1, 1}, m = {0, 0}, v = {0, 0};
        // Opcode 10 is the max named by this test; it combines nodes 0 and 1, which read
        // parameters 0 and 1 (ids [0, 1, 0]), both equal to 1. m[0] = 0.1 shows that gradient 1
        // went left. The right parameter's moments stay 0, so its step 0 / (0 + eps) leaves it at
        // 1.
        scalar_graph_train_step(s, std::vector<float>{0, 0, 0}, std::vector<uint8_t>{1, 1, 10},
                                std::vector<uint32_t>{0, 0, 0}, std::vector<uint32_t>{0, 0, 1},
                                std::vector<uint32_t>{0, 1, 0}, 2, p, m, v, 1, 0.1f, 0.0f);
        EXPECT_NEAR(m[0], 0.1, 1e-7) << s.selected;
        EXPECT_EQ(m[1], 0.0f) << s.selected;
        EXPECT_EQ(p[1], 1.0f) << s.selected;
    }
}

TEST(KernelExamples, ParameterUsedTwiceAccumulatesBothGradients) {
    // loss = p * p through two parameter nodes of id 0: gradient 2p = 6 at p = 3.
    for (const BackendSelection& s : {cpu, metal}) {
        std::vector<float> p = {3}, m = {0}, v = {0};
        // Both parameter nodes read id 0, so the adjoint of each factor, 3, must be added into the
        // same slot. That gives gradient 6 and first moment 0.1 * 6 = 0.6. The loss of 9 is exact
        // in float.
        const float loss = scalar_graph_train_step(
            s, std::vector<float>{0, 0, 0}, std::vector<uint8_t>{1, 1, 3}, std::vector<uint32_t>{0, 0, 0},
            std::vector<uint32_t>{0, 0, 1}, std::vector<uint32_t>{0, 0, 0}, 2, p, m, v, 1, 0.1f, 0.0f);
        EXPECT_EQ(loss, 9.0f) << s.selected;
        EXPECT_NEAR(m[0], 0.6, 1e-6) << s.selected;
    }
}

TEST(KernelEdges, PairwiseEmptySetsNeedNoBackend) {
    const std::vector<float> two = {1, 2, 3, 4};
    const std::vector<float> none;
    // An empty left or right set must give an empty result even on the stored cuda selection,
    // which the backend test below expects to refuse. So the empty check comes before the backend
    // is chosen.
    for (const BackendSelection& s : {cpu, stored("cuda")}) {
        EXPECT_TRUE(pairwise_squared_distances(s, rows_f32(none, 0, 2), rows_f32(two, 2, 2)).empty());
        EXPECT_TRUE(pairwise_squared_distances(s, rows_f32(two, 2, 2), rows_f32(none, 0, 2)).empty());
    }
}

TEST(KernelEdges, PairwiseOfIdenticalRowsIsZeroNeverNegative) {
    // Rows 0 and 2 are identical, and row 1 holds 1e3, which gives a large squared norm. The
    // checks accept small positive noise on the zero distances but no negative value.
    const std::vector<float> rows = {0.1f, 0.7f, 1e3f, -3.3f, 0.1f, 0.7f};
    for (const BackendSelection& s : {cpu, metal}) {
        const auto out = pairwise_squared_distances(s, rows_f32(rows, 3, 2), rows_f32(rows, 3, 2));
        for (size_t i = 0; i < 3; ++i) {
            // Entry i * 3 + i is row i against itself in the 3 by 3 output ordered by left row.
            EXPECT_GE(out[i * 3 + i], 0.0f);
            EXPECT_LT(out[i * 3 + i], 1.0f); // cancellation noise at most, clamped at zero
        }
        EXPECT_GE(out[0 * 3 + 2], 0.0f);
    }
}

TEST(KernelEdges, EmptyPairListReturnsNothingEvenForRaggedRows) {
    const std::vector<float> data = {1, 2, 3};
    const std::vector<size_t> offsets = {0, 2, 3};
    // Built directly from data, a count of 2, a 0 and offsets {0, 2, 3}, which mark rows of length
    // 2 and 1, so the rows are not all one width.
    const RowSet<float> ragged{data, 2, 0, offsets};
    // With no pairs there is nothing to score, and both backends must return an empty result
    // rather than refuse these uneven rows.
    EXPECT_TRUE(pair_sigmoid_scores(cpu, ragged, {}).empty());
    EXPECT_TRUE(pair_sigmoid_scores(metal, ragged, {}).empty());
}

TEST(KernelEdges, EmptyValuesDiffuseToNothing) {
    for (const BackendSelection& s : {cpu, metal}) {
        // Empty values with one node and three channels mean zero batches. The forward result is
        // empty, while the backward still returns one weight gradient per edge, set to 0.
        EXPECT_TRUE(csr_diffusion(s, std::vector<uint32_t>{0, 1}, std::vector<uint32_t>{0},
                                  std::vector<float>{1}, 3, std::vector<float>{})
                        .empty());
        const auto g =
            csr_diffusion_backward(s, std::vector<uint32_t>{0, 1}, std::vector<uint32_t>{0},
                                   std::vector<float>{1}, 3, std::vector<float>{}, std::vector<float>{});
        EXPECT_TRUE(g.values.empty());
        EXPECT_EQ(g.weights, std::vector<float>{0.0f});
    }
}

TEST(KernelEdges, SharedSourceCollectsBothContributions) {
    // Rows 0 and 1 both read node 2: its value gradient is 2 * g0 + 3 * g1 = 2 * 1 + 3 * 10 = 32.
    for (const BackendSelection& s : {cpu, metal}) {
        // indptr [0, 1, 2, 2] gives rows 0 and 1 one edge each to node 2, with weights 2 and 3,
        // and row 2 no edges. Each edge gradient is its row's output gradient times node 2's value
        // 7: 1 * 7 and 10 * 7. Nodes 0 and 1 are never read, so they get 0.
        const auto g = csr_diffusion_backward(s, std::vector<uint32_t>{0, 1, 2, 2},
                                              std::vector<uint32_t>{2, 2}, std::vector<float>{2, 3}, 1,
                                              std::vector<float>{5, 6, 7}, std::vector<float>{1, 10, 100});
        EXPECT_EQ(g.values, (std::vector<float>{0, 0, 32})) << s.selected;
        EXPECT_EQ(g.weights, (std::vector<float>{7, 70})) << s.selected;
    }
}

// Validation texts: each case breaks exactly one rule and names the message it must give.
struct Refusal {
    const char* name;
    // The call is expected to throw; message is the exact text that error_text must give for it.
    std::function<void()> call;
    const char* message;
};

TEST(KernelValidation, RefusalsCarryTheirExactTexts) {
    const std::vector<float> x12 = {1, 2};
    const std::vector<float> x3 = {1, 2, 3};
    const std::vector<double> d34 = {3, 4};
    const std::vector<double> d345 = {3, 4, 5};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<uint32_t> ip = {0, 1, 1};
    const std::vector<uint32_t> one_index = {1};
    const std::vector<float> half = {0.5f};
    const std::vector<float> four = {1, 2, 3, 4};
    std::vector<float> p = {1}, m = {0}, v = {0};
    const std::vector<float> g1 = {1};
    // Several rules share each of these texts, so those cases show only that the call is refused
    // with the shared text, not which check fired.
    const char* adamw_text = "invalid AdamW tensor state";
    const char* diffusion_text = "invalid contiguous CSR diffusion tensor inputs";
    const char* graph_state = "scalar-graph training state or optimizer configuration is invalid";
    // Runs one training step on cpu with the valid three-node product graph from the examples, so
    // each case varies only the opcodes, parameter ids, loss index, step or learning rate.
    auto train = [&](std::vector<uint8_t> ops, std::vector<uint32_t> ids, uint64_t loss, uint64_t step,
                     float lr) {
        std::vector<float> pp = {2}, mm = {0}, vv = {0};
        scalar_graph_train_step(cpu, std::vector<float>{0, 3, 0}, ops, std::vector<uint32_t>{0, 0, 0},
                                std::vector<uint32_t>{0, 0, 1}, ids, loss, pp, mm, vv, step, lr, 0.0f);
    };
    // Builds a zeroed parameter vector of the requested size, so a count that does not fit the
    // widths can provoke the shape refusal.
    auto mlp = [&](std::vector<float> inputs, size_t rows, size_t width, std::vector<float> targets,
                   uint64_t hidden, uint64_t epochs, float lr, size_t params) {
        std::vector<float> pp(params, 0.0f);
        train_tanh_mlp(cpu, rows_f32(inputs, rows, width), targets, hidden, epochs, lr, pp);
    };
    // Some cases break one rule while another input is also off, which fixes which check runs
    // first. An infinite intercept is reported ahead of a row of the wrong width, and a zero
    // hidden width or an empty first row is reported ahead of a parameter count that cannot fit.
    const std::vector<Refusal> cases = {
        {"affine without rows",
         [&] { affine_scores(cpu, RowSet<double>::rectangular({}, 0, 2), d34, d34, {}); },
         "affine score features cannot be empty"},
        {"affine widths differ",
         [&] {
             // Means of width 2 are paired with weights of width 3.
             affine_scores(cpu, RowSet<double>::rectangular(d34, 1, 2), d34, d345, std::vector<double>{1});
         },
         "affine score means and weights must have the same nonzero width"},
        {"affine intercept count",
         [&] { affine_scores(cpu, RowSet<double>::rectangular(d34, 1, 2), d34, d34, d34); },
         "affine score intercepts length must match row count"},
        {"affine infinite intercept beats a bad row",
         [&] {
             affine_scores(cpu, RowSet<double>::rectangular(d345, 1, 3), d34, d34,
                           std::vector<double>{std::numeric_limits<double>::infinity()});
         },
         "affine score parameters must be finite"},
        {"affine row of length 3 against width 2",
         [&] {
             // All parameters are valid, so the only fault left is the 3-wide row against width 2.
             affine_scores(cpu, RowSet<double>::rectangular(d345, 1, 3), d34, d34, std::vector<double>{1});
         },
         "affine score feature rows must be finite and match parameter width"},
        {"dense without rows", [&] { dense_layer(cpu, rows_f32({}, 0, 2), four, x12); },
         "dense layer features cannot be empty"},
        {"dense empty first row", [&] { dense_layer(cpu, rows_f32({}, 1, 0), four, x12); },
         "dense layer features and biases must be non-empty"},
        {"dense five weights for 2 x 3",
         [&] {
             // Input width 2 and three biases need 6 weights, so 5 weights are refused.
             dense_layer(cpu, rows_f32(x12, 1, 2), std::vector<float>{1, 2, 3, 4, 5}, x3);
         },
         "dense layer weights length must equal input width times output width"},
        {"dense infinite bias",
         [&] {
             // Two weights fit width 2 with one output, so the infinite bias is the only fault,
             // and it is reported with the inputs text.
             dense_layer(cpu, rows_f32(x12, 1, 2), std::vector<float>{1, 2}, std::vector<float>{inf});
         },
         "dense layer inputs must be finite and rectangular"},
        {"pairwise widths differ",
         [&] { pairwise_squared_distances(cpu, rows_f32(x12, 1, 2), rows_f32(x3, 1, 3)); },
         "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths"},
        {"pair scoring without rows", [&] { pair_sigmoid_scores(cpu, rows_f32({}, 0, 2), {}); },
         "pair scoring embeddings cannot be empty"},
        {"pair scoring zero width",
         [&] {
             // Two rows of width 0 over empty data give a table with rows but no width.
             pair_sigmoid_scores(cpu, rows_f32({}, 2, 0), std::vector<IndexPair>{{0, 1}});
         },
         "pair scoring embeddings must have nonzero width"},
        {"pair scoring NaN",
         [&] {
             // {1, nan} is a valid 1 by 2 shape, so only the value is at fault.
             pair_sigmoid_scores(cpu, rows_f32({1, nan}, 1, 2), std::vector<IndexPair>{{0, 0}});
         },
         "pair scoring embeddings must be finite and rectangular"},
        {"pair (0, 2) with two rows",
         [&] {
             // Node ids must be below the row count, so id 2 with two rows is out of range.
             pair_sigmoid_scores(cpu, rows_f32(four, 2, 2), std::vector<IndexPair>{{0, 2}});
         },
         "pair scoring node ids must be within the embedding table"},
        {"values of length 3 with n = 2, C = 1", [&] { csr_diffusion(cpu, ip, one_index, half, 1, x3); },
         diffusion_text},
        {"decreasing indptr",
         [&] {
             // indptr must not decrease: 2 followed by 1 is refused, although the lengths of
             // index, weights and values all fit three nodes.
             csr_diffusion(cpu, std::vector<uint32_t>{0, 2, 1, 2}, std::vector<uint32_t>{0, 1}, x12, 1, x3);
         },
         diffusion_text},
        {"index equal to n", [&] { csr_diffusion(cpu, ip, std::vector<uint32_t>{2}, half, 1, x12); },
         diffusion_text},
        {"zero channels", [&] { csr_diffusion(cpu, ip, one_index, half, 0, four); }, diffusion_text},
        {"backward gradient of another length",
         [&] { csr_diffusion_backward(cpu, ip, one_index, half, 2, four, x3); },
         "CSR diffusion output gradient must be finite and match input shape"},
        {"NaN logit",
         [&] {
             // A single edge with a NaN logit; the row structure itself is valid.
             csr_row_softmax(cpu, std::vector<uint32_t>{0, 1}, std::vector<float>{nan});
         },
         "invalid CSR row tensor inputs"},
        {"softmax gradient of another length",
         [&] {
             // One edge, but an output gradient of length 2.
             csr_row_softmax_backward(cpu, std::vector<uint32_t>{0, 1}, g1, x12);
         },
         "CSR row-softmax output gradient must be finite and match edge shape"},
        {"adamw step 0", [&] { adamw_step(cpu, p, m, v, g1, 0, 0.1f, 0.0f); }, adamw_text},
        {"adamw step 2^31", [&] { adamw_step(cpu, p, m, v, g1, 2147483648ull, 0.1f, 0.0f); }, adamw_text},
        {"adamw learning rate 0", [&] { adamw_step(cpu, p, m, v, g1, 1, 0.0f, 0.0f); }, adamw_text},
        {"adamw negative learning rate", [&] { adamw_step(cpu, p, m, v, g1, 1, -0.1f, 0.0f); }, adamw_text},
        {"adamw infinite decay", [&] { adamw_step(cpu, p, m, v, g1, 1, 0.1f, inf); }, adamw_text},
        {"adamw NaN gradient", [&] { adamw_step(cpu, p, m, v, std::vector<float>{nan}, 1, 0.1f, 0.0f); },
         adamw_text},
        {"adamw moments of another length",
         [&] {
             // Two first moments against one parameter and one gradient.
             std::vector<float> m2 = {0, 0};
             adamw_step(cpu, p, m2, v, g1, 1, 0.1f, 0.0f);
         },
         adamw_text},
        {"layer norm rows x width mismatch", [&] { layer_norm(cpu, x3, 1, 2, x12, x12); },
         "invalid layer-normalization tensor shape or values"},
        {"layer norm zero rows", [&] { layer_norm(cpu, {}, 0, 2, x12, x12); },
         "invalid layer-normalization tensor shape or values"},
        {"graph lengths differ",
         [&] {
             // The leaf values have length 2, while the opcodes have length 1.
             evaluate_scalar_graph(cpu, x12, std::vector<uint8_t>{0}, std::vector<uint32_t>{0, 0},
                                   std::vector<uint32_t>{0, 0});
         },
         "scalar graph arrays must be non-empty and have identical lengths"},
        {"opcode 12",
         [&] {
             // Opcode 12 is outside the accepted set; node 0 is a valid leaf, so only node 1 is at
             // fault.
             evaluate_scalar_graph(cpu, x12, std::vector<uint8_t>{0, 12}, std::vector<uint32_t>{0, 0},
                                   std::vector<uint32_t>{0, 0});
         },
         "scalar graph contains an unknown opcode"},
        {"unary operand not earlier",
         [&] {
             // Node 1, with the unary opcode 5, names itself as its left operand, while operands
             // must have a smaller index.
             evaluate_scalar_graph(cpu, x12, std::vector<uint8_t>{0, 5}, std::vector<uint32_t>{0, 1},
                                   std::vector<uint32_t>{0, 0});
         },
         "scalar graph unary dependency must precede its output"},
        {"binary right index equal to its own",
         [&] {
             // Node 1, with the binary opcode 2, has left operand 0 but right operand 1, which is
             // its own index.
             evaluate_scalar_graph(cpu, x12, std::vector<uint8_t>{0, 2}, std::vector<uint32_t>{0, 0},
                                   std::vector<uint32_t>{0, 1});
         },
         "scalar graph binary dependency must precede its output"},
        {"infinite input leaf nobody reads",
         [&] {
             // Leaves are checked for finiteness even when no node reads them.
             evaluate_scalar_graph(cpu, std::vector<float>{1, inf}, std::vector<uint8_t>{0, 0},
                                   std::vector<uint32_t>{0, 0}, std::vector<uint32_t>{0, 0});
         },
         "scalar graph leaves must be finite"},
        {"loss index out of range",
         [&] {
             // Loss index 3 is out of range for three nodes.
             train({1, 0, 3}, {0, 0, 0}, 3, 1, 0.1f);
         },
         graph_state},
        {"training step 0",
         [&] {
             // Step 0 is refused here, as it is for adamw_step.
             train({1, 0, 3}, {0, 0, 0}, 2, 0, 0.1f);
         },
         graph_state},
        {"training learning rate 0",
         [&] {
             // A learning rate of 0 is refused.
             train({1, 0, 3}, {0, 0, 0}, 2, 1, 0.0f);
         },
         graph_state},
        {"parameter id equal to P",
         [&] {
             // Node 0 reads parameter id 1, but only one parameter exists.
             train({1, 0, 3}, {1, 0, 0}, 2, 1, 0.1f);
         },
         "scalar-graph training parameters must be finite and correctly indexed"},
        {"mlp targets misaligned", [&] { mlp({1}, 1, 1, {}, 1, 1, 0.5f, 4); },
         "tanh-MLP training inputs and targets must be non-empty and aligned"},
        {"mlp zero epochs", [&] { mlp({1}, 1, 1, {1}, 1, 0, 0.5f, 4); },
         "tanh-MLP input width, hidden width, epochs, and learning rate must be positive"},
        {"mlp zero hidden width", [&] { mlp({1}, 1, 1, {1}, 0, 1, 0.5f, 1); },
         "tanh-MLP input width, hidden width, epochs, and learning rate must be positive"},
        {"mlp empty first row", [&] { mlp({}, 1, 0, {1}, 1, 1, 0.5f, 3); },
         "tanh-MLP input width, hidden width, epochs, and learning rate must be positive"},
        {"mlp learning rate 0", [&] { mlp({1}, 1, 1, {1}, 1, 1, 0.0f, 4); },
         "tanh-MLP input width, hidden width, epochs, and learning rate must be positive"},
        {"mlp NaN target", [&] { mlp({1}, 1, 1, {nan}, 1, 1, 0.5f, 4); },
         "tanh-MLP training inputs and targets must be finite and rectangular"},
        {"mlp parameters one short", [&] { mlp({1}, 1, 1, {1}, 1, 1, 0.5f, 3); },
         "tanh-MLP parameter vector has an invalid shape or non-finite value"},
    };
    // EXPECT_EQ does not abort, so every case is checked even after a failure, and each one is
    // tagged with its name.
    for (const Refusal& refusal : cases)
        EXPECT_EQ(error_text(refusal.call), refusal.message) << refusal.name;
}

TEST(KernelValidation, RaggedRowsAreRefused) {
    const std::vector<double> data = {1, 2, 3, 4, 5};
    const std::vector<size_t> offsets = {0, 2, 5};
    // Offsets {0, 2, 5} give rows of length 2 and 3, so the second row breaks the parameter width
    // of 2 and must draw the row text.
    const RowSet<double> ragged{data, 2, 0, offsets};
    EXPECT_EQ(error_text([&] {
                  affine_scores(cpu, ragged, std::vector<double>{0, 0}, std::vector<double>{1, 1},
                                std::vector<double>{0, 0});
              }),
              "affine score feature rows must be finite and match parameter width");
}

TEST(KernelValidation, RefusedOptimiserCallsChangeNothing) {
    std::vector<float> p = {1, 2}, m = {0.5f, 0.5f}, v = {0.25f, 0.25f};
    // Snapshot of all three vectors, compared after both refused calls.
    const auto before = std::make_tuple(p, m, v);
    // The gradient's first element is valid, so the check afterwards shows that p[0], m[0] and
    // v[0] were not updated before the NaN was found.
    EXPECT_THROW(adamw_step(cpu, p, m, v, std::vector<float>{1, std::nanf("")}, 1, 0.1f, 0.0f),
                 AcceleratorError);
    // Valid inputs on a selection that the backend test expects to refuse AdamW; this refusal must
    // also leave p, m and v as they were.
    EXPECT_THROW(adamw_step(stored("directml"), p, m, v, std::vector<float>{1, 1}, 1, 0.1f, 0.0f),
                 AcceleratorError);
    EXPECT_EQ(std::make_tuple(p, m, v), before);
    // A negative weight decay is accepted.
    EXPECT_NO_THROW(adamw_step(cpu, p, m, v, std::vector<float>{1, 1}, 1, 0.1f, -0.5f));
}

// Each entry point with a stored name it cannot run: its backend text, after validation.
struct BackendTexts {
    const char* operation;
    std::function<void(const BackendSelection&)> call;
    // Expected texts for the stored cuda, rocm and directml selections, in that order. Every
    // operation shares one webgpu text, which the loop checks.
    const char* cuda;
    const char* rocm;
    const char* directml;
};

TEST(KernelBackends, UnrunnableNamesGiveEachOperationsText) {
    const std::vector<float> x12 = {1, 2};
    const std::vector<double> d12 = {1, 2};
    const std::string quarn = "CUDA Quarn is not available in this build";
    // Each call here passes validation, so only the backend can refuse it. Pairwise distances
    // report the dense-layer texts for rocm and directml, and scalar-graph inference and training
    // report cuda texts of their own.
    const std::vector<BackendTexts> cases = {
        {"affine",
         [&](const BackendSelection& s) {
             affine_scores(s, RowSet<double>::rectangular(d12, 1, 2), d12, d12, std::vector<double>{0});
         },
         "CUDA Quarn is not available in this build", "ROCm affine scoring is not available in this build",
         "backend directml is selectable but does not have a verified affine scoring kernel yet"},
        {"dense",
         [&](const BackendSelection& s) { dense_layer(s, rows_f32(x12, 1, 2), x12, std::vector<float>{0}); },
         "CUDA Quarn is not available in this build",
         "ROCm dense layer scoring is not available in this build",
         "backend directml is selectable but does not have a verified dense layer kernel yet"},
        {"pairwise",
         [&](const BackendSelection& s) {
             pairwise_squared_distances(s, rows_f32(x12, 1, 2), rows_f32(x12, 1, 2));
         },
         "CUDA Quarn is not available in this build",
         "ROCm dense layer scoring is not available in this build",
         "backend directml is selectable but does not have a verified dense layer kernel yet"},
        {"pair scoring",
         [&](const BackendSelection& s) {
             pair_sigmoid_scores(s, rows_f32(x12, 1, 2), std::vector<IndexPair>{{0, 0}});
         },
         "CUDA Quarn is not available in this build", "ROCm pair scoring is not available in this build",
         "backend directml is selectable but does not have a verified pair scoring kernel yet"},
        {"diffusion",
         [&](const BackendSelection& s) {
             // indptr [0, 0] is one node with no edges. The empty index and weight lists match it,
             // and values [1] is one batch of one channel.
             csr_diffusion(s, std::vector<uint32_t>{0, 0}, {}, {}, 1, std::vector<float>{1});
         },
         "CUDA Quarn is not available in this build",
         "backend rocm does not provide the CUDA LSTTN CSR diffusion kernel",
         "backend directml does not provide the CUDA LSTTN CSR diffusion kernel"},
        {"diffusion backward",
         [&](const BackendSelection& s) {
             csr_diffusion_backward(s, std::vector<uint32_t>{0, 0}, {}, {}, 1, std::vector<float>{1},
                                    std::vector<float>{1});
         },
         "CUDA Quarn is not available in this build",
         "backend rocm does not provide the CUDA LSTTN CSR diffusion backward kernel",
         "backend directml does not provide the CUDA LSTTN CSR diffusion backward kernel"},
        {"row softmax",
         [&](const BackendSelection& s) {
             csr_row_softmax(s, std::vector<uint32_t>{0, 1}, std::vector<float>{1});
         },
         "CUDA Quarn is not available in this build",
         "backend rocm does not provide the CUDA LSTTN CSR row-softmax kernel",
         "backend directml does not provide the CUDA LSTTN CSR row-softmax kernel"},
        {"row softmax backward",
         [&](const BackendSelection& s) {
             csr_row_softmax_backward(s, std::vector<uint32_t>{0, 1}, std::vector<float>{1},
                                      std::vector<float>{1});
         },
         "CUDA Quarn is not available in this build",
         "backend rocm does not provide the CUDA LSTTN CSR row-softmax backward kernel",
         "backend directml does not provide the CUDA LSTTN CSR row-softmax backward kernel"},
        {"adamw",
         [&](const BackendSelection& s) {
             std::vector<float> p = {1}, m = {0}, v = {0};
             adamw_step(s, p, m, v, std::vector<float>{1}, 1, 0.1f, 0.0f);
         },
         "CUDA Quarn is not available in this build",
         "backend rocm does not provide the CUDA LSTTN AdamW kernel",
         "backend directml does not provide the CUDA LSTTN AdamW kernel"},
        {"layer norm", [&](const BackendSelection& s) { layer_norm(s, x12, 1, 2, x12, x12); },
         "CUDA Quarn is not available in this build",
         "backend rocm does not provide the CUDA LSTTN layer-normalization kernel",
         "backend directml does not provide the CUDA LSTTN layer-normalization kernel"},
        {"scalar graph",
         [&](const BackendSelection& s) {
             // A single leaf node. The training case below uses a single parameter node as loss
             // index 0.
             evaluate_scalar_graph(s, std::vector<float>{1}, std::vector<uint8_t>{0},
                                   std::vector<uint32_t>{0}, std::vector<uint32_t>{0});
         },
         "backend cuda does not provide a complete scalar-graph inference kernel",
         "backend rocm does not provide a complete scalar-graph inference kernel",
         "backend directml does not provide a complete scalar-graph inference kernel"},
        {"scalar graph training",
         [&](const BackendSelection& s) {
             std::vector<float> p = {1}, m = {0}, v = {0};
             scalar_graph_train_step(s, std::vector<float>{0}, std::vector<uint8_t>{1},
                                     std::vector<uint32_t>{0}, std::vector<uint32_t>{0},
                                     std::vector<uint32_t>{0}, 0, p, m, v, 1, 0.1f, 0.0f);
         },
         "backend cuda does not provide complete scalar-graph training",
         "backend rocm does not provide complete scalar-graph training",
         "backend directml does not provide complete scalar-graph training"},
        {"tanh MLP",
         [&](const BackendSelection& s) {
             std::vector<float> p(4, 0.0f);
             const std::vector<float> x = {1};
             train_tanh_mlp(s, rows_f32(x, 1, 1), std::vector<float>{1}, 1, 1, 0.5f, p);
         },
         "CUDA Quarn is not available in this build", "ROCm tanh-MLP training is not available in this build",
         "backend directml does not provide an accelerated tanh-MLP training kernel"},
    };
    // Each operation is called with each of the four stored names, so a change to any one refusal
    // text fails with the operation named.
    for (const BackendTexts& c : cases) {
        EXPECT_EQ(error_text([&] { c.call(stored("cuda")); }), c.cuda) << c.operation;
        EXPECT_EQ(error_text([&] { c.call(stored("rocm")); }), c.rocm) << c.operation;
        EXPECT_EQ(error_text([&] { c.call(stored("directml")); }), c.directml) << c.operation;
        EXPECT_EQ(error_text([&] { c.call(stored("webgpu")); }),
                  "failed to initialize the shared WebGPU device")
            << c.operation;
    }
}

TEST(KernelBackends, ValidationComesBeforeTheBackendText) {
    const std::vector<float> x12 = {1, 2};
    // The empty bias breaks validation on a selection that could not run the dense layer anyway,
    // and the validation text must be the one reported.
    EXPECT_EQ(
        error_text([&] { dense_layer(stored("directml"), rows_f32(x12, 1, 2), x12, std::vector<float>{}); }),
        "dense layer features and biases must be non-empty");
}

} // namespace
} // namespace zandrel::accelerator
