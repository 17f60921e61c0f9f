// The call frame: every Python callable of the module is one table entry (signature text and body). The
// entry points CPython calls are small template trampolines that hand the call to one out-of-line frame,
// which binds the arguments, runs the body and turns its outcome into a result or a pending exception.
//
// Declaring a callable is one table line plus a body; the name, the calling convention and the flags come
// from the signature text ("$self": method, "$cls": class method, no receiver: module function or, in a
// class table, static method; no parameters: a no-argument call):
//
//     Ref fit(Call& c) {                              // arguments are already bound
//         auto self = self_mut<Regressor>(c);          // exclusive borrow for the whole call
//         std::vector<double> y = c.f64s(1);           // TypeError reads "argument 'y': ..."
//         self->model = run_released(self->n_threads, [&] { return train(y); });
//         return none();
//     }
//     const Entry regressor_methods[] = {
//         def<"fit($self, x, y, sample_weight=None)", fit>(),
//         def<"load(path)", load, py_err_from_core_error_with_io>(), // converter for family errors
//         readonly<"n_estimators", n_estimators>(),
//     };
//
// Bodies throw PythonError for their own messages and let family errors (zandrel::Error) escape; anything
// else that escapes is a fault and becomes the panic exception.
#pragma once

#include "py/frame/error.h"
#include "py/frame/ref.h"
#include "py/frame/signature.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

// What binding needs of a callable; filled once at registration from the signature text.
struct Description {
    const char* name = nullptr;       // Python name; "__new__" for a constructor
    const char* class_name = nullptr; // absent for module functions
    std::uint16_t n_params = 0;
    std::uint16_t n_required = 0;
    const std::string* names = nullptr; // parameter names in order
    PyObject** interned = nullptr;      // the same names as interned str objects
};

class Call;
using Body = Ref (*)(Call&);

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The bound arguments of one call and typed access to them. Slots are borrowed references, empty for an
// optional parameter that received no value. Conversions name the parameter in a TypeError.
class Call {
public:
    Call(PyObject* self, PyObject* const* slots, const Description* description) noexcept
        : self_(self), slots_(slots), description_(description) {}

    // The module, the instance, the class (class methods and constructors) or null (static methods).
    PyObject* self() const noexcept { return self_; }
    PyTypeObject* type() const noexcept { return reinterpret_cast<PyTypeObject*>(self_); }
    // Borrowed argument, or null when an optional parameter got no value.
    PyObject* arg(std::size_t i) const noexcept { return slots_[i]; }
    // Whether the argument is present and not None (None means absent for parameters defaulting to None).
    bool given(std::size_t i) const noexcept { return slots_[i] != nullptr && slots_[i] != Py_None; }
    std::string_view param(std::size_t i) const noexcept { return description_->names[i]; }

    double f64(std::size_t i) const;
    double f64_or(std::size_t i, double fallback) const { return slots_[i] ? f64(i) : fallback; }
    std::optional<double> opt_f64(std::size_t i) const;
    std::int64_t i64(std::size_t i) const;
    std::int64_t i64_or(std::size_t i, std::int64_t fallback) const { return slots_[i] ? i64(i) : fallback; }
    std::uint64_t u64(std::size_t i) const;
    std::uint64_t u64_or(std::size_t i, std::uint64_t fallback) const {
        return slots_[i] ? u64(i) : fallback;
    }
    std::optional<std::uint64_t> opt_u64(std::size_t i) const;
    bool boolean(std::size_t i) const;
    bool boolean_or(std::size_t i, bool fallback) const { return slots_[i] ? boolean(i) : fallback; }
    std::string str(std::size_t i) const;
    std::string str_or(std::size_t i, std::string_view fallback) const {
        return slots_[i] ? str(i) : std::string(fallback);
    }
    std::optional<std::string> opt_str(std::size_t i) const;
    std::vector<double> f64s(std::size_t i) const;
    std::optional<std::vector<double>> opt_f64s(std::size_t i) const;
    std::vector<std::uint64_t> u64s(std::size_t i) const;
    std::vector<std::string> strs(std::size_t i) const;
    std::vector<std::vector<double>> f64_rows(std::size_t i) const;
    std::array<double, 2> pair(std::size_t i) const;
    std::vector<std::array<double, 2>> pairs(std::size_t i) const;
    std::string path(std::size_t i) const;

    // Runs a conversion of argument i, naming the parameter in a TypeError it raises.
    template <class F>
    auto convert(std::size_t i, F&& conversion) const
        -> decltype(conversion(static_cast<PyObject*>(nullptr))) {
        try {
            return conversion(slots_[i]);
        } catch (PythonError& error) {
            throw wrap_argument_error(param(i), std::move(error));
        }
    }

private:
    PyObject* self_;
    PyObject* const* slots_;
    const Description* description_;
};

// Argument binding: fills one slot per parameter or throws a TypeError with the fixed binding texts.
void bind_arguments(const Description& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
void bind_arguments(const Description& d, PyObject* args, PyObject* kwargs, PyObject** slots);

// The frame forms, one per calling convention. Never unwind.
PyObject* call_vector(const Description& d, Body body, ErrorConverter converter, PyObject* self,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* call_noargs(const Description& d, Body body, ErrorConverter converter, PyObject* self) noexcept;
PyObject* call_new(const Description& d, Body body, ErrorConverter converter, PyTypeObject* type,
                   PyObject* args, PyObject* kwargs) noexcept;
PyObject* call_getter(PyObject* self, void* closure) noexcept;

// Raises the exception being handled as the pending Python exception; for frames written by hand.
PyObject* raise_current_exception(ErrorConverter converter) noexcept;

enum class EntryKind : std::uint8_t { Callable, Getter, Constructor };

// One line of a method or function table: static data, read when the module or a type is built.
struct Entry {
    EntryKind kind = EntryKind::Callable;
    Receiver receiver = Receiver::None;
    std::uint16_t n_params = 0;
    const char* text = nullptr; // the signature text, or the getter's name
    const char* docstring = nullptr;
    Description* description = nullptr;
    FastEntry fast = nullptr;
    PyCFunction noargs = nullptr;
    newfunc construct = nullptr;
    Body body = nullptr; // getters
    ErrorConverter converter = nullptr;
};

template <Sig S, Body B, ErrorConverter C> struct Trampoline {
    static inline Description description{};
    static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) noexcept {
        return call_vector(description, B, C, self, args, nargs, kwnames);
    }
    static PyObject* noargs(PyObject* self, PyObject*) noexcept {
        return call_noargs(description, B, C, self);
    }
    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
        return call_new(description, B, C, type, args, kwargs);
    }
};

// A function, method, class method or static method: the receiver in the text decides which
// ("$self", "$cls", none); in a class table a callable without receiver is a static method.
// C converts the family errors that escape the body (by default: the class error_class() names).
template <Sig S, Body B, ErrorConverter C = nullptr> constexpr Entry def(const char* docstring = nullptr) {
    using T = Trampoline<S, B, C>;
    Entry e;
    e.kind = EntryKind::Callable;
    e.receiver = S.receiver;
    e.n_params = S.n_params;
    e.text = S.text;
    e.docstring = docstring;
    e.description = &T::description;
    e.fast = &T::fast;
    e.noargs = &T::noargs;
    e.converter = C;
    return e;
}

// A read-only attribute.
template <Name N, Body B, ErrorConverter C = nullptr> constexpr Entry readonly() {
    Entry e;
    e.kind = EntryKind::Getter;
    e.text = N.text;
    e.body = B;
    e.converter = C;
    return e;
}

// The constructor of a class: the signature text begins with the class name and is the class's documentation.
template <Sig S, Body B, ErrorConverter C = nullptr> constexpr Entry constructor() {
    static_assert(S.receiver == Receiver::None, "a constructor signature has no receiver");
    using T = Trampoline<S, B, C>;
    Entry e;
    e.kind = EntryKind::Constructor;
    e.n_params = S.n_params;
    e.text = S.text;
    e.description = &T::description;
    e.construct = &T::construct;
    e.converter = C;
    return e;
}

// Registration helpers (cold): fill an entry's description, build its method definition.
void prepare_entry(const Entry& entry, const char* class_name);
std::string entry_name(const Entry& entry);
PyMethodDef make_method_def(const Entry& entry, bool in_class);

// Result helpers.
Ref none();
Ref to_py(double value);
Ref to_py(std::int64_t value);
Ref to_py(std::uint64_t value);
Ref to_py_bool(bool value);
Ref to_py(std::string_view value);
Ref to_py(const std::vector<double>& values);
Ref to_py(const std::vector<std::string>& values);
Ref to_py(const std::vector<std::uint64_t>& values);
Ref to_py(const std::vector<std::vector<double>>& rows);
Ref to_py(const std::vector<std::vector<bool>>& rows);
Ref to_py(const std::map<std::string, double>& values); // a dict in key order
Ref tuple_of(std::initializer_list<PyObject*> borrowed_items);

// Throws the pending Python exception when a C API call returned null.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw PythonError::fetch();
    return result;
}

} // namespace zandrel::py
