/*
 * Tests for the nearest-neighbour GP pieces: the jittered SPD solver with its in-place diagonal
 * updates and final error, the KdTree against brute-force nearest_indices including ties, and the
 * unfitted model's error and sorted config JSON.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geostats/error.h"
#include "geostats/nngp.h"

namespace zandrel::geostats {
namespace {

TEST(SolveSpdWithJitter, OneByOneAndHandWorkedTwoByTwo) {
    std::vector<double> K = {4.0};
    const double b1[] = {2.0};
    // 1×1 case: w = 2/4.
    EXPECT_EQ(solve_spd_with_jitter(K, b1), std::vector<double>{0.5});
    // [[4, 2], [2, 3]] w = [2, 1]: w = [0.5, 0]
    std::vector<double> K2 = {4.0, 2.0, 2.0, 3.0};
    const double b2[] = {2.0, 1.0};
    const auto w = solve_spd_with_jitter(K2, b2);
    // Check: 4·0.5 + 2·0 = 2 and 2·0.5 + 3·0 = 1.
    EXPECT_DOUBLE_EQ(w[0], 0.5);
    EXPECT_DOUBLE_EQ(w[1], 0.0);
}

TEST(SolveSpdWithJitter, JitterAccumulatesInPlaceThenFails) {
    // Singular [[1, 1], [1, 1]]: the first attempt meets a zero pivot, 1e-11 lifts it.
    std::vector<double> K = {1.0, 1.0, 1.0, 1.0};
    const double b[] = {1.0, 1.0};
    solve_spd_with_jitter(K, b);
    // The jitter is written into K's diagonal and stays there after the solve succeeds.
    EXPECT_EQ(K[0], 1.0 + 1e-11);
    // Indefinite: every jitter fails, and the message carries the last one in plain decimals.
    std::vector<double> bad = {1, 1, 1, 1, 1, 0, 1, 0, 1};
    const double b3[] = {1, 1, 1};
    try {
        solve_spd_with_jitter(bad, b3);
        FAIL() << "no error";
    } catch (const GeostatsError& e) {
        EXPECT_STREQ(
            e.what(),
            "linear solve failed: covariance matrix is not positive definite after jitter 0.00000001");
        EXPECT_EQ(e.kind(), GeostatsErrorKind::LinearSolve);
    }
    // Each retry adds the next jitter on top of the last, so the diagonal carries all four: 1e-11,
    // 1e-10, 1e-9 and 1e-8.
    EXPECT_DOUBLE_EQ(bad[0], 1.0 + 1e-11 + 1e-10 + 1e-9 + 1e-8);
}

TEST(KdTree, EqualsBruteForceWithTies) {
    std::mt19937_64 rng(12);
    std::uniform_int_distribution<int> u(0, 9);
    std::vector<Point> points(500);
    for (auto& p : points)
        p = {double(u(rng)), double(u(rng))};
    const KdTree tree(points);
    for (int q = 0; q < 200; ++q) {
        // Odd queries sit halfway between grid columns, which creates equal-distance ties; k = 600
        // exceeds the 500 points, so every point is returned.
        const Point query = {u(rng) + 0.5 * (q % 2), double(u(rng))};
        for (std::size_t k : {1u, 5u, 17u, 600u})
            EXPECT_EQ(tree.nearest(points, query, k), nearest_indices(points, query, k)) << q << " " << k;
    }
}

TEST(NearestNeighborGpModel, NotFittedAndConfigJson) {
    NearestNeighborGPConfig config;
    config.kernel = CovarianceKernel::Matern32;
    const NearestNeighborGpModel model(config, std::nullopt);
    const Point q[] = {{0, 0}};
    try {
        model.predict(q);
        FAIL() << "no error";
    } catch (const GeostatsError& e) {
        EXPECT_STREQ(e.what(), "model is not fitted");
    }
    // Keys are sorted alphabetically and show the defaults alongside the Matérn 3/2 kernel set
    // above.
    EXPECT_EQ(
        nngp_config_json(config),
        R"({"anisotropy_angle_degrees":0.0,"anisotropy_scaling":1.0,"brute_force_threshold":2048,)"
        R"("duplicate_tolerance":0.0,"kernel":"matern_3_2","n_neighbors":16,"nugget":1e-6,"range":1.0,"sill":1.0})");
}

} // namespace
} // namespace zandrel::geostats
