// NaiveForecaster and SeasonalNaiveForecaster: the baseline forecaster classes, with save and load.
#pragma once

#include "core/forecasting/local/local.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct NaiveForecasterObject {
    core::NaiveForecaster model;
    // quick_fit is set here as on the other fixed-configuration classes; the automatic Kalman
    // classes, which take grids, leave it out.
    static constexpr bool quick_fit = true;

    // The core JSON converter pair; only these two classes in the local forecasters declare it,
    // matching the saved entries registered for them.
    static constexpr auto write_json = &core::naive_forecaster_to_json;
    static constexpr auto read_json = &core::naive_forecaster_from_json;
    static const ClassDef python;
};

struct SeasonalNaiveForecasterObject {
    core::SeasonalNaiveForecaster model;
    static constexpr bool quick_fit = true;

    static constexpr auto write_json = &core::seasonal_naive_forecaster_to_json;
    static constexpr auto read_json = &core::seasonal_naive_forecaster_from_json;
    static const ClassDef python;
};

} // namespace zandrel::py
