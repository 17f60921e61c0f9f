// NBeatsForecaster and NHiTSForecaster: the window forecaster classes. Both hold one native window
// forecaster; they differ in the constructor (N-HiTS adds pooling_size) and in what the model derives
// from it. Neither has a saved form.
#pragma once

#include "neural/forecasting/nbeats.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct NBeatsForecasterObject {
    neural::WindowForecaster model;
    static const ClassDef python;
};

struct NHiTSForecasterObject {
    neural::WindowForecaster model;
    static const ClassDef python;
};

} // namespace zandrel::py
