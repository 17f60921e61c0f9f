// assemble_spatial_model: residuals, information criteria, the spillover effects through the dense inverse
// S = (I − ρW)⁻¹, residual Moran's I and the isolated rows. The inverse's row updates of one column are
// independent and run over the pool; every value is the same whatever the thread count.
#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "accelerator/row_update.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "spatial_econ/error.h"
#include "spatial_econ/estimation.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

namespace zandrel::econ {
namespace {

// The double machine epsilon, scaled below into the pivot tolerance.
constexpr double kEpsilon = 2.220446049250313e-16;
// Below this many rows each column's row updates run serially; from it on they go through
// tbb::parallel_for in chunks of kRowGrain rows.
constexpr std::size_t kParallelRows = 64;
constexpr std::size_t kRowGrain = 8;

// One entry per feature coefficient, in coefficient order.
struct Effects {
    std::vector<double> direct, indirect, total;
};

// Gauss–Jordan on [A | I] (n × 2n, row-major); returns the right half's rows as one n × n block.
std::vector<double> filter_inverse(const geo::SpatialWeights& w, double rho) {
    const Rows a = spatial_filter_matrix(w, rho);
    const std::size_t n = a.size();
    const std::size_t width = 2 * n;
    // Checks that n·2n cannot overflow before allocating; n = 0 is skipped because width would be
    // zero in the division.
    if (n != 0 && n > std::numeric_limits<std::size_t>::max() / width)
        throw AllocationError("cannot allocate the inverse of a " + std::to_string(n) + " x " +
                              std::to_string(n) + " matrix");
    std::vector<double> g(checked_allocation_count<double>(n * width), 0.0);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            g[i * width + j] = a[i][j];
            const double v = std::fabs(a[i][j]);
            if (v > largest) largest = v; // NaN skipped
        }
        g[i * width + n + i] = 1.0;
    }
    // Pivots at or below this count as singular. Example: n = 100 and largest entry 0.5 give
    // max(0.5, 1) · 2.22e-16 · 100 · 64 ≈ 1.42e-12.
    const double tolerance = ((std::max(largest, 1.0) * kEpsilon) * static_cast<double>(n)) * 64.0;
    InterruptBudget budget; // a column's updates touch every row: a few columns of a large system take long
    for (std::size_t c = 0; c < n; ++c) {
        // Charges this column's work, n rows times the width − c remaining columns; with n = 1000
        // and c = 0 that is 2,000,000.
        budget.spend(n * (width - c));
        std::size_t pivot = c;
        // The >= comparison makes the last row win ties, matching the tie rule of the
        // log-determinant elimination.
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(g[r * width + c]) >= std::fabs(g[pivot * width + c])) pivot = r; // last on ties
        if (std::fabs(g[pivot * width + c]) <= tolerance) throw SpatialEconError::singular_system();
        double* top = g.data() + c * width;
        // Whole rows are swapped, right half included, so the augmented identity follows the row
        // exchange.
        if (pivot != c) std::swap_ranges(top, top + width, g.data() + pivot * width);
        // The pivot is copied before the division loop because that loop turns top[c] into 1.
        const double p = top[c];
        for (std::size_t j = 0; j < width; ++j)
            top[j] /= p;
        // Zeros of the pivot row (all left of c, and the identity columns no pivot has reached yet) leave
        // every value as it is, so each update stops at the pivot row's last non-zero entry.
        std::size_t last = width;
        // Example: n = 3, c = 0, no swap: the pivot row's right half is (1/p, 0, 0), so last stops
        // at 4 and updates cover columns 0 to 3.
        while (last > c + 1 && top[last - 1] == 0.0)
            --last;
        // Each call writes only its own row i and reads only the pivot row, which it never writes
        // (i == c returns), so rows can be updated in any order or in parallel with identical
        // results.
        auto update = [&](std::size_t i) {
            if (i == c) return;
            double* row = g.data() + i * width;
            const double f = row[c];
            if (f == 0.0) return;
            accelerator::subtract_scaled_row(row + c, top + c, f, last - c);
        };
        if (n < kParallelRows) {
            for (std::size_t i = 0; i < n; ++i)
                update(i);
        } else {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowGrain), [&](const auto& range) {
                for (std::size_t i = range.begin(); i != range.end(); ++i)
                    update(i);
            });
        }
    }
    // Only the right half, now S, is kept, row by row.
    std::vector<double> s(n * n);
    for (std::size_t i = 0; i < n; ++i)
        std::copy(g.begin() + static_cast<std::ptrdiff_t>(i * width + n),
                  g.begin() + static_cast<std::ptrdiff_t>(i * width + width),
                  s.begin() + static_cast<std::ptrdiff_t>(i * n));
    return s;
}

// The accelerator path runs only on a non-"cpu" backend, with n³ ≥ 16384 (n ≥ 26) and weights at
// least a quarter dense (4·nnz ≥ n²). For example, n = 30 needs nnz ≥ 225.
bool accelerate_product(const geo::SpatialWeights& w, const accelerator::BackendSelection& backend) {
    if (backend.selected == "cpu") return false;
    const double n = static_cast<double>(w.n_nodes);
    const double nnz = static_cast<double>(w.indices.size());
    return n * n * n >= 16384.0 && 4.0 * nnz >= n * n;
}

Effects spatial_effects(const geo::SpatialWeights& w, double rho, const std::vector<double>& beta,
                        const std::vector<double>& theta, const accelerator::BackendSelection& backend) {
    const std::size_t p = beta.size(), q = theta.size();
    // q = 0 means no Durbin terms; any other count must equal p.
    if (q != 0 && q != p) raise_invalid_input("Durbin coefficients must match the feature coefficient count");
    const std::vector<double> s = filter_inverse(w, rho);
    const std::size_t n = w.n_nodes;
    // Sums start at −0.0, the exact additive identity, so an empty sum stays −0.0; trace_s becomes
    // tr(S) and total_s the sum of every entry of S.
    double trace_s = -0.0, total_s = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
        trace_s += s[i * n + i];
        double row = -0.0;
        for (std::size_t j = 0; j < n; ++j)
            row += s[i * n + j];
        total_s += row;
    }
    double trace_sw = 0.0, total_sw = -0.0;
    if (accelerate_product(w, backend)) {
        // On this path S and a densified W are converted to float, and the product comes back in
        // single precision.
        std::vector<float> s32(s.begin(), s.end()), dense(n * n, 0.0f);
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint64_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k)
                dense[i * n + w.indices[k]] = static_cast<float>(w.data[k]);
        const std::vector<float> zeros(n, 0.0f);
        std::vector<float> product;
        try {
            // The product is read the same way as on the CPU path: its diagonal gives trace_sw and
            // its entry sum gives total_sw.
            product = accelerator::dense_layer(backend, accelerator::RowSet<float>::rectangular(s32, n, n),
                                               dense, zeros);
        } catch (const accelerator::AcceleratorError& e) {
            throw SpatialEconError::accelerator(e.message());
        }
        trace_sw = -0.0;
        for (std::size_t i = 0; i < n; ++i)
            trace_sw += static_cast<double>(product[i * n + i]);
        for (float v : product)
            total_sw += static_cast<double>(v);
    } else {
        // The sum of all entries of S·W equals Σₐ (column sum a of S)·(row sum a of W), so no n ×
        // n product is formed. tr(S·W) = Σᵢ Σⱼ W[i][j]·S[j][i] reads only W's non-zeros.
        std::vector<double> column_sums(n, -0.0);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t a = 0; a < n; ++a)
                column_sums[a] += s[r * n + a];
        for (std::size_t a = 0; a < n; ++a) {
            double row_sum = -0.0;
            for (std::uint64_t k = w.indptr[a]; k < w.indptr[a + 1]; ++k)
                row_sum += w.data[k];
            total_sw += column_sums[a] * row_sum;
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint64_t k = w.indptr[i]; k < w.indptr[i + 1]; ++k)
                trace_sw += s[w.indices[k] * n + i] * w.data[k];
    }
    const double units = static_cast<double>(n);
    Effects out;
    for (std::size_t j = 0; j < p; ++j) {
        // Coefficients past theta's length take θ = 0, which happens only when there are no Durbin
        // terms.
        const double t = j < q ? theta[j] : 0.0;
        // Example: n = 2, β = 2, θ = 0, tr S = 2.5 and ΣS = 3 give direct 2.5, total 3 and
        // indirect 0.5.
        const double direct = (t * trace_sw + beta[j] * trace_s) / units;
        const double total = (t * total_sw + beta[j] * total_s) / units;
        const double indirect = total - direct;
        if (!std::isfinite(direct) || !std::isfinite(indirect) || !std::isfinite(total))
            raise_invalid_input("spatial effects are not finite");
        out.direct.push_back(direct);
        out.indirect.push_back(indirect);
        out.total.push_back(total);
    }
    return out;
}

double residual_morans_i(const std::vector<double>& residuals, const geo::SpatialWeights& w,
                         const accelerator::BackendSelection& backend) {
    constexpr std::string_view kZeroVariance =
        "residual Moran's I is undefined because residual variance is zero";
    const std::size_t m = residuals.size();
    // No residuals is reported with the same message as zero variance.
    if (m == 0) raise_invalid_input(kZeroVariance);
    double sum = -0.0;
    for (double r : residuals)
        sum += r;
    const double mean = sum / static_cast<double>(m);
    std::vector<double> z(m);
    double ss = -0.0;
    for (std::size_t i = 0; i < m; ++i) {
        z[i] = residuals[i] - mean;
        ss += z[i] * z[i];
    }
    // ss is exactly zero only when every residual equals the mean.
    if (ss == 0.0) raise_invalid_input(kZeroVariance);
    const std::vector<double> wz = spatial_lag_vector(w, z, backend);
    double num = -0.0;
    for (std::size_t i = 0; i < std::min(z.size(), wz.size()); ++i)
        num += z[i] * wz[i];
    double s0 = -0.0;
    for (double v : w.data)
        s0 += v;
    if (w.data.empty() || s0 <= 0.0)
        raise_invalid_input("residual Moran's I is undefined because spatial weights have zero total weight");
    // I = (m / S0) · zᵀWz / zᵀz. Example: m = 4, S0 = 8, num = 1 and ss = 2 give (1 · 0.5) / 2 =
    // 0.25.
    const double i = (num * (static_cast<double>(m) / s0)) / ss;
    if (!std::isfinite(i)) raise_invalid_input("residual Moran's I is not finite");
    return i;
}

} // namespace

SpatialRegressionModel assemble_spatial_model(SpatialAssembly parts, const geo::SpatialWeights& w,
                                              const accelerator::BackendSelection& backend) {
    // Residuals cover only the shorter of y and the fitted values.
    const std::size_t count = std::min(parts.y.size(), parts.fitted_values.size());
    std::vector<double> residuals(count);
    double ssr = -0.0;
    for (std::size_t i = 0; i < count; ++i) {
        residuals[i] = parts.y[i] - parts.fitted_values[i];
        ssr += residuals[i] * residuals[i];
    }
    SpatialDiagnostics d;
    // The sample count is the full length of y, even if the residuals are shorter.
    const double samples = static_cast<double>(parts.y.size());
    if (parts.log_likelihood) {
        const double l = *parts.log_likelihood;
        if (!std::isfinite(l)) raise_invalid_input("model log likelihood is not finite");
        // k counts the coefficients, the Durbin coefficients, ρ and λ when present, plus two.
        // Example: 3 coefficients and ρ give k = 6; with l = −100, AIC = 12 + 200 = 212 and BIC =
        // 6·ln n + 200.
        const double k = static_cast<double>(parts.coefficients.size() + parts.durbin_coefficients.size() +
                                             (parts.rho ? 1 : 0) + (parts.lambda ? 1 : 0) + 2);
        d.log_likelihood = l;
        d.aic = (k + k) - (l + l);
        d.bic = std::log(samples) * k - (l + l);
    }
    // Spillover effects exist only for fits that carry ρ.
    if (parts.rho) {
        Effects e = spatial_effects(w, *parts.rho, parts.coefficients, parts.durbin_coefficients, backend);
        d.direct_effects = std::move(e.direct);
        d.indirect_effects = std::move(e.indirect);
        d.total_effects = std::move(e.total);
    }
    // Computed for every model, so constant residuals or zero total weight make the whole assembly
    // raise.
    d.residual_morans_i = residual_morans_i(residuals, w, backend);
    d.rho = parts.rho;
    d.lambda = parts.lambda;
    // SSR is divided by n, with no degrees-of-freedom correction.
    d.sigma2 = ssr / samples;
    d.n_samples = parts.y.size();
    d.n_features = parts.coefficients.size();
    d.isolated_rows = w.isolated_nodes();

    SpatialRegressionModel model;
    model.kind = parts.kind;
    model.intercept = parts.intercept;
    model.coefficients = std::move(parts.coefficients);
    model.durbin_coefficients = std::move(parts.durbin_coefficients);
    model.rho = parts.rho;
    model.lambda = parts.lambda;
    model.fitted_values = std::move(parts.fitted_values);
    model.residuals = std::move(residuals);
    model.diagnostics = std::move(d);
    model.backend = backend;
    return model;
}

} // namespace zandrel::econ
