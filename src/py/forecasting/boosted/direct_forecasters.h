// ZandrelDirectForecaster and RectifiedRecursiveForecaster: the two multi-step boosted strategies as twin
// Python classes. Each keeps the number of steps `fit` trains for next to its core forecaster.
#pragma once

#include "core/forecasting/boosted/direct.h"
#include "py/frame/classes.h"

#include <cstdint>

namespace zandrel::py {

struct ZandrelDirectForecasterObject {
    core::DirectForecaster model;
    std::uint64_t fit_horizon = 1;

    static const ClassDef python;
};

struct RectifiedRecursiveForecasterObject {
    core::RectifiedRecursiveForecaster model;
    std::uint64_t fit_horizon = 1;

    static const ClassDef python;
};

} // namespace zandrel::py
