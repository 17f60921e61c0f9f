/*
 * Checks LSTTN masked-subseries pretraining: cutting the long-history window into patches, picking
 * masked and visible patches from the step counter, building encoder and decoder tokens on a Tape,
 * and the full loss, its gradient and one optimiser step. reference_loss recomputes the whole
 * autoencoder in doubles: patch embedding, four encoder layers, projection, mask tokens, one
 * decoder layer and the patch output head. It uses the same dropout seeds and counters through
 * keeps, so tape results must agree to near rounding. Other cases check repeatability, that a
 * rejected window leaves the state untouched, central differences, and a metal run against the CPU
 * loss.
 */
#include "geo_st/lsttn/lsttn_pretraining.h"

#include "../support.h"
#include "accelerator/backend.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "lsttn_support.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace lsttn_testing;
using st::testing::error_kind;
using st::testing::error_text;

constexpr std::uint64_t kKeep10 = 1000; // rate 0.1 in ten-thousandths
// 1 / 0.9, the scale applied to entries kept at a drop rate of 0.1.
constexpr double kKeepScale = 1.1111111111111112;

// Builds a small state with patterned parameters and zeroed moments, so each optimiser step starts
// from the same point; steps starts at 5.
TrainableGraphTransformerState pretraining_state(std::uint64_t nodes, std::uint64_t hidden,
                                                 std::uint64_t heads, std::uint64_t periodicity,
                                                 std::uint64_t context_window) {
    TrainableGraphTransformerState s;
    s.nodes = nodes;
    s.hidden = hidden;
    s.attention_heads = heads;
    s.periodicity = periodicity;
    s.context_window = context_window;
    s.recent_window = 2;
    s.horizons = 1;
    s.experts = 1;
    s.graph_order = 1;
    s.steps = 5;
    s.target_scale = 1.3;
    s.normalized_zero = -0.25;
    // The parameter count comes from the layout, so the vector always matches the block offsets
    // read below.
    s.parameters = pattern_values(s.layout().parameter_count(), 0.53, 0.1);
    s.first_moment.assign(s.parameters.size(), 0.0);
    s.second_moment.assign(s.parameters.size(), 0.0);
    return s;
}

// rows[t][n]: a smooth window with some entries at the normalised zero -0.25 (skipped targets).
Mat pretraining_window(std::uint64_t rows, std::uint64_t nodes) {
    Mat w(rows, Vec(nodes));
    for (std::uint64_t t = 0; t < rows; ++t)
        for (std::uint64_t n = 0; n < nodes; ++n)
            w[t][n] = (t + 2 * n) % 5 == 0 ? -0.25 : std::sin(0.7 * t + 1.3 * n) * 0.8;
    return w;
}

// Applies the same keep decision as the tape, so the reference can mirror every dropout node.
double dropped(double x, std::uint64_t seed, std::uint64_t counter) {
    return keeps(seed, counter, kKeep10) ? x * kKeepScale : 0.0;
}

// Normalises x with the population variance plus 1e-5, then applies the scales at th[g..] and the
// shifts at th[g + size..].
Vec layer_norm(const Vec& th, std::size_t g, const Vec& x) {
    const double n = static_cast<double>(x.size());
    double mean = 0.0, var = 0.0;
    for (double v : x)
        mean += v / n;
    for (double v : x)
        var += (v - mean) * (v - mean) / n;
    Vec out(x.size());
    for (std::size_t j = 0; j < x.size(); ++j)
        out[j] = (x[j] - mean) / std::sqrt(var + 1e-5) * th[g + j] + th[g + x.size() + j];
    return out;
}

// One post-norm transformer layer in doubles, dropout decisions from the written-out rule.
Mat reference_layer(const Vec& th, const Mat& x, const TransformerLayerBlocks& b, std::size_t h,
                    std::size_t heads, std::uint64_t seed) {
    const std::size_t count = x.size();
    Mat q, k, v, out;
    for (const Vec& row : x) {
        q.push_back(affine(th, b.query, h, h, row));
        k.push_back(affine(th, b.key, h, h, row));
        v.push_back(affine(th, b.value, h, h, row));
    }
    for (std::size_t i = 0; i < count; ++i) {
        Vec att(h, 0.0);
        for (std::size_t head = 0; head < heads; ++head) {
            // Heads split the hidden units evenly, e.g. h = 4 with two heads gives units [0, 2)
            // and [2, 4), and scores are divided by sqrt(head width).
            const std::size_t lo = head * h / heads, hi = (head + 1) * h / heads;
            Vec w(count);
            for (std::size_t j = 0; j < count; ++j) {
                double dot = 0.0;
                for (std::size_t l = lo; l < hi; ++l)
                    dot += q[i][l] * k[j][l];
                w[j] = dot / std::sqrt(static_cast<double>(hi - lo));
            }
            // Subtracting the row maximum before exp keeps the softmax from overflowing without
            // changing its value.
            const double m = *std::max_element(w.begin(), w.end());
            double z = 0.0;
            for (double& s : w)
                z += (s = std::exp(s - m));
            for (std::size_t j = 0; j < count; ++j)
                w[j] = dropped(w[j] / z, seed ^ 0x6a09e667f3bcc909ull, (j + i * count) * heads + head);
            for (std::size_t l = lo; l < hi; ++l)
                for (std::size_t j = 0; j < count; ++j)
                    att[l] += w[j] * v[j][l];
        }
        const Vec o = affine(th, b.output, h, h, att);
        Vec r1(h);
        for (std::size_t l = 0; l < h; ++l)
            r1[l] = x[i][l] + dropped(o[l], seed, i * h + l);
        const Vec n1 = layer_norm(th, b.norms, r1);
        // The feed-forward widens to 4h; its second map starts one 4h(h + 1) block after the
        // first.
        const Vec f = affine(th, b.feed_forward + 4 * h * (h + 1), 4 * h, h,
                             relu(affine(th, b.feed_forward, h, 4 * h, n1)));
        Vec r2(h);
        for (std::size_t l = 0; l < h; ++l)
            r2[l] = n1[l] + dropped(f[l], seed ^ 0xa5a5a5a5a5a5a5a5ull, i * h + l);
        out.push_back(layer_norm(th, b.norms + 2 * h, r2));
    }
    return out;
}

// The window's reconstruction loss in doubles.
double reference_loss(const TrainableGraphTransformerState& s, const Mat& x, std::uint64_t rows) {
    const Vec& th = s.parameters;
    const ParameterLayout layout = s.layout();
    const MaskedPatchPlan plan = plan_masked_patches(s, rows);
    const std::size_t h = s.hidden, kw = plan.width, steps = s.steps;
    const double root = std::sqrt(static_cast<double>(h));
    const std::size_t conv = layout.start(kPatchEmbedding), pos = layout.start(kPatchPositions),
                      mask = layout.start(kMaskToken), proj = layout.start(kEncoderToDecoder),
                      head = layout.start(kPatchOutputHead);
    double count = 0.0;
    for (std::size_t p : plan.masked)
        for (std::size_t n = 0; n < s.nodes; ++n)
            for (std::size_t j = 0; j < kw; ++j)
                count += std::abs(x[p * kw + j][n] - s.normalized_zero) > 1e-12 ? 1.0 : 0.0;
    double loss = 0.0;
    for (std::size_t n = 0; n < s.nodes; ++n) {
        Mat tokens;
        for (std::size_t p : plan.visible) {
            Vec t(h);
            for (std::size_t i = 0; i < h; ++i) {
                // The bias of the patch convolution sits after its kw x h weights, which are
                // indexed k * h + i.
                double e = th[conv + kw * h + i];
                for (std::size_t k = 0; k < kw; ++k)
                    e += th[conv + k * h + i] * x[p * kw + k][n];
                // The position row is chosen by patch index modulo the position count; the token
                // is scaled by sqrt(h) before dropout, with seed n ^ steps and counter i + p * h.
                t[i] = dropped((e + th[pos + (p % plan.positions) * h + i]) * root, n ^ steps, i + p * h);
            }
            tokens.push_back(t);
        }
        // Four encoder layers, each seeded with (n << 16) ^ steps ^ l.
        for (std::size_t l = 0; l < 4; ++l)
            tokens = reference_layer(th, tokens, encoder_layer_blocks(layout, h, l), h, s.attention_heads,
                                     (n << 16) ^ steps ^ l);
        Mat sequence;
        for (const Vec& t : tokens) {
            // Encoded tokens are projected for the decoder and scaled by sqrt(h).
            Vec y = affine(th, proj, h, h, t);
            for (double& v : y)
                v *= root;
            sequence.push_back(y);
        }
        for (std::size_t p : plan.masked) {
            Vec t(h);
            for (std::size_t i = 0; i < h; ++i)
                t[i] = dropped(th[mask + i] + th[pos + (p % plan.positions) * h + i], (n << 32) ^ steps,
                               i + p * h) *
                       root;
            sequence.push_back(t);
        }
        // The decoder sequence is visible tokens first, then mask tokens; its single layer is
        // seeded with (n << 48) ^ steps.
        const Mat decoded = reference_layer(th, sequence, decoder_layer_blocks(layout), h, s.attention_heads,
                                            (n << 48) ^ steps);
        for (std::size_t f = 0; f < plan.masked.size(); ++f)
            for (std::size_t j = 0; j < kw; ++j) {
                const double y = x[plan.masked[f] * kw + j][n];
                // Targets at the normalised zero are skipped, matching how count was formed.
                if (std::abs(y - s.normalized_zero) <= 1e-12) continue;
                double z = th[head + kw * h + j];
                for (std::size_t k = 0; k < h; ++k)
                    z += th[head + j * h + k] * decoded[plan.visible.size() + f][k];
                const double d = (z - y) * s.target_scale;
                loss += std::sqrt(d * d + 1e-12) / std::max(count, 1.0);
            }
    }
    return loss;
}

TEST(LsttnPretraining, PatchPlansAndTheirErrors) {
    struct Case {
        std::uint64_t periodicity, rows, width, patches, masked;
    };
    for (const Case& c :
         {Case{288, 48, 12, 4, 3}, Case{24, 24, 1, 24, 18}, Case{48, 4, 2, 2, 1}, Case{12, 8, 1, 8, 6}}) {
        const MaskedPatchPlan plan =
            plan_masked_patches(pretraining_state(2, 2, 1, c.periodicity, 8), c.rows);
        EXPECT_EQ(plan.width, c.width);
        EXPECT_EQ(plan.patches, c.patches);
        EXPECT_EQ(plan.masked.size(), c.masked);
        EXPECT_EQ(plan.visible.size(), c.patches - c.masked);
    }
    const auto plan_of = [](std::uint64_t periodicity, std::uint64_t rows) {
        return [=] { plan_masked_patches(pretraining_state(2, 2, 1, periodicity, 8), rows); };
    };
    // Thirty rows cannot be cut into whole patches of width 12.
    EXPECT_EQ(error_text(plan_of(288, 30)), "invalid graph temporal frame: LSTTN long-history window length "
                                            "30 must be divisible by patch width 12");
    // A single row at width 1 makes only one patch, too few to leave anything visible.
    EXPECT_EQ(
        error_text(plan_of(12, 1)),
        "invalid graph temporal frame: LSTTN masked-subseries pretraining requires at least two patches");
    EXPECT_EQ(error_kind(plan_of(12, 1)), SpatioTemporalErrorKind::InvalidFrame);
}

TEST(LsttnPretraining, MaskShuffleFollowsTheStepCounter) {
    struct Case {
        std::uint64_t patches, steps;
        std::vector<std::uint64_t> masked;
    };
    // Worked out separately from the shuffle's definition.
    for (const Case& c :
         {Case{4, 0, {0, 2, 3}}, Case{4, 1, {1, 2, 3}}, Case{4, 7, {0, 1, 3}}, Case{2, 0, {0}},
          Case{2, 1, {1}}, Case{8, 0, {0, 1, 2, 3, 6, 7}}, Case{8, 5, {2, 3, 4, 5, 6, 7}},
          Case{24, 0, {0, 1, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 18, 19, 20, 23}}})
        EXPECT_EQ(masked_patches(c.patches, c.steps), c.masked) << c.patches << " " << c.steps;
    // Visible patches are the ascending complement of the masked ones: eight patches minus {0, 1,
    // 2, 3, 6, 7} leaves {4, 5}.
    EXPECT_EQ(visible_patches(8, masked_patches(8, 0)), (std::vector<std::uint64_t>{4, 5}));
}

TEST(LsttnPretraining, TokenLoopsBuildVisibleThenMaskTokens) {
    // Two patches of width 2; steps 0 masks patch 0, so the decoder sees [patch 1's token, the mask token].
    TrainableGraphTransformerState s = pretraining_state(2, 2, 1, 48, 8);
    s.steps = 0;
    const Mat x = pretraining_window(4, 2);
    const MaskedPatchPlan plan = plan_masked_patches(s, 4);
    ASSERT_EQ(plan.masked, (std::vector<std::uint64_t>{0}));
    ASSERT_EQ(plan.visible, (std::vector<std::uint64_t>{1}));
    const ParameterLayout layout = s.layout();
    const PatchTokenBlocks b = patch_token_blocks(layout, 2);
    // The position block holds four entries, two rows of width 2.
    EXPECT_EQ(b.positions, 4u);
    const Vec& th = s.parameters;
    Tape t;
    const NodeList p = t.parameters(th, 0);
    const std::uint64_t n = 1, from = t.size();
    const RowList visible = patch_tokens(t, p, b, plan.visible, x, n, 0);
    std::uint64_t expected_nodes = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        // Patch 1 covers rows 2 and 3; the bias sits at convolution + kw * h = convolution + 4.
        const double e =
            th[b.convolution + 4 + i] + th[b.convolution + i] * x[2][n] + th[b.convolution + 2 + i] * x[3][n];
        const double token = (e + th[b.position + 2 + i]) * std::sqrt(2.0);
        // With steps 0 the seed n ^ 0 is just n, and the counter is i + p * h = i + 2.
        EXPECT_NEAR(t.value(visible[0][i]), dropped(token, n, i + 2), 1e-15);
        // Each unit costs nine nodes before dropout, plus two when kept and one when dropped.
        expected_nodes += 3 * 2 + 3 + (keeps(n, i + 2, kKeep10) ? 2 : 1);
    }
    EXPECT_EQ(t.size() - from, expected_nodes);
    const RowList sequence = decoder_tokens(t, p, b, visible, plan.masked, n, 0);
    ASSERT_EQ(sequence.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const Vec projected = affine(th, b.projection, 2, 2, values_of(t, visible[0]));
        EXPECT_NEAR(t.value(sequence[0][i]), projected[i] * std::sqrt(2.0), 1e-15);
        // The mask token for patch 0 uses seed n << 32 and counter i + 0 * h, with dropout applied
        // before the sqrt(2) scaling.
        const double mask = dropped(th[b.mask + i] + th[b.position + i], n << 32, i) * std::sqrt(2.0);
        EXPECT_NEAR(t.value(sequence[1][i]), mask, 1e-15);
        // Both kinds end in a product with the one shared sqrt(H) constant.
        EXPECT_EQ(t.nodes()[sequence[0][i]].b, t.nodes()[sequence[1][i]].b);
    }
}

TEST(LsttnPretraining, DropoutSeedsSeparateStepsAndNodes) {
    const TrainableGraphTransformerState s = pretraining_state(2, 4, 2, 48, 8);
    const Mat x = pretraining_window(8, 2);
    const PatchTokenBlocks b = patch_token_blocks(s.layout(), 4);
    const std::vector<std::uint64_t> visible{0, 1, 2, 3};
    Tape t;
    const NodeList p = t.parameters(s.parameters, 0);
    // Collects, for every token entry, whether its node is something other than op 0, which here
    // marks a dropped entry.
    const auto kept = [&](std::uint64_t n, std::uint64_t steps) {
        std::vector<bool> out;
        for (const NodeList& token : patch_tokens(t, p, b, visible, x, n, steps))
            for (NodeId id : token)
                out.push_back(t.nodes()[id].op != 0);
        return out;
    };
    // Equal node and step give the same decisions; changing either one must change at least one
    // decision.
    EXPECT_EQ(kept(0, 5), kept(0, 5));
    EXPECT_NE(kept(0, 5), kept(0, 6));
    EXPECT_NE(kept(0, 5), kept(1, 5));
}

TEST(LsttnPretraining, LossMatchesThePlainArithmeticAutoencoderAcrossBatches) {
    // Seventeen nodes make two CPU batches; two heads of one unit each.
    const TrainableGraphTransformerState s = pretraining_state(17, 2, 2, 48, 6);
    const Mat x = pretraining_window(8, 17);
    const PretrainingGradient g = masked_patch_loss_gradient(s, x, 8);
    const double expected = reference_loss(s, x, 8);
    EXPECT_GT(expected, 0.0);
    // A relative tolerance of 1e-12 allows only rounding differences between the tape and the
    // reference arithmetic.
    EXPECT_NEAR(g.loss, expected, 1e-12 * expected);
}

TEST(LsttnPretraining, WindowAtTheNormalisedZeroHasNoTargets) {
    TrainableGraphTransformerState s = pretraining_state(3, 4, 2, 48, 8);
    // Every target sits at the normalised zero, so the count is 0 and the floor of 1 keeps the
    // division defined.
    const Mat zero(8, Vec(3, s.normalized_zero));
    const PretrainingGradient g = masked_patch_loss_gradient(s, zero, 8);
    EXPECT_EQ(g.loss, 0.0);
    EXPECT_EQ(g.gradient, Vec(s.parameters.size(), 0.0));
    const ComputeBackendSelection cpu = accelerator::select_backend("cpu");
    EXPECT_EQ(pretrain_masked_patches(s, zero, 8, cpu, 0.01, 0.0), 0.0);
    // The state started at step 5, so the counter advances even when there is nothing to learn.
    EXPECT_EQ(s.steps, 6u); // the step still counts
}

TEST(LsttnPretraining, CpuStepIsRepeatableAndUpdatesOnce) {
    const TrainableGraphTransformerState start = pretraining_state(3, 4, 2, 48, 8);
    const Mat x = pretraining_window(8, 3);
    const ComputeBackendSelection cpu = accelerator::select_backend("cpu");
    TrainableGraphTransformerState a = start, b = start;
    const double la = pretrain_masked_patches(a, x, 8, cpu, 0.01, 0.0);
    const double lb = pretrain_masked_patches(b, x, 8, cpu, 0.01, 0.0);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(a.parameters, b.parameters);
    // The returned loss is measured at the starting parameters, before the update.
    EXPECT_EQ(la, masked_patch_loss_gradient(start, x, 8).loss);
    EXPECT_EQ(a.steps, start.steps + 1);
    EXPECT_NE(a.parameters, start.parameters);
    // A window that cannot be cut changes nothing.
    TrainableGraphTransformerState c = start;
    // Seven rows do not divide into patches of width 2, so the step is rejected with InvalidFrame.
    EXPECT_EQ(error_kind([&] { pretrain_masked_patches(c, x, 7, cpu, 0.01, 0.0); }),
              SpatioTemporalErrorKind::InvalidFrame);
    // The failed call must leave both the parameters and the step counter as they were.
    EXPECT_EQ(c.parameters, start.parameters);
    EXPECT_EQ(c.steps, start.steps);
}

TEST(LsttnPretraining, GradientMatchesCentralDifferences) {
    TrainableGraphTransformerState s = pretraining_state(3, 4, 2, 48, 8);
    const Mat x = pretraining_window(8, 3);
    const PretrainingGradient g = masked_patch_loss_gradient(s, x, 8);
    const ParameterLayout layout = s.layout();
    std::vector<bool> used(s.parameters.size(), false);
    for (std::size_t block : {kQueryProjections, kKeyProjections, kValueProjections})
        for (std::uint64_t i = layout.start(block); i < layout.start(block) + 4 * 4 * 5; ++i)
            used[i] = true;
    // Every block from the mask token through the decoder layer norms is used.
    for (std::size_t block = kMaskToken; block <= kDecoderLayerNorms; ++block)
        for (std::uint64_t i = layout.start(block); i < layout.end(block); ++i)
            used[i] = true;
    const std::size_t moving = expect_central_differences(
        s.parameters, g.gradient, used, [&] { return masked_patch_loss_gradient(s, x, 8).loss; });
    // Requiring over 500 checked parameters guards against a gradient that is mostly zeros.
    EXPECT_GT(moving, 500u);
}

TEST(LsttnPretraining, GraphOnlyTapeOnTheMetalDeviceMatchesTheCpuLoss) {
    const TrainableGraphTransformerState start = pretraining_state(3, 4, 2, 48, 8);
    const Mat x = pretraining_window(8, 3);
    TrainableGraphTransformerState cpu = start, metal = start;
    const double on_cpu = pretrain_masked_patches(cpu, x, 8, accelerator::select_backend("cpu"), 0.01, 0.0);
    const ComputeBackendSelection device = accelerator::select_backend("metal");
    // The test requires a metal device; a silent fallback to CPU would make the comparison
    // meaningless.
    ASSERT_EQ(device.selected, "metal");
    const double on_metal = pretrain_masked_patches(metal, x, 8, device, 0.01, 0.0);
    // Equal losses would mean the step did not run at 32-bit precision.
    EXPECT_NE(on_metal, on_cpu); // it really ran in 32 bits
    // A relative tolerance of 1e-4 allows for float rounding across the whole forward pass.
    EXPECT_NEAR(on_metal, on_cpu, 1e-4 * on_cpu);
    EXPECT_EQ(metal.steps, start.steps + 1); // one batch, one accelerated step
    EXPECT_NE(metal.parameters, start.parameters);
}

} // namespace
} // namespace zandrel::st
