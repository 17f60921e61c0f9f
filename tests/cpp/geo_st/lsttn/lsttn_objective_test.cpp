/*
 * Checks the origin objective: a weighted smoothed absolute error, sum w * sqrt((s(yhat - y))^2 +
 * 1e-12) / max(sum w, 1). The value and the gradient from Tape::backward are compared with
 * Expected, which is computed in doubles. record puts the four predictions on the tape as
 * parameters, wires them into two node rows and counts the nodes the loss adds. A
 * GraphTemporalFrame can supply weights and target, imputed and owner masks; entries removed by a
 * mask, or with zero weight, record no per-entry nodes.
 */
#include "geo_st/lsttn/lsttn_objective.h"

#include "lsttn_support.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using namespace lsttn_testing;
using BoolRows = std::vector<std::vector<bool>>;

// Two nodes, two horizon steps read from target rows 2 and 3; prediction (n, i) is parameter 2n + i.
const Mat kTargets = {{9, 9}, {9, 9}, {0.5, -1.0}, {2.0, 0.25}};

// Tape, loss node and loss node count from a single call to record.
struct Recorded {
    Tape tape;
    NodeId loss = 0;
    std::uint64_t loss_nodes = 0;
};

void record(Recorded& r, const Vec& predictions, const GraphTemporalFrame* frame, double scale) {
    const NodeList p = r.tape.parameters(predictions, 0);
    // Row n holds node n's two horizon predictions, parameters 2n and 2n + 1.
    const RowList rows{{p[0], p[1]}, {p[2], p[3]}};
    const std::uint64_t from = r.tape.size();
    // Targets start at row 2 of kTargets, so the rows of nines are never read.
    r.loss = record_origin_loss(r.tape, rows, {&kTargets, frame, 2, 2, 2, scale});
    r.loss_nodes = r.tape.size() - from;
}

// sum w sqrt((s (yhat - y))^2 + 1e-12) / max(sum w, 1) and its derivative per prediction.
struct Expected {
    double loss = 0.0;
    Vec gradient = Vec(4, 0.0);
};

// Prediction (n, i) is compared with kTargets[2 + i][n] and weighted by weights[i][n]; the 1e-12
// keeps sqrt and its derivative finite at zero error.
Expected expected(const Vec& yhat, const Mat& weights, double scale) {
    double total = 0.0;
    for (const Vec& row : weights)
        for (double w : row)
            total += w;
    // Sums below 1 are not scaled up; e.g. total 0.5 keeps norm at 1.
    const double norm = 1.0 / std::max(total, 1.0);
    Expected e;
    for (std::size_t n = 0; n < 2; ++n)
        for (std::size_t i = 0; i < 2; ++i) {
            const double d = scale * (yhat[2 * n + i] - kTargets[2 + i][n]), w = weights[i][n];
            const double a = std::sqrt(d * d + 1e-12);
            e.loss += w * a * norm;
            // d(sqrt(d^2 + c)) = d / sqrt(d^2 + c), times the chain factor scale.
            e.gradient[2 * n + i] = w * norm * scale * d / a;
        }
    return e;
}

TEST(LsttnOriginObjective, WeightedSmoothedAbsoluteErrorAndItsGradient) {
    const Vec yhat{0.9, 1.5, -0.2, 0.0};
    GraphTemporalFrame frame;
    frame.target_weights = Mat{{9, 9}, {9, 9}, {2.0, 0.5}, {1.5, 3.0}};
    frame.target_mask =
        BoolRows{{true, true}, {true, true}, {true, true}, {true, false}}; // (node 1, step 1) out
    frame.owner_mask = std::vector<bool>{true, true};
    Recorded r;
    record(r, yhat, &frame, 1.7);
    const Expected e = expected(yhat, {{2.0, 0.5}, {1.5, 0.0}}, 1.7);
    EXPECT_NEAR(r.tape.value(r.loss), e.loss, 1e-15);
    const std::vector<double> g = r.tape.backward(r.loss, 4);
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(g[k], e.gradient[k], 1e-15) << k;
    // The masked entry's gradient must be exactly zero, not merely small.
    EXPECT_EQ(g[3], 0.0);
    EXPECT_EQ(r.loss_nodes, 2u + 12 * 3); // accumulator, normaliser, twelve nodes per counted entry
}

TEST(LsttnOriginObjective, WithoutAFrameEveryEntryWeighsOne) {
    const Vec yhat{0.9, 1.5, -0.2, 0.0};
    Recorded r;
    record(r, yhat, nullptr, 2.0);
    // Without a frame every entry weighs 1, so the normaliser is 1 / 4.
    EXPECT_NEAR(r.tape.value(r.loss), expected(yhat, {{1, 1}, {1, 1}}, 2.0).loss, 1e-15);
    // Doubling the scale doubles a loss made of errors far above 1e-6.
    Recorded doubled;
    record(doubled, yhat, nullptr, 4.0);
    // At these error sizes sqrt(d^2 + 1e-12) is |d| to well within 1e-12, so the loss is linear in
    // scale.
    EXPECT_NEAR(doubled.tape.value(doubled.loss), 2.0 * r.tape.value(r.loss), 1e-12);
}

TEST(LsttnOriginObjective, MaskedImputedAndUnownedEntriesLeaveZero) {
    GraphTemporalFrame frame;
    frame.target_mask = BoolRows{{true, true}, {true, true}, {false, true}, {true, true}};
    frame.imputed_mask = BoolRows{{false, false}, {false, false}, {false, false}, {true, false}};
    // Row 2 masks node 0, row 3 marks node 0 imputed, and node 1 is not owned, so all four entries
    // drop out.
    frame.owner_mask = std::vector<bool>{true, false};
    Recorded r;
    record(r, {0.9, 1.5, -0.2, 0.0}, &frame, 1.7);
    EXPECT_EQ(r.tape.value(r.loss), 0.0);
    // Only the accumulator and normaliser remain.
    EXPECT_EQ(r.loss_nodes, 2u);
    EXPECT_EQ(r.tape.backward(r.loss, 4), (std::vector<double>(4, 0.0)));
}

TEST(LsttnOriginObjective, SmallWeightSumsAreNotScaledUpAndZeroWeightsAddNothing) {
    // Weights 0.2 + 0.3 + 0 + 0 over the valid entries: the normaliser stays 1.
    GraphTemporalFrame frame;
    frame.target_weights = Mat{{9, 9}, {9, 9}, {0.2, 0.0}, {0.3, 0.0}};
    const Vec perfect{0.5, 2.0, -1.0, 0.25};
    Recorded r;
    record(r, perfect, &frame, 1.7);
    // Perfect predictions still contribute sqrt(1e-12) = 1e-6 per unit of weight; the sum of 0.5
    // keeps the normaliser at 1.
    EXPECT_NEAR(r.tape.value(r.loss), 1e-6 * 0.2 + 1e-6 * 0.3, 1e-20);
    // Zero-weight entries record no nodes, so only two of the four are counted.
    EXPECT_EQ(r.loss_nodes, 2u + 12 * 2);
    // One perfect entry of weight 1 among weights summing to 4 adds 1e-6 / 4.
    frame.target_weights = Mat{{9, 9}, {9, 9}, {1.0, 1.0}, {1.0, 1.0}};
    Recorded quarter;
    record(quarter, {0.5, 2.0, -1.0, 1.25}, &frame, 1.0);
    // The last prediction misses by 1, giving sqrt(1 + 1e-12), and the three perfect entries give
    // 1e-6 each; the weights sum to 4.
    EXPECT_NEAR(quarter.tape.value(quarter.loss), (3e-6 + std::sqrt(1.0 + 1e-12)) / 4.0, 1e-15);
}

TEST(LsttnOriginObjective, WeightSumCountsOnlyValidEntries) {
    GraphTemporalFrame frame;
    frame.target_weights = Mat{{9, 9}, {9, 9}, {2.0, 0.5}, {1.5, 3.0}};
    frame.imputed_mask = BoolRows{{false, false}, {false, false}, {false, true}, {false, false}};
    const OriginTargets t{&kTargets, &frame, 2, 2, 2, 1.0};
    // Node 1's step-0 weight of 0.5 is imputed, so it is left out of the sum.
    EXPECT_EQ(origin_weight_sum(t), 2.0 + 1.5 + 3.0);
    // Arguments are (node, step): node 1 at step 0 is the imputed entry.
    EXPECT_EQ(origin_entry_weight(t, 1, 0), 0.0);
    EXPECT_EQ(origin_entry_weight(t, 1, 1), 3.0);
    // Targets that stop before the last horizon row are a fault, not a read past the end.
    Tape tape;
    const NodeList p = tape.parameters(Vec{0, 0, 0, 0}, 0);
    EXPECT_TRUE(faults([&] {
        // Starting at row 3 with two horizon steps needs row 4, but kTargets has only four rows.
        record_origin_loss(tape, {{p[0], p[1]}, {p[2], p[3]}}, {&kTargets, nullptr, 3, 2, 2, 1.0});
    }));
}

} // namespace
} // namespace zandrel::st
