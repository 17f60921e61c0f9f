// Helpers shared by the JSON tests: the display text of a failed read.
#pragma once

#include "json/error.h"

#include <functional>
#include <string>

namespace zandrel::json::fx {

// The what() of the ReadError `f` throws, or "no error".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ReadError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace zandrel::json::fx
