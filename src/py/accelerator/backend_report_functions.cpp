// The backend report functions of the deep and spatio-temporal models. Both lists come from the one
// availability probe the accelerator's own capability report reads, so they never disagree.
#include "py/accelerator/backend_report_functions.h"

#include "accelerator/backend.h"
#include "geo_st/frame/backend.h"
#include "py/accelerator/accelerator_functions.h"

namespace zandrel::py {
namespace {

Ref graph_st_available_backends(Call&) {
    return to_py(st::graph_st_available_backends());
}

Ref deep_available_backends(Call&) {
    return to_py(accelerator::available_backends());
}

} // namespace

const Entry graph_st_available_backends_value_entry =
    def<"graph_st_available_backends_value()", graph_st_available_backends>();
const Entry deep_available_backends_value_entry =
    def<"deep_available_backends_value()", deep_available_backends>();
const Entry deep_backend_dispatch_report_value_entry =
    def<"deep_backend_dispatch_report_value(backend=None, len=4096)", accelerator_dispatch_report>();

} // namespace zandrel::py
