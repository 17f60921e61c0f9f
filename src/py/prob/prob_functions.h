// Module functions over the probabilistic scores, conformal radii and calibration reports, in registration
// order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry prob_function_entries[16];
} // namespace zandrel::py
