// The accelerator's one error family. Its only kind is InvalidArgument; the text is the complete message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandrel::accelerator {

class AcceleratorError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept { return "InvalidArgument"; }
    // The debugging form: the kind name with the message.
    std::string debug_text() const { return std::string(kind()) + "(\"" + message() + "\")"; }
};

// GPU buffers carry 32-bit counts and indices; a host value beyond that range is refused rather than
// truncated.
uint32_t checked_u32(uint64_t value, std::string_view what);

} // namespace zandrel::accelerator
