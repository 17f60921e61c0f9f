/*
 * Tests the piecewise linear seasonal fit from its small kernels up to whole series and the
 * multi-series forecaster. Covered are changepoint placement, regressor standardisation, residual
 * kernels, the constrained normal-equation solver and its penalties. Whole-series fits are checked
 * against a penalised Cholesky solve built separately here. That solve runs on a hand-made design
 * of intercept, slope, one hinge and weekly Fourier order 3. Because known_series reseeds its
 * generator on each call, every test that uses it sees identical data, so fits can be compared
 * number by number and refits can be compared with EXPECT_EQ.
 */
#include "core/booster/objective/weighted_quantile.h"
#include "core/forecasting/piecewise/piecewise_fit.h"
#include "core/forecasting/piecewise/piecewise_predict.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using Config = PiecewiseLinearSeasonalConfig;

// Daily rows from 2024-01-01 with the given targets and covariates.
std::vector<ForecastRow> daily_rows(const std::vector<double>& targets,
                                    const std::vector<CovariateMap>& covariates = {}) {
    // Row i takes covariates[i] when one is given and an empty map otherwise, so a shorter
    // covariate list leaves the later rows without covariates.
    std::vector<ForecastRow> rows;
    // Timestamps start at midnight and step by exactly 86400 seconds, so row i sits at elapsed day
    // i, which is the t the reference design uses.
    Timestamp ts = at("2024-01-01");
    for (std::size_t i = 0; i < targets.size(); ++i) {
        rows.push_back(
            ForecastRow::make("s", ts, i < covariates.size() ? covariates[i] : CovariateMap{}, targets[i]));
        ts = *add_seconds(ts, 86400);
    }
    return rows;
}

// With weekly terms and even changepoints off, the tests below rely on a design of intercept and
// slope only, plus any explicit changepoint columns: two coefficients in the residual kernels and
// five with three explicit changepoints.
Config plain() {
    Config c;
    c.weekly_fourier_order = 0;
    c.changepoints = 0;
    return c;
}

// Divides the largest absolute difference by the largest absolute wanted value, so the error is
// relative to the whole vector and not per element. For example, want {10, -0.1} and got {10.001,
// -0.1} give 0.001 / 10 = 1e-4.
double max_relative_error(const std::vector<double>& got, const std::vector<double>& want) {
    double scale = 0.0, diff = 0.0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        scale = std::max(scale, std::fabs(want[i]));
        diff = std::max(diff, std::fabs(got[i] - want[i]));
    }
    return diff / scale;
}

// ---- independent reference: explicit design, Cholesky solve of (X'WX + diag(pen)) b = X'Wy

struct Reference {
    // One design row per observation; its column order must match the coefficient order of the fit
    // being compared.
    std::vector<std::vector<double>> x;
    std::vector<double> y;
};

// Factors A = L L^T column by column, then solves L z = b forward and L^T out = z backward. Only
// the lower triangle of a is read. Sums are kept in long double to keep the 1e-8 to 1e-12
// comparisons meaningful. A matrix that is not positive definite gives a negative d, and the
// square root then yields NaN.
std::vector<double> cholesky_solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
    for (std::size_t j = 0; j < n; ++j) {
        long double d = a[j][j];
        for (std::size_t k = 0; k < j; ++k)
            d -= static_cast<long double>(l[j][k]) * l[j][k];
        // Diagonal of L: the square root of what remains of a[j][j] after subtracting the squares
        // already placed in row j.
        l[j][j] = std::sqrt(static_cast<double>(d));
        for (std::size_t i = j + 1; i < n; ++i) {
            long double s = a[i][j];
            for (std::size_t k = 0; k < j; ++k)
                s -= static_cast<long double>(l[i][k]) * l[j][k];
            l[i][j] = static_cast<double>(s / l[j][j]);
        }
    }
    std::vector<double> z(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        long double s = b[i];
        for (std::size_t k = 0; k < i; ++k)
            s -= static_cast<long double>(l[i][k]) * z[k];
        z[i] = static_cast<double>(s / l[i][i]);
    }
    // Counting down with i-- > 0 visits n-1 down to 0 without the unsigned index wrapping below
    // zero.
    for (std::size_t i = n; i-- > 0;) {
        long double s = z[i];
        for (std::size_t k = i + 1; k < n; ++k)
            s -= static_cast<long double>(l[k][i]) * out[k];
        out[i] = static_cast<double>(s / l[i][i]);
    }
    return out;
}

// Forms X'WX and X'Wy by summing weighted outer products over rows, then adds each column's ridge
// penalty to the diagonal. The penalty length sets the number of columns, and weights needs one
// entry per row of r. A zero weight drops its row entirely.
std::vector<double> penalised_solve(const Reference& r, const std::vector<double>& penalty,
                                    const std::vector<double>& weights) {
    const std::size_t p = penalty.size();
    std::vector<std::vector<double>> a(p, std::vector<double>(p, 0.0));
    std::vector<double> b(p, 0.0);
    for (std::size_t i = 0; i < r.y.size(); ++i)
        for (std::size_t u = 0; u < p; ++u) {
            b[u] += weights[i] * r.x[i][u] * r.y[i];
            for (std::size_t v = 0; v < p; ++v)
                a[u][v] += weights[i] * r.x[i][u] * r.x[i][v];
        }
    for (std::size_t j = 0; j < p; ++j)
        a[j][j] += penalty[j];
    return cholesky_solve(a, b);
}

// Intercept, slope, one hinge at `cp`, weekly Fourier of order 3 (sin, cos per order).
std::vector<double> reference_row(double t, double cp) {
    // The hinge is zero up to the changepoint and grows by one per day after it; for t = 45 and cp
    // = 40 it is 5. The coefficient on it is therefore the change in slope.
    std::vector<double> x{1.0, t, std::max(t - cp, 0.0)};
    for (int j = 1; j <= 3; ++j) {
        // Order j completes j cycles per 7-day week, giving sin and cos columns in the order j =
        // 1, 2, 3 after the three trend columns.
        const double angle = 2.0 * std::numbers::pi * j * t / 7.0;
        x.push_back(std::sin(angle));
        x.push_back(std::cos(angle));
    }
    return x;
}

struct KnownSeries {
    std::vector<ForecastRow> rows;
    Reference reference;
    // Day 40 is the same instant as the 2024-02-10 changepoint in known_config, so reference and
    // fit share one hinge.
    double changepoint = 40.0;
};

// Trend 10 + 0.3 t, slope -0.5 more after day 40, weekly wave, Gaussian noise.
KnownSeries known_series(double outlier = 0.0) {
    KnownSeries s;
    // A fixed seed makes every call produce the same noise, so repeated known_series() calls and
    // refits of s.rows see identical targets.
    std::mt19937_64 gen(7);
    std::normal_distribution<double> noise(0.0, 0.4);
    std::vector<double> targets;
    for (int i = 0; i < 90; ++i) {
        const double t = i;
        // The 0.7 term at 4*pi*t/7 is the second weekly harmonic, so every true component lies
        // inside the order-3 design and only the 0.4 standard-deviation noise is left unexplained.
        double y = 10.0 + 0.3 * t - 0.5 * std::max(t - s.changepoint, 0.0) +
                   2.0 * std::sin(2.0 * std::numbers::pi * t / 7.0) +
                   0.7 * std::cos(4.0 * std::numbers::pi * t / 7.0) + noise(gen);
        // The optional outlier lands on row 60, after the changepoint; only the Huber test sets
        // it.
        if (i == 60) y += outlier;
        targets.push_back(y);
        s.reference.x.push_back(reference_row(t, s.changepoint));
        s.reference.y.push_back(y);
    }
    s.rows = daily_rows(targets);
    return s;
}

// The expected feature count of 9 (intercept, slope, one delta, six Fourier columns) shows the
// explicit timestamp is the only changepoint. The penalties checked later put 0.05 on slope and
// delta, 0.01 on the Fourier columns and none on the intercept.
Config known_config() {
    Config c;
    c.weekly_fourier_order = 3;
    // January has 31 days, so 2024-02-10 is 40 days after 2024-01-01.
    c.changepoint_timestamps = {at("2024-02-10")}; // day 40
    c.changepoint_l2_regularization = 0.05;
    c.seasonality_l2_regularization = 0.01;
    return c;
}

// ---- changepoint placement

TEST(PiecewiseFitKernels, EvenChangepointsSitOnRowsOfTheRangeShare) {
    // Rows are spaced half a day apart, so an expected row index r shows up as day r / 2 in the
    // result.
    struct Case {
        std::size_t rows;
        std::uint64_t requested;
        double range;
        std::vector<double> expected_rows;
    };
    // The expected rows follow floor(k * 80 / 26) for k = 1..25 in the first case (k = 13 gives
    // 40) and floor(k * 19 / 3) in the last (6 and 12). Requests that exceed the rows available
    // come back shorter, and two rows or zero requested give none.
    const std::vector<Case> cases{
        {101, 25, 0.8, {3,  6,  9,  12, 15, 18, 21, 24, 27, 30, 33, 36, 40,
                        43, 46, 49, 52, 55, 58, 61, 64, 67, 70, 73, 76}},
        {10, 25, 0.8, {1, 2, 3, 4, 5, 6}},
        {3, 25, 1.0, {1}},
        {2, 25, 1.0, {}},
        {50, 0, 1.0, {}},
        {20, 2, 1.0, {6, 12}},
    };
    for (const Case& c : cases) {
        std::vector<double> days;
        for (std::size_t i = 0; i < c.rows; ++i)
            days.push_back(0.5 * static_cast<double>(i)); // row i sits at day i / 2
        Config config;
        config.changepoints = c.requested;
        config.changepoint_range = c.range;
        std::vector<double> expected;
        for (double r : c.expected_rows)
            expected.push_back(0.5 * r);
        EXPECT_EQ(place_even_changepoints(days, config), expected) << c.rows << " rows";
    }
}

TEST(PiecewiseFitKernels, ExplicitChangepointsMustLieInsideTheTrainingRange) {
    // Days are counted from first, so one second in gives 1/86400. The checks below show that both
    // first and last are rejected as changepoints.
    const Timestamp first = at("2024-01-01"), last = at("2024-01-10");
    EXPECT_EQ(changepoint_days({at("2024-01-01T00:00:01")}, first, last, "s"),
              std::vector<double>{1.0 / 86400.0});
    EXPECT_TRUE(fails_with(
        [&] {
            // The valid 2024-01-05 is listed first, yet the message names the start timestamp, so
            // each listed timestamp is checked and not just the first.
            changepoint_days({at("2024-01-05"), first}, first, last, "s1");
        },
        "changepoint timestamp 2024-01-01 00:00:00 must be inside the training range for "
        "series s1"));
    EXPECT_TRUE(fails_with([&] { changepoint_days({last}, first, last, "s1"); },
                           "changepoint timestamp 2024-01-10 00:00:00 must be inside the training range for "
                           "series s1"));

    Config config = plain();
    config.changepoint_timestamps = {at("2024-01-08"), at("2024-01-03"), at("2024-01-05")};
    // Timestamps given out of order come back sorted as days 2, 4 and 7. Feature count 5 is
    // intercept, slope and three delta columns.
    const auto fitted = fit_piecewise_series(config, "s", daily_rows({1, 2, 4, 3, 5, 7, 6, 8, 9, 11}));
    EXPECT_EQ(fitted.changepoints, (std::vector<double>{2.0, 4.0, 7.0}));
    EXPECT_EQ(fitted.feature_count, 5U);
}

// ---- regressor standardisation

TEST(PiecewiseFitKernels, RegressorStatisticsStandardiseOnlyNonIndicatorColumns) {
    struct Case {
        std::vector<double> values;
        RegressorStandardization mode;
        PiecewiseLinearRegressorStats expected;
    };
    // Under Auto, columns that look like 0/1 indicators, constant columns and columns within 1e-13
    // of 0 and 1 keep mean 0 and scale 1 unstandardised. {1, 2, 3} gets mean 2 and the population
    // scale sqrt((1 + 0 + 1) / 3). Mode None skips standardisation entirely.
    const std::vector<Case> cases{
        {{0, 1, 1, 0}, RegressorStandardization::Auto, {0.0, 1.0, false}},
        {{1, 2, 3}, RegressorStandardization::Auto, {2.0, std::sqrt(2.0 / 3.0), true}},
        {{2, 2, 2}, RegressorStandardization::Auto, {0.0, 1.0, false}},
        {{1, 2, 3}, RegressorStandardization::None, {0.0, 1.0, false}},
        {{1e-13, 1.0 - 1e-13, 1.0}, RegressorStandardization::Auto, {0.0, 1.0, false}},
    };
    for (const Case& c : cases) {
        Config config = plain();
        config.extra_regressors = {"x"};
        config.regressor_standardization = c.mode;
        std::vector<CovariateMap> covariates;
        for (double v : c.values)
            covariates.push_back({{"x", v}});
        // Targets are all 1 because only the covariate column feeds the statistics.
        const auto rows = daily_rows(std::vector<double>(c.values.size(), 1.0), covariates);
        const auto stats = regressor_standardization_stats(rows, "s", config).at("x");
        EXPECT_NEAR(stats.mean, c.expected.mean, 1e-15);
        EXPECT_NEAR(stats.scale, c.expected.scale, 1e-15);
        EXPECT_EQ(stats.standardized, c.expected.standardized);
    }
    Config config = plain();
    config.extra_regressors = {"x"};
    // Rows built without covariates lack x, which must fail rather than default.
    EXPECT_TRUE(fails_with(
        [&] {
            regressor_standardization_stats(daily_rows({1, 2}), "s", config);
        },
        "piecewise seasonal extra regressor x missing from training covariates"));
}

// ---- residual kernels

TEST(PiecewiseFitKernels, LogisticResidualsOnTheTargetAndTheLogitScale) {
    Config config = plain();
    // The cap is 10 and the error text below names a floor, which no setting here changes.
    config.growth = Growth::Logistic;
    config.cap = 10.0;
    const auto rows = daily_rows({2.0, 10.0});
    const std::vector<double> days{0.0, 1.0}, changepoints;
    // No changepoints, so beta holds only intercept and slope, and the linear predictor at day d
    // is 0.5 + 0.25 d.
    PiecewiseSeriesInputs in{rows, days, changepoints, &config, "s", nullptr};
    const std::vector<double> beta{0.5, 0.25};
    // Row 0: logit(0.2) - 0.5; row 1 sits on the cap: only the target-scale residual exists.
    EXPECT_NEAR(transformed_training_residual(in, 0, {}, beta), std::log(0.2 / 0.8) - 0.5, 1e-15);
    // The target-scale residual is y - cap * sigmoid(eta). Row 0 has eta 0.5 and row 1 has eta
    // 0.75, and the second works even though its target equals the cap.
    EXPECT_NEAR(training_residual(in, 0, beta), 2.0 - 10.0 / (1.0 + std::exp(-0.5)), 1e-14);
    EXPECT_NEAR(training_residual(in, 1, beta), 10.0 - 10.0 / (1.0 + std::exp(-0.75)), 1e-14);
    EXPECT_TRUE(fails_with([&] { transformed_training_residual(in, 1, {}, beta); },
                           "logistic piecewise seasonal targets must be strictly between floor and cap"));
}

TEST(PiecewiseFitKernels, ResidualScaleAndMedianDelta) {
    const double nan = std::nan("");
    // NaN entries are skipped and the mean runs over the rest: (9 + 16) / 2 = 12.5. An
    // all-NaN-or-zero input or an empty input gives 0 rather than dividing by zero.
    EXPECT_DOUBLE_EQ(residual_rms(std::vector<double>{3.0, nan, -4.0}), std::sqrt(12.5));
    EXPECT_EQ(residual_rms(std::vector<double>{0.0, nan}), 0.0);
    EXPECT_EQ(residual_rms(std::vector<double>{}), 0.0);
    // Deltas at indices 2..5: |-3|, 1, NaN dropped, 2 -> median of 1, 2, 3.
    EXPECT_EQ(median_abs_changepoint_delta(std::vector<double>{9, 9, -3, 1, nan, 2, 50}, 4), 2.0);
    // With two deltas, |-3| and 1, the median is their mean, 2.
    EXPECT_EQ(median_abs_changepoint_delta(std::vector<double>{9, 9, -3, 1}, 2), 2.0);
    // Zero changepoints give a delta median of 0.
    EXPECT_EQ(median_abs_changepoint_delta(std::vector<double>{9, 9}, 0), 0.0);
}

// ---- solver

NormalSystem system_of(std::vector<std::vector<double>> a, std::vector<double> b) {
    // Rows are flattened row-major into s.a with size n = b.size(), so element (i, j) sits at a[i
    // * n + j], as the inverse test below indexes it.
    NormalSystem s;
    s.size = b.size();
    for (const auto& row : a)
        s.a.insert(s.a.end(), row.begin(), row.end());
    s.b = std::move(b);
    return s;
}

TEST(PiecewiseSolver, EliminationSolvesAndRefusesSmallPivots) {
    const Config config = plain();
    // The 2 x 2 system 2x + y = 3, x + 3y = 5 has determinant 5, so x = (9 - 5) / 5 = 0.8 and y =
    // (10 - 3) / 5 = 1.4.
    const auto x = solve_constrained_normal_system(system_of({{2, 1}, {1, 3}}, {3, 5}), 0, config);
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)[0], 0.8, 1e-15);
    EXPECT_NEAR((*x)[1], 1.4, 1e-15);
    // A zero leading entry needs the row swap.
    const auto swapped = solve_constrained_normal_system(system_of({{0, 2}, {3, 1}}, {4, 5}), 0, config);
    ASSERT_TRUE(swapped);
    EXPECT_NEAR((*swapped)[0], 1.0, 1e-15);
    EXPECT_NEAR((*swapped)[1], 2.0, 1e-15);
    // A rank-one matrix returns an empty result instead of failing.
    EXPECT_FALSE(solve_constrained_normal_system(system_of({{1, 1}, {1, 1}}, {1, 1}), 0, config));
    // The matrix is nonsingular, but a pivot of 1e-13 is below the solver's threshold, so it is
    // refused as well.
    EXPECT_FALSE(solve_constrained_normal_system(system_of({{1e-13, 0}, {0, 1}}, {1, 1}), 0, config));
}

TEST(PiecewiseSolver, CoordinateDescentAppliesSignConstraintsAndLassoShrinkage) {
    // Columns: intercept, slope, one changepoint delta, one extra regressor "x".
    Config config = plain();
    config.extra_regressors = {"x"};
    // Row 0 reads 4 x0 + x3 = 4 and row 3 reads x0 + 2 x3 = 6. Substituting x0 = (4 - x3) / 4
    // gives 7 x3 = 20, while rows 1 and 2 fix x1 = 1 and x2 = 1.5 independently.
    const std::vector<std::vector<double>> a{{4, 0, 0, 1}, {0, 2, 0, 0}, {0, 0, 2, 0}, {1, 0, 0, 2}};
    const std::vector<double> b{4, 2, 3, 6};
    // Unconstrained: x = [2/7, 1, 1.5, 20/7]; with x >= 0 nothing binds.
    config.extra_regressor_monotonic_constraints = {{"x", 1}};
    // A constraint of 1 requires x >= 0, and the unconstrained 20/7 already satisfies it, so the
    // constrained result matches it.
    auto free = solve_constrained_normal_system(system_of(a, b), 1, config);
    ASSERT_TRUE(free);
    EXPECT_NEAR((*free)[3], 20.0 / 7.0, 1e-9);
    // x <= 0 binds: x = 0, intercept 4/4 = 1.
    config.extra_regressor_monotonic_constraints = {{"x", -1}};
    // With -1 the bound holds x at 0, and row 0 alone then gives x0 = 4 / 4. The decoupled delta
    // stays at 1.5.
    auto bound = solve_constrained_normal_system(system_of(a, b), 1, config);
    ASSERT_TRUE(bound);
    EXPECT_EQ((*bound)[3], 0.0);
    EXPECT_NEAR((*bound)[0], 1.0, 1e-9);
    EXPECT_NEAR((*bound)[2], 1.5, 1e-12);
    // Lasso on the delta: soft threshold (3 - 1) / 2 = 1; a threshold above 3 zeroes it.
    config.extra_regressor_monotonic_constraints.clear();
    config.changepoint_l1_regularization = 1.0;
    // The delta row is 2 x2 = 3, so soft-thresholding gives (3 - 1) / 2 = 1 with penalty 1. Any
    // penalty of at least 3 gives 0.
    auto lasso = solve_constrained_normal_system(system_of(a, b), 1, config);
    ASSERT_TRUE(lasso);
    EXPECT_NEAR((*lasso)[2], 1.0, 1e-12);
    config.changepoint_l1_regularization = 4.0;
    EXPECT_EQ((*solve_constrained_normal_system(system_of(a, b), 1, config))[2], 0.0);
}

TEST(PiecewiseSolver, InverseTimesMatrixIsTheIdentity) {
    // The leading diagonal entry is zero, so inversion must pivot. The determinant is -13, so an
    // inverse exists; b is unused.
    const NormalSystem s = system_of({{0, 2, 1}, {2, 5, 1}, {1, 1, 3}}, {0, 0, 0});
    const auto inv = invert_normal_matrix(s);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 3; ++k)
                sum += s.a[i * 3 + k] * inv[k][j];
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-13);
        }
    EXPECT_TRUE(fails_with(
        [] {
            // Row two is twice row one, so inversion throws instead of returning a partial result.
            invert_normal_matrix(system_of({{1, 2}, {2, 4}}, {0, 0}));
        },
        "could not invert piecewise linear covariance normal matrix"));
}

TEST(PiecewiseSolver, PenaltiesFollowTheColumnBlocks) {
    Config config;
    config.changepoint_l2_regularization = 0.5;
    config.yearly_fourier_order = 1;
    config.yearly_l2_regularization = 3.0;
    config.weekly_fourier_order = 1;
    config.seasonality_l2_regularization = 0.25;
    config.custom_seasonalities = {{"monthly", 30.0, 1, std::nullopt, std::nullopt, 7.0}};
    config.events = {{"sale", at("2024-01-05"), 0, 1}};
    config.event_l2_regularization = 0.125;
    config.extra_regressors = {"x", "z"};
    config.regressor_l2_regularization_by_name = {{"z", 9.0}};
    config.regressor_l2_regularization = 0.0625;
    // The thirteen penalties follow the column order: intercept 0; slope and the one changepoint
    // delta share the changepoint ridge; the yearly sin and cos pair; the weekly pair; the custom
    // seasonality's own 7.0; two event columns; then x on the default regressor ridge and z on its
    // by-name 9.0.
    EXPECT_EQ(piecewise_penalties(config, 1),
              (std::vector<double>{0, 0.5, 0.5, 3, 3, 0.25, 0.25, 7, 7, 0.125, 0.125, 0.0625, 9.0}));
}

TEST(PiecewiseSolver, WeightsAreCheckedBeforeUse) {
    Config config = plain();
    const auto rows = daily_rows({1, 2, 3});
    const std::vector<double> days{0, 1, 2}, changepoints;
    PiecewiseSeriesInputs in{rows, days, changepoints, &config, "s", nullptr};
    // A short list, a negative weight and an infinite weight are each rejected before any solve.
    const std::vector<double> short_list{1, 1}, negative{1, -1, 1}, infinite{1, INFINITY, 1};
    EXPECT_TRUE(fails_with([&] { solve_piecewise_normal_equations(in, {}, &short_list, false); },
                           "piecewise robust fit received mismatched weight count"));
    for (const auto* w : {&negative, &infinite})
        EXPECT_TRUE(fails_with([&] { solve_piecewise_normal_equations(in, {}, w, false); },
                               "piecewise robust fit weights must be finite nonnegative values"));
    // A zero weight drops the row: the two kept rows are fitted exactly (no penalty on slope here).
    config.changepoint_l2_regularization = 0.0;
    // Only rows 0 and 1 (targets 1 and 2 at days 0 and 1) remain, so the unpenalised line through
    // them has intercept 1 and slope 1.
    const std::vector<double> skip_last{1, 1, 0};
    const auto solved = solve_piecewise_normal_equations(in, {}, &skip_last, false);
    ASSERT_TRUE(solved);
    EXPECT_NEAR(solved->coefficients[0], 1.0, 1e-12);
    EXPECT_NEAR(solved->coefficients[1], 1.0, 1e-12);
}

// ---- the series fit

TEST(PiecewiseSeriesFit, CoefficientsMatchAnIndependentPenalisedSolve) {
    const KnownSeries s = known_series();
    Config config = known_config();
    // A nonempty interval level makes the fit keep a coefficient covariance; the bare fit in the
    // uncertainty test has none.
    config.interval_levels = {0.8};
    const auto fitted = fit_piecewise_series(config, "s", s.rows);
    ASSERT_EQ(fitted.feature_count, 9U);
    const std::vector<double> penalty{0, 0.05, 0.05, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};
    // Unit weights make this ordinary penalised least squares, the baseline the squared-loss fit
    // must reproduce to 1e-8.
    const std::vector<double> beta = penalised_solve(s.reference, penalty, std::vector<double>(90, 1.0));
    EXPECT_LT(max_relative_error(fitted.coefficients, beta), 1e-8);
    EXPECT_NEAR(fitted.coefficients[2], -0.5, 0.1); // the slope change is recovered

    // Residuals, their scale, the delta scale and the covariance are the reference's.
    double squares = 0.0;
    for (std::size_t i = 0; i < 90; ++i) {
        double fit = 0.0;
        for (std::size_t j = 0; j < 9; ++j)
            fit += s.reference.x[i][j] * beta[j];
        EXPECT_NEAR(fitted.residuals[i], s.reference.y[i] - fit, 1e-9);
        squares += (s.reference.y[i] - fit) * (s.reference.y[i] - fit);
    }
    // The residual scale divides by all 90 rows, not by 90 minus the 9 coefficients.
    EXPECT_NEAR(fitted.transformed_residual_scale, std::sqrt(squares / 90.0), 1e-9);
    // With one changepoint, the delta median is just the absolute value of that single delta.
    EXPECT_EQ(fitted.trend_delta_scale, std::fabs(fitted.coefficients[2]));
    ASSERT_EQ(fitted.coefficient_covariance.size(), 9U);
    // Covariance x penalised normal matrix = identity.
    for (std::size_t i = 0; i < 9; ++i) {
        std::vector<double> unit(9, 0.0);
        unit[i] = 1.0;
        std::vector<std::vector<double>> normal(9, std::vector<double>(9, 0.0));
        for (const auto& x : s.reference.x)
            for (std::size_t u = 0; u < 9; ++u)
                for (std::size_t v = 0; v < 9; ++v)
                    normal[u][v] += x[u] * x[v];
        for (std::size_t u = 0; u < 9; ++u)
            normal[u][u] += penalty[u];
        const std::vector<double> column = cholesky_solve(normal, unit);
        for (std::size_t r = 0; r < 9; ++r)
            EXPECT_NEAR(fitted.coefficient_covariance[r][i], column[r], 1e-9 * std::fabs(column[r]) + 1e-12);
    }
    EXPECT_EQ(fitted.start_timestamp, at("2024-01-01"));
    EXPECT_EQ(fitted.last_timestamp, s.rows.back().timestamp);
    // Ninety daily rows end at elapsed day 89.
    EXPECT_EQ(fitted.last_elapsed_days, 89.0);
}

TEST(PiecewiseSeriesFit, OneStepPredictionsAreTheDesignTimesTheCoefficients) {
    const KnownSeries s = known_series();
    const Config config = known_config();
    const auto fitted = fit_piecewise_series(config, "s", s.rows);
    // Horizons 1 to 10 reach days 90 to 99, past the training end. The hinge keeps growing there,
    // so the post-change slope carries forward.
    for (std::uint64_t h = 1; h <= 10; ++h) {
        PiecewiseStep step;
        step.series = &fitted;
        step.series_id = "s";
        step.horizon = h;
        step.timestamp = *add_seconds(fitted.last_timestamp, static_cast<std::int64_t>(h) * 86400);
        step.elapsed_days = piecewise_elapsed_days(fitted.start_timestamp, step.timestamp);
        EXPECT_EQ(step.elapsed_days, 89.0 + double(h));
        const std::vector<double> x = reference_row(step.elapsed_days, s.changepoint);
        double expected = 0.0;
        for (std::size_t j = 0; j < x.size(); ++j)
            expected += x[j] * fitted.coefficients[j];
        // Default logistic bounds and additive linear growth leave the prediction equal to the
        // linear predictor.
        const auto p = predict_piecewise_step(step, LogisticBounds{}, config);
        EXPECT_NEAR(p.prediction, expected, 1e-12 * std::fabs(expected)) << h;
        EXPECT_NEAR(p.linear_predictor, expected, 1e-12 * std::fabs(expected));
    }
}

TEST(PiecewiseSeriesFit, UncertaintySettingsDecideCovarianceAndScale) {
    const KnownSeries s = known_series();
    Config config = known_config();
    // Neither uncertainty samples nor interval levels are set, so no covariance is kept and the
    // residual scale stays 0.
    const auto bare = fit_piecewise_series(config, "s", s.rows);
    EXPECT_TRUE(bare.coefficient_covariance.empty());
    EXPECT_EQ(bare.transformed_residual_scale, 0.0);
    config.uncertainty_samples = 3;
    // Sampling needs the residual scale, but a zero coefficient uncertainty scale skips the
    // covariance. The exact coefficient match shows these settings never change the point fit.
    config.coefficient_uncertainty_scale = 0.0;
    const auto no_cov = fit_piecewise_series(config, "s", s.rows);
    EXPECT_TRUE(no_cov.coefficient_covariance.empty());
    EXPECT_GT(no_cov.transformed_residual_scale, 0.0);
    EXPECT_EQ(no_cov.coefficients, bare.coefficients);
}

TEST(PiecewiseSeriesFit, HuberPassesMatchAnIndependentReweighting) {
    const KnownSeries s = known_series(25.0);
    Config config = known_config();
    config.fit_loss = FitLoss::Huber;
    // The reference below repeats three passes: residuals from the current beta, Huber weights at
    // threshold 1.345, then a weighted refit starting from the unweighted solution.
    config.irls_iterations = 3;
    config.quantile_levels = {0.5};
    const auto fitted = fit_piecewise_series(config, "s", s.rows);
    const std::vector<double> penalty{0, 0.05, 0.05, 0.01, 0.01, 0.01, 0.01, 0.01, 0.01};
    std::vector<double> beta = penalised_solve(s.reference, penalty, std::vector<double>(90, 1.0));
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<double> residuals;
        for (std::size_t i = 0; i < 90; ++i) {
            double fit = 0.0;
            for (std::size_t j = 0; j < 9; ++j)
                fit += s.reference.x[i][j] * beta[j];
            residuals.push_back(s.reference.y[i] - fit);
        }
        beta = penalised_solve(s.reference, penalty, huber_irls_weights(residuals, 1.345));
    }
    EXPECT_LT(max_relative_error(fitted.coefficients, beta), 1e-8);
    // The outlier pulls the squared fit more than the robust one, which leaves it a larger residual.
    const auto squared = fit_piecewise_series(known_config(), "s", s.rows);
    EXPECT_GT(std::fabs(fitted.residuals[60]), std::fabs(squared.residuals[60]));
    EXPECT_EQ(fitted.coefficient_covariance.size(), 9U); // the last pass asks for it
}

// Targets are exactly 10 * sigmoid(-2 + 0.15 i), from about 1.19 at i = 0 to about 9.13 at i = 29,
// all inside (0, 10). With no ridge, the logit-scale fit recovers -2 and 0.15 with zero residuals.
TEST(PiecewiseSeriesFit, LogisticAndMultiplicativeFitsWorkOnTheirWorkingScale) {
    // A logistic series inside (0, 10): stored residuals are on the logit scale.
    std::vector<double> targets;
    for (int i = 0; i < 30; ++i)
        targets.push_back(10.0 / (1.0 + std::exp(-(-2.0 + 0.15 * i))));
    Config config = plain();
    config.growth = Growth::Logistic;
    config.cap = 10.0;
    config.changepoint_l2_regularization = 0.0;
    const auto fitted = fit_piecewise_series(config, "s", daily_rows(targets));
    EXPECT_NEAR(fitted.coefficients[0], -2.0, 1e-9);
    EXPECT_NEAR(fitted.coefficients[1], 0.15, 1e-10);
    for (double r : fitted.residuals)
        EXPECT_NEAR(r, 0.0, 1e-9);

    // Multiplicative weekly terms: the seasonal columns are the prefit trend line times sin and cos.
    Config mult = plain();
    mult.component_mode = ComponentMode::Multiplicative;
    mult.weekly_fourier_order = 1;
    mult.changepoint_l2_regularization = 0.0;
    mult.seasonality_l2_regularization = 0.0;
    std::vector<double> y;
    for (int i = 0; i < 56; ++i) {
        const double trend = 20.0 + 0.5 * i;
        // The 0.3 cos(1.3 i) term acts as deterministic noise, so the seasonal coefficient is only
        // near 0.1, not exact.
        y.push_back(trend + trend * 0.1 * std::sin(2.0 * std::numbers::pi * i / 7.0) +
                    0.3 * std::cos(i * 1.3));
    }
    // The prefit line by the 2 x 2 normal equations.
    double n = 56, st = 0, stt = 0, sy = 0, sty = 0;
    for (int i = 0; i < 56; ++i) {
        st += i;
        stt += double(i) * i;
        sy += y[i];
        sty += i * y[i];
    }
    // Closed-form least-squares slope and intercept of y on i, built to match the fit's trend
    // prefit.
    const double slope = (n * sty - st * sy) / (n * stt - st * st);
    const double intercept = (sy - slope * st) / n;
    Reference r;
    for (int i = 0; i < 56; ++i) {
        // The absolute prefit trend value scales both seasonal columns, so seasonal amplitude
        // grows with the level.
        const double scale = std::fabs(intercept + slope * i);
        const double angle = 2.0 * std::numbers::pi * i / 7.0;
        r.x.push_back({1.0, double(i), scale * std::sin(angle), scale * std::cos(angle)});
        r.y.push_back(y[i]);
    }
    const auto m = fit_piecewise_series(mult, "s", daily_rows(y));
    // All penalties are zero to match the config, whose changepoint and seasonality ridges are set
    // to 0.
    const std::vector<double> expected = penalised_solve(r, {0, 0, 0, 0}, std::vector<double>(56, 1.0));
    EXPECT_LT(max_relative_error(m.coefficients, expected), 1e-8);
    EXPECT_NEAR(m.coefficients[2], 0.1, 0.01);
}

TEST(PiecewiseSeriesFit, FailuresNameTheirCause) {
    Config config = plain();
    // One row is too few for a line, so the fit fails before any design is built.
    EXPECT_TRUE(fails_with([&] { fit_piecewise_series(config, "s1", daily_rows({1.0})); },
                           "series s1 requires at least two rows for piecewise linear seasonal forecasting"));
    Config logistic = plain();
    logistic.growth = Growth::Logistic;
    logistic.cap = 5.0;
    EXPECT_TRUE(fails_with(
        [&] {
            // The target 5.0 equals the cap, so it fails the strict bound.
            fit_piecewise_series(logistic, "s", daily_rows({1.0, 5.0, 2.0}));
        },
        "logistic piecewise seasonal targets must be strictly between floor and cap"));
    // Flat growth leaves slope columns empty: without their ridge the systems are singular.
    Config flat = plain();
    flat.growth = Growth::Flat;
    flat.changepoint_l2_regularization = 0.0;
    EXPECT_TRUE(fails_with(
        [&] {
            fit_piecewise_series(flat, "s1", daily_rows({1, 2, 3}));
        },
        "could not solve piecewise linear seasonal normal equations for series s1"));
    // In multiplicative mode the same singularity already fails in the trend prefit, before the
    // main equations are formed.
    flat.component_mode = ComponentMode::Multiplicative;
    EXPECT_TRUE(fails_with(
        [&] {
            fit_piecewise_series(flat, "s1", daily_rows({1, 2, 3}));
        },
        "could not solve piecewise linear seasonal trend prefit normal equations"));
    Config with_regressor = plain();
    with_regressor.extra_regressors = {"price"};
    EXPECT_TRUE(fails_with(
        [&] {
            fit_piecewise_series(with_regressor, "s", daily_rows({1, 2, 3}));
        },
        "piecewise seasonal extra regressor price missing from training covariates"));
}

TEST(PiecewiseSeriesFit, FlatGrowthFitsTheMean) {
    Config config = plain();
    config.growth = Growth::Flat;
    const auto fitted = fit_piecewise_series(config, "s", daily_rows({1, 2, 6}));
    // The mean of 1, 2 and 6 is 3. The slope coefficient is still present but exactly 0.
    EXPECT_NEAR(fitted.coefficients[0], 3.0, 1e-14);
    EXPECT_EQ(fitted.coefficients[1], 0.0);
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

TEST(PiecewiseForecasterFit, StoresObservedRowsHistoryAndAnchorsPerSeries) {
    using testing::row;
    std::vector<ForecastRow> rows;
    // Series b's last target is NaN and a's targets are 0, 3, 4, 7, 8, 11. Missing targets are
    // allowed through metadata so the frame accepts the NaN.
    for (int i = 0; i < 6; ++i) {
        const std::string day = "2024-01-0" + std::to_string(i + 1);
        rows.push_back(row("b", day, i == 5 ? std::nan("") : 1.0 + i));
        rows.push_back(row("a", day, 2.0 * i + (i % 2)));
    }
    ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    const ForecastFrame frame = ForecastFrame::create(rows, Frequency::Daily, metadata);
    auto forecaster = PiecewiseLinearSeasonalForecaster::create(plain());
    forecaster.fit(frame);
    ASSERT_TRUE(forecaster.fitted);
    const auto& state = *forecaster.fitted;
    EXPECT_EQ(forecaster.fitted_series_ids(), (std::vector<std::string>{"a", "b"}));
    // The observed frame drops the single NaN row (12 minus 1 = 11), while the history frame keeps
    // all 12.
    EXPECT_EQ(state.frame.rows.size(), 11U);
    ASSERT_TRUE(state.history_frame);
    EXPECT_EQ(state.history_frame->rows.size(), 12U);
    // Each anchor is the series' last observed timestamp, so b ends a day earlier than a.
    EXPECT_EQ(state.anchor_timestamp_by_series.at("a"), at("2024-01-06"));
    EXPECT_EQ(state.anchor_timestamp_by_series.at("b"), at("2024-01-05"));
    // Each series is the series fit of its own observed rows.
    const std::vector<ForecastRow> b_rows(state.frame.rows.begin() + 6, state.frame.rows.end());
    EXPECT_EQ(state.series.at("b").coefficients,
              fit_piecewise_series(forecaster.config, "b", b_rows).coefficients);
    EXPECT_EQ(state.series.at("b").last_timestamp, at("2024-01-05"));

    // A failing series leaves the record as it was.
    const auto before = PiecewiseLinearSeasonalArtifact::to_json(forecaster);
    // Series d is valid but c has one row. The unchanged JSON shows the failure replaces nothing,
    // d included.
    std::vector<ForecastRow> short_rows{row("c", "2024-01-01", 1.0), row("d", "2024-01-01", 1.0),
                                        row("d", "2024-01-02", 2.0)};
    EXPECT_TRUE(fails_with(
        [&] { forecaster.fit(ForecastFrame::with_default_metadata(short_rows, Frequency::Daily)); },
        "series c requires at least two rows for piecewise linear seasonal forecasting"));
    EXPECT_EQ(PiecewiseLinearSeasonalArtifact::to_json(forecaster), before);
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

TEST(PiecewiseFourierTable, ASharedTableLeavesEveryFittedNumberUnchanged) {
    Config config;
    config.yearly_fourier_order = 3;
    config.weekly_fourier_order = 2;
    config.daily_fourier_order = 1;
    config.component_mode = ComponentMode::Multiplicative;
    config.changepoints = 3;
    config.interval_levels = {0.8};
    std::vector<ForecastRow> rows;
    const Timestamp start = at("2024-01-01");
    for (std::int64_t k = 0; k < 40; ++k) {
        // The one-hour shift puts row 17 at day 17 + 1/24, which is off the whole-day grid the
        // table keys on.
        const std::int64_t seconds = k * 86400 + (k == 17 ? 3600 : 0); // one row off the daily grid
        rows.push_back(ForecastRow::make("s", Timestamp{start.seconds + seconds, 0}, {},
                                         10.0 + 0.3 * double(k) + std::sin(double(k))));
    }
    // The table keys whole elapsed days 0 through 29: day 29 is found, while 30, half days,
    // negative days and NaN are not. Rows after day 29 and the shifted row therefore fall outside
    // it.
    const PiecewiseFourierTable table = piecewise_fourier_table(config, 86400, 30);
    EXPECT_NE(table.find(29.0), nullptr);
    for (double off : {0.5, -1.0, 30.0, std::nan("")})
        EXPECT_EQ(table.find(off), nullptr) << off;
    // Multiplicative mode, three even changepoints and an interval level make the covariance part
    // of the comparison.
    const auto plain = fit_piecewise_series(config, "s", rows);
    const auto shared = fit_piecewise_series(config, "s", rows, &table);
    // Exact equality, not a tolerance, shows the table changes no bit of any fitted number,
    // including for rows it does not cover.
    EXPECT_EQ(plain.coefficients, shared.coefficients);
    EXPECT_EQ(plain.residuals, shared.residuals);
    EXPECT_EQ(plain.coefficient_covariance, shared.coefficient_covariance);
}

} // namespace
} // namespace zandrel::core
