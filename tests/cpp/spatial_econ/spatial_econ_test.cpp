/*
 * Exercises the spatial-econometrics layer through its public calls: error texts and classes, the
 * dense linear solver and least squares, feature-row validation, the linear predictor, and sparse
 * spatial weights built from triplets. Most failures are checked by comparing the display text of
 * the thrown SpatialEconError, captured through econ_error. Tests pass either the CPU backend or
 * the one selected as "metal". Below an entry-count threshold the results match the CPU path
 * exactly; above it they are compared with single-precision tolerances. The ring helper builds
 * row-standardised cycles of a chosen size to probe that threshold and the iterative reduced-form
 * solve.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.h"
#include "spatial_econ/error.h"
#include "support.h"
#include "spatial_econ/linalg.h"
#include "spatial_econ/weights.h"

namespace zandrel::econ {
namespace {

TEST(SpatialEconError, DisplayTexts) {
    EXPECT_STREQ(SpatialEconError::singular_system().what(), "linear system is singular or ill-conditioned");
    EXPECT_STREQ(SpatialEconError::geo_core("n_nodes must be positive").what(),
                 "geo core error: n_nodes must be positive");
    EXPECT_STREQ(SpatialEconError::accelerator("x").what(), "accelerator backend error: x");
    EXPECT_STREQ(SpatialEconError::io("No such file").what(), "io error: No such file");
    // Serialization failures report the Value class, not IO, even though both are data-handling
    // errors.
    EXPECT_EQ(SpatialEconError::io("x").error_class(), ErrorClass::IO);
    EXPECT_EQ(SpatialEconError::serialization("x").error_class(), ErrorClass::Value);
}

TEST(SolveLinearSystem, SwapsRowsForThePivot) {
    // The zero in the first pivot position forces a row swap; the swapped system gives x0 = 3, x1
    // = 2 exactly.
    EXPECT_EQ(solve_linear_system({{0, 1}, {1, 0}}, {2, 3}), (std::vector<double>{3, 2}));
}

TEST(SolveLinearSystem, RefusesSingularAndMalformedSystems) {
    const std::string singular = "linear system is singular or ill-conditioned";
    const std::string malformed = "linear system must be a finite non-empty square matrix";
    EXPECT_EQ(econ_error([] { solve_linear_system({{1, 1}, {1, 1}}, {1, 2}); }), singular);
    // A nonzero but tiny pivot is still refused, so singularity is judged against a tolerance
    // rather than exact zero.
    EXPECT_EQ(econ_error([] { solve_linear_system({{1e-20}}, {1}); }), singular);
    // Empty, non-square and non-finite inputs share one message, distinct from the singular one.
    EXPECT_EQ(econ_error([] { solve_linear_system({}, {}); }), malformed);
    EXPECT_EQ(econ_error([] { solve_linear_system({{1, 2, 3}, {4, 5, 6}}, {1, 2}); }), malformed);
    EXPECT_EQ(econ_error([] { solve_linear_system({{1, 0}, {0, 1}}, {1, std::nan("")}); }), malformed);
}

TEST(SolveLinearSystem, AgreesWithAHandSolvedSystem) {
    // 2x + y = 5, x + 3y = 10  ->  x = 1, y = 3.
    const std::vector<double> x = solve_linear_system({{2, 1}, {1, 3}}, {5, 10});
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 3.0, 1e-15);
}

TEST(LeastSquares, NormalEquationsOfTheWorkedExample) {
    const Rows x{{1, 0}, {1, 1}, {1, 2}};
    // X^T X = [[3,3],[3,5]] and X^T y = [9,13], so 3a + 3b = 9 and 3a + 5b = 13 give b = 2, a = 1.
    const std::vector<double> beta = solve_normal_equations(x, {1, 3, 5});
    EXPECT_NEAR(beta[0], 1.0, 1e-14);
    EXPECT_NEAR(beta[1], 2.0, 1e-14);
    // On the CPU backend least_squares_fit returns bit-identical coefficients to the direct
    // normal-equation solve.
    EXPECT_EQ(least_squares_fit(x, {1, 3, 5}, kCpu), beta);
    EXPECT_EQ(econ_error([] {
                  // The two columns are equal, so X^T X has rank one and the solve must fail.
                  solve_normal_equations({{1, 1}, {2, 2}, {3, 3}}, {1, 2, 3});
              }),
              "linear system is singular or ill-conditioned");
}

TEST(LeastSquares, LargeProblemsOnMetalAgreeToSinglePrecision) {
    Rows x;
    std::vector<double> y;
    // y is an exact linear combination of the three features, so the true coefficients are 0.5,
    // 2.0 and -1.5; the 1e-3 tolerance allows for single-precision accumulation.
    for (int i = 0; i < 2000; ++i) {
        const double t = i / 2000.0;
        x.push_back({1.0, t, std::sin(7 * t)});
        y.push_back(0.5 + 2.0 * t - 1.5 * std::sin(7 * t));
    }
    const std::vector<double> beta = least_squares_fit(x, y, accelerator::select_backend("metal"));
    EXPECT_NEAR(beta[0], 0.5, 1e-3);
    EXPECT_NEAR(beta[1], 2.0, 1e-3);
    EXPECT_NEAR(beta[2], -1.5, 1e-3);
}

TEST(ValidateFeatureRows, FirstOffendingRowDecides) {
    EXPECT_EQ(econ_error([] { validate_feature_rows({{1, 2}, {3}}, 2); }), "X must be rectangular");
    EXPECT_EQ(econ_error([] {
                  // Row 0 holds a NaN and row 1 is short; the NaN in the earlier row wins, so
                  // checks run row by row rather than check kind by check kind.
                  validate_feature_rows({{1, std::nan("")}, {3}}, 2);
              }),
              "X must contain only finite values");
    EXPECT_EQ(econ_error([] { validate_feature_rows({{1}}, 2); }), "X row count must match spatial weights");
    // With no rows at all, the empty-row message is reported even though the row count matches the
    // expected 0.
    EXPECT_EQ(econ_error([] { validate_feature_rows({}, 0); }), "X must contain at least one row");
    EXPECT_EQ(econ_error([] { validate_feature_rows({{}}, 1); }), "X must contain at least one feature");
}

TEST(LinearPredictor, StaysOnTheCpuBelowTheThresholdAndAddsTheIntercept) {
    // A 100x100 input (10000 entries) is below the accelerator threshold, so the result must equal
    // the sequential CPU sum exactly.
    Rows x(100, std::vector<double>(100, 0.1));
    const std::vector<double> beta(100, 0.3);
    const auto metal = accelerator::select_backend("metal");
    const std::vector<double> small = linear_predictor_with_intercept(beta, x, metal, 2.0);
    double expected = 0.0;
    for (int j = 0; j < 100; ++j)
        expected += 0.1 * 0.3;
    // The intercept 2.0 is added after the dot product of the 100 products of 0.03.
    EXPECT_EQ(small[0], expected + 2.0);
    Rows big(200, std::vector<double>(100, 0.1));
    // 200x100 = 20000 entries crosses the threshold, hence the looser 1e-5 check.
    const std::vector<double> accelerated = linear_predictor(big, beta, metal);
    EXPECT_NEAR(accelerated[0], expected, 1e-5);
}

TEST(Weights, TripletsDropZerosAndStandardise) {
    // The (1,0) triplet has weight 0.0 and is dropped, leaving row 1 empty; row 0's single weight
    // 2.0 is standardised to 1.0.
    const geo::SpatialWeights w = spatial_weights_from_triplets(2, 2, {0, 1}, {1, 0}, {2.0, 0.0}, true);
    EXPECT_EQ(w.indptr, (std::vector<std::uint64_t>{0, 1, 1}));
    EXPECT_EQ(w.data, (std::vector<double>{1.0}));
    EXPECT_TRUE(w.row_normalized);
}

TEST(Weights, RegressionCheck) {
    geo::SpatialWeights w = spatial_weights_from_triplets(2, 2, {0}, {1}, {1.0}, false);
    validate_regression_weights(w);
    // Pointing the entry at its own row puts a weight on the diagonal.
    w.indices[0] = 0;
    EXPECT_EQ(econ_error([&] { validate_regression_weights(w); }),
              "spatial econometric weights must have a zero diagonal");
    // Column 2 is out of range for a 2-node matrix.
    w.indices[0] = 2;
    EXPECT_EQ(econ_error([&] { validate_regression_weights(w); }),
              "spatial weights must have valid columns and non-negative finite values");
    // Two nodes need an indptr of length 3; length 2 is malformed.
    w.indptr = {0, 1};
    EXPECT_EQ(econ_error([&] { validate_regression_weights(w); }),
              "spatial weights must be a valid square CSR matrix");
}

TEST(Weights, StabilityBoundAndAdmissibility) {
    const geo::SpatialWeights w =
        spatial_weights_from_triplets(3, 3, {0, 1, 1}, {1, 0, 2}, {0.5, 1.5, 0.5}, false);
    // Row sums are 0.5, 2.0 and 0; the expected bound 0.5 is the reciprocal of the largest row
    // sum.
    EXPECT_EQ(spatial_stability_bound(w), 0.5);
    // The only triplet is zero and is dropped, so no positive weight remains.
    const geo::SpatialWeights empty = spatial_weights_from_triplets(2, 2, {0}, {1}, {0.0}, false);
    EXPECT_EQ(econ_error([&] { spatial_stability_bound(empty); }),
              "a spatial dependence model requires at least one positive spatial weight");
    EXPECT_EQ(econ_error([] { check_admissible_parameter("rho", 1.5, 1.0); }),
              "rho=1.5 is outside the admissible interval (-1, 1)");
    // The interval is open: a value equal to the bound is rejected.
    EXPECT_EQ(econ_error([] { check_admissible_parameter("rho", 1.0, 1.0); }),
              "rho=1 is outside the admissible interval (-1, 1)");
    // NaN fails the interval test and is printed as NaN.
    EXPECT_EQ(econ_error([] { check_admissible_parameter("spatial parameter", std::nan(""), 0.5); }),
              "spatial parameter=NaN is outside the admissible interval (-0.5, 0.5)");
    check_admissible_parameter("rho", -0.999, 1.0);
}

TEST(Weights, LagsFilterAndReducedFormSolve) {
    // Row 0 stores column 1 twice: both entries count.
    const geo::SpatialWeights w =
        geo::SpatialWeights::create(2, {0, 2, 3}, {1, 1, 0}, {0.25, 0.25, 1.0}, std::nullopt, false);
    // Row 0 gives 0.25*4 + 0.25*4 = 2 and row 1 gives 1.0*2 = 2, so duplicate entries are summed.
    EXPECT_EQ(spatial_lag_vector(w, std::vector<double>{2.0, 4.0}, kCpu), (std::vector<double>{2.0, 2.0}));
    EXPECT_EQ(econ_error([&] { spatial_lag_vector(w, std::vector<double>{1.0}, kCpu); }),
              "vector length must match spatial weights columns");
    // Row 0: 0.5*(3,30) = (1.5,15); row 1 copies row 0 of the input, (1,10).
    EXPECT_EQ(spatial_lag_matrix(w, {{1, 10}, {3, 30}}, kCpu), (Rows{{1.5, 15}, {1, 10}}));
    // Off-diagonals are -rho times the summed weights: -0.5*0.5 = -0.25 and -0.5*1.0 = -0.5.
    EXPECT_EQ(spatial_filter_matrix(w, 0.5), (Rows{{1, -0.25}, {-0.5, 1}}));
    EXPECT_EQ(spatial_filter_matrix(w, 0.0), (Rows{{1, 0}, {0, 1}}));
    // (I - 0.5 W) y = m with m = (1, 2): y0 - 0.25 y1 = 1, -0.5 y0 + y1 = 2  ->  y0 = 12/7, y1 = 20/7.
    const std::vector<double> y = solve_spatial_lag({1, 2}, w, kCpu, 0.5);
    EXPECT_NEAR(y[0], 12.0 / 7.0, 1e-15);
    EXPECT_NEAR(y[1], 20.0 / 7.0, 1e-15);
    EXPECT_EQ(econ_error([&] { solve_spatial_lag({1}, w, kCpu, 0.5); }),
              "spatial lag mean length must match spatial weights");
}

// A row-standardised ring: every node weighs its two neighbours 0.5 each.
geo::SpatialWeights ring(std::uint64_t n) {
    std::vector<std::uint64_t> rows, cols;
    std::vector<double> values;
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.insert(rows.end(), {i, i});
        // Adding n before subtracting 1 keeps the unsigned left-neighbour index from wrapping
        // below zero at i = 0.
        cols.insert(cols.end(), {(i + 1) % n, (i + n - 1) % n});
        values.insert(values.end(), {1.0, 1.0});
    }
    return spatial_weights_from_triplets(n, n, rows, cols, values, true);
}

TEST(Weights, TheLagGoesToTheAcceleratorFromSixteenThousandEntries) {
    const auto metal = accelerator::select_backend("metal");
    const geo::SpatialWeights below = ring(8191); // 16382 entries
    EXPECT_EQ(spatial_lag_vector(below, std::vector<double>(8191, 0.1), metal)[7], 0.1);
    const geo::SpatialWeights at = ring(8192); // 16384 entries
    // At the threshold the accelerated lag returns 0.1 rounded to float, while the CPU path keeps
    // the exact double.
    EXPECT_EQ(spatial_lag_vector(at, std::vector<double>(8192, 0.1), metal)[7], static_cast<double>(0.1f));
    EXPECT_EQ(spatial_lag_vector(at, std::vector<double>(8192, 0.1), kCpu)[7], 0.1);
}

TEST(Weights, LargeWeightsOnMetalIterateToTheDirectSolution) {
    // 20000 nodes, 40000 entries: above the accelerator threshold.
    const std::uint64_t n = 20000;
    const geo::SpatialWeights w = ring(n);
    const auto metal = accelerator::select_backend("metal");
    std::vector<double> m(n, 1.0);
    // With constant m the solution is m / (1 - rho).
    const std::vector<double> y = solve_spatial_lag(m, w, metal, 0.5);
    for (std::uint64_t i = 0; i < n; i += 997)
        EXPECT_NEAR(y[i], 2.0, 1e-4);
    // With rho = 0 the result equals m exactly.
    EXPECT_EQ(solve_spatial_lag(m, w, metal, 0.0), m);
    const std::vector<double> lag = spatial_lag_vector(w, m, metal);
    // Averaging ones gives exactly 1.0 even in single precision.
    EXPECT_EQ(lag[5], 1.0);
}

TEST(Weights, AcceleratorFormRefusesOffsetsBeyondThirtyTwoBits) {
    geo::SpatialWeights w;
    w.n_nodes = 1;
    // 2^33 cannot be held in the 32-bit offsets of the accelerator form.
    w.indptr = {0, std::uint64_t{1} << 33};
    EXPECT_EQ(econ_error([&] { AcceleratorCsrWeights::from_spatial_weights(w); }),
              "CSR indptr exceeds u32 range");
    w.indptr = {0, 1};
    // 2^32 is one past the largest 32-bit value.
    w.indices = {std::uint64_t{1} << 32};
    w.data = {1.0};
    EXPECT_EQ(econ_error([&] { AcceleratorCsrWeights::from_spatial_weights(w); }),
              "CSR index exceeds u32 range");
}

} // namespace
} // namespace zandrel::econ
