// Training windows of the neural panel forecaster, and the small shared steps of its forecasts: the known
// future covariates, the covariate network's input row and the expansion of a median into quantiles.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/forecasting/frame/frame.h"
#include "neural/forecasting/panel_config.h"
#include "neural/forecasting/panel_features.h"

namespace zandrel::neural {

// Covariates every row of a series carries beside its own, hiding its own of the same name (a lane's
// generated ones), by series id: held once per series instead of once in every row.
using SeriesCovariates = std::map<std::string, core::CovariateMap>;

// Each series' rows in frame order, gathered in one pass: rows_for_series for every id without a scan of
// the whole frame per series.
using SeriesRowIndex = std::map<std::string, std::vector<const core::ForecastRow*>>;
SeriesRowIndex series_row_index(const core::ForecastFrame& frame);
// The rows of `id` in the index; none when it has none.
std::span<const core::ForecastRow* const> indexed_rows(const SeriesRowIndex& index, const std::string& id);

class NeuralPanelWindow;

// The training windows of a fit, flat: the rows of every series once (raw targets, future feature values and
// lagged regressor values), and each window as its series and first row, so overlapping windows share their
// rows and memory follows the rows of the frame, not rows times the window width. Row r holds its features
// at [r * feature_count, (r + 1) * feature_count) and its lagged values, one per lagged regressor in name
// order, at [r * lagged_lags.size(), ...). A window's n_lags + n_forecasts rows from first_row are rows of
// its series.
struct NeuralPanelWindows {
    struct Start {
        std::size_t series = 0; // into series_ids
        std::size_t first_row = 0;
    };
    std::uint64_t n_lags = 0;
    std::uint64_t n_forecasts = 0;
    std::size_t feature_count = 0;
    std::vector<std::uint64_t> lagged_lags; // by lagged regressor name
    std::vector<std::string> series_ids;    // one per run of rows
    std::vector<double> targets;
    std::vector<double> features;
    std::vector<double> lagged;
    std::vector<Start> starts;

    std::size_t size() const { return starts.size(); }
    bool empty() const { return starts.empty(); }
    NeuralPanelWindow operator[](std::size_t j) const;
};

// No rows yet, laid out for the configuration's windows and lagged regressors.
NeuralPanelWindows empty_windows(const NeuralPanelConfig& config, std::size_t feature_count);

// One window: n_lags history rows followed by n_forecasts forecast rows of one series, targets raw. A view
// into the windows it came from.
class NeuralPanelWindow {
public:
    NeuralPanelWindow(const NeuralPanelWindows& all, std::size_t j) : all_(&all), start_(&all.starts[j]) {}

    const std::string& series_id() const { return all_->series_ids[start_->series]; }
    std::uint64_t row_count() const { return all_->n_lags + all_->n_forecasts; }
    std::span<const double> lag_targets() const { return targets(0, all_->n_lags); }
    std::span<const double> future_targets() const { return targets(all_->n_lags, all_->n_forecasts); }
    // The feature values of row p of the window, p < row_count().
    std::span<const double> feature_row(std::uint64_t p) const {
        return {all_->features.data() + (start_->first_row + p) * all_->feature_count, all_->feature_count};
    }
    // The covariate network's input: per lagged regressor in name order, its values at the last `lags`
    // history rows.
    std::vector<double> lagged_input() const;

private:
    std::span<const double> targets(std::uint64_t from, std::uint64_t count) const {
        return {all_->targets.data() + start_->first_row + from, count};
    }

    const NeuralPanelWindows* all_;
    const NeuralPanelWindows::Start* start_;
};

inline NeuralPanelWindow NeuralPanelWindows::operator[](std::size_t j) const {
    return NeuralPanelWindow(*this, j);
}

struct NeuralPanelTrainingData {
    NeuralPanelWindows windows;
    std::vector<std::string> feature_names;
    std::vector<FutureFeatureSpec> feature_specs;
    std::vector<std::string> series_ids;
    std::map<std::string, std::vector<double>> target_tails;
};

// Validates a copy of the configuration, lays out the features and cuts every series into windows, reading
// each row's covariates with its series' shared ones first. A lagged regressor reaching further back than
// n_lags is refused before any window is built.
NeuralPanelTrainingData prepare_training_data(const core::ForecastFrame& frame,
                                              const NeuralPanelConfig& config,
                                              const SeriesCovariates* shared = nullptr);
std::vector<double> row_targets(std::span<const core::ForecastRow* const> rows);
std::vector<double> window_positions(std::uint64_t a, std::uint64_t b);

// (series id, timestamp) -> covariates; a later row with the same key replaces an earlier one.
using KnownFutureCovariates = std::map<std::pair<std::string, core::Timestamp>, core::CovariateMap>;
KnownFutureCovariates known_future_covariates(std::span<const core::ForecastRow> rows);
std::map<std::string, std::map<core::Timestamp, core::CovariateMap>>
known_future_index(const KnownFutureCovariates& known);

// The last min(lags, count) stored values of each lagged regressor, in name order, concatenated.
std::vector<double> lagged_covariate_input(const std::map<std::string, std::uint64_t>& lagged_regressors,
                                           const std::map<std::string, std::vector<double>>& stored);

// One value per level around the unscaled median m, never decreasing in level order.
std::vector<double> quantile_values(std::span<const double> levels, double median,
                                    std::span<const double> quantile_output_order,
                                    std::span<const double> quantile_residual_diffs, double scale);
std::size_t median_index(std::span<const double> levels);

} // namespace zandrel::neural
