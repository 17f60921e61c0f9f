/*
 * Checks the embedding table module. An artifact carries a SHA-256 checksum over a fixed byte
 * layout, and lookups fall back to a zero vector, the mean vector or a parent cell's row. Also
 * covered are the mean kernel, matrix shape checks, a pivoted readout solver, the trainer's
 * argument order and output, and the JSON form of artifacts, including accepted and refused
 * fallback shapes. The two_rows and metadata_with helpers build fixtures, and error_text captures
 * the thrown message so exact texts can be compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../support.h"
#include "neural/embedding/embedding_table.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

// Lists id 2 before id 1 on purpose, so tests can tell whether a step keeps or sorts row order.
EmbeddingTableArtifact two_rows(ArtifactFallbackKind fallback) {
    return EmbeddingTableArtifact::create(2, {{2, {3.0f, -0.5f}}, {1, {1.0f, 2.0f}}}, fallback);
}

TEST(EmbeddingChecksum, MatchesTheDigestOfTheListedBytes) {
    // SHA-256 of: type text, version u32, id type 0, dim u64, row count u64, 0x02 0x07, then per row (by id)
    // the id u64 and the f32 values, all little-endian; worked out with Python's hashlib.
    const EmbeddingTableArtifact a = two_rows(ParentCellFallback{7});
    EXPECT_EQ(a.metadata.checksum, "48eff7a3324747934259252940ac20501f657a99a6c0ed80d0a3ba64d481de6d");
    // The artifact keeps the given order even though its checksum is taken over rows sorted by id.
    EXPECT_EQ(a.rows.front().id, 2u); // the caller's order is kept
}

TEST(EmbeddingChecksum, SortsAStableCopyAndCoversEveryInput) {
    const EmbeddingTableMetadata m = two_rows(GlobalMeanVectorFallback{}).metadata;
    const std::vector<EmbeddingRow> rows{{1, {1.0f, 2.0f}}, {2, {3.0f, -0.5f}}};
    const std::string base = embedding_table_checksum(m, rows);
    // Reordering rows with distinct ids leaves the checksum unchanged, because the checksum sorts
    // a copy.
    EXPECT_EQ(base, embedding_table_checksum(m, {rows[1], rows[0]}));
    // A single changed float value changes the digest.
    EXPECT_NE(base, embedding_table_checksum(m, {{1, {1.0f, 2.5f}}, rows[1]}));
    EmbeddingTableMetadata other = m;
    other.dim = 3;
    EXPECT_NE(base, embedding_table_checksum(other, rows));
    other = m;
    other.fallback = ZeroVectorFallback{};
    // Both the dimension and the fallback strategy are part of the hashed bytes.
    EXPECT_NE(base, embedding_table_checksum(other, rows));
    other.checksum = "ignored";
    // A non-empty stored checksum and a cleared one give the same digest, so the checksum field is
    // not hashed.
    EXPECT_EQ(embedding_table_checksum(other, rows), embedding_table_checksum(
                                                         [&] {
                                                             EmbeddingTableMetadata x = other;
                                                             x.checksum.clear();
                                                             return x;
                                                         }(),
                                                         rows));
    // equal ids keep their given order: swapping them changes the bytes
    const std::vector<EmbeddingRow> same{{4, {1.0f, 0.0f}}, {4, {0.0f, 1.0f}}};
    EXPECT_NE(embedding_table_checksum(m, same), embedding_table_checksum(m, {same[1], same[0]}));
}

TEST(EmbeddingTable, LooksUpAndFallsBack) {
    const EmbeddingTable zero = EmbeddingTable::from_artifact(two_rows(ZeroVectorFallback{}));
    ASSERT_NE(zero.get(2), nullptr);
    EXPECT_EQ(*zero.get(2), (std::vector<float>{3.0f, -0.5f}));
    EXPECT_EQ(zero.get(3), nullptr);
    EXPECT_EQ(zero.vector_for(3), (std::vector<float>{0.0f, 0.0f}));
    // Building a table sorts rows by id: the front is id 1 here, while the artifact's front is id
    // 2.
    EXPECT_EQ(zero.rows().front().id, 1u);
    const EmbeddingTable mean = EmbeddingTable::from_artifact(two_rows(GlobalMeanVectorFallback{}));
    // The mean fallback is the per-column mean of {3, -0.5} and {1, 2}: {2, 0.75}.
    EXPECT_EQ(mean.vector_for(9), (std::vector<float>{2.0f, 0.75f}));
    // Vectors are concatenated in request order, and the unknown id 9 gets the fallback in place.
    EXPECT_EQ(lookup_vectors(mean, {1, 9, 2}), (std::vector<float>{1.0f, 2.0f, 2.0f, 0.75f, 3.0f, -0.5f}));
}

TEST(EmbeddingTable, ParentCellUsesTheResolverWhenItFindsARow) {
    EmbeddingTable table = EmbeddingTable::from_artifact(two_rows(ParentCellFallback{3}));
    EXPECT_EQ(table.fallback_vector(10), (std::vector<float>{2.0f, 0.75f})); // no resolver: the mean
    // The resolver maps ids below 100 to id / 10 and returns nothing from 100 up.
    table.set_parent_resolver(std::make_shared<const EmbeddingTable::ParentResolver>(
        [](std::uint64_t id) -> std::optional<std::uint64_t> {
            if (id >= 100) return std::nullopt;
            return id / 10;
        }));
    EXPECT_EQ(table.vector_for(20), (std::vector<float>{3.0f, -0.5f}));  // parent 2 has a row
    EXPECT_EQ(table.vector_for(50), (std::vector<float>{2.0f, 0.75f}));  // parent 5 has none
    EXPECT_EQ(table.vector_for(500), (std::vector<float>{2.0f, 0.75f})); // no parent
}

TEST(EmbeddingTable, MeanVectorKernel) {
    // A count of one returns the sums unchanged, narrowed to float.
    EXPECT_EQ(table_mean_vector({0.1, -3.0}, 1), (std::vector<float>{0.1f, -3.0f}));
    EXPECT_EQ(table_mean_vector({4.0, 6.0}, 2), (std::vector<float>{2.0f, 3.0f}));
    // A count of zero gives zeros, not a division by zero.
    EXPECT_EQ(table_mean_vector({1.0, 1.0, 1.0}, 0), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(table_mean_vector({1.0}, 3), (std::vector<float>{static_cast<float>(1.0 / 3.0)}));
}

TEST(EmbeddingMatrix, ChecksItsShape) {
    // Seven values with dimension 3 are refused; the message expects 6, the nearest whole number
    // of rows below.
    EXPECT_EQ(error_text([] { EmbeddingMatrix::create("m", std::vector<float>(7), 3); }),
              "row count mismatch: expected 6, got 7");
    EXPECT_EQ(error_text([] { EmbeddingMatrix::create("m", std::vector<float>(7), 0); }),
              "invalid argument: embedding dimension must be greater than zero");
    EXPECT_EQ(EmbeddingMatrix::create("m", std::vector<float>(6), 3).row_count(), 2u);
    // An empty buffer is a valid matrix with zero rows.
    EXPECT_EQ(EmbeddingMatrix::create("m", {}, 4).row_count(), 0u);
}

TEST(ReadoutSolve, SolvesWithPivotingAndRefusesSingularSystems) {
    // [[0, 2, 1], [1, 1, 0], [2, 0, 3]] x = [7, 3, 11] has x = [1, 2, 3] and needs a row swap first.
    std::vector<double> a{0, 2, 1, 1, 1, 0, 2, 0, 3};
    std::vector<double> y{7, 3, 11};
    // The system is row-major n by n; on success the solution overwrites y.
    ASSERT_TRUE(solve_readout_system(a, y));
    EXPECT_NEAR(y[0], 1.0, 1e-12);
    EXPECT_NEAR(y[1], 2.0, 1e-12);
    EXPECT_NEAR(y[2], 3.0, 1e-12);
    std::vector<double> singular{1, 2, 2, 4};
    std::vector<double> rhs{1, 2};
    // Dependent rows make a singular system, and the solver returns false instead of throwing.
    EXPECT_FALSE(solve_readout_system(singular, rhs));
    std::vector<double> tiny{1e-13, 0, 0, 1};
    std::vector<double> rhs2{1, 1};
    // A pivot of 1e-13 counts as zero, so this system is also refused.
    EXPECT_FALSE(solve_readout_system(tiny, rhs2));
}

// One set of trainer inputs and the exact message the trainer must throw for them.
struct TrainRefusal {
    std::uint64_t dim;
    std::vector<std::uint64_t> ids;
    std::vector<float> targets;
    double lambda;
    const char* backend;
    const char* message;
};

TEST(EmbeddingTrainer, RefusesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Row 1 pairs a zero dimension with mismatched lengths, and row 2 pairs it with a zero
    // strength; both report the dimension. So the dimension is checked before the other two.
    const std::vector<TrainRefusal> cases = {
        {0, {1, 2}, {1.0f}, 1.0, "cpu", "invalid argument: embedding dimension must be positive"},
        {0, {1}, {1.0f}, 0.0, "cpu", "invalid argument: embedding dimension must be positive"},
        {2, {1}, {1.0f, 2.0f}, 0.0, "cpu", "invalid argument: prior_strength must be positive and finite"},
        {2, {1}, {1.0f}, -1.0, "cpu", "invalid argument: prior_strength must be positive and finite"},
        {2, {1}, {1.0f}, nan, "cpu", "invalid argument: prior_strength must be positive and finite"},
        {2, {1}, {1.0f}, inf, "cpu", "invalid argument: prior_strength must be positive and finite"},
        {2, {1, 2, 3}, {1.0f}, 1.0, "cpu", "invalid argument: ids and target must have the same length"},
    };
    for (const TrainRefusal& c : cases)
        EXPECT_EQ(error_text([&] {
                      train_embedding_table(c.dim, c.ids, c.targets, c.lambda, ZeroVectorFallback{}, 1,
                                            c.backend);
                  }),
                  c.message)
            << c.message;
    // an unknown backend is refused before anything else
    const std::string text = error_text([] {
        train_embedding_table(0, {1}, {}, 0.0, ZeroVectorFallback{}, std::nullopt, "no-such-backend");
    });
    // The message starts with the invalid-argument prefix but names no dimension, so the backend
    // check runs before the dimension check.
    EXPECT_EQ(text.rfind("invalid argument: ", 0), 0u) << text;
    EXPECT_EQ(text.find("dimension"), std::string::npos) << text;
}

TEST(EmbeddingTrainer, GroupsIdsAndKeepsTheFallback) {
    const EmbeddingTable table =
        train_embedding_table(3, {9, 4, 9, 4, 4}, {1, 2, 3, 4, 5}, 0.5, ParentCellFallback{6}, 5, "cpu");
    ASSERT_EQ(table.rows().size(), 2u);
    EXPECT_EQ(table.rows()[0].id, 4u);
    EXPECT_EQ(table.rows()[1].id, 9u);
    EXPECT_EQ(table.fallback(), ArtifactFallbackKind(ParentCellFallback{6}));
    // Each trained value stays within [-1, 1].
    for (const EmbeddingRow& row : table.rows())
        for (float v : row.values)
            EXPECT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    // the smallest positive subnormal strength passes the check
    EXPECT_EQ(train_embedding_table(1, {1}, {1.0f}, 5e-324, ZeroVectorFallback{}, 5, "cpu").rows().size(),
              1u);
    const EmbeddingTable empty =
        train_embedding_table(3, {}, {}, 1.0, ZeroVectorFallback{}, std::nullopt, "cpu");
    EXPECT_TRUE(empty.rows().empty());
    EXPECT_EQ(empty.dim(), 3u);
}

TEST(EmbeddingTrainer, NanEscapesTheClamp) {
    const EmbeddingTable table =
        train_embedding_table(2, {1, 2}, {std::nanf(""), 1.0f}, 1.0, ZeroVectorFallback{}, 3, "cpu");
    bool any_nan = false;
    for (const EmbeddingRow& row : table.rows())
        for (float v : row.values)
            any_nan = any_nan || std::isnan(v);
    EXPECT_TRUE(any_nan);
}

TEST(EmbeddingArtifactJson, WritesAndReadsItsShapes) {
    const EmbeddingTableArtifact a = two_rows(ParentCellFallback{7});
    const std::string text = embedding_artifact_to_json(a);
    // Output is indented, and a parent cell fallback writes its strategy followed by a params
    // object holding the resolution.
    EXPECT_NE(text.find("\"fallback\": {\n      \"strategy\": \"parent_cell\",\n      \"params\": {\n        "
                        "\"parent_resolution\": 7"),
              std::string::npos)
        << text;
    // Reading the written text back yields an equal artifact.
    EXPECT_EQ(embedding_artifact_from_json(text), a);
    const std::string zero = embedding_artifact_to_json(two_rows(ZeroVectorFallback{}));
    // The zero-vector fallback writes only its strategy, with no params.
    EXPECT_NE(zero.find("\"fallback\": {\n      \"strategy\": \"zero_vector\"\n    }"), std::string::npos)
        << zero;
}

// Splices the given text after the checksum field of fixed metadata with no rows, so a case can
// add a fallback field or leave it out.
std::string metadata_with(const std::string& fallback_and_rest) {
    return R"({"metadata": {"artifact_type": "t", "artifact_version": 1, "dim": 2, "id_type": "u64",
               "row_count": 0, "checksum": "c")" +
           fallback_and_rest + R"(}, "rows": []})";
}

TEST(EmbeddingArtifactJson, ReadsTheFallbackForms) {
    const std::vector<std::pair<std::string, ArtifactFallbackKind>> accepted = {
        {"", GlobalMeanVectorFallback{}},
        {R"(, "fallback": {"params": {"parent_resolution": 4, "x": 1}, "strategy": "parent_cell"})",
         ParentCellFallback{4}},
        {R"(, "fallback": {"strategy": {"zero_vector": null}, "other": [1]})", ZeroVectorFallback{}},
        {R"(, "fallback": {"strategy": "global_mean_vector", "params": null})", GlobalMeanVectorFallback{}},
    };
    for (const auto& [text, expected] : accepted)
        EXPECT_EQ(embedding_artifact_from_json(metadata_with(text)).metadata.fallback, expected) << text;
    // Refused forms include repeated keys, params of the wrong shape or type, a resolution outside
    // the u8 range, a missing field, a null fallback and a non-string strategy.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"(, "fallback": {"strategy": "zero_vector", "strategy": "zero_vector"})",
         "duplicate field `strategy`"},
        {R"(, "fallback": {"params": null, "params": null, "strategy": "zero_vector"})",
         "duplicate field `params`"},
        {R"(, "fallback": {"strategy": "parent_cell", "params": [4]})",
         "invalid type: sequence, expected struct variant ArtifactFallbackKind::ParentCell"},
        {R"(, "fallback": {"strategy": "parent_cell", "params": {"parent_resolution": 1.5}})",
         "invalid type: floating point `1.5`, expected u8"},
        {R"(, "fallback": {"strategy": "parent_cell", "params": {"parent_resolution": -1}})",
         "invalid value: integer `-1`, expected u8"},
        {R"(, "fallback": {"strategy": "parent_cell", "params": {}})", "missing field `parent_resolution`"},
        {R"(, "fallback": null)", "invalid type: null, expected adjacently tagged enum ArtifactFallbackKind"},
        {R"(, "fallback": {"strategy": 1})", "expected value"},
    };
    for (const auto& [text, message] : refused) {
        const std::string got = error_text([&] { embedding_artifact_from_json(metadata_with(text)); });
        // Each message carries the json error prefix and is followed by a line position.
        EXPECT_EQ(got.rfind("json error: " + message + " at line ", 0), 0u) << got;
    }
}

TEST(EmbeddingArtifactJson, ReadsThePositionalMetadataAndIdTypeForms) {
    // Metadata may be a six-element array with the fallback left out, which then reads as the
    // global mean. The id type may be given in map form, and rows as [id, values] pairs.
    const EmbeddingTableArtifact six = embedding_artifact_from_json(
        R"({"metadata": ["t", 1, 2, {"u64": null}, 0, "c"], "rows": [[5, [1, 2]]]})");
    EXPECT_EQ(six.metadata.fallback, ArtifactFallbackKind(GlobalMeanVectorFallback{}));
    EXPECT_EQ(six.rows, (std::vector<EmbeddingRow>{{5, {1.0f, 2.0f}}}));
    const std::string got =
        error_text([] { embedding_artifact_from_json(R"({"metadata": ["t", 1, 2, "u64", 0]})"); });
    EXPECT_EQ(
        got.rfind("json error: invalid length 5, expected struct EmbeddingTableMetadata with 7 elements", 0),
        0u)
        << got;
    // A numeric id type is refused.
    const std::string id = error_text([] {
        embedding_artifact_from_json(
            R"({"metadata": {"artifact_type": "t", "artifact_version": 1, "dim": 2, "id_type": 7}, "rows": []})");
    });
    EXPECT_EQ(id.rfind("json error: expected value at line ", 0), 0u) << id;
}

} // namespace
} // namespace zandrel::neural
