// JSON shapes of folds, metric sets, backtest results and the competition scores; written only.
#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/evaluation/splitter.h"
#include "core/forecasting/frame/timestamp_json.h"

#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace zandrel::core {

// Describes ForecastFoldMetadata for the record writer. The unnamed pointer parameter only selects
// this overload, and the origin timestamp is written through TimestampCodec.
const json::RecordDesc& json_record(const ForecastFoldMetadata*) {
    using M = ForecastFoldMetadata;
    // As a function-local static, the descriptor is built once on first use, and C++ static
    // initialisation makes that first build thread-safe.
    static const json::RecordDesc desc =
        json::record("ForecastFoldMetadata")
            .field<&M::origin_timestamp, TimestampCodec>("origin_timestamp")
            .field<&M::train_size>("train_size")
            .field<&M::validation_size>("validation_size")
            .field<&M::train_timestamp_count>("train_timestamp_count")
            .field<&M::validation_timestamp_count>("validation_timestamp_count")
            .field<&M::series_count>("series_count");
    return desc;
}

// Fold fields are listed in output order. The four boundary timestamps use TimestampCodec, and
// metadata is written as a nested ForecastFoldMetadata record.
const json::RecordDesc& json_record(const ForecastFold*) {
    using F = ForecastFold;
    static const json::RecordDesc desc = json::record("ForecastFold")
                                             .field<&F::fold_id>("fold_id")
                                             .field<&F::train_indices>("train_indices")
                                             .field<&F::validation_indices>("validation_indices")
                                             .field<&F::train_start, TimestampCodec>("train_start")
                                             .field<&F::train_end, TimestampCodec>("train_end")
                                             .field<&F::validation_start, TimestampCodec>("validation_start")
                                             .field<&F::validation_end, TimestampCodec>("validation_end")
                                             .field<&F::horizon>("horizon")
                                             .field<&F::step>("step")
                                             .field<&F::metadata>("metadata");
    return desc;
}

// The metric fields are listed in output order, and mase is optional and marked OptNull, so an
// absent MASE appears as null.
const json::RecordDesc& json_record(const ForecastMetricSet*) {
    using M = ForecastMetricSet;
    static const json::RecordDesc desc = json::record("ForecastMetricSet")
                                             .field<&M::mae>("mae")
                                             .field<&M::rmse>("rmse")
                                             .field<&M::normalized_rmse>("normalized_rmse")
                                             .field<&M::wape>("wape")
                                             .field<&M::smape>("smape")
                                             .field<&M::bias>("bias")
                                             .field<&M::mase, json::OptNull>("mase");
    return desc;
}

// A fold result nests its fold and metric set records and then lists the fold's predictions.
const json::RecordDesc& json_record(const BacktestFoldResult*) {
    using B = BacktestFoldResult;
    static const json::RecordDesc desc = json::record("BacktestFoldResult")
                                             .field<&B::fold>("fold")
                                             .field<&B::metrics>("metrics")
                                             .field<&B::predictions>("predictions");
    return desc;
}

// metrics is optional because aggregate_fold_metrics gives nothing for zero folds, and it is then
// written as null.
const json::RecordDesc& json_record(const BacktestResult*) {
    using B = BacktestResult;
    static const json::RecordDesc desc =
        json::record("BacktestResult").field<&B::folds>("folds").field<&B::metrics, json::OptNull>("metrics");
    return desc;
}

// The ratios and OWA are set by competition_forecast_metrics only when baselines are passed, so
// without baselines all three appear as null.
const json::RecordDesc& json_record(const CompetitionMetrics*) {
    using C = CompetitionMetrics;
    static const json::RecordDesc desc =
        json::record("CompetitionMetrics")
            .field<&C::smape>("smape")
            .field<&C::mase>("mase")
            .field<&C::smape_ratio_to_baseline, json::OptNull>("smape_ratio_to_baseline")
            .field<&C::mase_ratio_to_baseline, json::OptNull>("mase_ratio_to_baseline")
            .field<&C::owa, json::OptNull>("owa");
    return desc;
}

// Each writer below serialises one value through the record descriptor above that matches its
// type, in compact layout.
std::string forecast_fold_json(const ForecastFold& fold) {
    return json::write_text(fold, json::Layout::Compact);
}
std::string forecast_fold_metadata_json(const ForecastFoldMetadata& metadata) {
    return json::write_text(metadata, json::Layout::Compact);
}
std::string forecast_metric_set_json(const ForecastMetricSet& metrics) {
    return json::write_text(metrics, json::Layout::Compact);
}
std::string backtest_fold_result_json(const BacktestFoldResult& fold) {
    return json::write_text(fold, json::Layout::Compact);
}
std::string backtest_result_json(const BacktestResult& result) {
    return json::write_text(result, json::Layout::Compact);
}
std::string competition_metrics_json(const CompetitionMetrics& metrics) {
    return json::write_text(metrics, json::Layout::Compact);
}

// WRMSSE is built as an explicit tree rather than through a descriptor. Each series becomes a
// sorted-key object in input order with its contribution, weights, RMSSE, scale and id, and the
// total sits beside the array.
std::string wrmsse_json(const WrmsseResult& result) {
    json::Value::Array series;
    series.reserve(result.series.size());
    for (const WrmsseSeriesScore& s : result.series)
        series.push_back(json::Value::sorted({{"contribution", json::Value::f64(s.contribution)},
                                              {"normalized_weight", json::Value::f64(s.normalized_weight)},
                                              {"rmsse", json::Value::f64(s.rmsse)},
                                              {"scale", json::Value::f64(s.scale)},
                                              {"series_id", json::Value(s.series_id)},
                                              {"weight", json::Value::f64(s.weight)}}));
    const json::Value tree = json::Value::sorted(
        {{"series", json::Value(std::move(series))}, {"wrmsse", json::Value::f64(result.wrmsse)}});
    // to_text writes the hand-built tree, whereas the writers above use write_text with a record
    // descriptor.
    return json::to_text(tree, json::Layout::Compact);
}

// Uses the same shape as wrmsse_json for hierarchy levels, with each level's name, equal weight,
// score and contribution, then the overall total.
std::string level_wrmsse_json(const LevelWrmsseResult& result) {
    json::Value::Array levels;
    levels.reserve(result.levels.size());
    for (const LevelWrmsse& l : result.levels)
        levels.push_back(json::Value::sorted({{"contribution", json::Value::f64(l.contribution)},
                                              {"level", json::Value(l.level)},
                                              {"level_weight", json::Value::f64(l.level_weight)},
                                              {"wrmsse", json::Value::f64(l.wrmsse)}}));
    const json::Value tree = json::Value::sorted(
        {{"levels", json::Value(std::move(levels))}, {"wrmsse", json::Value::f64(result.wrmsse)}});
    return json::to_text(tree, json::Layout::Compact);
}

} // namespace zandrel::core
