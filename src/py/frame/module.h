// Module entry and registration: one static module definition, members added one at a time in a fixed
// relative order, each name appended to __all__.
#pragma once

#include "py/frame/classes.h"

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace zandrel::py {

// One member of a module: a function (its table entry) or a class (its type-object builder).
struct Member {
    const Entry* function = nullptr;
    const char* class_name = nullptr;
    PyTypeObject* (*class_type)() = nullptr;
};

constexpr Member function_member(const Entry& entry) {
    return Member{&entry, nullptr, nullptr};
}

template <class T> constexpr Member class_member() {
    return Member{nullptr, T::python.name, &type_object<T>};
}

struct ModuleTable {
    PyModuleDef* definition;
    std::span<const Member> members;
    // Every name the module may register, in registration order; members must follow it.
    std::span<const std::string_view> order;
    PyObject* cell = nullptr; // the module, once created; kept for the process
    std::atomic<std::int64_t> interpreter{-1};
};

// The body of PyInit_<name>: a new reference to the module, or null with the exception set.
PyObject* module_entry(ModuleTable& table) noexcept;

// Registers the members on the module in order; the first failing step ends registration.
void register_module_members(PyObject* module, std::span<const Member> members,
                             std::span<const std::string_view> order);

// Adds a name to __all__ and sets the attribute.
void export_module_member(PyObject* module, PyObject* name, PyObject* value);

} // namespace zandrel::py
