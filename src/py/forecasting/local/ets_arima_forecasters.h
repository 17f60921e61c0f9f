// ETSForecaster, ArimaForecaster and AutoARIMAForecaster: the exponential smoothing and ARIMA classes,
// without a saved form.
#pragma once

#include "core/forecasting/local/arima.h"
#include "core/forecasting/local/ets.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct EtsForecasterObject {
    core::EtsForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

struct ArimaForecasterObject {
    core::ArimaForecaster model;
    static const ClassDef python;
};

struct AutoArimaForecasterObject {
    core::AutoArimaForecaster model;
    static const ClassDef python;
};

} // namespace zandrel::py
