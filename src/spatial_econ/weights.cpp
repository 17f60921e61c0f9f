/*
 * Implements the operations a spatial regression performs on a CSR SpatialWeights, where indptr
 * holds row offsets, indices holds columns and data holds the values. Each product either runs a
 * double-precision loop on the CPU or, when the backend is not "cpu" and the stored entries (times
 * columns, for matrices) reach kAcceleratedWork, converts W to 32-bit indices and floats and calls
 * accelerator::csr_diffusion, so accelerated results carry single precision. spatial_filter_matrix
 * and solve_spatial_lag both check rho against 1 / largest row sum before building or iterating.
 * Accelerator failures are rethrown as the accelerator kind and geo-core failures as the geo_core
 * kind.
 */
#include "spatial_econ/weights.h"

#include "accelerator/error.h"
#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "geo_core/error.h"
#include "spatial_econ/error.h"
#include "spatial_econ/linalg.h"
#include "json/number_format.h"

#include <cmath>
#include <limits>

namespace zandrel::econ {
namespace {

// Upper limit on iterations of the accelerated fixed-point solve; reaching it without converging
// throws.
constexpr int kMaxFixedPointPasses = 512;

// An exact, case-sensitive comparison with the selected name; every other name takes the
// accelerated branches once the size threshold is met.
bool is_cpu(const accelerator::BackendSelection& backend) {
    return backend.selected == "cpu";
}

// Counts stored entries, including any stored zeros, and this count is what the acceleration
// threshold compares against.
std::size_t stored_entries(const geo::SpatialWeights& w) {
    return w.indices.size();
}

std::vector<float> csr_diffusion(const AcceleratorCsrWeights& csr, std::uint64_t channels,
                                 std::span<const float> values,
                                 const accelerator::BackendSelection& backend) {
    try {
        // The values are node-major with `channels` floats per node, so channel c of node i sits
        // at i * channels + c.
        return accelerator::csr_diffusion(backend, csr.indptr, csr.indices, csr.weights, channels, values);
    } catch (const accelerator::AcceleratorError& e) {
        throw SpatialEconError::accelerator(e.message());
    }
}

// Rounds each double to float; this is where accelerated paths lose precision.
std::vector<float> narrowed(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<float>(values[i]);
    return out;
}

} // namespace

// Example: with n = 2, the triplets (0,1,0.5), (1,0,0.0) and (0,0,0.0) all pass, because the
// diagonal one is zero, but only the edge 0→1 is kept. Triplets are checked in index order, so the
// first bad one decides the message. Negative values are accepted here, although
// validate_regression_weights refuses them.
geo::SpatialWeights spatial_weights_from_triplets(std::uint64_t n_rows, std::uint64_t n_cols,
                                                  const std::vector<std::uint64_t>& rows,
                                                  const std::vector<std::uint64_t>& cols,
                                                  const std::vector<double>& values, bool row_standardize) {
    // The squareness check runs before the length check, so a non-square call with mismatched
    // lengths reports squareness.
    if (n_rows != n_cols) raise_invalid_input("spatial weights must be square");
    if (rows.size() != cols.size() || rows.size() != values.size())
        raise_invalid_input("weights rows, cols, and values must have the same length");
    std::vector<geo::WeightedEdge> edges;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        if (!std::isfinite(v)) raise_invalid_input("spatial weights must contain only finite values");
        if (rows[k] == cols[k] && v != 0.0)
            raise_invalid_input("spatial econometric weights must have a zero diagonal");
        if (v != 0.0) edges.push_back({rows[k], cols[k], v});
    }
    try {
        geo::SpatialWeights w = geo::SpatialWeights::from_edges(n_rows, edges, false);
        return row_standardize ? w.row_normalize() : w;
    } catch (const geo::GeoCoreError& e) {
        throw SpatialEconError::geo_core(e.message());
    }
}

// Structural checks come first, then a per-entry check in row order, so the first offending entry
// sets the message.
void validate_regression_weights(const geo::SpatialWeights& w) {
    const std::uint64_t n = w.n_nodes;
    // The short-circuit order matters: emptiness is tested before indptr.size() - 1, front() and
    // back() are used, which keeps that subtraction from wrapping on an empty vector.
    bool valid = n != 0 && !w.indptr.empty() && w.indptr.size() - 1 == n && w.indptr.front() == 0 &&
                 w.indptr.back() == w.indices.size() && w.indptr.back() == w.data.size();
    // Offsets must not decrease; together with back() == indices.size() this keeps every k in
    // [indptr[row], indptr[row+1]) inside indices and data.
    for (std::size_t i = 0; valid && i + 1 < w.indptr.size(); ++i)
        valid = w.indptr[i] <= w.indptr[i + 1];
    if (!valid) raise_invalid_input("spatial weights must be a valid square CSR matrix");
    for (std::uint64_t row = 0; row < n; ++row)
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k) {
            const std::uint64_t column = w.indices[k];
            const double weight = w.data[k];
            if (column >= n || !std::isfinite(weight) || weight < 0.0)
                raise_invalid_input("spatial weights must have valid columns and non-negative finite values");
            if (column == row && weight != 0.0)
                raise_invalid_input("spatial econometric weights must have a zero diagonal");
        }
}

// Example: row sums 0.5, 2 and 1 give largest = 2 and a bound of 0.5, so a spatial parameter must
// lie strictly inside (-0.5, 0.5).
double spatial_stability_bound(const geo::SpatialWeights& w) {
    double largest = 0.0;
    for (std::uint64_t row = 0; row < w.n_nodes; ++row) {
        // -0.0 is the exact additive identity in IEEE arithmetic, so an empty row sums to -0.0,
        // which is never greater than 0.
        double sum = -0.0;
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k)
            sum += w.data[k];
        if (sum > largest) largest = sum; // NaN sums never win
    }
    // A row sum of +infinity makes largest infinite and fails here, as does W with no positive row
    // sum, including W with no entries at all.
    if (!(largest > 0.0) || !std::isfinite(largest))
        raise_invalid_input("a spatial dependence model requires at least one positive spatial weight");
    return 1.0 / largest;
}

void check_admissible_parameter(std::string_view name, double value, double bound) {
    // NaN and infinities fail isfinite, and the bound itself is excluded: with a bound of 0.5, 0.5
    // is refused and 0.4999 accepted. Otherwise the message reads, for example, "rho=0.7 is
    // outside the admissible interval (-0.5, 0.5)".
    if (std::isfinite(value) && std::fabs(value) < bound) return;
    const std::string b = json::format_plain_f64(bound);
    raise_invalid_input(std::string(name) + "=" + json::format_plain_f64(value) +
                        " is outside the admissible interval (-" + b + ", " + b + ")");
}

std::vector<double> spatial_lag_vector(const geo::SpatialWeights& w, std::span<const double> v,
                                       const accelerator::BackendSelection& backend) {
    const std::uint64_t n = w.n_nodes;
    // The length is checked before the backend is chosen, so both paths refuse a mismatched v with
    // the same message.
    if (v.size() != n) raise_invalid_input("vector length must match spatial weights columns");
    // The 32-bit form of W is rebuilt on each call.
    if (!is_cpu(backend) && stored_entries(w) >= kAcceleratedWork)
        return accelerated_weights_product(AcceleratorCsrWeights::from_spatial_weights(w), v, backend);
    std::vector<double> out(n, 0.0);
    for (std::uint64_t row = 0; row < n; ++row) {
        double sum = 0.0;
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k)
            sum += w.data[k] * v[w.indices[k]];
        out[row] = sum;
    }
    return out;
}

Rows spatial_lag_matrix(const geo::SpatialWeights& w, const Rows& x,
                        const accelerator::BackendSelection& backend) {
    const std::uint64_t n = w.n_nodes;
    validate_feature_rows(x, n);
    const std::size_t p = x.front().size();
    const std::size_t nnz = stored_entries(w);
    // If nnz * p would overflow size_t, the matrix counts as large without forming the product.
    // Example: 4096 entries × 4 columns = 16384 reaches kAcceleratedWork.
    const bool large =
        (nnz != 0 && p > std::numeric_limits<std::size_t>::max() / nnz) || nnz * p >= kAcceleratedWork;
    Rows out(n, std::vector<double>(p, 0.0));
    if (!is_cpu(backend) && large) {
        const AcceleratorCsrWeights csr = AcceleratorCsrWeights::from_spatial_weights(w);
        // Node-major layout, matching the channel layout csr_diffusion is given with p channels.
        std::vector<float> flat(n * p);
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < p; ++c)
                flat[i * p + c] = static_cast<float>(x[i][c]);
        const std::vector<float> result = csr_diffusion(csr, p, flat, backend);
        for (std::uint64_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < p; ++c)
                out[i][c] = result[i * p + c];
        return out;
    }
    // Each row charges 1 plus its entry count times p, so empty rows still cost something.
    InterruptBudget budget;
    for (std::uint64_t row = 0; row < n; ++row) {
        budget.spend(1 + (w.indptr[row + 1] - w.indptr[row]) * p);
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k) {
            const std::vector<double>& source = x[w.indices[k]];
            for (std::size_t c = 0; c < p; ++c)
                out[row][c] += w.data[k] * source[c];
        }
    }
    return out;
}

std::size_t checked_square_count(std::uint64_t n) {
    // Rejects n * n overflowing 64 bits before multiplying. Example: n = 2^32 exceeds (2^64 − 1) /
    // 2^32, giving an AllocationError; checked_allocation_count then checks the byte size.
    if (n != 0 && n > std::numeric_limits<std::uint64_t>::max() / n)
        throw AllocationError("cannot allocate a " + std::to_string(n) + " x " + std::to_string(n) +
                              " matrix");
    return checked_allocation_count<double>(n * n);
}

Rows spatial_filter_matrix(const geo::SpatialWeights& w, double rho) {
    const double bound = spatial_stability_bound(w);
    check_admissible_parameter("spatial parameter", rho, bound);
    const std::uint64_t n = w.n_nodes;
    // The result is discarded; the call runs only for its throw, so an oversized n fails before n
    // rows are allocated.
    checked_square_count(n); // before anything is touched
    Rows a(n, std::vector<double>(n, 0.0));
    for (std::uint64_t row = 0; row < n; ++row) {
        a[row][row] = 1.0;
        for (std::uint64_t k = w.indptr[row]; k < w.indptr[row + 1]; ++k)
            a[row][w.indices[k]] -= w.data[k] * rho;
    }
    return a;
}

std::vector<double> solve_spatial_lag(std::vector<double> m, const geo::SpatialWeights& w,
                                      const accelerator::BackendSelection& backend, double rho) {
    constexpr std::string_view kLength = "spatial lag mean length must match spatial weights";
    // The dense path checks the length first and then rho inside spatial_filter_matrix, whereas
    // the accelerated path checks rho first, so which error wins depends on the path taken.
    if (is_cpu(backend) || stored_entries(w) < kAcceleratedWork) {
        if (m.size() != w.n_nodes) raise_invalid_input(kLength);
        return solve_linear_system(spatial_filter_matrix(w, rho), std::move(m));
    }
    check_admissible_parameter("rho", rho, spatial_stability_bound(w));
    if (m.size() != w.n_nodes) raise_invalid_input(kLength);
    const AcceleratorCsrWeights csr = AcceleratorCsrWeights::from_spatial_weights(w);
    std::vector<double> y = m;
    // Iterates y ← ρ·W·y + m starting from m; with non-negative W and |ρ| below 1 / largest row
    // sum, each pass shrinks the max-norm error.
    for (int pass = 0; pass < kMaxFixedPointPasses; ++pass) {
        const std::vector<double> lagged = accelerated_weights_product(csr, y, backend);
        std::vector<double> next(m.size());
        double change = 0.0, largest = 0.0;
        for (std::size_t i = 0; i < m.size(); ++i) {
            // lagged comes from a single-precision product, which is why the tolerance below is
            // loose.
            next[i] = lagged[i] * rho + m[i];
            const double d = std::fabs(next[i] - y[i]);
            // A NaN difference is never greater than change, so NaN entries do not hold off
            // convergence.
            if (d > change) change = d; // NaN skipped
            const double a = std::fabs(next[i]);
            if (a > largest) largest = a;
        }
        // Example: with largest = 3e5 the tolerance is 0.6; with largest = 0.5 it is 2e-6.
        const double tolerance = 2e-6 * std::max(1.0, largest);
        // Uses >=, so a pass with zero change returns.
        if (tolerance >= change) return next;
        y = std::move(next);
    }
    // Reached only after all 512 passes have missed the tolerance.
    throw SpatialEconError::accelerator(backend.selected + " spatial-lag fixed-point solve did not converge");
}

AcceleratorCsrWeights AcceleratorCsrWeights::from_spatial_weights(const geo::SpatialWeights& w) {
    // The largest u32 value, 2^32 − 1, is still accepted; anything above it is refused.
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    AcceleratorCsrWeights csr;
    csr.indptr.reserve(w.indptr.size());
    for (std::uint64_t offset : w.indptr) {
        if (offset > kLimit) raise_invalid_input("CSR indptr exceeds u32 range");
        csr.indptr.push_back(static_cast<std::uint32_t>(offset));
    }
    csr.indices.reserve(w.indices.size());
    for (std::uint64_t index : w.indices) {
        if (index > kLimit) raise_invalid_input("CSR index exceeds u32 range");
        csr.indices.push_back(static_cast<std::uint32_t>(index));
    }
    csr.weights = narrowed(w.data);
    return csr;
}

std::vector<double> accelerated_weights_product(const AcceleratorCsrWeights& csr, std::span<const double> y,
                                                const accelerator::BackendSelection& backend) {
    // The input is narrowed to float, multiplied as one channel and widened back, so the result
    // has single precision.
    const std::vector<float> values = narrowed(y);
    const std::vector<float> out = csr_diffusion(csr, 1, values, backend);
    return std::vector<double>(out.begin(), out.end());
}

} // namespace zandrel::econ
