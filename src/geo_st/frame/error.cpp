/*
 * Creates SpatioTemporalError values and maps the neighbouring error families onto them. Each
 * factory pairs a kind with a display text (the kind's wording plus the payload) and a detail that
 * holds the payload alone. debug_text rebuilds a kind-and-payload form from the kind and the
 * detail. rethrow_as_spatio_temporal_error must run inside a catch handler, as it does in
 * with_spatio_temporal_errors, because it rethrows the exception being handled.
 */
#include "geo_st/frame/error.h"

#include "accelerator/error.h"
#include "json/error.h"

#include <exception>
#include <utility>

namespace zandrel::st {

SpatioTemporalError::SpatioTemporalError(SpatioTemporalErrorKind kind, std::string display_text,
                                         std::string detail)
    : Error(std::move(display_text)), kind_(kind), detail_(std::move(detail)) {}

SpatioTemporalError SpatioTemporalError::invalid_frame(std::string_view message) {
    return {SpatioTemporalErrorKind::InvalidFrame, "invalid graph temporal frame: " + std::string(message),
            std::string(message)};
}

SpatioTemporalError SpatioTemporalError::not_fit() {
    // NotFit carries no payload, so its detail is empty and debug_text prints the bare kind name.
    return {SpatioTemporalErrorKind::NotFit, "model must be fit before prediction", std::string()};
}

SpatioTemporalError SpatioTemporalError::io(std::string_view os_text) {
    return {SpatioTemporalErrorKind::Io, "io error: " + std::string(os_text), std::string(os_text)};
}

SpatioTemporalError SpatioTemporalError::serde(std::string_view json_text) {
    return {SpatioTemporalErrorKind::Serde, "serialization error: " + std::string(json_text),
            std::string(json_text)};
}

SpatioTemporalError SpatioTemporalError::invalid_backend(std::string_view message) {
    return {SpatioTemporalErrorKind::InvalidBackend, "invalid compute backend: " + std::string(message),
            std::string(message)};
}

std::string SpatioTemporalError::debug_text() const {
    switch (kind_) {
    case SpatioTemporalErrorKind::InvalidFrame:
        // The detail is inserted as is between the quotes.
        return "InvalidFrame(\"" + detail_ + "\")";
    case SpatioTemporalErrorKind::NotFit:
        return "NotFit";
    case SpatioTemporalErrorKind::Io:
        return "Io(\"" + detail_ + "\")";
    case SpatioTemporalErrorKind::Serde:
        return "Serde(\"" + detail_ + "\")";
    case SpatioTemporalErrorKind::InvalidBackend:
        return "InvalidBackend(\"" + detail_ + "\")";
    }
    // Reached only for a value outside the five kinds.
    return std::string();
}

void rethrow_as_spatio_temporal_error() {
    try {
        // Rethrows the exception currently being handled, so the function is only valid inside a
        // catch block. Exceptions of any other type propagate unchanged.
        throw;
    } catch (const accelerator::AcceleratorError& error) {
        throw SpatioTemporalError::invalid_backend(error.message());
    } catch (const json::ReadError& error) {
        throw SpatioTemporalError::serde(error.message());
    } catch (const IoError& error) {
        throw SpatioTemporalError::io(error.message());
    }
}

} // namespace zandrel::st
