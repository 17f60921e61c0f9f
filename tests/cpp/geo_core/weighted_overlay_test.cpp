/*
 * Tests the weighted-overlay pieces one at a time: half-even rounding with a tie window, the
 * power-of-ten scale, the point-in-ring test, and the zone and point feature readers with their
 * ordered messages. It then tests the top-level text entry point, which reads three JSON payloads
 * and returns compact text. zone_of builds a zone straight from a ring and fills its box from
 * polygon_ring_bounds, so the box tested before the edge walk always matches the ring.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_core/error.h"
#include "geo_core/weighted_overlay.h"
#include "support.h"
#include "json/value.h"

namespace zandrel::geo {
namespace {

OverlayZoneFeature zone_of(std::vector<std::array<double, 2>> ring) {
    OverlayZoneFeature zone;
    zone.ring = std::move(ring);
    // Bounds come back as min_x, min_y, max_x, max_y, in that order.
    const auto b = polygon_ring_bounds(zone.ring);
    zone.min_x = b[0];
    zone.min_y = b[1];
    zone.max_x = b[2];
    zone.max_y = b[3];
    return zone;
}

TEST(WeightedOverlay, RoundsHalfEvenWithinTheTieWindowKeepingTheSign) {
    struct Case {
        double x;
        std::uint64_t places;
        double expected;
    };
    // Exact halves go to the even neighbour (2.5 → 2, 3.5 → 4), and near-halves such as
    // 3.4999999999995 count as ties too. 2.49999999 and 2.500000002 lie outside the tie window and
    // round normally. At one place, 1.25 → 1.2 and 1.35 → 1.4.
    const Case cases[] = {
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {-2.5, 0, -2.0},
        {3.4999999999995, 0, 4.0},
        {2.4999999999995, 0, 2.0},
        {2.49999999, 0, 2.0},
        {2.500000002, 0, 3.0},
        {1.25, 1, 1.2},
        {1.35, 1, 1.4},
        {0.7, 0, 1.0},
        {-0.7, 0, -1.0},
        {123.456, 2, 123.46},
    };
    for (const Case& c : cases)
        EXPECT_EQ(overlay_round(c.x, overlay_scale(c.places)), c.expected) << c.x << " at " << c.places;
    // A value rounding to zero keeps its sign; a non-finite product is NaN.
    EXPECT_TRUE(std::signbit(overlay_round(-0.2, 1.0)));
    // 1e300 × 1e20 overflows to infinity, and a non-finite product yields NaN rather than
    // infinity.
    EXPECT_TRUE(std::isnan(overlay_round(1e300, overlay_scale(20))));
    EXPECT_TRUE(std::isnan(overlay_round(std::numeric_limits<double>::infinity(), 1.0)));
}

TEST(WeightedOverlay, ScaleIsRepeatedSquaringOverTheLowThirtyTwoBits) {
    EXPECT_EQ(overlay_scale(0), 1.0);
    EXPECT_EQ(overlay_scale(6), 1e6);
    // Powers up to 10^22 are exact in a double, so squaring gives exact equality here.
    EXPECT_EQ(overlay_scale(22), 1e22); // every partial product exact
    EXPECT_NEAR(overlay_scale(308) / 1e308, 1.0, 1e-14);
    // 10^309 exceeds the double range and overflows to infinity.
    EXPECT_TRUE(std::isinf(overlay_scale(309)));
    // Only the low 32 bits of places are used, so 2^32 acts as 0 and 0xFFFFFFFF acts as the signed
    // exponent -1.
    EXPECT_EQ(overlay_scale(std::uint64_t{1} << 32), 1.0); // low bits 0
    EXPECT_EQ(overlay_scale(0xFFFFFFFFull), 0.1);          // -1 as a signed exponent
}

TEST(WeightedOverlay, RingWalkUsesOnlyTheGivenEdges) {
    const OverlayZoneFeature triangle = zone_of({{0, 0}, {10, 0}, {5, 10}, {0, 0}});
    // (2, 1) is inside. At y = 5 the left edge is at x = 2.5, so (1, 5) is outside.
    EXPECT_TRUE(overlay_zone_contains(triangle, 2, 1));
    EXPECT_FALSE(overlay_zone_contains(triangle, 1, 5));
    EXPECT_TRUE(overlay_zone_contains(triangle, 5, 0));           // on an edge
    EXPECT_TRUE(overlay_zone_contains(triangle, 5, 10));          // a vertex
    EXPECT_TRUE(overlay_zone_contains(triangle, 2.5, 5 - 1e-10)); // within the edge tolerance
    EXPECT_FALSE(overlay_zone_contains(triangle, 11, 0));         // outside the box

    // Without a repeated first vertex, the closing edge is never walked, so the centre reads as
    // outside. Repeating the vertex in the next ring closes it.
    const OverlayZoneFeature open_square = zone_of({{10, 10}, {0, 10}, {0, 0}, {10, 0}});
    EXPECT_FALSE(overlay_zone_contains(open_square, 5, 5));
    const OverlayZoneFeature closed_square = zone_of({{10, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}});
    EXPECT_TRUE(overlay_zone_contains(closed_square, 5, 5));

    // A one-vertex ring has no edges, so even its own vertex is not contained.
    EXPECT_FALSE(overlay_zone_contains(zone_of({{3, 3}}), 3, 3)); // one vertex contains nothing
}

TEST(WeightedOverlay, FeatureReadersReportTheFirstFaultInOrder) {
    struct Case {
        const char* feature;
        const char* message;
    };
    // The checks run in this order: the id must be a string, velmorph must be present and be an
    // object with a type, and the type must equal "Polygon" exactly, case included. Then come the
    // coordinates, the first ring, each vertex array, its length, and x and y as numbers.
    const Case zones[] = {
        {R"({"id": 7})", "zone features must provide an id"},
        {R"([1])", "zone features must provide an id"},
        {R"({"id": "z"})", "zone feature \"z\" is missing velmorph"},
        {R"({"id": "z", "velmorph": 3})", "zone feature \"z\" velmorph is missing type"},
        {R"({"id": "z", "velmorph": {"type": "polygon"}})", "zone feature \"z\" must use Polygon velmorph"},
        {R"({"id": "z", "velmorph": {"type": "Polygon"}})",
         "zone feature \"z\" is missing polygon coordinates"},
        {R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": []}})",
         "zone feature \"z\" is missing an outer ring"},
        {R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [5]}})",
         "zone feature \"z\" is missing an outer ring"},
        {R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [[]]}})",
         "polygon ring must not be empty"},
        {R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [[[0, 0], 1]]}})",
         "zone feature \"z\" ring coordinates must be arrays"},
        {R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [[[0]]]}})",
         "zone feature \"z\" ring coordinates must have two values"},
        {R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [[["a", "b"]]]}})",
         "zone feature \"z\" x coordinate must be numeric"},
        {R"({"id": "q\"\\", "velmorph": {"type": "Polygon", "coordinates": [[[0, null]]]}})",
         "zone feature \"q\\\"\\\\\" y coordinate must be numeric"},
    };
    for (const Case& c : zones)
        EXPECT_EQ(error_of([&] { parse_overlay_zone_feature(json::parse(c.feature)); }), c.message)
            << c.feature;

    // Point checks run in the same order: id, velmorph, type, the exact "Point", then coordinates
    // as an array, two values, and numeric x and y. A boolean is not numeric.
    const Case points[] = {
        {R"({"id": null})", "point features must provide an id"},
        {R"({"id": "p"})", "point feature \"p\" is missing velmorph"},
        {R"({"id": "p", "velmorph": {"type": 1}})", "point feature \"p\" velmorph is missing type"},
        {R"({"id": "p", "velmorph": {"type": "Polygon"}})", "point feature \"p\" must use Point velmorph"},
        {R"({"id": "p", "velmorph": {"type": "Point", "coordinates": {}}})",
         "point feature \"p\" is missing coordinates"},
        {R"({"id": "p", "velmorph": {"type": "Point", "coordinates": [1]}})",
         "point feature \"p\" must provide [x, y] coordinates"},
        {R"({"id": "p", "velmorph": {"type": "Point", "coordinates": [true, "y"]}})",
         "point feature \"p\" x coordinate must be numeric"},
        {R"({"id": "p", "velmorph": {"type": "Point", "coordinates": [1, "y"]}})",
         "point feature \"p\" y coordinate must be numeric"},
    };
    for (const Case& c : points)
        EXPECT_EQ(error_of([&] { parse_overlay_point_feature(json::parse(c.feature)); }), c.message)
            << c.feature;
}

TEST(WeightedOverlay, ReadersTakeExtraValuesPrioritiesAndPropertiesAsSpecified) {
    // The third coordinate and the non-array second element "hole" are ignored, since only x and y
    // of the outer ring are read. The numeric priority -2 is kept as is.
    const OverlayZoneFeature zone = parse_overlay_zone_feature(json::parse(
        R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [[[1, 2, 3], [4, -1]], "hole"]},
            "properties": {"priority": -2}})"));
    ASSERT_EQ(zone.ring.size(), 2u);
    EXPECT_EQ(zone.ring[0][0], 1.0);
    EXPECT_EQ(zone.ring[0][1], 2.0);
    EXPECT_EQ(zone.priority, -2.0);
    EXPECT_EQ(zone.min_y, -1.0);
    EXPECT_EQ(zone.max_x, 4.0);
    const OverlayZoneFeature text_priority = parse_overlay_zone_feature(json::parse(
        R"({"id": "z", "velmorph": {"type": "Polygon", "coordinates": [[[0, 0]]]}, "properties": {"priority": "9"}})"));
    // A text priority is not converted; the zone falls back to priority 1.0.
    EXPECT_EQ(text_priority.priority, 1.0);

    const OverlayPointFeature point = parse_overlay_point_feature(json::parse(
        R"({"id": "p", "velmorph": {"type": "Point", "coordinates": [1, 2, 3]}, "properties": [1]})"));
    EXPECT_EQ(point.x, 1.0);
    EXPECT_EQ(point.y, 2.0);
    EXPECT_EQ(point.properties.kind(), json::Kind::Object);
    EXPECT_TRUE(point.properties.as_object().empty());
}

TEST(WeightedOverlay, PayloadsAreReadInOrderAndTheResultIsCompactSortedText) {
    OverlayOptions options;
    // Payloads are parsed in order (points, zones, weights), so a broken points payload is
    // reported even when the others are broken too. The shape checks then follow the same order.
    EXPECT_EQ(
        error_of([&] { weighted_overlay_text("{", "{", "{", options); }).rfind("invalid points payload: ", 0),
        0u);
    EXPECT_EQ(
        error_of([&] { weighted_overlay_text("{}", "[", "{", options); }).rfind("invalid zones payload: ", 0),
        0u);
    EXPECT_EQ(error_of([&] {
                  weighted_overlay_text("{}", "{}", "x", options);
              }).rfind("invalid weights payload: ", 0),
              0u);
    EXPECT_EQ(error_of([&] { weighted_overlay_text("{}", "{}", "{}", options); }),
              "points must contain a features array");
    EXPECT_EQ(error_of([&] { weighted_overlay_text(R"({"features": []})", "[]", "{}", options); }),
              "zones must contain a features array");
    EXPECT_EQ(
        error_of([&] { weighted_overlay_text(R"({"features": []})", R"({"features": []})", "[]", options); }),
        "weights must be a JSON object");
    options.precision = 2;
    // The output is compact with config keys sorted and weights sorted by key. precision is
    // written as places. Here the scenario joins the points' type and the zones' name with "_x_".
    EXPECT_EQ(weighted_overlay_text(R"({"features": [], "type": "FeatureCollection"})",
                                    R"({"features": [], "name": "zz", "type": "T"})", R"({"b": "x", "a": 1})",
                                    options),
              R"({"config":{"algorithm":"weighted_overlay","rounding":{"mode":"half_even","places":2},)"
              R"("weights":{"a":1,"b":"x"},"zone_priority_multiplier":true},"features":[],)"
              R"("scenario":"FeatureCollection_x_zz","schema_version":1})");
}

} // namespace
} // namespace zandrel::geo
