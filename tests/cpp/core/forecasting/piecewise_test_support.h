// Shared pieces of the piecewise-linear seasonal tests: a configuration without seasonal blocks and numbers
// read from JSON value trees.
#pragma once

#include "core/forecasting/piecewise/piecewise_config.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

namespace zandrel::core::testing {

// No Fourier blocks; logistic growth gets cap 10.
inline PiecewiseLinearSeasonalConfig bare(Growth growth = Growth::Linear) {
    PiecewiseLinearSeasonalConfig c;
    c.weekly_fourier_order = 0;
    c.growth = growth;
    if (growth == Growth::Logistic) c.cap = 10.0;
    return c;
}

inline double number(const json::Value& v) {
    const json::Number& n = v.as_number();
    return n.kind == json::Number::Kind::F64   ? n.f
           : n.kind == json::Number::Kind::U64 ? double(n.u)
                                               : double(n.i);
}

// The member as a number; NaN for null, and a test failure when the key is missing.
inline double member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    EXPECT_NE(v, nullptr) << key;
    return v && !v->is_null() ? number(*v) : std::nan("");
}

} // namespace zandrel::core::testing
