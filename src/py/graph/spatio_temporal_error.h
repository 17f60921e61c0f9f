// The graph forecasters' error family at the boundary.
#pragma once

#include "py/frame/error.h"

namespace zandrel::py {

// Every spatio-temporal error, of any kind (the input/output kind included), as ValueError with its display
// text.
PythonError py_err_from_spatio_temporal_error(const zandrel::Error& error);

} // namespace zandrel::py
