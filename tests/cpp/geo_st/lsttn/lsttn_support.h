// Plain-arithmetic counterparts and small fixtures for the long-short profile tests: every reference here
// recomputes a tape loop's values with doubles, away from the tape.
#pragma once

#include "geo_st/lsttn/lsttn_loops.h"
#include "geo_st/transformer/forward/tape.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st::lsttn_testing {

using Vec = std::vector<double>;
using Mat = std::vector<Vec>;

inline std::vector<std::uint64_t> ops_since(const Tape& tape, std::uint64_t from) {
    std::vector<std::uint64_t> ops;
    for (std::uint64_t i = from; i < tape.size(); ++i)
        ops.push_back(tape.nodes()[i].op);
    return ops;
}

inline Vec values_of(const Tape& tape, const NodeList& nodes) {
    Vec out;
    for (NodeId n : nodes)
        out.push_back(tape.value(n));
    return out;
}

inline Mat values_of(const Tape& tape, const RowList& rows) {
    Mat out;
    for (const NodeList& row : rows)
        out.push_back(values_of(tape, row));
    return out;
}

inline bool faults(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::logic_error&) {
        return true;
    }
    return false;
}

// A smooth pattern of mixed signs.
inline Vec pattern_values(std::size_t count, double a = 0.37, double b = 0.2) {
    Vec v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = 0.45 * std::sin(a * static_cast<double>(i) + b) + 0.05;
    return v;
}

// The dropout rule written out: keep iff the xorshift hash of seed ^ counter * golden is at least the rate's
// share of 10000.
inline bool keeps(std::uint64_t seed, std::uint64_t counter, std::uint64_t threshold) {
    std::uint64_t h = seed ^ (counter * 0x9e3779b97f4a7c15ull);
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    return h % 10000 >= threshold;
}

// y[o] = theta[base + in * out + o] + sum_i theta[base + i * out + o] x[i] (input-major weights, biases
// last).
inline Vec affine(const Vec& theta, std::size_t base, std::size_t in, std::size_t out, const Vec& x) {
    Vec y(out);
    for (std::size_t o = 0; o < out; ++o) {
        double acc = theta[base + in * out + o];
        for (std::size_t i = 0; i < in; ++i)
            acc += theta[base + i * out + o] * x[i];
        y[o] = acc;
    }
    return y;
}

inline Vec relu(Vec x) {
    for (double& v : x)
        v = std::max(v, 0.0);
    return x;
}

// A graph in rows: offsets and targets.
struct Pattern {
    std::vector<std::uint64_t> offsets, targets;
    SparsePattern view() const { return {offsets, targets}; }
};

// Softmax of max(0, source_u . target_v) over each row's edges, rows concatenated.
inline Vec adaptive_weights(const Vec& theta, const Pattern& g, std::size_t e1, std::size_t e2) {
    Vec out;
    for (std::size_t u = 0; u + 1 < g.offsets.size(); ++u) {
        Vec scores;
        for (std::size_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e) {
            double s = 0.0;
            for (std::size_t k = 0; k < 10; ++k)
                s += theta[e1 + 10 * u + k] * theta[e2 + 10 * g.targets[e] + k];
            scores.push_back(std::max(s, 0.0));
        }
        if (scores.empty()) continue;
        const double m = *std::max_element(scores.begin(), scores.end());
        double z = 0.0;
        for (double& s : scores)
            z += (s = std::exp(s - m));
        for (double s : scores)
            out.push_back(s / z);
    }
    return out;
}

// Y[u] = sum over u's edges of w[e] x[target e].
inline Mat propagate(const Pattern& g, const Vec& w, const Mat& x, std::size_t width) {
    Mat y(g.offsets.size() - 1, Vec(width, 0.0));
    for (std::size_t u = 0; u + 1 < g.offsets.size(); ++u)
        for (std::size_t e = g.offsets[u]; e < g.offsets[u + 1]; ++e)
            for (std::size_t i = 0; i < width; ++i)
                y[u][i] += w[e] * x[g.targets[e]][i];
    return y;
}

// The three graph versions of the tests' 3-node graph 0 -> 1 (0.6), 0 -> 2 (0.4), 1 -> 2 (1.0): the graph,
// its row-normalised transpose and the candidate pattern with the missing self-loops.
struct ThreeNodeGraphs {
    Pattern forward{{0, 2, 3, 3}, {1, 2, 2}};
    Vec forward_weights{0.6, 0.4, 1.0};
    Pattern backward{{0, 0, 1, 3}, {0, 0, 1}};
    Vec backward_weights{1.0, 0.4 / 1.4, 1.0 / 1.4};
    Pattern adaptive{{0, 3, 5, 6}, {1, 2, 0, 2, 1, 2}};

    // The weight constants on a tape, and the graphs viewed over them.
    NodeList forward_nodes, backward_nodes;
    DiffusionGraphs on(Tape& tape) {
        forward_nodes = tape.constants(forward_weights);
        backward_nodes = tape.constants(backward_weights);
        return {forward.view(), forward_nodes, backward.view(), backward_nodes, adaptive.view()};
    }
};

// One diffusion layer in doubles: the 7W -> W map at `block` of [x, F1, F2, B1, B2, A1, A2] per node.
inline Mat diffusion_layer(const Vec& theta, const ThreeNodeGraphs& g, const Vec& adaptive, const Mat& x,
                           std::size_t block, std::size_t width) {
    const Mat f1 = propagate(g.forward, g.forward_weights, x, width),
              f2 = propagate(g.forward, g.forward_weights, f1, width);
    const Mat b1 = propagate(g.backward, g.backward_weights, x, width),
              b2 = propagate(g.backward, g.backward_weights, b1, width);
    const Mat a1 = propagate(g.adaptive, adaptive, x, width), a2 = propagate(g.adaptive, adaptive, a1, width);
    Mat out;
    for (std::size_t n = 0; n < x.size(); ++n) {
        Vec joined;
        for (const Mat* m : {&x, &f1, &f2, &b1, &b2, &a1, &a2})
            joined.insert(joined.end(), (*m)[n].begin(),
                          (*m)[n].begin() + static_cast<std::ptrdiff_t>(width));
        out.push_back(affine(theta, block, 7 * width, width, joined));
    }
    return out;
}

// Compares every used parameter's gradient with central differences of loss() (step 1e-6, tolerance
// 1e-5 relative plus 1e-8) and expects exactly 0 for the others. Returns how many used gradients exceed 1e-6,
// so a caller can make sure the check is not carried by zeros.
inline std::size_t expect_central_differences(Vec& theta, const Vec& gradient, const std::vector<bool>& used,
                                              const std::function<double()>& loss) {
    std::size_t moving = 0;
    for (std::size_t i = 0; i < theta.size(); ++i) {
        if (!used[i]) {
            EXPECT_EQ(gradient[i], 0.0) << i;
            continue;
        }
        const double keep = theta[i];
        theta[i] = keep + 1e-6;
        const double up = loss();
        theta[i] = keep - 1e-6;
        const double down = loss();
        theta[i] = keep;
        const double fd = (up - down) / 2e-6, g = gradient[i];
        EXPECT_LE(std::abs(g - fd), 1e-5 * std::max(std::abs(g), std::abs(fd)) + 1e-8) << i;
        moving += std::abs(g) > 1e-6 ? 1 : 0;
    }
    return moving;
}

} // namespace zandrel::st::lsttn_testing
