/*
 * Checks leave-one-out ordinary kriging, which predicts each observation from the others, and its
 * diagnostics summary. Small hand-solved cases fix exact weights, estimates and variances, and a
 * random case is compared point by point with plain_ordinary_kriging on the remaining
 * observations. Neighbour limits, error messages and the error statistics are checked as well. The
 * last test runs the same call in one-thread and many-thread tbb arenas and demands bit-equal
 * results.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/utilities/kriging_validation.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::core_error_text;
using testing::invalid;

// The points are 5 apart, so with range 2 the gamma is 0.3 + 1.5 (1 - e^-2.5); each point is
// kriged from the other alone with weight 1, and the variance is twice that gamma.
TEST(KrigingLeaveOneOut, TwoObservationsPredictEachOther) {
    const std::vector<KrigingObservation> obs{{0, 0, 2}, {3, 4, 7}};
    const KrigingConfig c = KrigingConfig::with_sill(variogram_config_with_defaults(2.0, 0.3), 1.5);
    const auto p = ordinary_kriging_leave_one_out(obs, c, "cpu");
    ASSERT_EQ(p.size(), 2u);
    const double gamma = 0.3 + 1.5 * (1.0 - std::exp(-2.5));
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t other = 1 - i;
        // neighbor_indices refer to positions in the full observation list, not in the list with i
        // removed.
        EXPECT_EQ(p[i].neighbor_indices, std::vector<std::uint64_t>({other}));
        EXPECT_NEAR(p[i].weights[0], 1.0, 1e-15);
        EXPECT_NEAR(p[i].estimate, obs[other].value, 1e-14);
        EXPECT_NEAR(p[i].variance, 2.0 * gamma, 1e-14);
        EXPECT_EQ(p[i].x, obs[i].x);
        EXPECT_EQ(p[i].y, obs[i].y);
    }
}

// The same range 3, nugget 0.2 and sill 2 go to both sides; the expected neighbour list is every
// other index in ascending order, and the 1e-9 tolerance leaves room for a different solver.
TEST(KrigingLeaveOneOut, AgreesWithAnIndependentSolveOnTheRemainingObservations) {
    const auto obs = testing::random_observations(25, 41);
    const KrigingConfig c = KrigingConfig::with_sill(variogram_config_with_defaults(3.0, 0.2), 2.0);
    const auto p = ordinary_kriging_leave_one_out(obs, c, "cpu");
    for (std::size_t i = 0; i < obs.size(); ++i) {
        std::vector<KrigingObservation> others;
        std::vector<std::uint64_t> indices;
        for (std::size_t j = 0; j < obs.size(); ++j)
            if (j != i) {
                others.push_back(obs[j]);
                indices.push_back(j);
            }
        const auto expected = testing::plain_ordinary_kriging(others, 3.0, 0.2, 2.0, obs[i].x, obs[i].y);
        EXPECT_NEAR(p[i].estimate, expected.estimate, 1e-9);
        EXPECT_NEAR(p[i].variance, expected.variance, 1e-9);
        EXPECT_EQ(p[i].neighbor_indices, indices);
    }
}

TEST(KrigingLeaveOneOut, NeighbourLimitedUsesFullListIndices) {
    // With one neighbour each point takes its nearest other point, the lower index first on ties.
    const std::vector<KrigingObservation> obs{{0, 0, 10}, {1, 0, 20}, {2, 0, 30}, {5, 0, 40}};
    const KrigingConfig c =
        KrigingConfig::with_neighbor_limits(variogram_config_with_defaults(1.0, 0.0), 1, 1, std::nullopt);
    const auto p = ordinary_kriging_leave_one_out(obs, c, "cpu");
    // Point 1 sits 1 from both 0 and 2 and takes 0 by the tie rule; point 3 at x = 5 takes 2,
    // three away.
    const std::uint64_t nearest[] = {1, 0, 1, 2};
    for (std::size_t i = 0; i < obs.size(); ++i) {
        EXPECT_EQ(p[i].neighbor_indices, std::vector<std::uint64_t>({nearest[i]})) << i;
        // A single neighbour must carry weight 1, so the estimate is that neighbour's value.
        EXPECT_NEAR(p[i].estimate, obs[nearest[i]].value, 1e-12);
    }
    // Too few neighbours within reach for one held-out point fails the whole call.
    const KrigingConfig reach =
        KrigingConfig::with_neighbor_limits(variogram_config_with_defaults(1.0, 0.0), std::nullopt, 1, 1.5);
    // Point 3 is 3 from its nearest neighbour, beyond the 1.5 radius, so it finds 0 neighbours and
    // the error names that count.
    EXPECT_EQ(core_error_text([&] { ordinary_kriging_leave_one_out(obs, reach, "cpu"); }),
              invalid("kriging found 0 neighbors, but min_neighbors is 1"));
}

TEST(KrigingLeaveOneOut, FailuresInOrder) {
    const KrigingConfig c = variogram_config_with_defaults(1.0, 0.0);
    // Each case trips one check only, and the full message text is compared.
    EXPECT_EQ(core_error_text([&] { ordinary_kriging_leave_one_out({}, c, "cpu"); }),
              invalid("kriging observations must not be empty"));
    const std::vector<KrigingObservation> one{{0, 0, 1}};
    EXPECT_EQ(core_error_text([&] { ordinary_kriging_leave_one_out(one, c, "cpu"); }),
              invalid("kriging leave-one-out requires at least two observations"));
    // The all-neighbour path has no drift-count check: too few remaining points end in a singular system.
    KrigingConfig linear = c;
    linear.drift = KrigingDrift::Linear;
    const std::vector<KrigingObservation> three{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}};
    EXPECT_EQ(
        core_error_text([&] { ordinary_kriging_leave_one_out(three, linear, "cpu"); }),
        invalid("kriging system is singular or numerically ill-conditioned; adjust coordinates, variogram "
                "scale, or nugget"));
}

// Any weights summing to 1 reproduce a constant field, so every error is 0 and every point falls
// inside its interval, while the distinct positions still give positive variance.
TEST(KrigingLeaveOneOutDiagnostics, ConstantValuesHaveNoError) {
    const std::vector<KrigingObservation> obs{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
    const auto d =
        ordinary_kriging_leave_one_out_diagnostics(obs, variogram_config_with_defaults(1.0, 0.0), "cpu");
    EXPECT_EQ(d.observation_count, 3u);
    EXPECT_NEAR(d.mean_error, 0.0, 1e-14);
    EXPECT_NEAR(d.mae, 0.0, 1e-14);
    EXPECT_NEAR(d.rmse, 0.0, 1e-14);
    EXPECT_NEAR(d.mean_standardized_error, 0.0, 1e-13);
    EXPECT_NEAR(d.rmse_standardized_error, 0.0, 1e-13);
    EXPECT_NEAR(d.max_abs_standardized_error, 0.0, 1e-13);
    EXPECT_EQ(d.interval_coverage_95, 1.0);
    // Reference mean of the per-point variances, each term divided by the count of 3.
    double average = 0.0;
    for (const auto& p : d.predictions)
        average += p.variance / 3.0;
    EXPECT_NEAR(d.average_variance, average, 1e-15);
    EXPECT_GT(d.average_variance, 0.0);
}

TEST(KrigingLeaveOneOutDiagnostics, SummariseErrorsFromTheHeldOutPredictions) {
    // Two points 1 apart: each predicts the other exactly, variance 2 (1 - e^-1).
    const std::vector<KrigingObservation> obs{{0, 0, 1}, {1, 0, 4}};
    const auto d =
        ordinary_kriging_leave_one_out_diagnostics(obs, variogram_config_with_defaults(1.0, 0.0), "cpu");
    const double variance = 2.0 * (1.0 - std::exp(-1.0));
    const double z = 3.0 / std::sqrt(variance); // errors are -3 and +3
    EXPECT_NEAR(d.mean_error, 0.0, 1e-14);
    // mae and rmse are both 3 because both errors have size 3; their signs cancel in the mean
    // error.
    EXPECT_NEAR(d.mae, 3.0, 1e-14);
    EXPECT_NEAR(d.rmse, 3.0, 1e-14);
    EXPECT_NEAR(d.mean_standardized_error, 0.0, 1e-13);
    EXPECT_NEAR(d.rmse_standardized_error, z, 1e-12);
    EXPECT_NEAR(d.max_abs_standardized_error, z, 1e-12);
    EXPECT_EQ(d.interval_coverage_95, 0.0); // z ~ 2.67 > 1.96
    EXPECT_NEAR(d.average_variance, variance, 1e-14);
}

TEST(KrigingLeaveOneOutDiagnostics, ZeroVarianceIsFlooredWhenStandardizing) {
    // Observations 0 and 1 share a place (no nugget) and each is predicted from the other alone: variance 0,
    // so the errors -2 and +2 are divided by sqrt(2^-52) = 2^-26.
    const std::vector<KrigingObservation> obs{{0, 0, 1}, {0, 0, 3}, {5, 0, 2}};
    const KrigingConfig c =
        KrigingConfig::with_neighbor_limits(variogram_config_with_defaults(1.0, 0.0), 1, 1, std::nullopt);
    const auto d = ordinary_kriging_leave_one_out_diagnostics(obs, c, "cpu");
    EXPECT_EQ(d.predictions[0].variance, 0.0);
    // Point 2 is 5 from both 0 and 1 and takes 0 on the tie.
    EXPECT_EQ(d.predictions[2].neighbor_indices, std::vector<std::uint64_t>({0}));
    const double big = 2.0 * 67108864.0;
    const double third = 1.0 / std::sqrt(2.0 * (1.0 - std::exp(-5.0)));
    EXPECT_NEAR(d.max_abs_standardized_error, big, 1e-6);
    // The two huge standardised errors have opposite signs and cancel, leaving point 2's error of
    // size 1 over sqrt(2 (1 - e^-5)), divided by 3; its expected positive sign shows errors are
    // taken as observed minus estimate.
    EXPECT_NEAR(d.mean_standardized_error, third / 3.0, 1e-6);
    // Only point 2 stays inside the 1.96 band: 1 / sqrt(2 (1 - e^-5)) is about 0.71.
    EXPECT_NEAR(d.interval_coverage_95, 1.0 / 3.0, 1e-15);
}

// EXPECT_EQ rather than a tolerance: the per-point results must not depend on how tasks are
// scheduled.
TEST(KrigingLeaveOneOut, ResultsDoNotDependOnTheThreadCount) {
    const auto obs = testing::random_observations(60, 51);
    const KrigingConfig c = variogram_config_with_defaults(2.0, 0.1);
    std::vector<KrigingPrediction> one, many;
    tbb::task_arena(1).execute([&] { one = ordinary_kriging_leave_one_out(obs, c, "cpu"); });
    tbb::task_arena(testing::many_threads()).execute([&] {
        many = ordinary_kriging_leave_one_out(obs, c, "cpu");
    });
    for (std::size_t i = 0; i < obs.size(); ++i) {
        EXPECT_EQ(one[i].estimate, many[i].estimate);
        EXPECT_EQ(one[i].variance, many[i].variance);
    }
}

} // namespace
} // namespace zandrel::core
