/*
 * Builds the three prefixed kinds of core error, each keeping its display text and a prefix-free
 * detail. `raise_invalid_input` throws the invalid-input kind.
 */
#include "core/error.h"

#include <utility>

namespace zandrel::core {

CoreError::CoreError(CoreErrorKind kind, std::string display_text, std::string detail)
    : Error(std::move(display_text)), kind_(kind), detail_(std::move(detail)), plain_(false) {}

CoreError CoreError::invalid_input(std::string_view message) {
    return CoreError(CoreErrorKind::InvalidInput, "invalid input: " + std::string(message),
                     std::string(message));
}

CoreError CoreError::model_io(std::string_view os_text) {
    return CoreError(CoreErrorKind::ModelIo, "model IO error: " + std::string(os_text), std::string(os_text));
}

CoreError CoreError::serialization(std::string_view json_text) {
    return CoreError(CoreErrorKind::Serialization, "serialization error: " + std::string(json_text),
                     std::string(json_text));
}

void raise_invalid_input(std::string_view message) {
    throw CoreError::invalid_input(message);
}

} // namespace zandrel::core
