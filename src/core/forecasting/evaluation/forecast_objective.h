// The validation loss a holdout selection minimises: shared by the lag-plus strategy and the
// intermittent-demand selector, and passed down by the automatic forecast model.
#pragma once

#include <cstdint>
#include <string_view>

namespace zandrel::core {

enum class ForecastObjective : std::uint8_t { Rmse, Wape, RmseWape };
// "rmse", "wape", "rmse_wape".
std::string_view forecast_objective_name(ForecastObjective objective) noexcept;

} // namespace zandrel::core
