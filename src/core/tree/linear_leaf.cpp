/*
 * Fits a ridge-regularised linear model. One pass over the rows validates each row and accumulates
 * the weighted normal matrix and right-hand side. Lambda is then added to the slope diagonal, and
 * the system is reduced to upper-triangular form with row swaps and solved by back substitution.
 * Any invalid input or near-zero pivot returns a message instead of a model. The interrupt budget
 * is charged with roughly the arithmetic each row and each pivot column performs.
 */
#include "core/tree/linear_leaf.h"

#include "base/interrupt.h"

#include <cmath>
#include <utility>

namespace zandrel::core {

std::variant<LinearLeafModel, std::string> fit_linear_leaf(std::span<const std::span<const double>> rows,
                                                           std::span<const double> targets,
                                                           std::span<const double> weights, double lambda,
                                                           std::span<const std::size_t> features) {
    if (rows.size() != targets.size() || rows.size() != weights.size())
        return std::string("X, y, and weights must have the same row count");
    if (rows.empty()) return std::string("linear leaf fit requires at least one row");
    if (!std::isfinite(lambda) || lambda < 0.0)
        return std::string("lambda_l2 must be finite and non-negative");

    // n counts the intercept column. z[0] stays 1 for every row, and z[k+1] is overwritten per
    // row. For example, features {4, 7} give n = 3 and z = (1, row[4], row[7]).
    const std::size_t p = features.size(), n = p + 1;
    std::vector<double> a(n * n, 0.0), b(n, 0.0), z(n, 1.0); // a is row-major
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(n * n);
        double y = targets[i], w = weights[i];
        // A zero weight is accepted, and that row then adds nothing to a or b.
        if (!std::isfinite(y) || !std::isfinite(w) || w < 0.0)
            return std::string("targets and weights must be finite, with non-negative weights");
        for (std::size_t k = 0; k < p; ++k) {
            // Bounds are checked per row because each row's span may have its own length.
            if (features[k] >= rows[i].size())
                return "feature index " + std::to_string(features[k]) + " is out of bounds";
            double x = rows[i][features[k]];
            if (!std::isfinite(x)) return std::string("linear leaf features must be finite");
            z[k + 1] = x;
        }
        // This accumulates Zᵀ W Z into a and Zᵀ W y into b over all rows.
        for (std::size_t j = 0; j < n; ++j) {
            b[j] += z[j] * w * y;
            for (std::size_t k = 0; k < n; ++k)
                a[j * n + k] += z[j] * w * z[k];
        }
    }
    // With lambda 0 the system is plain weighted least squares, so collinear features can leave it
    // singular.
    for (std::size_t j = 1; j < n; ++j)
        a[j * n + j] += lambda;

    for (std::size_t q = 0; q < n; ++q) {
        budget.spend((n - q) * n);
        // the largest magnitude; on equal magnitudes the later row
        std::size_t e = q;
        for (std::size_t r = q + 1; r < n; ++r)
            if (std::fabs(a[r * n + q]) >= std::fabs(a[e * n + q])) e = r;
        if (std::fabs(a[e * n + q]) < 1e-12) a[q * n + q] += 1e-9;
        if (e != q) {
            for (std::size_t k = 0; k < n; ++k)
                std::swap(a[q * n + k], a[e * n + k]);
            std::swap(b[q], b[e]);
        }
        double pivot = a[q * n + q];
        // If even the chosen pivot is below 1e-15, the fit fails rather than dividing by it.
        if (std::fabs(pivot) < 1e-15) return std::string("linear system is singular");
        for (std::size_t j = q + 1; j < n; ++j) {
            double f = a[j * n + q] / pivot;
            // k starts at q because the entries left of column q in row j are already zero.
            for (std::size_t k = q; k < n; ++k)
                a[j * n + k] -= f * a[q * n + k];
            b[j] -= f * b[q];
        }
    }
    std::vector<double> beta(n, 0.0);
    // i-- > 0 walks i from n-1 down to 0 without unsigned wrap-around.
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k)
            s -= a[i * n + k] * beta[k];
        // Each diagonal divisor was checked as a pivot above.
        beta[i] = s / a[i * n + i];
    }
    LinearLeafModel model;
    // beta[0] is the intercept because z[0] was fixed at 1.
    model.intercept = beta[0];
    model.coefficients.assign(beta.begin() + 1, beta.end());
    model.features.assign(features.begin(), features.end());
    return model;
}

} // namespace zandrel::core
