// Which backends the deep and spatio-temporal models can use, and the deep models' dispatch self-test, in
// registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {

extern const Entry graph_st_available_backends_value_entry;
extern const Entry deep_available_backends_value_entry;
extern const Entry deep_backend_dispatch_report_value_entry;

} // namespace zandrel::py
