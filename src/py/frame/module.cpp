/*
 * Builds the extension module once per process and fills it. module_entry, the body of PyInit,
 * turns any thrown fault into a null return with the exception set. get_or_create_module ties the
 * module to the first interpreter that imports it, then loads the numpy API and installs the
 * Ctrl-C check. It creates the module with an empty __all__ and calls register_module_members.
 * That call checks the member table against the registration order first, then adds each function
 * or class through export_module_member, which appends the name to __all__ before setting the
 * attribute.
 */
#include "py/frame/module.h"

#include "py/frame/interrupt.h"
#include "py/frame/numpy.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zandrel::py {
namespace {

// The reference is never released; each caller keeps the result in a function-local static, so
// each key string is made once.
PyObject* interned(const char* text) {
    PyObject* object = PyUnicode_InternFromString(text);
    if (object == nullptr) throw PythonError::fetch();
    return object; // interned strings live for the process
}

// Passes the pending exception through PythonError and back to pending, then fetches it raw to
// format the repr of its value. The text stays "unknown error" when there is no value or the repr
// or UTF-8 step fails. Every error is cleared at the end, so the caller throws its own
// runtime_error with nothing pending.
[[gnu::cold]] std::string describe_pending_error() {
    PythonError error = PythonError::fetch();
    std::move(error).restore();
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    std::string text = "unknown error";
    if (value != nullptr) {
        Ref repr = Ref::steal(PyObject_Repr(value));
        const char* utf8 = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
        if (utf8 != nullptr) text = utf8;
    }
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

// The module's name goes to PyCMethod_New as the function's module. The exported name is read back
// from the function object rather than from the entry, and it must be a str.
void register_module_function(PyObject* module, const Entry& entry) {
    Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
    prepare_entry(entry, nullptr);
    // Heap-allocated and never freed, because the function object keeps a pointer to this
    // definition.
    auto* def = new PyMethodDef(make_method_def(entry, false)); // the function points into it for the process
    Ref function = Ref::steal(check(PyCMethod_New(def, module, module_name.get(), nullptr)));
    module_name.reset();
    static PyObject* name_key = interned("__name__");
    Ref name = Ref::steal(check(PyObject_GetAttr(function.get(), name_key)));
    if (!PyUnicode_Check(name.get())) throw PythonError::type_mismatch(name.get(), "PyString");
    export_module_member(module, name.get(), function.get());
}

// Builds a RuntimeError "An error occurred while initializing class X" whose __cause__ is the
// builder's exception. The cause is normalised and gets its own traceback attached before the new
// error is raised, fetched, normalised and linked. PyException_SetCause steals cause_value, so
// only its type and traceback are released here.
[[gnu::cold]] PythonError class_initialization_error(const char* class_name, PythonError cause) {
    std::move(cause).restore();
    PyObject *cause_type = nullptr, *cause_value = nullptr, *cause_tb = nullptr;
    PyErr_Fetch(&cause_type, &cause_value, &cause_tb);
    PyErr_NormalizeException(&cause_type, &cause_value, &cause_tb);
    if (cause_tb != nullptr) PyException_SetTraceback(cause_value, cause_tb);
    std::string text = std::string("An error occurred while initializing class ") + class_name;
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyException_SetCause(value, cause_value); // steals
    Py_XDECREF(cause_type);
    Py_XDECREF(cause_tb);
    PyErr_Restore(type, value, traceback);
    return PythonError::fetch();
}

void register_module_class(PyObject* module, const Member& member) {
    PyTypeObject* type = nullptr;
    try {
        type = member.class_type();
    } catch (PythonError& error) {
        // Only a PythonError from the builder is wrapped; any other fault propagates unchanged.
        throw class_initialization_error(member.class_name, std::move(error));
    }
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(
        member.class_name, static_cast<Py_ssize_t>(std::strlen(member.class_name))));
    if (!name) {
        PyErr_Print();
        throw std::runtime_error("Python API call failed");
    }
    export_module_member(module, name.get(), reinterpret_cast<PyObject*>(type));
}

std::string member_name(const Member& member) {
    return member.function != nullptr ? entry_name(*member.function) : std::string(member.class_name);
}

// Members follow the module's registration order; a table that breaks it is a programming fault.
void check_member_order(std::span<const Member> members, std::span<const std::string_view> order) {
    // The search for each member starts just past the previous match, so members may skip names
    // but never go back. For order {a, b, c}, the members {a, c} pass. The members {c, a} fail: c
    // is found at index 2, next becomes 3, and a is then searched in an empty range. A duplicate
    // member fails the same way.
    std::size_t next = 0;
    for (const Member& member : members) {
        std::string name = member_name(member);
        auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), name);
        if (found == order.end()) {
            throw std::logic_error("member `" + name +
                                   "` is not in the registration order or is out of place");
        }
        next = static_cast<std::size_t>(found - order.begin()) + 1;
    }
}

PyObject* get_or_create_module(ModuleTable& table) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw PythonError::fetch();
    std::int64_t expected = -1;
    // The first import stores its interpreter's id. On a later failed exchange, expected holds the
    // stored id, and only a different id is refused.
    if (!table.interpreter.compare_exchange_strong(expected, id) && expected != id) {
        throw PythonError::fixed(
            ExcClass::Import,
            "this module does not support sub-interpreters: it was first imported by another "
            "interpreter of this process");
    }
    // Creation runs with the interpreter lock held throughout, which serialises it.
    if (table.cell != nullptr) return Py_NewRef(table.cell);
    ensure_numpy();
    install_interrupt_check();
    Ref module = Ref::steal(check(PyModule_Create2(table.definition, 1013)));
    // __all__ exists even when nothing is registered yet.
    Ref all = Ref::steal(PyList_New(0));
    if (!all) {
        PyErr_Print();
        throw std::runtime_error("Python API call failed");
    }
    static PyObject* all_key = interned("__all__");
    if (PyObject_SetAttr(module.get(), all_key, all.get()) < 0) throw PythonError::fetch();
    // Runs after __all__ is set, so each export appends to this list.
    register_module_members(module.get(), table.members, table.order);
    // The table keeps one reference for the process; the other goes to the caller. Later imports
    // in the same interpreter get the same module with a new reference.
    table.cell = Py_NewRef(module.get());
    return module.release();
}

} // namespace

void register_module_members(PyObject* module, std::span<const Member> members,
                             std::span<const std::string_view> order) {
    // The whole table is checked before any member is added, so a misordered table leaves the
    // module with no members.
    check_member_order(members, order);
    for (const Member& member : members) {
        if (member.function != nullptr) {
            register_module_function(module, *member.function);
        } else {
            register_module_class(module, member);
        }
    }
}

void export_module_member(PyObject* module, PyObject* name, PyObject* value) {
    static PyObject* all_key = interned("__all__");
    // Only an AttributeError means __all__ is missing and gets a new empty list; any other lookup
    // failure is raised. A non-list __all__ gives a TypeError.
    Ref all = Ref::steal(PyObject_GetAttr(module, all_key));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError::fetch();
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all) {
            PyErr_Print();
            throw std::runtime_error("Python API call failed");
        }
        if (PyObject_SetAttr(module, all_key, all.get()) < 0) throw PythonError::fetch();
    }
    if (!PyList_Check(all.get())) throw PythonError::type_mismatch(all.get(), "PyList");
    if (PyList_Append(all.get(), name) < 0) {
        throw std::runtime_error("could not append __name__ to __all__: " + describe_pending_error());
    }
    if (PyObject_SetAttr(module, name, value) < 0) throw PythonError::fetch();
}

PyObject* module_entry(ModuleTable& table) noexcept {
    LockDepthGuard depth;
    try {
        return get_or_create_module(table);
    } catch (...) {
        return raise_current_exception(nullptr);
    }
}

} // namespace zandrel::py
