// The core library's one error family. Its display text is complete: an invalid-input check reads
// "invalid input: <message>", a model file failure "model IO error: <os text>", a JSON failure
// "serialization error: <reader text>". Only the model file variant becomes an OSError in Python.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace zandrel::core {

enum class CoreErrorKind { InvalidInput, ModelIo, Serialization };

class CoreError : public zandrel::Error {
public:
    // A complete display text given as is; counts as invalid input.
    using Error::Error;

    CoreError(CoreErrorKind kind, std::string display_text, std::string detail);

    static CoreError invalid_input(std::string_view message);
    static CoreError model_io(std::string_view os_text);
    static CoreError serialization(std::string_view json_text);

    CoreErrorKind kind() const noexcept { return kind_; }
    // The payload without its variant prefix (the whole text for the plain constructor).
    const std::string& detail() const noexcept { return plain_ ? message() : detail_; }
    ErrorClass error_class() const noexcept override {
        return kind_ == CoreErrorKind::ModelIo ? ErrorClass::IO : ErrorClass::Value;
    }

private:
    CoreErrorKind kind_ = CoreErrorKind::InvalidInput;
    std::string detail_;
    bool plain_ = true;
};

// Cold path of every invalid-input check.
[[noreturn]] void raise_invalid_input(std::string_view message);

} // namespace zandrel::core
