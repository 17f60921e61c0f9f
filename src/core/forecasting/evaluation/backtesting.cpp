/*
 * Validates the MASE seasonality on an rvalue backtester and moves the result out, so settings
 * chain by value.
 */
#include "core/forecasting/evaluation/backtesting.h"

#include "core/error.h"

namespace zandrel::core {

RollingOriginBacktester RollingOriginBacktester::with_mase_seasonality(std::uint64_t seasonality) && {
    if (seasonality == 0) raise_invalid_input("MASE seasonality must be positive");
    mase_seasonality = seasonality;
    return std::move(*this);
}

} // namespace zandrel::core
