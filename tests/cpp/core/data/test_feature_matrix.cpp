/*
 * Tests building a feature matrix from nested rows or a flat row-major buffer. It also covers
 * attaching sparse-set columns and a feature schema, and the rules that tie them together. Shape
 * and value errors are compared as exact messages, which also pins down the order in which the
 * checks run. The feature count is the dense column count plus the number of sparse-set columns.
 * Every schema attached to the matrix must match that count, including when sparse columns are
 * later replaced.
 */
#include "core/data/matrix.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace zandrel::core {
namespace {

using testing::core_error_text;
using K = FeatureKind;
using Ids = std::vector<std::uint64_t>;

FeatureMatrix three_by_two() {
    return FeatureMatrix::from_rows({{1, 2}, {3, 4}, {5, 6}});
}

// The cases fix the check order. No rows is reported first. Next comes an empty first row, even
// when a later row has values. Ragged rows come before non-finite values, even when the NaN sits
// in an earlier row.
TEST(FeatureMatrix, FromRowsChecksShapeInOrder) {
    struct Case {
        const char* label;
        std::vector<std::vector<double>> rows;
        const char* expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"no rows", {}, "invalid input: dataset must contain at least one row"},
        {"empty first row", {{}}, "invalid input: dataset must contain at least one column"},
        {"empty first row before ragged",
         {{}, {1.0}},
         "invalid input: dataset must contain at least one column"},
        {"ragged", {{1, 2}, {3}}, "invalid input: all rows must have the same number of columns"},
        {"ragged before non-finite",
         {{nan, 2}, {3}},
         "invalid input: all rows must have the same number of columns"},
        {"nan", {{1, 2}, {3, nan}}, "invalid input: dataset values must be finite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core_error_text([&] { FeatureMatrix::from_rows(c.rows); }), c.expected) << c.label;
    }
}

// A flat buffer must hold exactly rows·cols values. The 2^63 × 2 shape overflows a 64-bit size,
// yet it is still refused, with the shape spelled out in full in the message. Negative infinity is
// refused just as positive infinity is.
TEST(FeatureMatrix, FromFlatChecksShapeAndFiniteness) {
    struct Case {
        const char* label;
        std::size_t rows, cols;
        std::vector<double> values;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"zero rows", 0, 3, {}, "invalid input: dataset must contain at least one row"},
        {"zero cols", 2, 0, {}, "invalid input: dataset must contain at least one column"},
        {"five values for 2x3",
         2,
         3,
         {1, 2, 3, 4, 5},
         "invalid input: matrix shape 2x3 does not match 5 values"},
        {"overflowing shape",
         std::size_t{1} << 63,
         2,
         {1, 2},
         "invalid input: matrix shape 9223372036854775808x2 does not match 2 values"},
        {"infinity", 1, 2, {1, inf}, "invalid input: dataset values must be finite"},
        {"negative infinity", 2, 1, {-inf, 0}, "invalid input: dataset values must be finite"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(core_error_text([&] { FeatureMatrix::from_flat(c.rows, c.cols, c.values); }), c.expected)
            << c.label;
    }
}

TEST(FeatureMatrix, HoldsValuesRowMajor) {
    const FeatureMatrix m = FeatureMatrix::from_rows({{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(m.rows(), 2u);
    EXPECT_EQ(m.cols(), 3u);
    EXPECT_EQ(std::vector<double>(m.values().begin(), m.values().end()),
              (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m.at(1, 0), 4.0);
    // `dense_row(row, begin, end)` copies columns begin..end-1 of one row. Here it gives columns 1
    // and 2 of row 1.
    EXPECT_EQ(m.dense_row(1, 1, 3), (std::vector<double>{5, 6}));
    EXPECT_EQ(m.dense_row(0, 0, 3), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(m.sparse_sets().empty());
    EXPECT_FALSE(m.feature_schema().has_value());
    // Without sparse-set columns, the feature count is just the dense column count.
    EXPECT_EQ(m.feature_count(), 3u);

    const FeatureMatrix flat = FeatureMatrix::from_flat(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(flat.at(0, 2), 3.0);
    EXPECT_EQ(flat.at(1, 2), 6.0);
}

TEST(FeatureMatrix, SparseSetsAreSortedAndDeduplicatedPerRow) {
    // The outer braces give one sparse column, and its three inner lists are the rows. Row 0's {5,
    // 3, 5, 1} is stored as {1, 3, 5}.
    const FeatureMatrix m = FeatureMatrix::with_sparse_sets(three_by_two(), {{{5, 3, 5, 1}, {}, {9}}});
    ASSERT_EQ(m.sparse_sets().size(), 1u);
    const SparseSetColumn& column = m.sparse_sets()[0];
    ASSERT_EQ(column.rows(), 3u);
    EXPECT_EQ(Ids(column.row(0).begin(), column.row(0).end()), (Ids{1, 3, 5}));
    EXPECT_TRUE(column.row(1).empty());
    EXPECT_EQ(Ids(column.row(2).begin(), column.row(2).end()), (Ids{9}));
    EXPECT_EQ(m.feature_count(), 3u);
}

TEST(FeatureMatrix, AbsentAndEmptySparseColumnsStayApart) {
    // A column whose every row is empty is still a column (a feature); no columns at all is none.
    const FeatureMatrix empty_rows = FeatureMatrix::with_sparse_sets(three_by_two(), {SparseSetRows(3)});
    EXPECT_EQ(empty_rows.sparse_sets().size(), 1u);
    EXPECT_EQ(empty_rows.feature_count(), 3u);
    EXPECT_FALSE(FeatureMatrix::sparse_set_contains_any(empty_rows.sparse_sets()[0], 0, Ids{1}));

    // Passing an empty list replaces all sparse columns, dropping the count back to the 2 dense
    // ones.
    const FeatureMatrix removed = FeatureMatrix::with_sparse_sets(empty_rows, {});
    EXPECT_TRUE(removed.sparse_sets().empty());
    EXPECT_EQ(removed.feature_count(), 2u);

    // The schema tells them apart too: the empty column needs its SparseSet entry.
    const FeatureSchema with_sparse{{"a", "b", "ids"}, {K::numeric(), K::numeric(), K::sparse_set()}};
    // "<no error>" means the schema attached without throwing.
    EXPECT_EQ(core_error_text([&] { FeatureMatrix::with_feature_schema(empty_rows, with_sparse); }),
              "<no error>");
    EXPECT_EQ(core_error_text([&] { FeatureMatrix::with_feature_schema(removed, with_sparse); }),
              "invalid input: feature schema length 3 does not match dataset feature count 2 (2 dense + 0 "
              "sparse-set)");
}

TEST(FeatureMatrix, SparseColumnRowCountMustMatch) {
    // A ten-row, one-column matrix. Every sparse column must have exactly ten rows, and the first
    // offending column is named by its position.
    const FeatureMatrix ten = FeatureMatrix::from_flat(10, 1, std::vector<double>(10, 0.0));
    EXPECT_EQ(core_error_text([&] { FeatureMatrix::with_sparse_sets(ten, {SparseSetRows(9)}); }),
              "invalid input: sparse set column 0 has 9 rows but dense matrix has 10 rows");
    EXPECT_EQ(core_error_text([&] {
                  FeatureMatrix::with_sparse_sets(ten, {SparseSetRows(10), SparseSetRows(11)});
              }),
              "invalid input: sparse set column 1 has 11 rows but dense matrix has 10 rows");
}

TEST(FeatureMatrix, SparseSetsRecheckAnAttachedSchema) {
    const FeatureSchema schema{{"a", "b", "ids"}, {K::numeric(), K::numeric(), K::sparse_set()}};
    // Attaching the schema after the sparse column makes the three-feature count match.
    FeatureMatrix m = FeatureMatrix::with_sparse_sets(three_by_two(), {{{1}, {2}, {3}}});
    m = FeatureMatrix::with_feature_schema(std::move(m), schema);
    EXPECT_EQ(m.feature_schema(), schema);
    // Adding a second sparse column would make the count 4 against the schema's 3, so it is
    // refused instead of silently dropping the schema.
    EXPECT_EQ(core_error_text([&] {
                  FeatureMatrix::with_sparse_sets(m, {{{1}, {2}, {3}}, {{4}, {5}, {6}}});
              }),
              "invalid input: feature schema length 3 does not match dataset feature count 4 (2 dense + 2 "
              "sparse-set)");
    // Replacing the single column keeps the schema valid.
    const FeatureMatrix replaced = FeatureMatrix::with_sparse_sets(m, {{{7}, {}, {8, 7}}});
    EXPECT_EQ(replaced.feature_schema(), schema);
    EXPECT_EQ(Ids(replaced.sparse_sets()[0].row(2).begin(), replaced.sparse_sets()[0].row(2).end()),
              (Ids{7, 8}));
}

// Duplicate names are refused here while the length matches, and a wrong length is refused with
// the dense and sparse split in the message.
TEST(FeatureMatrix, WithFeatureSchemaValidatesFirst) {
    EXPECT_EQ(
        core_error_text([&] {
            FeatureMatrix::with_feature_schema(three_by_two(), {{"a", "a"}, {K::numeric(), K::numeric()}});
        }),
        "invalid input: feature schema contains duplicate feature name 'a'");
    EXPECT_EQ(core_error_text([&] {
                  FeatureMatrix::with_feature_schema(
                      three_by_two(), {{"a", "b", "c"}, {K::numeric(), K::numeric(), K::numeric()}});
              }),
              "invalid input: feature schema length 3 does not match dataset feature count 2 (2 dense + 0 "
              "sparse-set)");
    // Schema kinds carry their parameters, such as the period 24, intact.
    const FeatureMatrix m =
        FeatureMatrix::with_feature_schema(three_by_two(), {{"x", "hour"}, {K::spatial(), K::periodic(24)}});
    ASSERT_TRUE(m.feature_schema().has_value());
    EXPECT_EQ(m.feature_schema()->kinds[1], K::periodic(24));
}

TEST(FeatureMatrix, SparseSetContainsAny) {
    const FeatureMatrix m = FeatureMatrix::with_sparse_sets(three_by_two(), {{{1, 3, 5}, {}, {42}}});
    const SparseSetColumn& column = m.sparse_sets()[0];
    struct Case {
        std::size_t row;
        Ids query;
        bool expected;
    };
    // Rows past the end, such as 3 and 99 in a three-row column, and empty queries all answer
    // false rather than raising an error.
    const std::vector<Case> cases = {
        {0, {2, 5}, true}, {0, {2, 4, 6}, false}, {0, {}, false},  {1, {1, 2}, false},
        {2, {42}, true},   {2, {7, 41}, false},   {3, {1}, false}, {99, {42}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FeatureMatrix::sparse_set_contains_any(column, c.row, c.query), c.expected)
            << "row " << c.row;
    }
}

TEST(FeatureMatrix, UnsortedListsAreScannedNotBisected) {
    // The column is built by hand, so its ids are left unsorted. The offsets {0, 3} make ids 0..2
    // the only row.
    SparseSetColumn column;
    column.ids = {9, 1, 5};
    column.offsets = {0, 3};
    // Both the first and the last id are found, and values between them are not, even though the
    // list is out of order.
    EXPECT_TRUE(FeatureMatrix::sparse_set_contains_any(column, 0, Ids{1}));
    EXPECT_TRUE(FeatureMatrix::sparse_set_contains_any(column, 0, Ids{9}));
    EXPECT_FALSE(FeatureMatrix::sparse_set_contains_any(column, 0, Ids{2, 6}));
}

TEST(FeatureMatrix, NormalizeSparseSetColumn) {
    EXPECT_EQ(normalize_sparse_set_column({{5, 3, 5, 1}, {}, {7, 7}, {2}}),
              (SparseSetRows{{1, 3, 5}, {}, {7}, {2}}));
    // Duplicate maximum ids are merged, and the top of the 64-bit range sorts last.
    SparseSetRows column{{UINT64_MAX, 0, UINT64_MAX}};
    normalize_sparse_set_column_in_place(column);
    EXPECT_EQ(column, (SparseSetRows{{0, UINT64_MAX}}));
}

} // namespace
} // namespace zandrel::core
