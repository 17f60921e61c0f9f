/*
 * Builds the read-only views of a fitted market model. Weekly rollups pass through to the
 * forecast. The nowcast splits each lane's latest log-scale state into baseline, relationship, mix
 * and residual parts and labels the kind of shift. The explorer gathers lane records, forecasts,
 * nowcast rows, the flattened relationships and the target names into one sorted JSON object.
 * require_fitted guards the nowcast and the explorer, while market_relationships checks only the
 * fitted flag. The explorer calls predict_market, market_nowcast and market_relationships in that
 * order, so their errors surface in that order.
 */
#include "geo_st/market/market_views.h"

#include "base/interrupt.h"
#include "geo_st/frame/error.h"
#include "geo_st/market/market_forecast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <new>

namespace zandrel::st {
namespace {

// Lower bound on a lane's scale, so every z-ratio in the nowcast divides by at least 1e-8 even
// when a fitted scale is zero.
constexpr double kUncertaintyFloor = 1e-8;
// A last mix value above this magnitude on any one lane marks the mix as active, and an active mix
// rules out the Market shift for every lane.
constexpr double kInactiveMix = 1e-12;

// Checks the fitted flag, then the array shapes, then the timestamps. Empty timestamps count as
// NotFit because the nowcast indexes timestamps.size() - 1.
void require_fitted(const MarketStructureForecaster& model) {
    if (!model.fitted()) throw SpatioTemporalError::not_fit();
    check_market_model_shapes(model);
    if (model.timestamps.empty()) throw SpatioTemporalError::not_fit();
}

// The latest and the second-to-last observed steps of a lane, scanning back from the last step.
struct LatestSteps {
    std::optional<std::size_t> last;
    std::optional<std::size_t> before;
};

// Example: a lane observed at steps 2, 5 and 7 of 9 gives last = 7 and before = 5. A lane with one
// observation has no before, and a lane never observed has neither.
LatestSteps latest_steps(const MarketStructureForecaster& m, std::size_t lane) {
    LatestSteps s;
    // The post-decrement test lets an empty observation table skip the loop instead of wrapping
    // the unsigned index.
    for (std::size_t t = m.primary_observed.size(); t-- > 0;) {
        if (!m.primary_observed[t][lane]) continue;
        if (!s.last) {
            s.last = t;
        } else {
            s.before = t;
            break;
        }
    }
    return s;
}

double squared_distance(const std::array<double, 3>& f, const std::array<double, 3>& c) {
    return (f[0] - c[0]) * (f[0] - c[0]) + (f[1] - c[1]) * (f[1] - c[1]) + (f[2] - c[2]) * (f[2] - c[2]);
}

// The kind whose centroid is nearest in the total order of doubles, the earlier kind on a tie.
std::optional<MarketShift> nearest_shift(const ExpertShiftCalibration& c, const std::array<double, 3>& f) {
    // The array order sets the tie-break: Market, then LocalOrMix, then NoShift.
    const std::array<std::pair<MarketShift, const std::optional<std::array<double, 3>>*>, 3> kinds{
        {{MarketShift::Market, &c.market},
         {MarketShift::LocalOrMix, &c.local_or_mix},
         {MarketShift::NoShift, &c.no_shift}}};
    std::optional<MarketShift> best;
    double best_distance = 0.0;
    for (const auto& [kind, centre] : kinds) {
        if (!*centre) continue;
        const double d = squared_distance(f, **centre);
        // strong_order gives a total order, so a NaN distance still compares consistently. The
        // strict less-than keeps the earlier kind on equal distances.
        if (!best || std::strong_order(d, best_distance) < 0) {
            best = kind;
            best_distance = d;
        }
    }
    return best;
}

// Ids past the end of their vector become JSON null and missing coordinates become zeros.
// lane_ids[i] itself must exist.
json::Value lane_record(const MarketStructureForecaster& m, std::size_t i) {
    auto text = [](const std::vector<std::string>& ids, std::size_t i) {
        return i < ids.size() ? json::Value(ids[i]) : json::Value();
    };
    const std::array<double, 4> c = i < m.coordinates.size() ? m.coordinates[i] : std::array<double, 4>{};
    return json::Value::sorted({{"lane_id", json::Value(m.lane_ids[i])},
                                {"origin_id", text(m.origin_ids, i)},
                                {"destination_id", text(m.destination_ids, i)},
                                {"origin_x", json::Value::f64(c[0])},
                                {"origin_y", json::Value::f64(c[1])},
                                {"destination_x", json::Value::f64(c[2])},
                                {"destination_y", json::Value::f64(c[3])}});
}

} // namespace

std::vector<MarketWeeklyRollup>
market_weekly_rollups(const MarketStructureForecaster& model, std::uint64_t horizon,
                      const std::optional<MarketStructureForecaster::Rows>& future_calendar) {
    // One forecast is computed and then grouped, so any error from predict_market reaches the
    // caller unchanged.
    return market_weekly_rollups(predict_market(model, horizon, future_calendar));
}

std::vector<MarketExplorerRow> market_nowcast(const MarketStructureForecaster& m) {
    require_fitted(m);
    const std::size_t lanes = m.lane_ids.size();
    const std::vector<double> states = market_initial_primary(m);
    std::vector<double> mix_terms(lanes, 0.0);
    bool mix_active = false;
    if (m.last_mix) {
        for (std::size_t i = 0; i < lanes; ++i) {
            // The mix term is the lane's coefficient times its last mix value; with no last mix
            // every term stays zero and the mix is inactive.
            mix_terms[i] = m.mix_coefficients[i] * (*m.last_mix)[i];
            mix_active = mix_active || std::fabs((*m.last_mix)[i]) > kInactiveMix;
        }
    }
    std::vector<double> adjusted(lanes);
    for (std::size_t i = 0; i < lanes; ++i)
        adjusted[i] = states[i] - mix_terms[i];
    // One calendar effect is shared by all lanes and uses only the indices that both vectors have.
    double calendar = 0.0;
    for (std::size_t k = 0; k < std::min(m.primary_calendar_weights.size(), m.last_calendar.size()); ++k)
        calendar += m.primary_calendar_weights[k] * m.last_calendar[k];

    const MarketLaneLookup lookup(m.lane_ids);
    const double g = m.config.graph_strength;
    const double z = m.config.shift_zscore;
    // Cannot underflow because require_fitted rejected empty timestamps.
    const std::size_t last_step = m.timestamps.size() - 1;
    std::vector<MarketExplorerRow> rows;
    rows.reserve(lanes);
    for (std::size_t l = 0; l < lanes; ++l) {
        const LatestSteps seen = latest_steps(m, l);
        // Stale when the lane was never observed or its latest observation is not the final step.
        const bool stale = !seen.last || *seen.last != last_step;
        // A lane that was never observed is reported at the final timestamp.
        const std::int64_t ts = m.timestamps[seen.last.value_or(last_step)];
        const double weekly = m.weekly_primary[market_weekday_slot(ts)][l];
        const double r = relationship_term(l, adjusted, m.primary_means, m.relationships, lookup, ts);
        const double baseline = (m.primary_means[l] + weekly) + calendar;
        // The smoothed log value adds the relationship term, scaled by graph_strength, to the
        // baseline of mean plus weekday effect plus calendar effect.
        const double smoothed = g * r + baseline;
        const double dev = states[l] - smoothed;
        // dev is the departure from the smoothed value; resid also removes the lane's mix term.
        const double resid = dev - mix_terms[l];
        const double u = std::max(m.primary_scales[l], kUncertaintyFloor);
        // Absolute log change between the last two observations, or 0 when there are fewer than
        // two.
        const double change =
            seen.before ? std::fabs(m.primary_history[*seen.last][l] - m.primary_history[*seen.before][l])
                        : 0.0;

        MarketShift shift = MarketShift::NoShift;
        // A shift is considered only for a fresh lane whose last change is at least one scale.
        // Example: u = 0.5 and change = 0.4 give a ratio of 0.8, so the lane stays NoShift.
        if (seen.last && !stale && !(change / u < 1.0)) {
            // Example with z = 2 and u = 0.1: r = 0.3 gives 3 ≥ 2 and resid = 0.05 gives 0.5 < 2,
            // so with no active mix the shift is Market. Otherwise a large dev or mix term gives
            // LocalOrMix.
            if (std::fabs(r) / u >= z && !mix_active && std::fabs(resid) / u < z)
                shift = MarketShift::Market;
            else if (std::fabs(dev) / u >= z || std::fabs(mix_terms[l]) / u >= z)
                shift = MarketShift::LocalOrMix;
        }
        // When calibration exists and holds at least one centroid, the nearest centroid replaces
        // the rule-based label, even for stale lanes.
        if (m.expert_shift_calibration) {
            const std::array<double, 3> f{std::fabs(r) / u, std::fabs(dev) / u, std::fabs(mix_terms[l]) / u};
            if (const std::optional<MarketShift> nearest = nearest_shift(*m.expert_shift_calibration, f))
                shift = *nearest;
        }

        MarketExplorerRow row;
        row.lane_id = m.lane_ids[l];
        row.timestamp = ts;
        // Observed lanes report the state back on the natural scale. The other lanes leave the
        // field unset and take Hierarchy support.
        if (seen.last) row.observed_primary = std::exp(states[l]);
        row.support = seen.last ? SupportScope::Lane : SupportScope::Hierarchy;
        row.smoothed_primary = std::exp(smoothed);
        // The market component is the exponentiated baseline alone, without the relationship term.
        row.market_component = std::exp(baseline);
        row.local_or_mix_component = dev;
        row.seasonal_component = weekly + calendar;
        row.residual_component = resid;
        row.uncertainty = u;
        row.shift = shift;
        row.top_relationships = m.relationships[l];
        // Takes the first expert label that matches both the lane id and the reported timestamp.
        const auto label = std::find_if(m.expert_labels.begin(), m.expert_labels.end(), [&](const auto& e) {
            return e.lane_id == row.lane_id && e.timestamp == ts;
        });
        if (label != m.expert_labels.end()) row.expert_label = *label;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Checks only the fitted flag, not the shapes or the timestamps that require_fitted also checks.
std::vector<MarketRelationship> market_relationships(const MarketStructureForecaster& model) {
    if (!model.fitted()) throw SpatioTemporalError::not_fit();
    std::vector<MarketRelationship> all;
    for (const std::vector<MarketRelationship>& lane : model.relationships)
        all.insert(all.end(), lane.begin(), lane.end());
    return all;
}

json::Value market_explorer(const MarketStructureForecaster& model, std::uint64_t horizon) {
    require_fitted(model);
    json::Value::Array lanes;
    for (std::size_t i = 0; i < model.lane_ids.size(); ++i)
        lanes.push_back(lane_record(model, i));
    std::optional<MarketStructureForecaster::Rows> calendar;
    if (!model.last_calendar.empty()) {
        // Rejects a horizon that the row vector could never hold before any allocation is tried.
        if (horizon > MarketStructureForecaster::Rows().max_size()) throw std::bad_alloc();
        // The future calendar repeats the last calendar row horizon times. Without a last
        // calendar, nullopt is passed to the forecast.
        calendar.emplace(static_cast<std::size_t>(horizon), model.last_calendar);
    }
    json::Value::Array forecasts;
    InterruptBudget budget;
    for (const MarketForecastRow& row : predict_market(model, horizon, calendar)) {
        // Charges 64 units of the interrupt budget per forecast row, so long horizons can be
        // interrupted during serialisation.
        budget.spend(64);
        forecasts.push_back(market_forecast_row_value(row));
    }
    json::Value::Array explanations;
    for (const MarketExplorerRow& row : market_nowcast(model))
        explanations.push_back(market_explorer_row_value(row));
    json::Value::Array kernels;
    for (const MarketRelationship& r : market_relationships(model))
        kernels.push_back(market_relationship_value(r));
    json::Value::Array names;
    for (const std::string& name : model.target_names)
        names.push_back(json::Value(name));
    // Keys are sorted, so the output does not depend on insertion order.
    return json::Value::sorted({{"lanes", std::move(lanes)},
                                {"forecasts", std::move(forecasts)},
                                {"explanations", std::move(explanations)},
                                {"kernels", std::move(kernels)},
                                {"target_names", std::move(names)}});
}

} // namespace zandrel::st
