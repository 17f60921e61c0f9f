// Helpers shared by the spatial-econometrics suites.
#pragma once

#include <string>

#include "accelerator/backend.h"
#include "spatial_econ/error.h"

namespace zandrel::econ {

// The display text of the SpatialEconError that f throws, or "(no error)".
template <class F> std::string econ_error(F&& f) {
    try {
        f();
    } catch (const SpatialEconError& e) {
        return e.what();
    }
    return "(no error)";
}

inline const accelerator::BackendSelection kCpu = accelerator::select_backend("cpu");

} // namespace zandrel::econ
