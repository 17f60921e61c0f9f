// Shared helpers of the booster tests: error texts of a call and small models built in code.
#pragma once

#include "../tree_support.h"
#include "core/booster/model/model.h"
#include "core/error.h"
#include "json/error.h"

#include <functional>
#include <string>
#include <vector>

namespace zandrel::core::testing {

// Returns reason() for a json::ReadError and what() for any other core Error, or "<no error>" when
// the call returns; other exception types pass through.
inline std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const json::ReadError& e) {
        return e.reason();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Only these four fields are set and the rest keep their defaults; the arguments run trees,
// feature count, initial value, learning rate.
inline Model model_of(std::vector<Tree> trees, std::size_t features, double init, double rate) {
    Model m;
    m.init_prediction = init;
    m.learning_rate = rate;
    m.feature_count = features;
    m.trees = std::move(trees);
    return m;
}

inline Tree tree_of(Node root) {
    return Tree{std::move(root)};
}

// Sparse offsets and ids are empty, so only the dense values are given.
inline PredictionArrays dense_arrays(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
    return PredictionArrays{rows, cols, values, {}, {}};
}

} // namespace zandrel::core::testing
