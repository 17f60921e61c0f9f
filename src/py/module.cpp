// zandrel._native: the extension module entry. Members are registered as they are built, in the module's
// fixed registration order (member_order.cpp).
#include "py/frame/module.h"
#include "py/member_order.h"

#include <array>

namespace {

using namespace zandrel::py;

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The built members, in registration order.
constexpr std::array<Member, 0> kMembers{};

ModuleTable native_table{&native_module, kMembers, {}};

} // namespace

PyMODINIT_FUNC PyInit__native() {
    native_table.order = native_member_order();
    return module_entry(native_table);
}
