/*
 * Builds the geo core's two error kinds: an invalid-input error displays its message unchanged, a
 * serialization error prefixes its detail, and raise_invalid_input throws the former.
 */
#include "geo_core/error.h"

namespace zandrel::geo {

GeoCoreError GeoCoreError::invalid_input(std::string_view message) {
    return GeoCoreError(GeoCoreErrorKind::InvalidInput, std::string(message), std::string(message));
}

GeoCoreError GeoCoreError::serialization(std::string_view detail) {
    return GeoCoreError(GeoCoreErrorKind::Serialization, "serialization failed: " + std::string(detail),
                        std::string(detail));
}

void raise_invalid_input(std::string_view message) {
    throw GeoCoreError::invalid_input(message);
}

} // namespace zandrel::geo
