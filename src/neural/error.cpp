/*
 * Builds the six kinds of neural error, each with a display text returned by what() and up to two
 * payload strings kept for debug_text. It also turns accelerator failures caught inside
 * with_accelerator_errors into InvalidArgument errors.
 */
#include "neural/error.h"

#include <utility>

#include "accelerator/error.h"

namespace zandrel::neural {

// first_ holds the message or the expected value and second_ the actual value; kinds with a single
// payload leave second_ empty through the defaulted argument.
NeuralError::NeuralError(NeuralErrorKind kind, std::string display, std::string first, std::string second)
    : Error(std::move(display)), kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

NeuralError invalid_argument(std::string message) {
    std::string display = "invalid argument: " + message;
    return NeuralError(NeuralErrorKind::InvalidArgument, std::move(display), std::move(message));
}
NeuralError io_error(std::string message) {
    std::string display = "io error: " + message;
    return NeuralError(NeuralErrorKind::Io, std::move(display), std::move(message));
}
NeuralError json_error(std::string message) {
    std::string display = "json error: " + message;
    return NeuralError(NeuralErrorKind::Json, std::move(display), std::move(message));
}
NeuralError checksum_mismatch(std::string expected, std::string actual) {
    std::string display = "checksum mismatch: expected " + expected + ", got " + actual;
    return NeuralError(NeuralErrorKind::ChecksumMismatch, std::move(display), std::move(expected),
                       std::move(actual));
}
// The id is stored as decimal text, which debug_text prints without quotes.
NeuralError duplicate_id(std::uint64_t id) {
    return NeuralError(NeuralErrorKind::DuplicateId, "duplicate embedding id: " + std::to_string(id),
                       std::to_string(id));
}
NeuralError invalid_row_count(std::uint64_t expected, std::uint64_t actual) {
    std::string e = std::to_string(expected);
    std::string a = std::to_string(actual);
    return NeuralError(NeuralErrorKind::InvalidRowCount, "row count mismatch: expected " + e + ", got " + a,
                       e, a);
}

// Example: checksum_mismatch("ab", "cd") gives ChecksumMismatch { expected: "ab", actual: "cd" },
// while invalid_row_count(3, 5) gives InvalidRowCount { expected: 3, actual: 5 }, because numeric
// payloads stay unquoted.
std::string NeuralError::debug_text() const {
    auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    switch (kind_) {
    case NeuralErrorKind::InvalidArgument:
        return "InvalidArgument(" + quoted(first_) + ")";
    case NeuralErrorKind::Io:
        return "Io(" + quoted(first_) + ")";
    case NeuralErrorKind::Json:
        return "Json(" + quoted(first_) + ")";
    case NeuralErrorKind::ChecksumMismatch:
        return "ChecksumMismatch { expected: " + quoted(first_) + ", actual: " + quoted(second_) + " }";
    case NeuralErrorKind::DuplicateId:
        return "DuplicateId(" + first_ + ")";
    case NeuralErrorKind::InvalidRowCount:
        return "InvalidRowCount { expected: " + first_ + ", actual: " + second_ + " }";
    }
    // Reached only for a kind value outside the six enumerators, which yields empty text.
    return {};
}

// Must be called while an exception is being handled, as with_accelerator_errors does, because the
// bare throw rethrows that exception; an Error that is not an accelerator error leaves with its
// own type intact.
void rethrow_accelerator_error(const Error& error) {
    if (dynamic_cast<const accelerator::AcceleratorError*>(&error) != nullptr)
        throw invalid_argument(error.message());
    throw;
}

} // namespace zandrel::neural
