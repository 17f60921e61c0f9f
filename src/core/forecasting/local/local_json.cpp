// Saved forms of the naive and seasonal naive forecasters and their fitted state.
#include "core/forecasting/local/local.h"

#include "core/forecasting/frame/timestamp_json.h"
#include "json/record.h"

namespace zandrel::core {

// Built once in a function-local static, whose initialization C++ guards against concurrent first
// calls, and reused by every read and write; the anchor map's timestamps are written through
// TimestampCodec.
const json::RecordDesc& json_record(const FittedLocalState*) {
    using S = FittedLocalState;
    static const json::RecordDesc desc =
        json::record("FittedLocalState")
            .field<&S::frame>("frame")
            .field<&S::history_by_series>("history_by_series")
            .field<&S::anchor_timestamp_by_series, json::MapOf<TimestampCodec>>("anchor_timestamp_by_series");
    return desc;
}

const json::RecordDesc& json_record(const NaiveForecaster*) {
    // The fitted state is optional, and it is written through the OptNull codec.
    static const json::RecordDesc desc =
        json::record("NaiveForecaster").field<&NaiveForecaster::fitted, json::OptNull>("fitted");
    return desc;
}

const json::RecordDesc& json_record(const SeasonalNaiveForecaster*) {
    using M = SeasonalNaiveForecaster;
    static const json::RecordDesc desc = json::record("SeasonalNaiveForecaster")
                                             .field<&M::season_length>("season_length")
                                             .field<&M::fitted, json::OptNull>("fitted");
    return desc;
}

std::string naive_forecaster_to_json(const NaiveForecaster& model) {
    return json::write_text(model, json::Layout::Compact);
}

NaiveForecaster naive_forecaster_from_json(std::string_view text) {
    return json::read_text<NaiveForecaster>(text);
}

std::string seasonal_naive_forecaster_to_json(const SeasonalNaiveForecaster& model) {
    return json::write_text(model, json::Layout::Compact);
}

// Parsing alone does not apply the rule of create(), so the zero check runs afterwards and reports
// through json::ReadError like any other format error rather than as invalid input.
SeasonalNaiveForecaster seasonal_naive_forecaster_from_json(std::string_view text) {
    SeasonalNaiveForecaster model = json::read_text<SeasonalNaiveForecaster>(text);
    // A file may say 0, which no forecast could divide by.
    if (model.season_length == 0) throw json::ReadError("season_length must be positive");
    return model;
}

} // namespace zandrel::core
