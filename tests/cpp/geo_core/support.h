// Shared by the geo-core suites.
#pragma once

#include "geo_core/error.h"

#include <string>

namespace zandrel::geo {

// The display text of the GeoCoreError f throws, or "(no error)".
template <class F> std::string error_of(F&& f) {
    try {
        f();
    } catch (const GeoCoreError& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace zandrel::geo
