/*
 * Implements the pieces every geostatistics operation shares: kernel-name parsing and naming, the
 * correlation functions, the rotate-and-scale anisotropy transform, config validation, and
 * deterministic nearest-neighbour ranking. Distances become unsigned keys through total_order_key,
 * so (key, index) pairs compare as plain integers. first_k_by_key selects and sorts the k smallest
 * such pairs. nearest_indices feeds it the squared distances from one query. Every failure goes
 * through raise_invalid_input.
 */
#include "geostats/kernels.h"

#include "base/checked_sort.h"
#include "geostats/error.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zandrel::geostats {
namespace {

bool finite_positive(double x) {
    return std::isfinite(x) && x > 0.0;
}

bool finite_nonnegative(double x) {
    return std::isfinite(x) && x >= 0.0;
}

} // namespace

// Case and separators are ignored, so "Matern-3_2" becomes "matern32" before matching; only ASCII
// A to Z are lowered, and every other byte passes through unchanged.
CovarianceKernel parse_covariance_kernel(std::string_view name) {
    std::string normal;
    normal.reserve(name.size());
    for (char ch : name) {
        if (ch == '-' || ch == '_') continue;
        normal.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    }
    if (normal == "exp" || normal == "exponential") return CovarianceKernel::Exponential;
    if (normal == "rbf" || normal == "gaussian" || normal == "squaredexponential")
        return CovarianceKernel::Gaussian;
    if (normal == "matern32" || normal == "matern3/2" || normal == "matern1.5")
        return CovarianceKernel::Matern32;
    if (normal == "matern52" || normal == "matern5/2" || normal == "matern2.5")
        return CovarianceKernel::Matern52;
    // The error text shows the normalised name, not the caller's original spelling.
    raise_invalid_input("unknown covariance kernel " + normal);
}

std::string_view canonical_kernel_name(CovarianceKernel kernel) {
    switch (kernel) {
    case CovarianceKernel::Exponential:
        return "exponential";
    case CovarianceKernel::Gaussian:
        return "squared_exponential";
    case CovarianceKernel::Matern32:
        return "matern_3_2";
    case CovarianceKernel::Matern52:
        return "matern_5_2";
    }
    return "exponential";
}

// h is the lag divided by the range; for h >= 0 each kernel starts at 1 when h = 0 and falls
// towards 0, e.g. Exponential at h = 1 gives exp(-1) ≈ 0.368.
double kernel_correlation(CovarianceKernel kernel, double h) {
    switch (kernel) {
    case CovarianceKernel::Exponential:
        return std::exp(-h);
    case CovarianceKernel::Gaussian:
        return std::exp(-(h * h));
    case CovarianceKernel::Matern32: {
        const double s = h * 1.7320508075688772;
        return std::exp(-s) * (s + 1.0);
    }
    case CovarianceKernel::Matern52: {
        const double s = h * 2.23606797749979;
        return std::exp(-s) * ((s * s) / 3.0 + (s + 1.0));
    }
    }
    return std::exp(-h);
}

// The angle is converted and its sine and cosine taken once here. apply then rotates a point and
// divides the second rotated axis by scaling, so scaling > 1 shrinks separations along that axis.
Anisotropy::Anisotropy(double angle_degrees, double scaling_) : scaling(scaling_) {
    const double theta = angle_degrees * kDegreesToRadians;
    sin_theta = std::sin(theta);
    cos_theta = std::cos(theta);
}

// Euclidean distance between the two transformed points. With angle 0 and scaling 2, (0,0) to
// (0,2) gives 1, while (0,0) to (2,0) stays 2.
double Anisotropy::distance(Point a, Point b) const {
    const Point ta = apply(a), tb = apply(b);
    const double du = ta[0] - tb[0], dv = ta[1] - tb[1];
    return std::sqrt(du * du + dv * dv);
}

Point anisotropic_transform(Point p, double angle_degrees, double scaling) {
    return Anisotropy(angle_degrees, scaling).apply(p);
}

double anisotropic_distance(Point a, Point b, double angle_degrees, double scaling) {
    return Anisotropy(angle_degrees, scaling).distance(a, b);
}

// Checks stop at the first failure, so the message names one field; NaN and infinities fail the
// finite tests. brute_force_threshold and kernel are accepted with any value.
void NearestNeighborGPConfig::validate() const {
    if (!finite_positive(range)) raise_invalid_input("range must be finite and positive");
    if (!finite_positive(sill)) raise_invalid_input("sill must be finite and positive");
    if (!finite_nonnegative(nugget)) raise_invalid_input("nugget must be finite and nonnegative");
    if (!std::isfinite(anisotropy_angle_degrees)) raise_invalid_input("anisotropy angle must be finite");
    if (!finite_positive(anisotropy_scaling))
        raise_invalid_input("anisotropy scaling must be finite and positive");
    if (n_neighbors == 0) raise_invalid_input("n_neighbors must be positive");
    if (!finite_nonnegative(duplicate_tolerance))
        raise_invalid_input("duplicate_tolerance must be finite and nonnegative");
}

// Flips every bit of a negative double and sets the sign bit of a non-negative one, so unsigned
// comparison of keys follows IEEE 754 total order, with -0.0 just below +0.0. For the non-negative
// squared distances ranked here, key order equals numeric order.
std::uint64_t total_order_key(double x) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The same mapping on 32-bit floats, used for squared distances that arrive in single precision.
std::uint32_t total_order_key(float x) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    return (bits >> 31) ? ~bits : bits | (std::uint32_t{1} << 31);
}

template <class Key>
std::vector<std::size_t> first_k_by_key(std::vector<std::pair<Key, std::size_t>>& candidates, std::size_t k) {
    // k may exceed the candidate count, and then every candidate is kept.
    const std::size_t keep = std::min(k, candidates.size());
    // (key, index) pairs are unique, so any selection and sort gives the one order.
    if (keep < candidates.size())
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                         candidates.end());
    // nth_element only puts the keep smallest pairs first, in no set order; sorting that prefix
    // gives ascending key order, with ties on key going to the lower index.
    checked_sort_distinct(std::span(candidates).first(keep), std::less<>{});
    std::vector<std::size_t> out(keep);
    for (std::size_t i = 0; i < keep; ++i)
        out[i] = candidates[i].second;
    return out;
}

template std::vector<std::size_t> first_k_by_key(std::vector<std::pair<std::uint64_t, std::size_t>>&,
                                                 std::size_t);
template std::vector<std::size_t> first_k_by_key(std::vector<std::pair<std::uint32_t, std::size_t>>&,
                                                 std::size_t);

// Squared distance ranks the same as distance, so no square root is taken. Example: points (0,0),
// (1,0), (0,1), query (0,0), k = 2: the squared distances 0, 1, 1 give indices 0 and 1, and the
// tie between 1 and 2 goes to the lower index.
std::vector<std::size_t> nearest_indices(std::span<const Point> points, Point query, std::size_t k) {
    // With empty points or k = 0, no candidate vector is allocated.
    if (points.empty() || k == 0) return {};
    std::vector<std::pair<std::uint64_t, std::size_t>> candidates(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const double dy = points[i][1] - query[1], dx = points[i][0] - query[0];
        candidates[i] = {total_order_key(dy * dy + dx * dx), i};
    }
    return first_k_by_key(candidates, k);
}

} // namespace zandrel::geostats
