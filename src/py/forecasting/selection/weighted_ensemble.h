// WeightedEnsembleForecaster: copies of native forecasters combined with fixed weights, bound to the thread
// that made it.
#pragma once

#include "core/forecasting/selection/weighted_ensemble.h"
#include "py/frame/classes.h"

#include <string_view>

namespace zandrel::py {

struct WeightedEnsembleForecasterObject {
    core::WeightedEnsemble model;

    static constexpr std::string_view thread_bound_name = "_native::NativeWeightedEnsembleForecaster";
    static const ClassDef python;
};

// A copy of a member object's core forecaster behind the interface; the classes are tried in a fixed order,
// each by type and a shared borrow. ValueError (no prefix) for an AutoStatsBank and for any other object.
core::EnsembleMember extract_ensemble_member(PyObject* object);

} // namespace zandrel::py
