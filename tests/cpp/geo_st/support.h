// Small helpers shared by the spatio-temporal tests.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "geo_st/error.h"

namespace zandrel::st::testing {

// The display text of the spatio-temporal error the call throws.
inline std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const SpatioTemporalError& error) {
        return error.message();
    }
    return "<no SpatioTemporalError>";
}

inline SpatioTemporalErrorKind error_kind(const std::function<void()>& call) {
    try {
        call();
    } catch (const SpatioTemporalError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no SpatioTemporalError";
    return SpatioTemporalErrorKind::NotFit;
}

} // namespace zandrel::st::testing
