// The steps the per-series statistical forecasters share: the input checks of a fit, the fan-out of one
// task per series, the holdout validation of the grid-searching models and the sequence scans that
// configuration checks run on sorted lists.
#pragma once

#include "base/allocation.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"
#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"
#include "core/forecasting/local/local_kernels.h"
#include "json/value.h"

#include <tbb/parallel_for.h>

#include <atomic>
#include <cmath>
#include <exception>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

using SeriesHistories = std::map<std::string, std::vector<ForecastRow>>;

// "{kind} requires observed finite targets; ..." at the first NaN target.
void require_observed_targets(const ForecastFrame& frame, std::string_view kind);
// "{kind} requires a regular ForecastFrame; ..." when the frame allows irregular spacing.
void require_regular(const ForecastFrame& frame, std::string_view kind);

// Both checks, then the rows grouped by series id.
SeriesHistories complete_histories(const ForecastFrame& frame, std::string_view kind);

// The targets of a series' rows, in row order.
std::vector<double> series_targets(std::span<const ForecastRow> rows);

// Runs fit(series_id, rows) for every series on the worker pool and keeps the results keyed by series id.
// Failures follow the pool's rule (base/parallel_tasks.h); nothing partial is returned.
template <class Fit, class F>
std::map<std::string, Fit> fit_each_series(const SeriesHistories& histories, F&& fit) {
    std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
    entries.reserve(histories.size());
    for (const auto& entry : histories)
        entries.push_back(&entry);
    std::vector<std::optional<Fit>> fits(entries.size());
    run_indexed_tasks(entries.size(), [&](std::size_t i) {
        fits[i].emplace(fit(entries[i]->first, std::span<const ForecastRow>(entries[i]->second)));
    });
    std::map<std::string, Fit> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        out.emplace_hint(out.end(), entries[i]->first, std::move(*fits[i]));
    return out;
}

// Runs task(i) for i = 0 .. count - 1 on the worker pool and returns the results in index order. Failures
// follow the pool's rule (base/parallel_tasks.h): a refusal of the data is reported for the lowest failing
// index, whatever the scheduling; anything else stops every task at once.
template <class T, class Task> std::vector<T> run_in_order(std::size_t count, Task&& task) {
    std::vector<std::optional<T>> results(count);
    run_indexed_tasks(count, [&](std::size_t i) { results[i].emplace(task(i)); });
    std::vector<T> out;
    out.reserve(count);
    for (std::optional<T>& result : results)
        out.push_back(std::move(*result));
    return out;
}

// One forecast series: its id and the timestamp its steps are stamped from.
struct SeriesAnchor {
    const std::string* series_id;
    Timestamp anchor;
};

// The shared predict collection: one task per series computing mean(i, h) for h = 1..horizon, stamped
// advance_timestamp(anchor, frequency, h); the lists are joined in series order and validated.
template <class Mean>
ForecastResult forecast_series(const std::vector<SeriesAnchor>& series, Frequency frequency,
                               std::uint64_t horizon, std::string_view model, Mean&& mean) {
    if (!series.empty() && horizon > std::numeric_limits<std::uint64_t>::max() / series.size())
        throw AllocationError("cannot allocate " + std::to_string(horizon) + " forecast steps for " +
                              std::to_string(series.size()) + " series");
    const std::size_t total = checked_allocation_count<ForecastPrediction>(horizon * series.size());
    std::vector<std::vector<ForecastPrediction>> per_series(series.size());
    tbb::parallel_for(std::size_t{0}, series.size(), [&](std::size_t i) {
        check_interrupt();
        std::vector<ForecastPrediction>& out = per_series[i];
        checked_reserve(out, horizon);
        for (std::uint64_t h = 1; h <= horizon; ++h) {
            if ((h & 0xffff) == 0) check_interrupt();
            out.push_back(
                forecast_step(*series[i].series_id, model, series[i].anchor, frequency, h, mean(i, h)));
        }
    });
    return ForecastResult::join(std::move(per_series), total);
}

// The timestamp a fitted series record forecasts from: its `anchor_timestamp`, else its `last_timestamp`.
template <class SeriesFit> Timestamp fit_anchor(const SeriesFit& fit) {
    if constexpr (requires { fit.anchor_timestamp; })
        return fit.anchor_timestamp;
    else
        return fit.last_timestamp;
}

// forecast_series over fitted series records, each anchored at fit_anchor(fit); mean(fit, h).
template <class SeriesFit, class Mean>
ForecastResult forecast_each_fit(const std::map<std::string, SeriesFit>& fits, Frequency frequency,
                                 std::uint64_t horizon, std::string_view model, Mean&& mean) {
    std::vector<SeriesAnchor> series;
    std::vector<const SeriesFit*> records;
    for (const auto& [series_id, fit] : fits) {
        series.push_back({&series_id, fit_anchor(fit)});
        records.push_back(&fit);
    }
    return forecast_series(series, frequency, horizon, model,
                           [&](std::size_t i, std::uint64_t h) { return mean(*records[i], h); });
}

// Metadata members that are null when absent.
json::Value optional_f64_value(const std::optional<double>& value);
json::Value optional_u64_value(const std::optional<std::uint64_t>& value);

// ---- holdout validation

// The held-out window for a shortest history g and a minimal history r: 0 when g = r, else
// min(g - r, g < 5 ? 1 : min(g / 5, 8)). "{kind} requires at least one series for validation" without
// series; "{kind} requires more than {r} rows per series for a real holdout; minimum history is {g}" for g <
// r.
std::uint64_t holdout_window(const SeriesHistories& histories, std::uint64_t required, std::string_view kind);

// sum / count: "{kind} validation produced no held-out forecasts" for no points, "{kind} validation MSE must
// be finite" for a non-finite mean.
double finish_holdout_mean(double sum, std::uint64_t count, std::string_view kind);
// "series {id} does not have enough rows for {kind} validation", "series {id} {kind} validation error must be
// finite".
[[noreturn]] void raise_short_holdout(const std::string& series_id, std::string_view kind);
[[noreturn]] void raise_nonfinite_holdout(const std::string& series_id, std::string_view kind);

// The squared errors of one series under one candidate, and how many points they cover.
struct HoldoutScore {
    double sum = 0.0;
    std::uint64_t count = 0;
};

// The mean squared error of every candidate, in candidate order. score(candidate, series_id, rows) scores one
// series; candidates and the series inside each run on the worker pool.
template <class Score>
std::vector<double> score_candidates(const SeriesHistories& histories, std::size_t candidate_count,
                                     std::string_view kind, Score&& score) {
    std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
    for (const auto& entry : histories)
        entries.push_back(&entry);
    std::vector<double> mse(candidate_count, 0.0);
    tbb::parallel_for(std::size_t{0}, candidate_count, [&](std::size_t c) {
        std::vector<HoldoutScore> parts(entries.size());
        tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
            check_interrupt();
            parts[i] = score(c, entries[i]->first, std::span<const ForecastRow>(entries[i]->second));
        });
        double sum = 0.0;
        std::uint64_t count = 0;
        for (const HoldoutScore& part : parts) {
            sum += part.sum;
            count += part.count;
        }
        mse[c] = finish_holdout_mean(sum, count, kind);
    });
    return mse;
}

// Scores one series: with window w > 0, fit(first n - w rows) then forecast(fit, h) for h = 1..w against
// the held-out targets; with w = 0, fit(all rows) and the in-sample residuals of rows 1..n-1.
// "series {id} {kind} validation error must be finite" for a non-finite sum.
template <class Fit, class Forecast>
HoldoutScore score_holdout_series(const std::string& series_id, std::span<const ForecastRow> rows,
                                  std::uint64_t window, std::string_view kind, Fit&& fit,
                                  Forecast&& forecast) {
    HoldoutScore out;
    if (window > 0) {
        if (rows.size() < window) raise_short_holdout(series_id, kind);
        const std::size_t train = rows.size() - window;
        const auto fitted = fit(rows.first(train));
        for (std::uint64_t h = 1; h <= window; ++h) {
            const double error = forecast(fitted, h) - rows[train + h - 1].target;
            out.sum += error * error;
        }
        out.count = window;
    } else {
        const auto fitted = fit(rows);
        for (std::size_t i = 1; i < fitted.residuals.size(); ++i)
            out.sum += fitted.residuals[i] * fitted.residuals[i];
        out.count = fitted.residuals.empty() ? 0 : fitted.residuals.size() - 1;
    }
    if (!std::isfinite(out.sum)) raise_nonfinite_holdout(series_id, kind);
    return out;
}

// ---- sequence scans

// Whether the name occurs (exact bytes).
bool find_name(std::span<const std::string> names, std::string_view name);
// Over sorted lists: whether two neighbours are equal, or closer than 1e-12 for floats.
bool has_adjacent_duplicate_names(std::span<const std::string> sorted_names);
bool has_adjacent_duplicate_timestamps(std::span<const Timestamp> sorted_timestamps);
bool has_adjacent_close_values(std::span<const double> sorted_values);

} // namespace zandrel::core
