/*
 * Tests the long-term branch of the LongShortFusion profile against plain double arithmetic on a
 * fixed three-node graph and six-step window. plain_trend repeats the four strided
 * convolution-and-pool stages outside the tape, and plain_profile builds the whole prediction from
 * patch encodings, period states and the fusion head. pass runs the library forward pass on the
 * same inputs, optionally with a frozen patch cache. The tests compare values within tight
 * tolerances. They also check that unread or cached-out parameter blocks get exactly zero gradient
 * and that tape gradients agree with central differences.
 */
#include "geo_st/lsttn/lsttn_long_branch.h"

#include "../transformer/forward_reference.h"
#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "lsttn_support.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace lsttn_testing;

// GELU in its tanh form, evaluated in doubles so the references do not share code with the tape.
double plain_gelu(double v) {
    return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
}

// Three nodes, H = 2, patch width 1, periods 2 and 4, six position rows.
TrainableGraphTransformerState long_state(bool short_branch_read) {
    TrainableGraphTransformerState s;
    s.nodes = 3;
    s.hidden = 2;
    s.attention_heads = 1;
    s.periodicity = 4;
    s.periodic_short_lag = 2;
    s.recent_window = 3;
    s.context_window = 6;
    s.horizons = 2;
    s.experts = 1;
    s.graph_order = 1;
    s.steps = 5;
    s.parameters = pattern_values(s.layout().parameter_count(), 0.43, 0.7);
    // Positive biases keep the fusion's rectifiers open, so every input shows in the predictions.
    const std::uint64_t h = s.hidden, fusion = s.layout().start(kFusionHead);
    for (std::uint64_t bias : {fusion + 3 * h * h, fusion + (4 * h + 2) * h + 2 * h * h})
        std::fill_n(s.parameters.begin() + static_cast<std::ptrdiff_t>(bias), h, 1.0);
    if (!short_branch_read) {
        // The third fusion map's weights from the short-term row: zero keeps the branch out of the values.
        const std::uint64_t a3 = fusion + (4 * h + 2) * h;
        std::fill_n(s.parameters.begin() + static_cast<std::ptrdiff_t>(a3), h * h, 0.0);
    }
    return s;
}

// Node 0 links to nodes 1 (0.6) and 2 (0.4), node 1 links to node 2 (1.0), and node 2 has no
// outgoing entries because indptr repeats 3.
const CsrAdjacency kGraph = CsrAdjacency::make({0, 2, 3, 3}, {1, 2, 2}, {0.6, 0.4, 1.0}, 3);
// Six time steps by three nodes; the values are distinct so misplaced rows change the results.
const Mat kLongWindow = {{0.3, -0.2, 0.8}, {-0.5, 0.4, 0.2}, {0.7, 0.1, -0.3},
                         {0.2, -0.6, 0.5}, {-0.1, 0.9, 0.4}, {0.6, 0.0, -0.4}};

// The four stages in doubles.
Vec plain_trend(const Vec& th, std::size_t base, std::size_t h, Mat x) {
    for (std::size_t s = 0; s < 4; ++s) {
        // Stage s reads its own block of 3h²+h parameters: three taps of h×h weights, then h
        // biases. The dilation d is 1, 2, 4, 8, and stride 2 halves the row count, rounding up.
        const std::size_t b = base + s * (3 * h * h + h), d = std::size_t{1} << s, m = x.size();
        Mat y((m + 1) / 2, Vec(h));
        for (std::size_t j = 0; j < y.size(); ++j)
            for (std::size_t u = 0; u < h; ++u) {
                double acc = th[b + 3 * h * h + u];
                for (std::size_t tau = 0; tau < 3; ++tau) {
                    // Tap tau reads row 2j+(tau−1)d. The left tap is dropped where that would be
                    // negative, and the right one where it reaches m. For example, with m = 5, d =
                    // 1 and j = 2, rows 1 and 3 are read and row 5 is dropped.
                    if ((tau == 0 && 2 * j < d) || (tau == 2 && 2 * j + d >= m)) continue;
                    const Vec& row = x[2 * j + tau * d - d];
                    for (std::size_t i = 0; i < h; ++i)
                        acc += th[b + u + h * (tau * h + i)] * row[i];
                }
                y[j][u] = plain_gelu(acc);
            }
        // Windows of three rows with stride 2, clipped at both ends. Starting at −infinity lets
        // the first real row win. Three rows pool to two: rows 0–1 and rows 1–2.
        Mat pooled((y.size() + 1) / 2, Vec(h, -INFINITY));
        for (std::size_t k = 0; k < pooled.size(); ++k)
            for (std::size_t q = k == 0 ? 0 : 2 * k - 1; q <= 2 * k + 1 && q < y.size(); ++q)
                for (std::size_t u = 0; u < h; ++u)
                    pooled[k][u] = std::max(pooled[k][u], y[q][u]);
        x = pooled;
    }
    // Every length tested shrinks to one row after four stages. For example, 6 rows become 3, then
    // 2, then 1, then 1.
    return x.back();
}

// The profile's predictions [node][step] in doubles, evaluation mode, short branch weighted out; the patch
// encodings from `cache` when given.
Mat plain_profile(const TrainableGraphTransformerState& s, const Mat& window, const FrozenPatchCache* cache) {
    const Vec& th = s.parameters;
    const ParameterLayout L = s.layout();
    const std::size_t h = s.hidden, n_count = s.nodes, steps = window.size();
    const std::vector<Mat> h0 = reference::input_embedding(s, window, kGraph, 9);
    // enc[n][p]
    std::vector<Mat> enc(n_count);
    for (std::size_t n = 0; n < n_count; ++n) {
        // With a cache, the patch count and encodings come straight from it, skipping tanh and the
        // position rows.
        const std::size_t patches = cache ? cache->size() : steps;
        for (std::size_t p = 0; p < patches; ++p) {
            Vec e(h);
            for (std::size_t u = 0; u < h; ++u)
                e[u] = cache ? (*cache)[p][n][u]
                             : std::tanh(h0[p][n][u] + th[L.start(kPatchPositions) + p * h + u]);
            enc[n].push_back(e);
        }
    }
    const std::size_t patches = enc[0].size();
    ThreeNodeGraphs g;
    std::vector<Mat> periods;
    // long_state gives periods 2 and 4; a zero lag makes both periods equal the periodicity.
    const std::size_t short_period = s.periodic_short_lag != 0 ? s.periodic_short_lag : s.periodicity;
    for (std::size_t period : {short_period, static_cast<std::size_t>(s.periodicity)}) {
        // A period must be shorter than the patch count. With six patches, period 2 reads state
        // index 3 and period 4 reads index 1. With two patches, both periods are skipped.
        if (period >= patches) continue;
        const std::size_t i = patches - 1 - period;
        Mat state(n_count, Vec(h));
        for (std::size_t n = 0; n < n_count; ++n)
            for (std::size_t u = 0; u < h; ++u)
                state[n][u] = cache ? (*cache)[i][n][u] : h0[i][n][u];
        // k counts the periods kept so far. The first one that fits takes the day embeddings and
        // the first fusion-map block, even when it is the long period.
        const std::size_t k = periods.size();
        const Vec adaptive =
            adaptive_weights(th, g.adaptive, L.start(k == 0 ? kDayRowEmbedding : kWeekRowEmbedding),
                             L.start(k == 0 ? kDayColumnEmbedding : kWeekColumnEmbedding));
        periods.push_back(
            diffusion_layer(th, g, adaptive, state, L.start(kPeriodicFusionMaps) + k * h * (7 * h + 1), h));
    }
    const std::size_t fusion = L.start(kFusionHead);
    Mat predictions(n_count);
    for (std::size_t n = 0; n < n_count; ++n) {
        // The trend row (h) plus two period rows (h each) gives the 3h inputs of the first fusion
        // map; a missing period contributes zeros.
        Vec joined = plain_trend(th, L.start(kTrendConvolutions), h, enc[n]);
        for (std::size_t k = 0; k < 2; ++k)
            for (std::size_t u = 0; u < h; ++u)
                joined.push_back(k < periods.size() ? periods[k][n][u] : 0.0);
        const Vec a1 = relu(affine(th, fusion, 3 * h, h, joined));
        Vec a3_in(h, 0.0); // the short row, whose weights are zero
        // The second map has no rectifier; its output follows the short row in the third map's 2h
        // inputs.
        const Vec a2 = affine(th, fusion + (3 * h + 1) * h, h, h, a1);
        a3_in.insert(a3_in.end(), a2.begin(), a2.end());
        const Vec r = relu(affine(th, fusion + (4 * h + 2) * h, 2 * h, h, a3_in));
        for (std::size_t step = 0; step < s.horizons; ++step)
            predictions[n].push_back(reference::row_map(th, L.start(kDirectHead), step, r));
    }
    return predictions;
}

ForwardPassOutputs pass(const TrainableGraphTransformerState& s, const Mat& window, bool training,
                        const FrozenPatchCache* cache = nullptr) {
    // Defaults to no cache, so the patches are embedded from the window.
    ForwardPassInputs in =
        reference::window_inputs(PaperGraphTransformerProfile::LongShortFusion, window, kGraph, 9);
    in.training = training;
    in.frozen_cache = cache;
    return run_forward_pass(s, in);
}

TEST(LsttnLongTrend, OnePatchKeepsOneRowThroughTheFourStages) {
    const Vec th = pattern_values(4 * 2 * (3 * 4 + 2) + 5, 0.29, 0.1);
    const std::size_t h = 2, base = 3;
    Tape tape;
    const NodeList p = tape.parameters(th, 0);
    const NodeList trend = long_trend(tape, p, base, h, {tape.constants(Vec{0.4, -0.7})});
    // With one row only the middle tap exists, and pooling one row keeps it.
    Vec x = {0.4, -0.7};
    for (std::size_t s = 0; s < 4; ++s) {
        const std::size_t b = base + s * (3 * h * h + h);
        Vec y(h);
        for (std::size_t u = 0; u < h; ++u) {
            double acc = th[b + 3 * h * h + u];
            for (std::size_t i = 0; i < h; ++i)
                acc += th[b + u + h * (h + i)] * x[i];
            y[u] = plain_gelu(acc);
        }
        x = y;
    }
    ASSERT_EQ(trend.size(), h);
    for (std::size_t u = 0; u < h; ++u)
        EXPECT_NEAR(tape.value(trend[u]), x[u], 1e-15);
}

TEST(LsttnLongTrend, StridedStagesMatchPlainArithmeticForEveryLength) {
    const std::size_t h = 3;
    const Vec th = pattern_values(4 * h * (3 * h + 1), 0.53, -0.4);
    // Both odd and even lengths, so the clipped edge taps and the uneven pooling windows are
    // covered.
    for (std::size_t rows : {2u, 3u, 5u, 9u, 17u, 24u}) {
        Mat x(rows);
        for (std::size_t r = 0; r < rows; ++r)
            x[r] = pattern_values(h, 0.9, 0.31 * static_cast<double>(r));
        Tape tape;
        const NodeList p = tape.parameters(th, 0);
        RowList encodings;
        for (const Vec& row : x)
            encodings.push_back(tape.constants(row));
        const Vec got = values_of(tape, long_trend(tape, p, 0, h, encodings));
        const Vec expected = plain_trend(th, 0, h, x);
        for (std::size_t u = 0; u < h; ++u)
            EXPECT_NEAR(got[u], expected[u], 1e-14) << rows << " " << u;
    }
}

TEST(LsttnLongShortFusion, ProfileMatchesPlainArithmetic) {
    const TrainableGraphTransformerState s = long_state(false);
    // Six rows reach both periods; two rows are shorter than either, so the fusion reads two zero rows.
    const Mat two_rows(kLongWindow.begin(), kLongWindow.begin() + 2);
    for (const Mat* window : {&kLongWindow, &two_rows}) {
        ForwardPassOutputs out = pass(s, *window, false);
        const Mat expected = plain_profile(s, *window, nullptr);
        ASSERT_EQ(out.predictions.size(), 3u);
        for (std::size_t n = 0; n < 3; ++n)
            for (std::size_t step = 0; step < 2; ++step)
                EXPECT_NEAR(out.tape.value(out.predictions[n][step]), expected[n][step], 1e-12)
                    << window->size() << " " << n << " " << step;
    }
    // A short lag beyond the window: the long period alone fits and takes the first period's parameters.
    TrainableGraphTransformerState late = s;
    late.periodic_short_lag = 8;
    ForwardPassOutputs only_long = pass(late, kLongWindow, false);
    const Mat expected_long = plain_profile(late, kLongWindow, nullptr);
    for (std::size_t n = 0; n < 3; ++n)
        for (std::size_t step = 0; step < 2; ++step)
            EXPECT_NEAR(only_long.tape.value(only_long.predictions[n][step]), expected_long[n][step], 1e-12);
    // The single kept period takes the day embeddings, so the week embeddings must receive
    // nothing.
    const Vec long_gradient = only_long.tape.backward(only_long.predictions[0][0], s.parameters.size());
    const ParameterLayout layout = s.layout();
    for (std::uint64_t i = layout.start(kWeekRowEmbedding); i < layout.end(kWeekColumnEmbedding); ++i)
        ASSERT_EQ(long_gradient[i], 0.0) << i;

    // The frozen cache replaces the embedded patches and period states; no input embedding is recorded.
    FrozenPatchCache cache(5, std::vector<std::vector<float>>(3));
    for (std::size_t p = 0; p < 5; ++p)
        for (std::size_t n = 0; n < 3; ++n)
            cache[p][n] = {static_cast<float>(0.1 * p - 0.2 * n), static_cast<float>(0.3 - 0.05 * (p + n))};
    ForwardPassOutputs cached = pass(s, kLongWindow, false, &cache);
    const Mat expected = plain_profile(s, kLongWindow, &cache);
    for (std::size_t n = 0; n < 3; ++n)
        for (std::size_t step = 0; step < 2; ++step)
            EXPECT_NEAR(cached.tape.value(cached.predictions[n][step]), expected[n][step], 1e-12);
    const NodeId loss = cached.predictions[1][0];
    const Vec gradient = cached.tape.backward(loss, s.parameters.size());
    const ParameterLayout L = s.layout();
    // Every parameter from the start of kInputProjection to the end of kOutDegreeEmbedding must
    // stay untouched once the cache stands in for the embedding.
    for (std::uint64_t i = L.start(kInputProjection); i < L.end(kOutDegreeEmbedding); ++i)
        ASSERT_EQ(gradient[i], 0.0) << i;
}

TEST(LsttnLongShortFusion, FusionReadsZeroRowsForMissingPeriods) {
    const std::size_t h = 2;
    // h(6h+3) = 30 for h = 2: the three maps hold 12+2, 4+2 and 8+2 parameters.
    const Vec th = pattern_values(h * (6 * h + 3), 0.77, 0.2);
    Tape tape;
    const NodeList p = tape.parameters(th, 0);
    const NodeList trend = tape.constants(Vec{0.5, -0.25}), short_row = tape.constants(Vec{0.125, 0.75});
    // Index 1 in the fuse call selects the second row, so the {9, 9} row must never appear in the
    // result.
    const RowList one_period = {tape.constants(Vec{9.0, 9.0}), tape.constants(Vec{0.3, -0.6})};
    for (std::size_t kept : {0u, 1u}) {
        std::vector<RowList> periods;
        if (kept == 1) periods.push_back(one_period);
        const Vec got = values_of(tape, fuse_long_short(tape, p, 0, h, trend, periods, 1, short_row));
        const Vec a1 =
            relu(affine(th, 0, 3 * h, h, {0.5, -0.25, kept ? 0.3 : 0.0, kept ? -0.6 : 0.0, 0.0, 0.0}));
        Vec a3_in = {0.125, 0.75};
        const Vec a2 = affine(th, (3 * h + 1) * h, h, h, a1);
        a3_in.insert(a3_in.end(), a2.begin(), a2.end());
        const Vec expected = relu(affine(th, (4 * h + 2) * h, 2 * h, h, a3_in));
        for (std::size_t u = 0; u < h; ++u)
            EXPECT_NEAR(got[u], expected[u], 1e-15) << kept << " " << u;
    }
}

TEST(LsttnLongShortFusion, TrainingGradientMatchesCentralDifferences) {
    // The short-branch weights stay nonzero here, so its parameters take part in the gradient.
    TrainableGraphTransformerState s = long_state(true);
    const Vec weights = pattern_values(6, 1.3, 0.5);
    // Distinct weights make each prediction's gradient count differently in the sum. Passing false
    // skips the backward pass during the many differencing runs.
    const auto loss_gradient = [&](bool gradient) {
        ForwardPassOutputs out = pass(s, kLongWindow, true);
        NodeId loss = out.tape.constant(0.0);
        for (std::size_t n = 0; n < 3; ++n)
            for (std::size_t step = 0; step < 2; ++step)
                loss = out.tape.add(
                    loss, out.tape.mul(out.predictions[n][step], out.tape.constant(weights[2 * n + step])));
        return std::make_pair(out.tape.value(loss),
                              gradient ? out.tape.backward(loss, s.parameters.size()) : Vec{});
    };
    const Vec gradient = loss_gradient(true).second;
    // The long side's blocks in full, every seventh parameter of the short branch; the rest is not checked.
    const ParameterLayout L = s.layout();
    std::vector<bool> checked(s.parameters.size(), false);
    for (std::size_t block : {kInputProjection, kTime2VecFrequency, kTrendConvolutions, kDayRowEmbedding,
                              kDayColumnEmbedding, kWeekRowEmbedding, kWeekColumnEmbedding,
                              kPeriodicFusionMaps, kFusionHead, kDirectHead, kPatchPositions})
        for (std::uint64_t i = L.start(block); i < L.end(block); ++i)
            checked[i] = true;
    for (std::uint64_t i = L.start(kShortWavenet); i < L.end(kShortWavenet); i += 7)
        checked[i] = true;
    // Parameters the profile never reads have no gradient at all.
    for (std::size_t block : {kQueryProjections, kRouter, kExperts, kGraphonNodeFactors, kMaskToken,
                              kEncoderFeedForward, kDecoderLayerNorms})
        for (std::uint64_t i = L.start(block); i < L.end(block); ++i)
            ASSERT_EQ(gradient[i], 0.0) << i;
    std::size_t moving = 0;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        if (!checked[i]) continue;
        const double keep = s.parameters[i];
        s.parameters[i] = keep + 1e-6;
        const double up = loss_gradient(false).first;
        s.parameters[i] = keep - 1e-6;
        const double down = loss_gradient(false).first;
        s.parameters[i] = keep;
        // A symmetric step of 1e-6 each way. The bound is relative to the larger magnitude, plus
        // 1e-8 for gradients near zero.
        const double fd = (up - down) / 2e-6;
        EXPECT_LE(std::abs(gradient[i] - fd), 1e-5 * std::max(std::abs(gradient[i]), std::abs(fd)) + 1e-8)
            << i;
        moving += std::abs(gradient[i]) > 1e-6 ? 1 : 0;
    }
    // Requiring more than 150 clearly nonzero gradients keeps the check from passing on mostly
    // zero gradients.
    EXPECT_GT(moving, 150u);
}

} // namespace
} // namespace zandrel::st
