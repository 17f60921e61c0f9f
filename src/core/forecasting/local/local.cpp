/*
 * Fits and forecasts the per-series baseline models: naive, seasonal naive, window average and
 * seasonal window average. Each fit turns the frame into a FittedLocalState holding the rows
 * grouped by series and, per series, the timestamp of its last row in the complete input frame.
 * Each predict goes through forecast_each_series, which checks the horizon and the state, picks an
 * anchor per series and hands a per-step mean over that series' history to forecast_series. Naive
 * and window average fit only observed rows and anchor on the input frame; the seasonal models
 * keep the whole frame and anchor on the last history row.
 */
#include "core/forecasting/local/local.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/local/local_steps.h"

#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

// Where a series' forecast is stamped from.
enum class Anchor { InputFrame, LastHistoryRow };

// Always throws, so callers need no return path after it.
[[noreturn]] void too_short(const std::string& series_id, std::size_t rows, std::string_view kind,
                            std::uint64_t required, std::string_view requirement) {
    raise_invalid_input("series " + series_id + " has " + std::to_string(rows) + " rows; " +
                        std::string(kind) + " requires at least " + std::to_string(required) + " rows for " +
                        std::string(requirement));
}

// Series are checked in map order, so the first series that is too short is the one reported.
void require_history(const FittedLocalState& state, std::string_view kind, std::uint64_t required,
                     std::string_view requirement) {
    for (const auto& [series_id, history] : state.history_by_series)
        if (history.size() < required) too_short(series_id, history.size(), kind, required, requirement);
}

// The frame reduced to its observed rows, anchored on the complete frame.
FittedLocalState observed_state(const ForecastFrame& frame, std::string_view kind) {
    // History holds only what observed_target_frame returns, while anchors come from the complete
    // frame, so a series whose trailing targets are missing is still stamped from its last input
    // row.
    return FittedLocalState::build(frame.observed_target_frame(kind), frame);
}

// The finite, regular frame as it is, with at least `required` rows per series.
FittedLocalState complete_state(const ForecastFrame& frame, std::string_view kind, std::uint64_t required,
                                std::string_view requirement) {
    // The seasonal means pick rows by their offset from the end of the history, so here the
    // history is the whole frame and not only its observed rows.
    require_observed_targets(frame, kind);
    require_regular(frame, kind);
    FittedLocalState state = FittedLocalState::build(copy_frame(frame), frame);
    require_history(state, kind, required, requirement);
    return state;
}

struct SeriesPlan {
    const std::vector<ForecastRow>* history;
    Timestamp anchor;
};

// The shared predict: horizon, fitted state, then mean(history, h) for every series. A state read from a file
// is checked here, so that every index the means use exists.
template <class Mean>
ForecastResult forecast_each_series(const Forecaster& model, const std::optional<FittedLocalState>& fitted,
                                    std::uint64_t horizon, Anchor anchor, std::uint64_t required,
                                    std::string_view requirement, Mean&& mean) {
    // The horizon is checked before the fitted state, so a zero horizon is reported even on an
    // unfitted model.
    if (horizon == 0) raise_invalid_input("forecast horizon must be positive");
    if (!fitted) raise_invalid_input("forecaster must be fitted before predict");
    const std::string_view kind = model.kind_name();
    std::vector<SeriesAnchor> series;
    std::vector<const std::vector<ForecastRow>*> histories;
    for (const auto& [series_id, history] : fitted->history_by_series) {
        // An empty history is reported on its own before the length check, and a state that passes
        // both lets every mean read y.back() and its last `required` rows.
        if (history.empty()) raise_invalid_input("fitted state has no history rows for series " + series_id);
        if (history.size() < required) too_short(series_id, history.size(), kind, required, requirement);
        // The default anchor is the last history row; with InputFrame it is replaced by the stored
        // anchor, and a series without one raises.
        Timestamp at = history.back().timestamp;
        if (anchor == Anchor::InputFrame) {
            auto it = fitted->anchor_timestamp_by_series.find(series_id);
            if (it == fitted->anchor_timestamp_by_series.end())
                raise_invalid_input("fitted state has no anchor timestamp for series " + series_id);
            at = it->second;
        }
        // Both vectors are filled in the same loop, so index i in the lambda below refers to the
        // same series as entry i of `series`.
        series.push_back({&series_id, at});
        histories.push_back(&history);
    }
    return forecast_series(series, fitted->frame.frequency, horizon, kind,
                           [&](std::size_t i, std::uint64_t h) { return mean(*histories[i], h); });
}

json::Value metadata_with(std::string_view kind, json::Value::Object settings) {
    // The model name is added last and the settings are then sorted, so the key order in the
    // output does not depend on the order in which they were added.
    settings.emplace_back("model", std::string(kind));
    return json::Value::sorted(std::move(settings));
}

} // namespace

FittedLocalState FittedLocalState::build(ForecastFrame frame, const ForecastFrame& complete) {
    FittedLocalState state;
    state.history_by_series = group_rows_by_series(frame.rows);
    // insert_or_assign lets later rows overwrite earlier ones, so each anchor is the timestamp of
    // the series' last row in the complete frame's row order, not necessarily its largest
    // timestamp.
    for (std::size_t k = 0; k < complete.rows.size(); ++k) {
        // Checked once per row so that fitting a long frame can be interrupted.
        check_interrupt_at_row(k);
        state.anchor_timestamp_by_series.insert_or_assign(complete.rows[k].series_id, complete.rows[k].timestamp);
    }
    state.frame = std::move(frame);
    return state;
}

// ---- naive

void NaiveForecaster::fit(const ForecastFrame& frame) {
    fitted = observed_state(frame, kind_name());
}

ForecastResult NaiveForecaster::predict(std::uint64_t horizon) const {
    // The step is ignored, so every step repeats the last observed target; one row is enough.
    return forecast_each_series(
        *this, fitted, horizon, Anchor::InputFrame, 1, "the last observed value",
        [](const std::vector<ForecastRow>& y, std::uint64_t) { return y.back().target; });
}

json::Value NaiveForecaster::metadata() const {
    return metadata_with(kind_name(), {});
}

// ---- seasonal naive

SeasonalNaiveForecaster SeasonalNaiveForecaster::create(std::uint64_t season_length) {
    if (season_length == 0) raise_invalid_input("season_length must be positive");
    SeasonalNaiveForecaster model;
    model.season_length = season_length;
    return model;
}

void SeasonalNaiveForecaster::fit(const ForecastFrame& frame) {
    fitted = complete_state(frame, kind_name(), season_length, "one complete requested season");
}

ForecastResult SeasonalNaiveForecaster::predict(std::uint64_t horizon) const {
    const std::uint64_t s = season_length;
    // Checked again here so that the modulo below never divides by zero.
    if (s == 0) raise_invalid_input("season_length must be positive");
    return forecast_each_series(*this, fitted, horizon, Anchor::LastHistoryRow, s,
                                "one complete requested season",
                                [s](const std::vector<ForecastRow>& y, std::uint64_t h) {
                                    // Repeats the final season: with s = 4 and 10 rows, h = 1
                                    // reads y[6], h = 4 reads y[9] and h = 5 reads y[6] again.
                                    return y[y.size() - s + (h - 1) % s].target;
                                });
}

json::Value SeasonalNaiveForecaster::metadata() const {
    return metadata_with(kind_name(), {{"season_length", json::Value::u64(season_length)}});
}

// ---- window average

WindowAverageForecaster WindowAverageForecaster::create(std::uint64_t window_size) {
    if (window_size == 0) raise_invalid_input("window_size must be positive");
    WindowAverageForecaster model;
    model.window_size = window_size;
    return model;
}

void WindowAverageForecaster::fit(const ForecastFrame& frame) {
    FittedLocalState state = observed_state(frame, kind_name());
    // The window is counted in observed rows, since missing targets were already dropped.
    require_history(state, kind_name(), window_size, "the requested averaging window");
    fitted = std::move(state);
}

ForecastResult WindowAverageForecaster::predict(std::uint64_t horizon) const {
    const std::uint64_t w = window_size;
    if (w == 0) raise_invalid_input("window_size must be positive");
    return forecast_each_series(*this, fitted, horizon, Anchor::InputFrame, w,
                                "the requested averaging window",
                                [w](const std::vector<ForecastRow>& y, std::uint64_t) {
                                    double sum = 0.0;
                                    // Reads the last w rows; the length check in
                                    // forecast_each_series guarantees that there are at least w of
                                    // them.
                                    for (std::size_t i = y.size() - w; i < y.size(); ++i)
                                        sum += y[i].target;
                                    return sum / static_cast<double>(w);
                                });
}

json::Value WindowAverageForecaster::metadata() const {
    return metadata_with(kind_name(), {{"window_size", json::Value::u64(window_size)}});
}

// ---- seasonal window average

namespace {

std::uint64_t seasonal_window_requirement(std::uint64_t season_length, std::uint64_t window_count) {
    // Rejects a product that would wrap, by comparing season_length with max / window_count; the
    // zero test avoids dividing by zero.
    if (window_count != 0 && season_length > std::numeric_limits<std::uint64_t>::max() / window_count)
        raise_invalid_input("seasonal window history requirement overflowed usize");
    return season_length * window_count;
}

} // namespace

SeasonalWindowAverageForecaster SeasonalWindowAverageForecaster::create(std::uint64_t season_length,
                                                                        std::uint64_t window_count) {
    if (season_length == 0) raise_invalid_input("season_length must be positive");
    if (window_count == 0) raise_invalid_input("seasonal window_count must be positive");
    SeasonalWindowAverageForecaster model;
    model.season_length = season_length;
    model.window_count = window_count;
    return model;
}

void SeasonalWindowAverageForecaster::fit(const ForecastFrame& frame) {
    require_observed_targets(frame, kind_name());
    require_regular(frame, kind_name());
    FittedLocalState state = FittedLocalState::build(copy_frame(frame), frame);
    const std::uint64_t required = seasonal_window_requirement(season_length, window_count);
    require_history(state, kind_name(), required, "the requested number of complete seasonal windows");
    fitted = std::move(state);
}

ForecastResult SeasonalWindowAverageForecaster::predict(std::uint64_t horizon) const {
    const std::uint64_t s = season_length, count = window_count;
    // Both values are checked again here, so the modulo and the division never see zero.
    if (s == 0 || count == 0) raise_invalid_input("season_length and window_count must be positive");
    const std::uint64_t required = seasonal_window_requirement(s, count);
    return forecast_each_series(*this, fitted, horizon, Anchor::LastHistoryRow, required,
                                "the requested number of complete seasonal windows",
                                [s, count](const std::vector<ForecastRow>& y, std::uint64_t h) {
                                    // position is where step h would fall past the end; stepping
                                    // back s * o for o = 1..count reads the same phase of each of
                                    // the last count seasons. With s = 3, count = 2, 7 rows and h
                                    // = 4, position is 7 and rows 4 and 1 are averaged.
                                    const std::size_t position = y.size() + (h - 1) % s;
                                    double sum = 0.0;
                                    // The lowest index, size - s * count, is at least zero because
                                    // the history holds s * count rows, and the highest, size - 1,
                                    // is in range.
                                    for (std::uint64_t o = 1; o <= count; ++o)
                                        sum += y[position - s * o].target;
                                    return sum / static_cast<double>(count);
                                });
}

// Both settings are written so that the metadata records how the forecaster was built.
json::Value SeasonalWindowAverageForecaster::metadata() const {
    return metadata_with(kind_name(), {{"season_length", json::Value::u64(season_length)},
                                       {"window_count", json::Value::u64(window_count)}});
}

} // namespace zandrel::core
