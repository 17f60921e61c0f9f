/*
 * Tests `fit_linear_leaf`, a weighted ridge regression over chosen feature columns that returns
 * either a model or an error string. The intercept is left out of the penalty. `Data` turns owned
 * rows into spans, `fit` forwards them, and `model_of` unwraps a result into a model or records a
 * test failure. `det3` and `cramer3` solve a 3 x 3 system separately, so the fitted coefficients
 * can be checked against normal equations built by hand. The cases cover agreement with those
 * equations, exact recovery, degenerate small systems and the order in which invalid inputs are
 * rejected.
 */
#include "core/tree/linear_leaf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

// Owns the row vectors and keeps one span into each. A copy of a `Data` would leave its spans
// pointing into the source's vectors, so the tests only pass it by reference.
struct Data {
    std::vector<std::vector<double>> values;
    std::vector<std::span<const double>> rows;
    explicit Data(std::vector<std::vector<double>> v) : values(std::move(v)) {
        for (const auto& r : values)
            rows.emplace_back(r);
    }
};

std::variant<LinearLeafModel, std::string> fit(const Data& d, const std::vector<double>& y,
                                               const std::vector<double>& w, double lambda,
                                               const std::vector<std::size_t>& features) {
    return fit_linear_leaf(d.rows, y, w, lambda, features);
}

// A string result is recorded as a non-fatal failure carrying the fitter's message. A default
// model is then returned so the test can keep running.
LinearLeafModel model_of(const std::variant<LinearLeafModel, std::string>& r) {
    if (const auto* error = std::get_if<std::string>(&r)) ADD_FAILURE() << *error;
    const auto* m = std::get_if<LinearLeafModel>(&r);
    return m ? *m : LinearLeafModel{};
}

// Independent solve of a 3 x 3 system by Cramer's rule.
double det3(const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}
// Each unknown is the determinant of `a` with column c replaced by `b`, divided by det(a). This
// only gives a solution when `a` is nonsingular.
std::vector<double> cramer3(const double a[3][3], const double b[3]) {
    std::vector<double> x(3);
    double d = det3(a);
    for (int c = 0; c < 3; ++c) {
        double m[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                m[i][j] = j == c ? b[i] : a[i][j];
        x[c] = det3(m) / d;
    }
    return x;
}

TEST(LinearLeaf, RidgeFitMatchesAnIndependentSolveOfTheNormalEquations) {
    // rows of three columns; the model reads columns 2 and 0
    Data d({{0.0, 9.0, 0.0},
            {1.0, 9.0, 0.0},
            {0.0, 9.0, 1.0},
            {1.0, 9.0, 1.0},
            {2.0, 9.0, 1.0},
            {3.0, 9.0, 5.0}});
    std::vector<double> y{1.0, 3.0, -1.0, 2.5, 4.0, 0.0};
    std::vector<double> w{1.0, 2.0, 1.0, 0.5, 1.0, 3.0};
    // Covers no penalty, a small penalty and a penalty large enough to pull the slopes well away
    // from least squares.
    for (double lambda : {0.0, 0.5, 10.0}) {
        // X'WX + lambda on the non-intercept diagonal, X'Wy, with design (1, x2, x0)
        double a[3][3] = {}, b[3] = {};
        for (std::size_t i = 0; i < y.size(); ++i) {
            // The design row is the intercept 1, then column 2, then column 0, matching the
            // feature order {2, 0}. Column 1 is the constant 9 and is never read.
            const double z[3] = {1.0, d.values[i][2], d.values[i][0]};
            for (int j = 0; j < 3; ++j) {
                b[j] += w[i] * z[j] * y[i];
                for (int k = 0; k < 3; ++k)
                    a[j][k] += w[i] * z[j] * z[k];
            }
        }
        // The penalty is added only to the two slope entries, so the intercept stays unpenalised.
        a[1][1] += lambda;
        a[2][2] += lambda;
        std::vector<double> beta = cramer3(a, b);

        LinearLeafModel m = model_of(fit(d, y, w, lambda, {2, 0}));
        EXPECT_NEAR(m.intercept, beta[0], 1e-12) << lambda;
        ASSERT_EQ(m.coefficients.size(), 2u);
        EXPECT_NEAR(m.coefficients[0], beta[1], 1e-12) << lambda;
        EXPECT_NEAR(m.coefficients[1], beta[2], 1e-12) << lambda;
        // The model keeps the features in the order they were given, not sorted.
        EXPECT_EQ(m.features, (std::vector<std::size_t>{2, 0}));
    }
}

// The data are five noise-free points in two features, so the unpenalised least-squares fit
// reproduces the generating coefficients to rounding.
TEST(LinearLeaf, ExactLinearDataIsRecoveredWithoutPenalty) {
    // y = 1 + 2 x0 - 3 x1
    Data d({{0, 0}, {1, 0}, {0, 1}, {2, 3}, {-1, 4}});
    std::vector<double> y, w(5, 1.0);
    for (const auto& r : d.values)
        y.push_back(1.0 + 2.0 * r[0] - 3.0 * r[1]);
    LinearLeafModel m = model_of(fit(d, y, w, 0.0, {0, 1}));
    EXPECT_NEAR(m.intercept, 1.0, 1e-12);
    EXPECT_NEAR(m.coefficients[0], 2.0, 1e-12);
    EXPECT_NEAR(m.coefficients[1], -3.0, 1e-12);
}

TEST(LinearLeaf, SmallSystemsFollowTheEliminationRules) {
    // no features: the weighted mean
    Data three({{0.0}, {0.0}, {0.0}});
    // The weighted mean is (1·1 + 2·1 + 6·2) / (1 + 1 + 2) = 15/4.
    LinearLeafModel mean = model_of(fit(three, {1.0, 2.0, 6.0}, {1.0, 1.0, 2.0}, 0.0, {}));
    EXPECT_DOUBLE_EQ(mean.intercept, 15.0 / 4.0);
    EXPECT_TRUE(mean.coefficients.empty());

    // one row, one feature, lambda 1: A = [[1, 2], [2, 5]], b = [3, 6] gives (3, 0) by hand
    Data one(std::vector<std::vector<double>>{{2.0}});
    // Check by hand: with intercept 3 and slope 0, 1·3 + 2·0 = 3 and 2·3 + 5·0 = 6, which
    // reproduces b.
    LinearLeafModel ridge = model_of(fit(one, {3.0}, {1.0}, 1.0, {0}));
    EXPECT_NEAR(ridge.intercept, 3.0, 1e-12);
    EXPECT_NEAR(ridge.coefficients[0], 0.0, 1e-12);

    // all weights 0 and no penalty: the intercept column is 0
    EXPECT_EQ(std::get<std::string>(fit(three, {1, 2, 3}, {0, 0, 0}, 0.0, {0})), "linear system is singular");

    // two identical columns: with a penalty the slope is shared equally, the ridge slope of the summed
    // column (Sxy / (Sxx + lambda / 2)) split in two
    Data twins({{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    std::vector<double> y{1.0, 3.0, 2.0, 5.0}, w(4, 1.0);
    // For x = 1..4 and y = 1, 3, 2, 5, the deviations from the means give Sxy = 2.625 − 0.125 −
    // 0.375 + 3.375 = 5.5 and Sxx = 2.25 + 0.25 + 0.25 + 2.25 = 5.
    const double sxy = 5.5, sxx = 5.0, mean_x = 2.5, mean_y = 2.75;
    LinearLeafModel shared = model_of(fit(twins, y, w, 0.5, {0, 1}));
    // Equal slopes c make the penalty lambda·2c² = (lambda/2)·s² for s = 2c, so the effective
    // penalty is 0.5 / 2 = 0.25.
    double s = sxy / (sxx + 0.25);
    EXPECT_NEAR(shared.coefficients[0], s / 2.0, 1e-12);
    EXPECT_NEAR(shared.coefficients[1], s / 2.0, 1e-12);
    EXPECT_NEAR(shared.intercept, mean_y - s * mean_x, 1e-12);
    // without a penalty the last pivot is lifted by 1e-9 and stays usable: the first column takes the whole
    // least-squares slope and the second none
    LinearLeafModel first = model_of(fit(twins, y, w, 0.0, {0, 1}));
    EXPECT_NEAR(first.coefficients[0], sxy / sxx, 1e-12);
    EXPECT_NEAR(first.coefficients[1], 0.0, 1e-12);
    EXPECT_NEAR(first.intercept, mean_y - sxy / sxx * mean_x, 1e-12);
}

TEST(LinearLeaf, InvalidInputsFailWithTheirMessagesInCheckOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Data two({{1.0, 2.0}, {3.0, 4.0}});
    Data none(std::vector<std::vector<double>>{});
    struct Case {
        const Data* data;
        std::vector<double> y, w;
        double lambda;
        std::vector<std::size_t> features;
        std::string message;
    };
    // Each case is built to fail the earliest check it breaks. The second case also has a negative
    // lambda but reports the row count. The third passes the row-count check with three empty
    // inputs, so its empty-row check wins over its negative lambda.
    const Case cases[] = {
        {&two, {1.0}, {1.0, 1.0}, 0.0, {0}, "X, y, and weights must have the same row count"},
        {&two, {1.0, 2.0}, {1.0}, -1.0, {0}, "X, y, and weights must have the same row count"},
        {&none, {}, {}, -1.0, {0}, "linear leaf fit requires at least one row"},
        {&two, {1.0, 2.0}, {1.0, 1.0}, -1.0, {0}, "lambda_l2 must be finite and non-negative"},
        {&two, {1.0, 2.0}, {1.0, 1.0}, nan, {0}, "lambda_l2 must be finite and non-negative"},
        {&two,
         {1.0, nan},
         {1.0, 1.0},
         0.0,
         {0},
         "targets and weights must be finite, with non-negative weights"},
        {&two,
         {1.0, 2.0},
         {1.0, -1.0},
         0.0,
         {0},
         "targets and weights must be finite, with non-negative weights"},
        {&two, {1.0, 2.0}, {1.0, 1.0}, 0.0, {0, 2}, "feature index 2 is out of bounds"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::get<std::string>(fit(*c.data, c.y, c.w, c.lambda, c.features)), c.message)
            << c.message;

    // The infinite value sits in column 1, which is the feature the fit reads.
    Data infinite({{1.0, std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(std::get<std::string>(fit(infinite, {1.0}, {1.0}, 1.0, {1})),
              "linear leaf features must be finite");
    // negative zero is an accepted penalty
    EXPECT_TRUE(std::holds_alternative<LinearLeafModel>(fit(two, {1.0, 2.0}, {1.0, 1.0}, -0.0, {0})));
}

} // namespace
} // namespace zandrel::core
