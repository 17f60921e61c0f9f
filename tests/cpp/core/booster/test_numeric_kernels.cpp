/*
 * Checks the numeric kernels against hand-worked values: per-loss pseudo-residuals, gradient pairs
 * stored as interleaved gradient and hessian per row, Newton working responses built from such
 * pairs, a set of small array helpers, and the ranked probability score with its input checks.
 * Error paths compare the text from core_error_text with messages that share the "invalid input: "
 * prefix.
 */
#include "core/booster/objective/numeric_kernels.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::core_error_text;

TEST(NumericKernels, PseudoResidualsFollowTheLoss) {
    // With tau 0.9 the residual is tau where the label exceeds the prediction (2 > 1) and tau - 1
    // where it does not, so the tie at 1 takes tau - 1.
    EXPECT_EQ(loss_pseudo_residuals(QuantileLossConfig{0.9}, V{1, 2}, V{1, 1}), (V{0.9 - 1.0, 0.9}));
    // Huber with delta 1 clips y - p to [-1, 1]: 3 and -3 are clipped, 0.5 passes through.
    EXPECT_EQ(loss_pseudo_residuals(HuberLossConfig{1.0}, V{3, -3, 0.5}, V{0, 0, 0}), (V{1, -1, 0.5}));
    EXPECT_EQ(loss_pseudo_residuals(L1Loss{}, V{3, 1}, V{1, 1.5}), (V{2, -0.5}));
    // Many rows: every parallel block writes its own slice.
    V y(100000), p(100000, 1.0);
    // Labels 0..99999 against predictions of 1 make each L2 residual i - 1, so a block writing the
    // wrong slice shows up at the sampled indices.
    for (std::size_t i = 0; i < y.size(); ++i)
        y[i] = static_cast<double>(i);
    const V r = loss_pseudo_residuals(L2Loss{}, y, p);
    for (std::size_t i = 0; i < y.size(); i += 9973)
        EXPECT_EQ(r[i], static_cast<double>(i) - 1.0);
}

TEST(NumericKernels, GradientPairsAndWorkingResponses) {
    // s = 0: q = 0.5, label 1: gradient -0.5 * 2, hessian 0.25 * 2; s = -2: q = e^-2 / (1 + e^-2).
    const V pairs = logistic_gradient_pairs(V{0, -2}, V{1, 0}, V{9, 2, 1}, 1);
    const double q = std::exp(-2.0) / (1 + std::exp(-2.0));
    EXPECT_DOUBLE_EQ(pairs[0], -1.0);
    EXPECT_DOUBLE_EQ(pairs[1], 0.5);
    // Row 1 has label 0 and weight 1, so its gradient is q itself and its hessian q(1 - q).
    EXPECT_DOUBLE_EQ(pairs[2], q);
    EXPECT_DOUBLE_EQ(pairs[3], q * (1 - q));

    const std::vector<float> probs = {0.25f, 0.75f, 0.5f, 0.5f};
    // Row 0 (label 1, weight 1) gives gradients 0.25 and 0.75 - 1 with hessians 0.25 * 0.75; row 1
    // (label 0, weight 2) gives (0.5 - 1) * 2 and 0.5 * 2 with hessians 0.25 * 2.
    EXPECT_EQ(softmax_gradient_pairs(probs, 2, V{1, 0}, V{1, 2}, 0, 2),
              (V{0.25, 0.1875, -0.25, 0.1875, -1.0, 0.5, 1.0, 0.5}));

    // Pairs (2, 0), (-3, 1.5), (1, NaN): zero and NaN hessians both become weight 1e-12, and each
    // target is -g / weight, so -2 / 1e-12 and 3 / 1.5.
    const WorkingResponse flat = newton_working_response(V{2, 0, -3, 1.5, 1, std::nan("")}, 0, 3);
    EXPECT_EQ(flat.weights, (V{1e-12, 1.5, 1e-12}));
    EXPECT_DOUBLE_EQ(flat.targets[0], -2e12);
    EXPECT_DOUBLE_EQ(flat.targets[1], 2.0);
    // Strided: class 1 of three rows with two classes, from row 1.
    const WorkingResponse strided =
        newton_working_response(V{0, 1, 0, 1, 0, 1, 4, 2, 0, 1, 6, 3}, 1, 2, 2, 1);
    EXPECT_EQ(strided.targets, (V{-2, -2}));
    EXPECT_EQ(strided.weights, (V{2, 3}));
}

TEST(NumericKernels, SmallHelpers) {
    // Positive values are floored; negatives and NaN map to 0, and huge values saturate.
    EXPECT_EQ(label_index(2.9), 2u);
    EXPECT_EQ(label_index(-1), 0u);
    EXPECT_EQ(label_index(std::nan("")), 0u);
    EXPECT_EQ(label_index(1e30), UINT64_MAX);
    // One weight per label: 1 * 10 for class 0 and 2 * 100 for class 1; the third sample weight is
    // not read.
    EXPECT_EQ(class_weighted_sample_weights(V{1, 2, 3}, V{0, 1}, V{10, 100}), (V{10, 200}));
    // With two columns the rows are [1, NaN], [2, 3], [inf, 4]; column 0 is finite in rows 0 and
    // 1, column 1 in rows 1 and 2.
    EXPECT_EQ(finite_feature_rows(V{1, std::nan(""), 2, 3, INFINITY, 4}, 2, 0, 0, 3),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(finite_feature_rows(V{1, std::nan(""), 2, 3, INFINITY, 4}, 2, 1, 0, 3),
              (std::vector<std::size_t>{1, 2}));
    const std::vector<std::uint64_t> ok = {0, 4294967295ull};
    EXPECT_EQ(narrow_csr_indices(ok), (std::vector<std::uint32_t>{0, 4294967295u}));
    const std::vector<std::uint64_t> too_big = {4294967296ull};
    EXPECT_EQ(core_error_text([&] { narrow_csr_indices(too_big); }),
              "invalid input: graph is too large for accelerator CSR indices");
    EXPECT_EQ(residual_rms_scale(V{}), 0.0);
    EXPECT_DOUBLE_EQ(residual_rms_scale(V{3, 4}), std::sqrt(12.5));
    // Phase 1 shifts the profile so index 0 uses profile[1]: 10/2, 20/1, 30/2; the additive call
    // at phase 0 subtracts 1, 2, 1.
    EXPECT_EQ(remove_cyclic_profile(V{10, 20, 30}, V{1, 2}, 1, true), (V{5, 20, 15}));
    EXPECT_EQ(remove_cyclic_profile(V{10, 20, 30}, V{1, 2}, 0, false), (V{9, 18, 29}));
    EXPECT_EQ(first_differences(V{1, 4, 9}), (V{3, 5}));
    // [0.5, 0.25]: phi = 0.25, out = (0.25 * 0.5 + 0.5) / (1 - 0.0625).
    EXPECT_DOUBLE_EQ(ar_step_down(V{0.5, 0.25})[0], 0.625 / 0.9375);
    V seq(20);
    for (int i = 0; i < 20; ++i)
        seq[i] = i;
    // Indices 2, 9 and 16: every seventh element from 2.
    EXPECT_EQ(phase_subsequence(seq, 0, 7, 2), (V{2, 9, 16}));
    const std::vector<std::vector<std::pair<std::size_t, double>>> rows = {{}, {{1, 2.0}, {0, 3.0}}};
    const V dots = sparse_row_dot(rows, V{10, 100});
    // An empty row yields -0.0, checked by sign because -0.0 == 0.0; row 1 gives 2 * 100 + 3 * 10.
    EXPECT_TRUE(dots[0] == 0.0 && std::signbit(dots[0]));
    EXPECT_EQ(dots[1], 230.0);
}

TEST(NumericKernels, RankedProbabilityScore) {
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{1}, 0), 0.0);
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{0.5, 0.5}, 0), 0.25);
    // Cumulative 0.2, 0.5, 1 against steps 0, 0, 1 sum to 0.29 squared error, divided by K - 1 =
    // 2.
    EXPECT_DOUBLE_EQ(ranked_probability_score(V{0.2, 0.3, 0.5}, 2), 0.145);
    EXPECT_EQ(core_error_text([] { ranked_probability_score(V{}, 0); }),
              "invalid input: probabilities must not be empty");
    EXPECT_EQ(core_error_text([] {
                  ranked_probability_score(V{-0.5, 1.5}, 0);
              }),
              "invalid input: probabilities must be finite and non-negative");
    EXPECT_EQ(core_error_text([] {
                  ranked_probability_score(V{0.5, 0.4}, 0);
              }),
              "invalid input: probabilities must sum to 1");
    EXPECT_EQ(core_error_text([] {
                  ranked_probability_score(V{0.5, 0.5}, 2);
              }),
              "invalid input: observed_rank must be inside probabilities");
}

} // namespace
} // namespace zandrel::core
