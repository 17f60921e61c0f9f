// zandrel._native: the extension module entry. Members are registered as they are built, in the module's
// fixed registration order (member_order.cpp).
#include "py/frame/module.h"
#include "py/kalman_functions.h"
#include "py/kriging_functions.h"
#include "py/member_order.h"

#include <array>

namespace {

using namespace zandrel::py;

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The built members, in registration order.
constexpr std::array kMembers{
    function_member(kalman_function_entries[0]),  // utility_kalman_filter
    function_member(kalman_function_entries[1]),  // utility_local_level_kalman_filter
    function_member(kriging_function_entries[0]), // utility_ordinary_kriging_predict
    function_member(kriging_function_entries[1]), // utility_ordinary_kriging_predict_detailed
    function_member(kriging_function_entries[2]), // utility_ordinary_kriging_leave_one_out
    function_member(kriging_function_entries[3]), // utility_empirical_variogram
    function_member(kriging_function_entries[4]), // utility_fit_ordinary_kriging_variogram
    function_member(kriging_function_entries[5]), // utility_ordinary_kriging_leave_one_out_diagnostics
};

ModuleTable native_table{&native_module, kMembers, {}};

} // namespace

PyMODINIT_FUNC PyInit__native() {
    native_table.order = native_member_order();
    return module_entry(native_table);
}
