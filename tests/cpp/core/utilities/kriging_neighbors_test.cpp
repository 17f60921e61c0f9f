/*
 * Checks kriging with neighbour limits: the order in which neighbours are chosen, whether
 * max_distance is inclusive, the error messages that name counts or bad inputs, and agreement with
 * the all-neighbour path and with a separate solve over the nearest observations. The limited
 * configs are built through with_neighbor_limits, so they pass validation first.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/utilities/kriging_neighbors.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::core_error_text;
using testing::invalid;

// Ten points on the x axis at x = 0..9 with value sin(x); the equal spacing gives exact distance
// ties around half-integer targets.
std::vector<KrigingObservation> line_of_ten() {
    std::vector<KrigingObservation> line;
    for (int i = 0; i < 10; ++i)
        line.push_back({double(i), 0.0, std::sin(double(i))});
    return line;
}

// Range 3 and nugget 0 with the given drift; min_neighbors is fixed at 1 and the limits pass
// through the validating builder.
KrigingConfig limits(std::optional<std::uint64_t> max_neighbors, std::optional<double> max_distance,
                     KrigingDrift drift = KrigingDrift::Ordinary) {
    KrigingConfig c = variogram_config_with_defaults(3.0, 0.0);
    c.drift = drift;
    return KrigingConfig::with_neighbor_limits(c, max_neighbors, 1, max_distance);
}

TEST(KrigingNeighbors, NearestFirstWithTiesInIndexOrder) {
    const auto line = line_of_ten();
    // From x = 4.5, points 4 and 5 are both 0.5 away and points 3 and 6 both 1.5 away; with a
    // limit of 3, the tie between 3 and 6 goes to the lower index, 3.
    const auto p = predict_with_local_neighbors(line, limits(3, std::nullopt), 4.5, 0.0);
    EXPECT_EQ(p.neighbor_indices, std::vector<std::uint64_t>({4, 5, 3}));
    ASSERT_EQ(p.weights.size(), 3u);
    EXPECT_NEAR(p.weights[0] + p.weights[1] + p.weights[2], 1.0, 1e-12);
    // The farther neighbour 3 weighs less than the nearer 4.
    EXPECT_GT(p.weights[0], p.weights[2]);
    // A distance equal to max_distance is kept.
    const auto exact = predict_with_local_neighbors(line, limits(std::nullopt, 0.5), 4.5, 0.0);
    // With a radius of 0.5 only the two points at exactly 0.5 stay; by symmetry they weigh 0.5
    // each, and the estimate is their mean.
    EXPECT_EQ(exact.neighbor_indices, std::vector<std::uint64_t>({4, 5}));
    EXPECT_NEAR(exact.weights[0], 0.5, 1e-12);
    EXPECT_NEAR(exact.estimate, 0.5 * (std::sin(4.0) + std::sin(5.0)), 1e-12);
}

TEST(KrigingNeighbors, FailuresNameTheirCounts) {
    const auto line = line_of_ten();
    // A radius of 0.1 reaches no point, since the nearest is 0.5 away.
    EXPECT_EQ(
        core_error_text([&] { predict_with_local_neighbors(line, limits(std::nullopt, 0.1), 4.5, 0.0); }),
        invalid("kriging found 0 neighbors, but min_neighbors is 1"));
    // Off the line so a linear drift is not degenerate: only two observations within reach.
    const std::vector<KrigingObservation> scattered{{0, 0, 1}, {1, 0, 2}, {0, 5, 3}, {5, 5, 4}};
    EXPECT_EQ(core_error_text([&] {
                  predict_with_local_neighbors(scattered, limits(std::nullopt, 1.2, KrigingDrift::Linear),
                                               0.3, 0.0);
              }),
              invalid("kriging drift Linear requires at least 3 neighbors; got 2"));
    // A NaN target coordinate is rejected before any neighbour search.
    EXPECT_EQ(core_error_text([&] { predict_with_local_neighbors(line, limits(3, std::nullopt), NAN, 0.0); }),
              invalid("kriging target coordinates must be finite"));
    const std::vector<KrigingPoint> none;
    // No targets with valid observations, so only the empty-targets check can fire.
    EXPECT_EQ(
        core_error_text([&] { ordinary_kriging_predict_many(line, none, limits(3, std::nullopt), "cpu"); }),
        invalid("kriging targets must not be empty"));
    const std::vector<KrigingPoint> one{{1.0, 0.0}};
    // One valid target with no observations, so only the empty-observations check can fire.
    EXPECT_EQ(
        core_error_text([&] { ordinary_kriging_predict_many({}, one, limits(3, std::nullopt), "cpu"); }),
        invalid("kriging observations must not be empty"));
    // The backend name is checked although neighbour-limited work never uses the accelerator.
    EXPECT_EQ(
        core_error_text([&] { ordinary_kriging_predict_many(line, one, limits(3, std::nullopt), "CUDA"); }),
        invalid("requested compute backend cuda is not available in this build; available backends: cpu, "
                "metal"));
}

TEST(KrigingNeighbors, EnoughNeighborsReproduceTheAllNeighborPrediction) {
    const auto obs = testing::random_observations(30, 3);
    const auto targets = testing::random_targets(12, 4);
    const KrigingConfig all = variogram_config_with_defaults(3.0, 0.1);
    // A limit of 30 with 30 observations uses every observation, so the local path must reproduce
    // the all-neighbour estimate and variance within 1e-9.
    const KrigingConfig limited = KrigingConfig::with_neighbor_limits(all, 30, 1, std::nullopt);
    const auto a = ordinary_kriging_predict_many(obs, targets, all, "cpu");
    const auto b = ordinary_kriging_predict_many(obs, targets, limited, "cpu");
    for (std::size_t t = 0; t < targets.size(); ++t) {
        EXPECT_NEAR(a[t].estimate, b[t].estimate, 1e-9);
        EXPECT_NEAR(a[t].variance, b[t].variance, 1e-9);
        // Neighbour-limited results list neighbours nearest first.
        const auto& order = b[t].neighbor_indices;
        ASSERT_EQ(order.size(), 30u);
        // Each consecutive pair must be non-decreasing in distance from the target.
        for (std::size_t i = 1; i < order.size(); ++i) {
            const auto& p = obs[order[i - 1]];
            const auto& q = obs[order[i]];
            EXPECT_LE(std::hypot(p.x - targets[t].x, p.y - targets[t].y),
                      std::hypot(q.x - targets[t].x, q.y - targets[t].y));
        }
        // The weight of an observation is the same whichever order it is listed in.
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_NEAR(b[t].weights[i], a[t].weights[order[i]], 1e-9);
    }
}

// The reference applies the same selection rules independently of predict_many: keep observations
// within the radius, sort them, take the nearest 8, then krige them with test support.
TEST(KrigingNeighbors, LocalPredictionsAgreeWithAnIndependentSolveOverTheNearestObservations) {
    const auto obs = testing::random_observations(40, 9);
    const auto targets = testing::random_targets(10, 10);
    const KrigingConfig c =
        KrigingConfig::with_neighbor_limits(variogram_config_with_defaults(2.0, 0.05), 8, 1, 4.0);
    const auto predictions = ordinary_kriging_predict_many(obs, targets, c, "cpu");
    for (std::size_t t = 0; t < targets.size(); ++t) {
        std::vector<std::pair<double, std::size_t>> by_distance;
        for (std::size_t j = 0; j < obs.size(); ++j) {
            const double h = std::hypot(obs[j].x - targets[t].x, obs[j].y - targets[t].y);
            // Inclusive test, matching the rule that a distance equal to max_distance is kept.
            if (h <= 4.0) by_distance.push_back({h, j});
        }
        // Pairs sort by distance and then by index, so ties go to the lower index, as in the
        // library's order.
        std::sort(by_distance.begin(), by_distance.end());
        by_distance.resize(std::min<std::size_t>(8, by_distance.size()));
        std::vector<KrigingObservation> nearest;
        std::vector<std::uint64_t> indices;
        for (const auto& [h, j] : by_distance) {
            nearest.push_back(obs[j]);
            indices.push_back(j);
        }
        // Indices must match exactly, order included.
        EXPECT_EQ(predictions[t].neighbor_indices, indices);
        const auto expected =
            testing::plain_ordinary_kriging(nearest, 2.0, 0.05, 1.0, targets[t].x, targets[t].y);
        EXPECT_NEAR(predictions[t].estimate, expected.estimate, 1e-9);
        EXPECT_NEAR(predictions[t].variance, expected.variance, 1e-9);
    }
}

} // namespace
} // namespace zandrel::core
