/*
 * Tests the frozen patch cache builder by re-deriving, in plain double arithmetic, the four-layer
 * patch encoder the cache is expected to hold for each node, and comparing every cached unit
 * against that reference. encoder_state and window build a deterministic state and input.
 * reference_encoding walks one node's patches through projection, multi-head attention and
 * feed-forward blocks. expect_cache_near checks the cache's [patch][node][unit] shape and its
 * values. The remaining tests pin patch geometry, head slicing, when an accelerator backend is
 * used, its error paths, the interrupt hook, the row layer norm and softmax helpers, and float
 * packing.
 */
#include "geo_st/transformer/forward/frozen_patch_cache.h"

#include "../support.h"
#include "accelerator/backend.h"
#include "base/interrupt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_kind;
using testing::error_text;
using Matrix = std::vector<std::vector<double>>;

// Builds a state with one horizon, one expert and graph order 1, then fills every parameter from a
// fixed cosine, so each run sees the same weights, each no larger than 0.4 in magnitude.
TrainableGraphTransformerState encoder_state(std::uint64_t nodes, std::uint64_t hidden, std::uint64_t heads,
                                             std::uint64_t periodicity, std::uint64_t context_window) {
    TrainableGraphTransformerState s;
    s.nodes = nodes;
    s.hidden = hidden;
    s.attention_heads = heads;
    s.periodicity = periodicity;
    s.context_window = context_window;
    s.horizons = 1;
    s.experts = 1;
    s.graph_order = 1;
    // The vector must be sized from the layout after the fields above are set, because
    // parameter_count depends on them.
    s.parameters.resize(s.layout().parameter_count());
    for (std::size_t i = 0; i < s.parameters.size(); ++i)
        s.parameters[i] = 0.4 * std::cos(0.61 * static_cast<double>(i) + 0.3);
    return s;
}

// Input rows are indexed [time][node] and come from a sine of both indices, so values vary across
// rows and nodes and stay within [-1, 1].
Matrix window(std::uint64_t rows, std::uint64_t nodes) {
    Matrix out(rows, std::vector<double>(nodes));
    for (std::uint64_t t = 0; t < rows; ++t)
        for (std::uint64_t n = 0; n < nodes; ++n)
            out[t][n] = std::sin(0.7 * static_cast<double>(t) + 1.3 * static_cast<double>(n));
    return out;
}

// The encoder of one node written out as matrix arithmetic: [patch][unit].
Matrix reference_encoding(const TrainableGraphTransformerState& s, const Matrix& rows, std::uint64_t n_rows,
                          std::uint64_t node) {
    const auto& th = s.parameters;
    const ParameterLayout L = s.layout();
    // np drops leftover rows by integer division: 9 rows of width 2 give 4 patches.
    const std::size_t h = s.hidden, pw = L.patch_width, np = n_rows / pw;
    // Affine map whose weights are stored input-major at th[at + k*out + o], with the out biases
    // right after the in*out weights at th[at + in*out + o].
    const auto linear = [&](const Matrix& x, std::size_t at, std::size_t in, std::size_t out) {
        Matrix y(x.size(), std::vector<double>(out));
        for (std::size_t r = 0; r < x.size(); ++r)
            for (std::size_t o = 0; o < out; ++o) {
                y[r][o] = th[at + in * out + o];
                for (std::size_t k = 0; k < in; ++k)
                    y[r][o] += x[r][k] * th[at + k * out + o];
            }
        return y;
    };
    // Normalises each row over its h units using the population variance with 1e-5 inside the
    // square root; gamma is read from th[g, g+h) and beta from th[g+h, g+2h). x is taken by value,
    // so the caller's matrix is left unchanged.
    const auto norm = [&](Matrix x, std::size_t g) {
        for (auto& row : x) {
            double mean = 0, var = 0;
            for (double v : row)
                mean += v / h;
            for (double v : row)
                var += (v - mean) * (v - mean) / h;
            for (std::size_t i = 0; i < h; ++i)
                row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * th[g + i] + th[g + h + i];
        }
        return x;
    };
    Matrix x(np, std::vector<double>(h));
    // Patch p is embedded by projecting its pw rows for this node (pw*h weights, then h biases at
    // offset pw*h), adding the positional row chosen by p modulo position_count, and scaling the
    // sum by sqrt(h).
    for (std::size_t p = 0; p < np; ++p)
        for (std::size_t i = 0; i < h; ++i) {
            double proj = th[L.start(34) + pw * h + i];
            for (std::size_t k = 0; k < pw; ++k)
                proj += th[L.start(34) + k * h + i] * rows[p * pw + k][node];
            x[p][i] = std::sqrt(double(h)) * (proj + th[L.start(32) + (p % L.position_count) * h + i]);
        }
    // The encoder has four layers; each layer's query, key, value and output maps take h*(h+1)
    // slots (weights plus biases), so layer l's maps start at offset map inside each of those
    // blocks.
    for (std::size_t l = 0; l < 4; ++l) {
        const std::size_t map = l * h * (h + 1);
        const Matrix q = linear(x, L.start(5) + map, h, h), k = linear(x, L.start(6) + map, h, h),
                     v = linear(x, L.start(7) + map, h, h);
        Matrix joined(np, std::vector<double>(h, 0.0));
        for (std::size_t a = 0; a < s.attention_heads; ++a) {
            // Heads split the units by floor division, so the split can be uneven: h = 6 with 4
            // heads gives [0,1), [1,3), [3,4), [4,6).
            const std::size_t lo = a * h / s.attention_heads, hi = (a + 1) * h / s.attention_heads;
            for (std::size_t i = 0; i < np; ++i) {
                std::vector<double> w(np);
                // Every patch attends to every patch with no mask, and scores are divided by the
                // square root of the head width.
                for (std::size_t j = 0; j < np; ++j)
                    for (std::size_t d = lo; d < hi; ++d)
                        w[j] += q[i][d] * k[j][d] / std::sqrt(double(hi - lo));
                // Subtracting the row maximum before exp keeps the exponentials finite; each
                // weight is later divided by their sum z.
                const double m = *std::max_element(w.begin(), w.end());
                double z = 0;
                for (double& e : w)
                    z += (e = std::exp(e - m));
                for (std::size_t d = lo; d < hi; ++d)
                    for (std::size_t j = 0; j < np; ++j)
                        joined[i][d] += w[j] / z * v[j][d];
            }
        }
        // Residual step: the output map of the joined heads is added to x before the first norm.
        const Matrix o = linear(joined, L.start(37) + map, h, h);
        for (std::size_t p = 0; p < np; ++p)
            for (std::size_t i = 0; i < h; ++i)
                x[p][i] += o[p][i];
        // Each layer owns 4h norm values (two gamma/beta pairs) and h*(8h+5) feed-forward values.
        // These are h*4h + 4h for the widening map plus 4h*h + h for the narrowing map.
        const std::size_t g = L.start(36) + 4 * h * l, ff = L.start(35) + l * h * (8 * h + 5);
        const Matrix x1 = norm(x, g);
        // The feed-forward block widens to 4h units, applies ReLU and narrows back to h units. The
        // narrowing map starts right after the widening map's 4h*h weights and 4h biases.
        Matrix inner = linear(x1, ff, h, 4 * h);
        for (auto& row : inner)
            for (double& e : row)
                e = std::max(e, 0.0);
        const Matrix f = linear(inner, ff + 4 * h * h + 4 * h, 4 * h, h);
        // The feed-forward residual is added to the normalised x1, not to the pre-norm x. A second
        // norm, using the next gamma/beta pair at g + 2h, closes the layer.
        for (std::size_t p = 0; p < np; ++p)
            for (std::size_t i = 0; i < h; ++i)
                x[p][i] = x1[p][i] + f[p][i];
        x = norm(x, g + 2 * h);
    }
    return x;
}

// Checks every node: the cache is indexed [patch][node][unit], the reference [patch][unit] for one
// node. The tolerance is absolute below magnitude 1 and relative above it; with relative 1e-6, a
// value of 0.3 may be off by 1e-6 and a value of 5 by 5e-6.
void expect_cache_near(const FrozenPatchCache& cache, const TrainableGraphTransformerState& s,
                       const Matrix& rows, std::uint64_t n_rows, double relative) {
    for (std::uint64_t n = 0; n < s.nodes; ++n) {
        const Matrix ref = reference_encoding(s, rows, n_rows, n);
        ASSERT_EQ(cache.size(), ref.size());
        for (std::size_t p = 0; p < ref.size(); ++p) {
            ASSERT_EQ(cache[p].size(), s.nodes);
            ASSERT_EQ(cache[p][n].size(), s.hidden);
            for (std::size_t i = 0; i < s.hidden; ++i)
                EXPECT_NEAR(cache[p][n][i], ref[p][i], relative * std::max(1.0, std::abs(ref[p][i])))
                    << "node " << n << " patch " << p << " unit " << i;
        }
    }
}

TEST(FrozenPatchCache, PatchGeometryAndHeadSlices) {
    // The patch count is the floor of rows over width, so 13 rows of width 2 give 6 patches and a
    // single row gives none.
    EXPECT_EQ(patch_count(13, 2), 6u);
    EXPECT_EQ(patch_count(1, 2), 0u);
    // Expected patch widths for several periodicities; even periodicity 0 yields width 1, not
    // zero.
    for (auto [periodicity, width] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{24, 1}, {47, 1}, {48, 2}, {288, 12}, {0, 1}})
        EXPECT_EQ(parameter_layout(1, 2, 1, 1, 1, periodicity, 8).patch_width, width) << periodicity;
    // Expected [begin, end) unit ranges per head. The 16-by-4 split is even; in the other two
    // splits some heads get one unit more than others.
    const std::vector<std::array<std::uint64_t, 2>> six_by_four = {{0, 1}, {1, 3}, {3, 4}, {4, 6}};
    const std::vector<std::array<std::uint64_t, 2>> ten_by_three = {{0, 3}, {3, 6}, {6, 10}};
    const std::vector<std::array<std::uint64_t, 2>> sixteen_by_four = {{0, 4}, {4, 8}, {8, 12}, {12, 16}};
    for (std::uint64_t a = 0; a < 4; ++a) {
        EXPECT_EQ(head_slice(a, 6, 4), six_by_four[a]);
        EXPECT_EQ(head_slice(a, 16, 4), sixteen_by_four[a]);
    }
    for (std::uint64_t a = 0; a < 3; ++a)
        EXPECT_EQ(head_slice(a, 10, 3), ten_by_three[a]);
}

TEST(FrozenPatchCache, CpuEncodingMatchesTheMatrixArithmetic) {
    // P = 2 (periodicity 48), 9 rows: 4 patches, row 8 unused; Q = 2, so patches 2 and 3 reuse positions
    // 0, 1.
    const TrainableGraphTransformerState s = encoder_state(5, 6, 4, 48, 4);
    // Two positional rows are needed here so that positional reuse by later patches is actually
    // exercised.
    ASSERT_EQ(s.layout().position_count, 2u);
    Matrix rows = window(9, 5);
    const FrozenPatchCache cache = build_frozen_patch_cache(s, rows, 9, nullptr);
    ASSERT_EQ(cache.size(), 4u);
    expect_cache_near(cache, s, rows, 9, 1e-6);
    // The values are the 64-bit results rounded to 32 bits: re-rounding changes nothing.
    EXPECT_EQ(cache[2][3][1], static_cast<float>(static_cast<double>(cache[2][3][1])));
    // The CPU selection is no active backend, and the unused row plays no part.
    const auto cpu = accelerator::select_backend("cpu");
    // Setting the unused ninth row to a huge value must leave the cache bit-for-bit equal, which
    // checks that only whole patches are read.
    rows[8].assign(5, 1e6);
    EXPECT_EQ(build_frozen_patch_cache(s, rows, 9, &cpu), cache);
    // Fewer whole patches than one: an empty cache.
    EXPECT_TRUE(build_frozen_patch_cache(s, rows, 1, nullptr).empty());
}

TEST(FrozenPatchCache, ActiveBackendKeepsSmallWindowsOnTheCpu) {
    // Periodicity 24 gives width 1, so 6 rows are 6 patches. With metal selected, the result must
    // still equal the CPU build exactly.
    const TrainableGraphTransformerState s = encoder_state(3, 4, 2, 24, 6);
    const Matrix rows = window(6, 3);
    const auto metal = accelerator::select_backend("metal");
    EXPECT_EQ(build_frozen_patch_cache(s, rows, 6, &metal), build_frozen_patch_cache(s, rows, 6, nullptr));
}

TEST(FrozenPatchCache, LargeWindowsRunOnTheAccelerator) {
    // 128 patches: the score and mixing products (128 x 2 x 128) and the 128 x 128 softmax leave the CPU.
    const TrainableGraphTransformerState s = encoder_state(2, 4, 2, 24, 8);
    const Matrix rows = window(128, 2);
    const auto metal = accelerator::select_backend("metal");
    const FrozenPatchCache cpu = build_frozen_patch_cache(s, rows, 128, nullptr);
    const FrozenPatchCache gpu = build_frozen_patch_cache(s, rows, 128, &metal);
    // The inequality shows the accelerated path really ran; the looser 2e-4 tolerance allows for
    // its different rounding against the double reference.
    EXPECT_NE(cpu, gpu);
    expect_cache_near(gpu, s, rows, 128, 2e-4);
}

TEST(FrozenPatchCache, AcceleratorLimitsAndFailures) {
    const auto metal = accelerator::select_backend("metal");
    const TrainableGraphTransformerState s = encoder_state(1, 1, 1, 24, 1);
    // One node, one unit and width 1: 65536 rows give 65536 patches and a 65536 x 65536 attention
    // matrix, which the builder must refuse with this message.
    const Matrix rows(65536, std::vector<double>{0.5});
    EXPECT_EQ(error_text([&] { build_frozen_patch_cache(s, rows, 65536, &metal); }),
              "invalid graph temporal frame: attention matrix exceeds u32 CSR limits");
    // A selection naming a backend without the kernels: the accelerator's text as InvalidBackend.
    accelerator::BackendSelection absent = metal;
    // Only the selected name changes; the rest of the metal selection is copied unchanged.
    absent.selected = "cuda";
    // The window matches the 128-patch large-window test, so the build goes to the accelerator
    // instead of staying on the CPU.
    const TrainableGraphTransformerState wide = encoder_state(1, 4, 2, 24, 8);
    const Matrix many = window(128, 1);
    EXPECT_EQ(error_kind([&] { build_frozen_patch_cache(wide, many, 128, &absent); }),
              SpatioTemporalErrorKind::InvalidBackend);
    // rfind at position 0 checks only the prefix, since the rest of the text comes from the
    // accelerator.
    EXPECT_EQ(error_text([&] {
                  build_frozen_patch_cache(wide, many, 128, &absent);
              }).rfind("invalid compute backend: ", 0),
              0u);
}

// A distinct type, so the test can tell the interrupt hook's throw apart from any error the
// builder raises.
struct Stop {};

TEST(FrozenPatchCache, PendingInterruptStopsTheEncoding) {
    const TrainableGraphTransformerState s = encoder_state(6, 4, 2, 24, 4);
    const Matrix rows = window(8, 6);
    // The hook is global and must be cleared before the next build; otherwise that build, and
    // later tests, would throw too.
    g_interrupt_check.store([] { throw Stop{}; });
    EXPECT_THROW(build_frozen_patch_cache(s, rows, 8, nullptr), Stop);
    g_interrupt_check.store(nullptr);
    // Once the hook is cleared, width 1 over 8 rows yields 8 patches.
    EXPECT_EQ(build_frozen_patch_cache(s, rows, 8, nullptr).size(), 8u);
}

TEST(FrozenPatchCache, RowLayerNormAndSoftmax) {
    const std::vector<double> theta = {9.0, 2.0, 1.0, 1.0, 1.0, 0.0, 0.0, 0.5, 0.0};
    // gamma 2, 1, 1, 1 and beta 0, 0, 0.5, 0 from offset 1.
    const Matrix out = layer_norm_rows({{1.0, 2.0, 3.0, 4.0}}, 4, theta, 1, nullptr);
    // Row 1, 2, 3, 4 has mean 2.5 and population variance (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
    // Unit 0 therefore becomes 2 * (1 - 2.5) / sigma, and unit 2 also gets beta 0.5 added.
    const double sigma = std::sqrt(1.25 + 1e-5);
    const std::vector<double> expected = {2 * -1.5 / sigma, -0.5 / sigma, 0.5 / sigma + 0.5, 1.5 / sigma};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[0][i], expected[i], 1e-15);

    // 4096 rows of width 4 reach the accelerator's layer norm (rows x width > 16383).
    Matrix tall(4096, std::vector<double>(4));
    for (std::size_t r = 0; r < tall.size(); ++r)
        for (std::size_t i = 0; i < 4; ++i)
            tall[r][i] = std::sin(0.3 * r + i);
    const auto metal = accelerator::select_backend("metal");
    const Matrix cpu = layer_norm_rows(tall, 4, theta, 1, nullptr);
    const Matrix gpu = layer_norm_rows(tall, 4, theta, 1, &metal);
    // The inequality confirms the accelerated norm ran; 1e-4 bounds how far it may drift from the
    // CPU result.
    EXPECT_NE(cpu, gpu);
    for (std::size_t r = 0; r < tall.size(); ++r)
        for (std::size_t i = 0; i < 4; ++i)
            ASSERT_NEAR(gpu[r][i], cpu[r][i], 1e-4);

    // With scale 0.5, row 0 becomes 0 and log 2, so exp gives 1 and 2 and the weights are 1/3 and
    // 2/3. In row 1, negative infinity becomes exactly 0 and the single finite entry exactly 1.
    Matrix scores = {{0.0, 2 * std::log(2.0)}, {-std::numeric_limits<double>::infinity(), 1.0}};
    attention_softmax_rows(scores, 0.5, nullptr);
    EXPECT_NEAR(scores[0][0], 1.0 / 3, 1e-15);
    EXPECT_NEAR(scores[0][1], 2.0 / 3, 1e-15);
    EXPECT_EQ(scores[1], (std::vector<double>{0.0, 1.0}));

    // With 128 x 128 scores and scale 0.7, the gpu copy must differ from the CPU copy yet stay
    // within 1e-6 of it.
    Matrix square(128, std::vector<double>(128));
    for (std::size_t r = 0; r < 128; ++r)
        for (std::size_t c = 0; c < 128; ++c)
            square[r][c] = std::cos(0.1 * r * c);
    Matrix on_cpu = square, on_gpu = square;
    attention_softmax_rows(on_cpu, 0.7, nullptr);
    attention_softmax_rows(on_gpu, 0.7, &metal);
    EXPECT_NE(on_cpu, on_gpu);
    for (std::size_t r = 0; r < 128; ++r)
        for (std::size_t c = 0; c < 128; ++c)
            ASSERT_NEAR(on_gpu[r][c], on_cpu[r][c], 1e-6);
}

TEST(FrozenPatchCache, PackingRoundsToNearestFloat) {
    // reps is read as [node][patch][unit], and packing swaps the outer two axes into
    // [patch][node], so reps[1][0] lands at cache[0][1]. Values beyond float range, such as 1e39,
    // round to infinity with their sign.
    const std::vector<std::vector<std::vector<double>>> reps = {{{0.1, 1e39}, {2.0, -3.0}},
                                                                {{0.25, -1e39}, {1.0 / 3, 0.0}}};
    const FrozenPatchCache cache = pack_frozen_patch_cache(reps, 2, 2);
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0][0], (std::vector<float>{0.1f, std::numeric_limits<float>::infinity()}));
    EXPECT_EQ(cache[0][1], (std::vector<float>{0.25f, -std::numeric_limits<float>::infinity()}));
    EXPECT_EQ(cache[1][0], (std::vector<float>{2.0f, -3.0f}));
    // 1.0f / 3 is the float nearest one third, which the packed double 1.0 / 3 must round to.
    EXPECT_EQ(cache[1][1][0], 1.0f / 3);
}

} // namespace
} // namespace zandrel::st
