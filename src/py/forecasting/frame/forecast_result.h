// ForecastResult: a forecast as a Python class. Every predict returns one; an object never changes.
#pragma once

#include "core/forecasting/frame/result.h"
#include "py/frame/classes.h"

#include <vector>

namespace zandrel::py {

struct ForecastResultObject {
    core::ForecastResult result;

    static const ClassDef python;
};

// A new ForecastResult object holding the result.
Ref forecast_result_to_python(core::ForecastResult result);
// A new list of (series id, timestamp text, horizon, model, mean) tuples, in list order.
Ref predictions_to_python(const std::vector<core::ForecastPrediction>& rows);

} // namespace zandrel::py
