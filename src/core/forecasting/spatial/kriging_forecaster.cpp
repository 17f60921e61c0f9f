/*
 * Forecasts each located series from the last values of the other series. fit requires observed
 * targets and one shared cutoff timestamp, and stores each series' last target. predict kriges
 * those values with each series held out in turn, then repeats that estimate for every step.
 * create comes first and predict before fit is refused. The cutoff check, observation builder and
 * JSON helpers are shared with the spatial piecewise forecaster.
 */
#include "core/forecasting/spatial/kriging_forecaster.h"

#include "accelerator/backend.h"
#include "base/allocation.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"
#include "core/utilities/kriging_validation.h"
#include "json/record.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace zandrel::core {
namespace {

// Each byte goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The largest step count a forecast timestamp can be formed for.
constexpr std::uint64_t kMaxForecastSteps = 2147483647;

} // namespace

void require_common_cutoff(const ForecastFrame& frame, std::string_view model) {
    // insert_or_assign overwrites in row order, so each series' end is the timestamp of its last
    // row in the frame. The keys view the frame's own ids and stay valid while the frame does.
    std::unordered_map<std::string_view, Timestamp> end_by_series;
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        end_by_series.insert_or_assign(frame.rows[k].series_id, frame.rows[k].timestamp);
    }
    const std::vector<std::string> ids = frame.series_ids();
    if (ids.empty()) return;
    // The first id's end is the reference; any series ending earlier or later than it is refused.
    const Timestamp expected = end_by_series.at(ids.front());
    for (const std::string& id : ids) {
        const Timestamp end = end_by_series.at(id);
        if (end != expected)
            raise_invalid_input(std::string(model) + " requires a common panel cutoff timestamp; series " +
                                id + " ends at " + timestamp_display_text(end) + ", expected " +
                                timestamp_display_text(expected));
    }
}

// values is ordered by id, so observation k belongs to the k-th id.
std::vector<KrigingObservation> kriging_observations(const std::map<std::string, double>& values,
                                                     const SeriesCoordinates& coordinates) {
    std::vector<KrigingObservation> out;
    out.reserve(values.size());
    for (const auto& [id, value] : values) {
        const auto point = coordinates.find(id);
        if (point == coordinates.end()) raise_invalid_input("missing kriging coordinate for series " + id);
        out.push_back({point->second.x, point->second.y, value});
    }
    return out;
}

json::Value kriging_backend_value(const KrigingBackend& backend) {
    return json::to_value(
        accelerator::BackendSelection{backend.requested, backend.selected, backend.available});
}

json::Value::Object kriging_settings_members(const KrigingConfig& config) {
    return {
        {"range", json::Value::f64(config.range)},
        {"nugget", json::Value::f64(config.nugget)},
        {"sill", json::Value::f64(config.sill)},
        {"variogram_model", json::Value(lower_ascii(display_variogram_model(config.variogram_model)))},
        {"drift", json::Value(lower_ascii(display_kriging_drift(config.drift)))},
        {"anisotropy_angle_degrees", json::Value::f64(config.anisotropy_angle_degrees)},
        {"anisotropy_scaling", json::Value::f64(config.anisotropy_scaling)},
        {"max_neighbors", optional_u64_value(config.max_neighbors)},
        {"min_neighbors", json::Value::u64(config.min_neighbors)},
        {"max_distance", optional_f64_value(config.max_distance)},
    };
}

// The config is validated and the backend chosen before the coordinates are checked; coordinates
// are moved into the model only after every one is found finite.
KrigingForecaster KrigingForecaster::create(KrigingConfig config, SeriesCoordinates coordinates,
                                            const std::optional<std::string>& backend_name) {
    KrigingForecaster model;
    model.config = KrigingConfig::validate(config);
    model.backend = select_kriging_backend(backend_name);
    if (coordinates.empty()) raise_invalid_input("kriging coordinates must not be empty");
    for (const auto& [id, point] : coordinates)
        if (!std::isfinite(point.x) || !std::isfinite(point.y))
            raise_invalid_input("kriging coordinate for series " + id + " must be finite");
    model.coordinates = std::move(coordinates);
    return model;
}

// Every check and the new state work on locals. The members are assigned only after the loop, so
// an exception leaves an earlier fit in place.
void KrigingForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kKrigingModelName);
    require_common_cutoff(frame, kKrigingModelName);
    FittedLocalState state = FittedLocalState::build(copy_frame(frame), frame);
    std::map<std::string, double> last_values;
    for (const auto& [id, history] : state.history_by_series) {
        if (!coordinates.contains(id)) raise_invalid_input("missing kriging coordinate for series " + id);
        if (history.empty()) raise_invalid_input("empty series history");
        last_values.emplace_hint(last_values.end(), id, history.back().target);
    }
    fitted = std::move(state);
    last_value_by_series = std::move(last_values);
}

ForecastResult KrigingForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    // Refused here as a step count no timestamp can be formed for, before anything is sized by it.
    if (horizon > kMaxForecastSteps) raise_invalid_input("forecast horizon is too large");
    // The observations and the series list below are both built from last_value_by_series in id
    // order, so estimates[i] is the held-out estimate of series i.
    const std::vector<KrigingObservation> observations =
        kriging_observations(last_value_by_series, coordinates);
    const std::vector<KrigingPrediction> estimates =
        ordinary_kriging_leave_one_out(observations, config, backend);

    std::vector<SeriesAnchor> series;
    series.reserve(last_value_by_series.size());
    for (const auto& [id, value] : last_value_by_series) {
        const auto history = fitted->history_by_series.find(id);
        if (history == fitted->history_by_series.end() || history->second.empty())
            raise_invalid_input("empty series history");
        series.push_back({&id, history->second.back().timestamp});
    }
    // The product series × horizon is checked for overflow and for an allocatable prediction count
    // before forecast_series sizes anything. E.g. 3 series at horizon 10⁹ ask for 3·10⁹
    // predictions, and either failure becomes invalid input naming both numbers.
    try {
        unsigned long long total = 0;
        if (__builtin_mul_overflow(static_cast<unsigned long long>(series.size()), horizon, &total))
            throw AllocationError("the step count overflows");
        checked_allocation_count<ForecastPrediction>(total);
    } catch (const AllocationError&) {
        raise_invalid_input("cannot hold " + std::to_string(horizon) + " forecast steps for " +
                            std::to_string(series.size()) + " series");
    }
    // The step argument is ignored, so every step carries the same estimate.
    return forecast_series(series, fitted->frame.frequency, horizon, kKrigingModelName,
                           [&](std::size_t i, std::uint64_t) { return estimates[i].estimate; });
}

json::Value KrigingForecaster::metadata() const {
    // The shared settings come first, then the model fields; sorting the object fixes the key
    // order.
    json::Value::Object members = kriging_settings_members(config);
    members.emplace_back("model", std::string(kKrigingModelName));
    members.emplace_back("series_count", json::Value::u64(coordinates.size()));
    members.emplace_back("target_policy", "leave_one_series_out");
    members.emplace_back("backend", kriging_backend_value(backend));
    return json::Value::sorted(std::move(members));
}

} // namespace zandrel::core
