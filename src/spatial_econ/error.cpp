/*
 * Factories for each SpatialEconError kind. Each builds the display text by prefixing its kind's
 * label, except invalid input, which is used verbatim. Each keeps the unprefixed text as the
 * detail, and raise_invalid_input throws the invalid-input kind.
 */
#include "spatial_econ/error.h"

namespace zandrel::econ {

SpatialEconError SpatialEconError::invalid_input(std::string_view message) {
    return {SpatialEconErrorKind::InvalidInput, std::string(message), message};
}
SpatialEconError SpatialEconError::singular_system() {
    // A fixed message with an empty detail.
    return {SpatialEconErrorKind::SingularSystem, "linear system is singular or ill-conditioned", ""};
}
SpatialEconError SpatialEconError::io(std::string_view os_text) {
    return {SpatialEconErrorKind::Io, "io error: " + std::string(os_text), os_text};
}
SpatialEconError SpatialEconError::serialization(std::string_view json_text) {
    return {SpatialEconErrorKind::Serialization, "serialization error: " + std::string(json_text), json_text};
}
SpatialEconError SpatialEconError::geo_core(std::string_view geo_text) {
    return {SpatialEconErrorKind::GeoCore, "geo core error: " + std::string(geo_text), geo_text};
}
SpatialEconError SpatialEconError::accelerator(std::string_view accelerator_text) {
    return {SpatialEconErrorKind::Accelerator, "accelerator backend error: " + std::string(accelerator_text),
            accelerator_text};
}

void raise_invalid_input(std::string_view message) {
    throw SpatialEconError::invalid_input(message);
}

} // namespace zandrel::econ
