// NeuralPanelForecaster: one neural panel model fitted over every series of a ForecastFrame, as a Python
// class. The object holds the model and nothing else.
#pragma once

#include "neural/forecasting/panel_forecaster.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct NeuralPanelForecasterObject {
    neural::NeuralPanelForecaster model;
    static const ClassDef python;
};

// The configuration from the 29 constructor arguments at `first`.. in signature order: every argument
// converted, then the names read and the backend resolved. A name outside its table is a bare ValueError;
// the numbers are checked later, by the model.
neural::NeuralPanelConfig neural_panel_config_args(const Call& c, std::size_t first);

} // namespace zandrel::py
