/*
 * Runs the gated graph temporal profile as explicit forward and reverse passes over the flat
 * parameter vector. gated_temporal_forward embeds each step and node from seven features through
 * tanh. It then lets each node's last step attend over all its steps with multi-head dot-product
 * attention, aggregates those summaries along the adjacency into a message, blends summary and
 * message through reset and update gates, and applies one linear head per horizon. Every
 * intermediate is kept in a GatedTemporalPass, which gated_temporal_backward walks in reverse from
 * a prediction adjoint to accumulate a gradient for every parameter.
 * gated_temporal_window_gradient chains the two under a mean squared error.
 */
#include "geo_st/transformer/forward/gated_graph_temporal_pass.h"

#include "geo_st/transformer/model/parameter_blocks.h"
#include "geo_st/transformer/forward/tape.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace zandrel::st {

namespace {

// Feature slots: 0 the node's value, 1 its weighted neighbour sum, 2 the Time2Vec sine of the
// current unit, 3 and 4 the two periodic sines, 5 and 6 the in and out degree shares.
constexpr std::uint64_t kFeatures = 7;
constexpr double kTwoPi = 6.283185307179586;
// The floor under each attention row's sum of exponentials.
constexpr double kDivisorFloor = 1e-12;

using Lanes = double __attribute__((vector_size(32)));

// The tape's maximum: a NaN operand gives way to the other.
double larger(double a, double b) {
    // On ties a is returned, and two NaNs return a.
    if (std::isnan(a)) return std::isnan(b) ? a : b;
    if (std::isnan(b)) return a;
    return a >= b ? a : b;
}

using WideLanes = std::int64_t __attribute__((vector_size(32)));

// e^y for y in [-80, 0]: y = k ln 2 + r with |r| <= ln 2 / 2 (Cody-Waite, the high part of ln 2 exact in
// k ln 2), a degree-13 Taylor polynomial of e^r, and 2^k from the exponent bits.
[[gnu::always_inline]] inline void exp_lanes(Lanes& y) {
    constexpr double kInvLn2 = 1.4426950408889634, kLn2Hi = 6.93147180369123816490e-01,
                     kLn2Lo = 1.90821492927058770002e-10, kShifter = 0x1.8p52;
    // Within [-80, 0], y / ln 2 lies in about [-115.4, 0], so k >= -115 and the exponent field k +
    // 1023 stays at least 908, which makes 2^k a normal double.
    const Lanes shifted = y * kInvLn2 + kShifter;
    const Lanes k = shifted - kShifter; // y / ln 2 rounded to the nearest whole number
    const Lanes r = (y - k * kLn2Hi) - k * kLn2Lo;
    constexpr double kInverseFactorials[] = {1.0 / 6227020800.0,
                                             1.0 / 479001600.0,
                                             1.0 / 39916800.0,
                                             1.0 / 3628800.0,
                                             1.0 / 362880.0,
                                             1.0 / 40320.0,
                                             1.0 / 5040.0,
                                             1.0 / 720.0,
                                             1.0 / 120.0,
                                             1.0 / 24.0,
                                             1.0 / 6.0,
                                             0.5,
                                             1.0,
                                             1.0};
    // Horner's rule from the 1/13! term down gives q = sum of r^i / i!, the polynomial for e^r.
    Lanes q = Lanes{} + kInverseFactorials[0];
    for (std::size_t i = 1; i < std::size(kInverseFactorials); ++i)
        q = q * r + kInverseFactorials[i];
    // k holds a whole number as a double; converted to int64, biased by 1023 and shifted into the
    // exponent field, it builds 2^k exactly: k = -1 gives field 1022, which is 0.5.
    const WideLanes bits = (__builtin_convertvector(k, WideLanes) + 1023) << 52;
    Lanes scale;
    __builtin_memcpy(&scale, &bits, sizeof scale);
    y = q * scale;
}

// tanh of four values to within a few units in the last place: the odd Taylor series below 0.55 (truncated
// where its next term is below 1e-18 of the value), (1 - e^-2a) / (1 + e^-2a) above, the sign copied back.
[[gnu::always_inline]] inline void tanh_lanes(Lanes& x) {
    constexpr double kSeries[] = {
        -2.859136662305254e-08,  7.054636946400968e-08,  -1.7406618963571648e-07, 4.294911078273806e-07,
        -1.0597268320104654e-06, 2.6147711512907546e-06, -6.451689215655431e-06,  1.5918905069328964e-05,
        -3.927832388331683e-05,  9.691537956929451e-05,  -0.00023912911424355248, 0.000590027440945586,
        -0.0014558343870513183,  0.003592128036572481,   -0.008863235529902197,   0.021869488536155203,
        -0.05396825396825397,    0.13333333333333333,    -0.3333333333333333,     1.0};
    // Both branches are computed in every lane, and each lane picks its own below.
    const Lanes a = x < 0.0 ? -x : x;
    const Lanes a2 = a * a;
    Lanes q = Lanes{} + kSeries[0];
    for (std::size_t i = 1; i < std::size(kSeries); ++i)
        q = q * a2 + kSeries[i];
    const Lanes series = a * q;
    Lanes y = -2.0 * a;
    // For a above 40, e^-2a would fall below e^-80; the clamp keeps exp_lanes in range, and (1 -
    // e) / (1 + e) then rounds to 1.
    y = y > -80.0 ? y : Lanes{} - 80.0; // also a NaN, whose result is restored below
    exp_lanes(y);
    const Lanes& e = y;
    const Lanes large = (1.0 - e) / (1.0 + e);
    const Lanes magnitude = a < 0.55 ? series : large;
    WideLanes bits, sign;
    __builtin_memcpy(&bits, &magnitude, sizeof bits);
    __builtin_memcpy(&sign, &x, sizeof sign);
    // OR-ing in x's sign bit makes the result odd, so tanh(-x) = -tanh(x).
    bits |= sign & std::numeric_limits<std::int64_t>::min();
    Lanes out;
    __builtin_memcpy(&out, &bits, sizeof out);
    // x == x is false only for NaN, so a NaN lane returns its input unchanged.
    x = x == x ? out : x;
}

} // namespace

// Handles four values per step. A tail of 1 to 3 values is copied into zero-padded lanes, and only
// those count - i values are written back, so nothing past values[count - 1] is read or written.
// gnu::target_clones builds an AVX2 and a default version, chosen by the CPU at load time.
[[gnu::target_clones("avx2", "default")]] void tanh_in_place(double* values, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Lanes v;
        __builtin_memcpy(&v, values + i, sizeof v);
        tanh_lanes(v);
        __builtin_memcpy(values + i, &v, sizeof v);
    }
    if (i < count) {
        Lanes v = {0.0, 0.0, 0.0, 0.0};
        __builtin_memcpy(&v, values + i, (count - i) * sizeof(double));
        tanh_lanes(v);
        __builtin_memcpy(values + i, &v, (count - i) * sizeof(double));
    }
}

namespace {

// For large negative x, exp(-x) overflows to infinity and the result is 0 rather than NaN; for
// large positive x it is 1.
double sigmoid(double x) {
    return 1.0 / (std::exp(-x) + 1.0);
}

// out[i] = bias[i] + sum_j W[j][i] x[j]: the tape's square convolution, weights at base + j * w + i and the
// bias at base + w * w + i, added in j order. Four units at a time: a separate multiply and add per lane,
// so every value is rounded exactly as one at a time.
[[gnu::target_clones("avx2", "default")]] void affine(const double* __restrict p, std::uint64_t base,
                                                      std::uint64_t w, const double* __restrict x,
                                                      double* __restrict out) {
    // The bias follows the w * w weights, so a block spans w(w + 1) values; units are taken four
    // at a time on vector lanes.
    const double* bias = p + base + w * w;
    std::uint64_t i = 0;
    for (; i + 4 <= w; i += 4) {
        Lanes acc;
        __builtin_memcpy(&acc, bias + i, sizeof acc);
        for (std::uint64_t j = 0; j < w; ++j) {
            Lanes weights;
            __builtin_memcpy(&weights, p + base + j * w + i, sizeof weights);
            const Lanes product = weights * x[j];
            acc = acc + product;
        }
        __builtin_memcpy(out + i, &acc, sizeof acc);
    }
    // Units left over when w is not a multiple of four use the same j order, one at a time.
    for (; i < w; ++i) {
        double acc = bias[i];
        for (std::uint64_t j = 0; j < w; ++j)
            acc = acc + p[base + j * w + i] * x[j];
        out[i] = acc;
    }
}

// The reverse of affine: gradient of the weights and bias, and the input adjoint added to gx.
[[gnu::target_clones("avx2", "default")]] void affine_backward(const double* p, std::uint64_t base,
                                                               std::uint64_t w, const double* x,
                                                               const double* gout, double* grad, double* gx) {
    for (std::uint64_t i = 0; i < w; ++i)
        grad[base + w * w + i] += gout[i];
    // The weight gradient gout[i] * x[j] and the input adjoint, the sum over i of W[j][i] gout[i],
    // both accumulate with +=, so the key and value calls can share one gx. A null gx skips only
    // the input adjoint.
    for (std::uint64_t j = 0; j < w; ++j) {
        const double* row = p + base + j * w;
        double* grow = grad + base + j * w;
        double sum = 0.0;
        for (std::uint64_t i = 0; i < w; ++i) {
            grow[i] += gout[i] * x[j];
            sum += gout[i] * row[i];
        }
        if (gx != nullptr) gx[j] += sum;
    }
}

} // namespace

[[gnu::target_clones("avx2", "default")]] GatedTemporalPass
gated_temporal_forward(const TrainableGraphTransformerState& state, std::span<const std::vector<double>> rows,
                       std::uint64_t row_count, const CsrAdjacency& adjacency, std::uint64_t origin) {
    const ParameterLayout layout = state.layout();
    // row_count must be positive because the last step, t_count - 1, supplies the query, and
    // indptr needs one entry per node plus one.
    if (state.parameters.size() != layout.parameter_count() || row_count == 0 || rows.size() < row_count ||
        state.attention_heads == 0 || adjacency.indptr.size() != state.nodes + 1)
        throw std::logic_error("gated temporal pass: inputs of another shape");
    GatedTemporalPass f;
    const std::uint64_t n_count = state.nodes, h = state.hidden, t_count = row_count;
    f.nodes = n_count;
    f.steps = t_count;
    f.hidden = h;
    f.heads = state.attention_heads;
    f.horizons = state.horizons;
    const double* p = state.parameters.data();

    // Degrees and the constant features.
    std::vector<double> in_count(n_count, 0.0);
    // in_count counts how often each node appears as an edge target, so duplicate edges count
    // twice.
    for (std::uint64_t target : adjacency.indices)
        in_count[target] += 1.0;
    const std::vector<double> out_count = out_degrees(adjacency.indptr, 0, n_count);
    // Degree shares divide by the node count, floored at 1.
    const double node_scale = static_cast<double>(std::max<std::uint64_t>(n_count, 1));
    // A zero short lag falls back to the periodicity, and both periods are floored at 1 before
    // they divide.
    const std::uint64_t short_period =
        state.periodic_short_lag != 0 ? state.periodic_short_lag : state.periodicity;
    const double p1 = static_cast<double>(std::max<std::uint64_t>(short_period, 1));
    const double p2 = static_cast<double>(std::max<std::uint64_t>(state.periodicity, 1));
    f.in_row.resize(n_count);
    f.out_row.resize(n_count);
    for (std::uint64_t n = 0; n < n_count; ++n) {
        // Degree rows index the degree embedding tables and are capped at n_count, so a node
        // counted more times than there are nodes uses row n_count.
        f.in_row[n] = std::min<std::uint64_t>(n_count, static_cast<std::uint64_t>(in_count[n]));
        f.out_row[n] = std::min<std::uint64_t>(n_count, static_cast<std::uint64_t>(out_count[n]));
    }
    const std::uint64_t l0 = layout.start(kInputProjection), l1 = layout.start(kTime2VecFrequency),
                        l2 = layout.start(kTime2VecPhase), l3 = layout.start(kInDegreeEmbedding),
                        l4 = layout.start(kOutDegreeEmbedding);

    f.time_sine.resize(t_count * h);
    f.features.resize(t_count * n_count * kFeatures);
    f.embedding.resize(t_count * n_count * h);
    for (std::uint64_t t = 0; t < t_count; ++t) {
        // tau runs from 1 / T to 1 across the window, while s is the absolute step origin + t + 1:
        // with origin 10 and periodicity 24, step 0 uses sin(11 * 2π / 24).
        const double tau = static_cast<double>(t + 1) / static_cast<double>(t_count);
        const double s = static_cast<double>(t + 1 + origin);
        const double sine1 = std::sin(s * kTwoPi / p1), sine2 = std::sin(s * kTwoPi / p2);
        for (std::uint64_t d = 0; d < h; ++d)
            f.time_sine[t * h + d] = std::sin(p[l1 + d] * tau + p[l2 + d]);
        const std::vector<double>& x = rows[t];
        for (std::uint64_t n = 0; n < n_count; ++n) {
            double sum = 0.0;
            for (std::uint64_t e = adjacency.indptr[n]; e < adjacency.indptr[n + 1]; ++e)
                sum = sum + adjacency.data[e] * x[adjacency.indices[e]];
            double* feat = &f.features[(t * n_count + n) * kFeatures];
            feat[0] = x[n];
            feat[1] = sum;
            feat[3] = sine1;
            feat[4] = sine2;
            feat[5] = in_count[n] / node_scale;
            feat[6] = out_count[n] / node_scale;
            double* out = &f.embedding[(t * n_count + n) * h];
            for (std::uint64_t d = 0; d < h; ++d) {
                // Feature 2 depends on the unit d, so it is rewritten inside the unit loop;
                // afterwards features keeps only the last unit's value, which is why the backward
                // pass reads time_sine instead.
                feat[2] = f.time_sine[t * h + d];
                // The input projection is kFeatures * h weights, feature-major, then h biases; the
                // degree rows of h values each start at l3 and l4.
                double acc = p[l0 + kFeatures * h + d];
                for (std::uint64_t k = 0; k < kFeatures; ++k)
                    acc = acc + p[l0 + k * h + d] * feat[k];
                acc = acc + p[l3 + f.in_row[n] * h + d];
                acc = acc + p[l4 + f.out_row[n] * h + d];
                out[d] = acc;
            }
            // tanh runs once over the whole row after all h sums are formed, using the vector tanh
            // above rather than std::tanh.
            tanh_in_place(out, h);
        }
    }

    // The last step of each node attends over all its steps.
    const std::uint64_t lq = layout.start(kQueryProjections), lk = layout.start(kKeyProjections),
                        lv = layout.start(kValueProjections);
    f.query.resize(n_count * h);
    f.keys.resize(t_count * n_count * h);
    f.values.resize(t_count * n_count * h);
    f.weights.resize(n_count * f.heads * t_count);
    f.temporal.assign(n_count * h, 0.0);
    std::vector<double> scores(t_count);
    for (std::uint64_t n = 0; n < n_count; ++n) {
        // Only the last step's embedding becomes a query; every step gets a key and a value, each
        // through an h-to-h affine block.
        affine(p, lq, h, &f.embedding[((t_count - 1) * n_count + n) * h], &f.query[n * h]);
        for (std::uint64_t t = 0; t < t_count; ++t) {
            affine(p, lk, h, &f.embedding[(t * n_count + n) * h], &f.keys[(t * n_count + n) * h]);
            affine(p, lv, h, &f.embedding[(t * n_count + n) * h], &f.values[(t * n_count + n) * h]);
        }
        const double* q = &f.query[n * h];
        for (std::uint64_t j = 0; j < f.heads; ++j) {
            const auto [lo, hi] = head_slice(j, h, f.heads);
            for (std::uint64_t t = 0; t < t_count; ++t) {
                const double* k = &f.keys[(t * n_count + n) * h];
                double dot = 0.0;
                for (std::uint64_t i = lo; i < hi; ++i)
                    dot = dot + q[i] * k[i];
                scores[t] = dot;
            }
            // The running maximum uses larger, so a NaN score never becomes the shift; the scores
            // carry no 1 / sqrt(d) scaling here.
            double m = scores[0];
            for (std::uint64_t t = 1; t < t_count; ++t)
                m = larger(m, scores[t]);
            const double shift = -1.0 * m;
            double* w = &f.weights[(n * f.heads + j) * t_count];
            double z = 0.0;
            for (std::uint64_t t = 0; t < t_count; ++t) {
                w[t] = std::exp(scores[t] + shift);
                z = z + w[t];
            }
            // The sum is floored at kDivisorFloor before normalising, so a row whose terms all
            // underflow gets zero weights.
            const double divisor = larger(z, kDivisorFloor);
            for (std::uint64_t t = 0; t < t_count; ++t)
                w[t] = w[t] / divisor;
            // Each head fills only its own slice of temporal.
            for (std::uint64_t i = lo; i < hi; ++i) {
                double acc = 0.0;
                for (std::uint64_t t = 0; t < t_count; ++t)
                    acc = acc + w[t] * f.values[(t * n_count + n) * h + i];
                f.temporal[n * h + i] = acc;
            }
        }
    }

    // Messages from the out-neighbours, the gates and the direct head.
    const std::uint64_t lm = layout.start(kSpatialValueProjections), lg = layout.start(kGateParameters),
                        lh = layout.start(kDirectHead);
    f.aggregate.assign(n_count * h, 0.0);
    f.message.resize(n_count * h);
    f.reset.resize(n_count * h);
    f.update.resize(n_count * h);
    f.candidate.resize(n_count * h);
    f.output.resize(n_count * h);
    f.prediction.resize(n_count * f.horizons);
    for (std::uint64_t n = 0; n < n_count; ++n) {
        double* agg = &f.aggregate[n * h];
        // The aggregate gathers the temporal summaries of the nodes in n's CSR row, weighted by
        // edge data, before the spatial value projection.
        for (std::uint64_t e = adjacency.indptr[n]; e < adjacency.indptr[n + 1]; ++e) {
            const double* source = &f.temporal[adjacency.indices[e] * h];
            for (std::uint64_t d = 0; d < h; ++d)
                agg[d] = agg[d] + adjacency.data[e] * source[d];
        }
        affine(p, lm, h, agg, &f.message[n * h]);
        for (std::uint64_t d = 0; d < h; ++d) {
            const std::uint64_t i = n * h + d;
            const double tn = f.temporal[i], mn = f.message[i];
            // Per unit d, the reset gate scales the message by p[lg + 1 + d], and the update gate
            // adds p[lg + h + 1 + d] to it.
            f.reset[i] = sigmoid(tn + p[lg + 1 + d] * mn);
            f.update[i] = sigmoid(mn + p[lg + h + 1 + d]);
            f.candidate[i] = std::tanh(tn + f.reset[i] * mn);
            const double kept = f.update[i] * tn;
            const double complement = 1.0 + -1.0 * f.update[i];
            // output = u * temporal + (1 - u) * candidate, so u = 1 keeps the temporal summary and
            // u = 0 takes the candidate.
            f.output[i] = kept + complement * f.candidate[i];
        }
        for (std::uint64_t l = 0; l < f.horizons; ++l) {
            // Head row l is h weights then a bias, at stride h + 1: with h = 4, horizon 2 starts
            // at lh + 10.
            const std::uint64_t row = lh + (h + 1) * l;
            double acc = p[row + h];
            for (std::uint64_t d = 0; d < h; ++d)
                acc = acc + p[row + d] * f.output[n * h + d];
            f.prediction[n * f.horizons + l] = acc;
        }
    }
    return f;
}

[[gnu::target_clones("avx2", "default")]] std::vector<double>
gated_temporal_backward(const TrainableGraphTransformerState& state, const GatedTemporalPass& f,
                        const CsrAdjacency& adjacency, std::span<const double> prediction_adjoint) {
    const ParameterLayout layout = state.layout();
    const double* p = state.parameters.data();
    // The gradient spans every parameter; blocks this profile never reads stay zero.
    std::vector<double> gradient(state.parameters.size(), 0.0);
    double* g = gradient.data();
    const std::uint64_t n_count = f.nodes, h = f.hidden, t_count = f.steps;

    // Head and gates.
    const std::uint64_t lm = layout.start(kSpatialValueProjections), lg = layout.start(kGateParameters),
                        lh = layout.start(kDirectHead);
    // g_temporal and g_message collect contributions over all nodes, while g_out is reset for each
    // node.
    std::vector<double> g_temporal(n_count * h, 0.0), g_message(n_count * h, 0.0), g_out(h);
    std::vector<double> g_aggregate(n_count * h, 0.0);
    for (std::uint64_t n = 0; n < n_count; ++n) {
        std::fill(g_out.begin(), g_out.end(), 0.0);
        for (std::uint64_t l = 0; l < f.horizons; ++l) {
            const double c = prediction_adjoint[n * f.horizons + l];
            const std::uint64_t row = lh + (h + 1) * l;
            g[row + h] += c;
            for (std::uint64_t d = 0; d < h; ++d) {
                g[row + d] += c * f.output[n * h + d];
                g_out[d] += c * p[row + d];
            }
        }
        for (std::uint64_t d = 0; d < h; ++d) {
            const std::uint64_t i = n * h + d;
            const double tn = f.temporal[i], mn = f.message[i], u = f.update[i], r = f.reset[i],
                         cand = f.candidate[i], c = g_out[d];
            // Reverse of output = u * tn + (1 - u) * cand: d/du = tn - cand, d/dcand = 1 - u, and
            // d/dtn = u.
            const double g_update = c * tn - c * cand;
            const double g_candidate = c * (1.0 - u);
            double g_t = c * u;
            // Through candidate = tanh(tn + r * mn), using tanh' = 1 - cand^2 from the stored
            // output.
            const double g_pre_candidate = g_candidate * (1.0 - cand * cand);
            g_t += g_pre_candidate;
            const double g_reset = g_pre_candidate * mn;
            double g_m = g_pre_candidate * r;
            // Sigmoid derivative u(1 - u); the update gate's argument is mn plus its bias, so the
            // same value goes to the message and to the bias.
            const double g_pre_update = (g_update * u) * (1.0 - u);
            g_m += g_pre_update;
            g[lg + h + 1 + d] += g_pre_update;
            // reset enters only through r * mn, so its argument's gradient reaches tn directly,
            // and mn through the weight p[lg + 1 + d], whose own gradient takes the factor mn.
            const double g_pre_reset = (g_reset * r) * (1.0 - r);
            g_t += g_pre_reset;
            g[lg + 1 + d] += g_pre_reset * mn;
            g_m += g_pre_reset * p[lg + 1 + d];
            g_temporal[i] += g_t;
            g_message[i] += g_m;
        }
        // The message affine is reversed into g_aggregate, which is then spread back along the
        // same edges to the source nodes' g_temporal. The attention loop starts only after every
        // node has done this, since a node's g_temporal collects from every row that lists it.
        affine_backward(p, lm, h, &f.aggregate[n * h], &g_message[n * h], g, &g_aggregate[n * h]);
        for (std::uint64_t e = adjacency.indptr[n]; e < adjacency.indptr[n + 1]; ++e) {
            double* target = &g_temporal[adjacency.indices[e] * h];
            for (std::uint64_t d = 0; d < h; ++d)
                target[d] += adjacency.data[e] * g_aggregate[n * h + d];
        }
    }

    // Attention, then the projections of each step's embedding.
    const std::uint64_t lq = layout.start(kQueryProjections), lk = layout.start(kKeyProjections),
                        lv = layout.start(kValueProjections);
    std::vector<double> g_embedding(t_count * n_count * h, 0.0), g_query(h), g_keys(t_count * h),
        g_values(t_count * h), g_weights(t_count);
    for (std::uint64_t n = 0; n < n_count; ++n) {
        std::fill(g_query.begin(), g_query.end(), 0.0);
        std::fill(g_keys.begin(), g_keys.end(), 0.0);
        std::fill(g_values.begin(), g_values.end(), 0.0);
        const double* q = &f.query[n * h];
        const double* gt = &g_temporal[n * h];
        for (std::uint64_t j = 0; j < f.heads; ++j) {
            const auto [lo, hi] = head_slice(j, h, f.heads);
            const double* w = &f.weights[(n * f.heads + j) * t_count];
            // Softmax reverse: gw is the adjoint of weight t, weighted its w-weighted mean, and
            // g_score = w * (gw - weighted); with w = [0.5, 0.5] and gw = [1, 3], weighted is 2
            // and g_score is [-0.5, 0.5].
            double weighted = 0.0;
            for (std::uint64_t t = 0; t < t_count; ++t) {
                const double* v = &f.values[(t * n_count + n) * h];
                double gw = 0.0;
                for (std::uint64_t i = lo; i < hi; ++i) {
                    gw += gt[i] * v[i];
                    g_values[t * h + i] += w[t] * gt[i];
                }
                g_weights[t] = gw;
                weighted += w[t] * gw;
            }
            for (std::uint64_t t = 0; t < t_count; ++t) {
                const double g_score = w[t] * (g_weights[t] - weighted);
                const double* k = &f.keys[(t * n_count + n) * h];
                for (std::uint64_t i = lo; i < hi; ++i) {
                    g_query[i] += g_score * k[i];
                    g_keys[t * h + i] += g_score * q[i];
                }
            }
        }
        // The query adjoint flows only into the last step's embedding, while each step's key and
        // value adjoints add into the same gx slot.
        affine_backward(p, lq, h, &f.embedding[((t_count - 1) * n_count + n) * h], g_query.data(), g,
                        &g_embedding[((t_count - 1) * n_count + n) * h]);
        for (std::uint64_t t = 0; t < t_count; ++t) {
            const double* x = &f.embedding[(t * n_count + n) * h];
            double* gx = &g_embedding[(t * n_count + n) * h];
            affine_backward(p, lk, h, x, &g_keys[t * h], g, gx);
            affine_backward(p, lv, h, x, &g_values[t * h], g, gx);
        }
    }

    // The embedding: tanh of an affine map of the features and the degree rows.
    const std::uint64_t l0 = layout.start(kInputProjection), l1 = layout.start(kTime2VecFrequency),
                        l2 = layout.start(kTime2VecPhase), l3 = layout.start(kInDegreeEmbedding),
                        l4 = layout.start(kOutDegreeEmbedding);
    for (std::uint64_t t = 0; t < t_count; ++t) {
        const double tau = static_cast<double>(t + 1) / static_cast<double>(t_count);
        for (std::uint64_t n = 0; n < n_count; ++n) {
            const double* feat = &f.features[(t * n_count + n) * kFeatures];
            for (std::uint64_t d = 0; d < h; ++d) {
                const std::uint64_t i = (t * n_count + n) * h + d;
                const double y = f.embedding[i];
                // tanh' = 1 - y^2, taken from the stored embedding, which is tanh's output.
                const double a = g_embedding[i] * (1.0 - y * y);
                g[l0 + kFeatures * h + d] += a;
                for (std::uint64_t k = 0; k < kFeatures; ++k)
                    g[l0 + k * h + d] += a * (k == 2 ? f.time_sine[t * h + d] : feat[k]);
                g[l3 + f.in_row[n] * h + d] += a;
                g[l4 + f.out_row[n] * h + d] += a;
                // Feature 2 reaches the Time2Vec parameters through its weight p[l0 + 2h + d] and
                // the cosine of the sine's argument; that argument's derivative is tau for the
                // frequency and 1 for the phase.
                const double g_arg = (a * p[l0 + 2 * h + d]) * std::cos(p[l1 + d] * tau + p[l2 + d]);
                g[l1 + d] += g_arg * tau;
                g[l2 + d] += g_arg;
            }
        }
    }
    return gradient;
}

GatedWindowGradient gated_temporal_window_gradient(const TrainableGraphTransformerState& state,
                                                   std::span<const std::vector<double>> rows,
                                                   std::uint64_t row_count, const CsrAdjacency& adjacency,
                                                   std::uint64_t origin,
                                                   std::span<const std::vector<double>> targets) {
    const GatedTemporalPass pass = gated_temporal_forward(state, rows, row_count, adjacency, origin);
    // The recorded objective: sum over node, then step, of (prediction - target)^2 / cells.
    std::uint64_t cells = 0;
    for (const auto& row : targets)
        cells += row.size();
    const double scale = 1.0 / static_cast<double>(std::max<std::uint64_t>(cells, 1));
    // Only the first min(horizons, targets.size()) horizon steps enter the loss, and the adjoint
    // of the others stays zero.
    const std::uint64_t steps = std::min<std::uint64_t>(state.horizons, targets.size());
    std::vector<double> adjoint(pass.nodes * pass.horizons, 0.0);
    GatedWindowGradient out;
    for (std::uint64_t n = 0; n < pass.nodes; ++n)
        for (std::uint64_t l = 0; l < steps; ++l) {
            // A target row shorter than the node count is an internal fault, checked before the
            // row is read.
            if (targets[l].size() < pass.nodes)
                throw std::logic_error("gated temporal pass: short target row");
            const double r = pass.prediction[n * pass.horizons + l] + -targets[l][n];
            out.loss = out.loss + r * r * scale;
            // The derivative of r^2 * scale: a prediction of 3 against a target of 1 with 4 cells
            // adds 1 to the loss and leaves an adjoint of 1.
            adjoint[n * pass.horizons + l] = 2.0 * r * scale;
        }
    // The backward pass reads the forward pass's stored intermediates, so state and adjacency must
    // be the ones that gated_temporal_forward was given.
    out.gradient = gated_temporal_backward(state, pass, adjacency, adjoint);
    return out;
}

} // namespace zandrel::st
