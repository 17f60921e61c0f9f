// PiecewiseLinearSeasonalForecaster: the constructor that turns 49 arguments into a validated configuration,
// the fit, forecasts, metadata, the sample, quantile and component documents and the JSON artifact.
#pragma once

#include "core/forecasting/piecewise/piecewise_model.h"
#include "py/frame/classes.h"

#include <string>
#include <string_view>

namespace zandrel::py {

struct PiecewiseLinearSeasonalForecasterObject {
    core::PiecewiseLinearSeasonalForecaster model;

    static const ClassDef python;
};

// Unicode white space trimmed at both ends, ASCII letters lower-cased, "-" replaced by "_".
std::string normalise_option_text(std::string_view text);

// Option texts to their variants; ValueError with the option's message otherwise.
core::Growth parse_growth(std::string_view text);
core::ComponentMode parse_component_mode(std::string_view text);
core::FitLoss parse_fit_loss(std::string_view text);
core::RegressorStandardization parse_regressor_standardization(std::string_view text);
core::UncertaintyDistribution parse_trend_uncertainty_policy(std::string_view text);

} // namespace zandrel::py
