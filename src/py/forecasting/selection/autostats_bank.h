// AutoStatsBank: the classical expert bank as a Python class, its expert list fixed by the season length.
#pragma once

#include "core/forecasting/selection/classical_bank.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct AutoStatsBankObject {
    core::AutoStatsBank model;
    static const ClassDef python;
};

} // namespace zandrel::py
