/*
 * Builds and checks the lane panel of the market forecaster. make moves the converted pieces into
 * one record and calls validate, which throws InvalidFrame at the first failure. validate checks
 * counts, horizon and dimensions first, then stamps, calendar, targets, pooling, coordinates, mix,
 * expert rows and lane uniqueness. The helpers rely on the checks that run before them:
 * check_pooling indexes rows that check_targets sized, check_mix reads mix[0][0] once the shape
 * holds, and check_experts binary-searches stamps already known to be strictly increasing.
 * Reordering the calls in validate can therefore read out of range.
 */
#include "geo_st/market/market_frame.h"

#include "geo_st/frame/error.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace zandrel::st {
namespace {

// Every check throws through here, so each failure reaches the caller as InvalidFrame carrying its
// own message; control never returns.
[[noreturn]] void invalid(std::string_view message) {
    throw SpatioTemporalError::invalid_frame(message);
}

// -0.0 compares equal to zero, so it passes; NaN fails every comparison.
bool finite_not_negative(double value) {
    return std::isfinite(value) && value >= 0.0;
}

// An empty vector passes, so a zero-width calendar row is accepted; callers check widths
// separately.
bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Runs after the dimension check, so there is one primary and one secondary row per stamp, and
// each must hold exactly n entries. NaN marks an unobserved primary, while 0.0 or -inf is
// rejected: {NaN, 2.5} passes but {0.0, 2.5} fails. Secondary values get no NaN allowance.
void check_targets(const MarketPanelFrame& f, std::size_t n) {
    for (std::size_t t = 0; t < f.primary.size(); ++t) {
        const std::vector<double>& primary = f.primary[t];
        const std::vector<double>& secondary = f.secondary[t];
        bool valid = primary.size() == n && secondary.size() == n;
        for (std::size_t i = 0; valid && i < n; ++i)
            valid = (std::isnan(primary[i]) || (std::isfinite(primary[i]) && primary[i] > 0.0)) &&
                    finite_not_negative(secondary[i]);
        if (!valid)
            invalid(
                "primary observations must be positive or NaN and secondary target nonnegative with shape "
                "[time, lane]");
    }
}

// A lane with a hierarchy group may be wholly unobserved because it can borrow from its group. A
// lane without one needs a non-NaN primary at some step. Indexing row[i] is in range only because
// check_targets already sized every row to n.
void check_pooling(const MarketPanelFrame& f) {
    for (std::size_t i = 0; i < f.lane_ids.size(); ++i) {
        if (!f.hierarchy_groups[i].empty()) continue;
        const bool observed =
            std::any_of(f.primary.begin(), f.primary.end(),
                        [i](const std::vector<double>& row) { return !std::isnan(row[i]); });
        if (!observed)
            invalid("lane '" + f.lane_ids[i] +
                    "' has no observed primary values and no hierarchy group for partial pooling");
    }
}

// Shape is checked before width: t rows of n lane lists each, then every list must share the first
// list's width, which must be at least one. For T=3 and N=2 that means 6 lists of one width M.
void check_mix(const MarketPanelFrame& f, std::size_t t, std::size_t n) {
    if (!f.mix) return;
    const std::vector<MarketPanelFrame::Rows>& mix = *f.mix;
    bool shaped = mix.size() == t;
    for (const MarketPanelFrame::Rows& row : mix)
        shaped = shaped && row.size() == n;
    if (!shaped) invalid("mix must have shape [time, lane, feature]");
    const std::size_t m = mix[0][0].size(); // T >= 2 and N >= 1 by now
    bool valid = m > 0;
    for (const MarketPanelFrame::Rows& row : mix)
        for (const std::vector<double>& values : row)
            valid = valid && values.size() == m && all_finite(values);
    if (!valid) invalid("mix features must be nonempty, finite, and rectangular");
}

// The set holds views into f.lane_ids, which outlives the call. Duplicate ids collapse here;
// validate rejects them separately at the end.
void check_experts(const MarketPanelFrame& f) {
    const std::set<std::string_view> lanes(f.lane_ids.begin(), f.lane_ids.end());
    for (const ExpertRelationshipPrior& prior : f.expert_priors) {
        if (!lanes.contains(prior.source_lane_id) || !lanes.contains(prior.target_lane_id) ||
            !finite_not_negative(prior.weight) || prior.version.empty())
            invalid("expert priors must reference known lanes with a nonnegative finite weight and version");
    }
    for (const ExpertEventLabel& label : f.expert_labels) {
        // The stamps are strictly increasing by now.
        if (!lanes.contains(label.lane_id) ||
            !std::binary_search(f.timestamps.begin(), f.timestamps.end(), label.timestamp) ||
            label.version.empty())
            invalid("expert labels must reference a known lane, observed timestamp, and version");
    }
}

} // namespace

// Aggregate initialization follows member declaration order, not parameter order. That is why the
// expert rows and frequency are placed before mix and horizon.
MarketPanelFrame MarketPanelFrame::make(
    std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps,
    std::vector<std::string> target_names, Rows primary, Rows secondary, std::vector<std::string> origin_ids,
    std::vector<std::string> destination_ids, std::vector<std::vector<std::string>> hierarchy_groups,
    std::vector<std::array<double, 4>> coordinates, Rows calendar, std::optional<std::vector<Rows>> mix,
    std::vector<ExpertRelationshipPrior> expert_priors, std::vector<ExpertEventLabel> expert_labels,
    std::uint64_t horizon, std::string frequency) {
    MarketPanelFrame frame{std::move(lane_ids),
                           std::move(timestamps),
                           std::move(target_names),
                           std::move(primary),
                           std::move(secondary),
                           std::move(origin_ids),
                           std::move(destination_ids),
                           std::move(hierarchy_groups),
                           std::move(coordinates),
                           std::move(calendar),
                           std::move(expert_priors),
                           std::move(expert_labels),
                           std::move(frequency),
                           std::move(mix),
                           horizon};
    // The record is returned only after every check passes; a throw discards the moved-in data
    // along with the local.
    frame.validate();
    return frame;
}

void MarketPanelFrame::validate() const {
    const std::size_t n = lane_ids.size();
    const std::size_t t = timestamps.size();
    // Rejecting horizon >= t leaves at least one row before the forecast window; with T=5,
    // horizons 1 to 4 are allowed.
    if (n == 0 || horizon == 0 || horizon >= t)
        invalid("market frame requires lanes and more rows than a positive horizon");
    if (target_names.size() != 2 || target_names[0].empty() || target_names[1].empty() ||
        target_names[0] == target_names[1])
        invalid("market frame requires two distinct nonempty target names");
    // These counts are checked before anything indexes by time or lane. That includes calendar[0]
    // below, which exists because t > horizon >= 1.
    if (primary.size() != t || secondary.size() != t || calendar.size() != t || origin_ids.size() != n ||
        destination_ids.size() != n || hierarchy_groups.size() != n || coordinates.size() != n)
        invalid("market frame dimensions do not agree");
    // Strictly increasing stamps are what allow check_experts to binary-search label stamps.
    for (std::size_t s = 1; s < t; ++s)
        if (timestamps[s - 1] >= timestamps[s]) invalid("market timestamps must be strictly increasing");
    // Every calendar row must match the width of the first row; all rows having width zero is
    // accepted.
    const std::size_t width = calendar[0].size();
    for (const std::vector<double>& row : calendar)
        if (row.size() != width || !all_finite(row))
            invalid("calendar features must be finite and rectangular");
    check_targets(*this, n);
    check_pooling(*this);
    for (const std::array<double, 4>& lane : coordinates)
        for (double value : lane)
            if (!std::isfinite(value)) invalid("lane coordinates must be finite");
    check_mix(*this, t, n);
    check_experts(*this);
    // Later stages resolve lanes by id, so two lanes of one id would silently share one.
    const std::set<std::string_view> distinct(lane_ids.begin(), lane_ids.end());
    if (distinct.size() != n) invalid("market frame lane ids must be unique");
}

} // namespace zandrel::st
