// Small fixtures of the neural tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.h"
#include "core/error.h"
#include "neural/error.h"
#include "neural/graph/graphsage.h"

namespace zandrel::neural::testing {

inline accelerator::BackendSelection cpu() {
    return accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
}

inline GraphSageConfig cpu_config(std::vector<std::uint64_t> hidden_dims) {
    GraphSageConfig config;
    config.hidden_dims = std::move(hidden_dims);
    config.backend = cpu();
    return config;
}

inline FloatRows rows(const std::vector<std::vector<float>>& values) {
    FloatRows out;
    for (const auto& row : values)
        out.push_row(row);
    return out;
}

// The display text of the NeuralError the call throws.
inline std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const NeuralError& error) {
        return error.what();
    }
    return "<no NeuralError>";
}

// The display text of the CoreError the call throws.
inline std::string core_error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const core::CoreError& error) {
        return error.what();
    }
    return "<no CoreError>";
}

using Edges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

} // namespace zandrel::neural::testing
