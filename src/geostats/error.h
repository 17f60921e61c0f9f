// The geostatistics error family. Its display text is the whole message the binding raises.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace zandrel::geostats {

enum class GeostatsErrorKind { InvalidInput, NotFitted, LinearSolve };

class GeostatsError : public zandrel::Error {
public:
    static GeostatsError invalid_input(std::string_view message);
    static GeostatsError not_fitted();
    static GeostatsError linear_solve(std::string_view message);

    GeostatsErrorKind kind() const noexcept { return kind_; }

private:
    GeostatsError(GeostatsErrorKind kind, std::string display) : Error(std::move(display)), kind_(kind) {}

    GeostatsErrorKind kind_;
};

[[noreturn]] void raise_invalid_input(std::string_view message);

} // namespace zandrel::geostats
