// Expected digests come from fingerprint_reference.py, an independent SipHash checked there against published
// SipHash-2-4 vectors, fed with byte streams and JSON texts written out by hand.
#include "geo_st/transformer/model/fingerprint.h"

#include "../support.h"
#include "base/siphash.h"
#include "json/value.h"
#include "json/writer.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;

// Byte i of the result is i. The tests use lengths of 8, 15 and 64 only, so every value fits in a
// char.
std::string counting_bytes(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Read little-endian, kKey0 supplies key bytes 00..07 and kKey1 bytes 08..0f.
constexpr std::uint64_t kKey0 = 0x0706050403020100ULL, kKey1 = 0x0f0e0d0c0b0a0908ULL;

// The SipHasher13 values have no published vectors and rest on the reference script. The 64-byte
// case fills eight full blocks, so its final block carries only the length.
TEST(SipHash, MatchesPublishedAndReferenceVectors) {
    // SipHash-2-4, key 00..0f: the published vectors for the empty message and for 00..0e.
    EXPECT_EQ(SipHasher24(kKey0, kKey1).finish(), 0x726fdb47dd0e0e31ULL);
    // One hasher per message. Each expectation starts from a freshly keyed state.
    SipHasher24 h24(kKey0, kKey1);
    h24.write(counting_bytes(15));
    EXPECT_EQ(h24.finish(), 0xa129ca6149be45e5ULL);

    SipHasher13 h13(kKey0, kKey1);
    h13.write(counting_bytes(15));
    // Fifteen bytes are one full block plus seven tail bytes that share the last block with the
    // length.
    EXPECT_EQ(h13.finish(), 15213397504630561110ULL);
    SipHasher13 long13(kKey0, kKey1);
    long13.write(counting_bytes(64));
    EXPECT_EQ(long13.finish(), 17400105676453863525ULL);
}

// The hasher must buffer partial blocks. Steps 1, 3, 7, 9 and 13 leave pieces straddling 8-byte
// boundaries, while step 8 lines them up exactly.
TEST(SipHash, DigestDoesNotDependOnHowWritesAreCut) {
    const std::string bytes = counting_bytes(64);
    // Both sides use the default key, so only their equality is checked, never a key-dependent
    // constant.
    SipHasher13 whole;
    whole.write(bytes);
    for (std::size_t step : {1u, 3u, 7u, 8u, 9u, 13u}) {
        SipHasher13 pieces;
        // substr clamps at the end of the string. With step 9 the last piece starts at 63 and
        // holds one byte. With step 13 it starts at 52 and holds twelve.
        for (std::size_t at = 0; at < bytes.size(); at += step)
            pieces.write(std::string_view(bytes).substr(at, step));
        // whole.finish() is called again on every pass and must give the same value, so finish
        // leaves the hasher's state as it was.
        EXPECT_EQ(pieces.finish(), whole.finish()) << "step " << step;
    }
    // Integers go in as their little-endian bytes.
    SipHasher13 as_integer;
    // This value's little-endian bytes are 00 01 … 07, exactly counting_bytes(8).
    as_integer.write_u64(0x0706050403020100ULL);
    SipHasher13 as_bytes;
    as_bytes.write(counting_bytes(8));
    EXPECT_EQ(as_integer.finish(), as_bytes.finish());
}

TEST(Fingerprint, BytesAndJsonGoldenValues) {
    // The next check shows fingerprint_bytes is a default-keyed SipHasher13 over a length prefix
    // followed by the bytes.
    EXPECT_EQ(fingerprint_bytes(""), 13646096770106105413ULL);
    // The empty string hashes exactly the eight zero bytes of its length prefix.
    SipHasher13 zeros;
    zeros.write(std::string(8, '\0'));
    EXPECT_EQ(fingerprint_bytes(""), zeros.finish());
    EXPECT_EQ(fingerprint_bytes("abc"), 5378393838603134665ULL);

    // Members given out of order are written sorted.
    const json::Value backbone =
        json::Value::sorted({{"target_unit", "u"}, {"backbone_id", "b"}, {"equipment_category", "e"}});
    // The JSON fingerprint hashes the compact text with keys in sorted order. The three
    // construction paths that follow must therefore all agree.
    EXPECT_EQ(fingerprint_json_value(backbone), 11868655080768206653ULL);
    // So are members of an object built in document order, at any depth.
    const json::Value unsorted(
        json::Value::Object{{"target_unit", "u"}, {"backbone_id", "b"}, {"equipment_category", "e"}});
    EXPECT_EQ(fingerprint_json_value(unsorted), 11868655080768206653ULL);
    // The text hashed has no whitespace, quotes every key, and goes through fingerprint_bytes, so
    // the length prefix is included.
    EXPECT_EQ(fingerprint_json_value(json::Value(json::Value::Array{unsorted})),
              fingerprint_bytes(R"([{"backbone_id":"b","equipment_category":"e","target_unit":"u"}])"));
    // Only backbone_id, equipment_category and target_unit enter the backbone fingerprint. With
    // every other field left at its default, it equals the digest of the three-member object.
    LsttnShardIdentity identity;
    identity.backbone_id = "b";
    identity.equipment_category = "e";
    identity.target_unit = "u";
    EXPECT_EQ(compute_backbone_fingerprint(identity), 11868655080768206653ULL);
}

// The epoch object holds the training settings, the two normalisation numbers as an array, the
// phase name and the shared fingerprint, with keys sorted. The largest u64 is written as an
// integer, and 1e-5 as 0.00001.
TEST(Fingerprint, EpochObjectsHoldFloatsInShortestForm) {
    PaperGraphTransformerConfig config; // epochs 80, rates 0.01 and 0.00001, batch size 32
    LsttnShardIdentity identity;
    identity.epoch = 7;
    const auto with_identity = epoch_fingerprint_value(LsttnTrainingPhase::LocalAdaptation, identity, config,
                                                       -1.5, 0.25, 18446744073709551615ULL);
    EXPECT_EQ(
        json::to_text(with_identity, json::Layout::Compact),
        R"({"batch_size":32,"epoch":7,"epochs_per_pass":80,"learning_rate":0.01,"normalization":[-1.5,0.25],)"
        R"("phase":"LocalAdaptation","shared_fingerprint":18446744073709551615,"weight_decay":0.00001})");
    EXPECT_EQ(compute_epoch_fingerprint(LsttnTrainingPhase::LocalAdaptation, identity, config, -1.5, 0.25,
                                        18446744073709551615ULL),
              7705166072839035505ULL);

    // With no identity and no shared fingerprint the digest still covers the config. Values such
    // as 1e16 and 1e-7 exercise the float text at its extremes.
    config.epochs = 3;
    config.batch_size = 8;
    config.learning_rate = 1e-7;
    config.weight_decay = 0.0;
    EXPECT_EQ(
        compute_epoch_fingerprint(LsttnTrainingPhase::Both, std::nullopt, config, 1e16, 2.0, std::nullopt),
        17726395538439606777ULL);
}

// Two nodes, three steps, one covariate channel; the masks and weights are there to show they do not count.
GraphTemporalFrame small_frame() {
    // The frame is deliberately irregular: timestamps out of order, a negative zero target, a
    // two-byte UTF-8 node id, and masks and roles set.
    GraphTemporalFrame frame;
    frame.node_ids = {"a", "b\xc3\xa9"};
    frame.timestamps = {0, 3600, -3600};
    frame.target = {{1.0, -0.0}, {2.5, 3.0}, {4.0, 5.0}};
    frame.covariates =
        std::vector<std::vector<std::vector<double>>>{{{0.1}, {0.2}}, {{0.3}, {0.4}}, {{0.5}, {0.6}}};
    frame.adjacency.indptr = {0, 1, 2};
    frame.adjacency.indices = {1, 0};
    frame.adjacency.data = {0.5, 1.0};
    frame.horizon = 1;
    frame.frequency = "hourly";
    frame.target_mask = std::vector<std::vector<bool>>{{true, true}, {true, false}, {true, true}};
    frame.covariate_roles = std::vector<std::string>{"time_of_day"};
    return frame;
}

TEST(Fingerprint, FrameDataStreamAndWhatEntersIt) {
    const GraphTemporalFrame frame = small_frame();
    const std::uint64_t base = compute_frame_data_fingerprint(frame);
    EXPECT_EQ(base, 11616651356348537015ULL);

    GraphTemporalFrame other = frame;
    other.target_mask.reset();
    // Target mask, weights, owner mask and covariate roles are all left out of the data stream, so
    // changing them keeps the digest.
    other.target_weights = std::vector<std::vector<double>>(3, std::vector<double>(2, 2.0));
    other.owner_mask = std::vector<bool>{true, false};
    other.covariate_roles = std::vector<std::string>{"other"};
    EXPECT_EQ(compute_frame_data_fingerprint(other), base);

    other = frame;
    // -0.0 and 0.0 compare equal, so a differing digest shows each double is hashed by its
    // representation, not by value.
    other.target[0][1] = 0.0; // the sign of a zero counts
    EXPECT_NE(compute_frame_data_fingerprint(other), base);
    other = frame;
    // Covariates being absent differs from covariates being present.
    other.covariates.reset();
    EXPECT_NE(compute_frame_data_fingerprint(other), base);
    // The terminator keeps ids apart: ["a", "bé"] and ["ab", "é"] differ.
    other = frame;
    // Both lists concatenate to the same bytes "abé". Only the per-id terminator tells them apart.
    other.node_ids = {"ab", "\xc3\xa9"};
    EXPECT_NE(compute_frame_data_fingerprint(other), base);
}

TEST(Fingerprint, IdentityFingerprintsChangeOnlyWithTheirFields) {
    const GraphTemporalFrame frame = small_frame();
    PaperGraphTransformerConfig config;
    config.profile = PaperGraphTransformerProfile::LongShortFusion;
    EXPECT_EQ(compute_architecture_fingerprint(config, frame), 2911852033396652504ULL);

    const std::uint64_t frame_print = compute_frame_data_fingerprint(frame);
    // The aggregate order is backbone_id, equipment_category, target_unit,
    // node_registry_fingerprint, graph_cutoff, shard_policy_fingerprint, epoch.
    LsttnShardIdentity identity{"b", "e", "u", "reg", "2024-01-01", "pol", 4};
    EXPECT_EQ(compute_shard_data_fingerprint(frame_print, identity), 12985626684641366495ULL);
    EXPECT_EQ(compute_warm_start_policy_fingerprint(identity), 8470906712457403808ULL);

    struct Prints {
        std::uint64_t backbone, shard, warm, epoch;
        bool operator==(const Prints&) const = default;
    };
    // The phase and normalisation are held fixed, so only the identity and the shared fingerprint
    // vary across the comparisons below.
    const auto prints = [&](const LsttnShardIdentity& id, std::optional<std::uint64_t> shared) {
        return Prints{compute_backbone_fingerprint(id), compute_shard_data_fingerprint(frame_print, id),
                      compute_warm_start_policy_fingerprint(id),
                      compute_epoch_fingerprint(LsttnTrainingPhase::Both, id, config, 0.0, 1.0, shared)};
    };
    const Prints base = prints(identity, 5);

    LsttnShardIdentity changed = identity;
    // The graph cutoff enters the shard fingerprint alone.
    changed.graph_cutoff = "2025-01-01";
    Prints p = prints(changed, 5);
    EXPECT_EQ(p.backbone, base.backbone);
    EXPECT_EQ(p.warm, base.warm);
    EXPECT_EQ(p.epoch, base.epoch);
    EXPECT_NE(p.shard, base.shard);

    changed = identity;
    changed.epoch = 5;
    // Comparing the whole struct against a copy that takes only its epoch from a second call shows
    // that the other three prints are unchanged and that recomputing gives the same epoch print.
    EXPECT_EQ(prints(changed, 5), (Prints{base.backbone, base.shard, base.warm, prints(changed, 5).epoch}));
    EXPECT_NE(prints(changed, 5).epoch, base.epoch);

    // The shared fingerprint enters the epoch print alone, and std::nullopt differs from any
    // value.
    p = prints(identity, 6); // another shared state
    EXPECT_EQ(p, (Prints{base.backbone, base.shard, base.warm, p.epoch}));
    EXPECT_NE(p.epoch, base.epoch);
    EXPECT_NE(prints(identity, std::nullopt).epoch, base.epoch);

    // Without an identity.
    EXPECT_EQ(compute_backbone_fingerprint(std::nullopt), 0u);
    EXPECT_EQ(compute_warm_start_policy_fingerprint(std::nullopt), 0u);
    EXPECT_EQ(compute_shard_data_fingerprint(frame_print, std::nullopt), frame_print);
}

TEST(Fingerprint, SharedStateHashIsTheHashOfItsText) {
    const std::string text = R"({"version":2,"architecture_fingerprint":18446744073709551615})";
    // The text is hashed exactly as given, with no parsing or key sorting; "version" stays ahead
    // of "architecture_fingerprint".
    EXPECT_EQ(compute_shared_state_hash(text), fingerprint_bytes(text));
}

// Both an object and a seven-element positional array parse, and epoch takes the full u64 range.
TEST(LsttnShardIdentity, ParsesOrNamesTheReadingError) {
    const LsttnShardIdentity identity = parse_lsttn_shard_identity(
        R"({"backbone_id":"b","equipment_category":"e","target_unit":"u","node_registry_fingerprint":"r",)"
        R"("graph_cutoff":"c","shard_policy_fingerprint":"p","epoch":18446744073709551615})");
    EXPECT_EQ(identity, (LsttnShardIdentity{"b", "e", "u", "r", "c", "p", 18446744073709551615ULL}));
    EXPECT_EQ(parse_lsttn_shard_identity(R"(["b","e","u","r","c","p",3])").epoch, 3u);
    EXPECT_EQ(
        error_text([] { parse_lsttn_shard_identity(R"({"backbone_id":"b"})"); }),
        "invalid graph temporal frame: invalid LSTTN shard identity: missing field `equipment_category` at "
        "line 1 column 19");
    // Column 19 is the closing brace of `{"backbone_id":"b"}`, where the missing field is noticed.
    // Column 25 is the closing bracket of the six-element array.
    EXPECT_EQ(error_text([] { parse_lsttn_shard_identity(R"(["b","e","u","r","c","p"])"); }),
              "invalid graph temporal frame: invalid LSTTN shard identity: invalid length 6, expected struct "
              "LsttnShardIdentity with 7 elements at line 1 column 25");
    // The value-tree form lists the keys sorted.
    EXPECT_EQ(
        json::to_text(lsttn_shard_identity_value(identity), json::Layout::Compact),
        R"({"backbone_id":"b","epoch":18446744073709551615,"equipment_category":"e","graph_cutoff":"c",)"
        R"("node_registry_fingerprint":"r","shard_policy_fingerprint":"p","target_unit":"u"})");
}

} // namespace
} // namespace zandrel::st
