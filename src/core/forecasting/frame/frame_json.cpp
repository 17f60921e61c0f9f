// JSON shape of the forecast frame, its rows, metadata and frequency.
#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/timestamp_json.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::core {

// Frequency is written to JSON with the same three words frequency_name returns, so saved frames
// and metadata reports use one spelling. The descriptor is built on the first call and shared by
// every later one.
const json::EnumDesc& json_enum(const Frequency*) {
    static const json::EnumDesc desc = json::enumeration<Frequency>("Frequency")
                                           .unit(Frequency::Hourly, "hourly")
                                           .unit(Frequency::Daily, "daily")
                                           .unit(Frequency::Weekly, "weekly");
    return desc;
}

const json::RecordDesc& json_record(const ForecastRow*) {
    // Timestamps go through TimestampCodec rather than the default number or string encoding, and
    // covariates carry the DefaultInit marker while the other three fields carry none.
    static const json::RecordDesc desc =
        json::record("ForecastRow")
            .field<&ForecastRow::series_id>("series_id")
            .field<&ForecastRow::timestamp, TimestampCodec>("timestamp")
            .field<&ForecastRow::target>("target")
            .field<&ForecastRow::covariates, json::DefaultInit>("covariates");
    return desc;
}

const json::RecordDesc& json_record(const ForecastFrameMetadata*) {
    using M = ForecastFrameMetadata;
    // The three allow_* flags are marked DefaultValue<false>, which matches the struct's own
    // member defaults. The covariate name lists carry no marker.
    static const json::RecordDesc desc =
        json::record("ForecastFrameMetadata")
            .field<&M::timestamp_col, json::OptNull>("timestamp_col")
            .field<&M::target_col, json::OptNull>("target_col")
            .field<&M::series_id_col, json::OptNull>("series_id_col")
            .field<&M::static_covariates>("static_covariates")
            .field<&M::known_future_covariates>("known_future_covariates")
            .field<&M::historical_covariates>("historical_covariates")
            .field<&M::allow_irregular, json::DefaultValue<false>>("allow_irregular")
            .field<&M::allow_missing_targets, json::DefaultValue<false>>("allow_missing_targets")
            .field<&M::allow_missing_covariates, json::DefaultValue<false>>("allow_missing_covariates");
    return desc;
}

const json::RecordDesc& json_record(const ForecastFrame*) {
    // The frame record has exactly the three members of ForecastFrame. Nothing here derives or
    // checks series order, spacing or duplicates.
    static const json::RecordDesc desc = json::record("ForecastFrame")
                                             .field<&ForecastFrame::rows>("rows")
                                             .field<&ForecastFrame::frequency>("frequency")
                                             .field<&ForecastFrame::metadata>("metadata");
    return desc;
}

std::string forecast_frame_to_json(const ForecastFrame& frame) {
    // Compact layout, unlike the Pretty layout metadata_json uses. This is the form embedded in
    // saved forecaster states.
    return json::write_text(frame, json::Layout::Compact);
}

ForecastFrame forecast_frame_from_json(std::string_view text) {
    // read_text fills the frame through the record descriptors above and never calls
    // ForecastFrame::create, so none of create's checks run on this path.
    return json::read_text<ForecastFrame>(text);
}

} // namespace zandrel::core
