// KalmanForecaster, LocalLevelKalmanForecaster and their automatic variants: the state-space classes, without
// a saved form.
#pragma once

#include "core/forecasting/local/kalman_forecasters.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct KalmanForecasterObject {
    core::KalmanForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

struct LocalLevelKalmanForecasterObject {
    core::LocalLevelKalmanForecaster model;
    static constexpr bool quick_fit = true;
    static const ClassDef python;
};

struct AutoKalmanForecasterObject {
    core::AutoKalmanForecaster model;
    static const ClassDef python;
};

struct AutoLocalLevelKalmanForecasterObject {
    core::AutoLocalLevelKalmanForecaster model;
    static const ClassDef python;
};

} // namespace zandrel::py
