/*
 * Checks the directional pair helpers against hand-worked values. The helpers hash a pair into
 * buckets and into the unit interval, with source and target order mattering. They also build
 * feature vectors for each architecture from pair rows, do the size arithmetic for the optimiser
 * ring and the training split, run a shared-slot AdamW ring, seed a uniform weight matrix, and
 * build network inputs from embedding tables. Any change to hashing, row layout, clamping or
 * saturation shows up as an exact-value failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../support.h"
#include "neural/deep/directional_pair.h"

namespace zandrel::neural::deep {
namespace {

// Builds a row from source, target, timestamp and features, leaving the last optional field empty;
// features default to none and the timestamp to absent, which the feature tests use as the bare
// case.
DeepDirectionalPairRow pair_row(std::string s, std::string t, std::vector<double> f = {},
                                std::optional<std::int64_t> ts = std::nullopt) {
    return DeepDirectionalPairRow{std::move(s), std::move(t), ts, std::move(f), std::nullopt};
}

TEST(DirectionalPair, BucketsAndUnitHashes) {
    // Swapping source and target moves the pair from bucket 25 to bucket 38, so the bucket hash
    // depends on direction.
    EXPECT_EQ(pair_bucket_index("a", "b", 64), 25u);
    EXPECT_EQ(pair_bucket_index("b", "a", 64), 38u);
    EXPECT_EQ(pair_bucket_index("a", "b", 1), 0u);
    // A bucket count of zero gives bucket 0, the same as a count of one.
    EXPECT_EQ(pair_bucket_index("a", "b", 0), 0u);
    EXPECT_EQ(pair_bucket_index("a", "b", 2), 1u); // only bucket 1 is reachable
    EXPECT_NEAR(hash_text_unit_interval("a"), 0.2685, 5e-5);
    // With no bytes to hash, the result is that constant times 2^-64, so the unit value is a
    // 64-bit hash scaled down by 2^64.
    EXPECT_EQ(hash_text_unit_interval(""), 1469598103934665603.0 * 0x1.0p-64);
    // the schema hash shares the byte hash
    EXPECT_EQ(deep_schema_hash("a", 1), "a:1:" + std::to_string(deep_byte_hash("a")));
}

TEST(DirectionalPair, ArchitectureFeatures) {
    const std::vector<DeepDirectionalPairRow> rows{pair_row("a", "a", {-1.0, 3.0}, 604800),
                                                   pair_row("a", "A")};
    const auto regime = pair_architecture_features(rows, "pair_regime_moe");
    // Row 0 has two raw features and gets seven values, while row 1 has none and gets five. So a
    // five-value tail follows any raw features: hashes of the source, the target and
    // "source->target", then two values that are 2.0 and 1.0 here.
    ASSERT_EQ(regime[0].features.size(), 7u);
    EXPECT_EQ(regime[0].features[2], hash_text_unit_interval("a"));
    EXPECT_EQ(regime[0].features[4], hash_text_unit_interval("a->a"));
    EXPECT_EQ(regime[0].features[5], 2.0);
    EXPECT_EQ(regime[0].features[6], 1.0);
    // "a" and "A" hash differently, so ids are hashed exactly as written; the bare row's two
    // trailing values are 0.0.
    EXPECT_EQ(regime[1].features,
              (std::vector<double>{hash_text_unit_interval("a"), hash_text_unit_interval("A"),
                                   hash_text_unit_interval("a->A"), 0.0, 0.0}));
    const auto temporal = pair_architecture_features(rows, "pair_temporal_ssm");
    // With a timestamp, the raw features are followed by 7.0 and by sine and cosine terms derived
    // from it.
    EXPECT_EQ(temporal[0].features,
              (std::vector<double>{-1.0, 3.0, 7.0, std::sin(1.0), std::cos(1.0), std::sin(7.0 / 30.0)}));
    // Without features or timestamp the temporal vector is four values, with 1.0 in the third
    // slot.
    EXPECT_EQ(temporal[1].features, (std::vector<double>{0.0, 0.0, 1.0, 0.0}));
    EXPECT_EQ(temporal[0].timestamp, 604800);
    // The shrinkage_effect architecture passes the raw features through unchanged.
    EXPECT_EQ(pair_architecture_features(rows, "shrinkage_effect")[0].features, rows[0].features);
    // A row whose last optional field is empty has target 0.0.
    EXPECT_EQ(pair_row_target(rows[0]), 0.0);
}

TEST(DirectionalPair, RingAndSplitSizes) {
    // sources {a} and targets {b, c} with one feature at the defaults: D = 24
    EXPECT_EQ(pair_ring_slots(2, 3, 64, 4, 12, 1), 593u);
    EXPECT_EQ(pair_sample_updates(4, 12, 1), 329u);
    // With zero features the count is 1 + 12 * 22 + 12 = 277; the single extra feature in the line
    // above adds 52.
    EXPECT_EQ(pair_sample_updates(4, 12, 0), 1u + 12u * 22u + 12u);
    // All-zero sizes still give one slot, never zero.
    EXPECT_EQ(pair_ring_slots(0, 0, 0, 0, 0, 0), 1u);
    // Maximal inputs saturate at the largest 64-bit value rather than wrapping.
    EXPECT_EQ(pair_ring_slots(~0ull, ~0ull, 1, ~0ull, 1, 1), ~0ull);
    // Up to 11 rows all are kept for training; at 12 and at 15 rows, three fewer are kept.
    EXPECT_EQ(pair_training_rows(11), 11u);
    EXPECT_EQ(pair_training_rows(12), 9u);
    EXPECT_EQ(pair_training_rows(15), 12u);
}

TEST(DirectionalPair, RingSlotsAreSharedAndPassesCountAtTheWrap) {
    AdamWSlotRing ring(2);
    const double lr = 0.1, wd = 0.0;
    // first update: m = 0.1 g, v = 0.001 g^2, n = max(0, 1) = 1: the step is lr * sign(g) (up to 1e-8)
    const double p1 = ring.step(1.0, 2.0, lr, wd);
    // With g = 2: m = 0.2 and v = 0.004. Dividing by 1 - 0.9 and by 1 - 0.999 corrects the bias,
    // giving 2 / 2, so p falls by about lr.
    EXPECT_NEAR(p1, 1.0 - 0.1 * 0.2 / (1 - 0.9) / (std::sqrt(0.004 / (1 - 0.999)) + 1e-8), 1e-15);
    EXPECT_EQ(ring.cursor(), 1u);
    // the second update wraps the ring: one completed pass, still n = 1
    ring.step(0.0, -20.0, lr, wd); // clamped to -10
    EXPECT_EQ(ring.cursor(), 0u);
    EXPECT_EQ(ring.passes(), 1u);
    // a run over slots continues from the cursor and matches single steps
    AdamWSlotRing a(5), b(5);
    std::vector<double> pa{1, 2, 3, 4, 5, 6, 7}, pb = pa;
    const std::vector<double> g{0.5, -0.25, 3.0, 11.0, -1.0, 0.75, 2.0};
    a.step(0.0, 1.0, lr, 0.01);
    b.step(0.0, 1.0, lr, 0.01);
    a.step_run(pa.data(), g.data(), g.size(), lr, 0.01);
    for (std::size_t i = 0; i < pb.size(); ++i)
        pb[i] = b.step(pb[i], g[i], lr, 0.01);
    // The run must match step-by-step updates exactly, including the gradient 11.0, which goes
    // through the same clamp.
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(a.passes(), 1u);
    // One prior step plus seven from the run is eight updates on five slots: one wrap, and the
    // cursor ends at 8 - 5 = 3.
    EXPECT_EQ(a.cursor(), 3u);
}

TEST(DirectionalPair, UniformInitMatrixIsSeededAndScaled) {
    std::uint64_t s1 = 145, s2 = 145;
    const Rows a = uniform_init_matrix(3, 4, s1);
    const Rows b = uniform_init_matrix(3, 4, s2);
    EXPECT_EQ(a, b);
    // The seed is taken by reference and advanced the same way for both calls, so equal seeds stay
    // equal afterwards.
    EXPECT_EQ(s1, s2);
    for (const auto& row : a)
        for (double v : row)
            EXPECT_TRUE(v >= -0.05 && v < 0.05);
    std::uint64_t state = 145 * 6364136223846793005ull + 1442695040888963407ull;
    // The first value comes from one linear congruential step of the seed. Its top 53 bits become
    // a double in [0, 1), which is mapped to [-1, 1), halved, then scaled by 0.1.
    EXPECT_EQ(a[0][0], ((static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0) * 0.5) * 0.1);
}

TEST(DirectionalPair, NetworkInputsUseTheGlobalBucketForUnknownIds) {
    DeepDirectionalPairArtifact a;
    a.embedding_dim = 1;
    a.source_id_map = {{"__unknown__", 0}, {"s", 1}};
    a.target_id_map = {{"__unknown__", 0}, {"t", 1}};
    a.source_embeddings = {{10.0}, {11.0}};
    a.target_embeddings = {{20.0}, {21.0}};
    a.pair_bucket_count = 4;
    a.pair_global_bucket = 0;
    a.pair_bucket_embeddings = {{30.0}, {31.0}, {32.0}, {33.0}};
    const Rows x = directional_pair_network_inputs(a, {pair_row("s", "t"), pair_row("x", "t")});
    // Bucket embedding i holds 30 + i, so the expected value recovers the hashed bucket index.
    const double known_bucket = 30.0 + static_cast<double>(pair_bucket_index("s", "t", 4));
    // Layout: source 11, target 21, bucket, then the difference 11 - 21 = -10 and the product 11 *
    // 21 = 231.
    EXPECT_EQ(x[0], (std::vector<double>{11.0, 21.0, known_bucket, -10.0, 231.0}));
    // Unknown source "x" falls to id 0 (10.0) and its pair to the global bucket 0 (30.0), giving
    // 10 - 21 = -11 and 10 * 21 = 210.
    EXPECT_EQ(x[1], (std::vector<double>{10.0, 21.0, 30.0, -11.0, 210.0}));
}

} // namespace
} // namespace zandrel::neural::deep
