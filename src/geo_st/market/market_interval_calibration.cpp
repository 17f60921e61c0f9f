// Interval calibration: refit the model on up to three prefixes of the panel, forecast what follows each, and
// widen the intervals by a high quantile of the forecast errors in units of the refitted radii.
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

namespace zandrel::st {
namespace {

// Keeps a zero refitted radius from dividing an error by zero; the scaled error becomes error/1e-6
// instead.
constexpr double kRadiusFloor = 1e-6;
// With fewer scaled errors than this, the multiplier stays at 1.0.
constexpr std::size_t kLeastErrors = 8;

// The lanes a prefix can fit: observed in it themselves or through one of their hierarchy groups.
std::vector<std::size_t> prefix_lanes(const MarketPanelFrame& f, std::size_t origin) {
    const std::size_t lanes = f.lane_ids.size();
    std::vector<bool> seen(lanes, false);
    std::set<std::string, std::less<>> groups;
    // First marks lanes with any non-NaN primary before origin, then collects those lanes' groups,
    // then keeps each lane that was seen or shares a group with a seen lane. A groupless lane
    // unseen before origin is dropped, which keeps the prefix passing the pooling check.
    for (std::size_t t = 0; t < origin; ++t)
        for (std::size_t l = 0; l < lanes; ++l)
            if (!seen[l] && !std::isnan(f.primary[t][l])) seen[l] = true;
    for (std::size_t l = 0; l < lanes; ++l)
        if (seen[l]) groups.insert(f.hierarchy_groups[l].begin(), f.hierarchy_groups[l].end());
    std::vector<std::size_t> kept;
    for (std::size_t l = 0; l < lanes; ++l) {
        const auto& own = f.hierarchy_groups[l];
        if (seen[l] ||
            std::any_of(own.begin(), own.end(), [&](const std::string& g) { return groups.count(g); }))
            kept.push_back(l);
    }
    return kept;
}

// Copies the entries at the given indices, in the order given; it is used on per-lane vectors and
// on per-step rows.
template <class T> std::vector<T> pick(const std::vector<T>& values, const std::vector<std::size_t>& lanes) {
    std::vector<T> out;
    out.reserve(lanes.size());
    for (std::size_t l : lanes)
        out.push_back(values[l]);
    return out;
}

// Ascending in the total order of doubles: -NaN, -inf, ..., -0, +0, ..., +inf, +NaN.
std::int64_t total_order_key(double v) {
    // For negative bit patterns, flipping every bit except the sign reverses their order, so -1.0
    // maps below -0.5 even though its magnitude bits are larger.
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

} // namespace

// The window is min(steps/4, horizon), but at least 1. Origins are steps minus 3, 2 and 1 windows,
// kept only when at least window+1 rows precede them. For 20 steps and horizon 5: window 5, origin
// 5 is dropped since 5 < 6, and 10 and 15 are kept.
MarketHoldoutPlan market_holdout_plan(std::size_t steps, std::uint64_t horizon) {
    MarketHoldoutPlan plan;
    plan.window =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(steps / 4, horizon)));
    // If there is no room for one training prefix plus a window, no origins are returned, and
    // calibration leaves the multiplier at 1.0.
    if (2 * plan.window + 1 >= steps) return plan;
    // Counting k down pushes origins in ascending order; k is unsigned, and decrementing from 1
    // reaches 0 and ends the loop.
    for (std::size_t k = 3; k >= 1; --k) {
        if (k * plan.window >= steps) continue;
        const std::size_t origin = steps - k * plan.window;
        if (origin >= plan.window + 1) plan.origins.push_back(origin);
    }
    return plan;
}

// Builds the frame as seen at origin: the rows before it, the lanes from prefix_lanes, the horizon
// set to the window, and expert rows limited to kept lanes and stamps up to the last kept one.
// Returns nullopt when no lane qualifies; validate may still throw.
std::optional<MarketPanelFrame> market_prefix_frame(const MarketPanelFrame& f, std::size_t origin,
                                                    std::size_t window) {
    const std::vector<std::size_t> lanes = prefix_lanes(f, origin);
    if (lanes.empty()) return std::nullopt;
    // When every lane survives, vectors are copied whole instead of picked index by index.
    const bool all = lanes.size() == f.lane_ids.size();
    MarketPanelFrame p;
    p.lane_ids = all ? f.lane_ids : pick(f.lane_ids, lanes);
    p.timestamps.assign(f.timestamps.begin(), f.timestamps.begin() + static_cast<std::ptrdiff_t>(origin));
    p.target_names = f.target_names;
    for (std::size_t t = 0; t < origin; ++t) {
        p.primary.push_back(all ? f.primary[t] : pick(f.primary[t], lanes));
        p.secondary.push_back(all ? f.secondary[t] : pick(f.secondary[t], lanes));
    }
    p.origin_ids = all ? f.origin_ids : pick(f.origin_ids, lanes);
    p.destination_ids = all ? f.destination_ids : pick(f.destination_ids, lanes);
    p.hierarchy_groups = all ? f.hierarchy_groups : pick(f.hierarchy_groups, lanes);
    p.coordinates = all ? f.coordinates : pick(f.coordinates, lanes);
    p.calendar.assign(f.calendar.begin(),
                      f.calendar.begin() + static_cast<std::ptrdiff_t>(std::min(origin, f.calendar.size())));
    if (f.mix) {
        std::vector<MarketPanelFrame::Rows> mix;
        for (std::size_t t = 0; t < origin; ++t)
            mix.push_back(all ? (*f.mix)[t] : pick((*f.mix)[t], lanes));
        p.mix = std::move(mix);
    }
    const MarketLaneLookup kept(p.lane_ids);
    for (const ExpertRelationshipPrior& prior : f.expert_priors)
        if (kept.find(prior.source_lane_id) && kept.find(prior.target_lane_id))
            p.expert_priors.push_back(prior);
    // Origins from market_holdout_plan are at least 2, so the prefix has a last stamp here.
    const std::int64_t last = p.timestamps.back();
    for (const ExpertEventLabel& label : f.expert_labels)
        if (kept.find(label.lane_id) && label.timestamp <= last) p.expert_labels.push_back(label);
    p.frequency = f.frequency;
    p.horizon = window;
    p.validate();
    return p;
}

// Takes the sorted error at index ⌈0.9(n+1)⌉-1, capped at n-1, and never returns less than 1.0, so
// intervals are only widened. For n=10 the index is 108/10-1=9, the largest error; for n=20 it is
// 198/10-1=18.
double market_interval_multiplier(std::vector<double> errors) {
    const std::size_t n = errors.size();
    if (n < kLeastErrors) return 1.0;
    checked_sort_distinct(errors, [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    // ⌈9 (n + 1) / 10⌉ - 1 in integers; n is far below the overflow bound of 9 (n + 1) + 9.
    const std::size_t k = std::min(n - 1, (9 * (n + 1) + 9) / 10 - 1);
    return std::max(errors[k], 1.0);
}

// For each origin, fits a fresh model with calibrate_intervals off on the prefix and forecasts
// window steps using the real future calendar rows. Each absolute log error is divided by the
// refitted lane's primary radius. Origins whose prefix has no fittable lane are skipped.
double calibrate_interval_multiplier(const MarketPanelFrame& frame, const MarketStructureConfig& config,
                                     const MarketFitHooks& hooks) {
    const std::size_t steps = frame.timestamps.size();
    const MarketHoldoutPlan plan = market_holdout_plan(steps, frame.horizon);
    if (plan.origins.empty()) return 1.0;
    MarketStructureConfig holdout = config;
    holdout.calibrate_intervals = false;
    const MarketLaneLookup full(frame.lane_ids);
    std::vector<double> errors;
    for (std::size_t origin : plan.origins) {
        check_interrupt();
        const std::optional<MarketPanelFrame> prefix = market_prefix_frame(frame, origin, plan.window);
        if (!prefix) continue;
        MarketStructureForecaster model = MarketStructureForecaster::make(holdout);
        fit_market(model, *prefix, hooks);
        std::optional<MarketStructureForecaster::Rows> calendar;
        // Passes the full frame's calendar rows origin to origin+window-1; they exist because the
        // plan keeps origin + window <= steps.
        if (!frame.calendar.empty())
            calendar.emplace(frame.calendar.begin() + static_cast<std::ptrdiff_t>(origin),
                             frame.calendar.begin() + static_cast<std::ptrdiff_t>(origin + plan.window));
        const std::vector<MarketForecastRow> rows = predict_market(model, plan.window, calendar);
        const std::size_t lanes = model.lane_ids.size();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const MarketForecastRow& row = rows[i];
            const std::optional<std::size_t> lane = full.find(row.lane_id);
            if (!lane) continue;
            // Horizon h maps to step origin-1+h, so h=1 is the first step after the prefix. The
            // lane is looked up in the full frame because the prefix may hold fewer lanes.
            const double actual = frame.primary[origin - 1 + row.horizon][*lane];
            if (std::isnan(actual)) continue;
            // i % lanes recovers the prefix lane index, given predict_market's stated order of
            // step by step, then lane by lane.
            const double radius = model.primary_interval_radii[i % lanes];
            // A scaled error of 1 means the forecast missed by exactly one radius in log space.
            errors.push_back(std::fabs(std::log(actual) - std::log(row.primary)) /
                             std::max(radius, kRadiusFloor));
        }
    }
    return market_interval_multiplier(std::move(errors));
}

void calibrate_market_intervals(MarketFitWork& w) {
    w.model.interval_calibration_multiplier = calibrate_interval_multiplier(w.frame, w.model.config, w.hooks);
}

// The stage table for the full fit, in the order interval calibration, joint heads, shift
// calibration; it is built once, on the first call.
const MarketFitHooks& market_fit_stages() {
    static const MarketFitHooks hooks{calibrate_market_intervals, train_market_joint_heads,
                                      calibrate_market_shifts};
    return hooks;
}

} // namespace zandrel::st
