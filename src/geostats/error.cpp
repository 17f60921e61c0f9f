/*
 * Builds the three geostatistics errors, each prefixing a fixed text for its kind to the caller's
 * message, so the display text alone tells the failures apart; raise_invalid_input throws the
 * invalid-input one and never returns.
 */
#include "geostats/error.h"

namespace zandrel::geostats {

GeostatsError GeostatsError::invalid_input(std::string_view message) {
    return GeostatsError(GeostatsErrorKind::InvalidInput, "invalid input: " + std::string(message));
}

GeostatsError GeostatsError::not_fitted() {
    return GeostatsError(GeostatsErrorKind::NotFitted, "model is not fitted");
}

GeostatsError GeostatsError::linear_solve(std::string_view message) {
    return GeostatsError(GeostatsErrorKind::LinearSolve, "linear solve failed: " + std::string(message));
}

void raise_invalid_input(std::string_view message) {
    throw GeostatsError::invalid_input(message);
}

} // namespace zandrel::geostats
