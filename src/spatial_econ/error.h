// The spatial-econometrics error family. Its display text is the complete message that reaches Python;
// only the I/O kind becomes an OSError.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace zandrel::econ {

// The kind decides error_class: Io maps to the IO class and every other kind to Value.
enum class SpatialEconErrorKind { InvalidInput, SingularSystem, Io, Serialization, GeoCore, Accelerator };

class SpatialEconError : public zandrel::Error {
public:
    static SpatialEconError invalid_input(std::string_view message);
    static SpatialEconError singular_system();
    static SpatialEconError io(std::string_view os_text);
    static SpatialEconError serialization(std::string_view json_text);
    static SpatialEconError geo_core(std::string_view geo_text);
    static SpatialEconError accelerator(std::string_view accelerator_text);

    SpatialEconErrorKind kind() const noexcept { return kind_; }
    // The text passed to the factory, without the kind prefix.
    const std::string& detail() const noexcept { return detail_; }
    ErrorClass error_class() const noexcept override {
        return kind_ == SpatialEconErrorKind::Io ? ErrorClass::IO : ErrorClass::Value;
    }

private:
    // Private, so every instance comes from one of the static factories.
    SpatialEconError(SpatialEconErrorKind kind, std::string display, std::string_view detail)
        : Error(std::move(display)), kind_(kind), detail_(detail) {}

    SpatialEconErrorKind kind_;
    std::string detail_;
};

// Always throws SpatialEconError::invalid_input(message).
[[noreturn]] void raise_invalid_input(std::string_view message);

} // namespace zandrel::econ
