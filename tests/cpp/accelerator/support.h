// Small fixtures shared by the accelerator tests.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "accelerator/backend.h"

namespace zandrel::accelerator::testing {

// A selection as a stored artifact may hold it: not checked against what this build can run.
inline BackendSelection stored(const std::string& name) {
    return BackendSelection{name, name, {}};
}

inline std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const AcceleratorError& error) {
        return error.message();
    }
    return "<no AcceleratorError>";
}

} // namespace zandrel::accelerator::testing
