// The piecewise-linear seasonal forecaster record: its configuration and, once fitted, one fitted series per
// series id of the training frame, plus the versioned artifact that saves the whole record as JSON. A loaded
// state is taken as written; whatever reads it checks lengths where it reads.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/piecewise/piecewise_config.h"
#include "core/forecasting/piecewise/piecewise_design.h"
#include "json/fwd.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

struct FittedPiecewiseLinearSeasonalSeries {
    Timestamp start_timestamp; // origin of the elapsed-day axis
    Timestamp last_timestamp;
    double last_elapsed_days = 0.0;
    std::vector<double> changepoints; // elapsed days, ascending
    // [0] intercept, [1] slope per day, [2 .. 2+k) changepoint deltas, then the design's other columns.
    std::vector<double> coefficients;
    std::vector<std::vector<double>> coefficient_covariance; // per unit residual variance; may be empty
    std::uint64_t feature_count = 0;
    std::vector<double> residuals; // working scale (logit scale for logistic growth), row order
    double transformed_residual_scale = 0.0;
    double trend_delta_scale = 0.0;
    std::map<std::string, PiecewiseLinearRegressorStats> regressor_stats;
};

struct FittedPiecewiseLinearSeasonalState {
    ForecastFrame frame;
    std::map<std::string, FittedPiecewiseLinearSeasonalSeries> series;
    std::optional<ForecastFrame> history_frame;
    std::map<std::string, Timestamp> anchor_timestamp_by_series;
};

struct PiecewiseLinearSeasonalForecaster {
    PiecewiseLinearSeasonalConfig config;
    std::optional<FittedPiecewiseLinearSeasonalState> fitted;

    // Validates the configuration (CoreError on the first failing rule); not fitted.
    static PiecewiseLinearSeasonalForecaster create(PiecewiseLinearSeasonalConfig config);

    // Fits every series of the frame's observed rows on the worker pool, after raising the Fourier orders
    // that the history's span asks for. The record changes only when every series fits.
    void fit(const ForecastFrame& frame);

    // Fitted series ids in map order; "forecaster must be fitted before predict" when not fitted.
    std::vector<std::string> fitted_series_ids() const;

    // The posterior samples document of `horizon` steps per fitted series, compact JSON text.
    std::string samples_json(std::uint64_t horizon) const;

    // The configuration in force (after a fit, with the raised Fourier orders) and the residual RMSE over
    // every series (null before a fit). Keys sorted.
    json::Value metadata() const;
    // Quantile rows per series and step, `levels` or else the configured ones.
    std::string quantiles_json(std::uint64_t horizon, const std::optional<std::vector<double>>& levels) const;
    // The forecast of each step split into trend, seasonalities, events and regressors.
    std::string components_json(std::uint64_t horizon) const;
    // The same split over every row of the history frame.
    std::string history_components_json() const;
};

inline constexpr std::string_view kPiecewiseModelName = "piecewise_linear_seasonal";
inline constexpr std::string_view kPiecewiseArtifactKind = "zandrel_piecewise_linear_seasonal";
inline constexpr std::uint32_t kPiecewiseArtifactSchemaVersion = 1;

struct PiecewiseLinearSeasonalArtifact {
    std::string kind;
    std::uint32_t schema_version = 0;
    PiecewiseLinearSeasonalForecaster model;

    // Compact text of the envelope around a copy of the forecaster.
    static std::string to_json(const PiecewiseLinearSeasonalForecaster& forecaster);
    // Parse, then kind, then version, then configuration validation; CoreError (invalid input) on the first
    // failure. The fitted state is returned as read.
    static PiecewiseLinearSeasonalForecaster from_json(std::string_view text);
};

const json::RecordDesc& json_record(const PiecewiseLinearRegressorStats*);
const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalSeries*);
const json::RecordDesc& json_record(const FittedPiecewiseLinearSeasonalState*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalForecaster*);
const json::RecordDesc& json_record(const PiecewiseLinearSeasonalArtifact*);

} // namespace zandrel::core
