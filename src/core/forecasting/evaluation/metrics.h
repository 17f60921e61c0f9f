// Accuracy of point forecasts against actuals, the average over backtest folds, and the competition and
// hierarchy scores (sMAPE, MASE, RMSSE, WRMSSE, OWA) computed from plain value lists.
#pragma once

#include "core/forecasting/evaluation/splitter.h"
#include "core/forecasting/frame/result.h"

#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::core {

struct ForecastMetricSet {
    double mae = 0.0;
    double rmse = 0.0;
    double normalized_rmse = 0.0;
    double wape = 0.0;
    double smape = 0.0;
    double bias = 0.0;
    std::optional<double> mase;
};

// Matches every actual to the prediction with its (series, timestamp, horizon) and scores them; MASE only
// with a seasonality, scaled by the seasonal differences of the training actuals pooled over all series.
ForecastMetricSet evaluate_forecast_metrics(const ForecastResult& forecast,
                                            const std::vector<ForecastActual>& actuals,
                                            const std::vector<ForecastActual>& training_actuals,
                                            std::optional<std::uint64_t> mase_seasonality);

// One fold of a backtest and the whole backtest.
struct BacktestFoldResult {
    ForecastFold fold;
    ForecastMetricSet metrics;
    std::vector<ForecastPrediction> predictions;
};
struct BacktestResult {
    std::vector<BacktestFoldResult> folds;
    std::optional<ForecastMetricSet> metrics;
};

// The fold metrics averaged in fold order; MASE over the folds that have one. None without folds.
std::optional<ForecastMetricSet> aggregate_fold_metrics(const std::vector<BacktestFoldResult>& folds);

struct CompetitionMetrics {
    double smape = 0.0;
    double mase = 0.0;
    std::optional<double> smape_ratio_to_baseline;
    std::optional<double> mase_ratio_to_baseline;
    std::optional<double> owa;
};

struct CompetitionBaselines {
    double smape = 0.0;
    double mase = 0.0;
};

// Mean absolute seasonal difference pooled over the training series longer than the seasonality.
double competition_mase_scale(const std::vector<std::vector<double>>& training_series,
                              std::uint64_t seasonality);
CompetitionMetrics competition_forecast_metrics(const std::vector<std::vector<double>>& training_series,
                                                const std::vector<double>& actuals,
                                                const std::vector<double>& forecasts,
                                                std::uint64_t seasonality,
                                                std::optional<CompetitionBaselines> baselines);

// Mean squared seasonal difference of a training history (no square root).
double rmsse_scale(const std::vector<double>& train, std::uint64_t seasonal_period);

struct WrmsseSeries {
    std::string series_id;
    std::vector<double> train;
    std::vector<double> actual;
    std::vector<double> forecast;
    double weight = 0.0;
};
struct WrmsseSeriesScore {
    std::string series_id;
    double weight = 0.0;
    double normalized_weight = 0.0;
    double scale = 0.0;
    double rmsse = 0.0;
    double contribution = 0.0;
};
struct WrmsseResult {
    std::vector<WrmsseSeriesScore> series;
    double wrmsse = 0.0;
};
WrmsseResult wrmsse(const std::vector<WrmsseSeries>& series, std::uint64_t seasonal_period);

struct LevelWrmsse {
    std::string level;
    double level_weight = 0.0;
    double wrmsse = 0.0;
    double contribution = 0.0;
};
struct LevelWrmsseResult {
    std::vector<LevelWrmsse> levels;
    double wrmsse = 0.0;
};
LevelWrmsseResult
aggregate_equal_level_wrmsse(const std::vector<std::pair<std::string, double>>& level_scores);

// max(raw, 0) per listed id (0 when absent; a later raw pair wins); all 1.0 when they sum to 0 or less.
std::map<std::string, double>
ordered_nonnegative_weights(const std::vector<std::string>& ids,
                            const std::vector<std::pair<std::string, double>>& raw);

// Compact JSON texts: records in field order, the WRMSSE results as value trees (keys sorted).
std::string forecast_metric_set_json(const ForecastMetricSet& metrics);
std::string backtest_fold_result_json(const BacktestFoldResult& fold);
std::string backtest_result_json(const BacktestResult& result);
std::string competition_metrics_json(const CompetitionMetrics& metrics);
std::string wrmsse_json(const WrmsseResult& result);
std::string level_wrmsse_json(const LevelWrmsseResult& result);

const json::RecordDesc& json_record(const ForecastMetricSet*);
const json::RecordDesc& json_record(const BacktestFoldResult*);
const json::RecordDesc& json_record(const BacktestResult*);
const json::RecordDesc& json_record(const CompetitionMetrics*);

} // namespace zandrel::core
