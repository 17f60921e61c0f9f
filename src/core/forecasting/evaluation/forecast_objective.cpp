/*
 * Maps each objective to its lower-case name, and a value outside the enumerators falls through
 * the switch to "rmse".
 */
#include "core/forecasting/evaluation/forecast_objective.h"

namespace zandrel::core {

std::string_view forecast_objective_name(ForecastObjective objective) noexcept {
    switch (objective) {
    case ForecastObjective::Rmse:
        return "rmse";
    case ForecastObjective::Wape:
        return "wape";
    case ForecastObjective::RmseWape:
        return "rmse_wape";
    }
    return "rmse";
}

} // namespace zandrel::core
