// Point and route features: route midpoints and directions, bearings, anchor distances, radial-basis
// features and local-frame coordinates. Planar points are (x east, y north); the latlng operation takes
// (latitude, longitude) in degrees. Row operations resolve their backend even when they stay on the CPU, run
// their rows in parallel in the caller's worker pool and keep input order; above a fixed size, and only off
// the CPU, they hand their dense part to the accelerator in single precision.
#pragma once

#include "accelerator/backend.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zandrel::geo {

using Point = std::array<double, 2>;
using UnitVector = std::array<double, 2>;        // (east, north)
using Backend = std::optional<std::string_view>; // absent means "cpu"

struct RouteFeature {
    double midpoint_x = 0.0;
    double midpoint_y = 0.0;
    double length = 0.0;
    double unit_x = 0.0;
    double unit_y = 0.0;
};

// Rows at or above these counts leave the CPU when the selected backend is not "cpu".
inline constexpr std::size_t kRouteAcceleratedRows = 1024;
inline constexpr std::size_t kLocalFrameAcceleratedPoints = 4096;
inline constexpr std::size_t kDistanceAcceleratedPairs = 16384;

// Single routes and points, in 64-bit floats. Absent for a zero or non-finite length.
std::optional<RouteFeature> route_feature(Point origin, Point destination);
std::optional<UnitVector> clockwise_bearing_unit_vector(Point origin, Point destination);
std::optional<UnitVector> initial_bearing_unit_vector_latlng(Point origin, Point destination);
// (along, across); absent when the axis has a zero or non-finite length.
std::optional<std::array<double, 2>> local_frame_features(Point point, Point origin, Point axis);

std::vector<std::optional<RouteFeature>>
route_feature_rows(std::span<const Point> origins, std::span<const Point> destinations, Backend backend);
std::vector<std::optional<UnitVector>> clockwise_bearing_unit_vector_rows(std::span<const Point> origins,
                                                                          std::span<const Point> destinations,
                                                                          Backend backend);
std::vector<std::optional<UnitVector>>
initial_bearing_unit_vector_rows_latlng(std::span<const Point> origins, std::span<const Point> destinations,
                                        Backend backend);

accelerator::BackendSelection select_pairwise_distance_backend(Backend backend);
std::vector<double> radial_anchor_distances(Point point, std::span<const Point> anchors, Backend backend);
std::vector<std::vector<double>> radial_anchor_distance_rows(std::span<const Point> points,
                                                             std::span<const Point> anchors, Backend backend);
std::vector<double> rbf_anchor_features(Point point, std::span<const Point> anchors, double length_scale,
                                        Backend backend);
std::vector<std::vector<double>> rbf_anchor_feature_rows(std::span<const Point> points,
                                                         std::span<const Point> anchors, double length_scale,
                                                         Backend backend);
std::vector<std::array<double, 2>> local_frame_feature_rows(std::span<const Point> points, Point origin,
                                                            Point axis, Backend backend);

// Great-circle distance on a sphere of diameter 12742 km; degrees in, metres out.
double haversine_distance_meters(double latitude1, double longitude1, double latitude2, double longitude2);

} // namespace zandrel::geo
