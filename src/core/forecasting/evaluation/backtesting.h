// The settings of a rolling-origin backtest: the splitter that cuts each frame into folds and the optional
// seasonality with which every fold is also scored by MASE.
#pragma once

#include "core/forecasting/evaluation/splitter.h"

#include <cstdint>
#include <optional>

namespace zandrel::core {

struct RollingOriginBacktester {
    RollingOriginSplitter splitter;
    std::optional<std::uint64_t> mase_seasonality;

    explicit RollingOriginBacktester(RollingOriginSplitter s) : splitter(s) {}

    // The settings scoring MASE at that seasonality; 0 is invalid input.
    RollingOriginBacktester with_mase_seasonality(std::uint64_t seasonality) &&;
};

} // namespace zandrel::core
