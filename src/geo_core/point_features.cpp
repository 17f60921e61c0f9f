/*
 * Computes per-point and per-route features on planar points, plus a latitude/longitude bearing
 * and a haversine distance. Row functions check their input (matching row counts, finite
 * coordinates, a usable length scale or axis) and resolve the backend, even when the rows then
 * stay on the CPU. Small inputs, or a cpu selection, run the single-row formulas in parallel
 * through for_each_row, which also polls for interrupts. Large inputs on another backend are
 * shifted to 32-bit floats around a reference point, sent to dense_layer or
 * pairwise_squared_distances, and widened back to doubles. The RBF features reuse the distance
 * rows.
 */
#include "geo_core/point_features.h"

#include "accelerator/coordinates.h"
#include "accelerator/kernels.h"
#include "base/interrupt.h"
#include "geo_core/accelerated.h"
#include "geo_core/error.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::geo {
namespace {

using accelerator::AcceleratorOperation;
using accelerator::BackendSelection;
using accelerator::RowSet;

constexpr double kDegreesToRadians = 0.017453292519943295;
// TBB does not split a range at or below this many rows, so an input of up to 256 rows runs as a
// single block.
constexpr std::size_t kRowGrain = 256;

constexpr std::string_view kRowCountsDiffer = "origins and destinations must have the same number of rows";
constexpr std::string_view kRoutesNotFinite = "origins and destinations must be finite";
constexpr std::string_view kAnchorsNotFinite = "points and anchors must be finite";
constexpr std::string_view kLengthScale = "length_scale must be finite and positive";
constexpr std::string_view kAxisLength = "axis must have finite nonzero length";
constexpr std::string_view kFrameNotFinite = "points, origin, and axis must be finite";

// Rows are independent, so the blocks may run in any order and on any number of workers. A row is about
// `row_work` steps (one per anchor, say): a block looks for Ctrl-C each time about kInterruptWork are done.
template <class F> void for_each_row(std::size_t n, std::uint64_t row_work, F&& row) {
    // Rows between interrupt checks. When row_work is at or above kInterruptWork the quotient is
    // 0, so every row is checked. The max keeps a row_work of 0 (no anchors) from dividing by
    // zero.
    const std::size_t rows_per_look = kInterruptWork / std::max<std::uint64_t>(1, row_work) + 1;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowGrain), [&](const auto& block) {
        // Each chunk starts with a check, so a block also looks before its first row; min clamps
        // the last chunk to the block's end.
        for (std::size_t first = block.begin(); first < block.end(); first += rows_per_look) {
            check_interrupt();
            const std::size_t last = std::min(block.end(), first + rows_per_look);
            for (std::size_t i = first; i != last; ++i)
                row(i);
        }
    });
}

// An absent backend is read as "cpu". The name is still validated for this operation, and its
// errors pass through carrying_accelerator_errors like the accelerator calls below.
BackendSelection select_for(Backend backend, AcceleratorOperation operation) {
    return carrying_accelerator_errors(
        [&] { return accelerator::select_backend_for_operation(backend.value_or("cpu"), operation); });
}

bool is_cpu(const BackendSelection& selection) {
    return selection.selected == "cpu";
}

// Returns false on a NaN or infinity in either coordinate; an empty span passes.
bool all_finite(std::span<const Point> points) {
    for (const Point& p : points)
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return false;
    return true;
}

// Row counts are compared before finiteness, so mismatched spans report that first.
void check_routes(std::span<const Point> origins, std::span<const Point> destinations) {
    if (origins.size() != destinations.size()) raise_invalid_input(kRowCountsDiffer);
    if (!all_finite(origins) || !all_finite(destinations)) raise_invalid_input(kRoutesNotFinite);
}

// The four outputs per row are (midpoint_x, midpoint_y, dx, dy) in single precision.
std::vector<std::optional<RouteFeature>> accelerated_route_rows(const BackendSelection& selection,
                                                                std::span<const Point> origins,
                                                                std::span<const Point> destinations) {
    const std::size_t n = origins.size();
    // Relative to the origins' mean: the differences keep their digits and the midpoints get it back in f64.
    const Point reference = accelerator::reference_point(origins);
    // Four floats per row: origin x, origin y, destination x, destination y, each relative to the
    // reference.
    std::vector<float> inputs(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        inputs[4 * i] = static_cast<float>(origins[i][0] - reference[0]);
        inputs[4 * i + 1] = static_cast<float>(origins[i][1] - reference[1]);
        inputs[4 * i + 2] = static_cast<float>(destinations[i][0] - reference[0]);
        inputs[4 * i + 3] = static_cast<float>(destinations[i][1] - reference[1]);
    }
    // Laid out as one row of four per input, with the outputs (midpoint x, midpoint y, dx, dy) as
    // columns. The origin-x row (0.5, 0, -1, 0) adds half to the midpoint and subtracts from dx.
    // Origin (0, 0) and destination (2, 4) give (1, 2, 2, 4).
    static constexpr float kWeights[16] = {0.5f, 0.0f, -1.0f, 0.0f, 0.0f, 0.5f, 0.0f, -1.0f,
                                           0.5f, 0.0f, 1.0f,  0.0f, 0.0f, 0.5f, 0.0f, 1.0f};
    // The biases are zero because the reference shift is undone in double after the call, not
    // inside the layer.
    static constexpr float kBiases[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const std::vector<float> out = carrying_accelerator_errors([&] {
        return accelerator::dense_layer(selection, RowSet<float>::rectangular(inputs, n, 4), kWeights,
                                        kBiases);
    });
    std::vector<std::optional<RouteFeature>> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = out[4 * i + 2], dy = out[4 * i + 3];
        const double length = std::hypot(dx, dy);
        // A zero, NaN or infinite length leaves the row absent, as route_feature does on the CPU.
        if (!std::isfinite(length) || !(length > 0.0)) continue;
        // Only the midpoint gets the reference added back. Length and direction come from the
        // single-precision differences, so they can differ slightly from the CPU path.
        rows[i] = RouteFeature{out[4 * i] + reference[0], out[4 * i + 1] + reference[1], length, dx / length,
                               dy / length};
    }
    return rows;
}

double cpu_distance(Point p, Point a) {
    const double dy = p[1] - a[1], dx = p[0] - a[0];
    return std::sqrt(dy * dy + dx * dx);
}

// A squared distance from the accelerator; a NaN counts as 0.
double widened_distance(float squared) {
    // A slightly negative value from single-precision rounding also gives 0.
    return squared > 0.0f ? std::sqrt(static_cast<double>(squared)) : 0.0;
}

// Both sets are shifted by the reference of right (the anchors). Callers read the squared distance
// from left i to right j at i * right.size() + j.
std::vector<float> pairwise(const BackendSelection& selection, std::span<const Point> left,
                            std::span<const Point> right) {
    const Point reference = accelerator::reference_point(right);
    const std::vector<float> l = accelerator::translated_f32(left, reference),
                             r = accelerator::translated_f32(right, reference);
    return carrying_accelerator_errors([&] {
        return accelerator::pairwise_squared_distances(selection,
                                                       RowSet<float>::rectangular(l, left.size(), 2),
                                                       RowSet<float>::rectangular(r, right.size(), 2));
    });
}

void check_length_scale(double length_scale) {
    if (!std::isfinite(length_scale) || !(length_scale > 0.0)) raise_invalid_input(kLengthScale);
}

// Applies a Gaussian kernel in place: d becomes exp(-d² / (2·l²)), so d = 0 gives 1 and d = l
// gives exp(-0.5) ≈ 0.607.
void to_rbf(std::vector<double>& distances, double length_scale) {
    const double l2 = length_scale * length_scale;
    for (double& d : distances)
        d = std::exp((d * -0.5 * d) / l2);
}

} // namespace

// Origin (0, 0) and destination (3, 4) give midpoint (1.5, 2), length 5 and unit (0.6, 0.8). A
// squared length that overflows makes length infinite, so the result is absent.
std::optional<RouteFeature> route_feature(Point origin, Point destination) {
    const double dx = destination[0] - origin[0], dy = destination[1] - origin[1];
    const double s = dy * dy + dx * dx;
    const double length = std::sqrt(s);
    if (s == 0.0 || !std::isfinite(length)) return std::nullopt;
    const double ex = origin[0] - destination[0], ey = origin[1] - destination[1];
    return RouteFeature{(origin[0] + destination[0]) * 0.5, (origin[1] + destination[1]) * 0.5,
                        std::sqrt(ey * ey + ex * ex), dx / length, dy / length};
}

// The result is (dx, dy) divided by the length, with +y as north: (0, 0) to (0, 2) gives (0, 1).
std::optional<UnitVector> clockwise_bearing_unit_vector(Point origin, Point destination) {
    const double dx = destination[0] - origin[0], dy = destination[1] - origin[1];
    const double s = dy * dy + dx * dx;
    const double r = std::sqrt(s);
    if (s == 0.0 || !std::isfinite(r)) return std::nullopt;
    return UnitVector{dx / r, dy / r};
}

// Points are (latitude, longitude) here, and east and north are the unnormalised initial-bearing
// components. Origin (0, 0) to (0, 90) gives east 1 and north 0, which is due east. Identical
// points make both components 0, so the result is absent.
std::optional<UnitVector> initial_bearing_unit_vector_latlng(Point origin, Point destination) {
    const double phi1 = origin[0] * kDegreesToRadians, phi2 = destination[0] * kDegreesToRadians;
    const double dlambda = (destination[1] - origin[1]) * kDegreesToRadians;
    const double east = std::sin(dlambda) * std::cos(phi2);
    const double north =
        std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
    const double q = north * north + east * east;
    const double m = std::sqrt(q);
    if (q == 0.0 || !std::isfinite(m)) return std::nullopt;
    return UnitVector{east / m, north / m};
}

// along is the projection onto the unit axis, and across is positive to the axis's left. Axis (0,
// 2), origin (0, 0) and point (1, 0) give (0, -1).
std::optional<std::array<double, 2>> local_frame_features(Point point, Point origin, Point axis) {
    const double s = axis[1] * axis[1] + axis[0] * axis[0];
    const double length = std::sqrt(s);
    if (s == 0.0 || !std::isfinite(length)) return std::nullopt;
    const double ux = axis[0] / length, uy = axis[1] / length;
    const double dx = point[0] - origin[0], dy = point[1] - origin[1];
    return std::array<double, 2>{dx * ux + dy * uy, dy * ux - dx * uy};
}

// Validation and backend resolution run before the size test, so a bad backend name fails even for
// a few rows. From 1024 rows on a non-cpu backend, the whole batch goes to the accelerator.
std::vector<std::optional<RouteFeature>>
route_feature_rows(std::span<const Point> origins, std::span<const Point> destinations, Backend backend) {
    check_routes(origins, destinations);
    const BackendSelection selection = select_for(backend, AcceleratorOperation::Dense);
    const std::size_t n = origins.size();
    if (!is_cpu(selection) && n >= kRouteAcceleratedRows)
        return accelerated_route_rows(selection, origins, destinations);
    std::vector<std::optional<RouteFeature>> rows(n);
    for_each_row(n, 1, [&](std::size_t i) { rows[i] = route_feature(origins[i], destinations[i]); });
    return rows;
}

std::vector<std::optional<UnitVector>> clockwise_bearing_unit_vector_rows(std::span<const Point> origins,
                                                                          std::span<const Point> destinations,
                                                                          Backend backend) {
    // Built on route_feature_rows, so it shares that function's checks, backend and size rule;
    // each unit vector is the route's direction.
    const std::vector<std::optional<RouteFeature>> routes =
        route_feature_rows(origins, destinations, backend);
    std::vector<std::optional<UnitVector>> rows(routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i)
        if (routes[i]) rows[i] = UnitVector{routes[i]->unit_x, routes[i]->unit_y};
    return rows;
}

std::vector<std::optional<UnitVector>>
initial_bearing_unit_vector_rows_latlng(std::span<const Point> origins, std::span<const Point> destinations,
                                        Backend backend) {
    check_routes(origins, destinations);
    select_for(backend, AcceleratorOperation::VectorDispatch); // validated only: the work stays on the CPU
    std::vector<std::optional<UnitVector>> rows(origins.size());
    for_each_row(origins.size(), 1, [&](std::size_t i) {
        rows[i] = initial_bearing_unit_vector_latlng(origins[i], destinations[i]);
    });
    return rows;
}

BackendSelection select_pairwise_distance_backend(Backend backend) {
    return select_for(backend, AcceleratorOperation::PairwiseDistance);
}

// With no anchors this returns before resolving the backend. One point against m anchors makes m
// pairs, so m alone is compared with the pair threshold.
std::vector<double> radial_anchor_distances(Point point, std::span<const Point> anchors, Backend backend) {
    if (anchors.empty()) return {};
    const BackendSelection selection = select_pairwise_distance_backend(backend);
    std::vector<double> out(anchors.size());
    if (!is_cpu(selection) && anchors.size() >= kDistanceAcceleratedPairs) {
        const std::vector<float> squared = pairwise(selection, std::span<const Point>(&point, 1), anchors);
        for (std::size_t j = 0; j < anchors.size(); ++j)
            out[j] = widened_distance(squared[j]);
        return out;
    }
    for (std::size_t j = 0; j < anchors.size(); ++j)
        out[j] = cpu_distance(point, anchors[j]);
    return out;
}

std::vector<std::vector<double>>
radial_anchor_distance_rows(std::span<const Point> points, std::span<const Point> anchors, Backend backend) {
    // Empty points give an empty result, and empty anchors give one empty row per point, both
    // before the finiteness and backend checks.
    if (points.empty()) return {};
    std::vector<std::vector<double>> rows(points.size());
    if (anchors.empty()) return rows;
    if (!all_finite(points) || !all_finite(anchors)) raise_invalid_input(kAnchorsNotFinite);
    const BackendSelection selection = select_pairwise_distance_backend(backend);
    const std::size_t m = anchors.size();
    // Large means at least kDistanceAcceleratedPairs pairs, for example 128 points by 128 anchors.
    // The division test counts a product that would overflow size_t as large instead of letting it
    // wrap.
    const bool large = points.size() > std::numeric_limits<std::size_t>::max() / m ||
                       points.size() * m >= kDistanceAcceleratedPairs;
    if (!is_cpu(selection) && large) {
        const std::vector<float> squared = pairwise(selection, points, anchors);
        // Each row is sized inside its own task, so workers never write to the same vector.
        for_each_row(points.size(), m, [&](std::size_t i) {
            rows[i].resize(m);
            for (std::size_t j = 0; j < m; ++j)
                rows[i][j] = widened_distance(squared[i * m + j]);
        });
        return rows;
    }
    for_each_row(points.size(), m, [&](std::size_t i) {
        rows[i].resize(m);
        for (std::size_t j = 0; j < m; ++j)
            rows[i][j] = cpu_distance(points[i], anchors[j]);
    });
    return rows;
}

std::vector<double> rbf_anchor_features(Point point, std::span<const Point> anchors, double length_scale,
                                        Backend backend) {
    // The scale is checked before any distances are computed, so a bad scale fails even with no
    // anchors.
    check_length_scale(length_scale);
    std::vector<double> features = radial_anchor_distances(point, anchors, backend);
    to_rbf(features, length_scale);
    return features;
}

std::vector<std::vector<double>> rbf_anchor_feature_rows(std::span<const Point> points,
                                                         std::span<const Point> anchors, double length_scale,
                                                         Backend backend) {
    check_length_scale(length_scale);
    std::vector<std::vector<double>> rows = radial_anchor_distance_rows(points, anchors, backend);
    // Row work is the anchor count, as in the distance pass; rows with no anchors stay empty.
    for_each_row(rows.size(), anchors.size(), [&](std::size_t i) { to_rbf(rows[i], length_scale); });
    return rows;
}

std::vector<std::array<double, 2>> local_frame_feature_rows(std::span<const Point> points, Point origin,
                                                            Point axis, Backend backend) {
    // The axis length is tested first, so a NaN or infinite axis fails with kAxisLength.
    // kFrameNotFinite can then only be reached through non-finite points or a non-finite origin.
    const double s = axis[1] * axis[1] + axis[0] * axis[0];
    const double length = std::sqrt(s);
    if (s == 0.0 || !std::isfinite(length)) raise_invalid_input(kAxisLength);
    const Point frame[2] = {origin, axis};
    if (!all_finite(points) || !all_finite(frame)) raise_invalid_input(kFrameNotFinite);
    const BackendSelection selection = select_for(backend, AcceleratorOperation::Dense);
    const double ux = axis[0] / length, uy = axis[1] / length;
    const std::size_t n = points.size();
    std::vector<std::array<double, 2>> rows(n);
    if (!is_cpu(selection) && n >= kLocalFrameAcceleratedPoints) {
        // Points relative to the frame's origin: the translated origin is (0, 0), and so are the biases built
        // from it.
        const std::vector<float> inputs = accelerator::translated_f32(points, origin);
        // One row per input, one column per output: x contributes (ux, -uy) and y contributes (uy,
        // ux), giving the same along/across as the CPU path below.
        const float weights[4] = {static_cast<float>(ux), static_cast<float>(-uy), static_cast<float>(uy),
                                  static_cast<float>(ux)};
        const float biases[2] = {0.0f, 0.0f};
        const std::vector<float> out = carrying_accelerator_errors([&] {
            return accelerator::dense_layer(selection, RowSet<float>::rectangular(inputs, n, 2), weights,
                                            biases);
        });
        // Nothing is shifted back, because frame coordinates are already relative to the origin.
        for (std::size_t i = 0; i < n; ++i)
            rows[i] = {out[2 * i], out[2 * i + 1]};
        return rows;
    }
    // Uses the same formula as local_frame_features, with the unit axis computed once for all
    // rows.
    for_each_row(n, 1, [&](std::size_t i) {
        const double dx = points[i][0] - origin[0], dy = points[i][1] - origin[1];
        rows[i] = {dx * ux + dy * uy, dy * ux - dx * uy};
    });
    return rows;
}

// Haversine: a is sin²(Δφ/2), b·c adds cos φ1·cos φ2·sin²(Δλ/2), and asin of the root times the
// diameter gives the arc. (0, 0) to (0, 90) gives asin(√0.5) = π/4, about 10,007,543 m.
double haversine_distance_meters(double latitude1, double longitude1, double latitude2, double longitude2) {
    const double phi1 = latitude1 * kDegreesToRadians, phi2 = latitude2 * kDegreesToRadians;
    const double lambda1 = longitude1 * kDegreesToRadians, lambda2 = longitude2 * kDegreesToRadians;
    const double half_phi = std::sin((phi2 - phi1) * 0.5);
    const double a = half_phi * half_phi;
    const double c = std::cos(phi2) * std::cos(phi1);
    const double half_lambda = std::sin((lambda2 - lambda1) * 0.5);
    const double b = half_lambda * half_lambda;
    return std::asin(std::sqrt(b * c + a)) * 12742.0 * 1000.0;
}

} // namespace zandrel::geo
