// CrostonForecaster, SbaForecaster and TsbForecaster: the intermittent-demand classes, without a saved form;
// and the module functions of the forecasting utilities (the intermittent-demand forecast of one sequence and
// frequency parsing), in registration order.
#pragma once

#include "core/forecasting/local/intermittent.h"
#include "py/frame/call.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct CrostonForecasterObject {
    core::IntermittentForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

struct SbaForecasterObject {
    core::IntermittentForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

struct TsbForecasterObject {
    core::IntermittentForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

// utility_intermittent_demand_forecast, forecast_parse_frequency.
extern const Entry forecast_utility_function_entries[2];

} // namespace zandrel::py
