// What every geostatistics operation shares: covariance kernels, the anisotropic transform, the regressor
// settings and their checks, and the one ordering rule of every neighbour search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::geostats {

using Point = std::array<double, 2>;

enum class CovarianceKernel : std::uint8_t { Exponential = 0, Gaussian = 1, Matern32 = 2, Matern52 = 3 };

CovarianceKernel parse_covariance_kernel(std::string_view name);
std::string_view canonical_kernel_name(CovarianceKernel kernel);
// Correlation at a lag already divided by the range.
double kernel_correlation(CovarianceKernel kernel, double h);

inline constexpr double kDegreesToRadians = 0.017453292519943295;

// The transform with sin and cos taken once, for loops over many points.
struct Anisotropy {
    double sin_theta;
    double cos_theta;
    double scaling;
    Anisotropy(double angle_degrees, double scaling);
    Point apply(Point p) const {
        return {p[1] * sin_theta + p[0] * cos_theta, (p[1] * cos_theta - p[0] * sin_theta) / scaling};
    }
    double distance(Point a, Point b) const;
};

Point anisotropic_transform(Point p, double angle_degrees, double scaling);
double anisotropic_distance(Point a, Point b, double angle_degrees, double scaling);

struct NearestNeighborGPConfig {
    double range = 1.0;
    double sill = 1.0;
    double nugget = 1.0e-6;
    double anisotropy_angle_degrees = 0.0;
    double anisotropy_scaling = 1.0;
    std::size_t n_neighbors = 16;
    std::size_t brute_force_threshold = 2048;
    double duplicate_tolerance = 0.0;
    CovarianceKernel kernel = CovarianceKernel::Exponential;

    void validate() const;
};

// Keys that order doubles and floats by IEEE 754 total order as unsigned integers.
std::uint64_t total_order_key(double x) noexcept;
std::uint32_t total_order_key(float x) noexcept;

// The first min(k, n) point indices nearest to the query: squared distance by total order, then index.
std::vector<std::size_t> nearest_indices(std::span<const Point> points, Point query, std::size_t k);

// Sorts (key, index) candidates and keeps the first k indices; shared by every brute-force ranking.
template <class Key>
std::vector<std::size_t> first_k_by_key(std::vector<std::pair<Key, std::size_t>>& candidates, std::size_t k);

} // namespace zandrel::geostats
