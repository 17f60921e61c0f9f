// Small helpers for the forecasting tests: timestamps from text and checks of invalid-input messages.
#pragma once

#include "core/error.h"
#include "core/forecasting/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zandrel::core::testing {

inline Timestamp at(std::string_view text) {
    return parse_forecast_timestamp(text);
}

// Runs f and expects a CoreError whose display text is "invalid input: " + message.
template <class F>::testing::AssertionResult fails_with(F&& f, std::string_view message) {
    try {
        f();
    } catch (const CoreError& e) {
        const std::string expected = "invalid input: " + std::string(message);
        if (e.what() == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "message was \"" << e.what() << "\", expected \"" << expected << "\"";
    }
    return ::testing::AssertionFailure() << "no error; expected \"" << message << "\"";
}

inline ForecastRow row(std::string series, std::string_view time, double target,
                       CovariateMap covariates = {}) {
    return ForecastRow::make(std::move(series), at(time), std::move(covariates), target);
}

} // namespace zandrel::core::testing
