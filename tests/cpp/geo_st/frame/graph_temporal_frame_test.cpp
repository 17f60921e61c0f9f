/*
 * Checks GraphTemporalFrame, a panel made of node ids, timestamps, a [time][node] target, a CSR
 * adjacency, a horizon, a frequency and optional masks, target weights, covariates and covariate
 * roles. make moves its arguments into a frame and validates it. validate throws an InvalidFrame
 * error whose text names the first rule that fails. Each case starts from one small valid frame
 * and applies one edit, then compares whether validation passes or which message it gives. A
 * second table breaks two rules at once to pin the order in which validate runs its checks.
 */
#include "geo_st/frame/graph_temporal_frame.h"

#include <cmath>
#include <limits>

#include "../support.h"

namespace zandrel::st {
namespace {

using testing::error_text;
using Rows = std::vector<std::vector<double>>;
using Masks = std::vector<std::vector<bool>>;
using Cube = std::vector<std::vector<std::vector<double>>>;

// These values make targets, weights, covariates and graph weights non-finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two nodes pointing at each other, three time steps, horizon 1: the smallest frame with room to edit.
GraphTemporalFrame valid_frame() {
    // Three target rows against horizon 1 satisfy T > horizon, and an indptr of length 3 fits the
    // two nodes, so the unedited frame passes every check.
    GraphTemporalFrame f;
    f.node_ids = {"a", "b"};
    f.timestamps = {0, 1, 2};
    f.target = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
    // Built with braces, but validate still runs the CSR checks on it, as the "graph checked
    // again" case shows.
    f.adjacency = CsrAdjacency{{0, 1, 2}, {1, 0}, {1.0, 1.0}};
    f.horizon = 1;
    f.frequency = "daily";
    return f;
}

// Runs validate and returns the thrown text, prefix included, for exact comparison.
std::string validation_text(const GraphTemporalFrame& f) {
    return error_text([&] { f.validate(); });
}

// Every validation message starts with this prefix.
const std::string kPrefix = "invalid graph temporal frame: ";

TEST(GraphTemporalFrame, MakeMovesTheArgumentsIntoAValidRecord) {
    // One covariate channel is named by one role and horizon 2 stays below three target rows, so
    // validation passes while the timestamps, frequency and roles are kept as given.
    const GraphTemporalFrame f = GraphTemporalFrame::make(
        {"a", "b"}, {5, 3, 3}, {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}}, Cube(3, Rows(2, {0.5})),
        CsrAdjacency{{0, 1, 2}, {1, 0}, {1.0, 1.0}}, 2, "", std::vector<bool>{false, true},
        Masks(3, {true, true}), Masks(3, {false, true}), Rows(3, {1.0, 0.0}),
        std::vector<std::string>{"tod"});
    // Unsorted, repeated timestamps and an empty frequency are kept as given.
    EXPECT_EQ(f.timestamps, (std::vector<std::int64_t>{5, 3, 3}));
    EXPECT_EQ(f.frequency, "");
    EXPECT_EQ(f.horizon, 2u);
    EXPECT_EQ(f.covariate_roles, (std::vector<std::string>{"tod"}));
}

TEST(GraphTemporalFrame, MakeReportsTheValidationFailure) {
    EXPECT_EQ(error_text([] {
                  // With no node ids the first check fails before the mismatched shapes are looked
                  // at.
                  GraphTemporalFrame::make({}, {0, 1}, Rows(2, {1.0}), std::nullopt,
                                           CsrAdjacency{{0}, {}, {}}, 1, "daily", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt, std::nullopt);
              }),
              kPrefix + "node ids cannot be empty");
}

// One edit to the valid frame and the exact message validate must give; a plain function pointer
// is enough because the lambdas capture nothing.
struct EditCase {
    const char* label;
    void (*edit)(GraphTemporalFrame&);
    const char* message; // null: the frame stays valid
};

// The cases hold each rule at its edges. Owner masks of N - 1 or N + 1 entries, or all false,
// fail, while a single owner passes. The horizon must lie in 1 to T - 1 for T = 3. A NaN target
// counts only where the target mask is true. An added node id breaks the target rows first, before
// any graph check.
const EditCase kEditCases[] = {
    {"smallest panel", [](GraphTemporalFrame& f) { f.target.pop_back(), f.timestamps.pop_back(); }, nullptr},
    {"no node ids", [](GraphTemporalFrame& f) { f.node_ids.clear(); }, "node ids cannot be empty"},
    {"owner mask all false",
     [](GraphTemporalFrame& f) {
         // The mask has the right length but selects no owner.
         f.owner_mask = std::vector<bool>{false, false};
     },
     "owner mask must match node ids and select at least one owner"},
    {"owner mask of N + 1",
     [](GraphTemporalFrame& f) {
         f.owner_mask = std::vector<bool>{true, true, true};
     },
     "owner mask must match node ids and select at least one owner"},
    {"owner mask of N - 1", [](GraphTemporalFrame& f) { f.owner_mask = std::vector<bool>{true}; },
     "owner mask must match node ids and select at least one owner"},
    {"one owner",
     [](GraphTemporalFrame& f) {
         f.owner_mask = std::vector<bool>{false, true};
     },
     nullptr},
    {"timestamps short", [](GraphTemporalFrame& f) { f.timestamps.pop_back(); },
     "timestamps and target must have the same length"},
    {"horizon 0", [](GraphTemporalFrame& f) { f.horizon = 0; },
     "target length must exceed a positive horizon"},
    {"horizon T", [](GraphTemporalFrame& f) { f.horizon = 3; },
     "target length must exceed a positive horizon"},
    {"horizon T - 1", [](GraphTemporalFrame& f) { f.horizon = 2; }, nullptr},
    {"target mask short row",
     [](GraphTemporalFrame& f) {
         // The row count matches, but row 1 has one entry for two nodes.
         f.target_mask = Masks{{true, true}, {true}, {true, true}};
     },
     "target mask must have shape [time, node]"},
    {"target mask rows",
     [](GraphTemporalFrame& f) {
         f.target_mask = Masks(2, {true, true});
     },
     "target mask must have shape [time, node]"},
    {"imputed mask",
     [](GraphTemporalFrame& f) {
         // Three columns against two nodes.
         f.imputed_mask = Masks(3, {true, true, false});
     },
     "imputed mask must have shape [time, node]"},
    {"negative zero weight",
     [](GraphTemporalFrame& f) {
         // -0.0 compares equal to 0, so it passes the non-negative check.
         f.target_weights = Rows(3, {-0.0, 1.0});
     },
     nullptr},
    {"tiny negative weight",
     [](GraphTemporalFrame& f) {
         // Even the smallest negative magnitude fails, because no tolerance is applied.
         f.target_weights = Rows(3, {-1e-300, 1.0});
     },
     "target weights must be finite, non-negative, and have shape [time, node]"},
    {"infinite weight",
     [](GraphTemporalFrame& f) {
         f.target_weights = Rows(3, {kInf, 1.0});
     },
     "target weights must be finite, non-negative, and have shape [time, node]"},
    {"weights shape", [](GraphTemporalFrame& f) { f.target_weights = Rows(3, {1.0}); },
     "target weights must be finite, non-negative, and have shape [time, node]"},
    {"NaN target", [](GraphTemporalFrame& f) { f.target[1][0] = kNaN; },
     "active target values must be finite with shape [time, node]"},
    {"NaN target in an inactive cell",
     [](GraphTemporalFrame& f) {
         // With the mask false at [1][0], the NaN sits in an inactive cell and is not checked.
         f.target[1][0] = kNaN;
         f.target_mask = Masks{{true, true}, {false, true}, {true, true}};
     },
     nullptr},
    {"NaN target in an active cell",
     [](GraphTemporalFrame& f) {
         // Here [1][0] stays active and only [1][1] is off, so the NaN is caught.
         f.target[1][0] = kNaN;
         f.target_mask = Masks{{true, true}, {true, false}, {true, true}};
     },
     "active target values must be finite with shape [time, node]"},
    {"short target row", [](GraphTemporalFrame& f) { f.target[2] = {1.0}; },
     "active target values must be finite with shape [time, node]"},
    {"graph checked again", [](GraphTemporalFrame& f) { f.adjacency.data[0] = kNaN; },
     "CSR weights must be finite"},
    {"graph for another node count", [](GraphTemporalFrame& f) { f.node_ids.push_back("c"); },
     "active target values must be finite with shape [time, node]"},
    {"roles without covariates",
     [](GraphTemporalFrame& f) { f.covariate_roles = std::vector<std::string>{"x"}; },
     "covariate roles require covariates"},
    {"covariates with a short slice",
     [](GraphTemporalFrame& f) {
         // The third time slice has one node row instead of two.
         f.covariates = Cube{Rows(2, {1.0}), Rows(2, {1.0}), Rows(1, {1.0})};
     },
     "covariates must have shape [time, node, feature]"},
    {"covariates with too few slices", [](GraphTemporalFrame& f) { f.covariates = Cube(2, Rows(2, {1.0})); },
     "covariates must have shape [time, node, feature]"},
    {"covariates of 3 then 2 channels",
     [](GraphTemporalFrame& f) {
         // Every cell has three channels except [2][1], which has two.
         f.covariates = Cube(3, Rows(2, {1.0, 2.0, 3.0}));
         (*f.covariates)[2][1] = {1.0, 2.0};
     },
     "covariates must have a non-empty, finite, consistent feature axis"},
    {"covariates of zero channels", [](GraphTemporalFrame& f) { f.covariates = Cube(3, Rows(2)); },
     "covariates must have a non-empty, finite, consistent feature axis"},
    {"non-finite covariate",
     [](GraphTemporalFrame& f) {
         // The shape is consistent with one channel, yet a single NaN fails the feature-axis rule.
         f.covariates = Cube(3, Rows(2, {1.0}));
         (*f.covariates)[1][1][0] = kNaN;
     },
     "covariates must have a non-empty, finite, consistent feature axis"},
    {"roles repeated",
     [](GraphTemporalFrame& f) {
         f.covariates = Cube(3, Rows(2, {1.0, 2.0}));
         // Repeated role names pass; roles need only be non-blank and one per channel.
         f.covariate_roles = std::vector<std::string>{"x", "x"};
     },
     nullptr},
    {"role of spaces",
     [](GraphTemporalFrame& f) {
         f.covariates = Cube(3, Rows(2, {1.0, 2.0}));
         // A role of ASCII spaces alone counts as not naming its channel.
         f.covariate_roles = std::vector<std::string>{"x", "   "};
     },
     "covariate roles must name every covariate channel"},
    {"role of Unicode white space",
     [](GraphTemporalFrame& f) {
         f.covariates = Cube(3, Rows(2, {1.0}));
         // Ideographic space, no-break space and tab all count as white space here, so this role
         // is blank too.
         f.covariate_roles = std::vector<std::string>{"\u3000\u00a0\t"};
     },
     "covariate roles must name every covariate channel"},
    {"roles of the wrong count",
     [](GraphTemporalFrame& f) {
         f.covariates = Cube(3, Rows(2, {1.0, 2.0}));
         // One role for two channels fails the count.
         f.covariate_roles = std::vector<std::string>{"x"};
     },
     "covariate roles must name every covariate channel"},
};

TEST(GraphTemporalFrame, ValidationCasesGiveTheirExactMessages) {
    // A null message means the edited frame must validate; otherwise the prefixed text must match
    // exactly.
    for (const EditCase& c : kEditCases) {
        GraphTemporalFrame f = valid_frame();
        c.edit(f);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(f.validate()) << c.label;
        } else {
            EXPECT_EQ(validation_text(f), kPrefix + c.message) << c.label;
        }
    }
}

// Where two rules break at once, the earlier check reports.
const EditCase kOrderCases[] = {
    {"owner mask before lengths",
     [](GraphTemporalFrame& f) {
         // Both the owner mask and the timestamp length are broken, and the owner check reports
         // first.
         f.owner_mask = std::vector<bool>{false, false};
         f.timestamps.clear();
     },
     "owner mask must match node ids and select at least one owner"},
    {"masks before the graph",
     [](GraphTemporalFrame& f) {
         f.target_mask = Masks(1, {true});
         // An indptr of length 2 is wrong for two nodes, but the masks are checked before the
         // adjacency.
         f.adjacency.indptr = {0, 1};
     },
     "target mask must have shape [time, node]"},
    {"target mask before imputed mask",
     [](GraphTemporalFrame& f) {
         f.target_mask = Masks(1, {true});
         // Both masks have one row; the target mask is reported.
         f.imputed_mask = Masks(1, {true});
     },
     "target mask must have shape [time, node]"},
    {"weights before targets",
     [](GraphTemporalFrame& f) {
         // A negative weight and a NaN target: the weights are checked first.
         f.target_weights = Rows(3, {-1.0, 1.0});
         f.target[0][0] = kNaN;
     },
     "target weights must be finite, non-negative, and have shape [time, node]"},
    {"targets before the graph",
     [](GraphTemporalFrame& f) {
         f.target[0][0] = kInf;
         // Column 7 is out of range for two nodes, yet the infinite target is reported first.
         f.adjacency.indices[0] = 7;
     },
     "active target values must be finite with shape [time, node]"},
    {"graph before roles without covariates",
     [](GraphTemporalFrame& f) {
         // Decreasing offsets are reported ahead of roles given without covariates, so the graph
         // check precedes the role checks.
         f.adjacency.indptr = {0, 3, 2};
         f.covariate_roles = std::vector<std::string>{"x"};
     },
     "CSR indptr must be nondecreasing"},
    {"covariate shape before roles",
     [](GraphTemporalFrame& f) {
         // One node row per slice against two nodes: the covariate shape fails before the blank
         // role is seen.
         f.covariates = Cube(3, Rows(1, {1.0}));
         f.covariate_roles = std::vector<std::string>{" "};
     },
     "covariates must have shape [time, node, feature]"},
};

TEST(GraphTemporalFrame, ChecksRunInTheirFixedOrder) {
    // Every order case must fail, so unlike the edit table no null message appears.
    for (const EditCase& c : kOrderCases) {
        GraphTemporalFrame f = valid_frame();
        c.edit(f);
        EXPECT_EQ(validation_text(f), kPrefix + c.message) << c.label;
    }
}

} // namespace
} // namespace zandrel::st
