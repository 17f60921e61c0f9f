/*
 * Tests the conformal residual quantiles and the calibration report. The basic rule sorts the
 * residuals and takes the k-th smallest, k = ceil((1 - alpha) * (n + 1)), or the largest when k
 * exceeds n; the split, weighted, rolling-origin, group and nearest-neighbour variants feed it
 * residuals between actual and prediction and validate a ConformalCalibrationWindow along the way.
 * Many tests fix the order in which inputs are checked, because only the first failure is
 * reported. The report summarises interval coverage and width by horizon and spatial block and
 * serialises them as JSON.
 */
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prob/calibration_report.h"
#include "prob/conformal.h"
#include "prob_test_support.h"

namespace zandrel::prob {
namespace {

using testing::error_text;
using testing::invalid;
using V = std::vector<double>;
using S = std::vector<std::string>;

// A window that passes validation; the split and weighted results below use every row given, not a
// slice chosen by it.
const ConformalCalibrationWindow kWindow{5, 5, 8, 8};

TEST(ConformalResidualQuantile, FiniteSampleRule) {
    struct Case {
        V residuals;
        double alpha;
        double expected;
    };
    // n = 4 here, so k = ceil((1 - alpha) * 5); nine residuals at alpha 0.05 give k = ceil(9.5) =
    // 10 > 9, hence the largest.
    const std::vector<Case> cases = {
        {{4.0, 2.0, 1.0, 3.0}, 0.2, 4.0}, // k = ceil(0.8 * 5) = 4
        {{4.0, 2.0, 1.0, 3.0}, 0.5, 3.0}, // k = ceil(2.5) = 3
        {{4.0, 2.0, 1.0, 3.0}, 0.1, 4.0}, // k = 5 > 4: the largest
        {{9, 8, 7, 6, 5, 4, 3, 2, 1}, 0.05, 9.0},
        {{4.0, 2.0, 1.0, 3.0}, 0.99, 1.0}, // k = ceil(0.05) = 1
        {{5.0}, 0.5, 5.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(conformal_residual_quantile(c.residuals, c.alpha), c.expected) << c.alpha;
    EXPECT_EQ(error_text([] { conformal_residual_quantile(V{}, 0.5); }),
              invalid("residuals must contain at least one value"));
    EXPECT_EQ(error_text([] { conformal_residual_quantile(V{NAN}, 0.5); }),
              invalid("residuals must contain only finite values"));
    // Zero of either sign, one, values outside (0, 1), NaN and infinity are all refused.
    for (double alpha : V{0.0, -0.0, 1.0, 1.5, -0.1, NAN, INFINITY})
        EXPECT_EQ(error_text([&] { conformal_residual_quantile(V{1.0}, alpha); }),
                  invalid("alpha must be finite and in (0, 1)"));
}

TEST(CalibrationWindow, ChecksInOrder) {
    struct Case {
        ConformalCalibrationWindow window;
        std::string message;
    };
    // Each case passes every check before the named one, so the list fixes the order: training
    // size, training before calibration, calibration size, calibration before test.
    const std::vector<Case> cases = {
        {{0, 0, 1, 1}, invalid("training split must contain at least one row")},
        {{5, 4, 10, 12}, invalid("training rows must end before calibration rows start")},
        {{1, 3, 3, 4}, invalid("calibration split must contain at least one row")},
        {{5, 5, 5, 5}, invalid("calibration split must contain at least one row")},
        {{1, 2, 6, 5}, invalid("calibration rows must end before test rows start")},
        {{5, 5, 10, 10}, "<no error>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { validate_calibration_window(c.window); }), c.message);
    // The window comes before alpha and the pairs.
    EXPECT_EQ(error_text([] {
                  split_conformal_residual_quantile(V{}, V{1.0}, {0, 0, 1, 1}, 2.0);
              }),
              invalid("training split must contain at least one row"));
    // The empty actual and mismatched lengths are not reported because alpha 2.0 is checked first.
    EXPECT_EQ(error_text([] { split_conformal_residual_quantile(V{}, V{1.0}, kWindow, 2.0); }),
              invalid("alpha must be finite and in (0, 1)"));
}

TEST(SplitAndWeighted, ResidualsOneToFour) {
    const V actual{1.0, 2.0, 3.0, 4.0}, zeros(4, 0.0);
    // Residuals 1 to 4 at alpha 0.5: k = ceil(0.5 * 5) = 3 gives 3, while equal weights give 2,
    // where the cumulative weight first reaches half of the total 4.
    EXPECT_EQ(split_conformal_residual_quantile(actual, zeros, kWindow, 0.5), 3.0);
    EXPECT_EQ(weighted_conformal_residual_quantile(actual, zeros, V(4, 1.0), 0.5, kWindow), 2.0);
    // Residuals 1, 2, 3 with weights 1, 1, 2: threshold 2 reached at the residual 2.
    EXPECT_EQ(weighted_conformal_residual_quantile(V{3.0, -1.0, 2.0}, V{0.0, 1.0, 0.0}, V{2.0, 1.0, 1.0}, 0.5,
                                                   kWindow),
              2.0);
    EXPECT_EQ(error_text([&] {
                  // A single zero weight among positive ones is enough to refuse the call.
                  weighted_conformal_residual_quantile(actual, zeros, V{1, 0, 1, 1}, 0.5, kWindow);
              }),
              invalid("weights must be positive"));
    EXPECT_EQ(error_text([&] {
                  weighted_conformal_residual_quantile(actual, zeros, V{1, 1}, 0.5, kWindow);
              }),
              invalid("actual and weights must have the same length"));
}

TEST(RollingOrigin, CutoffsInGivenOrder) {
    const V actual{1.0, 5.0, 2.0, 4.0}, zeros(4, 0.0);
    // Cutoff 3: residuals 1, 5, 2, k = ceil(0.5 * 4) = 2 -> 2; cutoff 2: 1, 5, k = 2 -> 5.
    EXPECT_EQ(
        rolling_origin_conformal_residual_quantiles(actual, zeros, std::vector<std::uint64_t>{3, 2, 3}, 0.5),
        (V{2.0, 5.0, 2.0}));
    struct Case {
        std::vector<std::uint64_t> cutoffs;
        std::string message;
    };
    // Every cutoff is checked, so a valid 3 does not excuse a later 0; 5 exceeds the four rows; 1
    // passes the range check but leaves the calibration split empty.
    const std::vector<Case> cases = {
        {{}, invalid("cutoffs must contain at least one cutoff")},
        {{3, 0}, invalid("each cutoff must be inside the calibration history")},
        {{5}, invalid("each cutoff must be inside the calibration history")},
        {{1}, invalid("calibration split must contain at least one row")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            error_text([&] { rolling_origin_conformal_residual_quantiles(actual, zeros, c.cutoffs, 0.5); }),
            c.message);
}

TEST(Group, LabelsInByteOrder) {
    // Labels sort by byte value, so uppercase B comes before a and b, and the label whose first
    // byte is above 0x7f comes last.
    const std::vector<std::string> groups{"b", "a", "b", "\xc3\xa9", "B"};
    const auto q =
        group_conformal_residual_quantiles(V{1.0, 2.0, 3.0, 4.0, 5.0}, V(5, 0.0), groups, 0.5, kWindow);
    ASSERT_EQ(q.size(), 4u);
    // Group b holds residuals 1 and 3: k = ceil(0.5 * 3) = 2 gives 3; the single-row groups a and
    // B give their own residual.
    EXPECT_EQ(q[0], (std::pair<std::string, double>{"B", 5.0}));
    EXPECT_EQ(q[1], (std::pair<std::string, double>{"a", 2.0}));
    EXPECT_EQ(q[2], (std::pair<std::string, double>{"b", 3.0}));
    EXPECT_EQ(q[3].first, "\xc3\xa9");
    // Serialisation writes an object keyed by label, with doubles always carrying a decimal point.
    EXPECT_EQ(serialize(GroupQuantiles{{"a", 0.5}, {"b", 2.0}}), R"({"a":0.5,"b":2.0})");
    EXPECT_EQ(error_text([&] {
                  group_conformal_residual_quantiles(V{1.0, 2.0}, V{0.0, 0.0}, S{"a"}, 0.5, kWindow);
              }),
              invalid("groups length must match actual length"));
}

TEST(Nearest, NeighboursAndTies) {
    const V actual{1.0, 2.0, 3.0, 4.0}, zeros(4, 0.0), cx{0.0, 1.0, 2.0, 3.0}, cy(4, 0.0);
    // Query at 0 takes rows 0, 1 (residuals 1, 2); query at 3 takes rows 3, 2 (4, 3); k = ceil(1.5) = 2.
    EXPECT_EQ(nearest_conformal_residual_quantiles(actual, zeros, cx, cy, V{0.0, 3.0}, V{0.0, 0.0}, 2,
                                                   kWindow, 0.5, "cpu"),
              (V{2.0, 4.0}));
    // More neighbours than rows: all of them.
    EXPECT_EQ(
        nearest_conformal_residual_quantiles(actual, zeros, cx, cy, V{0.0}, V{0.0}, 99, kWindow, 0.5, "cpu"),
        (V{3.0}));
    // Rows 1 and 3 tie at distance 1 from the query at 2: the lower row (residual 2) is taken with row 2.
    EXPECT_EQ(
        nearest_conformal_residual_quantiles(actual, zeros, cx, cy, V{2.0}, V{0.0}, 2, kWindow, 0.5, "cpu"),
        (V{3.0}));
    // At alpha 0.01, k = ceil(0.99 * 3) = 3 exceeds the two neighbours, so the larger residual 3
    // is returned; at 0.99, k = 1 gives 2.
    EXPECT_EQ(
        nearest_conformal_residual_quantiles(actual, zeros, cx, cy, V{2.0}, V{0.0}, 2, kWindow, 0.01, "cpu"),
        (V{3.0}));
    EXPECT_EQ(
        nearest_conformal_residual_quantiles(actual, zeros, cx, cy, V{2.0}, V{0.0}, 2, kWindow, 0.99, "cpu"),
        (V{2.0}));
}

TEST(Nearest, ChecksInOrder) {
    const V a{1.0, 2.0}, p{0.0, 0.0};
    // The unknown backend is reported although the window, alpha and neighbour count are also
    // invalid, so the backend is checked first.
    const std::string unknown = error_text([&] {
        nearest_conformal_residual_quantiles(a, p, a, a, a, a, 0, {0, 0, 0, 0}, 5.0, "gpu");
    });
    EXPECT_EQ(unknown.rfind("invalid input: unknown compute backend gpu;", 0), 0u) << unknown;
    struct Case {
        V cx, cy, qx, qy;
        std::uint64_t k;
        std::string message;
    };
    // The calibration lengths are compared with each other before with actual, then the query
    // lengths, then the neighbour count.
    const std::vector<Case> cases = {
        {a, V{1.0}, a, a, 1, invalid("calibration_x and calibration_y must have the same length")},
        {V{1.0}, V{1.0}, a, a, 1, invalid("calibration_x and actual must have the same length")},
        {a, a, a, V{}, 1, invalid("query_x and query_y must have the same length")},
        {a, a, a, a, 0, invalid("neighbor_count must be positive")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] {
                      nearest_conformal_residual_quantiles(a, p, c.cx, c.cy, c.qx, c.qy, c.k, kWindow, 0.5,
                                                           "cpu");
                  }),
                  c.message);
}

TEST(Nearest, AcceleratedDistancesPickTheSameNeighbours) {
    std::mt19937_64 rng(21);
    std::uniform_real_distribution<double> u(0.0, 100.0);
    // The metal path must choose the same neighbours as the CPU path, so the quantiles are
    // compared exactly.
    const std::size_t c = 300, q = 60; // 18000 pairs
    V actual(c), prediction(c), cx(c), cy(c), qx(q), qy(q);
    for (std::size_t i = 0; i < c; ++i) {
        actual[i] = u(rng);
        prediction[i] = u(rng);
        cx[i] = u(rng);
        cy[i] = u(rng);
    }
    for (std::size_t i = 0; i < q; ++i) {
        qx[i] = u(rng);
        qy[i] = u(rng);
    }
    EXPECT_EQ(
        nearest_conformal_residual_quantiles(actual, prediction, cx, cy, qx, qy, 25, kWindow, 0.2, "metal"),
        nearest_conformal_residual_quantiles(actual, prediction, cx, cy, qx, qy, 25, kWindow, 0.2, "cpu"));
    // A coordinate finite in double precision but beyond single precision fails on the accelerated path only.
    cx[0] = 1e300;
    EXPECT_NO_THROW(
        nearest_conformal_residual_quantiles(actual, prediction, cx, cy, qx, qy, 25, kWindow, 0.2, "cpu"));
    EXPECT_EQ(
        error_text([&] {
            nearest_conformal_residual_quantiles(actual, prediction, cx, cy, qx, qy, 25, kWindow, 0.2,
                                                 "metal");
        }),
        invalid("pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths"));
}

TEST(CalibrationReport, GroupsAndJson) {
    const auto report = benchmark_calibration_report(
        V{1.0, 2.0, 3.0, 9.0}, V{0.0, 2.0, 3.5, 0.0}, V{1.0, 4.0, 4.0, 1.0},
        std::vector<std::uint64_t>{10, 2, 10, 9}, S{"north", "east", "north", "east"}, -0.5);
    // Rows 0 and 1 lie inside their intervals, rows 2 and 3 do not, so horizon 10 covers 1 of 2
    // and horizon 9 none; widths are means, (1 + 0.5) / 2 = 0.75 for horizon 10. Horizon keys are
    // ordered numerically, 2 before 10.
    EXPECT_EQ(serialize(report), R"({"coverage_by_horizon":{"2":1.0,"9":0.0,"10":0.5},)"
                                 R"("coverage_by_spatial_block":{"east":0.5,"north":0.5},)"
                                 R"("width_by_horizon":{"2":2.0,"9":1.0,"10":0.75},)"
                                 R"("residual_morans_i_after_calibration":-0.5})");
    const auto none = benchmark_calibration_report(V{1.0}, V{0.0}, V{1.0}, std::vector<std::uint64_t>{1},
                                                   S{"a"}, std::nullopt);
    EXPECT_EQ(serialize(none), R"({"coverage_by_horizon":{"1":1.0},"coverage_by_spatial_block":{"a":1.0},)"
                               R"("width_by_horizon":{"1":1.0},"residual_morans_i_after_calibration":null})");
}

TEST(CalibrationReport, ChecksInOrder) {
    const V a{1.0, 2.0}, l{0.0, 3.0}, u{2.0, 2.5};
    const std::vector<std::uint64_t> h{1, 2};
    const std::vector<std::string> b{"x", "y"};
    EXPECT_EQ(error_text([&] { benchmark_calibration_report(a, V{0.0}, u, h, b, std::nullopt); }),
              invalid("actual and lower must have the same length"));
    // The horizon length is checked before the spatial blocks, which are also short here.
    EXPECT_EQ(
        error_text([&] { benchmark_calibration_report(a, l, u, std::vector<std::uint64_t>{1}, S{}, NAN); }),
        invalid("horizons length must match actual length"));
    EXPECT_EQ(error_text([&] { benchmark_calibration_report(a, l, u, h, S{"x"}, NAN); }),
              invalid("spatial_blocks length must match actual length"));
    EXPECT_EQ(error_text([&] { benchmark_calibration_report(a, l, u, h, b, INFINITY); }),
              invalid("residual_morans_i_after_calibration must be finite when provided"));
    EXPECT_EQ(error_text([&] { benchmark_calibration_report(a, l, u, h, b, 0.1); }),
              invalid("lower bounds must be less than or equal to upper bounds"));
}

} // namespace
} // namespace zandrel::prob
