// The geostatistics operations over plain vectors: the empirical semivariogram, the weighted least-squares
// variogram fit, deterministic neighbours and directional lane distances. Every failure is a GeostatsError.
#pragma once

#include "geostats/kernels.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::geostats {

using Backend = std::optional<std::string_view>;

// Work sizes from which a non-CPU backend takes a distance or model computation.
inline constexpr std::uint64_t kMinimumAcceleratedWork = 16384;

struct SemivariogramBin {
    double lag_start = 0.0;
    double lag_end = 0.0;
    double lag_center = 0.0;
    double semivariance = 0.0;
    std::uint64_t pair_count = 0;
};

// An absent backend means "cpu".
std::vector<SemivariogramBin> empirical_semivariogram(std::span<const Point> coords,
                                                      std::span<const double> values, std::size_t bin_count,
                                                      std::optional<double> max_distance,
                                                      double anisotropy_angle_degrees,
                                                      double anisotropy_scaling, Backend backend);
// Compact JSON: one object per bin, keys in field order, non-finite numbers as null.
std::string semivariogram_json(std::span<const SemivariogramBin> bins);

struct VariogramFit {
    CovarianceKernel kernel = CovarianceKernel::Exponential;
    double range = 0.0;
    double sill = 0.0;
    double nugget = 0.0;
    double weighted_sse = 0.0;
};

// An empty kernel list means the exponential kernel alone; an absent backend means the automatic choice.
VariogramFit fit_variogram_wls(std::span<const SemivariogramBin> bins,
                               std::span<const CovarianceKernel> kernels,
                               std::span<const double> range_candidates,
                               std::span<const double> sill_candidates,
                               std::span<const double> nugget_candidates, Backend backend);
// Compact JSON object with sorted keys.
std::string variogram_fit_json(const VariogramFit& fit);

// One index list per target, nearest first; an absent backend means "cpu".
std::vector<std::vector<std::size_t>> deterministic_neighbors(std::span<const Point> coords,
                                                              std::span<const Point> targets, std::size_t k,
                                                              Backend backend);

struct Lane {
    double origin_lat;
    double origin_lng;
    double destination_lat;
    double destination_lng;
};

enum class LaneDistanceMode : std::uint8_t { Forward, Crossed, Minimum };

LaneDistanceMode parse_lane_distance_mode(std::string_view name);
double directional_lane_distance(const Lane& a, const Lane& b, LaneDistanceMode mode, double origin_weight,
                                 double destination_weight);
std::vector<std::vector<double>> directional_lane_distance_matrix(std::span<const Lane> lanes,
                                                                  LaneDistanceMode mode, double origin_weight,
                                                                  double destination_weight);

} // namespace zandrel::geostats
