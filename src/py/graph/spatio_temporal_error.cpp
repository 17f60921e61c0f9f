/*
 * Turns every zandrel::Error into a deferred ValueError carrying its message.
 */
#include "py/graph/spatio_temporal_error.h"

namespace zandrel::py {

PythonError py_err_from_spatio_temporal_error(const zandrel::Error& error) {
    return PythonError::deferred(ExcClass::Value, error.message());
}

} // namespace zandrel::py
