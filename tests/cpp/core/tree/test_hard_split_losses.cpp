/*
 * Checks that HardSplitLosses, built once per node from targets, weights and rows and then asked
 * to score partitions, matches the plain node_loss, leaf_value and evaluate_split_exact
 * computations bit for bit. Every loss in losses() runs on random nodes from random_node. Cases
 * cover hard splits, fuzzy splits with routing weights, non-finite targets and weights, bounded
 * and unbounded threshold searches over midpoints and bin edges, and monotone directions. Each
 * comparison builds the plain inputs as the evaluated path does: full-length per-side weight
 * vectors with zeros off the side, and row lists in node order.
 */
#include "core/data/matrix.h"
#include "core/tree/builder/hard_split_losses.h"
#include "core/tree/builder/leaf.h"
#include "core/tree/builder/leaf_values.h"
#include "core/tree/gain.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using Rows = std::vector<std::size_t>;

// Compares doubles by bit pattern, so -0.0 differs from 0.0 and a NaN equals a NaN with the same
// bits, which a plain double comparison would not allow.
std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

const std::vector<std::pair<std::string, LossConfig>>& losses() {
    // Seven losses: L1, Quantile at three levels, Huber, L2 and log L2; each test runs all its
    // trials for every one.
    static const std::vector<std::pair<std::string, LossConfig>> all = {
        {"l1", L1Loss{}},
        {"quantile 0.1", QuantileLossConfig{0.1}},
        {"quantile 0.5", QuantileLossConfig{0.5}},
        {"quantile 0.9", QuantileLossConfig{0.9}},
        {"huber 0.7", HuberLossConfig{0.7}},
        {"l2", L2Loss{}},
        {"log l2", LogL2LossConfig{}},
    };
    return all;
}

// A node of `n` rows inside a larger row space: targets with many ties (or only two values, as the Quantile
// loss's residuals are), weights with ties, zeros and -0.0 (or all 1, or all 0.3 with two-valued targets),
// rows in a shuffled order.
struct RandomNode {
    V targets, weights;
    Rows rows;
};
// shape 0 gives continuous targets in [-4, 6) and shape 1 the same targets rounded for ties.
// Shapes 2 and 3 give targets 0.7 or -0.3, with weight 1 or 0.3. Shapes 0 and 1 draw weights 0,
// -0.0, 1, or a quarter step from 0 to 2 plus 0.1.
RandomNode random_node(std::mt19937_64& rng, std::size_t n, int shape) {
    std::uniform_real_distribution<double> u(0, 1);
    RandomNode node;
    // Seven extra rows make the target and weight arrays longer than the node, so its rows are a
    // subset of the row space.
    const std::size_t space = n + 7;
    node.targets.resize(space);
    node.weights.resize(space);
    for (std::size_t r = 0; r < space; ++r) {
        const double y = 10.0 * u(rng) - 4.0;
        node.targets[r] = shape == 0 ? y : shape == 1 ? std::round(y) : (u(rng) < 0.3 ? 0.7 : 0.7 - 1.0);
        const double pick = u(rng);
        node.weights[r] = shape == 2    ? 1.0
                          : shape == 3  ? 0.3
                          : pick < 0.1  ? 0.0
                          : pick < 0.15 ? -0.0
                          : pick < 0.5  ? 1.0
                                        : std::round(8.0 * u(rng)) / 4.0 + 0.1;
    }
    for (std::size_t r = 0; r < space; ++r)
        node.rows.push_back(r);
    // Shuffling the whole space and then truncating picks n distinct rows in random order.
    std::shuffle(node.rows.begin(), node.rows.end(), rng);
    node.rows.resize(n);
    return node;
}

TEST(HardSplitLosses, SideValuesAndLossesEqualThePlainComputationBitForBit) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0, 1);
    for (const auto& [name, loss] : losses())
        for (int trial = 0; trial < 300; ++trial) {
            // Node size and shape both follow the trial number, and sizes run from 1 to 40.
            const std::size_t n = 1 + trial % 40;
            const RandomNode node = random_node(rng, n, trial % 4);
            const int variant = (trial / 4) % 3;
            // Lambda cycles through positive, negative and zero, and kernel and plain path receive
            // the same value.
            const double lambda = variant == 0 ? 1.5 : variant == 1 ? -2.0 : 0.0;
            const HardSplitLosses kernel(loss, lambda, node.targets, node.weights, node.rows);
            std::vector<std::uint8_t> left(n);
            V lw(node.targets.size(), 0.0), rw(node.targets.size(), 0.0); // as the evaluated path builds them
            Rows left_rows, right_rows;
            const double share = u(rng);
            for (std::size_t i = 0; i < n; ++i) {
                left[i] = u(rng) < share;
                const std::size_t r = node.rows[i];
                (left[i] ? left_rows : right_rows).push_back(r);
                (left[i] ? lw : rw)[r] = 1.0 * node.weights[r];
            }
            // The flags are per node position in node.rows order, not per row index.
            const auto sides = kernel.evaluate(left);
            SCOPED_TRACE(name + " trial " + std::to_string(trial));
            EXPECT_EQ(bits(sides.left_loss), bits(node_loss(loss, lambda, node.targets, lw, left_rows)));
            EXPECT_EQ(bits(sides.right_loss), bits(node_loss(loss, lambda, node.targets, rw, right_rows)));
            EXPECT_EQ(bits(sides.left_value), bits(leaf_value(loss, lambda, node.targets, lw, left_rows)));
            EXPECT_EQ(bits(sides.right_value), bits(leaf_value(loss, lambda, node.targets, rw, right_rows)));
        }
}

TEST(HardSplitLosses, FuzzySidesEqualThePlainComputationBitForBit) {
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(0, 1);
    for (const auto& [name, loss] : losses())
        for (int trial = 0; trial < 200; ++trial) {
            const std::size_t n = 1 + trial % 30;
            const RandomNode node = random_node(rng, n, trial % 4);
            const HardSplitLosses kernel(loss, 0.5, node.targets, node.weights, node.rows);
            std::vector<std::uint8_t> on_left(n), on_right(n);
            V left_weight(n), right_weight(n);
            V lw(node.targets.size(), 0.0), rw(node.targets.size(), 0.0);
            Rows left_rows, right_rows;
            for (std::size_t i = 0; i < n; ++i) {
                // Hard left, hard right, or both sides with routing weights a and 1 - a (a may be tiny).
                const double pick = u(rng);
                // 30% hard left, 30% hard right, 5% a subnormal left share 1e-320 whose right
                // share 1.0 - a rounds to exactly 1, and otherwise a uniform share.
                const double a = pick < 0.3 ? 1.0 : pick < 0.6 ? 0.0 : pick < 0.65 ? 1e-320 : u(rng);
                const std::size_t r = node.rows[i];
                // A row is on a side only when its share there is positive, so a of 0 or 1 places
                // it on one side only.
                on_left[i] = a > 0.0;
                on_right[i] = 1.0 - a > 0.0;
                left_weight[i] = on_left[i] ? a * node.weights[r] : 0.0;
                right_weight[i] = on_right[i] ? (1.0 - a) * node.weights[r] : 0.0;
                if (on_left[i]) {
                    left_rows.push_back(r);
                    lw[r] = left_weight[i];
                }
                if (on_right[i]) {
                    right_rows.push_back(r);
                    rw[r] = right_weight[i];
                }
            }
            // The fuzzy form takes per-position flags and weights for both sides; the plain path
            // gets the same weights scattered by row index.
            const auto sides = kernel.evaluate({on_left, on_right, left_weight, right_weight});
            SCOPED_TRACE(name + " trial " + std::to_string(trial));
            EXPECT_EQ(bits(sides.left_loss), bits(node_loss(loss, 0.5, node.targets, lw, left_rows)));
            EXPECT_EQ(bits(sides.right_loss), bits(node_loss(loss, 0.5, node.targets, rw, right_rows)));
            EXPECT_EQ(bits(sides.left_value), bits(leaf_value(loss, 0.5, node.targets, lw, left_rows)));
            EXPECT_EQ(bits(sides.right_value), bits(leaf_value(loss, 0.5, node.targets, rw, right_rows)));
        }
}

TEST(HardSplitLosses, NonFiniteTargetsAndWeightsStillMatchThePlainComputation) {
    const double inf = std::numeric_limits<double>::infinity(),
                 nan = std::numeric_limits<double>::quiet_NaN();
    // NaN and -inf targets, inf and negative weights, and rows listed starting from row 5.
    const V targets = {1.0, nan, 3.0, -inf, 2.0, 2.0};
    const V weights = {1.0, 2.0, inf, 1.0, -1.0, 0.5};
    const Rows rows = {5, 0, 1, 2, 3, 4};
    for (const auto& [name, loss] : losses()) {
        const HardSplitLosses kernel(loss, 0.0, targets, weights, rows);
        // The 64 masks over six positions cover every partition, including all-left and all-right
        // with an empty side.
        for (unsigned mask = 0; mask < 64; ++mask) {
            std::vector<std::uint8_t> left(rows.size());
            V lw(targets.size(), 0.0), rw(targets.size(), 0.0);
            Rows lr, rr;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                left[i] = (mask >> i) & 1u;
                (left[i] ? lr : rr).push_back(rows[i]);
                (left[i] ? lw : rw)[rows[i]] = weights[rows[i]];
            }
            const auto sides = kernel.evaluate(left);
            SCOPED_TRACE(name + " mask " + std::to_string(mask));
            EXPECT_EQ(bits(sides.left_loss), bits(node_loss(loss, 0.0, targets, lw, lr)));
            EXPECT_EQ(bits(sides.right_loss), bits(node_loss(loss, 0.0, targets, rw, rr)));
            EXPECT_EQ(bits(sides.left_value), bits(leaf_value(loss, 0.0, targets, lw, lr)));
            EXPECT_EQ(bits(sides.right_value), bits(leaf_value(loss, 0.0, targets, rw, rr)));
        }
    }
}

// One feature over the node rows: the thresholds between distinct sorted values, as the evaluated axis search
// forms them, and the plain offer sequence of evaluate_split_exact over them.
struct Feature {
    V sorted_values;
    std::vector<std::uint32_t> positions;
    V thresholds;
};
// Pairs each node position with its row's column 0 value and sorts by value, then by position. A
// midpoint threshold is added between each pair of unequal neighbours. positions index node.rows,
// not the matrix.
Feature feature_of(const FeatureMatrix& m, const Rows& rows) {
    std::vector<std::pair<double, std::uint32_t>> by_value;
    for (std::size_t i = 0; i < rows.size(); ++i)
        by_value.emplace_back(m.at(rows[i], 0), static_cast<std::uint32_t>(i));
    std::sort(by_value.begin(), by_value.end());
    Feature f;
    for (const auto& [x, i] : by_value) {
        f.sorted_values.push_back(x);
        f.positions.push_back(i);
    }
    for (std::size_t i = 0; i + 1 < f.sorted_values.size(); ++i)
        if (!(f.sorted_values[i] == f.sorted_values[i + 1]))
            f.thresholds.push_back((f.sorted_values[i] + f.sorted_values[i + 1]) / 2);
    return f;
}

// The plain offer sequence: every threshold through evaluate_split_exact, offered in order.
std::optional<SplitCandidate> plain_winner(const TreeBuildParams& p, const FeatureMatrix& m, const V& targets,
                                           double parent, const RandomNode& node, const Feature& f) {
    // The kernel's winner is compared with whatever best holds after offer_candidate has seen
    // every threshold in list order.
    std::optional<SplitCandidate> best;
    for (double t : f.thresholds)
        offer_candidate(best, evaluate_split_exact(p, split::Axis{0, t, true}, m, targets, parent,
                                                   node.weights, node.rows));
    return best;
}

TEST(HardSplitLosses, BoundedThresholdSearchPicksThePlainOfferSequencesWinner) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    std::size_t bounded_wins = 0;
    for (const auto& [name, loss] : losses())
        for (int trial = 0; trial < 120; ++trial) {
            // Sizes run from 2 to 91 as (trial * 7) % 90 cycles.
            const std::size_t n = 2 + (trial * 7) % 90;
            const RandomNode node = random_node(rng, n, trial % 4);
            V x(node.targets.size());
            const double levels = trial % 2 == 0 ? 6.0 : 1000.0; // feature ties, or few
            for (double& v : x)
                v = std::floor(levels * u(rng));
            // A signal in part of the rows, so that gains have a clear peak as well as flat stretches.
            V targets = node.targets;
            if (trial % 4 < 2)
                for (std::size_t r = 0; r < x.size(); ++r)
                    targets[r] += x[r] > levels / 2 ? 3.0 : 0.0;
            const FeatureMatrix m = FeatureMatrix::from_flat(x.size(), 1, x);
            TreeBuildParams p;
            p.loss = loss;
            p.min_samples_leaf = 1 + (trial / 4) % 4;
            p.constant_lambda_l2 = trial % 5 == 0 ? 2.0 : 0.0;
            // parent is the unsplit node's loss with the same lambda, and both searches measure
            // gain against it.
            const double parent = node_loss(loss, p.constant_lambda_l2, targets, node.weights, node.rows);
            Feature f = feature_of(m, node.rows);
            if (trial % 5 == 4) {
                // Bin edges instead of midpoints: ascending, repeated, some beyond every value; sides may be
                // empty when no minimum applies.
                f.thresholds.clear();
                for (int e = 0; e < 12; ++e)
                    f.thresholds.push_back(std::floor((levels + 2.0) * u(rng)) - 1.0);
                // Appending the first edge again guarantees at least one repeated threshold after
                // sorting.
                f.thresholds.push_back(f.thresholds.front());
                std::sort(f.thresholds.begin(), f.thresholds.end());
                // min_samples_leaf is 0 or 1 by parity, so 0 lets a split with an empty side be
                // scored.
                p.min_samples_leaf = trial % 2;
            }
            const auto plain = plain_winner(p, m, targets, parent, node, f);
            const HardSplitLosses kernel(loss, p.constant_lambda_l2, targets, node.weights, node.rows);
            // The returned index points into thresholds; the last argument is the monotone
            // direction, 0 for none.
            const auto bounded = kernel.best_threshold(f.sorted_values, f.positions, f.thresholds, parent,
                                                       p.min_samples_leaf, 0);
            // The unbounded search scores every threshold, and it must agree with the bounded one
            // on both index and gain.
            const auto every = kernel.best_threshold_unbounded(f.sorted_values, f.positions, f.thresholds,
                                                               parent, p.min_samples_leaf, 0);
            SCOPED_TRACE(name + " trial " + std::to_string(trial));
            ASSERT_EQ(bounded.has_value(), plain.has_value());
            ASSERT_EQ(every.has_value(), plain.has_value());
            if (!plain) continue;
            ++bounded_wins;
            // Thresholds are compared by bits because the kernel reports an index while the plain
            // path reports a threshold value.
            EXPECT_EQ(bits(f.thresholds[bounded->index]),
                      bits(std::get<split::Axis>(plain->split).threshold));
            EXPECT_EQ(bits(bounded->gain), bits(plain->gain));
            EXPECT_EQ(bounded->index, every->index);
            EXPECT_EQ(bits(every->gain), bits(plain->gain));
        }
    // Of 7 * 120 = 840 trials more than 600 must find a split, so agreement cannot come mostly
    // from both sides finding nothing.
    EXPECT_GT(bounded_wins, 600u);
}

TEST(HardSplitLosses, MonotoneDirectionsRejectLikeTheFullEvaluation) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    for (const auto& [name, loss] : losses())
        for (int trial = 0; trial < 60; ++trial) {
            const std::size_t n = 3 + trial % 50;
            const RandomNode node = random_node(rng, n, trial % 4);
            V x(node.targets.size());
            for (double& v : x)
                v = std::floor(20.0 * u(rng));
            const FeatureMatrix m = FeatureMatrix::from_flat(x.size(), 1, x);
            TreeBuildParams p;
            p.loss = loss;
            // The single feature gets direction +1 on even trials and -1 on odd ones.
            p.monotonic_constraints = {static_cast<std::int8_t>(trial % 2 == 0 ? 1 : -1)};
            const double parent = node_loss(loss, 0.0, node.targets, node.weights, node.rows);
            const Feature f = feature_of(m, node.rows);
            const auto plain = plain_winner(p, m, node.targets, parent, node, f);
            const HardSplitLosses kernel(loss, 0.0, node.targets, node.weights, node.rows);
            // The kernel takes the direction as an argument; the plain path reads it from
            // p.monotonic_constraints.
            const auto found = kernel.best_threshold(f.sorted_values, f.positions, f.thresholds, parent, 1,
                                                     p.monotonic_constraints[0]);
            SCOPED_TRACE(name + " trial " + std::to_string(trial));
            ASSERT_EQ(found.has_value(), plain.has_value());
            if (!plain) continue;
            EXPECT_EQ(bits(f.thresholds[found->index]), bits(std::get<split::Axis>(plain->split).threshold));
            EXPECT_EQ(bits(found->gain), bits(plain->gain));
        }
}

} // namespace
} // namespace zandrel::core
