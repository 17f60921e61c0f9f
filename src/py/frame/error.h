// PythonError: a Python exception waiting to be raised. Built from native text without touching the
// interpreter, so it can be made on any thread; only raising it (restore) needs the interpreter lock.
#pragma once

#include "base/error.h"
#include "py/frame/ref.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::py {

// The built-in exception classes the module raises.
enum class ExcClass : std::uint8_t {
    Value,
    OS,
    Runtime,
    Type,
    System,
    Overflow,
    Import,
    Memory,
    KeyboardInterrupt
};

class PythonError {
public:
    // A deferred error with a message composed at run time.
    static PythonError deferred(ExcClass cls, std::string message);
    // A deferred error with a constant message of the program.
    static PythonError fixed(ExcClass cls, const char* message) noexcept;
    // A TypeError "'{}' object cannot be converted to '{}'", composed when raised. Needs the lock.
    static PythonError type_mismatch(PyObject* object, std::string_view expected);
    // Takes the pending exception after a C API call reported failure. Needs the lock.
    static PythonError fetch();

    PythonError(PythonError&& other) noexcept;
    PythonError& operator=(PythonError&& other) noexcept;
    PythonError(const PythonError&) = delete;
    PythonError& operator=(const PythonError&) = delete;
    ~PythonError();

    // Makes this error the interpreter's pending exception. Needs the lock.
    void restore() &&;

    bool is_exact_type_error() const noexcept;
    // The message as far as it is known without the interpreter (deferred forms only); for tests and logs.
    std::string deferred_text() const;

    // "argument '{}': {}" for an exact TypeError; anything else unchanged. Needs the lock for a fetched
    // error.
    friend PythonError wrap_argument_error(std::string_view parameter, PythonError error);

private:
    PythonError() = default;
    void clear() noexcept;

    ExcClass cls_ = ExcClass::Value;
    bool normalised_ = false;
    std::string prefix_;          // "argument '{}': " once wrapped
    std::string owned_;           // owned message text
    const char* fixed_ = nullptr; // constant message text
    PyObject* mismatch_type_ = nullptr;
    std::string expected_;
    PyObject* cause_ = nullptr;
    PyObject* type_ = nullptr; // normalised form
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

PythonError wrap_argument_error(std::string_view parameter, PythonError error);

inline PythonError value_error(std::string message) {
    return PythonError::deferred(ExcClass::Value, std::move(message));
}
inline PythonError type_error(std::string message) {
    return PythonError::deferred(ExcClass::Type, std::move(message));
}
inline PythonError runtime_error(std::string message) {
    return PythonError::deferred(ExcClass::Runtime, std::move(message));
}

// Converters from the error families. Each builds native text only, so it runs without the lock.
using ErrorConverter = PythonError (*)(const zandrel::Error&);

// The class the error names (error_class()), with its display text.
PythonError py_err_from_error(const zandrel::Error& error);
// Every core error as ValueError with its display text, whatever its kind.
PythonError py_err_from_core_error(const zandrel::Error& error);
// The booster file methods: an I/O kind becomes OSError, the others ValueError.
PythonError py_err_from_core_error_with_io(const zandrel::Error& error);
// A JSON reader or writer error as ValueError with its own text.
PythonError py_err_from_json_error(const zandrel::Error& error);
// An accelerator error as ValueError "invalid argument: {}".
PythonError py_err_from_accelerator_error(const zandrel::Error& error);
// A geo-core error as ValueError with its display text.
PythonError py_err_from_geo_core_error(const zandrel::Error& error);
// A spatial-econometrics error: its I/O kind becomes OSError, the others ValueError, with the display text.
PythonError py_err_from_spatial_econ_error(const zandrel::Error& error);

// Whether a fault is the pool failing to start a worker thread: the thread library reports it as a runtime
// error, but under an address-space limit it is memory that cannot be had, so it becomes MemoryError.
bool is_thread_start_failure(const std::exception& fault) noexcept;

// The module's panic exception type (a direct BaseException subclass), created on first use. Needs the lock.
PyObject* panic_exception_type();
// Sets the panic exception with the fault's text as the pending exception. Needs the lock.
void raise_panic(std::string_view text);
// The fault report for a failure that would otherwise unwind into the interpreter; never returns.
[[noreturn]] void abort_at_ffi_boundary() noexcept;

} // namespace zandrel::py
