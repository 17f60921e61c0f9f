// ForecastFrame: the validated panel every forecaster is fitted on, as a Python class. An object holds one
// frame for its whole life; no method changes it.
#pragma once

#include "core/forecasting/frame/frame.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct ForecastFrameObject {
    core::ForecastFrame frame;

    static const ClassDef python;
};

} // namespace zandrel::py
