// AutoForecastModel: the automatic forecast model as a Python class, bound to the thread that made it.
#pragma once

#include "core/forecasting/selection/auto_forecast.h"
#include "py/frame/classes.h"

#include <string_view>

namespace zandrel::py {

struct AutoForecastModelObject {
    core::AutoForecaster model;

    static constexpr std::string_view thread_bound_name = "_native::NativeAutoForecastModel";
    static const ClassDef python;
};

} // namespace zandrel::py
