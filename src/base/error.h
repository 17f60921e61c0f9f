// The root of every error family. A family (CoreError, AcceleratorError, ...) derives from Error, carries its
// complete display text and says which Python exception it becomes at the module boundary. Anything thrown that
// is not an Error is an internal fault and surfaces as the module's panic exception.
#pragma once

#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace zandrel {

// The Python exception an error turns into at the boundary.
enum class ErrorClass { Value, IO, Type, Runtime };

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual ErrorClass error_class() const noexcept { return ErrorClass::Value; }

private:
    std::string message_;
};

// A failure of the file system, worded as the operating system reports it: "No such file or directory (os error 2)".
class IoError : public Error {
public:
    using Error::Error;
    ErrorClass error_class() const noexcept override { return ErrorClass::IO; }
};

inline std::string os_error_text(int errnum) {
    return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

} // namespace zandrel
