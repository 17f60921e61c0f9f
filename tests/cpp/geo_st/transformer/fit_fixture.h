// Small periodic panels and configurations for the graph transformer fit and schedule tests, and a Ctrl-C
// stand-in that fires after a number of checks.
#pragma once

#include "base/interrupt.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "geo_st/transformer/model/graph_transformer_config.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zandrel::st::testing {

// Nodes in a ring, one step a week, a cosine of `period` steps per node (phase shifted by node).
inline GraphTemporalFrame periodic_frame(std::size_t steps, std::size_t nodes = 2,
                                         const std::string& frequency = "weekly", double period = 8.0) {
    std::vector<std::string> ids;
    std::vector<std::uint64_t> indptr = {0}, indices;
    std::vector<double> weights;
    for (std::size_t n = 0; n < nodes; ++n) {
        ids.push_back("n" + std::to_string(n));
        indices.push_back((n + 1) % nodes);
        weights.push_back(1.0);
        indptr.push_back(indices.size());
    }
    std::vector<std::int64_t> timestamps(steps);
    std::vector<std::vector<double>> target(steps, std::vector<double>(nodes));
    for (std::size_t t = 0; t < steps; ++t) {
        timestamps[t] = static_cast<std::int64_t>(t) * 604800;
        for (std::size_t n = 0; n < nodes; ++n)
            target[t][n] = 10.0 + 3.0 * std::cos(6.283185307179586 * static_cast<double>(t + n) / period) +
                           static_cast<double>(n);
    }
    return GraphTemporalFrame::make(ids, timestamps, target, std::nullopt,
                                    CsrAdjacency::make(indptr, indices, weights, nodes), 1, frequency,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

inline ComputeBackendSelection cpu_backend() {
    return {"cpu", "cpu", {"cpu", "metal"}};
}

// Weekly data with period 4: patch width 1 and a seasonal lag of four patches, so a lookback of 6 holds.
inline PaperGraphTransformerConfig fit_config(PaperGraphTransformerProfile profile,
                                              std::uint64_t epochs = 1) {
    PaperGraphTransformerConfig c;
    c.profile = profile;
    c.lookback = profile == PaperGraphTransformerProfile::LongShortFusion ? 6 : 4;
    c.hidden_size = 2;
    c.attention_heads = 1;
    c.graph_order = 1;
    c.experts = 2;
    c.periodicity = 4;
    c.recent_window = 3;
    c.epochs = epochs;
    c.learning_rate = 0.05;
    c.weight_decay = 1e-5;
    c.batch_size = 32;
    c.backend = cpu_backend();
    return c;
}

// The exception of the stand-in Ctrl-C.
struct Interrupted {};

// Installs a check that lets `allowed` checks pass and throws at the next; removed with the object.
class InterruptAfter {
public:
    explicit InterruptAfter(std::uint64_t allowed) {
        remaining() = static_cast<std::int64_t>(allowed);
        g_interrupt_check.store(&check);
    }
    ~InterruptAfter() { g_interrupt_check.store(nullptr); }
    InterruptAfter(const InterruptAfter&) = delete;
    InterruptAfter& operator=(const InterruptAfter&) = delete;

private:
    // Checks also run on worker threads.
    static std::atomic<std::int64_t>& remaining() {
        static std::atomic<std::int64_t> n{0};
        return n;
    }
    static void check() {
        if (remaining().fetch_sub(1) <= 0) throw Interrupted{};
    }
};

} // namespace zandrel::st::testing
