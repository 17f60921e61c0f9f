// Small helpers shared by the spatio-temporal tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_st/frame/error.h"
#include "geo_st/frame/graph_temporal_frame.h"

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

// Three nodes, edges 0 -> 1 (weight 2), 0 -> 2 (weight 2), 1 -> 2 (weight 1).
inline GraphTemporalFrame chain_frame(std::vector<std::vector<double>> target, std::uint64_t horizon) {
    std::vector<std::int64_t> timestamps(target.size());
    for (std::size_t t = 0; t < timestamps.size(); ++t)
        timestamps[t] = static_cast<std::int64_t>(t);
    return GraphTemporalFrame::make({"a", "b", "c"}, timestamps, std::move(target), std::nullopt,
                                    CsrAdjacency::make({0, 2, 3, 3}, {1, 2, 2}, {2.0, 2.0, 1.0}, 3), horizon,
                                    "D", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt);
}

// Three smooth series of `steps` rows.
inline std::vector<std::vector<double>> wave(std::size_t steps) {
    std::vector<std::vector<double>> target(steps);
    for (std::size_t t = 0; t < steps; ++t)
        target[t] = {std::sin(0.5 * t) + 2.0, std::cos(0.3 * t), 0.1 * static_cast<double>(t % 4)};
    return target;
}

// A ring of n nodes, each edge weight 1: multiplying by it moves every value one node back.
inline CsrAdjacency ring(std::uint64_t n) {
    std::vector<std::uint64_t> indptr(n + 1), indices(n);
    for (std::uint64_t i = 0; i <= n; ++i)
        indptr[i] = i;
    for (std::uint64_t i = 0; i < n; ++i)
        indices[i] = (i + 1) % n;
    return CsrAdjacency::make(indptr, indices, std::vector<double>(n, 1.0), n);
}

} // namespace zandrel::st::testing
