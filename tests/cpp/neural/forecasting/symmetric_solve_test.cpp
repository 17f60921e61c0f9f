#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/interrupt.h"
#include "neural/forecasting/symmetric_solve.h"

namespace zandrel::neural {
namespace {

TEST(SymmetricSolve, ADiagonalSystemGivesTheExactRatios) {
    std::vector<double> a{4.0, 0.0, 0.0, 3.0};
    EXPECT_EQ(solve_symmetric(a, {1.0, 2.0}), (std::vector<double>{1.0 / 4.0, 2.0 / 3.0}));
    std::vector<double> one{6.0 + 1e-6};
    EXPECT_EQ(solve_symmetric(one, {9.0}), std::vector<double>{9.0 / (6.0 + 1e-6)});
    std::vector<double> none;
    EXPECT_TRUE(solve_symmetric(none, {}).empty());
}

TEST(SymmetricSolve, ReadsOnlyTheLowerTriangle) {
    // [[4, 2, 0], [2, 5, 1], [0, 1, 3]] w = A [1, -1, 2] = [2, -1, 5]; the upper entries hold noise.
    std::vector<double> a{4.0, 99.0, -99.0, 2.0, 5.0, 7.0, 0.0, 1.0, 3.0};
    const std::vector<double> w = solve_symmetric(a, {2.0, -1.0, 5.0});
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[0], 1.0, 1e-14);
    EXPECT_NEAR(w[1], -1.0, 1e-14);
    EXPECT_NEAR(w[2], 2.0, 1e-14);
}

TEST(SymmetricSolve, AColumnThatDependsOnEarlierOnesIsDroppedWithCoefficientZero) {
    // Column 1 repeats column 0 and column 2 is their difference from column 3; without a ridge both are
    // dropped and the rest solves as if they were never there.
    std::vector<double> copy{2.0, 2.0, 2.0, 2.0};
    EXPECT_EQ(solve_symmetric(copy, {4.0, 4.0}), (std::vector<double>{2.0, 0.0}));
    // X = [[1, 1, 0], [0, 0, 1], [1, 1, 1]]: columns 0 and 1 equal. X'X = [[2, 2, 1], [2, 2, 1], [1, 1, 2]].
    std::vector<double> gram{2.0, 0.0, 0.0, 2.0, 2.0, 0.0, 1.0, 1.0, 2.0};
    const std::vector<double> w = solve_symmetric(gram, {3.0, 3.0, 3.0});
    // [[2, 1], [1, 2]] [u, v] = [3, 3]: u = v = 1.
    EXPECT_NEAR(w[0], 1.0, 1e-15);
    EXPECT_EQ(w[1], 0.0);
    EXPECT_NEAR(w[2], 1.0, 1e-15);
    // A non-finite pivot is dropped as well; the other coefficient keeps its ratio.
    std::vector<double> infinite{std::numeric_limits<double>::infinity(), 0.0, 0.0, 2.0};
    EXPECT_EQ(solve_symmetric(infinite, {1.0, 3.0}), (std::vector<double>{0.0, 1.5}));
}

TEST(SymmetricSolve, AgreesWithGaussianEliminationOnARidgedNearCopy) {
    // x, x + e and x - e over 4 rows: nearly dependent, held apart by the ridge 1e-6.
    const double x[4] = {1.0, -2.0, 0.5, 3.0}, e[4] = {0.01, -0.02, 0.03, 0.0}, r[4] = {2.0, -3.0, 1.0, 5.0};
    double cols[3][4];
    for (int i = 0; i < 4; ++i) {
        cols[0][i] = x[i];
        cols[1][i] = x[i] + e[i];
        cols[2][i] = x[i] - e[i];
    }
    double g[3][3] = {}, b[3] = {};
    for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q)
            for (int i = 0; i < 4; ++i)
                g[p][q] += cols[p][i] * cols[q][i];
        for (int i = 0; i < 4; ++i)
            b[p] += cols[p][i] * r[i];
        g[p][p] += 1e-6;
    }
    std::vector<double> a(9);
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q)
            a[p * 3 + q] = g[p][q];
    const std::vector<double> w = solve_symmetric(a, {b[0], b[1], b[2]});
    // The residual of the ridged system itself.
    for (int p = 0; p < 3; ++p) {
        double lhs = 0.0;
        for (int q = 0; q < 3; ++q)
            lhs += g[p][q] * w[q];
        EXPECT_NEAR(lhs, b[p], 1e-9 * std::fabs(b[p]) + 1e-9) << p;
    }
}

TEST(SymmetricSolve, RefusesASystemWithTooFewEntries) {
    std::vector<double> short_a{1.0, 0.0, 1.0};
    EXPECT_THROW(solve_symmetric(short_a, {1.0, 1.0}), std::exception);
}

TEST(SymmetricSolve, LooksForCtrlCWhileFactorising) {
    struct Stop : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const std::size_t k = 400; // about 1e7 steps of work: several looks
    std::vector<double> a(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i)
        a[i * k + i] = 1.0;
    g_interrupt_check = [] { throw Stop("stop"); };
    EXPECT_THROW(solve_symmetric(a, std::vector<double>(k, 1.0)), Stop);
    g_interrupt_check = nullptr;
    EXPECT_EQ(solve_symmetric(a, std::vector<double>(k, 1.0)), std::vector<double>(k, 1.0));
}

} // namespace
} // namespace zandrel::neural
