// ZandrelLagForecaster: the global lag booster as a Python class.
#pragma once

#include "core/forecasting/boosted/global_lag.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct ZandrelLagForecasterObject {
    core::GlobalLagForecaster model;

    static const ClassDef python;
};

} // namespace zandrel::py
