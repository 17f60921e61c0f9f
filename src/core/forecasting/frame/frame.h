// The forecast frame: the panel of (series id, timestamp, target, covariates) rows every forecaster is fitted
// on. ForecastFrame::create validates; a valid frame has at least one row, rows sorted by series id (byte
// order) then timestamp, no two rows with the same series and timestamp, finite targets and covariates unless
// the metadata allows missing ones, and one frequency step between neighbours of a series unless irregular
// spacing is allowed. Frames read from JSON are taken as written.
#pragma once

#include "core/forecasting/frame/frequency.h"
#include "core/forecasting/frame/timestamp.h"

#include "json/fwd.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

// The id of an unnamed single series; an empty id becomes this one.
inline constexpr std::string_view kSingleSeriesId = "__single__";

using CovariateMap = std::map<std::string, double>;

struct ForecastRow {
    std::string series_id;
    Timestamp timestamp;
    double target = 0.0;
    CovariateMap covariates;

    // An empty series id becomes "__single__".
    static ForecastRow make(std::string series_id, Timestamp timestamp, CovariateMap covariates,
                            double target);
    // The same with the timestamp text read by parse_forecast_timestamp.
    static ForecastRow parse(std::string series_id, std::string_view timestamp, CovariateMap covariates,
                             double target);
    static ForecastRow single_series(Timestamp timestamp, double target);
};

struct ForecastFrameMetadata {
    std::optional<std::string> timestamp_col;
    std::optional<std::string> target_col;
    std::optional<std::string> series_id_col;
    std::vector<std::string> static_covariates;
    std::vector<std::string> known_future_covariates;
    std::vector<std::string> historical_covariates;
    bool allow_irregular = false;
    bool allow_missing_targets = false;
    bool allow_missing_covariates = false;
};

// One input row as received from a caller: the timestamp still as text.
struct RawForecastRow {
    std::string series_id;
    std::string timestamp;
    double target = 0.0;
};

struct ForecastFrame {
    std::vector<ForecastRow> rows;
    Frequency frequency = Frequency::Hourly;
    ForecastFrameMetadata metadata;

    // Validates and sorts; the first failed check is invalid input.
    static ForecastFrame create(std::vector<ForecastRow> rows, Frequency frequency,
                                ForecastFrameMetadata metadata);
    static ForecastFrame with_default_metadata(std::vector<ForecastRow> rows, Frequency frequency);

    // Builders from input rows: timestamps parsed in row order (the first failure wins), then create().
    static ForecastFrame from_raw_rows(std::vector<RawForecastRow> rows, Frequency frequency,
                                       ForecastFrameMetadata metadata);
    static ForecastFrame
    from_raw_rows_with_covariates(std::vector<std::pair<RawForecastRow, CovariateMap>> rows,
                                  Frequency frequency, ForecastFrameMetadata metadata);
    // Rows sharing series id and timestamp merge into their weighted mean; the covariate named by
    // weight_column, when given, receives the group's total weight.
    static ForecastFrame from_weighted_rows(std::vector<std::pair<RawForecastRow, CovariateMap>> rows,
                                            const std::vector<double>& weights,
                                            const std::optional<std::string>& weight_column,
                                            Frequency frequency, ForecastFrameMetadata metadata);

    // Distinct series ids in row (byte) order.
    std::vector<std::string> series_ids() const;
    // Whether any series id differs from "__single__".
    bool is_panel() const;
    std::vector<const ForecastRow*> rows_for_series(std::string_view series_id) const;
    // Rows at positions, in the order given, validated again. Positions outside the frame are invalid input.
    ForecastFrame subset(const std::vector<std::size_t>& positions) const;
    // The frame without NaN-target rows, for a model named in the message of a series with none left.
    ForecastFrame observed_target_frame(std::string_view model_name) const;
    json::Value metadata_value() const;
    // metadata_value() as text indented by two spaces.
    std::string metadata_json() const;
};

// Ascending positions of the rows whose timestamp is one of the given ones.
std::vector<std::size_t> row_indices_at_timestamps(const std::vector<ForecastRow>& rows,
                                                   const std::vector<Timestamp>& timestamps);

// Copies of the rows grouped by series id (byte order), each group in input order.
std::map<std::string, std::vector<ForecastRow>> group_rows_by_series(const std::vector<ForecastRow>& rows);
// Row counts of the shortest and longest series; 0 and 1 for no rows.
std::size_t shortest_series_length(const std::vector<ForecastRow>& rows);
std::size_t longest_series_length(const std::vector<ForecastRow>& rows);

// JSON shapes (the frame appears inside saved forecaster states).
const json::RecordDesc& json_record(const ForecastRow*);
const json::RecordDesc& json_record(const ForecastFrameMetadata*);
const json::RecordDesc& json_record(const ForecastFrame*);
std::string forecast_frame_to_json(const ForecastFrame& frame);
ForecastFrame forecast_frame_from_json(std::string_view text);

} // namespace zandrel::core
