/*
 * Computes distances between directed lanes, each given by an origin and a destination pair of
 * coordinates, as weighted sums of endpoint distances. directional_lane_distance validates one
 * pair and returns the forward sum (origin to origin plus destination to destination), the crossed
 * sum (each origin to the other lane's destination), or the smaller of the two. The matrix
 * function validates all inputs once, then fills its rows in parallel by calling the pair function
 * for every ordered pair. The mode parser accepts two spellings per mode.
 */
#include "base/allocation.h"
#include "base/interrupt.h"
#include "geostats/error.h"
#include "geostats/operations.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace zandrel::geostats {
namespace {

constexpr std::string_view kLaneInputs =
    "lane coordinates and endpoint weights must be finite, with non-negative weights";

bool finite_lane(const Lane& l) {
    return std::isfinite(l.origin_lat) && std::isfinite(l.origin_lng) && std::isfinite(l.destination_lat) &&
           std::isfinite(l.destination_lng);
}

bool weight_ok(double w) {
    return std::isfinite(w) && w >= 0.0;
}

} // namespace

// Only ASCII letters are lowered; unlike the kernel parser, dashes and underscores are kept.
LaneDistanceMode parse_lane_distance_mode(std::string_view name) {
    std::string lower(name);
    for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == "forward" || lower == "endpoint") return LaneDistanceMode::Forward;
    if (lower == "crossed" || lower == "reverse") return LaneDistanceMode::Crossed;
    if (lower == "minimum" || lower == "min") return LaneDistanceMode::Minimum;
    raise_invalid_input("directional lane distance mode must be forward, crossed, or minimum");
}

// Distances are planar hypot values over the latitude and longitude differences. Example: a from
// (0,0) to (0,1) and b from (0,1) to (0,0), both weights 1: forward = 1 + 1 = 2, crossed = 0 + 0 =
// 0, and minimum = 0.
double directional_lane_distance(const Lane& a, const Lane& b, LaneDistanceMode mode, double origin_weight,
                                 double destination_weight) {
    if (!finite_lane(a) || !finite_lane(b) || !weight_ok(origin_weight) || !weight_ok(destination_weight))
        raise_invalid_input(kLaneInputs);
    const double oo = std::hypot(a.origin_lat - b.origin_lat, a.origin_lng - b.origin_lng);
    const double dd =
        std::hypot(a.destination_lat - b.destination_lat, a.destination_lng - b.destination_lng);
    const double od = std::hypot(a.origin_lat - b.destination_lat, a.origin_lng - b.destination_lng);
    const double d_o = std::hypot(a.destination_lat - b.origin_lat, a.destination_lng - b.origin_lng);
    const double forward = dd * destination_weight + oo * origin_weight;
    const double crossed = destination_weight * d_o + origin_weight * od;
    switch (mode) {
    case LaneDistanceMode::Forward:
        return forward;
    case LaneDistanceMode::Crossed:
        return crossed;
    case LaneDistanceMode::Minimum:
        return std::fmin(forward, crossed);
    }
    return forward;
}

std::vector<std::vector<double>> directional_lane_distance_matrix(std::span<const Lane> lanes,
                                                                  LaneDistanceMode mode, double origin_weight,
                                                                  double destination_weight) {
    const std::size_t n = lanes.size();
    if (n == 0) return {};
    // Every pair fails with the same text, so checking up front reports exactly what the first pair would.
    if (!weight_ok(origin_weight) || !weight_ok(destination_weight)) raise_invalid_input(kLaneInputs);
    for (const Lane& l : lanes)
        if (!finite_lane(l)) raise_invalid_input(kLaneInputs);
    // The n*n element count saturates at UINT64_MAX instead of wrapping, so the count passed to
    // the allocation check can never wrap to a small number.
    checked_allocation_count<double>(n > UINT64_MAX / n ? UINT64_MAX : static_cast<std::uint64_t>(n) * n);
    // Each row is sized inside the parallel loop by the task that fills it, so no two threads
    // write the same vector.
    std::vector<std::vector<double>> rows(n);
    // Tasks take at least 8 rows each.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          InterruptBudget budget; // a row is n pairs of four square roots each
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              // Charged before each row at 8 units per pair, so a Ctrl-C is
                              // noticed between rows of a large matrix.
                              budget.spend(8 * static_cast<std::uint64_t>(n));
                              rows[i].resize(n);
                              // The matrix holds the diagonal and both orders of every pair; in
                              // Crossed mode the diagonal is generally non-zero, because a lane's
                              // origin is compared with its own destination.
                              for (std::size_t j = 0; j < n; ++j)
                                  rows[i][j] = directional_lane_distance(lanes[i], lanes[j], mode,
                                                                         origin_weight, destination_weight);
                          }
                      });
    return rows;
}

} // namespace zandrel::geostats
