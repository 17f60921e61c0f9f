// RollingOriginBacktester and its results: BacktestResult and BacktestFoldResult, immutable values whose
// getters hand out new objects holding copies.
#pragma once

#include "core/forecasting/evaluation/backtesting.h"
#include "core/forecasting/evaluation/metrics.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct BacktestFoldResultObject {
    core::BacktestFoldResult result;

    static const ClassDef python;
};

struct BacktestResultObject {
    core::BacktestResult result;

    static const ClassDef python;
};

struct RollingOriginBacktesterObject {
    core::RollingOriginBacktester backtester;

    static const ClassDef python;
};

} // namespace zandrel::py
