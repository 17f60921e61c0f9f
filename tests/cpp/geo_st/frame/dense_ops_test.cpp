#include "geo_st/frame/dense_ops.h"

#include <cmath>
#include <limits>
#include <vector>

#include "../support.h"

namespace zandrel::st {
namespace {

using D = std::vector<double>;
using Rows = std::vector<D>;

struct SolveCase {
    const char* label;
    Rows a;
    D b;
    D expected;
};

TEST(SolveLinearSystem, MatchesHandWorkedSystems) {
    const std::vector<SolveCase> cases = {
        {"empty", {}, {}, {}},
        {"row swap at the first column", {{0, 1}, {1, 0}}, {2, 3}, {3, 2}},
        // Pivots on [4, 8]; the second pivot is 0 so the column is skipped.
        {"singular", {{2, 4}, {4, 8}}, {1, 2}, {0.5, 0}},
        // 2x + y = 5, x + 3y = 10 -> x = 1, y = 3.
        {"regular", {{2, 1}, {1, 3}}, {5, 10}, {1, 3}},
        // Entries beyond column n - 1 and rows beyond n - 1 are never read.
        {"wider matrix", {{4, 0, 99}, {0, 2, 99}, {99, 99, 99}}, {8, 6}, {2, 3}},
    };
    for (const auto& c : cases) {
        const D x = solve_linear_system(c.a, c.b);
        ASSERT_EQ(x.size(), c.expected.size()) << c.label;
        for (std::size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(x[i], c.expected[i], 1e-12) << c.label;
    }
}

TEST(SolveLinearSystem, SkipsOnlyPivotsBelowTheThreshold) {
    // A pivot of exactly 1e-12 is used: x = 1 / 1e-12.
    EXPECT_DOUBLE_EQ(solve_linear_system({{1e-12}}, {1.0})[0], 1e12);
    // Below it the column is skipped and b stays as it was.
    EXPECT_EQ(solve_linear_system({{0.999e-12}}, {1.0})[0], 1.0);
    // A NaN pivot is not skipped: the division spreads it.
    EXPECT_TRUE(std::isnan(solve_linear_system({{std::numeric_limits<double>::quiet_NaN()}}, {1.0})[0]));
}

TEST(SolveLinearSystem, TiesKeepTheEarliestRow) {
    // |1| = |-1| at column 0: no swap, so the first row is the pivot row. With the swap the result is the
    // same solution, but the earliest-row rule is what keeps the arithmetic path fixed; check the solution.
    const D x = solve_linear_system({{1, 1}, {-1, 1}}, {3, 1});
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 2.0, 1e-15);
}

TEST(SolveLinearSystem, ShortMatrixReadsNothingOutOfRange) {
    // One row for two unknowns: the missing row counts as zeros, its column is skipped.
    const D x = solve_linear_system({{2}}, {4, 7});
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0], 2.0);
    EXPECT_EQ(x[1], 7.0);
}

TEST(DenseLayerRows, CpuLoopFollowsTheInputMajorLayout) {
    EXPECT_EQ(dense_layer_rows({{0.5}}, {3.0, 4.0}, {1.0, 2.0}, 1, 2, nullptr), (Rows{{2.5, 4.0}}));
    // I = 2, O = 2: W = [[1, 2], [3, 4]] input-major; row (1, 10) gives (1 + 30, 2 + 40) plus bias.
    EXPECT_EQ(dense_layer_rows({{1, 10}, {0, 1}}, {1, 2, 3, 4}, {0.5, -0.5}, 2, 2, nullptr),
              (Rows{{31.5, 41.5}, {3.5, 3.5}}));
    // A longer row is read up to I entries; a shorter one as if the missing inputs were absent.
    EXPECT_EQ(dense_layer_rows({{1, 1, 100}, {2}}, {1, 1}, {0}, 2, 1, nullptr), (Rows{{2}, {2}}));
}

TEST(DenseLayerRows, OffloadsFromTheDispatchThreshold) {
    const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    const ComputeBackendSelection cpu{"cpu", "cpu", {"cpu", "metal"}};
    EXPECT_TRUE(dense_layer_offloaded(&metal, 8, 16, 128));  // 16384 items
    EXPECT_FALSE(dense_layer_offloaded(&metal, 8, 16, 127)); // 16256 items
    EXPECT_FALSE(dense_layer_offloaded(&cpu, 8, 16, 128));
    EXPECT_FALSE(dense_layer_offloaded(nullptr, 1000, 1000, 1000));
    EXPECT_TRUE(dense_layer_offloaded(&metal, 1ull << 40, 1ull << 40, 2)); // the product saturates

    // The offloaded path computes in 32 bits: 0.1 is not a float, so the sums differ from the 64-bit ones.
    const Rows rows(8, D(16, 0.1));
    const D weights(16 * 128, 0.1);
    const D bias(128, 0.0);
    const Rows on_device = dense_layer_rows(rows, weights, bias, 16, 128, &metal);
    const Rows on_cpu = dense_layer_rows(rows, weights, bias, 16, 128, &cpu);
    ASSERT_EQ(on_device.size(), 8u);
    ASSERT_EQ(on_device[0].size(), 128u);
    float expected32 = 0.0f;
    for (int k = 0; k < 16; ++k)
        expected32 += 0.1f * 0.1f;
    EXPECT_NEAR(on_cpu[3][7], 0.16, 1e-15);
    EXPECT_NEAR(on_device[3][7], 0.16, 1e-6);
    EXPECT_NE(on_device[3][7], on_cpu[3][7]);
    EXPECT_NEAR(on_device[3][7], static_cast<double>(expected32), 1e-6);
}

TEST(DenseLayerRows, DeviceRejectionIsAnInvalidBackendError) {
    const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    Rows rows(8, D(16, 1.0));
    rows[2][5] = std::numeric_limits<double>::infinity();
    const std::string text =
        testing::error_text([&] { dense_layer_rows(rows, D(16 * 128, 0.5), D(128, 0.0), 16, 128, &metal); });
    EXPECT_EQ(text.rfind("invalid compute backend: ", 0), 0u) << text;
}

TEST(TanhResidualMix, PairsTheShorterRowsAndLists) {
    const Rows mixed = tanh_residual_mix({{0.0, 1.0, 5.0}, {9.0}}, {{1.0, -1.0}});
    ASSERT_EQ(mixed.size(), 1u);
    ASSERT_EQ(mixed[0].size(), 2u);
    EXPECT_DOUBLE_EQ(mixed[0][0], std::tanh(0.35));
    EXPECT_DOUBLE_EQ(mixed[0][1], std::tanh(0.65));
}

TEST(MeanTriplePerGroup, AveragesGroupsOfAtLeastTwo) {
    const auto means =
        mean_triple_per_group({{1, 2, 3}}, {{1, 2, 3}, {3, 4, 5}}, {{0, 0, 0}, {3, 3, 3}, {6, 0, -3}});
    EXPECT_FALSE(means[0].has_value());
    ASSERT_TRUE(means[1].has_value());
    EXPECT_EQ(*means[1], (Triple{2, 3, 4}));
    ASSERT_TRUE(means[2].has_value());
    EXPECT_EQ(*means[2], (Triple{3, 1, 0}));
    EXPECT_FALSE(mean_triple_per_group({}, {}, {})[0].has_value());
}

} // namespace
} // namespace zandrel::st
