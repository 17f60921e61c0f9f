// ForecastResult: what every forecaster returns. Point predictions, optional intervals and optional detail
// rows, validated by its constructors: predictions are non-empty, sorted by key (series id, timestamp,
// horizon, model) and unique; every interval and detail belongs to a prediction.
#pragma once

#include "core/forecasting/frame/timestamp.h"

#include "json/fwd.h"
#include "json/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct ForecastPrediction {
    std::string series_id;
    Timestamp timestamp;
    std::uint64_t horizon = 0;
    std::string model;
    double mean = 0.0;
};

struct ForecastIntervalPrediction {
    std::string series_id;
    Timestamp timestamp;
    std::uint64_t horizon = 0;
    std::string model;
    double level = 0.0;
    double lower = 0.0;
    double upper = 0.0;
};

struct ForecastPredictionDetail {
    std::string series_id;
    Timestamp timestamp;
    std::uint64_t horizon = 0;
    std::string model;
    std::optional<double> base_mean;
    std::optional<double> spatial_correction;
    std::optional<double> kriging_variance;
    std::vector<std::string> selected_neighbors;
    std::optional<json::Value> component_decomposition;
    std::optional<json::Value> metadata;
};

class ForecastResult {
public:
    static ForecastResult create(std::vector<ForecastPrediction> predictions);
    // The per-series lists joined in list order (`total` predictions in all), then validated as by create.
    static ForecastResult join(std::vector<std::vector<ForecastPrediction>>&& parts, std::size_t total);
    static ForecastResult with_intervals(std::vector<ForecastPrediction> predictions,
                                         std::vector<ForecastIntervalPrediction> intervals);
    static ForecastResult with_details(std::vector<ForecastPrediction> predictions,
                                       std::vector<ForecastIntervalPrediction> intervals,
                                       std::vector<ForecastPredictionDetail> details);

    const std::vector<ForecastPrediction>& predictions() const noexcept { return predictions_; }
    const std::vector<ForecastIntervalPrediction>& intervals() const noexcept { return intervals_; }
    const std::vector<ForecastPredictionDetail>& details() const noexcept { return details_; }

    // The table: five base columns, a lower/upper pair per distinct interval level, the detail columns.
    std::vector<std::string> columns() const;
    // {"columns": [...], "records": [one object per prediction]}.
    json::Value table_value() const;
    // table_value() indented by two spaces.
    std::string to_json() const;
    // The table written by to_json (without details) or the record form; validated by with_details.
    static ForecastResult from_json(std::string_view text);

    friend bool operator==(const ForecastResult&, const ForecastResult&);

private:
    std::vector<ForecastPrediction> predictions_;
    std::vector<ForecastIntervalPrediction> intervals_;
    std::vector<ForecastPredictionDetail> details_;
};

// Series id, timestamp text, horizon and model joined by U+001F: how keys are matched.
std::string forecast_key_text(std::string_view series_id, Timestamp timestamp, std::uint64_t horizon,
                              std::string_view model);
// "p90" for levels on a whole percent, else six decimals trimmed with the point as "_" ("0_975").
std::string forecast_level_label(double level);

const json::RecordDesc& json_record(const ForecastPrediction*);
const json::RecordDesc& json_record(const ForecastIntervalPrediction*);
const json::RecordDesc& json_record(const ForecastPredictionDetail*);

bool operator==(const ForecastPrediction&, const ForecastPrediction&);
bool operator==(const ForecastIntervalPrediction&, const ForecastIntervalPrediction&);
bool operator==(const ForecastPredictionDetail&, const ForecastPredictionDetail&);

} // namespace zandrel::core
