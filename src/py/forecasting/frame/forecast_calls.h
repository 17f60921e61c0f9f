// The forecasting calls that run with the interpreter lock released: each takes what its Python entry point
// converted, does one piece of forecasting work and hands back its value; a core error is raised as
// ValueError with its display text.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "core/forecasting/local/local.h"

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

namespace zandrel::py {

// What the ForecastFrame constructor hands over, taken over by the call.
struct ForecastFrameInput {
    std::vector<core::RawForecastRow> rows;
    core::ForecastFrameMetadata metadata;
    std::optional<std::vector<core::CovariateMap>> row_covariates;
    std::optional<std::vector<double>> sample_weights;
    std::optional<std::string> sample_weight_col;
    std::string frequency; // the canonical name
};

// Builds and validates the frame: rows alone, rows with covariates, or weighted rows with covariates.
core::ForecastFrame run_forecast_frame_new_without_gil(ForecastFrameInput input);

// Fits the forecaster on the frame and, only when that succeeds, forecasts `horizon` steps; the forecaster is
// left fitted for its owner.
core::ForecastResult run_utility_series_forecast_without_gil(core::Forecaster& model,
                                                             const core::ForecastFrame& frame,
                                                             std::uint64_t horizon);

} // namespace zandrel::py
