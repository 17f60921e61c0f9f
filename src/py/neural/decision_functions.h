// Module functions of the models that need no fitted artifact: constrained decision selection, the
// choice-set report, the graph neural operator and its synthetic benchmark, in registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry decision_function_entries[4];
} // namespace zandrel::py
