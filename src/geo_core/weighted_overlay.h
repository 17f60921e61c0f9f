// The weighted overlay: point features are assigned to the first zone polygon containing them and scored by
// their weighted properties, the zone's priority and an optional distance-decay term around an origin. JSON
// in, one key-sorted JSON document out; every failure is an invalid-input GeoCoreError carrying its message
// alone.
#pragma once

#include "json/value.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::geo {

struct OverlayPointFeature {
    std::string id;
    double x = 0.0;
    double y = 0.0;
    json::Value properties; // always an object
};

struct OverlayZoneFeature {
    std::string id;
    std::vector<std::array<double, 2>> ring; // the outer ring as given, not closed
    double priority = 1.0;
    double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
};

struct OverlayOptions {
    std::optional<std::array<double, 2>> origin; // (longitude, latitude)
    bool zone_priority_multiplier = true;
    std::string kernel = "none";
    std::optional<double> bandwidth_meters;
    double distance_alpha = 0.0;
    std::uint64_t precision = 6;
    bool include_debug = false;
};

OverlayPointFeature parse_overlay_point_feature(const json::Value& feature);
OverlayZoneFeature parse_overlay_zone_feature(const json::Value& feature);
// (min x, min y, max x, max y) of the vertices.
std::array<double, 4> polygon_ring_bounds(const std::vector<std::array<double, 2>>& ring);

// Bounding box, then the ring walk over the given edges only: a point on an edge (within 1e-9) is inside.
bool overlay_zone_contains(const OverlayZoneFeature& zone, double px, double py);

// 10^exponent by repeated squaring, the exponent read as a signed 32-bit value.
double overlay_scale(std::uint64_t precision);
// Half-even rounding of x at the scale's places, ties taken within 1e-12; the sign of x × scale is kept and a
// non-finite product gives NaN.
double overlay_round(double x, double scale);

json::Value weighted_overlay_json(const json::Value& points, const json::Value& zones,
                                  const json::Value& weights, const OverlayOptions& options);

// Reads the three payload texts (points, zones, weights, in that order), runs the overlay and writes the
// result as compact JSON text.
std::string weighted_overlay_text(std::string_view points, std::string_view zones, std::string_view weights,
                                  const OverlayOptions& options);

} // namespace zandrel::geo
