// Module functions of the deep decision models (response curve, event outcome, service residual), in
// registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry deep_function_entries[6];
} // namespace zandrel::py
