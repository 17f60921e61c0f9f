/*
 * Cuts a forecast frame into training windows stored flat, and holds the small steps forecasts
 * share. series_row_index groups row pointers by series in one pass. prepare_training_data
 * validates the configuration, records each series' target tail and calls append_series_windows,
 * which appends each row's target, future features and lagged covariate values once, plus one
 * Start per window. A NeuralPanelWindow keeps a pointer into starts, so appending more windows can
 * leave earlier views dangling. The remaining functions index known future covariates, build the
 * lagged covariate input row and spread a median into non-decreasing quantiles.
 */
#include "neural/forecasting/panel_windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

// Clamps to the largest uint64 on overflow, so a size built from huge counts reaches
// checked_allocation_count as the maximum instead of wrapping to a small value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

} // namespace

std::vector<double> row_targets(std::span<const core::ForecastRow* const> rows) {
    std::vector<double> out;
    out.reserve(rows.size());
    for (const core::ForecastRow* row : rows)
        out.push_back(row->target);
    return out;
}

// Positions a to b-1 as doubles: (3, 6) gives 3, 4, 5. An empty or reversed range gives none.
std::vector<double> window_positions(std::uint64_t a, std::uint64_t b) {
    std::vector<double> out;
    if (b <= a) return out;
    out.reserve(checked_allocation_count<double>(b - a));
    for (std::uint64_t i = a; i < b; ++i)
        out.push_back(static_cast<double>(i));
    return out;
}

// current caches the last entry, so a run of one series' rows costs one map lookup at its start. A
// series whose rows are not contiguous still collects them all in frame order, because try_emplace
// returns the existing entry. The pointers point into frame.rows, so the index is valid only while
// that vector is alive and unchanged.
SeriesRowIndex series_row_index(const core::ForecastFrame& frame) {
    SeriesRowIndex index;
    auto current = index.end();
    InterruptBudget budget;
    for (const core::ForecastRow& row : frame.rows) {
        budget.spend(16);
        if (current == index.end() || current->first != row.series_id)
            current = index.try_emplace(row.series_id).first;
        current->second.push_back(&row);
    }
    return index;
}

std::span<const core::ForecastRow* const> indexed_rows(const SeriesRowIndex& index, const std::string& id) {
    const auto it = index.find(id);
    if (it == index.end()) return {};
    return it->second;
}

// lagged_lags follows the iteration order of config.lagged_regressors, which append_series_windows
// also walks, so column k names the same regressor in both.
NeuralPanelWindows empty_windows(const NeuralPanelConfig& config, std::size_t feature_count) {
    NeuralPanelWindows out;
    out.n_lags = config.n_lags;
    out.n_forecasts = config.n_forecasts;
    out.feature_count = feature_count;
    for (const auto& [name, lags] : config.lagged_regressors)
        out.lagged_lags.push_back(lags);
    return out;
}

// end is one past the window's last history row. For regressor l it reads the lags[l] rows before
// end from column l of the row-major lagged buffer. For example, n_lags 4, first_row 10 and lags
// {2, 3} give rows 12 and 13 of column 0, then rows 11 to 13 of column 1. This relies on lags[l]
// <= n_lags, which prepare_training_data enforces.
std::vector<double> NeuralPanelWindow::lagged_input() const {
    const std::vector<std::uint64_t>& lags = all_->lagged_lags;
    std::vector<double> out;
    const std::size_t end = start_->first_row + all_->n_lags;
    for (std::size_t l = 0; l < lags.size(); ++l)
        for (std::size_t r = end - lags[l]; r < end; ++r)
            out.push_back(all_->lagged[r * lags.size() + l]);
    return out;
}

namespace {

[[noreturn]] void missing_lagged_covariate(const std::string& name, const core::ForecastRow& row) {
    throw invalid_argument("missing required covariate '" + name + "' for series " + row.series_id + " at " +
                           core::timestamp_display_text(row.timestamp));
}

// Appends one series' rows and its windows. Window by window, as a window at a time would be cut: first the
// lagged values of each regressor, then the feature rows, each row computed once, when the first window
// that holds it comes, so the first missing covariate is the one a window at a time would meet first.
void append_series_windows(NeuralPanelWindows& out, std::span<const FutureFeatureSpec> specs,
                           const NeuralPanelConfig& config, const std::string& id,
                           std::span<const core::ForecastRow* const> rows, const core::CovariateMap* shared) {
    const std::uint64_t n_lags = config.n_lags;
    const std::uint64_t width = n_lags + config.n_forecasts;
    const std::size_t f = out.feature_count;
    const std::size_t l = out.lagged_lags.size();
    // base is this series' first flat row index, since every earlier series appended all of its
    // rows.
    const std::size_t base = out.targets.size();
    const std::size_t n = rows.size();
    // Every buffer is sized once here for the whole series.
    checked_allocation_count<double>(saturating_add(base, n));
    out.targets.resize(base + n);
    for (std::size_t r = 0; r < n; ++r)
        out.targets[base + r] = rows[r]->target;
    // New rows start at 0. Lagged values are written only for rows some window uses as history, so
    // the last n_forecasts rows of a series keep 0 there, and lagged_input never reads them.
    out.features.resize(checked_allocation_count<double>(saturating_product(base + n, f)), 0.0);
    out.lagged.resize(checked_allocation_count<double>(saturating_product(base + n, l)), 0.0);
    out.series_ids.push_back(id);
    const std::size_t series = out.series_ids.size() - 1;

    std::vector<std::uint64_t> lagged_next(l, 0); // rows below these are already read
    std::uint64_t feature_next = 0;
    InterruptBudget budget; // one long series makes many windows
    for (std::uint64_t m = 0; m + width <= n; ++m) {
        std::size_t k = 0;
        for (const auto& [name, lags] : config.lagged_regressors) {
            // The loop starts at the later of the first row this window needs and the first row
            // not yet written, so each row is read once per regressor. For n_lags 5 and lags 3,
            // window 0 reads rows 2 to 4 and window 1 only row 5.
            for (std::uint64_t r = std::max(lagged_next[k], m + n_lags - lags); r < m + n_lags; ++r) {
                const double* v = RowCovariates(shared, &rows[r]->covariates).find(name);
                // A missing name throws, naming the regressor, series and row timestamp, and ends
                // the whole preparation.
                if (v == nullptr) missing_lagged_covariate(name, *rows[r]);
                out.lagged[(base + r) * l + k] = *v;
            }
            lagged_next[k] = std::max(lagged_next[k], m + n_lags);
            ++k;
        }
        // feature_next carries over between windows. Window 0 computes rows 0 to width-1, and each
        // later window computes only its one new last row, m + width - 1.
        for (; feature_next < m + width; ++feature_next) {
            budget.spend(64 * (f + 1));
            write_future_feature_row(std::span<double>(out.features).subspan((base + feature_next) * f, f),
                                     specs, *rows[feature_next], config.custom_seasonality_conditions,
                                     shared);
        }
        budget.spend(16 * (l + 1));
        // The first row is stored as a flat index, base + m, so a window needs no per-series
        // offset.
        out.starts.push_back({series, base + m});
    }
}

} // namespace

NeuralPanelTrainingData prepare_training_data(const core::ForecastFrame& frame,
                                              const NeuralPanelConfig& config,
                                              const SeriesCovariates* shared) {
    // Validation runs on a copy, leaving the caller's configuration as passed. Every later step
    // reads the copy.
    NeuralPanelConfig copy = config;
    copy.validate();
    const std::uint64_t n_lags = copy.n_lags;
    const std::uint64_t n_forecasts = copy.n_forecasts;
    // This check also keeps m + n_lags - lags in append_series_windows from going below zero in
    // unsigned arithmetic.
    for (const auto& [name, lags] : copy.lagged_regressors)
        if (lags > n_lags)
            throw invalid_argument("lagged regressor '" + name + "' needs " + std::to_string(lags) +
                                   " lags but n_lags is " + std::to_string(n_lags));

    NeuralPanelTrainingData data;
    data.feature_specs = layout_future_features(copy);
    data.feature_names = future_feature_names(data.feature_specs);
    data.series_ids = frame.series_ids();
    data.windows = empty_windows(copy, data.feature_specs.size());
    // Sized once for the whole frame: grown by doubling, a buffer can hold up to twice what it needs.
    NeuralPanelWindows& windows = data.windows;
    const std::size_t rows = frame.rows.size();
    checked_reserve(windows.targets, rows);
    checked_reserve(windows.features, saturating_product(rows, windows.feature_count));
    checked_reserve(windows.lagged, saturating_product(rows, windows.lagged_lags.size()));
    checked_reserve(windows.starts, rows);
    const SeriesRowIndex index = series_row_index(frame);
    // Saturating keeps an overflowing n_lags + n_forecasts from wrapping to a small width that
    // would accept short series.
    const std::uint64_t width = saturating_add(n_lags, n_forecasts);
    for (const std::string& id : data.series_ids) {
        check_interrupt();
        const std::span<const core::ForecastRow* const> rows = indexed_rows(index, id);
        const std::uint64_t n = rows.size();
        // A series shorter than one window fails the whole preparation instead of being skipped.
        if (n < width)
            throw invalid_argument("series '" + id + "' needs at least " + std::to_string(width) +
                                   " rows for n_lags=" + std::to_string(n_lags) +
                                   " and n_forecasts=" + std::to_string(n_forecasts));
        // The tail holds the last n_lags targets, or the last single target when n_lags is 0.
        const std::uint64_t tail = n_lags > 0 ? n_lags : 1;
        data.target_tails[id] = row_targets(rows.last(tail));
        // A series absent from shared reads only its own rows' covariates.
        const core::CovariateMap* series_shared = nullptr;
        if (shared != nullptr)
            if (const auto it = shared->find(id); it != shared->end()) series_shared = &it->second;
        append_series_windows(windows, data.feature_specs, copy, id, rows, series_shared);
    }
    return data;
}

KnownFutureCovariates known_future_covariates(std::span<const core::ForecastRow> rows) {
    KnownFutureCovariates out;
    InterruptBudget budget; // a keyed insertion and a covariate map copied per row
    for (const core::ForecastRow& row : rows) {
        // Charged per copied covariate, since each row copies its whole map. A later row with the
        // same key overwrites the earlier one.
        budget.spend(256 + 64 * row.covariates.size());
        out[{row.series_id, row.timestamp}] = row.covariates;
    }
    return out;
}

// Regroups by series, then by timestamp. Because both levels are ordered maps, timestamps come out
// sorted within each series.
std::map<std::string, std::map<core::Timestamp, core::CovariateMap>>
known_future_index(const KnownFutureCovariates& known) {
    std::map<std::string, std::map<core::Timestamp, core::CovariateMap>> out;
    InterruptBudget budget;
    for (const auto& [key, covariates] : known) {
        budget.spend(256 + 64 * covariates.size());
        out[key.first][key.second] = covariates;
    }
    return out;
}

// A regressor missing from stored is skipped with no placeholder, so the row gets shorter. For
// lags 3, stored {1, 2} contributes 1, 2, and stored {1, 2, 3, 4, 5} contributes 3, 4, 5.
std::vector<double> lagged_covariate_input(const std::map<std::string, std::uint64_t>& lagged_regressors,
                                           const std::map<std::string, std::vector<double>>& stored) {
    std::vector<double> row;
    for (const auto& [name, lags] : lagged_regressors) {
        const auto it = stored.find(name);
        if (it == stored.end()) continue;
        const std::vector<double>& values = it->second;
        const std::size_t keep = lags < values.size() ? static_cast<std::size_t>(lags) : values.size();
        row.insert(row.end(), values.end() - static_cast<std::ptrdiff_t>(keep), values.end());
    }
    return row;
}

// Each level resolves in turn. A level at 0.5 is the median. A level matching an entry of
// quantile_output_order within 1e-12 becomes the median plus that entry's residual difference
// times scale, if the difference exists and is finite. Otherwise it spreads by 0.1 * max(|median|,
// 1) per unit of distance from 0.5: median 20 with q 0.9 gives 20 + 0.1 * 20 * 0.4 = 20.8.
std::vector<double> quantile_values(std::span<const double> levels, double median,
                                    std::span<const double> quantile_output_order,
                                    std::span<const double> quantile_residual_diffs, double scale) {
    std::vector<double> out;
    out.reserve(levels.size());
    for (const double q : levels) {
        if (std::fabs(q - 0.5) < kEpsilon) {
            out.push_back(median);
            continue;
        }
        bool done = false;
        for (std::size_t i = 0; i < quantile_output_order.size(); ++i) {
            // Only the first matching entry is considered. If its difference is missing or not
            // finite, the level falls back to the spread without looking at later entries.
            if (!(std::fabs(quantile_output_order[i] - q) < 1e-12)) continue;
            if (i < quantile_residual_diffs.size() && std::isfinite(quantile_residual_diffs[i])) {
                out.push_back(median + quantile_residual_diffs[i] * scale);
                done = true;
            }
            break;
        }
        if (done) continue;
        const double d = std::fabs(median) > 1.0 ? std::fabs(median) : 1.0;
        if (q < 0.5)
            out.push_back(median - 0.1 * d * (0.5 - q));
        else
            out.push_back(median + 0.1 * d * (q - 0.5));
    }
    // Raises any value below its predecessor, so the output never decreases in the order the
    // levels are given. The levels themselves are not sorted.
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i] < out[i - 1]) out[i] = out[i - 1];
    return out;
}

// Returns the first level within kEpsilon of 0.5, and falls back to 0, the first level, when none
// is.
std::size_t median_index(std::span<const double> levels) {
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (std::fabs(levels[i] - 0.5) < kEpsilon) return i;
    return 0;
}

} // namespace zandrel::neural
