// The error family of the neural models and their artifacts. Six kinds; the display text (what()) is the
// complete message, and every kind reaches Python as ValueError with that text.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace zandrel::neural {

enum class NeuralErrorKind : std::uint8_t {
    InvalidArgument = 0,
    Io = 1,
    Json = 2,
    ChecksumMismatch = 3,
    DuplicateId = 4,
    InvalidRowCount = 5,
};

class NeuralError : public Error {
public:
    NeuralErrorKind kind() const noexcept { return kind_; }
    // The kind name with its payload: InvalidArgument("..."), ChecksumMismatch { expected: "..", actual: ".."
    // }.
    std::string debug_text() const;

    friend NeuralError invalid_argument(std::string message);
    friend NeuralError io_error(std::string message);
    friend NeuralError json_error(std::string message);
    friend NeuralError checksum_mismatch(std::string expected, std::string actual);
    friend NeuralError duplicate_id(std::uint64_t id);
    friend NeuralError invalid_row_count(std::uint64_t expected, std::uint64_t actual);

private:
    NeuralError(NeuralErrorKind kind, std::string display, std::string first, std::string second = {});

    NeuralErrorKind kind_;
    std::string first_;  // the message, or `expected`
    std::string second_; // `actual`
};

NeuralError invalid_argument(std::string message);
// From the operating system's description of an input/output failure.
NeuralError io_error(std::string message);
// From a JSON reader's or writer's message.
NeuralError json_error(std::string message);
NeuralError checksum_mismatch(std::string expected, std::string actual);
NeuralError duplicate_id(std::uint64_t id);
NeuralError invalid_row_count(std::uint64_t expected, std::uint64_t actual);

// Runs f, turning an accelerator failure into InvalidArgument with the accelerator's message.
template <class F> decltype(auto) with_accelerator_errors(F&& f);

// The accelerator's error is a plain Error; anything of another family is passed on untouched.
[[noreturn]] void rethrow_accelerator_error(const Error& error);

template <class F> decltype(auto) with_accelerator_errors(F&& f) {
    try {
        return f();
    } catch (const NeuralError&) {
        throw;
    } catch (const Error& error) {
        rethrow_accelerator_error(error);
    }
}

} // namespace zandrel::neural
