/*
 * Exercises the kriging solver path end to end: building the bordered variogram matrix and
 * right-hand side, factorising it by LU with scaled partial pivoting, solving one target with
 * lu_solve or many side by side with the lu_sweep copies, and turning each solution into weights,
 * estimate and variance through finish_kriging_prediction. Hand-worked cases pin exact numbers.
 * The plain reference routines here and plain_ordinary_kriging from the support header fix the
 * results that the blocked and vectorised code must reproduce, some of them bit for bit. Other
 * tests pin the error texts and their order, independence from target grouping and thread count,
 * and the accelerator path, which narrows centred coordinates to single precision and runs a
 * distance kernel only above size thresholds.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/error.h"
#include "core/utilities/kriging_neighbors.h"
#include "core/utilities/kriging_system.h"
#include "core/utilities/variogram.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

using testing::core_error_text;
using testing::expanded_f32_distances;
using testing::invalid;
using testing::plain_ordinary_kriging;
using testing::PlainResult;
using testing::random_observations;
using testing::random_targets;
using testing::test_accelerator;

// The worked values below treat this config as exponential, gamma(h) = nugget + sill * (1 - exp(-h
// / range)), which is why the first case expects exp(-1).
KrigingConfig exponential(double range, double nugget, double sill) {
    return KrigingConfig::with_sill(variogram_config_with_defaults(range, nugget), sill);
}

// The worked values, all on the CPU backend.
TEST(KrigingWorkedValues, MatchValuesWorkedByHand) {
    // One observation (0, 0, 5), exponential, range 1, nugget 0, sill 1; target (1, 0).
    {
        // With one point the system is [[0, 1], [1, 0]] [w, mu] = [g, 1] with g = gamma(1) = 1 -
        // exp(-1), so w = 1, mu = g and the variance is w * g + mu = 2g.
        const OrdinaryKrigingSystem system({{0.0, 0.0, 5.0}}, exponential(1.0, 0.0, 1.0), "cpu");
        const KrigingPrediction p = system.predict_target(1.0, 0.0);
        ASSERT_EQ(p.weights.size(), 1u);
        EXPECT_NEAR(p.weights[0], 1.0, 1e-15);
        EXPECT_NEAR(p.estimate, 5.0, 1e-14);
        EXPECT_NEAR(p.variance, 2.0 * (1.0 - std::exp(-1.0)), 1e-14);
        EXPECT_NEAR(p.variance, 1.2642, 1e-4);
        EXPECT_EQ(p.neighbor_indices, std::vector<std::uint64_t>({0}));
    }
    // Two observations, linear variogram with range 1, sill 1, nugget 1; target (0, 0) on the first.
    {
        KrigingConfig c = exponential(1.0, 1.0, 1.0);
        c.variogram_model = VariogramModel::Linear;
        // The matrix diagonal is 0, the off-diagonal entry is gamma(2) = 1 + 2 = 3, and the
        // target's own gamma(0) enters the right-hand side as the nugget 1; solving gives w = 5/6
        // and 1/6 with multiplier 1/2, so the variance is 5/6 * 1 + 1/6 * 3 + 1/2 = 11/6.
        const OrdinaryKrigingSystem system({{0.0, 0.0, 0.0}, {2.0, 0.0, 2.0}}, c, "cpu");
        const KrigingPrediction p = system.predict_target(0.0, 0.0);
        ASSERT_EQ(p.weights.size(), 2u);
        EXPECT_NEAR(p.weights[0], 5.0 / 6.0, 1e-14);
        EXPECT_NEAR(p.weights[1], 1.0 / 6.0, 1e-14);
        // With a nugget the target on an observation does not reproduce its value 0.
        EXPECT_NEAR(p.estimate, 1.0 / 3.0, 1e-14);
        EXPECT_NEAR(p.variance, 11.0 / 6.0, 1e-14);
    }
    // Ten observations on a line, at most three neighbours, target (4.5, 0).
    {
        // Values are i squared; from 4.5, points 4 and 5 are 0.5 away and points 3 and 6 are 1.5
        // away, so the third neighbour is a tie.
        std::vector<KrigingObservation> line;
        for (int i = 0; i < 10; ++i)
            line.push_back({double(i), 0.0, double(i * i)});
        KrigingConfig c = KrigingConfig::with_neighbor_limits(exponential(3.0, 0.0, 1.0), 3, 1, std::nullopt);
        const std::vector<KrigingPoint> targets{{4.5, 0.0}};
        const auto p = ordinary_kriging_predict_many(line, targets, c, "cpu");
        ASSERT_EQ(p.size(), 1u);
        // The expected list is ordered by distance and keeps 3 rather than 6 for the tied third
        // place.
        EXPECT_EQ(p[0].neighbor_indices, std::vector<std::uint64_t>({4, 5, 3}));
    }
    // Three points, two bins: one listed bin.
    {
        // Pair distances are 1, 1 and 2, with half squared differences 0.5, 2 and 4.5; the one
        // listed bin, spanning 1 to 2, holds all three, giving a mean distance of 4/3 and a
        // semivariance of 7/3.
        const std::vector<KrigingObservation> obs{{0, 0, 0}, {1, 0, 1}, {2, 0, 3}};
        const auto bins = empirical_variogram(obs, 2, std::nullopt, 0.0, 1.0, "cpu");
        ASSERT_EQ(bins.size(), 1u);
        EXPECT_EQ(bins[0].lag_min, 1.0);
        EXPECT_EQ(bins[0].lag_max, 2.0);
        EXPECT_EQ(bins[0].lag_center, 1.5);
        EXPECT_NEAR(bins[0].mean_distance, 4.0 / 3.0, 1e-15);
        EXPECT_NEAR(bins[0].semivariance, 7.0 / 3.0, 1e-15);
        EXPECT_EQ(bins[0].pair_count, 3u);
    }
}

TEST(KrigingMatrix, IsBorderedWithDriftTermsAndAZeroCorner) {
    KrigingConfig c = exponential(1.0, 0.5, 2.0);
    c.drift = KrigingDrift::Linear;
    const std::vector<KrigingObservation> obs{{0, 0, 1}, {3, 4, 2}};
    KrigingBackend cpu;
    cpu.selected = "cpu";
    // Two observations, the unbiasedness row and the x and y drift rows give size 5; the
    // observations are 5 apart, hence the exp(-5).
    const KrigingMatrix m = build_kriging_matrix(obs, c, cpu);
    ASSERT_EQ(m.size, 5u);
    const double g = 0.5 + 2.0 * (1.0 - std::exp(-5.0));
    const double expected[5][5] = {
        {0, g, 1, 0, 0}, {g, 0, 1, 3, 4}, {1, 1, 0, 0, 0}, {0, 3, 0, 0, 0}, {0, 4, 0, 0, 0}};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            EXPECT_DOUBLE_EQ(m.at(i, j), expected[i][j]) << i << "," << j;
    // The target (3, 4) sits on observation 1, so entry 1 is gamma at distance 0, which is the
    // nugget, unlike the matrix diagonal.
    const auto rhs = kriging_right_hand_side(obs, c, 3.0, 4.0);
    ASSERT_EQ(rhs.size(), 5u);
    EXPECT_DOUBLE_EQ(rhs[0], g);
    EXPECT_EQ(rhs[1], 0.5); // no entry is forced to zero
    EXPECT_EQ(rhs[2], 1.0);
    EXPECT_EQ(rhs[3], 3.0);
    EXPECT_EQ(rhs[4], 4.0);
}

// Values are row-major: entry (i, j) is values[i * n + j].
KrigingMatrix square(std::size_t n, std::vector<double> values) {
    return {n, std::move(values)};
}

TEST(LuFactorize, PivotsByScaledRatioWithTiesToTheLaterRow) {
    // Row 0 has a zero in the pivot column, so the rows must swap.
    const auto swap = lu_factorize(square(2, {0, 1, 1, 0}));
    ASSERT_TRUE(swap);
    EXPECT_EQ(swap->permutation, std::vector<std::size_t>({1, 0}));
    // Equal ratios 1 and 1: the later row pivots; then 0 - 1 * 1 = -1.
    const auto tie = lu_factorize(square(2, {1, 0, 1, 1}));
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->permutation, std::vector<std::size_t>({1, 0}));
    EXPECT_EQ(tie->rows.values, std::vector<double>({1, 1, 1, -1}));
    // Scaled ratios: row 1 has the larger raw entry but the smaller ratio 2/100.
    const auto scaled = lu_factorize(square(2, {1, 1, 2, 100}));
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->permutation, std::vector<std::size_t>({0, 1}));
}

TEST(LuFactorize, FailsOnSingularNearSingularAndMalformedInput) {
    // The cases are a singular matrix, an empty matrix, too few values for 2 x 2, a NaN entry and
    // an all-zero row; each returns an empty result rather than throwing.
    EXPECT_FALSE(lu_factorize(square(2, {1, 2, 2, 4})));
    EXPECT_FALSE(lu_factorize(square(0, {})));
    EXPECT_FALSE(lu_factorize(square(2, {1, 2, 3})));
    EXPECT_FALSE(lu_factorize(square(2, {1, NAN, 0, 1})));
    EXPECT_FALSE(lu_factorize(square(2, {0, 0, 1, 1}))); // a zero row scale
    // A second pivot of one ulp against a row scale of 1 is below 2^-45; 1e-12 is above it.
    EXPECT_FALSE(lu_factorize(square(2, {1, 1, 1, 1 + 1e-15})));
    EXPECT_TRUE(lu_factorize(square(2, {1, 1, 1, 1 + 1e-12})));
}

// Textbook elimination with scaled partial pivoting (equal ratios to the later row), one step at a time:
// every entry right of the pivot takes a[i][j] - a[k][j] * f as soon as step k is reached.
LuFactorization plain_factorize(KrigingMatrix m) {
    // The reference has no singularity check; it is only run on matrices that lu_factorize has
    // already accepted.
    const std::size_t n = m.size;
    std::vector<std::size_t> permutation(n);
    // Row scales come from the matrix before elimination and are never recomputed; they only move
    // with their rows.
    std::vector<double> scale(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        permutation[i] = i;
        for (std::size_t j = 0; j < n; ++j)
            scale[i] = std::max(scale[i], std::fabs(m.at(i, j)));
    }
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(m.at(i, k)) / scale[i] >= std::fabs(m.at(p, k)) / scale[p]) p = i;
        // Whole rows swap, including multipliers already stored left of column k, so L's rows
        // follow the permutation.
        for (std::size_t j = 0; j < n; ++j)
            std::swap(m.at(k, j), m.at(p, j));
        std::swap(permutation[k], permutation[p]);
        std::swap(scale[k], scale[p]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = m.at(i, k) / m.at(k, k);
            // The multiplier overwrites the entry it eliminates, so L and U share one matrix with
            // L's unit diagonal implied.
            m.at(i, k) = f;
            for (std::size_t j = k + 1; j < n; ++j)
                m.at(i, j) = m.at(i, j) - m.at(k, j) * f;
        }
    }
    return {std::move(m), std::move(permutation)};
}

// Sizes around the 32-column panels, the 4-row and 8-column register blocks and the 256-column blocks of
// the trailing update; the blocked factorisation must give the plain one's factors to the last bit.
TEST(LuFactorize, BlockedEliminationGivesThePlainFactorsBitForBit) {
    // Random observations with a small nugget give matrices of many sizes that are still solvable.
    for (std::size_t observations : {2u, 8u, 31u, 36u, 70u, 300u}) {
        const auto obs = random_observations(observations, 17);
        const KrigingMatrix matrix = build_kriging_matrix_cpu(obs, exponential(3.0, 0.05, 1.0));
        const auto blocked = lu_factorize(matrix);
        ASSERT_TRUE(blocked) << observations;
        const LuFactorization plain = plain_factorize(matrix);
        EXPECT_EQ(blocked->permutation, plain.permutation) << observations;
        ASSERT_EQ(blocked->rows.values.size(), plain.rows.values.size());
        // Bit patterns are compared so that 0.0 against -0.0 counts as a difference, which a
        // floating-point equality would miss.
        for (std::size_t e = 0; e < plain.rows.values.size(); ++e)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(blocked->rows.values[e]),
                      std::bit_cast<std::uint64_t>(plain.rows.values[e]))
                << observations << " entry " << e;
    }
}

TEST(LuSolve, SolvesAndRejectsBadRightHandSides) {
    // [[2, 1, 1], [4, -6, 0], [-2, 7, 2]] x = [5, -2, 9] has x = [1, 1, 2].
    const auto f = lu_factorize(square(3, {2, 1, 1, 4, -6, 0, -2, 7, 2}));
    ASSERT_TRUE(f);
    const std::vector<double> b{5, -2, 9};
    // lu_solve takes the right-hand side in original row order and applies the permutation itself.
    const auto x = lu_solve(*f, b);
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)[0], 1.0, 1e-14);
    EXPECT_NEAR((*x)[1], 1.0, 1e-14);
    EXPECT_NEAR((*x)[2], 2.0, 1e-14);
    const std::vector<double> short_b{1, 2};
    // A right-hand side of the wrong length or with a non-finite entry gives an empty result, not
    // an exception.
    EXPECT_FALSE(lu_solve(*f, short_b));
    const std::vector<double> bad_b{1, INFINITY, 2};
    EXPECT_FALSE(lu_solve(*f, bad_b));
}

TEST(OrdinaryKrigingSystem, ChecksInOrderWithExactMessages) {
    const KrigingConfig ok = exponential(1.0, 0.0, 1.0);
    const std::vector<KrigingObservation> two{{0, 0, 1}, {1, 0, 2}};
    KrigingConfig bad_range = ok;
    bad_range.range = -1.0;
    // The config is checked before the observations, so the bad range is reported even though the
    // list is also empty.
    EXPECT_EQ(core_error_text([&] { OrdinaryKrigingSystem({}, bad_range, "cpu"); }),
              invalid("range must be positive and finite"));
    EXPECT_EQ(core_error_text([&] { OrdinaryKrigingSystem({}, ok, "cpu"); }),
              invalid("kriging observations must not be empty"));
    EXPECT_EQ(core_error_text([&] {
                  // The message names the zero-based index of the first bad observation.
                  OrdinaryKrigingSystem({{0, 0, 1}, {NAN, 0, 1}}, ok, "cpu");
              }),
              invalid("kriging observation 1 coordinates must be finite"));
    EXPECT_EQ(core_error_text([&] {
                  OrdinaryKrigingSystem({{0, 0, INFINITY}}, ok, "cpu");
              }),
              invalid("kriging observation 0 value must be finite"));
    KrigingConfig limited = ok;
    limited.max_neighbors = 4;
    // This constructor solves with every observation; any neighbour limit is refused and left to
    // ordinary_kriging_predict_many.
    EXPECT_EQ(
        core_error_text([&] { OrdinaryKrigingSystem(two, limited, "cpu"); }),
        invalid("OrdinaryKrigingSystem requires all-neighbor config; use ordinary_kriging_predict_many for "
                "max_neighbors or max_distance"));
    KrigingConfig needy = ok;
    needy.min_neighbors = 3;
    // The neighbour count is the number of observations here, 2, against a minimum of 3.
    EXPECT_EQ(core_error_text([&] { OrdinaryKrigingSystem(two, needy, "cpu"); }),
              invalid("kriging found 2 neighbors, but min_neighbors is 3"));
    KrigingConfig linear = ok;
    linear.drift = KrigingDrift::Linear;
    // A linear drift needs three observations to fix its constant, x and y terms.
    EXPECT_EQ(core_error_text([&] { OrdinaryKrigingSystem(two, linear, "cpu"); }),
              invalid("kriging drift Linear requires at least 3 observations; got 2"));
    // Two identical observations without a nugget give two identical rows; a nugget makes them solvable.
    const std::vector<KrigingObservation> twins{{1, 1, 3}, {1, 1, 3}};
    EXPECT_EQ(
        core_error_text([&] { OrdinaryKrigingSystem(twins, ok, "cpu"); }),
        invalid("kriging system is singular or numerically ill-conditioned; adjust coordinates, variogram "
                "scale, or nugget"));
    EXPECT_EQ(core_error_text([&] { OrdinaryKrigingSystem(twins, exponential(1.0, 0.1, 1.0), "cpu"); }),
              "<no error>");
    // The system built from the two valid observations is reused for the target checks below.
    const OrdinaryKrigingSystem system(two, ok, "cpu");
    EXPECT_EQ(core_error_text([&] { system.predict({}); }), invalid("kriging targets must not be empty"));
    const std::vector<KrigingPoint> targets{{0.5, 0.0}, {INFINITY, 0.0}};
    // One infinite target among valid ones rejects the whole batch.
    EXPECT_EQ(core_error_text([&] { system.predict(targets); }),
              invalid("kriging target coordinates must be finite"));
    EXPECT_EQ(core_error_text([&] { system.predict_target(0.0, NAN); }),
              invalid("kriging target coordinates must be finite"));
}

TEST(FinishKrigingPrediction, EnforcesUnbiasednessAndVarianceChecks) {
    const KrigingConfig c = exponential(1.0, 0.0, 1.0);
    const std::vector<KrigingObservation> obs{{0, 0, 2}, {1, 0, 4}};
    // The right-hand side is gamma for each observation followed by 1 for the unbiasedness row.
    const std::vector<double> rhs{0.5, 0.5, 1.0};
    const std::string unbiased =
        invalid("kriging solution does not satisfy its unbiasedness constraints; system is "
                "numerically unstable");
    // The weights sum to 1.2, not 1, so the unbiasedness check fails.
    const std::vector<double> off_by_one{0.6, 0.6, 0.0};
    EXPECT_EQ(core_error_text([&] {
                  finish_kriging_prediction(obs, c, rhs, 0, 0, off_by_one, {0, 1});
              }),
              unbiased);
    const std::vector<double> empty;
    // An empty solution is reported as an unbiasedness failure, since no weights can sum to 1.
    EXPECT_EQ(core_error_text([&] { finish_kriging_prediction({}, c, rhs, 0, 0, empty, {}); }), unbiased);
    const std::vector<double> nan_weight{NAN, 1.0, 0.0};
    EXPECT_EQ(core_error_text([&] {
                  finish_kriging_prediction(obs, c, rhs, 0, 0, nan_weight, {0, 1});
              }),
              invalid("kriging weights are not finite"));
    // v = 0.25 + 0.25 - 1 = -0.5, far below the tolerance: reported with its plain value.
    const std::vector<double> negative{0.5, 0.5, -1.0};
    EXPECT_EQ(core_error_text([&] {
                  finish_kriging_prediction(obs, c, rhs, 0, 0, negative, {0, 1});
              }),
              invalid("kriging prediction variance is negative (-0.5); covariance inputs are invalid or "
                      "numerically unstable"));
    // A tiny negative variance within tolerance is clamped to zero.
    const std::vector<double> rounding{0.5, 0.5, -0.5 - 1e-15};
    // The variance is 0.5 * 0.5 + 0.5 * 0.5 - 0.5 - 1e-15 = -1e-15, clamped to zero; the estimate
    // is 0.5 * 2 + 0.5 * 4 = 3, and only the observation weights are returned, without the
    // multiplier.
    const KrigingPrediction p = finish_kriging_prediction(obs, c, rhs, 0.5, 0, rounding, {0, 1});
    EXPECT_EQ(p.variance, 0.0);
    EXPECT_EQ(p.estimate, 3.0);
    EXPECT_EQ(p.weights, std::vector<double>({0.5, 0.5}));
    // Linear drift checks the x term too: weights summing to one but not reproducing x_t.
    KrigingConfig linear = c;
    linear.drift = KrigingDrift::Linear;
    // The weights sum to 1, but their x moment is 0.5 * 0 + 0.5 * 1 = 0.5, not the target's 0.9
    // given in rhs5 and as the target x.
    const std::vector<double> wrong_x{0.5, 0.5, 0, 0, 0};
    const std::vector<double> rhs5{0.5, 0.5, 1, 0.9, 0};
    EXPECT_EQ(core_error_text([&] {
                  finish_kriging_prediction(obs, linear, rhs5, 0.9, 0, wrong_x, {0, 1});
              }),
              unbiased);
}

TEST(OrdinaryKrigingSystem, AgreesWithAnIndependentSolveOnRandomData) {
    // Seeds 7 and 8 keep the observations and targets reproducible from run to run.
    const auto obs = random_observations(50, 7);
    const auto targets = random_targets(40, 8);
    const KrigingConfig c = exponential(4.0, 0.2, 1.5);
    const auto predictions = ordinary_kriging_predict_many(obs, targets, c, "cpu");
    ASSERT_EQ(predictions.size(), targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t) {
        const PlainResult expected = plain_ordinary_kriging(obs, 4.0, 0.2, 1.5, targets[t].x, targets[t].y);
        // Tolerances scale with the magnitude of the expected value, so large estimates are not
        // held to an absolute 1e-9.
        EXPECT_NEAR(predictions[t].estimate, expected.estimate, 1e-9 * (1.0 + std::fabs(expected.estimate)));
        EXPECT_NEAR(predictions[t].variance, expected.variance, 1e-9 * (1.0 + expected.variance));
        EXPECT_EQ(predictions[t].x, targets[t].x);
        // With no neighbour limits every observation is used and the list ends with index 49.
        EXPECT_EQ(predictions[t].neighbor_indices.size(), 50u);
        EXPECT_EQ(predictions[t].neighbor_indices[49], 49u);
    }
}

// The blocked solve groups and rounds terms differently from the one-target solve; both must agree to
// within 1e-12 of the largest entry of the plain solution.
void expect_close_to_plain(std::span<const double> got, std::span<const double> plain, const char* what) {
    ASSERT_EQ(got.size(), plain.size()) << what;
    // The tolerance is relative to the largest entry of the plain solution; if that solution is
    // all zeros, any difference fails.
    double scale = 0.0;
    for (double v : plain)
        scale = std::max(scale, std::fabs(v));
    for (std::size_t r = 0; r < plain.size(); ++r)
        ASSERT_LE(std::fabs(got[r] - plain[r]), 1e-12 * scale) << what << " entry " << r;
}

TEST(OrdinaryKrigingSystem, BatchedPredictionAgreesWithSingleTargetSolves) {
    const auto obs = random_observations(60, 11);
    const auto targets = random_targets(37, 12);
    // Sixty observations and 37 targets give a batch that does not divide evenly into groups.
    const OrdinaryKrigingSystem system(obs, exponential(3.0, 0.1, 1.0), "cpu");
    const auto batch = system.predict(targets);
    for (std::size_t t = 0; t < targets.size(); ++t) {
        const KrigingPrediction single = system.predict_target(targets[t].x, targets[t].y);
        expect_close_to_plain(batch[t].weights, single.weights, "weights");
        EXPECT_NEAR(batch[t].estimate, single.estimate, 1e-12 * (1.0 + std::fabs(single.estimate)));
        EXPECT_NEAR(batch[t].variance, single.variance, 1e-12 * (1.0 + single.variance));
    }
}

TEST(OrdinaryKrigingSystem, BatchedResultsDoNotDependOnHowTargetsAreGrouped) {
    const auto obs = random_observations(70, 15);
    const auto targets = random_targets(150, 16);
    const OrdinaryKrigingSystem system(obs, exponential(2.0, 0.05, 1.0), "cpu");
    const auto all = system.predict(targets);
    // The same targets as singles, from an odd offset, and reversed: each lands in another lane and block.
    for (std::size_t t : {0u, 31u, 32u, 63u, 64u, 149u}) {
        // A one-element span runs the batched path with a single target.
        const auto alone = system.predict(std::span<const KrigingPoint>(&targets[t], 1));
        // Exact equality, not a tolerance: grouping must not change the rounding of any target.
        EXPECT_EQ(alone[0].weights, all[t].weights) << t;
        EXPECT_EQ(alone[0].estimate, all[t].estimate) << t;
    }
    // Reversing moves every target into a different position within its group.
    const std::vector<KrigingPoint> reversed(targets.rbegin(), targets.rend());
    const auto backwards = system.predict(reversed);
    for (std::size_t t = 0; t < targets.size(); ++t)
        ASSERT_EQ(backwards[targets.size() - 1 - t].weights, all[t].weights) << t;
}

// Observation counts around the register block heights, so full and partial row blocks both occur, and a
// nugget small enough to make the system poorly conditioned.
TEST(LuSweep, EveryInstructionSetCopyAgreesWithThePlainSolve) {
    struct Case {
        std::size_t observations;
        double nugget;
    };
    for (const Case& k : {Case{45, 0.1}, Case{3, 0.1}, Case{5, 0.1}, Case{47, 1e-9}, Case{130, 1e-6}}) {
        const auto obs = random_observations(k.observations, 13);
        // Two lanes' worth of targets fills whole lane groups side by side.
        const auto targets = random_targets(2 * kSweepLanes, 14);
        const KrigingConfig c = exponential(3.0, k.nugget, 1.0);
        const auto factorization = lu_factorize(build_kriging_matrix_cpu(obs, c));
        ASSERT_TRUE(factorization);
        const std::size_t n = factorization->rows.size, count = targets.size();
        std::vector<std::vector<double>> expected;
        // Targets are laid side by side: entry r * count + b is row r of target b.
        std::vector<double> side_by_side(n * count);
        for (std::size_t b = 0; b < count; ++b) {
            const auto rhs = kriging_right_hand_side(obs, c, targets[b].x, targets[b].y);
            for (std::size_t r = 0; r < n; ++r)
                side_by_side[r * count + b] = rhs[factorization->permutation[r]];
            expected.push_back(*lu_solve(*factorization, rhs));
        }
        for (SweepKind kind : {SweepKind::Baseline, SweepKind::Wide, SweepKind::Widest}) {
            // Copies the machine cannot run are skipped; the baseline must always exist, as
            // checked after the loop.
            if (!sweep_available(kind)) continue;
            std::vector<double> values = side_by_side;
            // The sweep overwrites the packed right-hand sides with the solutions in the same
            // layout.
            lu_sweep(kind, *factorization, values.data(), count);
            for (std::size_t b = 0; b < count; ++b) {
                std::vector<double> solution(n);
                for (std::size_t r = 0; r < n; ++r)
                    solution[r] = values[r * count + b];
                expect_close_to_plain(solution, expected[b], "sweep");
            }
        }
    }
    EXPECT_TRUE(sweep_available(SweepKind::Baseline));
}

// The order each copy promises, written out one target at a time: forward terms in ascending column order;
// backward, in blocks of `rows` counted from the last row, the rows below the block in ascending order,
// then the block's own rows. Factor entries enter as f + 0, as the copies broadcast them; `fused` rounds
// each term once.
std::vector<double> ordered_solve(const LuFactorization& f, std::vector<double> y, std::size_t rows,
                                  bool fused) {
    const std::size_t n = f.rows.size;
    const auto term = [&](double acc, double l, double v) {
        // Adding +0.0 turns a -0.0 factor into +0.0, as the copies' broadcast does, so the signs
        // of zero products match.
        l = l + 0.0;
        // The fused form rounds acc - l * v once, as the wide copies do; the plain form rounds the
        // product and the subtraction separately.
        return fused ? std::fma(-l, v, acc) : acc - l * v;
    };
    // Forward substitution needs no division because L's diagonal is an implied 1.
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t k = 0; k < i; ++k)
            y[i] = term(y[i], f.rows.at(i, k), y[k]);
    // The top n % rows rows are handled one at a time; the rest form full blocks counted up from
    // the last row.
    const std::size_t singles = n % rows;
    for (std::size_t i = n; i-- > 0;) {
        // Block end is exclusive; for n = 10 and rows = 4, singles = 2, row 5 gets 2 + 0 + 4 = 6
        // (block rows 2 to 5), row 9 gets 10, and row 1 gets 2.
        const std::size_t block_end = i < singles ? i + 1 : singles + (i - singles) / rows * rows + rows;
        double acc = y[i];
        // Rows below the block come first, in ascending order, then the later rows inside the
        // block.
        for (std::size_t k = block_end; k < n; ++k)
            acc = term(acc, f.rows.at(i, k), y[k]);
        for (std::size_t k = i + 1; k < block_end; ++k)
            acc = term(acc, f.rows.at(i, k), y[k]);
        y[i] = acc / (f.rows.at(i, i) + 0.0);
    }
    return y;
}

// Sizes around the row blocks, the 48-row panels and the 256-row chunks of the blocked sweeps.
TEST(LuSweep, EveryCopyKeepsItsPromisedOrderBitForBit) {
    // Each copy's block height and whether it fuses multiply and subtract, as the order
    // description above expects.
    struct Copy {
        SweepKind kind;
        std::size_t rows;
        bool fused;
    };
    // Sizes of 1 and 5 exercise partial blocks, 47 and 49 straddle a panel, and 300 spans more
    // than one chunk.
    for (std::size_t observations : {1u, 5u, 47u, 49u, 300u}) {
        const auto obs = random_observations(observations, 23);
        const auto targets = random_targets(2 * kSweepLanes, 24);
        const KrigingConfig c = exponential(3.0, 0.05, 1.0);
        const auto factorization = lu_factorize(build_kriging_matrix_cpu(obs, c));
        ASSERT_TRUE(factorization);
        const std::size_t n = factorization->rows.size, count = targets.size();
        std::vector<double> side_by_side(n * count);
        for (std::size_t b = 0; b < count; ++b) {
            const auto rhs = kriging_right_hand_side(obs, c, targets[b].x, targets[b].y);
            for (std::size_t r = 0; r < n; ++r)
                side_by_side[r * count + b] = rhs[factorization->permutation[r]];
        }
        for (const Copy& copy : {Copy{SweepKind::Baseline, 4, false}, Copy{SweepKind::Wide, 6, true},
                                 Copy{SweepKind::Widest, 6, true}}) {
            if (!sweep_available(copy.kind)) continue;
            // Packed factor entries, and (with no room to pack) the factors read in place.
            for (std::size_t limit : {kPackedSweepLimit, std::size_t{0}}) {
                const PackedSweep packed = pack_sweep(copy.kind, *factorization, limit);
                ASSERT_EQ(packed.kind, copy.kind);
                if (limit == 0) ASSERT_TRUE(packed.values.empty());
                std::vector<double> values = side_by_side;
                // This overload takes the packed factors and falls back to the factorisation when
                // they are empty.
                lu_sweep(packed, *factorization, values.data(), count);
                for (std::size_t b = 0; b < count; ++b) {
                    std::vector<double> y(n);
                    for (std::size_t r = 0; r < n; ++r)
                        y[r] = side_by_side[r * count + b];
                    const auto expected = ordered_solve(*factorization, y, copy.rows, copy.fused);
                    for (std::size_t r = 0; r < n; ++r)
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(values[r * count + b]),
                                  std::bit_cast<std::uint64_t>(expected[r]))
                            << observations << " copy " << static_cast<int>(copy.kind) << " limit " << limit
                            << " target " << b << " row " << r;
                }
            }
        }
    }
}

TEST(OrdinaryKrigingSystem, ResultsDoNotDependOnTheThreadCount) {
    const auto obs = random_observations(150, 21);
    const auto targets = random_targets(300, 22);
    const KrigingConfig c = exponential(3.0, 0.1, 1.0);
    // The neighbour-limited variant selects 12 neighbours per target and solves a separate small
    // system for each.
    KrigingConfig local = KrigingConfig::with_neighbor_limits(c, 12, 1, std::nullopt);
    std::vector<KrigingPrediction> one, many, local_one, local_many;
    // A one-thread arena runs everything serially; the wider arena below lets the same calls split
    // across threads.
    tbb::task_arena(1).execute([&] {
        one = ordinary_kriging_predict_many(obs, targets, c, "cpu");
        local_one = ordinary_kriging_predict_many(obs, targets, local, "cpu");
    });
    tbb::task_arena(testing::many_threads()).execute([&] {
        many = ordinary_kriging_predict_many(obs, targets, c, "cpu");
        local_many = ordinary_kriging_predict_many(obs, targets, local, "cpu");
    });
    for (std::size_t t = 0; t < targets.size(); ++t) {
        // Exact equality: the thread count must not change the rounding of any result.
        EXPECT_EQ(one[t].estimate, many[t].estimate);
        EXPECT_EQ(one[t].variance, many[t].variance);
        EXPECT_EQ(local_one[t].estimate, local_many[t].estimate);
        EXPECT_EQ(local_one[t].neighbor_indices, local_many[t].neighbor_indices);
    }
    // A system this large factorises on the pool; it still solves the same equations.
    for (std::size_t t = 0; t < targets.size(); t += 60) {
        // Every 60th target is checked against the independent solve at an absolute 1e-8.
        const PlainResult expected = plain_ordinary_kriging(obs, 3.0, 0.1, 1.0, targets[t].x, targets[t].y);
        EXPECT_NEAR(many[t].estimate, expected.estimate, 1e-8);
        EXPECT_NEAR(many[t].variance, expected.variance, 1e-8);
    }
}

// Projected coordinates in the millions of metres: a 12 x 12 grid (144 points, 20736 pairs) spaced 10 m
// apart.
std::vector<KrigingObservation> far_grid() {
    std::vector<KrigingObservation> obs;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j)
            obs.push_back({1.0e6 + 10.0 * i + 0.37 * j, 2.0e6 + 10.0 * j, std::sin(0.3 * i) + 0.1 * j});
    return obs;
}

TEST(KrigingAccelerator, CentresLargeCoordinatesBeforeNarrowing) {
    const auto obs = far_grid();
    KrigingConfig c = exponential(40.0, 0.05, 1.0);
    std::atomic<int> calls{0};
    // The counter records each time the test kernel runs.
    const KrigingBackend accelerator = test_accelerator(&calls);
    const KrigingMatrix fast = build_kriging_matrix(obs, c, accelerator);
    const KrigingMatrix exact = build_kriging_matrix_cpu(obs, c);
    // One kernel call means 144 observations are above the size at which the matrix build uses the
    // accelerator.
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(fast.size, exact.size);
    double worst = 0.0;
    for (std::size_t i = 0; i < fast.values.size(); ++i)
        worst = std::max(worst, std::fabs(fast.values[i] - exact.values[i]));
    // After centring, single precision keeps the matrix within 1e-4 of the double-precision one.
    EXPECT_LT(worst, 1e-4);
    // The same kernel on uncentred coordinates loses the metres entirely, which is what centring prevents.
    const auto raw = narrowed_coordinates(std::span<const KrigingObservation>(obs), c, CoordinateCentre{});
    const auto raw_distances = expanded_f32_distances(raw, raw, 2);
    double raw_worst = 0.0;
    for (std::size_t i = 0; i < obs.size(); ++i)
        for (std::size_t j = 0; j < obs.size(); ++j) {
            const double h = std::hypot(obs[i].x - obs[j].x, obs[i].y - obs[j].y);
            raw_worst =
                std::max(raw_worst, std::fabs(std::sqrt(double(raw_distances[i * obs.size() + j])) - h));
        }
    // Without centring the distances are off by more than 10 m somewhere, against under 1e-4 for
    // the centred matrix above.
    EXPECT_GT(raw_worst, 10.0);
}

TEST(KrigingAccelerator, PredictionsAgreeWithTheCpuPathWithinSinglePrecision) {
    const auto obs = far_grid();
    std::vector<KrigingPoint> targets;
    for (int i = 0; i < 120; ++i)
        targets.push_back({1.0e6 + 0.93 * i, 2.0e6 + 1.1 * (i % 97)});
    KrigingConfig c = exponential(40.0, 0.05, 1.0);
    // Anisotropy is included so the rotated and scaled coordinates also go through the narrowing.
    c = KrigingConfig::with_anisotropy(c, 30.0, 1.5);
    std::atomic<int> calls{0};
    const OrdinaryKrigingSystem fast(obs, c, test_accelerator(&calls));
    const OrdinaryKrigingSystem exact(obs, c, "cpu");
    const auto p = fast.predict(targets); // 120 x 144 pairs: above the threshold
    const auto q = exact.predict(targets);
    // Two calls: one for the matrix at construction and one for the 120-target prediction.
    EXPECT_EQ(calls.load(), 2);
    for (std::size_t t = 0; t < targets.size(); ++t) {
        EXPECT_NEAR(p[t].estimate, q[t].estimate, 2e-3);
        EXPECT_NEAR(p[t].variance, q[t].variance, 2e-3);
    }
    // Below the threshold the CPU path runs even on an accelerator.
    const std::vector<KrigingPoint> few(targets.begin(), targets.begin() + 10);
    fast.predict(few);
    EXPECT_EQ(calls.load(), 2);
    // Small systems never reach the kernel.
    const std::vector<KrigingObservation> small(obs.begin(), obs.begin() + 127);
    build_kriging_matrix(small, c, test_accelerator(&calls));
    EXPECT_EQ(calls.load(), 2);
}

TEST(KrigingAccelerator, KernelFailuresComeBackUnchanged) {
    KrigingBackend failing = test_accelerator(nullptr);
    // The replacement kernel throws where the distances would be returned, so the failure arises
    // inside matrix construction.
    failing.pairwise_squared_distances = [](std::span<const float>, std::span<const float>,
                                            std::size_t) -> std::vector<float> {
        throw CoreError(
            "invalid input: backend directml is selectable but does not have a verified dense layer "
            "kernel yet");
    };
    // The kernel's CoreError text reaches the caller as thrown, neither wrapped nor replaced.
    EXPECT_EQ(
        core_error_text([&] { OrdinaryKrigingSystem(far_grid(), exponential(40.0, 0.0, 1.0), failing); }),
        invalid("backend directml is selectable but does not have a verified dense layer kernel yet"));
    // Two hundred targets would reach the kernel, and one NaN among them must be caught first.
    std::vector<KrigingPoint> targets(200, KrigingPoint{1.0e6, 2.0e6});
    targets[150].x = NAN;
    const OrdinaryKrigingSystem fast(far_grid(), exponential(40.0, 0.0, 1.0), test_accelerator(nullptr));
    // Target coordinates are checked before any kernel work.
    EXPECT_EQ(core_error_text([&] { fast.predict(targets); }),
              invalid("kriging target coordinates must be finite"));
}

// The accelerator as the module ships it: "metal" runs the software device in single precision.
TEST(KrigingAccelerator, TheShippedDeviceKeepsPrecisionFarFromTheOrigin) {
    const auto obs = far_grid();
    std::vector<KrigingPoint> targets;
    for (int i = 0; i < 130; ++i)
        targets.push_back({1.0e6 + 0.87 * i, 2.0e6 + 0.9 * (i % 113)});
    const KrigingConfig c = exponential(40.0, 0.05, 1.0);
    // Naming "metal" selects the software device, which runs in single precision.
    const OrdinaryKrigingSystem metal(obs, c, std::optional<std::string>("metal"));
    EXPECT_EQ(metal.backend().selected, "metal");
    // With no backend named, the request is recorded as auto and resolves to metal here.
    const OrdinaryKrigingSystem automatic(obs, c, std::optional<std::string>());
    EXPECT_EQ(automatic.backend().requested, "auto");
    EXPECT_EQ(automatic.backend().selected, "metal");
    const OrdinaryKrigingSystem exact(obs, c, "cpu");
    const auto p = metal.predict(targets);
    const auto q = exact.predict(targets);
    // The same 2e-3 tolerance as the test kernel applies to the shipped device.
    for (std::size_t t = 0; t < targets.size(); ++t) {
        EXPECT_NEAR(p[t].estimate, q[t].estimate, 2e-3);
        EXPECT_NEAR(p[t].variance, q[t].variance, 2e-3);
    }
}

TEST(KrigingAccelerator, BackendNamesAreResolvedWithTheSelectionMessages) {
    const std::vector<KrigingObservation> obs{{0, 0, 1}, {1, 0, 2}};
    const KrigingConfig c = exponential(1.0, 0.0, 1.0);
    // The request is lower-cased before lookup, so the message names cuda; it is a known name that
    // this build does not include.
    EXPECT_EQ(
        core_error_text([&] { OrdinaryKrigingSystem(obs, c, "CUDA"); }),
        invalid("requested compute backend cuda is not available in this build; available backends: cpu, "
                "metal"));
    // Surrounding spaces are not trimmed, so " cpu" is an unknown name and the message shows it
    // with its space.
    EXPECT_EQ(
        core_error_text([&] { OrdinaryKrigingSystem(obs, c, " cpu"); }),
        invalid("unknown compute backend  cpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or "
                "webgpu"));
    // Upper-case CPU resolves to cpu.
    EXPECT_EQ(OrdinaryKrigingSystem(obs, c, "CPU").backend().selected, "cpu");
}

} // namespace
} // namespace zandrel::core
