// The one error family of the graph forecasters and the graph transformer. Every kind reaches Python as
// ValueError with the display text, the input/output kind included.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace zandrel::st {

enum class SpatioTemporalErrorKind { InvalidFrame, NotFit, Io, Serde, InvalidBackend };

class SpatioTemporalError : public zandrel::Error {
public:
    // "invalid graph temporal frame: {}": every invalid input, not only frames.
    static SpatioTemporalError invalid_frame(std::string_view message);
    // "model must be fit before prediction".
    static SpatioTemporalError not_fit();
    // "io error: {}" with the operating system's text.
    static SpatioTemporalError io(std::string_view os_text);
    // "serialization error: {}" with the JSON reader's or writer's text.
    static SpatioTemporalError serde(std::string_view json_text);
    // "invalid compute backend: {}" with the accelerator's text.
    static SpatioTemporalError invalid_backend(std::string_view message);

    SpatioTemporalErrorKind kind() const noexcept { return kind_; }
    // The payload without the kind's wording (empty for NotFit).
    const std::string& detail() const noexcept { return detail_; }
    // The debugging form: the kind's name with its payload.
    std::string debug_text() const;

private:
    SpatioTemporalError(SpatioTemporalErrorKind kind, std::string display_text, std::string detail);

    SpatioTemporalErrorKind kind_;
    std::string detail_;
};

// Runs f and turns what the neighbouring families throw into this family: an accelerator error becomes
// InvalidBackend, a JSON error Serde and a file-system error Io.
template <class F> auto with_spatio_temporal_errors(F&& f) -> decltype(f());
[[noreturn]] void rethrow_as_spatio_temporal_error();

template <class F> auto with_spatio_temporal_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SpatioTemporalError&) {
        throw;
    } catch (const zandrel::Error&) {
        rethrow_as_spatio_temporal_error();
    }
}

} // namespace zandrel::st
