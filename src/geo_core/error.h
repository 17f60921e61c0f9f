// The geo core's one error family. An invalid-input error displays its message alone; a JSON failure
// displays as "serialization failed: {}" around the reader's or writer's text.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace zandrel::geo {

enum class GeoCoreErrorKind { InvalidInput, Serialization };

class GeoCoreError : public zandrel::Error {
public:
    static GeoCoreError invalid_input(std::string_view message);
    static GeoCoreError serialization(std::string_view detail);

    GeoCoreErrorKind kind() const noexcept { return kind_; }
    // The payload without the variant's wording: the message, or the reader's text.
    const std::string& detail() const noexcept { return detail_; }

private:
    GeoCoreError(GeoCoreErrorKind kind, std::string display, std::string detail)
        : Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

    GeoCoreErrorKind kind_;
    std::string detail_;
};

[[noreturn]] void raise_invalid_input(std::string_view message);

} // namespace zandrel::geo
