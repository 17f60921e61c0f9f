// Module functions over ordinary kriging and variograms, in registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry kriging_function_entries[6];
} // namespace zandrel::py
