/*
 * Parses point and zone feature collections from JSON, places each point in the first zone whose
 * outer ring contains it, scores it and returns a key-sorted result document. The zone lookup and
 * the per-point scoring run in parallel over point indexes, and each task writes only its own slot
 * of zone_of or rows. Checks of weights, bandwidth and kernel come after the first point's zone
 * check and before the other points' zone checks, and this order decides which error is reported.
 * Rows are then sorted and ranked and wrapped with the config and scenario name. Every failure
 * goes through fail.
 */
#include "geo_core/weighted_overlay.h"

#include "base/interrupt.h"
#include "base/quoted.h"
#include "geo_core/error.h"
#include "geo_core/point_features.h"
#include "json/error.h"
#include "json/number_format.h"
#include "json/overlay_order.h"
#include "json/writer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zandrel::geo {
namespace {

using json::Kind;
using json::Value;

// Slack for the on-edge test: both the cross-product test and the edge's bounding box use it.
constexpr double kEdgeTolerance = 1e-9;
// The crossing branch runs only when ay and by differ, but their difference can still be tiny; it
// is clamped to this magnitude with its sign kept, so the crossing x stays finite.
constexpr double kMinDenominator = 1e-12;
// check_interrupt runs on the calling thread once per this many items, between parallel_for calls.
constexpr std::size_t kInterruptBlock = 4096;
constexpr std::size_t kRowGrain = 64;
// Sentinel in zone_of for a point that no zone contains; any such point makes the overlay fail.
constexpr std::size_t kNoZone = std::numeric_limits<std::size_t>::max();

// Marked [[noreturn]] so that kernel_value and the read lambda can end in a call to fail without a
// return value.
[[noreturn]] void fail(const std::string& message) {
    raise_invalid_input(message);
}

bool is_number(const Value* v) {
    return v != nullptr && v->kind() == Kind::Number;
}

// Gives null for a non-object, so callers can look up keys without checking the kind first.
const Value* member(const Value& object, std::string_view key) {
    return object.kind() == Kind::Object ? object.find(key) : nullptr;
}

const std::string* string_member(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->kind() == Kind::String ? &v->as_string() : nullptr;
}

// The geometry object of a feature, with its checked type: "{kind} feature {id} ..." messages.
const Value& feature_geometry(const Value& feature, std::string_view kind, const std::string& quoted_id,
                              std::string_view expected_type) {
    const std::string who = std::string(kind) + " feature " + quoted_id;
    const Value* geometry = member(feature, "velmorph");
    if (geometry == nullptr) fail(who + " is missing velmorph");
    const std::string* type = string_member(*geometry, "type");
    if (type == nullptr) fail(who + " velmorph is missing type");
    if (*type != expected_type) fail(who + " must use " + std::string(expected_type) + " velmorph");
    return *geometry;
}

// Runs body(i) for i in [0, n) on the pool, checking Ctrl-C between blocks and, where one item is `work`
// long (a scan of every point or zone), between items too.
template <class F> void for_each_in_blocks(std::size_t n, std::uint64_t work, F&& body) {
    // Each outer block is a complete parallel_for, so all items of one block finish before the
    // next interrupt check. body runs concurrently for different i and must touch only state owned
    // by i.
    for (std::size_t begin = 0; begin < n; begin += kInterruptBlock) {
        check_interrupt();
        const std::size_t end = std::min(n, begin + kInterruptBlock);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, kRowGrain),
                          [&](const tbb::blocked_range<std::size_t>& block) {
                              // The budget belongs to one TBB sub-range, so no counter is shared
                              // between threads.
                              InterruptBudget budget;
                              for (std::size_t i = block.begin(); i != block.end(); ++i) {
                                  budget.spend(work);
                                  body(i);
                              }
                          });
    }
}

// u is a distance divided by a bandwidth. Gaussian at u = 1 gives exp(-0.5) ≈ 0.607. Bisquare at u
// = 0.5 gives (1 − 0.25)² = 0.5625 and gives 0 from u = 1 upward. A NaN u also gives 0 there,
// because of the negated test.
double kernel_value(const std::string& kernel, double u) {
    if (kernel == "exponential") return std::exp(-u);
    if (kernel == "gaussian") return std::exp(u * -0.5 * u);
    if (kernel == "bisquare") {
        if (!(u < 1.0)) return 0.0;
        const double s = 1.0 - u * u;
        return s * s;
    }
    // Any other kernel name fails here; the overlay calls this with u = 0 only to raise this
    // message.
    fail("unknown kernel " + quoted_literal(kernel));
}

bool known_kernel(const std::string& kernel) {
    return kernel == "exponential" || kernel == "gaussian" || kernel == "bisquare";
}

// The k-th smallest great-circle distance (k = min(3, count)) to the points at other coordinates, at least 1.
std::vector<double> automatic_bandwidths(const std::vector<OverlayPointFeature>& points) {
    std::vector<double> bandwidth(points.size(), 1.0);
    // One item scans every point, so each item's work is the point count. The cost is quadratic in
    // points.
    for_each_in_blocks(points.size(), points.size(), [&](std::size_t i) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        double nearest[3] = {inf, inf, inf};
        std::size_t count = 0;
        const double xi = points[i].x, yi = points[i].y;
        for (const OverlayPointFeature& p : points) {
            // Skips the point itself and every other point at the same coordinates, so duplicates
            // never give a zero bandwidth.
            if (p.x == xi && p.y == yi) continue;
            ++count;
            double d = haversine_distance_meters(yi, xi, p.y, p.x);
            // Insertion into the three smallest, ascending.
            for (double& slot : nearest)
                if (d < slot) std::swap(d, slot);
        }
        // With no point at other coordinates the bandwidth stays 1.0.
        if (count == 0) return;
        // Distances 50, 200, 900 and 3000 give nearest {50, 200, 900}, count 4 and h = 900. A
        // single other point at 0.4 m gives h = 0.4, which is raised to 1.
        const double h = nearest[std::min<std::size_t>(3, count) - 1];
        bandwidth[i] = h < 1.0 ? 1.0 : h;
    });
    return bandwidth;
}

// JSON has no NaN or infinity, so such results are written as null.
Value finite_or_null(double x) {
    return std::isfinite(x) ? Value::f64(x) : Value();
}

// Order of preference: the collection's "name" string, then its "type" string, then the fallback.
std::string collection_name(const Value& collection, std::string_view fallback) {
    if (const std::string* name = string_member(collection, "name")) return *name;
    if (const std::string* type = string_member(collection, "type")) return *type;
    return std::string(fallback);
}

template <class Feature, class Parse>
std::vector<Feature> parse_features(const Value& collection, std::string_view missing, Parse parse) {
    const Value* features = member(collection, "features");
    if (features == nullptr || features->kind() != Kind::Array) fail(std::string(missing));
    std::vector<Feature> parsed;
    parsed.reserve(features->as_array().size());
    // Features are parsed in array order, so indexes match the input order. The first malformed
    // feature stops the whole parse.
    for (const Value& feature : features->as_array())
        parsed.push_back(parse(feature));
    return parsed;
}

std::string point_text(double x, double y) {
    return "point (" + json::format_plain_f64(x) + ", " + json::format_plain_f64(y) +
           ") does not belong to any zone";
}

struct Scoring {
    // True only when an origin is given, alpha is nonzero and the kernel is not "none".
    bool distance_active = false;
    std::vector<double> bandwidths; // automatic, one per point; empty with a given bandwidth
    double given_bandwidth = 0.0;
    // 10^precision, set from options before scoring.
    double scale = 1.0;
};

Value config_value(const Value& weights, const OverlayOptions& o) {
    Value::Object config;
    config.emplace_back("algorithm", Value("weighted_overlay"));
    // The term is reported as soon as any one of kernel, origin or alpha differs from its default.
    // It is enabled only when all three do. A "gaussian" kernel with no origin therefore writes
    // the term with enabled false and a null source.
    const bool distance_present = !(o.kernel == "none" && !o.origin && o.distance_alpha == 0.0);
    if (distance_present) {
        const bool enabled = o.origin && o.kernel != "none" && o.distance_alpha != 0.0;
        Value::Object term;
        term.emplace_back("bandwidth_meters",
                          o.bandwidth_meters ? finite_or_null(*o.bandwidth_meters) : Value());
        term.emplace_back("distance_alpha", finite_or_null(o.distance_alpha));
        term.emplace_back("enabled", Value(enabled));
        term.emplace_back("kernel", Value(o.kernel));
        term.emplace_back("source", o.origin ? Value("origin") : Value());
        config.emplace_back("distance_term", Value::sorted(std::move(term)));
    }
    config.emplace_back("rounding",
                        Value::sorted({{"mode", Value("half_even")}, {"places", Value::u64(o.precision)}}));
    // The weights object is written as given; its values are checked only when there is at least
    // one point.
    config.emplace_back("weights", weights);
    config.emplace_back("zone_priority_multiplier", Value(o.zone_priority_multiplier));
    return Value::sorted(std::move(config));
}

} // namespace

OverlayPointFeature parse_overlay_point_feature(const Value& feature) {
    const std::string* id = string_member(feature, "id");
    if (id == nullptr) fail("point features must provide an id");
    const std::string quoted = quoted_literal(*id);
    const Value& geometry = feature_geometry(feature, "point", quoted, "Point");
    const Value* coordinates = member(geometry, "coordinates");
    if (coordinates == nullptr || coordinates->kind() != Kind::Array)
        fail("point feature " + quoted + " is missing coordinates");
    const Value::Array& xy = coordinates->as_array();
    // Only the first two coordinates are read; any further values are ignored.
    if (xy.size() < 2) fail("point feature " + quoted + " must provide [x, y] coordinates");
    if (xy[0].kind() != Kind::Number) fail("point feature " + quoted + " x coordinate must be numeric");
    if (xy[1].kind() != Kind::Number) fail("point feature " + quoted + " y coordinate must be numeric");
    OverlayPointFeature point;
    point.id = *id;
    point.x = xy[0].as_number().as_f64();
    point.y = xy[1].as_number().as_f64();
    const Value* properties = member(feature, "properties");
    // A missing or non-object properties value becomes an empty object, so scoring can always look
    // up keys.
    point.properties =
        properties != nullptr && properties->kind() == Kind::Object ? *properties : Value(Value::Object{});
    return point;
}

OverlayZoneFeature parse_overlay_zone_feature(const Value& feature) {
    const std::string* id = string_member(feature, "id");
    if (id == nullptr) fail("zone features must provide an id");
    const std::string who = "zone feature " + quoted_literal(*id);
    const Value& geometry = feature_geometry(feature, "zone", quoted_literal(*id), "Polygon");
    const Value* coordinates = member(geometry, "coordinates");
    if (coordinates == nullptr || coordinates->kind() != Kind::Array)
        fail(who + " is missing polygon coordinates");
    const Value::Array& rings = coordinates->as_array();
    // Only the outer ring rings[0] is read; any further rings are ignored.
    if (rings.empty() || rings[0].kind() != Kind::Array) fail(who + " is missing an outer ring");
    OverlayZoneFeature zone;
    zone.ring.reserve(rings[0].as_array().size());
    for (const Value& vertex : rings[0].as_array()) {
        if (vertex.kind() != Kind::Array) fail(who + " ring coordinates must be arrays");
        const Value::Array& xy = vertex.as_array();
        if (xy.size() < 2) fail(who + " ring coordinates must have two values");
        if (xy[0].kind() != Kind::Number) fail(who + " x coordinate must be numeric");
        if (xy[1].kind() != Kind::Number) fail(who + " y coordinate must be numeric");
        zone.ring.push_back({xy[0].as_number().as_f64(), xy[1].as_number().as_f64()});
    }
    // An empty ring fails inside polygon_ring_bounds, so each parsed zone has at least one vertex
    // and its box.
    const std::array<double, 4> bounds = polygon_ring_bounds(zone.ring);
    zone.min_x = bounds[0];
    zone.min_y = bounds[1];
    zone.max_x = bounds[2];
    zone.max_y = bounds[3];
    const Value* properties = member(feature, "properties");
    const Value* priority = properties != nullptr ? member(*properties, "priority") : nullptr;
    // priority defaults to 1.0 when properties or the priority member is missing, or the value is
    // not a number.
    zone.priority = is_number(priority) ? priority->as_number().as_f64() : 1.0;
    zone.id = *id;
    return zone;
}

std::array<double, 4> polygon_ring_bounds(const std::vector<std::array<double, 2>>& ring) {
    if (ring.empty()) fail("polygon ring must not be empty");
    // The box starts at the first vertex, so a one-vertex ring gives a degenerate box at that
    // point.
    std::array<double, 4> b = {ring[0][0], ring[0][1], ring[0][0], ring[0][1]};
    for (const auto& [x, y] : ring) {
        b[0] = std::fmin(b[0], x);
        b[1] = std::fmin(b[1], y);
        b[2] = std::fmax(b[2], x);
        b[3] = std::fmax(b[3], y);
    }
    return b;
}

bool overlay_zone_contains(const OverlayZoneFeature& zone, double px, double py) {
    // The inclusive box test rejects most points before the ring is walked.
    if (!(zone.min_x <= px && px <= zone.max_x && zone.min_y <= py && py <= zone.max_y)) return false;
    const auto& ring = zone.ring;
    if (ring.size() < 2) return false;
    bool inside = false;
    // Only edges k to k+1 are tested, so the closing edge counts only when the ring repeats its
    // first vertex at the end.
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        const double ax = ring[k][0], ay = ring[k][1], bx = ring[k + 1][0], by = ring[k + 1][1];
        const double cross = (by - ay) * (px - ax) - (bx - ax) * (py - ay);
        // A zero cross product within the edge's box (±1e-9) puts the point on the edge, which
        // counts as inside at once.
        if (std::abs(cross) <= kEdgeTolerance && std::fmin(ax, bx) - kEdgeTolerance <= px &&
            px <= std::fmax(ax, bx) + kEdgeTolerance && std::fmin(ay, by) - kEdgeTolerance <= py &&
            py <= std::fmax(ay, by) + kEdgeTolerance)
            return true;
        // The half-open comparison counts a vertex shared by two edges once. Example with ring
        // (0,0),(2,0),(2,2),(0,2),(0,0) and point (1,1): edge (2,0)-(2,2) crosses at x = 2 ≥ 1 and
        // flips to inside, and edge (0,2)-(0,0) crosses at x = 0 and does not flip.
        if ((py < ay) != (py < by)) {
            double denominator = by - ay;
            if (std::abs(denominator) < kMinDenominator)
                denominator = std::copysign(kMinDenominator, denominator);
            const double x = ax + (bx - ax) * (py - ay) / denominator;
            if (px <= x) inside = !inside;
        }
    }
    return inside;
}

double overlay_scale(std::uint64_t precision) {
    // Only the low 32 bits are kept and read as signed. 3 gives 1000 through result 10, then base
    // 100, then result 1000. 4294967294 reads as −2 and gives 0.01.
    const auto exponent = static_cast<std::int32_t>(static_cast<std::uint32_t>(precision));
    std::uint32_t e =
        exponent < 0 ? 0u - static_cast<std::uint32_t>(exponent) : static_cast<std::uint32_t>(exponent);
    double base = 10.0, result = 1.0;
    while (true) {
        if (e & 1u) result *= base;
        e >>= 1;
        if (e == 0) break;
        base *= base;
    }
    return exponent < 0 ? 1.0 / result : result;
}

double overlay_round(double x, double scale) {
    const double v = x * scale;
    // A scale that overflowed to infinity makes v non-finite and so yields NaN, which is written
    // as null.
    if (!std::isfinite(v)) return std::numeric_limits<double>::quiet_NaN();
    const double magnitude = std::abs(v);
    const double r = std::floor(magnitude);
    const double f = magnitude - r;
    double rounded = r;
    // Example: 0.0125 at scale 1000 gives v near 12.5, inside the tie window, so it rounds to even
    // 12 and returns 0.012. 3.5 at scale 1 rounds up to 4.
    if (f > 0.500000000001) {
        rounded = r + 1.0;
    } else if (!(f < 0.499999999999)) {
        // Within the tie window: to even, the integer part saturating like a 64-bit conversion.
        const std::int64_t whole = r >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max()
                                                              : static_cast<std::int64_t>(r);
        if (whole % 2 != 0) rounded = r + 1.0;
    }
    // The magnitude was rounded, so −2.5 gives −2, and −0.3 gives −0.0.
    return std::copysign(rounded, v) / scale;
}

Value weighted_overlay_json(const Value& points, const Value& zones, const Value& weights,
                            const OverlayOptions& options) {
    const auto point_features = parse_features<OverlayPointFeature>(
        points, "points must contain a features array", parse_overlay_point_feature);
    const auto zone_features = parse_features<OverlayZoneFeature>(
        zones, "zones must contain a features array", parse_overlay_zone_feature);
    if (weights.kind() != Kind::Object) fail("weights must be a JSON object");

    const std::size_t n = point_features.size();
    std::vector<std::size_t> zone_of(n, kNoZone);
    // One lookup may test every zone box and walk every vertex, so its work is the zone count plus
    // all ring sizes.
    std::uint64_t zone_work = zone_features.size();
    for (const OverlayZoneFeature& zone : zone_features)
        zone_work += zone.ring.size();
    for_each_in_blocks(n, zone_work, [&](std::size_t i) {
        const OverlayPointFeature& p = point_features[i];
        for (std::size_t z = 0; z < zone_features.size(); ++z)
            if (overlay_zone_contains(zone_features[z], p.x, p.y)) {
                zone_of[i] = z;
                return;
            }
    });
    auto require_zone = [&](std::size_t i) {
        if (zone_of[i] == kNoZone) fail(point_text(point_features[i].x, point_features[i].y));
    };

    // The weight, bandwidth and kernel checks do not depend on the point: they are met with the first point,
    // right after its zone, so every later point only adds its zone check.
    Scoring scoring;
    scoring.scale = overlay_scale(options.precision);
    scoring.distance_active =
        options.origin.has_value() && options.distance_alpha != 0.0 && options.kernel != "none";
    // With no points, none of the weight, bandwidth or kernel checks run and the result has an
    // empty features array.
    if (n > 0) {
        require_zone(0);
        for (const Value::Member& w : weights.as_object())
            if (w.second.kind() != Kind::Number)
                fail("weight " + quoted_literal(w.first) + " must be numeric");
        if (scoring.distance_active) {
            if (options.bandwidth_meters) {
                const double h = *options.bandwidth_meters;
                if (!(std::isfinite(h) && h > 0.0)) fail("bandwidth_meters must be positive and finite");
                scoring.given_bandwidth = h;
            }
            // An unknown kernel is rejected only while the distance term is active; otherwise it
            // is just echoed in the config.
            if (!known_kernel(options.kernel)) kernel_value(options.kernel, 0.0);
        }
        for (std::size_t i = 1; i < n; ++i)
            require_zone(i);
        // Per-point bandwidths are computed only after every point has passed its zone check.
        if (scoring.distance_active && !options.bandwidth_meters)
            scoring.bandwidths = automatic_bandwidths(point_features);
    }

    // One slot per point index, so parallel writes never collide and the rows keep input order
    // until sorting.
    std::vector<Value> rows(n);
    for_each_in_blocks(n, weights.as_object().size() + 1, [&](std::size_t i) {
        const OverlayPointFeature& p = point_features[i];
        const OverlayZoneFeature& zone = zone_features[zone_of[i]];
        double linear = 0.0;
        for (const Value::Member& w : weights.as_object()) {
            const Value* value = p.properties.find(w.first);
            // A property that is missing or not a number contributes 0. The weight is already
            // known to be numeric from the earlier check.
            linear += w.second.as_number().as_f64() * (is_number(value) ? value->as_number().as_f64() : 0.0);
        }
        const double multiplier = options.zone_priority_multiplier ? zone.priority : 1.0;
        double term = 0.0;
        if (scoring.distance_active) {
            const double h = scoring.bandwidths.empty() ? scoring.given_bandwidth : scoring.bandwidths[i];
            const auto [ox, oy] = *options.origin;
            const double u = haversine_distance_meters(oy, ox, p.y, p.x) / h;
            term = kernel_value(options.kernel, u) * options.distance_alpha;
        }
        // linear 2.0, priority 1.5 and term 0.5 give 1.5 × 3.0 = 4.5. With no distance term the
        // score is linear times multiplier.
        const double score = (1.0 + term) * (linear * multiplier);
        Value::Object row;
        row.emplace_back("boost_score", finite_or_null(overlay_round(score, scoring.scale)));
        if (options.include_debug)
            row.emplace_back("debug",
                             Value::sorted({
                                 {"linear", finite_or_null(overlay_round(linear, scoring.scale))},
                                 {"priority", finite_or_null(overlay_round(multiplier, scoring.scale))},
                                 {"spatial_term", finite_or_null(overlay_round(term, scoring.scale))},
                             }));
        row.emplace_back("id", Value(p.id));
        row.emplace_back("zone_id", Value(zone.id));
        rows[i] = Value(std::move(row));
    });

    json::sort_weighted_result_rows(rows);
    // Ranks are 1-based positions in the sorted order. Inserting before the last member keeps the
    // keys in alphabetical order: id, rank, zone_id.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        Value::Object& row = rows[k].as_object();
        row.emplace(row.end() - 1, "rank", Value::u64(k + 1)); // between "id" and "zone_id"
    }

    return Value::sorted({
        {"config", config_value(weights, options)},
        {"features", Value(std::move(rows))},
        {"scenario", Value(collection_name(points, "points") + "_x_" + collection_name(zones, "zones"))},
        {"schema_version", Value::u64(1)},
    });
}

std::string weighted_overlay_text(std::string_view points, std::string_view zones, std::string_view weights,
                                  const OverlayOptions& options) {
    // Turns a JSON read error into an invalid-input error that names the payload.
    auto read = [](std::string_view text, std::string_view which) {
        try {
            return json::parse(text);
        } catch (const json::ReadError& e) {
            fail("invalid " + std::string(which) + " payload: " + e.message());
        }
    };
    // Payloads are parsed in this order, so the first bad one is the one reported.
    const Value p = read(points, "points");
    const Value z = read(zones, "zones");
    const Value w = read(weights, "weights");
    const Value result = weighted_overlay_json(p, z, w, options);
    try {
        return json::to_text(result, json::Layout::Compact);
    } catch (const Error& e) {
        fail("failed to serialize overlay result: " + e.message());
    }
}

} // namespace zandrel::geo
