// JSON form of the piecewise-linear seasonal forecaster and its artifact envelope. Series, anchors and
// regressor statistics are maps keyed by text, written in byte order; the fitted state is read as written.
#include "core/forecasting/piecewise/piecewise_model.h"

#include "base/quoted.h"
#include "core/error.h"
#include "core/forecasting/frame/timestamp_json.h"
#include "json/error.h"
#include "json/record.h"

namespace zandrel::core {
namespace {

using Floats = json::List<json::F64>;

} // namespace

// Each descriptor is built once, on first call, in a function-local static and reused afterwards;
// the quoted field names are the JSON keys, so renaming one changes which documents read back.
const json::RecordDesc& json_record(const PiecewiseLinearRegressorStats*) {
    static const json::RecordDesc desc =
        json::record("PiecewiseLinearRegressorStats")
            .field<&PiecewiseLinearRegressorStats::mean>("mean")
            .field<&PiecewiseLinearRegressorStats::scale>("scale")
            .field<&PiecewiseLinearRegressorStats::standardized>("standardized");
    return desc;
}

const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalSeries*) {
    using S = FittedPiecewiseLinearSeasonalSeries;
    static const json::RecordDesc desc =
        json::record("FittedPiecewiseLinearSeasonalSeries")
            .field<&S::start_timestamp, TimestampCodec>("start_timestamp")
            .field<&S::last_timestamp, TimestampCodec>("last_timestamp")
            .field<&S::last_elapsed_days>("last_elapsed_days")
            .field<&S::changepoints, Floats>("changepoints")
            .field<&S::coefficients, Floats>("coefficients")
            .field<&S::coefficient_covariance, json::List<Floats>>("coefficient_covariance")
            .field<&S::feature_count>("feature_count")
            .field<&S::residuals, Floats>("residuals")
            .field<&S::transformed_residual_scale>("transformed_residual_scale")
            .field<&S::trend_delta_scale>("trend_delta_scale")
            .field<&S::regressor_stats>("regressor_stats");
    return desc;
}

const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalState*) {
    using S = FittedPiecewiseLinearSeasonalState;
    static const json::RecordDesc desc =
        json::record("FittedPiecewiseLinearSeasonalState")
            .field<&S::frame>("frame")
            .field<&S::series>("series")
            .field<&S::history_frame, json::OptNull, json::DefaultInit>("history_frame")
            .field<&S::anchor_timestamp_by_series, json::MapOf<TimestampCodec>, json::DefaultInit>(
                "anchor_timestamp_by_series");
    return desc;
}

const json::RecordDesc& json_record(const PiecewiseLinearSeasonalForecaster*) {
    using F = PiecewiseLinearSeasonalForecaster;
    static const json::RecordDesc desc = json::record("PiecewiseLinearSeasonalForecaster")
                                             .field<&F::config>("config")
                                             .field<&F::fitted, json::OptNull>("fitted");
    return desc;
}

const json::RecordDesc& json_record(const PiecewiseLinearSeasonalArtifact*) {
    using A = PiecewiseLinearSeasonalArtifact;
    static const json::RecordDesc desc = json::record("PiecewiseLinearSeasonalArtifact")
                                             .field<&A::kind>("kind")
                                             .field<&A::schema_version, json::U32>("schema_version")
                                             .field<&A::model>("model");
    return desc;
}

std::string PiecewiseLinearSeasonalArtifact::to_json(const PiecewiseLinearSeasonalForecaster& forecaster) {
    // Kind and schema version always take the current constants, so the text written here is
    // exactly what from_json accepts.
    PiecewiseLinearSeasonalArtifact artifact{std::string(kPiecewiseArtifactKind),
                                             kPiecewiseArtifactSchemaVersion, forecaster};
    // A library Error raised while writing becomes an invalid-input CoreError with the original
    // message appended.
    try {
        return json::write_text(artifact, json::Layout::Compact);
    } catch (const zandrel::Error& e) {
        raise_invalid_input(std::string("failed to serialize piecewise linear seasonal artifact: ") +
                            e.what());
    }
}

PiecewiseLinearSeasonalForecaster PiecewiseLinearSeasonalArtifact::from_json(std::string_view text) {
    // Declared before the try block so the parsed value survives it; only json::ReadError is
    // translated here, and other exceptions pass through unchanged.
    PiecewiseLinearSeasonalArtifact artifact;
    try {
        artifact = json::read_text<PiecewiseLinearSeasonalArtifact>(text);
    } catch (const json::ReadError& e) {
        raise_invalid_input(std::string("failed to parse piecewise linear seasonal artifact: ") + e.what());
    }
    // The kind is quoted in the message, so an empty or unusual kind stays visible in the error
    // text.
    if (artifact.kind != kPiecewiseArtifactKind)
        raise_invalid_input("unsupported piecewise linear seasonal artifact kind " +
                            quoted_literal(artifact.kind));
    if (artifact.schema_version != kPiecewiseArtifactSchemaVersion)
        raise_invalid_input("unsupported piecewise linear seasonal artifact schema_version " +
                            std::to_string(artifact.schema_version));
    // Only the configuration is validated; coefficient lengths, covariance shape, residuals and
    // frames are kept as read, so later readers must bound their own reads.
    artifact.model.config.validate();
    // Moving out hands over the fitted frames and series without copying them.
    return std::move(artifact.model);
}

} // namespace zandrel::core
