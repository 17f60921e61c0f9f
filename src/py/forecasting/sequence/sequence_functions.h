// Module functions over sequence series: validation, state-space filters, reference paths, candidate blending
// and out-of-fold meta-training rows, in registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry sequence_function_entries[8];
} // namespace zandrel::py
