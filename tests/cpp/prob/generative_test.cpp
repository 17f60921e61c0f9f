#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.h"
#include "prob/conditional_flow.h"
#include "prob/diffusion_scenarios.h"
#include "prob_test_support.h"

namespace zandrel::prob {
namespace {

using testing::error_text;
using testing::invalid;
using testing::rows_of;
using V = std::vector<double>;

TEST(GaussJordan, PivotsOnTheEarliestLargestAndSkipsTinyColumns) {
    // Row 1 and row 2 tie on |-4|; the earlier one pivots, which decides the last bits of the answer only, so
    // the solution is checked against the exact one.
    const V x = solve_gauss_jordan({{1.0, 2.0, 0.0}, {-4.0, 1.0, 1.0}, {4.0, 0.0, 2.0}}, {5.0, 1.0, 10.0});
    // Exact solution of the system: x = (1, 2, 3).
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 2.0, 1e-15);
    EXPECT_NEAR(x[2], 3.0, 1e-15);
    // A zero column is skipped: its right-hand side stays as elimination left it.
    const V skipped = solve_gauss_jordan({{2.0, 0.0}, {0.0, 0.0}}, {4.0, 7.0});
    EXPECT_EQ(skipped, (V{2.0, 7.0}));
    const V tiny = solve_gauss_jordan({{5e-13}}, {1.0});
    EXPECT_EQ(tiny, (V{1.0}));
}

TEST(ConditionalFlow, SampleHashAndRidgeOfOneRow) {
    // Row 0: m = 5110 for sample 0, (5110 + 12345) mod 10000 = 7455 for sample 1; row 1 adds 1103515245.
    EXPECT_DOUBLE_EQ(flow_sample(10.0, 2.0, 0, 0), ((0.511 - 0.5) * 2.0) * 2.0 + 10.0);
    EXPECT_DOUBLE_EQ(flow_sample(10.0, 2.0, 0, 1), ((0.7455 - 0.5) * 2.0) * 2.0 + 10.0);
    EXPECT_DOUBLE_EQ(flow_sample(0.0, 1.0, 1, 0), ((0.0355 - 0.5) * 2.0)); // 2207240355 mod 10000
    // Wrapping: the index product overflows 64 bits the same way.
    const std::uint64_t big = (std::uint64_t{1} << 63) + 7;
    const std::uint64_t x = big * 1103515245ull + 1103725110ull;
    EXPECT_DOUBLE_EQ(flow_sample(0.0, 1.0, big, 0), (static_cast<double>(x % 10000) / 10000.0 - 0.5) * 2.0);

    const auto cpu = accelerator::select_backend("cpu");
    const V w = fit_ridge_linear(rows_of({{2.0}}), V{3.0}, cpu);
    const double det = 1.0 * (4.0 + 1e-6) - 2.0 * 2.0;
    EXPECT_NEAR(w[0], (3.0 * (4.0 + 1e-6) - 2.0 * 6.0) / det, 1e-6);
    EXPECT_NEAR(w[1], (1.0 * 6.0 - 2.0 * 3.0) / det, 1e-6);
    EXPECT_EQ(error_text([&] { linear_scores(rows_of({{1.0}}), V{}, cpu); }),
              invalid("linear weights must be non-empty"));
}

TEST(ConditionalFlow, BuildChecksGuardDirectCallers) {
    ConditionalFlowDistributionHead head;
    head.quantiles = {0.5};
    head.sample_count = 1;
    head.residual_scale = 1.0;
    EXPECT_EQ(error_text([&] { build_flow_prediction(head, V{}, V{}, std::nullopt); }),
              invalid("location and raw_scale must be non-empty and have equal length"));
    EXPECT_EQ(error_text([&] { build_flow_prediction(head, V{1.0}, V{NAN}, std::nullopt); }),
              invalid("location and raw_scale must be finite"));
    // raw_scale far below zero: the scale is floored at 1e-6 times the residual scale.
    const ConditionalFlowPrediction p = build_flow_prediction(head, V{0.0}, V{-1000.0}, std::nullopt);
    EXPECT_DOUBLE_EQ(p.samples[0], ((0.511 - 0.5) * 2.0) * 1e-6);
}

TEST(DiffusionScenarios, ShockFieldDependsOnTheStepCount) {
    const DiffusionScenarioConfig two = DiffusionScenarioConfig::create(1, 2, std::nullopt, 1.0);
    const DiffusionScenarioConfig three = DiffusionScenarioConfig::create(1, 3, std::nullopt, 1.0);
    // x = (t·s + h)·1103515245 + (k + K)·12345 + 1103725110 with t = 4, s = 1, h = 2, k = 0, K = 2.
    const std::uint64_t x = 6ull * 1103515245ull + 2ull * 12345ull + 1103725110ull;
    EXPECT_DOUBLE_EQ(diffusion_shock(two, 1, 4, 2, 0),
                     (static_cast<double>(x % 10000) / 10000.0 - 0.5) * 2.0);
    EXPECT_DOUBLE_EQ(diffusion_shock(three, 1, 4, 2, 0), diffusion_shock(two, 1, 4, 2, 1));
    EXPECT_EQ(two.backend.selected, "cpu");
    EXPECT_EQ(two.metadata.size(), 6u);
}

} // namespace
} // namespace zandrel::prob
