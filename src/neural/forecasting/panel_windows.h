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

// n_lags history rows followed by n_forecasts forecast rows of one series, targets raw.
struct NeuralPanelWindow {
    std::string series_id;
    std::vector<double> positions;
    std::vector<double> lag_targets;
    std::vector<double> future_targets;
    std::vector<std::vector<double>> feature_rows;
    std::map<std::string, std::vector<double>> lagged_covariates;
};

struct NeuralPanelTrainingData {
    std::vector<NeuralPanelWindow> windows;
    std::vector<std::string> feature_names;
    std::vector<FutureFeatureSpec> feature_specs;
    std::vector<std::string> series_ids;
    std::map<std::string, std::vector<double>> target_tails;
};

// Validates a copy of the configuration, lays out the features and cuts every series into windows. A lagged
// regressor reaching further back than n_lags is refused before any window is built.
NeuralPanelTrainingData prepare_training_data(const core::ForecastFrame& frame,
                                              const NeuralPanelConfig& config);
std::vector<double> collect_lagged_covariate(std::span<const core::ForecastRow* const> rows,
                                             const std::string& name);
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
