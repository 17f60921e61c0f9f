/*
 * Dense solves and predictions for the spatial regressions, with matrices held as vectors of rows.
 * Least squares either accumulates the normal equations on the CPU or takes single-precision
 * cross-products from the accelerator. Both routes finish in the Gauss–Jordan solver, which
 * rejects non-finite or non-square input and near-zero pivots. Predictions flatten the rows and
 * call the accelerator's affine kernel, routed to the CPU when the work is small. Accelerator
 * failures are rethrown as SpatialEconError so callers see one error type.
 */
#include "spatial_econ/linalg.h"

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "spatial_econ/error.h"

#include <cmath>
#include <limits>
#include <string>

namespace zandrel::econ {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
// Jobs below this many multiply-adds stay on the CPU even when another backend is selected: 100
// rows by 100 coefficients is 10,000 and stays.
constexpr std::size_t kAcceleratedWork = 16384;

// a·b ≥ limit, with a product that overflows counting as large.
bool reaches(std::size_t a, std::size_t b, std::size_t limit) {
    // Testing b against max/a first keeps a·b from wrapping to a small number, which would send a
    // huge job down the small-job path.
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return true;
    return a * b >= limit;
}

bool is_cpu(const accelerator::BackendSelection& backend) {
    return backend.selected == "cpu";
}

// Other exceptions pass through untouched; only AcceleratorError is converted, keeping its
// message.
template <class F> auto carrying_accelerator_errors(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const accelerator::AcceleratorError& e) {
        throw SpatialEconError::accelerator(e.message());
    }
}

std::vector<double> affine(const Rows& x, const std::vector<double>& coefficients,
                           const accelerator::BackendSelection& backend, double intercept) {
    const std::size_t m = x.size(), c = coefficients.size();
    // A non-CPU backend is kept only when rows × coefficients reaches kAcceleratedWork.
    const accelerator::BackendSelection chosen =
        is_cpu(backend) || reaches(m, c, kAcceleratedWork) ? backend : cpu_backend_selection();
    std::vector<double> flat;
    std::vector<std::size_t> offsets{0};
    for (const std::vector<double>& row : x) {
        flat.insert(flat.end(), row.begin(), row.end());
        offsets.push_back(flat.size());
    }
    const std::vector<double> means(c, 0.0);
    const std::vector<double> intercepts(m, intercept);
    const std::size_t width = m == 0 ? c : x.front().size();
    return carrying_accelerator_errors([&] {
        return accelerator::affine_scores(chosen, accelerator::RowSet<double>{flat, m, width, offsets}, means,
                                          coefficients, intercepts);
    });
}

} // namespace

// The checks run in this order, so an empty X with expected_rows of zero is reported as having no
// rows.
void validate_feature_rows(const Rows& rows, std::size_t expected_rows) {
    if (rows.size() != expected_rows) raise_invalid_input("X row count must match spatial weights");
    if (rows.empty()) raise_invalid_input("X must contain at least one row");
    const std::size_t width = rows.front().size();
    if (width == 0) raise_invalid_input("X must contain at least one feature");
    for (const std::vector<double>& row : rows) {
        if (row.size() != width) raise_invalid_input("X must be rectangular");
        for (double v : row)
            if (!std::isfinite(v)) raise_invalid_input("X must contain only finite values");
    }
}

std::vector<double> solve_linear_system(Rows a, std::vector<double> b) {
    const std::size_t n = b.size();
    bool valid = n != 0 && a.size() == n;
    for (std::size_t i = 0; valid && i < n; ++i) {
        valid = a[i].size() == n && std::isfinite(b[i]);
        for (std::size_t j = 0; valid && j < n; ++j)
            valid = std::isfinite(a[i][j]);
    }
    if (!valid) raise_invalid_input("linear system must be a finite non-empty square matrix");
    double largest = 0.0;
    for (const std::vector<double>& row : a)
        for (double v : row)
            largest = std::max(largest, std::fabs(v));
    // Example: n = 2 with largest |entry| 3 gives (3·ε)·2·64 = 384ε, about 8.5e-14; entries all
    // below 1 use the factor 1.
    const double tolerance = ((std::max(largest, 1.0) * kEpsilon) * static_cast<double>(n)) * 64.0;
    // A column's elimination touches every row: a system of a few thousand unknowns takes seconds.
    InterruptBudget budget;
    for (std::size_t k = 0; k < n; ++k) {
        budget.spend(n * (n - k));
        std::size_t pivot = k;
        for (std::size_t r = k + 1; r < n; ++r)
            if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r; // ties keep the earlier row
        if (std::fabs(a[pivot][k]) <= tolerance) throw SpatialEconError::singular_system();
        std::swap(a[k], a[pivot]);
        std::swap(b[k], b[pivot]);
        const double p = a[k][k];
        // p/p is exactly 1 for a finite nonzero pivot, so the row is normalised and the update
        // below leaves f − 1·f = 0 in column k.
        a[k][k] = p / p;
        for (std::size_t j = k + 1; j < n; ++j)
            a[k][j] /= p;
        b[k] /= p;
        // Rows above the pivot are eliminated too, so after the last column a is the identity and
        // b holds the solution with no back substitution.
        for (std::size_t i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[i][k];
            if (f == 0.0) continue;
            a[i][k] = f - a[k][k] * f;
            for (std::size_t j = k + 1; j < n; ++j)
                a[i][j] -= a[k][j] * f;
            b[i] -= f * b[k];
        }
    }
    return b;
}

std::vector<double> solve_normal_equations(const Rows& x, const std::vector<double>& y) {
    // An empty x gives a 0×0 system, which solve_linear_system rejects.
    const std::size_t p = x.empty() ? 0 : x.front().size();
    Rows g(p, std::vector<double>(p, 0.0));
    std::vector<double> h(p, 0.0);
    // Only the first min(rows, y) pairs enter the sums, building XᵀX in g and Xᵀy in h.
    const std::size_t m = std::min(x.size(), y.size());
    InterruptBudget budget;
    for (std::size_t i = 0; i < m; ++i) {
        budget.spend(p * p);
        for (std::size_t j = 0; j < p; ++j) {
            h[j] = x[i][j] * y[i] + h[j];
            for (std::size_t k = 0; k < p; ++k)
                g[j][k] = x[i][j] * x[i][k] + g[j][k];
        }
    }
    return solve_linear_system(std::move(g), std::move(h));
}

std::vector<double> least_squares_fit(const Rows& x, const std::vector<double>& y,
                                      const accelerator::BackendSelection& backend) {
    const std::size_t m = x.size();
    const std::size_t p = x.empty() ? 0 : x.front().size();
    const bool overflows = p != 0 && m > std::numeric_limits<std::size_t>::max() / p;
    // The accelerator is used only off the CPU and when m·p·p reaches kAcceleratedWork: m = 1,000
    // with p = 4 gives 16,000 and stays on the CPU, while m = 1,024 gives 16,384 and does not; the
    // first test guards m·p, reaches guards the second product.
    if (is_cpu(backend) || !(overflows || reaches(m * p, p, kAcceleratedWork)))
        return solve_normal_equations(x, y);
    // Both copies are narrowed to float, so this path's cross-products carry single-precision
    // rounding before being widened back to double.
    std::vector<float> transposed(p * m), flat(m * p);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < p; ++j) {
            const float v = static_cast<float>(x[i][j]);
            transposed[j * m + i] = v;
            flat[i * p + j] = v;
        }
    std::vector<float> y32(m);
    for (std::size_t i = 0; i < m; ++i)
        y32[i] = static_cast<float>(y[i]);
    const auto features = accelerator::RowSet<float>::rectangular(transposed, p, m);
    const std::vector<float> zeros(p, 0.0f);
    const std::vector<float> zero{0.0f};
    const std::vector<float> gram =
        carrying_accelerator_errors([&] { return accelerator::dense_layer(backend, features, flat, zeros); });
    const std::vector<float> cross =
        carrying_accelerator_errors([&] { return accelerator::dense_layer(backend, features, y32, zero); });
    // The outputs are read as a row-major p×p matrix and a p-vector, then solved in double
    // precision as on the CPU path.
    Rows g(p, std::vector<double>(p));
    std::vector<double> h(p);
    for (std::size_t j = 0; j < p; ++j) {
        for (std::size_t k = 0; k < p; ++k)
            g[j][k] = gram[j * p + k];
        h[j] = cross[j];
    }
    return solve_linear_system(std::move(g), std::move(h));
}

std::vector<double> linear_predictor(const Rows& x, const std::vector<double>& coefficients,
                                     const accelerator::BackendSelection& backend) {
    return affine(x, coefficients, backend, 0.0);
}

std::vector<double> linear_predictor_with_intercept(const std::vector<double>& coefficients, const Rows& x,
                                                    const accelerator::BackendSelection& backend,
                                                    double intercept) {
    return affine(x, coefficients, backend, intercept);
}

accelerator::BackendSelection cpu_backend_selection() {
    return accelerator::select_backend("cpu");
}

} // namespace zandrel::econ
