// LaneNeuralPanelForecaster: the lane variant of the neural panel forecaster as a Python class. The object
// holds the lane model (its inner panel forecaster and lane tables) and nothing else; it has no saved form.
#pragma once

#include "neural/forecasting/lane_forecaster.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct LaneNeuralPanelForecasterObject {
    neural::LaneNeuralPanelForecaster model;
    static const ClassDef python;
};

} // namespace zandrel::py
