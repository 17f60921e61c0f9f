// ThetaForecaster and OptimizedThetaForecaster: the theta classes, without a saved form.
#pragma once

#include "core/forecasting/local/theta.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct ThetaForecasterObject {
    core::ThetaForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

struct OptimizedThetaForecasterObject {
    core::OptimizedThetaForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

} // namespace zandrel::py
