// Module functions over the Kalman filters, in registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry kalman_function_entries[2];
} // namespace zandrel::py
