// Validation of the piecewise-linear seasonal configuration, rule by rule in a fixed order: the first
// failing rule is the one reported.
#include "core/forecasting/piecewise/piecewise_config.h"

#include "base/checked_sort.h"
#include "core/error.h"
#include "core/forecasting/local/local_steps.h"

#include <algorithm>
#include <cmath>

namespace zandrel::core {
namespace {

// Rejects NaN and both infinities; -0.0 passes because it compares equal to 0.0.
bool finite_nonnegative(double v) {
    return std::isfinite(v) && v >= 0.0;
}
// Zero, negatives, NaN and infinities fail; any finite value above zero, however small, passes.
bool positive_finite(double v) {
    return std::isfinite(v) && v > 0.0;
}

// Every rule funnels through here, so the first false condition raises and no later rule is
// checked. The caller builds the message argument before the call, whether or not the rule fails.
void require(bool ok, std::string_view message) {
    if (!ok) raise_invalid_input(message);
}

// The message is the given name followed by a fixed suffix, e.g. "trend_uncertainty_scale must be
// a finite nonnegative value".
void require_nonnegative(double v, std::string_view name) {
    if (!finite_nonnegative(v))
        raise_invalid_input(std::string(name) + " must be a finite nonnegative value");
}

// Membership in extra_regressors as decided by find_name. The mode, monotonic-constraint and
// regressor-penalty checks use it, so each of those maps can only refer to a declared regressor.
bool is_extra_regressor(const PiecewiseLinearSeasonalConfig& c, const std::string& name) {
    return find_name(c.extra_regressors, name);
}

// Entries are checked in list order, with every rule for one entry applied before the next entry.
// For two bad entries, the earlier entry's first failure is reported.
void check_custom_seasonalities(const PiecewiseLinearSeasonalConfig& c) {
    for (std::size_t i = 0; i < c.custom_seasonalities.size(); ++i) {
        const PiecewiseLinearSeasonality& s = c.custom_seasonalities[i];
        // Emptiness is tested before uniqueness, so two empty names report the emptiness message.
        require(!s.name.empty(), "custom seasonality names must not be empty");
        // Each name is compared with every earlier one, which is quadratic in the list length; a
        // repeat is reported at its second occurrence.
        for (std::size_t k = 0; k < i; ++k)
            require(c.custom_seasonalities[k].name != s.name, "custom seasonality names must be unique");
        const std::string prefix = "custom seasonality " + s.name;
        require(positive_finite(s.period_days), prefix + " period_days must be a positive finite value");
        require(s.fourier_order > 0, prefix + " fourier_order must be positive");
        // An absent condition_name is accepted; only a present but empty one fails.
        if (s.condition_name)
            require(!s.condition_name->empty(), prefix + " condition_name must not be empty");
        if (s.l2_regularization)
            require(finite_nonnegative(*s.l2_regularization),
                    prefix + " l2_regularization must be a finite nonnegative value");
    }
}

void check_regressor_names(const PiecewiseLinearSeasonalConfig& c) {
    // Works on a copy, so the configuration keeps its own order. Sorting puts duplicates next to
    // each other for the adjacency test below.
    std::vector<std::string> sorted = c.extra_regressors;
    checked_sort_distinct(sorted);
    for (const std::string& name : sorted)
        require(!name.empty(), "extra regressor names must not be empty");
    require(!has_adjacent_duplicate_names(sorted), "extra regressor names must be unique");
    // regressor_modes is a std::map, so its keys are already distinct; only their emptiness and
    // their link to a declared extra regressor need checking.
    for (const auto& [name, mode] : c.regressor_modes) {
        require(!name.empty(), "regressor mode names must not be empty");
        require(is_extra_regressor(c, name), "regressor mode " + name + " does not match an extra regressor");
    }
    for (const auto& [name, sign] : c.extra_regressor_monotonic_constraints) {
        require(!name.empty(), "extra regressor monotonic constraint names must not be empty");
        require(is_extra_regressor(c, name),
                "extra regressor monotonic constraint " + name + " does not match an extra regressor");
        // The constraint is an int8, so exactly -1, 0 and 1 are accepted.
        require(sign >= -1 && sign <= 1, "extra regressor monotonic constraints must be -1, 0, or 1");
    }
}

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Only names and finiteness are checked here. Whether a regressor has enough values is checked per
// forecast step when lookup_piecewise_covariate reads it.
void check_future_regressors(const PiecewiseLinearSeasonalConfig& c) {
    for (const auto& [name, values] : c.future_regressors) {
        require(!name.empty(), "future regressor names must not be empty");
        require(all_finite(values), "future regressor " + name + " values must be finite");
    }
    // Series ids, and the names inside each per-series map, follow the same rules as the shared
    // map, with the series id added to the message.
    for (const auto& [series, map] : c.future_regressors_by_series) {
        require(!series.empty(), "future regressor series ids must not be empty");
        for (const auto& [name, values] : map) {
            require(!name.empty(), "per-series future regressor names must not be empty");
            require(all_finite(values), "per-series future regressor " + name + " for series " + series +
                                            " values must be finite");
        }
    }
}

void check_penalty_maps(const PiecewiseLinearSeasonalConfig& c) {
    // sorted_event_names returns ascending distinct names, which the binary_search below needs.
    const std::vector<std::string> event_names = sorted_event_names(c.events);
    for (const auto& [name, value] : c.event_l2_regularization_by_name) {
        require(!name.empty(), "event l2 regularization names must not be empty");
        require(std::binary_search(event_names.begin(), event_names.end(), name),
                "event l2 regularization " + name + " does not match a configured event");
        require(finite_nonnegative(value),
                "event l2 regularization " + name + " must be a finite nonnegative value");
    }
    // Same rules as the event penalties, but the names must match extra_regressors instead of
    // events.
    for (const auto& [name, value] : c.regressor_l2_regularization_by_name) {
        require(!name.empty(), "regressor l2 regularization names must not be empty");
        require(is_extra_regressor(c, name),
                "regressor l2 regularization " + name + " does not match an extra regressor");
        require(finite_nonnegative(value),
                "regressor l2 regularization " + name + " must be a finite nonnegative value");
    }
}

// Both ends are excluded: 0.0, 1.0 and NaN fail.
bool in_open_unit(double v) {
    return std::isfinite(v) && v > 0.0 && v < 1.0;
}

// Sorted neighbours closer than 1e-12 count as one level.
bool levels_distinct(std::vector<double> levels) {
    // The parameter is taken by value, so sorting here leaves the caller's vector untouched.
    checked_sort_distinct(levels);
    return !has_adjacent_close_values(levels);
}

} // namespace

// The range is checked for every level before uniqueness is checked; an empty list passes both.
void validate_quantile_levels(const std::vector<double>& levels) {
    require(std::all_of(levels.begin(), levels.end(), in_open_unit),
            "quantile levels must be finite and in (0, 1)");
    require(levels_distinct(levels), "quantile levels must be unique");
}

void validate_trend_adjustments(std::string_view label, const TrendAdjustmentMap& adjustments) {
    for (const auto& [step, multiplier] : adjustments) {
        // Steps are unsigned, so this rejects only step 0.
        require(step >= 1, std::string(label) + " horizon keys must be positive");
        require(positive_finite(multiplier),
                std::string(label) + " multipliers must be positive finite values");
    }
}

std::vector<std::string> sorted_event_names(const std::vector<PiecewiseLinearEvent>& events) {
    std::vector<std::string> names;
    names.reserve(events.size());
    for (const PiecewiseLinearEvent& e : events)
        names.push_back(e.name);
    checked_sort_distinct(names);
    // Names repeat when several events share one name; e.g. two "sale" events on different dates
    // give a single "sale" entry.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void PiecewiseLinearSeasonalConfig::validate() const {
    // Rules run in this fixed order and the first failure raises, so reordering lines changes
    // which message a configuration with several faults reports. A changepoint_range of 0 fails
    // and 1.0 passes.
    require(std::isfinite(changepoint_range) && changepoint_range > 0.0 && changepoint_range <= 1.0,
            "changepoint_range must be finite and in (0, 1]");
    require_nonnegative(changepoint_l2_regularization, "changepoint_l2_regularization");
    require_nonnegative(changepoint_l1_regularization, "changepoint_l1_regularization");
    require(positive_finite(huber_delta), "huber_delta must be a finite positive value");
    require_nonnegative(seasonality_l2_regularization, "seasonality_l2_regularization");
    // Per-period overrides are checked only when present.
    if (yearly_l2_regularization) require_nonnegative(*yearly_l2_regularization, "yearly_l2_regularization");
    if (weekly_l2_regularization) require_nonnegative(*weekly_l2_regularization, "weekly_l2_regularization");
    if (daily_l2_regularization) require_nonnegative(*daily_l2_regularization, "daily_l2_regularization");
    require_nonnegative(event_l2_regularization, "event_l2_regularization");
    require_nonnegative(regressor_l2_regularization, "regressor_l2_regularization");
    require_nonnegative(trend_uncertainty_scale, "trend_uncertainty_scale");
    require_nonnegative(coefficient_uncertainty_scale, "coefficient_uncertainty_scale");

    // A sorted copy places equal timestamps next to each other; the configuration's own order is
    // left as given.
    std::vector<Timestamp> stamps = changepoint_timestamps;
    checked_sort_distinct(stamps);
    require(!has_adjacent_duplicate_timestamps(stamps), "changepoint_timestamps must be unique");

    check_custom_seasonalities(*this);
    for (const PiecewiseLinearEvent& e : events) {
        require(!e.name.empty(), "piecewise seasonal event names must not be empty");
        // An inverted window would expand to no event columns in piecewise_event_pairs, so it is
        // rejected here.
        require(e.lower_window <= e.upper_window,
                "piecewise seasonal event " + e.name + " lower_window must be <= upper_window");
    }
    check_regressor_names(*this);
    check_future_regressors(*this);

    validate_trend_adjustments("trend_adjustments", trend_adjustments);
    for (const auto& [series, map] : trend_adjustments_by_series) {
        require(!series.empty(), "trend adjustment series ids must not be empty");
        // The label carries the series id, e.g. "trend_adjustments_by_series[a] horizon keys must
        // be positive".
        validate_trend_adjustments("trend_adjustments_by_series[" + series + "]", map);
    }

    require_nonnegative(residual_shock_scale, "residual_shock_scale");
    // Unlike the open interval levels, both ends are allowed here: decays of 0.0 and 1.0 pass.
    require(std::isfinite(residual_shock_decay) && residual_shock_decay >= 0.0 && residual_shock_decay <= 1.0,
            "residual_shock_decay must be finite and in [0, 1]");
    check_penalty_maps(*this);

    // Same rules as validate_quantile_levels, written inline so the messages name prediction
    // intervals.
    require(std::all_of(interval_levels.begin(), interval_levels.end(), in_open_unit),
            "prediction interval levels must be finite and in (0, 1)");
    require(levels_distinct(interval_levels), "prediction interval levels must be unique");
    validate_quantile_levels(quantile_levels);

    // floor is checked for every growth mode, not only for logistic growth.
    require(std::isfinite(floor), "piecewise seasonal floor must be finite");
    if (cap_regressor) require(!cap_regressor->empty(), "cap_regressor must not be empty");
    if (floor_regressor) require(!floor_regressor->empty(), "floor_regressor must not be empty");
    if (growth == Growth::Logistic) {
        require(cap || cap_regressor, "logistic piecewise seasonal growth requires cap or cap_regressor");
        // Only a fixed cap is compared with floor here. A regressor-supplied cap is compared per
        // row by logistic_cap_floor, where cap_regressor takes precedence over cap when both are
        // set.
        if (cap)
            require(std::isfinite(*cap) && *cap > floor,
                    "logistic piecewise seasonal cap must be finite and greater than floor");
    }
}

} // namespace zandrel::core
