// Shared helper of the core data tests: the display text of the CoreError a call throws.
#pragma once

#include "core/error.h"

#include <string>

namespace zandrel::core::testing {

template <class F> std::string core_error_text(F&& call) {
    try {
        call();
    } catch (const CoreError& e) {
        return e.what();
    }
    return "<no error>";
}

} // namespace zandrel::core::testing
