/*
 * Tests the H3 and S2 cell-id helpers: parsing id text, range checks for resolutions, levels,
 * coordinates and row counts, the scaffold parent id formula, and building sorted, duplicate-free
 * sparse sets, rows and columns. Outcomes are compared as strings through core_error_text, which
 * returns "<no error>" when the call does not throw. Parse cases form tables, in which a success
 * is written as its decimal value so that successes and failures compare alike. The large-input
 * cases check that results stay ordered across tens of thousands of cells.
 */
#include "core/geo/cell_ids.h"

#include "../data_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

using testing::core_error_text;
using Ids = std::vector<std::uint64_t>;
using Levels = std::vector<std::uint8_t>;

// Bit 63 is the marker that every scaffold parent id carries, and the parent resolution sits from
// bit 56 upward.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

// One parse case: when error is empty the text must parse to value, otherwise it must fail with
// exactly that message.
struct IdCase {
    const char* text;
    std::uint64_t value; // used when `error` is empty
    std::string error;
};

// Returns either the error text or the parsed value in decimal, so one EXPECT_EQ covers both
// outcomes.
std::string parse_outcome(std::uint64_t (*parse)(std::string_view), const IdCase& c) {
    std::uint64_t value = 0;
    const std::string error = core_error_text([&] { value = parse(c.text); });
    if (error != "<no error>") return error;
    return std::to_string(value);
}

// Text made only of decimal digits reads as decimal ("12" is 12), and anything else reads as
// hexadecimal ("a0" is 160). Surrounding ASCII and Unicode whitespace is trimmed, values past 64
// bits are malformed, a leading minus gives the non-negative error, and blank text gives the empty
// error.
TEST(CellIds, H3TextsReadAsDecimalOrHexadecimal) {
    const std::string malformed = "invalid input: H3 IDs must be decimal or hexadecimal integer strings";
    const std::vector<IdCase> cases = {
        {" 42 ", 42, ""},
        {"1f", 31, ""},
        {"0x1f", 31, ""},
        {"0X1F", 31, ""},
        {"12", 12, ""},
        {"0x12", 18, ""},
        {"a0", 160, ""},
        {"+10", 16, ""}, // "+" is not a decimal digit, so the text is hexadecimal
        {"\u00a0\t7\u3000", 7, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"ffffffffffffffff", UINT64_MAX, ""},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, ""},
        {"18446744073709551616", 0, malformed},
        {"1ffffffffffffffff", 0, malformed},
        {"12g", 0, malformed},
        {"0x", 0, malformed},
        {"+", 0, malformed},
        {"1 2", 0, malformed},
        {"-1", 0, "invalid input: H3 IDs must be non-negative"},
        {" -0x1", 0, "invalid input: H3 IDs must be non-negative"},
        {"", 0, "invalid input: H3 IDs must not be empty"},
        {"   ", 0, "invalid input: H3 IDs must not be empty"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.error.empty() ? std::to_string(c.value) : c.error;
        EXPECT_EQ(parse_outcome(parse_h3_id, c), expected) << '"' << c.text << '"';
    }
}

// Unlike H3, bare hex digits are malformed and hexadecimal needs a 0x or 0X prefix. A leading "+"
// is accepted as a decimal sign, so "+10" is 10 here but 16 for H3.
TEST(CellIds, S2TextsNeedThePrefixForHexadecimal) {
    const std::string malformed = "invalid input: S2 IDs must be decimal or 0x-prefixed integer strings";
    const std::vector<IdCase> cases = {
        {"1f", 0, malformed},
        {"ab", 0, malformed},
        {"0X1f", 31, ""},
        {"0xab", 171, ""},
        {"0XAB", 171, ""},
        {"+42", 42, ""},
        {"+10", 10, ""},
        {" 12 ", 12, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"0xffffffffffffffff", UINT64_MAX, ""},
        {"18446744073709551616", 0, malformed},
        {"0x10000000000000000", 0, malformed},
        {"ffffffffffffffff", 0, malformed},
        {"-5", 0, "invalid input: S2 IDs must be non-negative"},
        {"", 0, "invalid input: S2 IDs must not be empty"},
        {"\n", 0, "invalid input: S2 IDs must not be empty"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.error.empty() ? std::to_string(c.value) : c.error;
        EXPECT_EQ(parse_outcome(parse_s2_id, c), expected) << '"' << c.text << '"';
    }
}

// H3 resolutions run from 0 to 15 and S2 levels from 0 to 30. The message names whatever label the
// caller passed.
TEST(CellIds, ResolutionsAndLevelsHaveTheirRanges) {
    EXPECT_EQ(validate_h3_resolution(15, "resolution"), 15);
    EXPECT_EQ(validate_h3_resolution(0, "resolution"), 0);
    EXPECT_EQ(core_error_text([] { validate_h3_resolution(16, "resolution"); }),
              "invalid input: resolution must be between 0 and 15");
    // A negative integer arrives as its unsigned 64-bit pattern and fails too.
    EXPECT_EQ(core_error_text([] { validate_h3_resolution(static_cast<std::uint64_t>(-1), "parent"); }),
              "invalid input: parent must be between 0 and 15");
    EXPECT_EQ(validate_s2_level(30, "level"), 30);
    EXPECT_EQ(core_error_text([] { validate_s2_level(31, "level"); }),
              "invalid input: level must be between 0 and 30");
    // A value of 256 is rejected rather than wrapped to 0.
    EXPECT_EQ(core_error_text([] { validate_s2_level(256, "level"); }),
              "invalid input: level must be between 0 and 30");
}

TEST(CellIds, CoordinatesAndRowCounts) {
    EXPECT_EQ(validate_coordinate(-12.5, "lat"), -12.5);
    EXPECT_EQ(core_error_text([] { validate_coordinate(std::numeric_limits<double>::quiet_NaN(), "lat"); }),
              "invalid input: lat must be a finite coordinate");
    EXPECT_EQ(core_error_text([] { validate_coordinate(-std::numeric_limits<double>::infinity(), "lon"); }),
              "invalid input: lon must be a finite coordinate");
    EXPECT_EQ(core_error_text([] { validate_equal_row_count("lat", 3, 3); }), "<no error>");
    // The message gives the actual row count first and the expected count second.
    EXPECT_EQ(core_error_text([] { validate_equal_row_count("lat", 3, 4); }),
              "invalid input: coordinate feature 'lat' has 3 rows, expected 4");
}

// Every parent level must be strictly below the cell level, and an empty list passes. An equal
// level fails, with the message worded per kind.
TEST(CellIds, ParentLevelsMustBeCoarser) {
    EXPECT_EQ(core_error_text([] {
                  validate_parent_levels(9, Levels{0, 5, 8}, CellIdKind::H3);
              }),
              "<no error>");
    EXPECT_EQ(core_error_text([] { validate_parent_levels(9, Levels{}, CellIdKind::H3); }), "<no error>");
    EXPECT_EQ(core_error_text([] {
                  validate_parent_levels(9, Levels{5, 9}, CellIdKind::H3);
              }),
              "invalid input: parent_resolutions must be less than resolution");
    EXPECT_EQ(core_error_text([] { validate_parent_levels(0, Levels{0}, CellIdKind::S2); }),
              "invalid input: parent_levels must be less than level");
    EXPECT_EQ(core_error_text([] {
                  validate_parent_levels(30, Levels{29, 31}, CellIdKind::S2);
              }),
              "invalid input: parent_levels must be less than level");
}

TEST(CellIds, ScaffoldParentSetsTheMarkerAndShiftsThreeBitsPerLevel) {
    // The cell shifts right by 3*(9-7) = 6 bits, giving 0x00048d159e26af37; OR with the marker and
    // 7 << 56 gives the result.
    EXPECT_EQ(h3_scaffold_parent_id(0x0123456789abcdefULL, 9, 7), 0x87048d159e26af37ULL);
    // 64 >> 3 = 8, and the marker plus parent resolution 1 at bit 56 gives 0x81 in the top byte.
    EXPECT_EQ(h3_scaffold_parent_id(64, 2, 1), 0x8100000000000008ULL);
    // Bits of the shifted cell that reach bit 56 merge with the marker by OR.
    EXPECT_EQ(h3_scaffold_parent_id(UINT64_MAX, 1, 0), 0x9fffffffffffffffULL);
    // A shift of 64 bits or more leaves only the marker and the parent resolution.
    EXPECT_EQ(h3_scaffold_parent_id(UINT64_MAX, 30, 0), kTop);
    EXPECT_EQ(h3_scaffold_parent_id(UINT64_MAX, 23, 1), kTop | (std::uint64_t{1} << 56));
    EXPECT_EQ(core_error_text([] { h3_scaffold_parent_id(1, 9, 9); }),
              "invalid input: parent_resolutions must be less than resolution");
}

TEST(CellIds, ExpandedSetsHoldCellsAndScaffoldsOnce) {
    // Output is the cells followed by their scaffolds, sorted ascending and without duplicates.
    EXPECT_EQ(h3_expand_sparse_set(Ids{64}, 2, Levels{1}), (Ids{64, 0x8100000000000008ULL}));
    // 64 and 65 both shift to 8, so they share one scaffold, and the repeated 64 appears once.
    EXPECT_EQ(h3_expand_sparse_set(Ids{64, 64, 65}, 2, Levels{1}), (Ids{64, 65, 0x8100000000000008ULL}));
    EXPECT_EQ(h3_expand_sparse_set(Ids{9, 3, 9}, 2, Levels{}), (Ids{3, 9}));
    EXPECT_TRUE(h3_expand_sparse_set(Ids{}, 2, Levels{0, 1}).empty());
    // Parent levels are checked even when there are no cells.
    EXPECT_EQ(core_error_text([] { h3_expand_sparse_set(Ids{}, 2, Levels{2}); }),
              "invalid input: parent_resolutions must be less than resolution");
}

TEST(CellIds, ExpansionOfManyCellsRunsInParallelAndStaysOrdered) {
    // Cells 8 * i at resolution 1 with parent 0 have scaffolds marker | i.
    Ids cells;
    // Cells are given in descending order so the test shows the output is sorted ascending.
    for (std::uint64_t i = 0; i < 20000; ++i)
        cells.push_back(8 * (19999 - i));
    const Ids ids = h3_expand_sparse_set(cells, 1, Levels{0});
    ASSERT_EQ(ids.size(), 40000u);
    for (std::uint64_t i = 0; i < 20000; ++i) {
        ASSERT_EQ(ids[i], 8 * i);
        // Every scaffold is at least kTop, so all scaffolds follow all cells.
        ASSERT_EQ(ids[20000 + i], kTop | i);
    }
}

TEST(CellIds, SparseRowsAndColumns) {
    // A row is the cell itself merged with its parents, sorted and without duplicates. With no
    // parents the row is just the cell.
    EXPECT_EQ(assemble_sparse_row(5, Ids{3, 5, 1}), (Ids{1, 3, 5}));
    EXPECT_EQ(assemble_sparse_row(5, Ids{9, 5, 1, 9}), (Ids{1, 5, 9}));
    EXPECT_EQ(assemble_sparse_row(5, Ids{}), (Ids{5}));

    using Rows = std::vector<Ids>;
    // Row r merges child r with entry r of each parent column. Row 0 is {1, 7, 1}, which becomes
    // {1, 7}.
    EXPECT_EQ(assemble_sparse_column(Ids{1, 2}, Rows{{7, 8}, {1, 2}}), (Rows{{1, 7}, {2, 8}}));
    EXPECT_EQ(assemble_sparse_column(Ids{1, 2}, Rows{}), (Rows{{1}, {2}}));
    EXPECT_TRUE(assemble_sparse_column(Ids{}, Rows{}).empty());
    // Every parent column must have one entry per child; the error gives the column's length, then
    // the child count.
    EXPECT_EQ(core_error_text([] {
                  assemble_sparse_column(Ids{1, 2}, Rows{{7, 8}, {1, 2, 3}});
              }),
              "invalid input: parent cell column has 3 rows, expected 2");
    // Builds only row 1: child 6 with parents 6 and 6, which leaves {6}.
    EXPECT_EQ(assemble_sparse_column_row(Ids{4, 6}, Rows{{1, 6}, {4, 6}}, 1), (Ids{6}));

    Ids children, parents;
    for (std::uint64_t i = 0; i < 30000; ++i) {
        children.push_back(i);
        // Even children are their own parent, so their rows collapse to one id, while odd children
        // get a distinct parent and two ids.
        parents.push_back(i % 2 == 0 ? i : i + 100000);
    }
    const Rows column = assemble_sparse_column(children, Rows{parents});
    ASSERT_EQ(column.size(), 30000u);
    for (std::uint64_t i = 0; i < 30000; ++i) {
        ASSERT_EQ(column[i], i % 2 == 0 ? Ids{i} : (Ids{i, i + 100000})) << i;
    }
}

TEST(CellIds, RouteRowsAreSortedAndMustNotBeEmpty) {
    using Rows = std::vector<Ids>;
    // Each route row is sorted and deduplicated, and an empty list of routes gives an empty
    // result.
    EXPECT_EQ(assemble_route_sparse_rows({{3, 1, 3}, {2}}), (Rows{{1, 3}, {2}}));
    EXPECT_TRUE(assemble_route_sparse_rows({}).empty());
    // An empty row is refused, and the message gives its zero-based index.
    EXPECT_EQ(core_error_text([] {
                  assemble_route_sparse_rows({{1}, {}});
              }),
              "invalid input: route cell row 1 must contain at least one cell");
}

} // namespace
} // namespace zandrel::core
