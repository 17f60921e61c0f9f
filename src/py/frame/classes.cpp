#include "py/frame/classes.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel::py {

PyTypeObject* build_type(const ClassDef& def, Py_ssize_t basicsize, destructor dealloc) {
    // Everything the type points into lives for the process, as the type does.
    auto* methods = new std::vector<PyMethodDef>;
    auto* getsets = new std::vector<PyGetSetDef>;
    for (const Entry& entry : def.entries) {
        if (entry.kind == EntryKind::Getter) {
            getsets->push_back(PyGetSetDef{entry.text, call_getter, nullptr, "", const_cast<Entry*>(&entry)});
        } else if (entry.kind == EntryKind::Callable) {
            prepare_entry(entry, def.name);
            methods->push_back(make_method_def(entry, true));
        } else {
            throw std::logic_error(std::string("a constructor belongs in the constructor slot of ") +
                                   def.name);
        }
    }
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    auto* slots = new std::vector<PyType_Slot>;
    slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    slots->push_back({Py_tp_methods, methods->data()});
    slots->push_back({Py_tp_getset, getsets->data()});
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (def.constructor != nullptr) {
        prepare_entry(*def.constructor, def.name);
        auto* doc = new std::string(std::string(def.constructor->text) + "\n--\n\n");
        slots->push_back({Py_tp_doc, const_cast<char*>(doc->c_str())});
        slots->push_back({Py_tp_new, reinterpret_cast<void*>(def.constructor->construct)});
    } else {
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        // An empty text, not none: Python then reports "" like it does for the classes with a signature.
        slots->push_back({Py_tp_doc, const_cast<char*>("")});
    }
    slots->push_back({0, nullptr});

    auto* name = new std::string(std::string("builtins.") + def.name);
    auto* type_description =
        new PyType_Spec{name->c_str(), static_cast<int>(basicsize), 0, flags, slots->data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_description));
}

PyTypeObject* class_type_object(PyTypeObject*& cell, const ClassDef& def, Py_ssize_t basicsize,
                                destructor dealloc) {
    if (cell != nullptr) return cell;
    PyTypeObject* type = build_type(def, basicsize, dealloc);
    if (type == nullptr) throw PythonError::fetch();
    if (cell != nullptr) { // filled meanwhile: keep the stored one
        Py_DECREF(type);
        return cell;
    }
    cell = type; // the cell keeps this reference for the process
    return cell;
}

void type_object_fault(const char* class_name, PythonError error) {
    std::move(error).restore();
    PyErr_WriteUnraisable(nullptr);
    throw std::runtime_error(std::string("failed to create type object for `") + class_name + "`");
}

void raise_sent_to_another_thread(std::string_view name) {
    // A fault, not a Python error: the call frame turns it into the panic exception.
    throw std::runtime_error(std::string(name) + " is unsendable, but sent to another thread");
}

PythonError borrow_conflict_shared() {
    return runtime_error("Already mutably borrowed");
}
PythonError borrow_conflict_exclusive() {
    return runtime_error("Already borrowed");
}

} // namespace zandrel::py
