// Expert shift calibration: per shift kind, the centroid of the normalised market, local and mix components
// of the observations experts labelled with it.
#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zandrel::st {
namespace {

// Keeps the division by a zero or tiny lane scale finite.
constexpr double kScaleFloor = 1e-8;
// A shift kind needs at least this many usable labels for its centroid to exist.
constexpr std::size_t kLeastLabels = 2;

using Triple = std::array<double, 3>;

// Returns the element-wise mean of the group. For example, (1,0,0) and (3,2,0) give (2,1,0).
std::optional<Triple> centroid(const std::vector<Triple>& group) {
    if (group.size() < kLeastLabels) return std::nullopt;
    Triple sum{0.0, 0.0, 0.0};
    for (const Triple& t : group)
        for (std::size_t k = 0; k < 3; ++k)
            sum[k] += t[k];
    for (double& v : sum)
        v /= static_cast<double>(group.size());
    return sum;
}

// Returns the index of the first equal stamp, or stamps.size() when none matches.
std::size_t first_step(const std::vector<std::int64_t>& stamps, std::int64_t stamp) {
    return static_cast<std::size_t>(std::find(stamps.begin(), stamps.end(), stamp) - stamps.begin());
}

} // namespace

// The reset comes first, so a refit whose labels yield fewer than two centroids leaves no
// calibration from an earlier fit.
void calibrate_market_shifts(MarketFitWork& w) {
    const MarketPanelFrame& f = w.frame;
    MarketStructureForecaster& m = w.model;
    m.expert_shift_calibration.reset();
    if (f.expert_labels.empty()) return;
    const MarketLaneLookup lookup(f.lane_ids);
    std::array<std::vector<Triple>, 3> groups; // in MarketShift order
    for (const ExpertEventLabel& label : f.expert_labels) {
        const std::optional<std::size_t> lane = lookup.find(label.lane_id);
        const std::size_t step = first_step(f.timestamps, label.timestamp);
        // The frame guarantees both; a label that still misses is passed over like an unobserved one.
        if (!lane || step >= w.steps) continue;
        const std::size_t j = *lane;
        if (!w.observed[w.at(step, j)]) continue;
        const double s = std::max(m.primary_scales[j], kScaleFloor);
        const std::size_t slot = market_weekday_slot(label.timestamp);
        const std::span<const double> row(w.log_primary.data() + w.at(step, 0), w.lanes);
        const double g = relationship_term(j, row, m.primary_means, m.relationships, lookup, label.timestamp);
        double calendar = 0.0;
        if (step < f.calendar.size()) {
            const std::vector<double>& c = f.calendar[step];
            const std::size_t n = std::min(c.size(), m.primary_calendar_weights.size());
            for (std::size_t k = 0; k < n; ++k)
                calendar += c[k] * m.primary_calendar_weights[k];
        }
        const double expected =
            m.primary_means[j] + m.weekly_primary[slot][j] + calendar + m.config.graph_strength * g;
        // Without a mix panel, the third feature is 0 for every label.
        const double mix = f.mix ? std::fabs(m.mix_coefficients[j] * (*f.mix)[step][j][0]) / s : 0.0;
        // The triple holds the relationship term, the distance from the expected log value, and
        // the mix term. Each is an absolute value divided by the lane scale.
        groups[static_cast<std::size_t>(label.shift)].push_back(
            {std::fabs(g) / s, std::fabs(row[j] - expected) / s, mix});
    }
    ExpertShiftCalibration calibration{centroid(groups[0]), centroid(groups[1]), centroid(groups[2])};
    const int present = int(calibration.market.has_value()) + int(calibration.local_or_mix.has_value()) +
                        int(calibration.no_shift.has_value());
    // The calibration is stored only when at least two of the three shift kinds have centroids.
    if (present >= 2) m.expert_shift_calibration = std::move(calibration);
}

} // namespace zandrel::st
