/*
 * Tests the checks and factories of FeatureSchema and the fixed numbering of FeatureKind tags.
 * validate() and validate_for_dataset() each run over a table of cases. Each call goes through
 * core_error_text, which turns a thrown CoreError into its display text, so a valid schema reads
 * as "<no error>". The "names before periods" case shows that validate() checks names across every
 * index before any period. validate_for_dataset() has its own length rule, and it also checks
 * where sparse_set entries may sit.
 */
#include "core/data/feature_schema.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

namespace zandrel::core {
namespace {

using testing::core_error_text;
using K = FeatureKind;

// One row of the validate table: the label is streamed into the failure message, and an empty
// expected text is turned into "<no error>" at the comparison.
struct SchemaCase {
    const char* label;
    FeatureSchema schema;
    std::string expected; // empty: valid
};

// The order is lengths, then names index by index, then periods. So "length before names" still
// reports the length even though both names are blank. The blank check treats non-breaking and
// ideographic spaces and tabs as blank, but the duplicate check compares names as written, so " a"
// and "a" may coexist. A period of 1 is the smallest accepted.
TEST(FeatureSchema, ValidateAppliesItsRulesInOrder) {
    const std::vector<SchemaCase> cases = {
        {"empty", {}, ""},
        {"length mismatch",
         {{"a", "b"}, {K::numeric()}},
         "invalid input: feature schema names length 2 does not match kinds length 1"},
        {"length before names",
         {{"", ""}, {K::numeric()}},
         "invalid input: feature schema names length 2 does not match kinds length 1"},
        {"blank name",
         {{"a", "  "}, {K::numeric(), K::numeric()}},
         "invalid input: feature schema name at index 1 must not be empty"},
        {"unicode blank name",
         {{"\u00a0\u3000\t"}, {K::numeric()}},
         "invalid input: feature schema name at index 0 must not be empty"},
        {"untrimmed names differ", {{" a", "a"}, {K::numeric(), K::numeric()}}, ""},
        {"duplicate",
         {{"x", "y", "x"}, {K::numeric(), K::numeric(), K::numeric()}},
         "invalid input: feature schema contains duplicate feature name 'x'"},
        // Both name checks run for an index before the next one is looked at.
        {"duplicate before later blank",
         {{"x", "x", ""}, {K::numeric(), K::numeric(), K::numeric()}},
         "invalid input: feature schema contains duplicate feature name 'x'"},
        {"blank before later duplicate",
         {{"x", " ", "x"}, {K::numeric(), K::numeric(), K::numeric()}},
         "invalid input: feature schema name at index 1 must not be empty"},
        {"period zero",
         {{"a", "hour"}, {K::numeric(), K::periodic(0)}},
         "invalid input: periodic feature 'hour' at index 1 must have a positive period"},
        {"names before periods",
         {{"hour", "hour"}, {K::periodic(0), K::numeric()}},
         "invalid input: feature schema contains duplicate feature name 'hour'"},
        {"period one", {{"hour"}, {K::periodic(1)}}, ""},
        {"every kind",
         {{"a", "b", "c", "d", "e", "f"},
          {K::numeric(), K::spatial(), K::categorical(), K::ordinal(), K::periodic(24), K::sparse_set()}},
         ""},
    };
    for (const auto& c : cases) {
        // The call runs inside a lambda so core_error_text can catch the CoreError; any other
        // exception type escapes and fails the test.
        const std::string text = core_error_text([&] { c.schema.validate(); });
        // The label identifies which table row failed, since all rows share this one assertion.
        EXPECT_EQ(text, c.expected.empty() ? "<no error>" : c.expected) << c.label;
    }
}

// Here the length is the longer of the names and kinds lists, compared with dense + sparse.
// Indices below dense must not be sparse_set, and those at or above dense must be. An empty schema
// passes with any counts. With names {"a","b"} and one kind, 1 dense + 1 sparse matches the length
// 2. Index 1 then has no kind, so it counts as not sparse_set, and the error names 'b'.
TEST(FeatureSchema, ValidateForDatasetChecksLengthAndSparseSetPlacement) {
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    struct Case {
        const char* label;
        FeatureSchema schema;
        // Counts of dense feature columns and of sparse-set columns that follow them, passed
        // straight to validate_for_dataset.
        std::size_t dense, sparse;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fits", {names, {K::numeric(), K::spatial(), K::periodic(24), K::sparse_set()}}, 3, 1, ""},
        {"empty fits anything", {}, 3, 2, ""},
        {"sparse at dense index",
         {names, {K::sparse_set(), K::numeric(), K::numeric(), K::sparse_set()}},
         3,
         1,
         "invalid input: feature schema entry 'a' at dense index 0 is sparse_set; sparse_set entries must "
         "correspond to sparse-set columns after the 3 dense features"},
        {"numeric at sparse index",
         {names, {K::numeric(), K::numeric(), K::numeric(), K::numeric()}},
         3,
         1,
         "invalid input: feature schema entry 'd' at sparse-set index 0 must be sparse_set"},
        {"short schema",
         {{"a", "b", "c"}, {K::numeric(), K::numeric(), K::numeric()}},
         3,
         1,
         "invalid input: feature schema length 3 does not match dataset feature count 4 (3 dense + 1 "
         "sparse-set)"},
        {"length is the longer list", {{"a", "b"}, {K::numeric()}}, 2, 0, ""},
        {"longer kinds counted",
         {{"a"}, {K::numeric(), K::numeric(), K::numeric()}},
         2,
         0,
         "invalid input: feature schema length 3 does not match dataset feature count 2 (2 dense + 0 "
         "sparse-set)"},
        // Unvalidated lists of unequal length are never read past their ends.
        {"missing kind at sparse index",
         {{"a", "b"}, {K::numeric()}},
         1,
         1,
         "invalid input: feature schema entry 'b' at sparse-set index 0 must be sparse_set"},
    };
    for (const auto& c : cases) {
        // The same error-text capture as the validate test, with the two column counts passed
        // through.
        const std::string text = core_error_text([&] { c.schema.validate_for_dataset(c.dense, c.sparse); });
        EXPECT_EQ(text, c.expected.empty() ? "<no error>" : c.expected) << c.label;
    }
}

// numeric(n) names its columns "feature_" plus the index from 0, and numeric(0) is empty.
// from_names keeps the given names in order. Both make every kind numeric.
TEST(FeatureSchema, NumericAndFromNamesMakeNumericSchemas) {
    const FeatureSchema numeric = FeatureSchema::numeric(3);
    EXPECT_EQ(numeric.names, (std::vector<std::string>{"feature_0", "feature_1", "feature_2"}));
    EXPECT_EQ(numeric.kinds, std::vector<FeatureKind>(3, K::numeric()));
    EXPECT_TRUE(FeatureSchema::numeric(0).names.empty());

    const FeatureSchema named = FeatureSchema::from_names({"lat", "lon"});
    EXPECT_EQ(named.names, (std::vector<std::string>{"lat", "lon"}));
    EXPECT_EQ(named.kinds, std::vector<FeatureKind>(2, K::numeric()));
}

// The tag values are pinned from 0 to 5, so reordering the enum would change what already stored
// data means. Equality also compares the period, so two Periodic kinds differ when their periods
// do.
TEST(FeatureKind, TagsKeepTheirStoredOrder) {
    EXPECT_EQ(static_cast<std::uint32_t>(K::Tag::Numeric), 0u);
    EXPECT_EQ(static_cast<std::uint32_t>(K::Tag::Spatial), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(K::Tag::Categorical), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(K::Tag::Ordinal), 3u);
    EXPECT_EQ(static_cast<std::uint32_t>(K::Tag::Periodic), 4u);
    EXPECT_EQ(static_cast<std::uint32_t>(K::Tag::SparseSet), 5u);
    EXPECT_EQ(K::periodic(24).period, 24u);
    EXPECT_NE(K::periodic(24), K::periodic(7));
}

} // namespace
} // namespace zandrel::core
