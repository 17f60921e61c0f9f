// Side losses of hard two-way partitions of one node, as the evaluated path forms them. The node's rows are
// gathered once (targets, weights, and the kept targets in stable value order); a partition is one side flag
// per node row. Every sum runs in the order the plain computation uses (row order; value order for the
// quantile's weights), so the results are bit-identical to leaf_value and node_loss over the gathered side
// rows with their weights, while nothing is sorted or allocated per partition.
#pragma once

#include "core/booster/objective/loss.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

class HardSplitLosses {
public:
    HardSplitLosses(const LossConfig& loss, double constant_lambda_l2, std::span<const double> targets,
                    std::span<const double> weights, std::span<const std::size_t> rows);

    struct Sides {
        double left_loss = 0.0;
        double right_loss = 0.0;
        double left_value = 0.0;
        double right_value = 0.0;
    };
    // left[i] != 0 sends node row i (position in the row list) left, else right; left.size() == size().
    Sides evaluate(std::span<const std::uint8_t> left) const;

    // A fuzzy partition: row i is on a side when its routing weight there is positive (both sides is
    // possible), and carries its routing weight times its row weight there; spans in node row order.
    struct Routed {
        std::span<const std::uint8_t> on_left, on_right;
        std::span<const double> left_weight, right_weight;
    };
    Sides evaluate(const Routed& routed) const;

    std::size_t size() const noexcept { return y_.size(); }

    struct Winner {
        std::size_t index = 0;
        double gain = 0.0;
    };
    // The best of the hard Axis splits at ascending `thresholds` over one feature, offered in order as
    // offer_candidate would (a later threshold wins only by more than the tolerance). `values` are the node
    // rows' finite feature values ascending and `positions` their node row positions (all node rows); a row
    // goes left when its value is at most the threshold. Partitions with a side below min_samples_leaf rows
    // or against the monotone direction are skipped.
    std::optional<Winner> best_threshold(std::span<const double> values,
                                         std::span<const std::uint32_t> positions,
                                         std::span<const double> thresholds, double parent_loss,
                                         std::uint64_t min_samples_leaf, std::int8_t monotone) const;

    // The same in two steps: rigorous bounds on every threshold's computed gain first (NaN where a side is
    // too small; not usable without a monotone-free bounded loss, and then every threshold is scored), then
    // the winner from them.
    struct ThresholdBounds {
        std::vector<double> lower, upper;
        bool usable = false;
        double highest = std::numeric_limits<double>::infinity();  // no gain exceeds it
        double assured = -std::numeric_limits<double>::infinity(); // a winner, if any, gains at least this
        std::optional<Winner> counted;                             // the winner, when found from counts
    };
    ThresholdBounds bound_thresholds(std::span<const double> values, std::span<const std::uint32_t> positions,
                                     std::span<const double> thresholds, double parent_loss,
                                     std::uint64_t min_samples_leaf, std::int8_t monotone) const;
    std::optional<Winner> best_threshold(std::span<const double> values,
                                         std::span<const std::uint32_t> positions,
                                         std::span<const double> thresholds, double parent_loss,
                                         std::uint64_t min_samples_leaf, std::int8_t monotone,
                                         ThresholdBounds bounds) const;

    // The same offer sequence scored exactly at every threshold, without the bounds that skip hopeless ones.
    std::optional<Winner> best_threshold_unbounded(std::span<const double> values,
                                                   std::span<const std::uint32_t> positions,
                                                   std::span<const double> thresholds, double parent_loss,
                                                   std::uint64_t min_samples_leaf,
                                                   std::int8_t monotone) const;

private:
    struct Bounds {
        double lower = 0.0;
        double upper = 0.0;
    };
    // A sum kept as an unevaluated pair hi + lo: each addition's rounding error (found exactly by two-sum)
    // goes into lo, so the pair carries the exact sum up to n u^2 of the magnitudes added.
    struct PairSum {
        double hi = 0.0, lo = 0.0;
        void add(double x);
        void add(const PairSum& p);
        void subtract(const PairSum& p);
        double value() const { return hi + lo; }
    };
    struct RankNode {
        PairSum w, a, q;
        void add(const RankNode& n, bool moments);
    };
    class RankSums;
    Sides quantile_sides(std::span<const std::uint8_t> left, double alpha, bool absolute) const;
    Sides mean_sides(std::span<const std::uint8_t> left) const;
    // One side of a fuzzy partition: its leaf value and its loss there.
    std::pair<double, double> routed_side(std::span<const std::uint8_t> on,
                                          std::span<const double> weight) const;
    // Bounds on the computed loss of one side of `rows` rows.
    Bounds side_bounds(RankSums& sums, bool right, std::size_t rows) const;
    Bounds huber_side_bounds(RankSums& sums, bool right, std::size_t rows) const;
    struct CountedSide {
        double value = 0.0;
        double loss = 0.0;
    };
    void tabulate_counts();
    CountedSide counted_side(std::size_t low, std::size_t high) const;
    std::optional<Winner> counted_thresholds(std::span<const double> values,
                                             std::span<const std::uint32_t> positions,
                                             std::span<const double> thresholds, double parent_loss,
                                             std::uint64_t min_samples_leaf, std::int8_t monotone) const;
    std::optional<Winner> scored_thresholds(std::span<const double> values,
                                            std::span<const std::uint32_t> positions,
                                            std::span<const double> thresholds, double parent_loss,
                                            std::uint64_t min_samples_leaf, std::int8_t monotone,
                                            std::span<const double> upper) const;

    LossConfig loss_;
    double lambda_;
    std::vector<double> y_, w_;            // node row order
    std::vector<std::uint32_t> by_target_; // positions with a finite target and finite positive weight, by
                                           // target in the total order, ties in row order
    // Rigorous gain bounds for L1, Quantile and Huber, available when every weight is finite and non-negative
    // and every target finite: the kept rows' targets, weights and moments by rank (by_target_ order), each
    // position's rank (kNoRank when not kept), and the magnitudes the rounding errors scale with. Huber's
    // moments are taken around a central target (center_; rank_centered_ = y - center_, |y - center_| <=
    // spread_).
    bool bounded_ = false;
    std::vector<double> rank_y_, rank_w_, rank_a_, rank_q_, rank_centered_;
    std::vector<std::uint32_t> rank_of_;
    double weight_total_ = 0.0, magnitude_total_ = 0.0, target_range_ = 0.0;
    double center_ = 0.0, spread_ = 0.0;
    RankNode full_total_; // sums over every kept rank
    // Huber: runs of equal centred targets by rank (run r spans ranks run_start_[r] .. run_start_[r + 1] -
    // 1), each rank's run, and each run's full sums.
    std::vector<std::size_t> run_start_;
    std::vector<std::uint32_t> run_of_;
    std::vector<RankNode> run_full_;
    // L1 and Quantile with one weight on every row and at most two target values (the Quantile loss's
    // residuals are two-valued): a side's quantile and loss depend only on its count of each value, through
    // sums of equal terms tabulated once. running_[k] = k weights summed in order; high_terms_[m] = m terms
    // of a high row at the low value, low_terms_[m] likewise.
    bool counted_ = false;
    double low_ = 0.0, high_ = 0.0;
    std::vector<std::uint8_t> is_high_;
    std::vector<double> running_, high_terms_, low_terms_;
};

// Whether every gain bounded above by `upper` sits below `level` by more than the offer rule's tolerance
// (with its rounding): such gains can neither reach the level nor keep a gain at or above it from replacing
// them.
bool clearly_below(double upper, double level);

} // namespace zandrel::core
