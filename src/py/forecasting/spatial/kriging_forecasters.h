// KrigingForecaster and SpatialPiecewiseKrigingForecaster: located series forecast with ordinary kriging
// across series. Neither has a saved form.
#pragma once

#include "core/forecasting/spatial/kriging_forecaster.h"
#include "core/forecasting/spatial/spatial_piecewise_kriging.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct KrigingForecasterObject {
    core::KrigingForecaster model;
    static const ClassDef python;
};

struct SpatialPiecewiseKrigingForecasterObject {
    core::SpatialPiecewiseKrigingForecaster model;
    static const ClassDef python;
};

} // namespace zandrel::py
