/*
 * Represents a pending Python exception that can be carried through native code. A PythonError
 * holds either a normalised triple fetched from the interpreter or a deferred description: an
 * exception class, a prefix, fixed or owned text or a type-mismatch pair, and an optional cause.
 * The deferred form becomes a real exception only when restore() is called. wrap_argument_error
 * prefixes a parameter name onto TypeErrors, and the py_err_from_ functions map core errors to
 * exception classes. The panic helpers raise a BaseException-derived type for internal faults, and
 * abort_at_ffi_boundary ends the process. Errors are moved rather than copied, and clear()
 * releases every interpreter reference they hold.
 */
#include "py/frame/error.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace zandrel::py {
namespace {

PyObject* class_object(ExcClass cls) {
    switch (cls) {
    case ExcClass::Value:
        return PyExc_ValueError;
    case ExcClass::OS:
        // PyExc_IOError is an alias of OSError in Python 3.
        return PyExc_IOError;
    case ExcClass::Runtime:
        return PyExc_RuntimeError;
    case ExcClass::Type:
        return PyExc_TypeError;
    case ExcClass::System:
        return PyExc_SystemError;
    case ExcClass::Overflow:
        return PyExc_OverflowError;
    case ExcClass::Import:
        return PyExc_ImportError;
    case ExcClass::Memory:
        return PyExc_MemoryError;
    case ExcClass::KeyboardInterrupt:
        return PyExc_KeyboardInterrupt;
    }
    // This is reached only for a value outside the listed enumerators.
    return PyExc_SystemError;
}

ExcClass from_error_class(ErrorClass cls) {
    switch (cls) {
    case ErrorClass::Value:
        return ExcClass::Value;
    case ErrorClass::IO:
        return ExcClass::OS;
    case ErrorClass::Type:
        return ExcClass::Type;
    case ErrorClass::Runtime:
        return ExcClass::Runtime;
    }
    // IO is the only core class that changes its name (to OS); an unlisted value falls back to
    // Value.
    return ExcClass::Value;
}

std::string qualified_type_name(PyObject* type) {
    // This gives the type's __qualname__, for example "int" or "Outer.Inner", without the module.
    // A failure is cleared and replaced by the placeholder text.
    Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "<failed to extract type name>";
    }
    return text;
}

void xdecref(PyObject*& object) noexcept {
    // The pointer is set to null before its reference is released, so running clear a second time,
    // as the destructor does after restore, does nothing.
    if (object != nullptr) decref(std::exchange(object, nullptr));
}

// Used by fetch when it is called while no exception is set.
const char* const kFetchFallback = "attempted to fetch exception but none was set";

} // namespace

PythonError PythonError::deferred(ExcClass cls, std::string message) {
    PythonError error;
    error.cls_ = cls;
    // No interpreter object is made here; the text is turned into a Python string only by restore.
    error.owned_ = std::move(message);
    return error;
}

PythonError PythonError::fixed(ExcClass cls, const char* message) noexcept {
    PythonError error;
    error.cls_ = cls;
    // Only the pointer is stored, so the message must stay alive until restore, as a string
    // literal does.
    error.fixed_ = message;
    return error;
}

PythonError PythonError::type_mismatch(PyObject* object, std::string_view expected) {
    PythonError error;
    error.cls_ = ExcClass::Type;
    // A strong reference to the object's type is kept, not the object itself. An int passed where
    // "PyString" is expected later reads "'int' object cannot be converted to 'PyString'".
    error.mismatch_type_ = reinterpret_cast<PyObject*>(Py_TYPE(object));
    Py_INCREF(error.mismatch_type_);
    error.expected_ = std::string(expected);
    return error;
}

PythonError PythonError::fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // PyErr_Fetch takes ownership of all three parts and clears the interpreter's error indicator.
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return fixed(ExcClass::System, kFetchFallback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Normalising turns value_ into an exception instance. Attaching the traceback to it keeps the
    // traceback with the value after restore.
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    PythonError error;
    error.normalised_ = true;
    error.type_ = type;
    error.value_ = value;
    error.traceback_ = traceback;
    return error;
}

PythonError::PythonError(PythonError&& other) noexcept {
    *this = std::move(other);
}

PythonError& PythonError::operator=(PythonError&& other) noexcept {
    // Without this guard, clear() would release the references that are about to be moved into the
    // same object.
    if (this == &other) return *this;
    clear();
    cls_ = other.cls_;
    normalised_ = other.normalised_;
    prefix_ = std::move(other.prefix_);
    owned_ = std::move(other.owned_);
    fixed_ = std::exchange(other.fixed_, nullptr);
    mismatch_type_ = std::exchange(other.mismatch_type_, nullptr);
    expected_ = std::move(other.expected_);
    cause_ = std::exchange(other.cause_, nullptr);
    // Exchanging the raw pointers leaves other holding none, so its destructor releases nothing
    // twice.
    type_ = std::exchange(other.type_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
    traceback_ = std::exchange(other.traceback_, nullptr);
    return *this;
}

PythonError::~PythonError() {
    clear();
}

void PythonError::clear() noexcept {
    xdecref(mismatch_type_);
    xdecref(cause_);
    xdecref(type_);
    xdecref(value_);
    xdecref(traceback_);
}

bool PythonError::is_exact_type_error() const noexcept {
    // A fetched error counts only if its type is exactly TypeError, not a subclass. A deferred
    // error counts if its class is Type, which covers type mismatches.
    if (normalised_) return type_ == PyExc_TypeError;
    return cls_ == ExcClass::Type;
}

std::string PythonError::deferred_text() const {
    if (normalised_) return {};
    // A fetched error has no deferred text; otherwise the fixed message is preferred to the owned
    // one.
    if (fixed_ != nullptr) return prefix_ + fixed_;
    return prefix_ + owned_;
}

void PythonError::restore() && {
    // The && qualifier makes restore consume the error. A fetched triple goes back to the
    // interpreter and the pointers are set to null, so the destructor releases nothing.
    if (normalised_) {
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(traceback_, nullptr));
        return;
    }
    std::string text;
    if (mismatch_type_ != nullptr) {
        text = prefix_ + "'" + qualified_type_name(mismatch_type_) + "' object cannot be converted to '" +
               expected_ + "'";
    } else {
        text = fixed_ != nullptr ? prefix_ + fixed_ : prefix_ + owned_;
    }
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) throw std::runtime_error("could not create the message of an exception");
    // PyErr_SetObject takes its own reference to the message, so the local reference is dropped
    // just after.
    PyErr_SetObject(class_object(cls_), message);
    Py_DECREF(message);
    if (cause_ != nullptr) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        // Fetching and normalising yields an exception instance to attach the cause to.
        // PyException_SetCause steals the cause, so the member is set to null first.
        PyErr_NormalizeException(&type, &value, &traceback);
        PyException_SetCause(value, std::exchange(cause_, nullptr));
        PyErr_Restore(type, value, traceback);
    }
    clear();
}

PythonError wrap_argument_error(std::string_view parameter, PythonError error) {
    // Errors that are not TypeErrors pass through untouched, keeping their own class and text.
    if (!error.is_exact_type_error()) return error;
    std::string prefix = "argument '" + std::string(parameter) + "': ";
    if (!error.normalised_) {
        // The name is placed in front of any existing prefix, so a second wrap reads "argument
        // 'a': argument 'b': ...".
        error.prefix_ = prefix + error.prefix_;
        return error;
    }
    // A TypeError raised by the interpreter: take its text and its cause into a new TypeError.
    Ref text = Ref::steal(PyObject_Str(error.value_));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        utf8 = "";
    }
    // For example, the interpreter's "expected str" on parameter path becomes "argument 'path':
    // expected str". The original exception is replaced, but its cause is carried over through the
    // new reference that PyException_GetCause returns.
    PythonError wrapped = PythonError::deferred(ExcClass::Type, prefix + utf8);
    wrapped.cause_ = PyException_GetCause(error.value_);
    return wrapped;
}

PythonError py_err_from_error(const zandrel::Error& error) {
    return PythonError::deferred(from_error_class(error.error_class()), error.message());
}

PythonError py_err_from_core_error(const zandrel::Error& error) {
    return PythonError::deferred(ExcClass::Value, error.message());
}

PythonError py_err_from_core_error_with_io(const zandrel::Error& error) {
    // Only the IO class changes: it becomes OSError, and every other class becomes ValueError.
    ExcClass cls = error.error_class() == ErrorClass::IO ? ExcClass::OS : ExcClass::Value;
    return PythonError::deferred(cls, error.message());
}

PythonError py_err_from_json_error(const zandrel::Error& error) {
    return PythonError::deferred(ExcClass::Value, error.message());
}

PythonError py_err_from_accelerator_error(const zandrel::Error& error) {
    // This mapping adds the fixed "invalid argument: " in front of the core message.
    return PythonError::deferred(ExcClass::Value, "invalid argument: " + error.message());
}

PythonError py_err_from_geo_core_error(const zandrel::Error& error) {
    return PythonError::deferred(ExcClass::Value, error.message());
}

PythonError py_err_from_spatial_econ_error(const zandrel::Error& error) {
    ExcClass cls = error.error_class() == ErrorClass::IO ? ExcClass::OS : ExcClass::Value;
    return PythonError::deferred(cls, error.message());
}

bool is_thread_start_failure(const std::exception& fault) noexcept {
    // oneTBB's text when a worker cannot be created (the errno text follows).
    return std::string_view(fault.what()).starts_with("pthread_create has failed");
}

PyObject* panic_exception_type() {
    static PyObject* type = nullptr; // created under the lock, kept for the process
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc("zandrel.PanicException",
                                         "An internal fault inside the native module. It derives from "
                                         "BaseException, so `except Exception` "
                                         "does not catch it.",
                                         PyExc_BaseException, nullptr);
        // If creation fails, nothing is cached, so a later call tries again.
        if (type == nullptr) throw std::runtime_error("could not create the panic exception type");
    }
    return type;
}

void raise_panic(std::string_view text) {
    PyObject* type = panic_exception_type();
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (message == nullptr) {
        // Not valid UTF-8: keep what can be decoded rather than lose the fault.
        PyErr_Clear();
        message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (message == nullptr) throw std::runtime_error("could not create the panic message");
    }
    // The exception type is cached, so PyErr_SetObject gets a borrowed type and the message is
    // released after it.
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

void abort_at_ffi_boundary() noexcept {
    std::fputs("fatal error: uncaught panic at ffi boundary\n", stderr);
    // The flush comes first because abort does not flush stdio buffers, and without it the message
    // could be lost.
    std::fflush(stderr);
    std::abort();
}

} // namespace zandrel::py
