// Small helpers for the forecasting tests: timestamps from text and checks of invalid-input messages.
#pragma once

#include "core/error.h"
#include "core/forecasting/frame/frame.h"
#include "core/forecasting/frame/result.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core::testing {

// Parses timestamp text with the same parser the forecasting code uses.
inline Timestamp at(std::string_view text) {
    return parse_forecast_timestamp(text);
}

// Runs f and expects a CoreError whose display text is "invalid input: " + message.
template <class F>::testing::AssertionResult fails_with(F&& f, std::string_view message) {
    // Returns an AssertionResult so EXPECT_TRUE prints the actual and expected texts. Only
    // CoreError is caught; other exceptions propagate.
    try {
        f();
    } catch (const CoreError& e) {
        const std::string expected = "invalid input: " + std::string(message);
        // The whole display text must match exactly, including the "invalid input: " prefix.
        if (e.what() == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "message was \"" << e.what() << "\", expected \"" << expected << "\"";
    }
    return ::testing::AssertionFailure() << "no error; expected \"" << message << "\"";
}

inline ForecastRow row(std::string series, std::string_view time, double target,
                       CovariateMap covariates = {}) {
    // Builds a row with the target given last, matching the argument order of ForecastRow::make.
    return ForecastRow::make(std::move(series), at(time), std::move(covariates), target);
}

// A daily frame: each series from 2024-01-01, one row a day.
inline ForecastFrame daily(const std::vector<std::pair<std::string, std::vector<double>>>& series,
                           bool allow_missing_targets = false, bool allow_irregular = false) {
    // The k-th value of each series gets the start plus k times 86400 seconds, with zero
    // nanoseconds. Rows are appended series by series.
    const Timestamp start = at("2024-01-01");
    std::vector<ForecastRow> rows;
    for (const auto& [id, values] : series)
        for (std::size_t k = 0; k < values.size(); ++k)
            rows.push_back(ForecastRow::make(
                id, Timestamp{start.seconds + static_cast<std::int64_t>(k) * 86400, 0}, {}, values[k]));
    ForecastFrameMetadata m;
    m.allow_missing_targets = allow_missing_targets;
    m.allow_irregular = allow_irregular;
    // The frame is built as daily, with the two flags passed through the metadata.
    return ForecastFrame::create(std::move(rows), Frequency::Daily, std::move(m));
}

// Collects the predicted means in the order predictions() yields them.
inline std::vector<double> means(const ForecastResult& r) {
    std::vector<double> out;
    for (const ForecastPrediction& p : r.predictions())
        out.push_back(p.mean);
    return out;
}

} // namespace zandrel::core::testing
