// Helpers shared by the kriging, variogram and Kalman tests.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace zandrel::core::testing {

// The display text of the core error a call throws, or "<no error>".
template <class F> std::string core_error_text(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const CoreError& e) {
        return e.what();
    }
    return "<no error>";
}

inline std::string invalid(const std::string& message) { return "invalid input: " + message; }

} // namespace zandrel::core::testing
