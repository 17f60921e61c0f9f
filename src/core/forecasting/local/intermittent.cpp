/*
 * Forecasts non-negative intermittent demand as a flat line per series. The Croston, SBA and TSB
 * forecasters store one fitted level per series. The selector holds out the tail of each series,
 * scores a zero forecast and, when training demand exists, TSB, SBA, Croston and ADIDA. It keeps
 * the lowest loss and refits that method on the whole series. Both validate every target through
 * checked_series_targets, fit series on the worker pool via fit_series, and forecast through
 * forecast_levels, anchored at each series' last timestamp.
 */
#include "core/forecasting/local/intermittent.h"

#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"
#include "json/number_format.h"

#include <cmath>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

// The targets of every series in row order, keyed by series id (byte order). The ids view the frame's rows.
using SeriesTargets = std::map<std::string_view, std::vector<double>>;

// The checks every intermittent fit runs before any series is fitted, in order: a NaN target, an irregular
// frame, then row by row a target that is infinite or negative (negative zero passes).
SeriesTargets checked_series_targets(const ForecastFrame& frame, std::string_view model) {
    require_observed_targets(frame, model);
    require_regular(frame, model);
    // Every row is validated before any is grouped, so no series map is built from a frame that is
    // rejected later. Negative zero passes because -0.0 < 0.0 is false.
    for (std::size_t i = 0; i < frame.rows.size(); ++i) {
        check_interrupt_at_row(i);
        const double y = frame.rows[i].target;
        if (!std::isfinite(y))
            raise_invalid_input("intermittent demand target at row " + std::to_string(i) + " must be finite");
        if (y < 0.0)
            raise_invalid_input("intermittent demand target at row " + std::to_string(i) +
                                " must be non-negative");
    }
    // The keys view the frame's series ids, so the map is valid only while the frame lives.
    SeriesTargets out;
    auto current = out.end();
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastRow& row = frame.rows[k];
        // Rows of a series are usually neighbours: look the id up only when it changes.
        if (current == out.end() || current->first != row.series_id)
            current = out.try_emplace(row.series_id).first;
        // Interleaved rows still reach the right series, because try_emplace returns the existing
        // entry; values keep frame row order.
        current->second.push_back(row.target);
    }
    return out;
}

// The timestamp of each series' last row in frame order, for every series keyed in `fits`.
template <class Fit>
std::vector<SeriesAnchor> series_anchors(const ForecastFrame& frame, const std::map<std::string, Fit>& fits) {
    std::map<std::string_view, Timestamp> last;
    auto current = last.end();
    for (std::size_t k = 0; k < frame.rows.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastRow& row = frame.rows[k];
        if (current == last.end() || current->first != row.series_id)
            current = last.try_emplace(row.series_id).first;
        // Each row overwrites the entry, so the last row of a series in frame order wins, whatever
        // its timestamp.
        current->second = row.timestamp;
    }
    std::vector<SeriesAnchor> out;
    out.reserve(fits.size());
    // Map order puts anchors[i] on the i-th fit. Each anchor points at a key of fits, so fits must
    // outlive the anchors.
    for (const auto& [series_id, fit] : fits) {
        const auto it = last.find(series_id);
        if (it == last.end()) raise_invalid_input("fitted state has no rows for series " + series_id);
        out.push_back({&series_id, it->second});
    }
    return out;
}

// forecast_series of one stored value per series.
template <class Fit, class Level>
ForecastResult forecast_levels(const ForecastFrame& frame, const std::map<std::string, Fit>& fits,
                               std::uint64_t horizon, std::string_view model, Level&& level) {
    const std::vector<SeriesAnchor> anchors = series_anchors(frame, fits);
    std::vector<double> levels;
    levels.reserve(fits.size());
    // Levels follow the same map order as the anchors, so levels[i] belongs to anchors[i]. The
    // lambda ignores the step, which gives a flat forecast.
    for (const auto& [series_id, fit] : fits)
        levels.push_back(level(fit));
    return forecast_series(anchors, frame.frequency, horizon, model,
                           [&](std::size_t i, std::uint64_t) { return levels[i]; });
}

// The first value of a whole-series fit; NaN, infinite or negative levels are refused.
double fitted_level(IntermittentMethod method, std::span<const double> targets,
                    const IntermittentDemandConfig& config) {
    // A one-step run gives the fitted level.
    const double level = run_intermittent_method(method, targets, 1, config).front();
    if (!std::isfinite(level) || level < 0.0)
        raise_invalid_input("intermittent method " + std::string(intermittent_method_name(method)) +
                            " produced an invalid fitted level " + json::format_plain_f64(level));
    return level;
}

// Runs fit(targets) for every series on the worker pool, in series order as to which failure is reported.
template <class Fit, class F> std::map<std::string, Fit> fit_series(const SeriesTargets& series, F&& fit) {
    // Entries point into series in key order, and fits come back by index in that order.
    std::vector<const SeriesTargets::value_type*> entries;
    entries.reserve(series.size());
    for (const auto& entry : series)
        entries.push_back(&entry);
    std::vector<Fit> fits = run_in_order<Fit>(
        entries.size(), [&](std::size_t i) { return fit(std::span<const double>(entries[i]->second)); });
    std::map<std::string, Fit> out;
    // Keys arrive ascending, so the end hint places each one without a search.
    for (std::size_t i = 0; i < entries.size(); ++i)
        out.emplace_hint(out.end(), std::string(entries[i]->first), fits[i]);
    return out;
}

} // namespace

// ---- Croston, SBA and TSB

IntermittentForecaster IntermittentForecaster::croston(double alpha) {
    validate_smoothing_parameter("alpha", alpha);
    // Croston and SBA pass alpha into the beta slot as well; only TSB takes its own beta, and only
    // TSB reports it in metadata.
    return IntermittentForecaster(IntermittentMethod::Croston, alpha, alpha);
}

IntermittentForecaster IntermittentForecaster::sba(double alpha) {
    validate_smoothing_parameter("alpha", alpha);
    return IntermittentForecaster(IntermittentMethod::Sba, alpha, alpha);
}

IntermittentForecaster IntermittentForecaster::tsb(double alpha, double beta) {
    validate_smoothing_parameter("alpha", alpha);
    validate_smoothing_parameter("beta", beta);
    return IntermittentForecaster(IntermittentMethod::Tsb, alpha, beta);
}

void IntermittentForecaster::fit(const ForecastFrame& frame) {
    const SeriesTargets series = checked_series_targets(frame, model_name());
    // Apart from alpha and beta, the config keeps its default values.
    IntermittentDemandConfig config;
    config.alpha = alpha_;
    config.beta = beta_;
    const IntermittentMethod method = method_;
    std::map<std::string, double> levels = fit_series<double>(
        series, [&](std::span<const double> targets) { return fitted_level(method, targets, config); });
    // The state changes only after every series has fitted.
    fitted_ = IntermittentFit{copy_frame(frame), std::move(levels)};
}

ForecastResult IntermittentForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted_) raise_invalid_input(std::string(model_name()) + " forecaster must be fitted");
    return forecast_levels(fitted_->frame, fitted_->levels, horizon, model_name(),
                           [](double level) { return level; });
}

json::Value IntermittentForecaster::metadata() const {
    json::Value::Object members{
        {"model", std::string(model_name())},
        {"alpha", json::Value::f64(alpha_)},
        {"series_count", fitted_ ? json::Value::u64(fitted_->levels.size()) : json::Value(nullptr)},
    };
    if (method_ == IntermittentMethod::Tsb) members.emplace_back("beta", json::Value::f64(beta_));
    return json::Value::sorted(std::move(members));
}

// ---- the selector

IntermittentDemandForecaster IntermittentDemandForecaster::create(IntermittentDemandConfig config) {
    validate_smoothing_parameter("alpha", config.alpha);
    validate_smoothing_parameter("beta", config.beta);
    // A zero bucket size is refused here, before any fit.
    if (config.adida_bucket_size == 0)
        raise_invalid_input("intermittent demand ADIDA bucket_size must be positive");
    if (config.validation_window && *config.validation_window == 0)
        raise_invalid_input("intermittent demand validation_window must be positive");
    return IntermittentDemandForecaster(config);
}

IntermittentSelection select_intermittent_method(std::span<const double> targets, std::uint64_t window,
                                                 const IntermittentDemandConfig& config) {
    // Precondition: window < n, or first(n - window) is out of range; fit ensures it. Zeros are
    // counted over the whole series, holdout included.
    const std::size_t n = targets.size();
    std::size_t zeros = 0;
    for (const double y : targets)
        zeros += y == 0.0 ? 1 : 0;
    const std::span<const double> train = targets.first(n - window);
    const std::span<const double> holdout = targets.last(window);

    bool any_demand = false;
    for (const double y : train)
        any_demand = any_demand || y != 0.0;
    // Zero is always a candidate. The demand methods join only when training has a nonzero value,
    // and ADIDA only when training is at least one bucket long, e.g. 3 rows with bucket size 4
    // leaves it out.
    std::vector<IntermittentMethod> candidates{IntermittentMethod::Zero};
    if (any_demand) {
        candidates.insert(candidates.end(),
                          {IntermittentMethod::Tsb, IntermittentMethod::Sba, IntermittentMethod::Croston});
        if (train.size() >= config.adida_bucket_size) candidates.push_back(IntermittentMethod::Adida);
    }

    IntermittentMethod best = IntermittentMethod::Zero;
    double best_loss = 0.0;
    // have_best makes the first candidate, Zero, the starting best whatever its loss.
    bool have_best = false;
    for (const IntermittentMethod candidate : candidates) {
        // Each candidate is fitted on training values only and forecasts all window steps.
        const std::vector<double> forecast = run_intermittent_method(candidate, train, window, config);
        const double loss = intermittent_validation_loss(holdout, forecast, config.objective);
        if (!std::isfinite(loss))
            raise_invalid_input("intermittent demand method " +
                                std::string(intermittent_method_name(candidate)) +
                                " produced a non-finite validation loss");
        // Equal losses go to the smaller method code, whatever the evaluation order.
        if (!have_best || loss < best_loss || (loss == best_loss && candidate < best)) {
            best = candidate;
            best_loss = loss;
            have_best = true;
        }
    }
    IntermittentSelection out;
    // The chosen method is refitted on the whole series, while the reported loss is still the
    // holdout one.
    out.level = fitted_level(best, targets, config);
    out.validation_loss = best_loss;
    // n is at least 2 on the fit path, so the division is defined.
    out.zero_fraction = static_cast<double>(zeros) / static_cast<double>(n);
    out.method = best;
    return out;
}

void IntermittentDemandForecaster::fit(const ForecastFrame& frame) {
    const SeriesTargets series = checked_series_targets(frame, kind_name());
    if (series.empty()) raise_invalid_input("intermittent demand selection requires at least one series");
    std::size_t shortest = series.begin()->second.size();
    for (const auto& [series_id, targets] : series)
        shortest = std::min(shortest, targets.size());
    // The window is at least 1 and must leave a training row, so a one-row series cannot be
    // scored.
    if (shortest < 2)
        raise_invalid_input("intermittent demand selection requires at least two rows per series for a real "
                            "holdout");
    std::uint64_t window = 0;
    if (config_.validation_window) {
        window = *config_.validation_window;
        // Checking against the shortest history keeps at least one training row in every series.
        if (window >= shortest)
            raise_invalid_input("intermittent demand validation_window must be smaller than every series "
                                "history; minimum history is " +
                                std::to_string(shortest) + ", got " + std::to_string(window));
    } else {
        // Default window: shortest 4 gives 1, 12 gives 12 / 5 = 2, and 100 gives 20, capped to 8.
        window = shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
    }
    const IntermittentDemandConfig& config = config_;
    std::map<std::string, IntermittentSelection> selections =
        fit_series<IntermittentSelection>(series, [&](std::span<const double> targets) {
            return select_intermittent_method(targets, window, config);
        });
    fitted_ = IntermittentSelectorFit{copy_frame(frame), std::move(selections)};
    // The window used is stored beside the state, and metadata reports it only once fitted.
    validation_window_used_ = window;
}

ForecastResult IntermittentDemandForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted_) raise_invalid_input("intermittent demand forecaster must be fitted");
    return forecast_levels(fitted_->frame, fitted_->selections, horizon, kind_name(),
                           [](const IntermittentSelection& s) { return s.level; });
}

json::Value IntermittentDemandForecaster::metadata() const {
    // Until fit, series is null; once fitted, its rows follow series id byte order.
    json::Value series(nullptr);
    if (fitted_) {
        json::Value::Array rows;
        rows.reserve(fitted_->selections.size());
        for (const auto& [series_id, s] : fitted_->selections)
            rows.push_back(json::Value::sorted({
                {"level", json::Value::f64(s.level)},
                {"method", std::string(intermittent_method_name(s.method))},
                {"series_id", series_id},
                {"validation_loss", json::Value::f64(s.validation_loss)},
                {"zero_fraction", json::Value::f64(s.zero_fraction)},
            }));
        series = json::Value(std::move(rows));
    }
    return json::Value::sorted({
        {"adida_bucket_size", json::Value::u64(config_.adida_bucket_size)},
        {"alpha", json::Value::f64(config_.alpha)},
        {"beta", json::Value::f64(config_.beta)},
        {"model", std::string(kind_name())},
        {"objective", std::string(forecast_objective_name(config_.objective))},
        {"validation_window", fitted_ ? json::Value::u64(validation_window_used_) : json::Value(nullptr)},
        {"series", std::move(series)},
    });
}

} // namespace zandrel::core
