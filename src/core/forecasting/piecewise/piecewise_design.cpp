// Design rows of the piecewise-linear seasonal model. Column order: intercept, slope, hinges, yearly, weekly,
// daily, custom seasonalities, event pairs, extra regressors.
#include "core/forecasting/piecewise/piecewise_design.h"

#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "json/value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace zandrel::core {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Clamps to SIZE_MAX on overflow instead of wrapping, e.g. SIZE_MAX + 1 stays SIZE_MAX. It relies
// on the GCC/Clang overflow builtins.
std::size_t saturating_add(std::size_t a, unsigned long long b) {
    std::size_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::size_t>::max() : out;
}
// Two columns per harmonic; any order above half of SIZE_MAX saturates.
std::size_t saturating_twice(unsigned long long v) {
    std::size_t out = 0;
    return __builtin_mul_overflow(v, 2ULL, &out) ? std::numeric_limits<std::size_t>::max() : out;
}

std::int64_t calendar_day(Timestamp ts) {
    const std::int64_t s = ts.seconds;
    // Floor division by whole days: second 86399 is day 0 and second -1 is day -1, where plain
    // truncation would give 0. Second -86400 is exactly day -1.
    return s >= 0 ? s / kSecondsPerDay : -((-s + kSecondsPerDay - 1) / kSecondsPerDay);
}

// A component's own mode wins; without one it follows the configuration-wide component_mode.
bool multiplicative(std::optional<ComponentMode> own, ComponentMode fallback) {
    return own.value_or(fallback) == ComponentMode::Multiplicative;
}

// sin then cos of ((j * 2pi) * t) / period for j = 1 .. order, scaled; returns the next column.
std::size_t fourier_block(std::span<double> row, std::size_t column, double t, double period,
                          std::uint64_t order, double scale) {
    // Order 0 writes nothing and returns column unchanged; t and period are both in days.
    for (std::uint64_t j = 1; j <= order; ++j) {
        // The grouping of this product is part of the result. Cached table values come from this
        // same expression, so a table hit equals a fresh computation exactly.
        const double angle = ((static_cast<double>(j) * (2.0 * std::numbers::pi)) * t) / period;
        row[column++] = std::sin(angle) * scale;
        row[column++] = std::cos(angle) * scale;
    }
    return column;
}

// The yearly, weekly and daily blocks in that order.
std::size_t fixed_fourier_blocks(std::span<double> row, std::size_t column, double t,
                                 const PiecewiseLinearSeasonalConfig& config, double scale) {
    // Periods in days: 365.25 yearly, 7 weekly and 1 daily. The total width is
    // 2*(yearly+weekly+daily orders), the same width piecewise_fourier_table uses.
    column = fourier_block(row, column, t, 365.25, config.yearly_fourier_order, scale);
    column = fourier_block(row, column, t, 7.0, config.weekly_fourier_order, scale);
    return fourier_block(row, column, t, 1.0, config.daily_fourier_order, scale);
}

[[noreturn]] void fail(std::string message) {
    raise_invalid_input(message);
}

} // namespace

// Maps a time in days to the nearest grid index and accepts it only on an exact match. With
// step_seconds 3600, step_days is 1/24: at 0.5 rounds to k 12, and t[12] is 43200/86400 = 0.5, a
// hit. Negative, NaN, past-the-end and off-grid times give nullptr.
const double* PiecewiseFourierTable::find(double at) const {
    if (!(at >= 0.0) || t.empty()) return nullptr;
    const double k = std::nearbyint(at / step_days);
    // Written as a negated less-than so that a NaN or infinite k, such as one from a zero
    // step_days, also returns nullptr.
    if (!(k < static_cast<double>(t.size()))) return nullptr;
    const std::size_t i = static_cast<std::size_t>(k);
    return t[i] == at ? values.data() + i * width : nullptr;
}

PiecewiseFourierTable piecewise_fourier_table(const PiecewiseLinearSeasonalConfig& config,
                                              std::int64_t step_seconds, std::size_t count) {
    PiecewiseFourierTable table;
    table.width = 2 * static_cast<std::size_t>(config.yearly_fourier_order + config.weekly_fourier_order +
                                               config.daily_fourier_order);
    table.step_days = static_cast<double>(step_seconds) / static_cast<double>(kSecondsPerDay);
    table.t.resize(count);
    // Row-major layout: row k starts at values[k * width].
    table.values.resize(count * table.width);
    for (std::size_t k = 0; k < count; ++k) {
        // As piecewise_elapsed_days computes it, so a row on the grid finds its own value.
        table.t[k] = static_cast<double>(static_cast<std::int64_t>(k) * step_seconds) /
                     static_cast<double>(kSecondsPerDay);
        // Stored unscaled with scale 1.0; build_piecewise_design_row multiplies each cached value
        // by its own fixed_scale.
        fixed_fourier_blocks(std::span<double>(table.values.data() + k * table.width, table.width), 0,
                             table.t[k], config, 1.0);
    }
    return table;
}

// Days as a double, built from whole seconds only, so the nanos part is dropped; e.g. a 36-hour
// span gives 1.5.
double piecewise_elapsed_days(Timestamp start, Timestamp row) noexcept {
    const TimeSpan span = time_between(start, row);
    std::int64_t seconds = span.seconds;
    // Moving seconds one step toward zero makes a negative span truncate toward zero like a
    // positive one, instead of flooring.
    if (seconds < 0 && span.nanos > 0) ++seconds; // toward zero
    return static_cast<double>(seconds) / static_cast<double>(kSecondsPerDay);
}

std::vector<std::pair<std::string, std::int64_t>>
piecewise_event_pairs(const PiecewiseLinearSeasonalConfig& config) {
    // The first pass only sizes the reservation. The window width is computed in 64 bits, so a
    // window spanning the full int32 range does not overflow.
    unsigned long long total = 0;
    for (const PiecewiseLinearEvent& e : config.events)
        if (e.upper_window >= e.lower_window)
            total += static_cast<unsigned long long>(static_cast<std::int64_t>(e.upper_window) -
                                                     e.lower_window + 1);
    std::vector<std::pair<std::string, std::int64_t>> pairs;
    checked_reserve(pairs, total);
    InterruptBudget budget;
    for (const PiecewiseLinearEvent& e : config.events)
        for (std::int64_t k = e.lower_window; k <= e.upper_window; ++k) {
            budget.spend(8 + e.name.size());
            pairs.emplace_back(e.name, k);
        }
    // Sorting followed by std::unique leaves one pair per distinct (name, offset). Two events
    // named "a" with windows [-1, 1] and [0, 2] give four pairs, offsets -1 to 2, so same-named
    // events share columns.
    checked_sort_distinct(pairs);
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

// Intercept and slope, one hinge per changepoint, two columns per harmonic of each seasonality,
// one per event pair and one per extra regressor. For example, 25 changepoints with only weekly
// order 3 gives 2 + 25 + 6 = 33.
std::size_t piecewise_feature_count(const PiecewiseLinearSeasonalConfig& config, std::size_t changepoints) {
    std::size_t p = saturating_add(2, changepoints);
    p = saturating_add(p, saturating_twice(config.yearly_fourier_order));
    p = saturating_add(p, saturating_twice(config.weekly_fourier_order));
    p = saturating_add(p, saturating_twice(config.daily_fourier_order));
    for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
        p = saturating_add(p, saturating_twice(s.fourier_order));
    p = saturating_add(p, piecewise_event_pairs(config).size());
    return saturating_add(p, config.extra_regressors.size());
}

// With training_covariates set, the name must be present there and finite. Otherwise future_step
// indexes the values from 1. The series' own map is tried before future_regressors, so a series
// map lacking the name falls back to the shared one.
double lookup_piecewise_covariate(std::string_view name, std::string_view kind,
                                  const PiecewiseRowContext& context) {
    const std::string label = std::string(kind) + " " + std::string(name);
    if (context.training_covariates) {
        const auto found = context.training_covariates->find(std::string(name));
        if (found == context.training_covariates->end())
            fail("piecewise seasonal " + label + " missing from training covariates");
        if (!std::isfinite(found->second))
            fail("piecewise seasonal " + label + " training values must be finite");
        return found->second;
    }
    if (!context.future_step) fail("piecewise seasonal prediction requires a future regressor horizon step");
    const PiecewiseLinearSeasonalConfig& config = *context.config;
    const std::vector<double>* values = nullptr;
    const auto series = config.future_regressors_by_series.find(std::string(context.series_id));
    if (series != config.future_regressors_by_series.end()) {
        const auto entry = series->second.find(std::string(name));
        if (entry != series->second.end()) values = &entry->second;
    }
    if (!values) {
        const auto entry = config.future_regressors.find(std::string(name));
        if (entry != config.future_regressors.end()) values = &entry->second;
    }
    if (!values) fail("piecewise seasonal future " + label + " is missing");
    const std::uint64_t step = *context.future_step;
    // Steps count from 1: step 1 reads values[0], step 0 fails, and with three values step 4
    // fails.
    if (step == 0 || step > values->size())
        fail("piecewise seasonal future " + label + " has fewer than " + std::to_string(step) + " values");
    const double v = (*values)[step - 1];
    if (!std::isfinite(v)) fail("piecewise seasonal future " + label + " values must be finite");
    return v;
}

// Each bound comes from its regressor when one is named, otherwise from the fixed config value.
// cap may stay empty; logistic_response_slope raises if it is needed then.
LogisticBounds logistic_cap_floor(const PiecewiseRowContext& context) {
    const PiecewiseLinearSeasonalConfig& config = *context.config;
    LogisticBounds bounds;
    bounds.floor = config.floor_regressor
                       ? lookup_piecewise_covariate(*config.floor_regressor, "floor_regressor", context)
                       : config.floor;
    if (config.cap_regressor)
        bounds.cap = lookup_piecewise_covariate(*config.cap_regressor, "cap_regressor", context);
    else
        bounds.cap = config.cap;
    if (!std::isfinite(bounds.floor)) fail("piecewise seasonal floor must be finite");
    // Checked per row because regressor values are known only here; a floor of 2 with a cap
    // regressor reading 2 fails, since cap must exceed floor.
    if (bounds.cap && !(std::isfinite(*bounds.cap) && *bounds.cap > bounds.floor))
        fail("piecewise seasonal cap must be finite and greater than floor");
    return bounds;
}

// row must be piecewise_feature_count long for this config and changepoint list. Columns fill left
// to right in the order decompose_piecewise_components reads them back. Zero-filling first leaves
// unmatched event columns at 0.
void build_piecewise_design_row(double t, const PiecewiseRowContext& context, std::span<double> row) {
    const PiecewiseLinearSeasonalConfig& config = *context.config;
    std::fill(row.begin(), row.end(), 0.0);
    const bool flat = config.growth == Growth::Flat;
    const double scale = context.trend_scale;
    row[0] = 1.0;
    // Flat growth zeroes the slope and hinge columns but keeps them, so the column layout does not
    // depend on growth; a hinge at 4 gives 6 for t 10 and 0 for t 3.
    row[1] = flat ? 0.0 : t;
    std::size_t column = 2;
    for (double s : context.changepoints)
        row[column++] = flat ? 0.0 : std::max(t - s, 0.0);

    const double fixed_scale = config.component_mode == ComponentMode::Multiplicative ? scale : 1.0;
    // The cache is used only on an exact grid hit. Its width must equal this config's fixed block
    // width, which holds when it was built from the same config.
    const double* cached = context.fourier ? context.fourier->find(t) : nullptr;
    if (cached) {
        for (std::size_t k = 0; k < context.fourier->width; ++k)
            row[column++] = cached[k] * fixed_scale;
    } else {
        column = fixed_fourier_blocks(row, column, t, config, fixed_scale);
    }

    for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities) {
        const std::size_t first = column;
        const double block_scale = multiplicative(s.mode, config.component_mode) ? scale : 1.0;
        column = fourier_block(row, column, t, s.period_days, s.fourier_order, block_scale);
        // The block is computed first and zeroed afterwards unless the condition covariate is
        // above 0. A condition value of 0 or below switches the seasonality off for that row,
        // while its columns stay in place.
        if (s.condition_name &&
            !(lookup_piecewise_covariate(*s.condition_name, "seasonality condition", context) > 0.0))
            std::fill(row.begin() + static_cast<std::ptrdiff_t>(first),
                      row.begin() + static_cast<std::ptrdiff_t>(column), 0.0);
    }

    // Every event column uses this one value: the trend scale when event_mode, or failing that
    // component_mode, is multiplicative, and 1 otherwise.
    const double event_value = multiplicative(config.event_mode, config.component_mode) ? scale : 1.0;
    const std::int64_t row_day = calendar_day(context.timestamp);
    // Sorted pairs give each (name, offset) a fixed column. That column is set when an event with
    // that name lies exactly offset calendar days from the row: an event on day 100 marks the row
    // on day 99 in its offset -1 column.
    for (const auto& [name, k] : piecewise_event_pairs(config)) {
        for (const PiecewiseLinearEvent& e : config.events) {
            if (e.name != name || row_day - calendar_day(e.timestamp) != k) continue;
            // The pair list merges the windows of same-named events, so an offset from one event's
            // window must not mark another event whose own window lacks it.
            if (k < e.lower_window || k > e.upper_window) continue;
            row[column] = event_value;
            break;
        }
        ++column;
    }

    for (const std::string& name : config.extra_regressors) {
        const auto mode = config.regressor_modes.find(name);
        const bool mult =
            multiplicative(mode == config.regressor_modes.end() ? std::nullopt : std::optional(mode->second),
                           config.component_mode);
        double v = lookup_piecewise_covariate(name, "extra regressor", context);
        if (context.regressor_stats) {
            const auto stats = context.regressor_stats->find(name);
            // Only regressors flagged standardized in the stats are shifted and scaled; without
            // stats the raw value is used.
            if (stats != context.regressor_stats->end() && stats->second.standardized)
                v = (v - stats->second.mean) / stats->second.scale;
        }
        row[column++] = (mult ? scale : 1.0) * v;
    }
}

// Branches so that exp only ever sees a nonpositive argument and cannot overflow to infinity. Both
// forms equal 1/(1+exp(-x)).
double logistic_sigmoid(double x) noexcept {
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// Maps eta into the band between floor and cap: eta 0 with floor 0 and cap 10 gives 5.
double logistic_response(double eta, double cap, double floor) noexcept {
    return floor + (cap - floor) * logistic_sigmoid(eta);
}

// The derivative of logistic_response with respect to eta; for other growth modes the response is
// the identity, so the slope is 1. At eta 0 with floor 0 and cap 10 it is 10 * 0.25 = 2.5.
double logistic_response_slope(const LogisticBounds& bounds, Growth growth, double eta) {
    if (growth != Growth::Logistic) return 1.0;
    if (!bounds.cap) raise_invalid_input("logistic piecewise seasonal growth requires cap or cap_regressor");
    const double s = logistic_sigmoid(eta);
    return (*bounds.cap - bounds.floor) * s * (1.0 - s);
}

double piecewise_trend_scale(double t, const PiecewiseLinearSeasonalConfig& config,
                             std::span<const double> changepoints, std::span<const double> coefficients,
                             const LogisticBounds& bounds) {
    // Additive mode returns 1, so multiplying columns by the scale leaves them unchanged.
    if (config.component_mode != ComponentMode::Multiplicative) return 1.0;
    // Missing coefficients count as 0, so the coefficient vector may be shorter than the full
    // column list.
    const auto coefficient = [&](std::size_t i) { return i < coefficients.size() ? coefficients[i] : 0.0; };
    double trend = coefficient(0);
    if (config.growth != Growth::Flat) {
        trend += coefficient(1) * t;
        for (std::size_t j = 0; j < changepoints.size(); ++j)
            trend += coefficient(2 + j) * std::max(t - changepoints[j], 0.0);
    }
    if (config.growth == Growth::Logistic && bounds.cap)
        trend = logistic_response(trend, *bounds.cap, bounds.floor);
    // The magnitude is used, with a floor of 1e-9: a trend of -5 scales by 5, and a trend of 0
    // gives 1e-9 instead of zeroing the multiplicative columns.
    return std::max(std::fabs(trend), 1e-9);
}

double piecewise_linear_predictor(double t, const PiecewiseRowContext& context,
                                  std::span<const double> coefficients) {
    // Allocates and builds a full design row on every call, then takes its dot product with the
    // coefficients up to the shorter length.
    std::vector<double> row(checked_allocation_count<double>(
        piecewise_feature_count(*context.config, context.changepoints.size())));
    build_piecewise_design_row(t, context, row);
    // Starting from -0.0, the additive identity, keeps the sign of a sum made only of negative
    // zeros; with no terms the result is -0.0.
    double sum = -0.0;
    const std::size_t n = std::min(row.size(), coefficients.size());
    for (std::size_t i = 0; i < n; ++i)
        sum += row[i] * coefficients[i];
    return sum;
}

namespace {

double product_sum(std::span<const double> row, std::span<const double> coefficients, std::size_t first,
                   std::size_t end) {
    // Sums columns [first, end) after clamping end to both lengths; an empty range gives -0.0.
    end = std::min({end, row.size(), coefficients.size()});
    double sum = -0.0;
    for (std::size_t i = first; i < end; ++i)
        sum += row[i] * coefficients[i];
    return sum;
}

double object_sum(const std::map<std::string, json::Value>& object) {
    double sum = -0.0;
    for (const auto& [key, value] : object)
        sum += value.as_number().f;
    return sum;
}

json::Value as_object(std::map<std::string, json::Value> members) {
    json::Value::Object object;
    object.reserve(members.size());
    for (auto& [key, value] : members)
        object.emplace_back(key, std::move(value));
    return json::Value(std::move(object));
}

} // namespace

std::size_t seasonal_component_contribution(std::map<std::string, json::Value>& components,
                                            const std::string& name, std::span<const double> row,
                                            std::span<const double> coefficients, std::size_t first,
                                            std::uint64_t order) {
    // A block of order n spans 2n columns from first, and the returned end is where the next block
    // starts. insert_or_assign replaces any earlier entry stored under the same name.
    const std::size_t end = saturating_add(first, saturating_twice(order));
    components.insert_or_assign(name, json::Value::f64(product_sum(row, coefficients, first, end)));
    return end;
}

json::Value decompose_piecewise_components(std::span<const double> row, std::span<const double> coefficients,
                                           std::size_t changepoints,
                                           const PiecewiseLinearSeasonalConfig& config) {
    const std::size_t p = piecewise_feature_count(config, changepoints);
    // Both spans must have exactly this config's feature count, so the column walk below stays
    // inside both.
    if (coefficients.size() != p || row.size() != p)
        raise_invalid_input(
            "piecewise seasonal component decomposition received mismatched feature dimensions");
    std::map<std::string, json::Value> out;
    // trend_linear covers the intercept, slope and every hinge, while changepoint_delta covers
    // only the hinges, so the hinge part is counted in both. With 25 changepoints these are
    // columns 0..26 and 2..26, and yearly starts at 27.
    out.insert_or_assign("trend_linear",
                         json::Value::f64(product_sum(row, coefficients, 0, changepoints + 2)));
    out.insert_or_assign("changepoint_delta",
                         json::Value::f64(product_sum(row, coefficients, 2, changepoints + 2)));
    std::size_t column = changepoints + 2;
    column = seasonal_component_contribution(out, "yearly", row, coefficients, column,
                                             config.yearly_fourier_order);
    column = seasonal_component_contribution(out, "weekly", row, coefficients, column,
                                             config.weekly_fourier_order);
    column =
        seasonal_component_contribution(out, "daily", row, coefficients, column, config.daily_fourier_order);
    for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
        column = seasonal_component_contribution(out, s.name, row, coefficients, column, s.fourier_order);

    std::map<std::string, json::Value> events, offsets, regressors;
    // Walks the event columns in the same sorted pair order the row builder used. Each pair adds
    // to its name's total and gets its own offset entry, e.g. "sale[-1]" or "sale[+0]"; offset 0
    // takes the plus sign.
    for (const auto& [name, k] : piecewise_event_pairs(config)) {
        const double contribution = row[column] * coefficients[column];
        ++column;
        const auto found = events.find(name);
        const double before = found == events.end() ? -0.0 : found->second.as_number().f;
        events.insert_or_assign(name, json::Value::f64(before + contribution));
        offsets.insert_or_assign(name + "[" + (k < 0 ? "-" : "+") + std::to_string(k < 0 ? -k : k) + "]",
                                 json::Value::f64(contribution));
    }
    for (const std::string& name : config.extra_regressors) {
        regressors.insert_or_assign(name, json::Value::f64(row[column] * coefficients[column]));
        ++column;
    }
    const double event_total = object_sum(events);
    const double regressor_total = object_sum(regressors);
    out.insert_or_assign("events", as_object(std::move(events)));
    out.insert_or_assign("event_window_offsets", as_object(std::move(offsets)));
    out.insert_or_assign("regressors", as_object(std::move(regressors)));

    double seasonal_total = -0.0;
    // Adds every remaining top-level number: yearly, weekly, daily and the custom seasonalities.
    // The nested objects are skipped both by key and by kind.
    for (const auto& [key, value] : out) {
        if (key == "events" || key == "regressors" || key == "trend_linear" || key == "changepoint_delta" ||
            key == "event_window_offsets" || value.kind() != json::Kind::Number)
            continue;
        seasonal_total += value.as_number().f;
    }
    out.insert_or_assign("seasonal_total", json::Value::f64(seasonal_total));
    out.insert_or_assign("event_total", json::Value::f64(event_total));
    out.insert_or_assign("regressor_total", json::Value::f64(regressor_total));
    // Everything but the trend terms; the returned object's keys come out ascending because they
    // come from a std::map.
    out.insert_or_assign("non_trend_total", json::Value::f64(seasonal_total + event_total + regressor_total));
    return as_object(std::move(out));
}

} // namespace zandrel::core
