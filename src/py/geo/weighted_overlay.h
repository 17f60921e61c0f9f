// weighted_overlay: points scored against weighted zones. The only module function that goes through the
// host's json module: its three data arguments cross as JSON text and the result comes back through
// json.loads.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry weighted_overlay_entry;

} // namespace zandrel::py
