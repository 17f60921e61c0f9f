/*
 * Tests the split-manifest code end to end: the four-lane hash over manifest JSON text, exact JSON
 * writing and reading back, the order in which manifest and fold checks fail, and the fold
 * generators (spatial blocks, group folds, buffered blocks, rolling panel origins, spatio-temporal
 * windows), with timestamp parsing and index JSON forms at the end. Small helpers fix every
 * manifest field but the one a test varies. Failures are compared by their exact message through
 * error_of from support.h. The manifest hash is checked against a byte loop written here, not
 * against the library's own lane function.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geo_core/error.h"
#include "geo_core/indexes.h"
#include "geo_core/split_manifest.h"
#include "geo_core/splits.h"
#include "support.h"

namespace zandrel::geo {
namespace {

// An FNV-1a lane written independently of the code under test: byte loop, then hex by snprintf.
std::string lane_hex(std::string_view bytes, std::uint64_t basis) {
    // Each lane starts from its own basis. Every byte is XORed in before the multiply, and
    // uint64_t arithmetic wraps modulo 2^64, so no overflow handling is needed.
    std::uint64_t h = basis;
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    // The buffer holds 16 hex digits plus the terminator. %016llx zero-pads, so each lane is
    // exactly 16 characters wide and the four lanes join at fixed widths.
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

// Dependency versions are given with "b" before "a" so that writers which sort keys are exercised.
// The seed stays absent unless a test passes one.
SplitMetadata metadata(std::uint64_t rows, std::optional<std::uint64_t> seed = std::nullopt) {
    return validate_split_metadata("sha256:abc", "EPSG:4326", "v1", {{"b", "1"}, {"a", "2"}}, seed, rows,
                                   std::nullopt);
}

SplitFold fold(std::string id, Indices train, Indices test) {
    return SplitFold{std::move(id), std::move(train), std::move(test)};
}

// The default fingerprint is the bare "sha256:" prefix, which the rule cases below show is enough
// to pass the metadata check.
SplitManifest manifest_of(std::uint64_t rows, std::vector<SplitFold> folds,
                          std::string fingerprint = "sha256:", std::string split_id = "s") {
    return SplitManifest::create(split_id, "spatial_block_cv", rows, std::move(folds), std::move(fingerprint),
                                 "crs", "v1", {}, std::nullopt);
}

TEST(SplitHash, FourLanesOfAbcMatchTheKnownValues) {
    // Pins the digest of "abc" to a fixed 64-digit string, which is four 16-digit lanes back to
    // back.
    EXPECT_EQ(fnv1a_four_lanes("abc"), "e71fa2190541574beee2c319096641ecf5d904190cdc498900431519134165f2");
}

TEST(SplitHash, ManifestHashIsPrefixAndTheLanesOfItsJsonText) {
    // The fold's train list {2, 0} is left unsorted so that the hashed text carries indices in
    // their given order.
    const SplitManifest m = manifest_of(3, {fold("block_0", {2, 0}, {1})});
    const std::string text = m.to_json();
    std::string expected = "sha256:";
    for (std::uint64_t k = 0; k < 4; ++k)
        expected += lane_hex(text, 0xcbf29ce484222325ULL ^ k);
    EXPECT_EQ(m.hash(), expected);
    // The 7 characters of "sha256:" plus 4 × 16 hex digits give 71.
    EXPECT_EQ(m.hash().size(), 71u);
}

TEST(SplitManifestJson, TextIsExactAndReadsBack) {
    // The id mixes a quote, a backslash, a slash, control byte 0x01 and a non-ASCII letter. The
    // CRS note ends in a newline, to cover every escaping path.
    SplitManifest m =
        SplitManifest::create("id \"q\"\\/\x01\u00e9", "group_spatial_cv", 4, {fold(" ", {3, 1}, {0})},
                              "sha256:", "crs\n", "v1", {{"b", "1"}, {"a", "2"}}, 7);
    const std::string text = m.to_json();
    EXPECT_EQ(
        text,
        "{\"split_id\":\"id \\\"q\\\"\\\\/\\u0001\u00e9\",\"split_kind\":\"group_spatial_cv\","
        "\"row_count\":4,\"folds\":[{\"fold_id\":\" \",\"train_indices\":[3,1],\"test_indices\":[0]}],"
        "\"dataset_fingerprint\":\"sha256:\",\"coordinate_crs_note\":\"crs\\n\",\"model_version\":\"v1\","
        "\"dependency_versions\":{\"a\":\"2\",\"b\":\"1\"},\"random_seed\":7}");
    // Reading the text back must give an equal manifest with an equal hash, so every field
    // compared by == survives the JSON form.
    const SplitManifest back = SplitManifest::from_json(text);
    EXPECT_EQ(back, m);
    EXPECT_EQ(back.hash(), m.hash());
}

TEST(SplitManifestRules, ChecksRunInOrder) {
    struct Case {
        const char* name;
        std::string split_id;
        std::string fingerprint;
        std::vector<SplitFold> folds;
        std::string message;
    };
    const std::string ids = "split manifests require ids and at least one fold";
    const std::string meta = "metadata requires sha256 dataset_fingerprint, CRS note, and model version";
    const std::string bad = "invalid split fold";
    const std::string range = "fold index outside row_count";
    // Cases run against 3 rows. The ids check comes first, so an empty fold list wins over the bad
    // fingerprint in that case. A repeated index is reported before an out-of-range one within a
    // fold, and across folds the first failing fold's message is the one returned.
    const Case cases[] = {
        {"blank id", " \t\u3000", "sha256:", {fold("a", {0}, {1})}, ids},
        {"no folds before metadata", "s", "SHA256:", {}, ids},
        {"upper-case prefix", "s", "SHA256:x", {fold("a", {0}, {1})}, meta},
        {"space before prefix", "s", " sha256:", {fold("a", {0}, {1})}, meta},
        {"no colon", "s", "sha256", {fold("a", {0}, {1})}, meta},
        {"empty fold id", "s", "sha256:", {fold("", {0}, {1})}, bad},
        {"repeat in train", "s", "sha256:", {fold("a", {0, 0}, {1})}, bad},
        {"shared index", "s", "sha256:", {fold("a", {0, 1}, {1})}, bad},
        {"empty test", "s", "sha256:", {fold("a", {0}, {})}, bad},
        {"out of range", "s", "sha256:", {fold("a", {0}, {3})}, range},
        {"repeat wins over range", "s", "sha256:", {fold("a", {5, 5}, {1})}, bad},
        {"first failing fold decides", "s", "sha256:", {fold("a", {0}, {3}), fold("b", {1, 1}, {2})}, range},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of([&] { manifest_of(3, c.folds, c.fingerprint, c.split_id); }), c.message) << c.name;
    // Two folds may share a fold id, and an index may be test in one fold and train in another;
    // indices are only checked within a fold.
    EXPECT_NO_THROW(manifest_of(3, {fold("a", {0}, {1}), fold("a", {1}, {2})}));
    // A CRS note holding only a tab and U+3000 counts as blank, so Unicode white space, not just
    // ASCII, fails the metadata check.
    EXPECT_EQ(error_of([] { validate_split_metadata("sha256:", "\t\u3000", "v", {}, {}, 1, {}); }), meta);
    // model_version is stored verbatim; its surrounding spaces are not trimmed.
    EXPECT_EQ(validate_split_metadata("sha256:", "c", " 1.0 ", {}, {}, 1, {}).model_version, " 1.0 ");
}

TEST(SplitManifestRules, FarLargerRowCountsGiveTheSameVerdicts) {
    // A row count far above the fold's size takes the sorted path instead of one mark per row.
    for (std::uint64_t rows : {std::uint64_t{10}, std::uint64_t{1} << 40}) {
        // A repeat in train, an index shared by train and test, and a repeat in test are all the
        // same "invalid split fold".
        EXPECT_EQ(error_of([&] { manifest_of(rows, {fold("a", {4, 2, 4}, {1})}); }), "invalid split fold");
        EXPECT_EQ(error_of([&] { manifest_of(rows, {fold("a", {4, 2}, {7, 2})}); }), "invalid split fold");
        EXPECT_EQ(error_of([&] { manifest_of(rows, {fold("a", {4}, {1, 1})}); }), "invalid split fold");
        EXPECT_EQ(error_of([&] {
                      // UINT64_MAX twice is a repeat, and repeats are reported before the range
                      // check, so the duplicate message wins here.
                      manifest_of(rows, {fold("a", {4}, {UINT64_MAX, UINT64_MAX})});
                  }),
                  "invalid split fold");
        // A single UINT64_MAX is at or above either row count, so only the range check fires.
        EXPECT_EQ(error_of([&] { manifest_of(rows, {fold("a", {4}, {UINT64_MAX})}); }),
                  "fold index outside row_count");
        // The largest index, 9, is below 10, so both row counts accept this fold.
        EXPECT_NO_THROW(manifest_of(rows, {fold("a", {9, 0}, {3})}));
    }
}

TEST(Blank, UnicodeWhiteSpaceOnly) {
    // The empty string counts as blank. The long string lists Unicode White_Space code points,
    // including NEL, no-break spaces and the line and paragraph separators.
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000 \t\r\n\v\f"));
    EXPECT_FALSE(is_blank("\u200b")); // zero-width space is not White_Space
    EXPECT_FALSE(is_blank(" x "));
    // A lone 0xff byte is not valid UTF-8 and is not treated as blank.
    EXPECT_FALSE(is_blank("\xff"));
}

CoordinateMatrix coords(std::vector<double> x, std::vector<double> y) {
    return CoordinateMatrix::create(std::move(x), std::move(y), std::nullopt, std::nullopt);
}

TEST(SpatialBlocks, OrderTrainListsAndNegativeZero) {
    // With x = {3, 1, 2}, sorting gives rows 1, 2, 0, and block k tests the k-th of them. Block 0
    // tests row 1 and trains on {2, 0}, so train lists follow the sorted order, not row order.
    const SplitManifest m = spatial_block_cv(coords({3, 1, 2}, {0, 0, 0}), 3, metadata(3), "s");
    EXPECT_EQ(m.folds[0], fold("block_0", {2, 0}, {1}));
    EXPECT_EQ(m.folds[2], fold("block_2", {1, 2}, {0}));
    // +0.0 at row 0, -0.0 at row 1: -0.0 comes first; equal x ties break on y, then on row order.
    const SplitManifest z =
        spatial_block_cv(coords({0.0, -0.0, 5, 5, 5}, {0, 0, 2, 1, 1}), 5, metadata(5), "s");
    // Each of the five folds tests one row, so collecting those rows gives the full sort order.
    // Row 1 (-0.0) and row 0 (+0.0) come first, then the x = 5 rows by y: row 3 (y = 1), row 4 (y
    // = 1, later row), and row 2 (y = 2).
    std::vector<std::uint64_t> order;
    for (const SplitFold& f : z.folds)
        order.push_back(f.test_indices[0]);
    EXPECT_EQ(order, (Indices{1, 0, 3, 4, 2}));
    // Five rows in two blocks give a first block of 2 rows and a second of 3.
    const SplitManifest two = spatial_block_cv(coords({0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}), 2, metadata(5), "s");
    EXPECT_EQ(two.folds[0].test_indices, (Indices{0, 1}));
    EXPECT_EQ(two.folds[1].test_indices, (Indices{2, 3, 4}));
    // Both 1 and 6 fall outside 2..5 for five rows.
    for (std::uint64_t k : {1, 6})
        EXPECT_EQ(error_of([&] {
                      spatial_block_cv(coords({0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}), k, metadata(5), "s");
                  }),
                  "n_folds must be between 2 and row count");
}

TEST(GroupFolds, LabelsDealtByRank) {
    // The labels sort to a, b, c with ranks 0, 1, 2. Rank 0 (rows 1 and 3) and rank 2 (row 2) test
    // in group_0, and rank 1 (row 0) tests in group_1, which matches rank modulo 2.
    const SplitManifest m = group_spatial_cv({"b", "a", "c", "a"}, 2, metadata(4), "g");
    EXPECT_EQ(m.folds[0], fold("group_0", {0}, {1, 2, 3}));
    EXPECT_EQ(m.folds[1], fold("group_1", {1, 2, 3}, {0}));
    EXPECT_EQ(error_of([] {
                  // Two distinct labels cannot fill 3 folds.
                  group_spatial_cv({"a", "b"}, 3, metadata(2), "g");
              }),
              "n_folds must fit the number of groups");
    EXPECT_EQ(error_of([] {
                  // There are two labels against a row_count of 3.
                  group_spatial_cv({"a", "b"}, 2, metadata(3), "g");
              }),
              "groups length must match row_count");
}

TEST(BufferedBlocks, BufferRemovesNearTrainingRowsOnBothPaths) {
    // A line of points 1 apart; block 0 tests the first half.
    const std::size_t n = 200;
    std::vector<double> x(n), y(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<double>(i);
    const CoordinateMatrix c = coords(x, y);
    // Block 0 tests rows 0..99, so its train would be rows 100..199 before the 2.0 buffer is
    // applied.
    const SplitManifest cpu = buffered_spatial_cv(c, 2, metadata(n), "b", "cpu", 2.0);
    // Rows 100 and 101 are within 2 of row 99; row 102 is 3 away.
    EXPECT_EQ(cpu.folds[0].train_indices.front(), 102u);
    // Rows 100 and 101 (distances 1 and 2) are dropped, so distance equal to the buffer is removed
    // too, leaving 98 rows. Fold 1, by symmetry, ends its train at row 97.
    EXPECT_EQ(cpu.folds[0].train_indices.size(), 98u);
    EXPECT_EQ(cpu.folds[1].train_indices.back(), 97u);
    const SplitManifest metal = buffered_spatial_cv(c, 2, metadata(n), "b", "metal", 2.0);
    // The "metal" path must give fold-for-fold the same result as the CPU path.
    EXPECT_EQ(metal.folds, cpu.folds);
    // A huge buffer removes every training row, and a fold with empty train fails the fold check.
    EXPECT_EQ(error_of([&] { buffered_spatial_cv(c, 2, metadata(n), "b", "cpu", 1e9); }),
              "invalid split fold");
    for (double bad : {-1e-9, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(error_of([&] { buffered_spatial_cv(c, 2, metadata(n), "b", "cpu", bad); }),
                  "buffer_distance must be finite and non-negative");
    // With both n_folds = 1 and an unknown backend name, the n_folds message is the one reported.
    EXPECT_EQ(error_of([&] { buffered_spatial_cv(c, 1, metadata(n), "b", "nonsense", 1.0); }),
              "n_folds must be between 2 and row count");
}

TEST(RollingPanel, ExpandingOrigins) {
    std::vector<std::string> ids;
    for (int i = 0; i < 14; ++i)
        ids.push_back(i % 2 == 0 ? "a" : "b"); // interleaved: a on even rows
    const PanelIndex panel = PanelIndex::create(ids, std::nullopt);
    // With entities alternating, each origin step spans two rows. The three folds are origin_3,
    // origin_4 and origin_5.
    const SplitManifest m = rolling_origin_panel_split(panel, 3, 2, 1, metadata(14), "r");
    ASSERT_EQ(m.folds.size(), 3u);
    EXPECT_EQ(m.folds[0].fold_id, "origin_3");
    // origin_5 trains on rows 0..9 and tests rows 10..13, the last four of the 14 rows, so train
    // grows with the origin while the test window stays fixed in size.
    EXPECT_EQ(m.folds[2], fold("origin_5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13}));
    EXPECT_EQ(error_of([&] { rolling_origin_panel_split(panel, 3, 2, 0, metadata(14), "r"); }),
              "invalid rolling panel split sizes");
    // Starting at 6 with 2 after it asks for more steps than 14 rows of two entities hold.
    EXPECT_EQ(error_of([&] { rolling_origin_panel_split(panel, 6, 2, 1, metadata(14), "r"); }),
              "not enough panel rows for requested horizon");
    // A UINT64_MAX horizon gets the same refusal rather than wrapping into a small total.
    EXPECT_EQ(error_of([&] { rolling_origin_panel_split(panel, 3, UINT64_MAX, 1, metadata(14), "r"); }),
              "not enough panel rows for requested horizon");
    // A UINT64_MAX step puts the next origin past the end, so only the first fold is made and the
    // origin does not wrap.
    EXPECT_EQ(rolling_origin_panel_split(panel, 3, 2, UINT64_MAX, metadata(14), "r").folds.size(), 1u);
}

TimeIndex times(std::vector<std::string> texts) {
    return TimeIndex::create(texts, std::nullopt, std::nullopt);
}

TEST(SpatioTemporal, WindowsCrossBlocks) {
    // The times are unsorted: ordered by time, the rows run 0, 2, 1, 3.
    const TimeIndex t = times({"2024-01-01", "2024-01-03", "2024-01-02", "2024-01-04"});
    const SplitManifest m =
        spatial_temporal_blocked_split(coords({0, 1, 2, 3}, {0, 0, 0, 0}), t, 2, 2, 2, metadata(4), "st");
    // In both folds the test row is among the two later times and in the fold's own half of the x
    // line. The train row is among the two earlier times and in the other half.
    EXPECT_EQ(m.folds[0], fold("block_0", {2}, {1}));
    EXPECT_EQ(m.folds[1], fold("block_1", {0}, {3}));
    const TimeIndex six =
        times({"2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"});
    const CoordinateMatrix line = coords({0, 1, 2, 3, 4, 5}, {0, 0, 0, 0, 0, 0});
    // With six rows, the sizes 4, 5 and UINT64_MAX give different verdicts. 4 passes the size
    // check but yields an invalid fold, while 5 and UINT64_MAX are refused as inconsistent.
    EXPECT_EQ(error_of([&] { spatial_temporal_blocked_split(line, six, 2, 4, 2, metadata(6), "st"); }),
              "invalid split fold");
    EXPECT_EQ(error_of([&] { spatial_temporal_blocked_split(line, six, 2, 5, 2, metadata(6), "st"); }),
              "coordinate, time, and temporal split sizes are inconsistent");
    EXPECT_EQ(
        error_of([&] { spatial_temporal_blocked_split(line, six, 2, UINT64_MAX, 2, metadata(6), "st"); }),
        "coordinate, time, and temporal split sizes are inconsistent");
    EXPECT_EQ(error_of([&] { spatial_temporal_blocked_split(line, six, 1, 4, 2, metadata(6), "st"); }),
              "n_folds must be between 2 and row count");
}

TEST(Timestamps, FormsAndRoundTrip) {
    struct Case {
        const char* text;
        const char* json_form; // nullptr: refused
    };
    const Case cases[] = {
        {"2024-03-01", "2024-03-01T00:00:00Z"},
        {"2024-03-01T12:00:00", "2024-03-01T12:00:00Z"},
        {"2024-03-01 12:00:00Z", "2024-03-01T12:00:00Z"},
        {"2024-03-01t12:00:00z", "2024-03-01T12:00:00Z"},
        {"2024-03-01T14:00:00+02:00", "2024-03-01T12:00:00Z"},
        {"2024-03-01T00:30:00-01:00", "2024-03-01T01:30:00Z"},
        {"2024-03-01T12:00:00.5Z", "2024-03-01T12:00:00.500Z"},
        {"2024-03-01T12:00:00.000001Z", "2024-03-01T12:00:00.000001Z"},
        {"2024-03-01T12:00:00.123456789Z", "2024-03-01T12:00:00.123456789Z"},
        {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
        {"2024-03-01T12:00:00.5", nullptr},
        {"2024-03-01 12:00:00", nullptr},
        {"2024-03-01T12:00+02:00", nullptr},
        {"2023-02-29", nullptr},
        {"2024-03-01T24:00:00Z", nullptr},
        {"0000-01-01T00:00:00+01:00", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        if (c.json_form == nullptr) {
            // A refusal's message is "invalid timestamp " followed by the input text unchanged.
            EXPECT_EQ(error_of([&] { parse_geo_timestamp(c.text); }),
                      std::string("invalid timestamp ") + c.text);
            continue;
        }
        const Instant t = parse_geo_timestamp(c.text);
        EXPECT_EQ(format_instant(t), c.json_form) << c.text;
        // The formatted text must read back through the RFC 3339 reader to the same instant.
        EXPECT_EQ(parse_rfc3339_instant(c.json_form), t);
    }
    // An Instant holds seconds since the Unix epoch plus nanoseconds, so one day is 86400 s.
    EXPECT_EQ(parse_geo_timestamp("1970-01-02"), (Instant{86400, 0}));
    // The value -0.75 s is stored as -1 s plus 250000000 ns, which keeps the nanosecond part
    // non-negative.
    EXPECT_EQ(parse_geo_timestamp("1969-12-31T23:59:59.25Z"), (Instant{-1, 250000000}));
    // The RFC 3339 reader accepts "utc" after a space as the zone, but a bare date gives an empty
    // result.
    EXPECT_EQ(parse_rfc3339_instant("2024-03-01T12:00:00 utc"), parse_geo_timestamp("2024-03-01T12:00:00Z"));
    EXPECT_FALSE(parse_rfc3339_instant("2024-03-01"));
}

TEST(Indexes, JsonFormsAndChecks) {
    const TimeIndex t = TimeIndex::create({"2024-03-01"}, std::nullopt, std::nullopt);
    // The JSON form writes each timestamp in Z form, with frequency null and timezone "UTC".
    // timestamp_strings uses the +00:00 spelling instead.
    EXPECT_EQ(t.to_json(), R"({"timestamps":["2024-03-01T00:00:00Z"],"frequency":null,"timezone":"UTC"})");
    EXPECT_EQ(t.timestamp_strings(), (std::vector<std::string>{"2024-03-01T00:00:00+00:00"}));
    EXPECT_EQ(TimeIndex::from_json(t.to_json()), t);
    EXPECT_EQ(error_of([] { TimeIndex::from_json(R"({"timestamps":[],"timezone":"UTC"})"); }),
              "timestamps must not be empty");
    EXPECT_EQ(error_of([] { TimeIndex::from_json(R"({"timestamps":["2024-03-01T00:00:00Z"]})"); }),
              "serialization failed: missing field `timezone` at line 1 column 39");
    EXPECT_EQ(error_of([] {
                  PanelIndex::create({"a", "a"}, times({"2024-03-01"}));
              }),
              "time length must match entity ids");
    EXPECT_EQ(error_of([] {
                  // The panel's length check fires before the time index's own empty-timestamps
                  // check can.
                  PanelIndex::from_json(R"({"entity_ids":["a"],"time":{"timestamps":[],"timezone":"UTC"}})");
              }),
              "time length must match entity ids");
    const CoordinateMatrix c = coords({1, 2.5}, {-0.0, 3});
    // Whole numbers are written with ".0", and -0.0 keeps its sign in the text.
    EXPECT_EQ(c.to_json(), R"({"x":[1.0,2.5],"y":[-0.0,3.0],"crs":null,"id_col":null})");
    EXPECT_EQ(CoordinateMatrix::from_json(c.to_json()), c);
    // The array form [x, y, crs, id_col] is also read, and integer 1 is read as 1.0.
    const CoordinateMatrix a = CoordinateMatrix::from_json(R"([[1],[2.0],"EPSG:3857",null])");
    EXPECT_EQ(a, CoordinateMatrix::create({1.0}, {2.0}, "EPSG:3857", std::nullopt));
    EXPECT_EQ(error_of([] {
                  CoordinateMatrix::from_json(R"({"x":[null],"y":[1.0]})");
              }).rfind("serialization failed: invalid type: null, expected f64", 0),
              0u);
    EXPECT_EQ(error_of([] { CoordinateMatrix::from_json(R"({"x":[1.0,2.0],"y":[1.0]})"); }),
              "x and y must have the same positive length");
    // NaN in y is refused as non-finite.
    EXPECT_EQ(error_of([] { coords({1.0}, {std::nan("")}); }), "coordinates must be finite");
    EXPECT_EQ(error_of([] {
                  // Infinity with unequal lengths reports the length message, so lengths are
                  // checked before finiteness.
                  coords({1.0, 2.0}, {std::numeric_limits<double>::infinity()});
              }),
              "x and y must have the same positive length");
}

} // namespace
} // namespace zandrel::geo
