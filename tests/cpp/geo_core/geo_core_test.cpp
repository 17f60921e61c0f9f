/*
 * Tests the geo-core library: error text, compressed-row spatial weights built from offsets or
 * from edges, their JSON round trip and isolated nodes, and point feature rows. The point features
 * cover routes, bearings, local frames and radial anchors, along with haversine distance. Errors
 * are captured as text with error_of. One test runs the feature builders in arenas of one and four
 * workers and requires identical results.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "geo_core/error.h"
#include "geo_core/point_features.h"
#include "geo_core/spatial_weights.h"
#include "support.h"

namespace zandrel::geo {
namespace {

// Invalid-input errors show their message alone, while serialization errors get a "serialization
// failed: " prefix.
TEST(GeoCoreError, InvalidInputShowsItsMessageAloneAndSerializationIsWrapped) {
    EXPECT_STREQ(GeoCoreError::invalid_input("n_nodes must be positive").what(), "n_nodes must be positive");
    const GeoCoreError s = GeoCoreError::serialization("missing field `indptr` at line 1 column 2");
    EXPECT_STREQ(s.what(), "serialization failed: missing field `indptr` at line 1 column 2");
    EXPECT_EQ(s.kind(), GeoCoreErrorKind::Serialization);
}

// Offsets 0, 3, 3 give node 0 three entries, including column 1 twice, and leave node 1 empty;
// create keeps that order and the repeat, and the JSON round trip preserves them.
TEST(SpatialWeights, CreateKeepsUnsortedRowsAndRepeatedColumns) {
    const SpatialWeights w =
        SpatialWeights::create(2, {0, 3, 3}, {1, 0, 1}, {0.5, 0.0, 0.25}, std::nullopt, false);
    EXPECT_EQ(w.indices, (std::vector<std::uint64_t>{1, 0, 1}));
    EXPECT_EQ(SpatialWeights::from_json(w.to_json()), w);
}

// Edges are sorted by column within a row and duplicates are summed (1 + 2 = 3). The mirrored form
// adds each edge's reverse, so 0→1 and 1→0 each reach 2, while the self-loop stays at 0.5. 1e308 +
// 1e308 overflows to infinity and is rejected.
TEST(SpatialWeights, FromEdgesSortsSumsAndMirrors) {
    const SpatialWeights w = SpatialWeights::from_edges(3, {{0, 2, 1.0}, {0, 1, 1.0}, {0, 1, 2.0}}, false);
    EXPECT_EQ(w.indptr, (std::vector<std::uint64_t>{0, 2, 2, 2}));
    EXPECT_EQ(w.data, (std::vector<double>{3.0, 1.0}));
    const SpatialWeights s = SpatialWeights::from_edges(2, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 0.5}}, true);
    EXPECT_EQ(s.indices, (std::vector<std::uint64_t>{1, 0, 1}));
    EXPECT_EQ(s.data, (std::vector<double>{2.0, 2.0, 0.5}));
    EXPECT_EQ(error_of([] {
                  SpatialWeights::from_edges(2, {{0, 1, 1e308}, {0, 1, 1e308}}, false);
              }),
              "CSR indices and data must be valid");
}

// The offsets array for that many nodes cannot be allocated, so std::bad_alloc surfaces instead of
// a crash.
TEST(SpatialWeights, NodeCountsBeyondMemoryAreAnAllocationFailureNotACrash) {
    EXPECT_THROW(SpatialWeights::from_edges(std::numeric_limits<std::uint64_t>::max(), {}, false),
                 std::bad_alloc);
}

// A zero-weight edge still gives node 0 an entry, so only nodes 1 and 2 count as isolated.
TEST(SpatialWeights, IsolatedNodesReadOnlyTheOffsets) {
    const SpatialWeights w = SpatialWeights::from_edges(3, {{0, 1, 0.0}}, false);
    EXPECT_EQ(w.isolated_nodes(), (std::vector<std::uint64_t>{1, 2}));
}

// The route from (0, 0) to (3, 4) has length 5 and direction (0.6, 0.8); a zero-length route gives
// no row.
TEST(PointFeatures, RouteRowsAndBearingsOfTheWorkedExample) {
    const std::vector<Point> origins{{0, 0}, {2, 2}}, destinations{{3, 4}, {2, 2}};
    const auto rows = route_feature_rows(origins, destinations, std::nullopt);
    ASSERT_TRUE(rows[0].has_value());
    EXPECT_EQ(rows[0]->length, 5.0);
    EXPECT_EQ(rows[0]->unit_x, 0.6);
    EXPECT_EQ(rows[0]->unit_y, 0.8);
    EXPECT_FALSE(rows[1].has_value());
    const auto bearings = clockwise_bearing_unit_vector_rows(origins, destinations, "cpu");
    EXPECT_EQ(*bearings[0], (UnitVector{0.6, 0.8}));
}

TEST(PointFeatures, AcceleratorSelectionErrorsKeepTheirText) {
    const std::vector<Point> none;
    EXPECT_EQ(
        error_of([&] { initial_bearing_unit_vector_rows_latlng(none, none, "nope"); }),
        "unknown compute backend nope; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu");
}

TEST(PointFeatures, LocalFrameRowsOfTheWorkedExample) {
    const std::vector<Point> points{{1, 3}, {0, 1}};
    const auto rows = local_frame_feature_rows(points, {1, 1}, {0, 2}, std::nullopt);
    EXPECT_EQ(rows[0], (std::array<double, 2>{2.0, 0.0}));
    EXPECT_EQ(rows[1], (std::array<double, 2>{0.0, 1.0}));
}

// memcmp compares the RouteFeature objects byte for byte, which is stricter than comparing their
// values.
TEST(PointFeatures, RowsDoNotDependOnTheNumberOfWorkers) {
    std::vector<Point> points, ends;
    for (int i = 0; i < 3000; ++i) {
        points.push_back({std::sin(i * 0.37) * 50.0, std::cos(i * 0.11) * 70.0});
        ends.push_back({std::cos(i * 0.23) * 40.0, std::sin(i * 0.71) * 90.0});
    }
    const std::vector<Point> anchors{{1, 2}, {-3, 4}, {10, -10}};
    struct Results {
        std::vector<std::optional<RouteFeature>> routes;
        std::vector<std::vector<double>> rbf;
        std::vector<std::array<double, 2>> frame;
    };
    auto run = [&](int workers) {
        Results r;
        tbb::task_arena arena(workers);
        arena.execute([&] {
            r.routes = route_feature_rows(points, ends, std::nullopt);
            r.rbf = rbf_anchor_feature_rows(points, anchors, 7.5, std::nullopt);
            r.frame = local_frame_feature_rows(points, {1, -1}, {3, 4}, std::nullopt);
        });
        return r;
    };
    const Results one = run(1), four = run(4);
    ASSERT_EQ(one.routes.size(), four.routes.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        ASSERT_EQ(one.routes[i].has_value(), four.routes[i].has_value());
        if (one.routes[i]) EXPECT_EQ(std::memcmp(&*one.routes[i], &*four.routes[i], sizeof(RouteFeature)), 0);
    }
    EXPECT_EQ(one.rbf, four.rbf);
    EXPECT_EQ(one.frame, four.frame);
    // Independently: the distance of point 1234 to anchor 2, then its feature.
    const double dy = points[1234][1] - anchors[2][1], dx = points[1234][0] - anchors[2][0];
    const double d = std::sqrt(dy * dy + dx * dx);
    // The feature is exp(−d²/(2σ²)) with σ = 7.5, computed in the same operation order as the
    // library so that EXPECT_EQ holds.
    EXPECT_EQ(one.rbf[1234][2], std::exp((d * -0.5 * d) / (7.5 * 7.5)));
}

TEST(PointFeatures, HaversineDistance) {
    // One degree of longitude on the equator: asin(sin(k / 2)) * diameter = k / 2 * 12742 km.
    EXPECT_NEAR(haversine_distance_meters(0, 0, 0, 1), 0.017453292519943295 / 2 * 12742000.0, 1e-6);
    // One degree of longitude on the equator is about 111.195 km, and identical points give
    // exactly 0.
    EXPECT_NEAR(haversine_distance_meters(0, 0, 0, 1), 111195.0, 1.0);
    EXPECT_EQ(haversine_distance_meters(12.5, 40.0, 12.5, 40.0), 0.0);
}

} // namespace
} // namespace zandrel::geo
