// utility_series_forecast: one plain list of numbers forecast by a named local model.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry utility_series_forecast_entry;
} // namespace zandrel::py
