#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../support.h"
#include "neural/deep/operator_kernels.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

TEST(OperatorKernels, SmoothingNormalisationDividesByAtLeastOne) {
    const std::vector<double> r{6.0, 3.0, -4.0, 9.0};
    const std::vector<double> c{3.0, 0.0, 0.5};
    // a node without incoming edges (normaliser 0) or a small one keeps its own value; the extra value of r
    // has no normaliser and is left out
    EXPECT_EQ(smoothing_normalisation(r, c), (std::vector<double>{2.0, 3.0, -4.0}));
}

TEST(OperatorKernels, SyntheticTargetAtTheOriginAddsTheConstantPattern) {
    const std::vector<double> u{1.0, 2.0}, p{0.5, 1.0}, g{4.0, -2.0};
    const std::vector<std::vector<double>> xy{{0.0, 0.0}, {0.25, 0.5, 7.0}};
    const std::vector<double> out = synthetic_operator_target(u, p, g, xy, 0);
    ASSERT_EQ(out.size(), 2u);
    // origin: 0.08 * 0.25 + 0.01 = 0.03 on top of 0.35 g + 0.65 (2u - p)
    EXPECT_NEAR(out[0], 0.03 + (0.35 * 4.0 + 0.65 * 1.5), 1e-15);
    // sin(pi / 2) = 1, cos(pi) = -1: 0.08 * 0.75 = 0.06
    EXPECT_NEAR(out[1], 0.06 + (0.35 * -2.0 + 0.65 * 3.0) + 0.01, 1e-15);
    EXPECT_EQ(synthetic_operator_target(u, p, g, xy, 1), std::vector<double>{out[1]});
    EXPECT_TRUE(synthetic_operator_target(u, p, g, xy, 2).empty());
}

TEST(OperatorKernels, SyntheticTargetRefusesShortInputs) {
    const std::vector<double> u{1.0}, p{0.5, 1.0}, g{4.0, -2.0};
    const std::vector<std::vector<double>> xy{{0.0, 0.0}, {0.25, 0.5}};
    EXPECT_EQ(error_text([&] { synthetic_operator_target(u, p, g, xy, 0); }),
              "invalid argument: operator fields must cover every node");
    const std::vector<std::vector<double>> flat{{0.0, 0.0}, {0.25}};
    EXPECT_EQ(error_text([&] { synthetic_operator_target(p, p, g, flat, 0); }),
              "invalid argument: operator coordinates must hold x and y");
}

} // namespace
} // namespace zandrel::neural
