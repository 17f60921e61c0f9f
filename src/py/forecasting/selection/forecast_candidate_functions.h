// Module functions over candidate choice, selection guards, validation cut-offs, baseline candidates and the
// reconciliation of forecasts, in registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry forecast_candidate_function_entries[20];
} // namespace zandrel::py
