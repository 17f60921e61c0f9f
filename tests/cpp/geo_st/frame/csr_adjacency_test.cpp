/*
 * Exercises CsrAdjacency, a compressed-sparse-row graph made of indptr offsets, column indices and
 * edge weights over a node count, through its checked constructor, its derived matrices and its
 * JSON form. make keeps the three sequences exactly as given and reports the first broken rule in
 * a fixed order. row_normalized keeps the structure and rescales the weights, while
 * transposed_row_normalized regroups edges by target column and then rescales them.
 * multiply_vector writes row sums into an output whose size the caller picks. Records built
 * directly with braces skip make's checks, as a stored artifact might, and show that the
 * operations still read only what exists.
 */
#include "geo_st/frame/csr_adjacency.h"

#include <cmath>
#include <limits>
#include <vector>

#include "../support.h"
#include "json/writer.h"

namespace zandrel::st {
namespace {

using testing::error_text;
using U = std::vector<std::uint64_t>;
using D = std::vector<double>;

// These non-finite values feed make's finiteness check and the writer's null output for weights.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CsrAdjacency, BuildsAndKeepsTheSequencesUnchanged) {
    // Negative weights, a self-loop, a repeated edge and an unsorted row are all kept as given.
    const CsrAdjacency a = CsrAdjacency::make({0, 3, 4, 4}, {2, 0, 2, 1}, {-3.5, 0.0, 1.0, 2.0}, 3);
    // The offsets are stored unchanged: row 0 spans entries 0 to 2, row 1 holds entry 3, and row 2
    // is empty because its start and end are both 4.
    EXPECT_EQ(a.indptr, (U{0, 3, 4, 4}));
    EXPECT_EQ(a.indices, (U{2, 0, 2, 1}));
    EXPECT_EQ(a.data, (D{-3.5, 0.0, 1.0, 2.0}));
    EXPECT_EQ(a.node_count(), 3u);

    // The smallest accepted graph has zero nodes, so indptr needs node_count + 1 = 1 element, and
    // that single 0 is also the edge count.
    const CsrAdjacency empty = CsrAdjacency::make({0}, {}, {}, 0);
    EXPECT_EQ(empty.node_count(), 0u);
}

// One input that make must reject: the three sequences, a node count and the bare detail text,
// with a label so a failing row can be named.
struct CheckCase {
    const char* label;
    U indptr;
    U indices;
    D data;
    std::uint64_t nodes;
    const char* message;
};

// Several cases break two rules at once so that only the earlier check can produce the message.
// The order is indptr length, then equal lengths of indices and weights, then a start at 0 and an
// end at the edge count, then nondecreasing offsets, then column range, then finite weights. For
// example, {0, 1} for 2 nodes has length 2 instead of 3, so the infinite weight is never reported.
TEST(CsrAdjacency, ReportsTheFirstBrokenRuleInCheckOrder) {
    const CheckCase cases[] = {
        {"short indptr", {0, 1}, {0}, {1.0}, 2, "CSR indptr length must equal node_count + 1"},
        {"length before an infinite weight",
         {0, 1},
         {0},
         {kInf},
         2,
         "CSR indptr length must equal node_count + 1"},
        {"empty indptr", {}, {}, {}, 0, "CSR indptr length must equal node_count + 1"},
        {"indices and weights differ",
         {0, 1, 1},
         {0},
         {1.0, 2.0},
         2,
         "CSR indices and weights must have the same length"},
        {"start before monotonicity",
         {1, 1},
         {0},
         {1.0},
         1,
         "CSR indptr must start at 0 and end at the edge count"},
        {"end short of the edge count",
         {0, 1, 1},
         {0, 1},
         {1.0, 1.0},
         2,
         "CSR indptr must start at 0 and end at the edge count"},
        {"decreasing offsets", {0, 2, 1}, {0}, {1.0}, 2, "CSR indptr must be nondecreasing"},
        {"column equal to the node count", {0, 1, 1}, {2}, {1.0}, 2, "CSR edge index exceeds node count"},
        {"NaN weight", {0, 1, 1}, {1}, {kNaN}, 2, "CSR weights must be finite"},
        {"infinite weight", {0, 1, 1}, {1}, {-kInf}, 2, "CSR weights must be finite"},
    };
    // error_text shows the detail after the InvalidFrame prefix, so the expected string joins that
    // prefix with the case's message.
    for (const CheckCase& c : cases) {
        EXPECT_EQ(error_text([&] { CsrAdjacency::make(c.indptr, c.indices, c.data, c.nodes); }),
                  std::string("invalid graph temporal frame: ") + c.message)
            << c.label;
    }
}

TEST(CsrAdjacency, ErrorsAreInvalidFrameWithThePlainMessageAsPayload) {
    try {
        CsrAdjacency::make({0, 1}, {5}, {1.0}, 1);
        FAIL() << "no error";
    } catch (const SpatioTemporalError& error) {
        EXPECT_EQ(error.kind(), SpatioTemporalErrorKind::InvalidFrame);
        EXPECT_EQ(error.detail(), "CSR edge index exceeds node count");
    }
}

TEST(CsrAdjacency, RowNormalisationDividesBySumOfAbsoluteWeights) {
    // Row 0 holds 3 and -1, so it is divided by |3| + |-1| = 4, giving 0.75 and -0.25 with the
    // sign kept; row 1's single 4 becomes 1.
    const CsrAdjacency a = CsrAdjacency::make({0, 2, 3}, {1, 0, 1}, {3.0, -1.0, 4.0}, 2);
    const CsrAdjacency n = a.row_normalized();
    EXPECT_EQ(n.indptr, a.indptr);
    EXPECT_EQ(n.indices, a.indices);
    EXPECT_EQ(n.data, (D{0.75, -0.25, 1.0}));
}

TEST(CsrAdjacency, RowNormalisationLeavesEmptyAndAllZeroRowsAlone) {
    // Row 0 is empty and row 1's two zeros have an absolute sum of 0, so they stay 0 instead of
    // being divided by zero; row 2's 5 becomes 1.
    const CsrAdjacency a = CsrAdjacency::make({0, 0, 2, 3}, {0, 2, 1}, {0.0, 0.0, 5.0}, 3);
    EXPECT_EQ(a.row_normalized().data, (D{0.0, 0.0, 1.0}));
}

TEST(CsrAdjacency, TransposeListsIncomingEdgesBySourceRowThenNormalises) {
    // Entries (0 -> 1, weight 2) and (2 -> 1, weight 6).
    const CsrAdjacency a = CsrAdjacency::make({0, 1, 1, 2}, {1, 1}, {2.0, 6.0}, 3);
    // Column 1 receives both edges, so transposed row 1 lists sources 0 and 2, and their weights 2
    // and 6 over the sum 8 give 0.25 and 0.75; rows 0 and 2 stay empty.
    const CsrAdjacency t = a.transposed_row_normalized(3);
    EXPECT_EQ(t.indptr, (U{0, 0, 2, 2}));
    EXPECT_EQ(t.indices, (U{0, 2}));
    EXPECT_EQ(t.data, (D{0.25, 0.75}));
}

TEST(CsrAdjacency, TransposeKeepsRepeatedEdgesInSourceOrder) {
    // Row 1 holds two edges to column 0 (weights 1 then 3); row 0 one edge to column 0 (weight 4).
    const CsrAdjacency a = CsrAdjacency::make({0, 1, 3}, {0, 0, 0}, {4.0, 1.0, 3.0}, 2);
    // All three edges end at column 0 and appear in source-row order 0, 1, 1, with row 1's two
    // entries in their stored order; dividing by 4 + 1 + 3 = 8 gives 0.5, 0.125 and 0.375.
    const CsrAdjacency t = a.transposed_row_normalized(2);
    EXPECT_EQ(t.indptr, (U{0, 3, 3}));
    EXPECT_EQ(t.indices, (U{0, 1, 1}));
    EXPECT_EQ(t.data, (D{0.5, 0.125, 0.375}));
}

TEST(CsrAdjacency, MultiplyVectorSumsRowProducts) {
    const CsrAdjacency a = CsrAdjacency::make({0, 2, 2, 3}, {1, 2, 0}, {2.0, -1.0, 0.5}, 3);
    const D x{10.0, 3.0, 4.0};
    // The 99s show that every slot is overwritten, and the empty row yields 0.
    D out(3, 99.0);
    a.multiply_vector(x, out);
    // Row 0: 2*3 - 1*4; row 1 is empty; row 2: 0.5*10.
    EXPECT_EQ(out, (D{2.0, 0.0, 5.0}));

    // A one-slot output computes only row 0, so out's size, not the node count, bounds the rows.
    D shorter(1, 99.0);
    a.multiply_vector(x, shorter);
    EXPECT_EQ(shorter, (D{2.0}));
}

TEST(CsrAdjacency, MultiplyVectorWithEmptyOutputDoesNothing) {
    // Built with braces, so make's checks are skipped: the offset 7 points past the single stored
    // entry.
    const CsrAdjacency broken{{0, 7}, {9}, {1.0}}; // as a stored artifact may hold it
    D out;
    // With an empty output no row is visited, so neither the broken offsets nor the empty x are
    // read.
    broken.multiply_vector({}, out);
    EXPECT_TRUE(out.empty());
}

TEST(CsrAdjacency, OperationsOnAStoredRecordThatBreaksTheInvariantsStayInRange) {
    // Offsets past the lists, an index past the node count and beyond x: nothing is read out of range.
    const CsrAdjacency broken{{0, 5, 2}, {1, 7}, {2.0, 4.0}};
    D out(2, -1.0);
    // Row 0's span of 0 to 5 reaches only the two stored entries, giving 2 * x[1] = 20. Row 1's
    // decreasing span from 5 to 2 yields 0.
    broken.multiply_vector(D{1.0, 10.0}, out);
    EXPECT_EQ(out, (D{20.0, 0.0})); // the edge to node 7 has no x value and adds nothing

    // Normalisation uses the same reachable entries: |2| + |4| = 6 for row 0, giving 1/3 and 2/3.
    const CsrAdjacency n = broken.row_normalized();
    EXPECT_EQ(n.data, (D{1.0 / 3.0, 2.0 / 3.0}));
    // For two requested rows the edge to node 7 is left out, so only 0 -> 1 remains, normalised to
    // 1.
    const CsrAdjacency t = broken.transposed_row_normalized(2);
    EXPECT_EQ(t.indptr, (U{0, 0, 1}));
    EXPECT_EQ(t.indices, (U{0}));
    EXPECT_EQ(t.data, (D{1.0}));
}

TEST(CsrAdjacencyJson, WritesKeysInFieldOrderAndReadsBothForms) {
    const CsrAdjacency a = CsrAdjacency::make({0, 1, 2}, {1, 0}, {1.5, 2.0}, 2);
    // The compact writer emits the keys in field order, and a whole-number weight keeps its .0.
    const std::string compact = csr_adjacency_to_json(a, json::Layout::Compact);
    EXPECT_EQ(compact, R"({"indptr":[0,1,2],"indices":[1,0],"data":[1.5,2.0]})");
    EXPECT_EQ(csr_adjacency_from_json(compact), a);
    EXPECT_EQ(csr_adjacency_from_json(csr_adjacency_to_json(a, json::Layout::Pretty)), a);
    // Keys may come in any order, the integer 2 reads as a weight, and an unknown key is skipped
    // whatever it holds.
    EXPECT_EQ(
        csr_adjacency_from_json(R"({"data":[1.5,2],"extra":{"k":[null]},"indices":[1,0],"indptr":[0,1,2]})"),
        a);
    // The array form maps its three elements to indptr, indices and data by position.
    EXPECT_EQ(csr_adjacency_from_json(R"([[0], [], []])"), (CsrAdjacency{{0}, {}, {}}));
}

TEST(CsrAdjacencyJson, ReadingChecksShapeAndTypesOnly) {
    // Offsets that CsrAdjacency::make refuses still read.
    EXPECT_EQ(csr_adjacency_from_json(R"({"indptr":[3,1],"indices":[9],"data":[]})"),
              (CsrAdjacency{{3, 1}, {9}, {}}));
}

TEST(CsrAdjacencyJson, ReadingErrorsAreSerdeWithTheReadersText) {
    // Each pair is an input and the reader's message, which ends with the 1-based line and column
    // where reading stopped; the two-element array, for example, stops at its closing bracket in
    // column 9.
    const std::pair<const char*, const char*> cases[] = {
        {"[[0], []]", "invalid length 2, expected struct CsrAdjacency with 3 elements at line 1 column 9"},
        {"{}", "missing field `indptr` at line 1 column 2"},
        {R"({"indptr":[1.5],"indices":[],"data":[]})",
         "invalid type: floating point `1.5`, expected usize at line 1 column 14"},
        {R"({"indptr":[-1],"indices":[],"data":[]})",
         "invalid value: integer `-1`, expected usize at line 1 column 13"},
        {"null", "invalid type: null, expected struct CsrAdjacency at line 1 column 4"},
        {R"({"indptr":[0],"indices":[],"data":[]} x)", "trailing characters at line 1 column 39"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(testing::error_text([&] { csr_adjacency_from_json(text); }),
                  std::string("serialization error: ") + message)
            << text;
        // Besides the text, each reading failure is classed Serde.
        EXPECT_EQ(testing::error_kind([&] { csr_adjacency_from_json(text); }),
                  SpatioTemporalErrorKind::Serde);
    }
}

TEST(CsrAdjacencyJson, NonFiniteWeightsWriteNullAndReadBackAsNaN) {
    // Built with braces because make refuses a NaN weight.
    const CsrAdjacency a{{0, 1}, {0}, {kNaN}};
    const std::string text = csr_adjacency_to_json(a, json::Layout::Compact);
    // The writer emits null for the non-finite weight, and the reader turns null back into NaN;
    // isnan checks it because NaN never compares equal.
    EXPECT_EQ(text, R"({"indptr":[0,1],"indices":[0],"data":[null]})");
    const CsrAdjacency back = csr_adjacency_from_json(text);
    ASSERT_EQ(back.data.size(), 1u);
    EXPECT_TRUE(std::isnan(back.data[0]));
    EXPECT_EQ(back.indptr, a.indptr);
}

} // namespace
} // namespace zandrel::st
