// The graph transformer's forward arithmetic written out with plain doubles, for checking the recorded tapes:
// the input embedding, the affine maps, the softmax attention recipe and the small state and graph the
// forward tests share.
#pragma once

#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace zandrel::st::reference {

using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

// A fixed smooth pattern of mixed signs over the whole layout, with zero moments.
inline void fill_parameters(TrainableGraphTransformerState& s) {
    s.parameters.resize(s.layout().parameter_count());
    for (std::size_t i = 0; i < s.parameters.size(); ++i)
        s.parameters[i] = 0.45 * std::sin(0.37 * static_cast<double>(i) + 0.2) + 0.05;
    s.first_moment.assign(s.parameters.size(), 0.0);
    s.second_moment.assign(s.parameters.size(), 0.0);
}

// N = 4, H = 4; by default two heads, two experts, one graph order and two horizon steps.
inline TrainableGraphTransformerState small_state(std::uint64_t heads = 2, std::uint64_t experts = 2,
                                                  std::uint64_t graph_order = 1, std::uint64_t horizons = 2) {
    TrainableGraphTransformerState s;
    s.nodes = 4;
    s.hidden = 4;
    s.attention_heads = heads;
    s.periodicity = 6;
    s.periodic_short_lag = 3;
    s.context_window = 4;
    s.recent_window = 2;
    s.horizons = horizons;
    s.experts = experts;
    s.graph_order = graph_order;
    fill_parameters(s);
    return s;
}

// 0 -> 1, 0 -> 2, 1 -> 2, 2 -> 0, 2 -> 3 (row-normalised); node 3 has no outgoing edge.
inline CsrAdjacency small_graph() {
    return CsrAdjacency::make({0, 2, 3, 5, 5}, {1, 2, 2, 0, 3}, {0.6, 0.4, 1.0, 0.5, 0.5}, 4);
}

inline const Matrix kWindow = {{0.3, -0.2, 0.8, 0.1}, {-0.5, 0.4, 0.2, 0.9}, {0.7, 0.1, -0.3, -0.6}};

// The pass's inputs for a window; the rows and graph must outlive the call.
inline ForwardPassInputs window_inputs(PaperGraphTransformerProfile profile, const Matrix& rows,
                                       const CsrAdjacency& graph, std::uint64_t origin = 5) {
    ForwardPassInputs in;
    in.profile = profile;
    in.rows = rows;
    in.row_count = rows.size();
    in.adjacency = &graph;
    in.origin = origin;
    return in;
}

// (f(theta + step e_i) - f(theta - step e_i)) / (2 step) for every parameter i.
inline Vector central_differences(const TrainableGraphTransformerState& s,
                                  const std::function<double(const TrainableGraphTransformerState&)>& f,
                                  double step = 1e-6) {
    Vector out(s.parameters.size());
    TrainableGraphTransformerState moved = s;
    for (std::size_t i = 0; i < out.size(); ++i) {
        moved.parameters[i] = s.parameters[i] + step;
        const double up = f(moved);
        moved.parameters[i] = s.parameters[i] - step;
        const double down = f(moved);
        moved.parameters[i] = s.parameters[i];
        out[i] = (up - down) / (2 * step);
    }
    return out;
}

inline double sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// Weights input-major, bias row last.
inline Vector affine(const Vector& th, std::size_t base, std::size_t h, const Vector& x) {
    Vector y(h);
    for (std::size_t o = 0; o < h; ++o) {
        double acc = th[base + h * h + o];
        for (std::size_t k = 0; k < h; ++k)
            acc += th[base + k * h + o] * x[k];
        y[o] = acc;
    }
    return y;
}

// Output-major: row o holds its h weights, then its bias.
inline double row_map(const Vector& th, std::size_t base, std::size_t o, const Vector& x) {
    const std::size_t h = x.size(), row = base + (h + 1) * o;
    double acc = th[row + h];
    for (std::size_t d = 0; d < h; ++d)
        acc += th[row + d] * x[d];
    return acc;
}

inline Vector softmax(Vector scores) {
    const double m = *std::max_element(scores.begin(), scores.end());
    double z = 0.0;
    for (double& x : scores)
        z += (x = std::exp(x - m));
    for (double& x : scores)
        x /= z;
    return scores;
}

// Per head: dot scores (plus the biases), softmax, weighted values; no scale, no output map.
inline Vector attend(std::size_t heads, const Vector& q, const Matrix& keys, const Matrix& values,
                     const Vector* biases = nullptr) {
    const std::size_t h = q.size();
    Vector out(h, 0.0);
    for (std::size_t j = 0; j < heads; ++j) {
        const std::size_t lo = j * h / heads, hi = (j + 1) * h / heads;
        Vector score(keys.size(), 0.0);
        for (std::size_t m = 0; m < keys.size(); ++m) {
            for (std::size_t d = lo; d < hi; ++d)
                score[m] += q[d] * keys[m][d];
            if (biases != nullptr) score[m] += (*biases)[m];
        }
        const Vector w = softmax(score);
        for (std::size_t d = lo; d < hi; ++d)
            for (std::size_t m = 0; m < keys.size(); ++m)
                out[d] += w[m] * values[m][d];
    }
    return out;
}

// H0[t][n][d] = tanh(bias + seven weighted features + both degree embeddings).
inline std::vector<Matrix> input_embedding(const TrainableGraphTransformerState& s, const Matrix& rows,
                                           const CsrAdjacency& g, std::uint64_t origin) {
    const Vector& th = s.parameters;
    const ParameterLayout L = s.layout();
    const std::size_t n_count = s.nodes, h = s.hidden, steps = rows.size();
    Vector in_count(n_count, 0.0), out_count(n_count, 0.0);
    for (std::size_t n = 0; n < n_count; ++n) {
        out_count[n] = static_cast<double>(g.indptr[n + 1] - g.indptr[n]);
        for (std::size_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
            in_count[g.indices[e]] += 1.0;
    }
    const double two_pi = 6.283185307179586;
    const double short_period =
        static_cast<double>(s.periodic_short_lag ? s.periodic_short_lag : s.periodicity);
    std::vector<Matrix> h0(steps, Matrix(n_count, Vector(h)));
    for (std::size_t t = 0; t < steps; ++t) {
        const double tau = static_cast<double>(t + 1) / static_cast<double>(steps);
        const double k = static_cast<double>(t + 1 + origin);
        const double pos_short = std::sin(k * two_pi / short_period);
        const double pos_long = std::sin(k * two_pi / static_cast<double>(s.periodicity));
        for (std::size_t n = 0; n < n_count; ++n) {
            double ns = 0.0;
            for (std::size_t e = g.indptr[n]; e < g.indptr[n + 1]; ++e)
                ns += g.data[e] * rows[t][g.indices[e]];
            for (std::size_t d = 0; d < h; ++d) {
                const double feat[7] = {rows[t][n],
                                        ns,
                                        std::sin(th[L.start(1) + d] * tau + th[L.start(2) + d]),
                                        pos_short,
                                        pos_long,
                                        in_count[n] / n_count,
                                        out_count[n] / n_count};
                double acc = th[L.start(0) + 7 * h + d];
                for (std::size_t q = 0; q < 7; ++q)
                    acc += th[L.start(0) + q * h + d] * feat[q];
                acc += th[L.start(3) + std::min<std::size_t>(n_count, in_count[n]) * h + d];
                acc += th[L.start(4) + std::min<std::size_t>(n_count, out_count[n]) * h + d];
                h0[t][n][d] = std::tanh(acc);
            }
        }
    }
    return h0;
}

// The last step of each node attending over all its steps with map 0.
inline Matrix temporal_last_step(const TrainableGraphTransformerState& s, const std::vector<Matrix>& h0) {
    const ParameterLayout L = s.layout();
    const std::size_t h = s.hidden, steps = h0.size();
    Matrix tn(s.nodes);
    for (std::size_t n = 0; n < s.nodes; ++n) {
        Matrix keys, values;
        for (std::size_t t = 0; t < steps; ++t) {
            keys.push_back(affine(s.parameters, L.start(6), h, h0[t][n]));
            values.push_back(affine(s.parameters, L.start(7), h, h0[t][n]));
        }
        tn[n] =
            attend(s.attention_heads, affine(s.parameters, L.start(5), h, h0[steps - 1][n]), keys, values);
    }
    return tn;
}

} // namespace zandrel::st::reference
