// Helpers shared by the probabilistic-score tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "prob/distribution_scores.h"

namespace zandrel::prob::testing {

// The display text of the core error a call throws, or "<no error>".
template <class F> std::string error_text(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const core::CoreError& e) {
        return e.what();
    }
    return "<no error>";
}

inline std::string invalid(const std::string& message) {
    return "invalid input: " + message;
}

inline PredictionRows rows_of(const std::vector<std::vector<double>>& rows) {
    PredictionRows out;
    for (const auto& row : rows)
        out.push_row(row);
    return out;
}

} // namespace zandrel::prob::testing
