#include "core/tree/builder/hard_split_losses.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/tree/builder/constraints.h"
#include "core/tree/gain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace zandrel::core {
namespace {

// Key of the IEEE total order (-0.0 before +0.0), the order the weighted quantile sorts by.
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

double huber(double d, double delta) {
    const double a = std::fabs(d);
    return a <= delta ? 0.5 * d * d : delta * (a - 0.5 * delta);
}

// Both sides' sums run in one loop, each over its own rows only. A side's sum starts at +0.0 and can never
// become -0.0, so adding +0.0 for the other side's rows leaves it unchanged bit for bit.
inline double pick(bool side, double term) {
    return side ? term : 0.0;
}

constexpr std::uint32_t kNoRank = UINT32_MAX;

// About what a visit costs beside the rows it moves (a few walks over ranks).
constexpr std::uint64_t kVisitWork = 16;

// Walks the ascending thresholds, moving the rows at or below each into the left side (`move` gets each moved
// row's node position) and visiting every threshold that leaves min_samples_leaf rows on both sides with its
// index and left row count; a visit returning false ends the walk.
template <class Move, class Visit>
void sweep_thresholds(std::span<const double> values, std::span<const std::uint32_t> positions,
                      std::span<const double> thresholds, std::size_t rows, std::uint64_t min_samples_leaf,
                      Move&& move, Visit&& visit) {
    std::size_t moved = 0;
    InterruptBudget budget;
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
        const std::size_t before = moved;
        while (moved < values.size() && values[moved] <= thresholds[t])
            move(positions[moved++]);
        budget.spend(kVisitWork + (moved - before));
        if (moved < min_samples_leaf || rows - moved < min_samples_leaf) continue;
        if (!visit(t, moved)) return;
    }
}

// The offer rule among one feature's thresholds: the first, then any later one gaining more by the tolerance.
template <class Winner> void offer_threshold(std::optional<Winner>& best, std::size_t t, double gain) {
    if (!best || gain > best->gain + kGainTolerance) best = Winner{t, gain};
}
constexpr double kUnit = 0x1p-53; // unit roundoff

// Candidates whose gain bounds sit this far below the best lower bound cannot change the offer sequence's
// outcome: more than the tolerance plus the rounding of best + tolerance.
double bound_gap(double level) {
    return 4.0 * kGainTolerance + 1e-14 * std::fabs(level);
}

} // namespace

void HardSplitLosses::PairSum::add(double x) {
    const double s = hi + x, back = s - hi;
    lo += (hi - (s - back)) + (x - back);
    hi = s;
}
void HardSplitLosses::PairSum::add(const PairSum& p) {
    add(p.hi);
    lo += p.lo;
}
void HardSplitLosses::PairSum::subtract(const PairSum& p) {
    add(-p.hi);
    lo -= p.lo;
}

void HardSplitLosses::RankNode::add(const RankNode& n, bool moments) {
    w.add(n.w);
    a.add(n.a);
    if (moments) q.add(n.q);
}

// Sums over value ranks of the left side's kept weights w, first moments a and second moments q (as the
// owner defines them); the right side's are the node's full sums less the left's. Bounds ask only for the
// sums below a few ranks per side (the quantile rank; Huber's two region edges), which move little from one
// threshold to the next, so each such rank walks there carrying the side's sums below it.
class HardSplitLosses::RankSums {
public:
    explicit RankSums(const HardSplitLosses& node)
        : node_(node), moments_(!node.rank_q_.empty()), walks_(moments_ ? 4 : 3),
          in_left_(node.rank_y_.size(), 0), run_left_(moments_ ? node.run_full_.size() : 0) {}

    std::size_t ranks() const noexcept { return in_left_.size(); }
    std::size_t members(bool right) const noexcept { return right ? ranks() - left_members_ : left_members_; }

    void move_left(std::size_t rank) {
        in_left_[rank] = 1;
        ++left_members_;
        const RankNode n = of(rank);
        left_total_.add(n, moments_);
        if (moments_) run_left_[node_.run_of_[rank]].add(n, true);
        for (std::size_t k = 0; k < walks_; ++k)
            if (rank < walk_[k].rank) {
                if (k < 2) {
                    walk_[k].sums.add(n, moments_);
                } else {
                    walk_[k].sums.w.subtract(n.w);
                    walk_[k].sums.a.subtract(n.a);
                    walk_[k].sums.q.subtract(n.q);
                }
            }
    }

    struct Sums {
        double w = 0.0, a = 0.0, q = 0.0;
    };
    Sums total(bool right) const {
        RankNode t = left_total_;
        if (right) {
            t = node_.full_total_;
            t.w.subtract(left_total_.w);
            t.a.subtract(left_total_.a);
            t.q.subtract(left_total_.q);
        }
        return {t.w.value(), t.a.value(), t.q.value()};
    }

    struct Reach {
        std::size_t rank;
        double w_below, a_below; // sums over the side's ranks below `rank`
        double w_upto, a_upto;   // ... up to and including it
    };
    // The rank whose prefix weight first reaches `level` x the side's weight (up to rounding; the last rank
    // when rounding runs past it): the walk moves up while the prefix through its rank falls short, down
    // while the prefix below it already reaches.
    Reach reach(double level, bool right) {
        const double target = level * total(right).w;
        Walk& walk = walk_[right ? 2 : 0];
        const auto upto = [&](const PairSum& below, const std::vector<double>& values) {
            PairSum sum = below;
            if (member(walk.rank, right)) sum.add(values[walk.rank]);
            return sum;
        };
        for (;;) {
            if (walk.rank + 1 >= ranks()) break;
            const PairSum w = upto(walk.sums.w, node_.rank_w_);
            if (!(w.value() < target)) break;
            walk.sums.a = upto(walk.sums.a, node_.rank_a_);
            walk.sums.w = w;
            ++walk.rank;
        }
        while (walk.rank > 0 && walk.sums.w.value() >= target)
            step_down(walk, right);
        return {walk.rank, walk.sums.w.value(), walk.sums.a.value(), upto(walk.sums.w, node_.rank_w_).value(),
                upto(walk.sums.a, node_.rank_a_).value()};
    }

    // The side's sums over the ranks whose centred target is below `bound` (or at most it, when inclusive).
    Sums below_value(double bound, bool inclusive, bool right) {
        Walk& walk = walk_[(right ? 2 : 0) + (inclusive ? 1 : 0)];
        const auto before = [&](std::size_t r) {
            const double y = node_.rank_centered_[r];
            return inclusive ? y <= bound : y < bound;
        };
        // Equal targets fall on the same side of any bound: the walk steps over whole runs of them.
        while (walk.rank < ranks() && before(walk.rank)) {
            const std::size_t run = node_.run_of_[walk.rank];
            walk.sums.add(run_sums(run, right), true);
            walk.rank = node_.run_start_[run + 1];
        }
        while (walk.rank > 0 && !before(walk.rank - 1)) {
            const std::size_t run = node_.run_of_[walk.rank - 1];
            const RankNode n = run_sums(run, right);
            walk.sums.w.subtract(n.w);
            walk.sums.a.subtract(n.a);
            walk.sums.q.subtract(n.q);
            walk.rank = node_.run_start_[run];
        }
        return {walk.sums.w.value(), walk.sums.a.value(), walk.sums.q.value()};
    }

private:
    struct Walk {
        std::size_t rank = 0;
        RankNode sums; // the side's sums below `rank`
    };
    bool member(std::size_t rank, bool right) const { return (in_left_[rank] != 0) != right; }
    RankNode run_sums(std::size_t run, bool right) const {
        if (!right) return run_left_[run];
        RankNode n = node_.run_full_[run];
        n.w.subtract(run_left_[run].w);
        n.a.subtract(run_left_[run].a);
        n.q.subtract(run_left_[run].q);
        return n;
    }
    RankNode of(std::size_t rank) const {
        RankNode n;
        n.w.hi = node_.rank_w_[rank];
        n.a.hi = node_.rank_a_[rank];
        if (moments_) n.q.hi = node_.rank_q_[rank];
        return n;
    }
    void step_down(Walk& walk, bool right) const {
        --walk.rank;
        if (!member(walk.rank, right)) return;
        const RankNode n = of(walk.rank);
        walk.sums.w.subtract(n.w);
        walk.sums.a.subtract(n.a);
        walk.sums.q.subtract(n.q);
    }

    const HardSplitLosses& node_;
    bool moments_;
    std::size_t walks_; // the walks in use: 0 and 2 for the quantile losses, all four for Huber
    std::vector<std::uint8_t> in_left_;
    std::size_t left_members_ = 0;
    RankNode left_total_;
    std::vector<RankNode> run_left_; // Huber: the left side's sums over each run of equal targets
    Walk walk_[4]; // left then right: the quantile rank or Huber's lower edge, then Huber's upper edge
};

HardSplitLosses::HardSplitLosses(const LossConfig& loss, double constant_lambda_l2,
                                 std::span<const double> targets, std::span<const double> weights,
                                 std::span<const std::size_t> rows)
    : loss_(loss), lambda_(std::max(constant_lambda_l2, 0.0)), y_(rows.size()), w_(rows.size()) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        y_[i] = targets[rows[i]];
        w_[i] = weights[rows[i]];
    }
    const LossKind kind = loss_kind(loss);
    const bool huber = kind == LossKind::Huber;
    if (kind != LossKind::L1 && kind != LossKind::Quantile && !huber) return;
    std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::isfinite(y_[i]) && std::isfinite(w_[i]) && w_[i] > 0.0)
            keyed.emplace_back(total_order_key(y_[i]), static_cast<std::uint32_t>(i));
    checked_sort_distinct(keyed); // positions are distinct: this is the stable value order
    by_target_.reserve(keyed.size());
    for (const auto& [key, i] : keyed)
        by_target_.push_back(i);

    if (!huber) tabulate_counts();
    bounded_ = std::all_of(w_.begin(), w_.end(), [](double w) { return std::isfinite(w) && w >= 0.0; }) &&
               std::all_of(y_.begin(), y_.end(), [](double y) { return std::isfinite(y); });
    if (!bounded_) return;
    rank_of_.assign(y_.size(), kNoRank);
    rank_y_.reserve(by_target_.size());
    rank_w_.reserve(by_target_.size());
    for (const std::uint32_t p : by_target_) {
        rank_of_[p] = static_cast<std::uint32_t>(rank_y_.size());
        rank_y_.push_back(y_[p]);
        rank_w_.push_back(w_[p]);
        weight_total_ += w_[p];
        magnitude_total_ += w_[p] * std::fabs(y_[p]);
    }
    if (!rank_y_.empty()) target_range_ = rank_y_.back() - rank_y_.front();
    bounded_ =
        std::isfinite(weight_total_) && std::isfinite(magnitude_total_) && std::isfinite(target_range_);
    // First moments: w y for the quantile losses; w y' and w y'^2 around a central target for Huber, whose
    // quadratic part would otherwise lose its digits to cancellation.
    rank_a_.resize(rank_y_.size());
    if (huber && !rank_y_.empty()) {
        center_ = rank_y_[rank_y_.size() / 2];
        rank_q_.resize(rank_y_.size());
        rank_centered_.resize(rank_y_.size());
        for (std::size_t r = 0; r < rank_y_.size(); ++r) {
            const double d = rank_y_[r] - center_;
            rank_centered_[r] = d;
            rank_a_[r] = rank_w_[r] * d;
            rank_q_[r] = rank_w_[r] * d * d;
            spread_ = std::fmax(spread_, std::fabs(d));
            if (r == 0 || !(rank_centered_[r - 1] == d)) {
                run_start_.push_back(r);
                run_full_.emplace_back();
            }
            run_of_.push_back(static_cast<std::uint32_t>(run_start_.size() - 1));
            RankNode n;
            n.w.add(rank_w_[r]);
            n.a.add(rank_a_[r]);
            n.q.add(rank_q_[r]);
            run_full_.back().add(n, true);
        }
        run_start_.push_back(rank_y_.size());
        bounded_ = bounded_ && std::isfinite(spread_ * spread_) &&
                   std::isfinite(std::get<HuberLossConfig>(loss_).delta) && std::isfinite(center_);
    } else {
        for (std::size_t r = 0; r < rank_y_.size(); ++r)
            rank_a_[r] = rank_w_[r] * rank_y_[r];
    }
    // The full sums over every kept rank, once per node: each feature's right side is these less its left.
    const bool moments = !rank_q_.empty();
    for (std::size_t r = 0; r < rank_y_.size(); ++r) {
        RankNode n;
        n.w.add(rank_w_[r]);
        n.a.add(rank_a_[r]);
        if (moments) n.q.add(rank_q_[r]);
        full_total_.add(n, moments);
    }
}

HardSplitLosses::Sides HardSplitLosses::evaluate(std::span<const std::uint8_t> left) const {
    switch (loss_kind(loss_)) {
    case LossKind::L1:
        return quantile_sides(left, 0.5, true);
    case LossKind::Quantile:
        return quantile_sides(left, std::get<QuantileLossConfig>(loss_).alpha, false);
    default:
        return mean_sides(left);
    }
}

HardSplitLosses::Sides HardSplitLosses::quantile_sides(std::span<const std::uint8_t> left, double alpha,
                                                       bool absolute) const {
    // Kept weights summed in value order, then the first kept row whose running weight reaches the target.
    double total_l = 0.0, total_r = 0.0;
    std::size_t kept_l = 0;
    for (const std::uint32_t p : by_target_) {
        const bool l = left[p] != 0;
        total_l += pick(l, w_[p]);
        total_r += pick(!l, w_[p]);
        kept_l += l;
    }
    const std::size_t kept_r = by_target_.size() - kept_l;
    const double q = std::fmin(1.0, std::fmax(alpha, 0.0));
    const double target_l = q * total_l, target_r = q * total_r;
    Sides s;
    bool found_l = kept_l == 0, found_r = kept_r == 0; // nothing kept: the value is 0
    double run_l = 0.0, run_r = 0.0;
    for (std::size_t k = 0; k < by_target_.size() && !(found_l && found_r); ++k) {
        const std::uint32_t p = by_target_[k];
        if (left[p] != 0) {
            if (found_l) continue;
            run_l += w_[p];
            if (run_l >= target_l) {
                s.left_value = y_[p];
                found_l = true;
            }
        } else {
            if (found_r) continue;
            run_r += w_[p];
            if (run_r >= target_r) {
                s.right_value = y_[p];
                found_r = true;
            }
        }
    }
    // A target no running sum reaches (NaN) gives the side's last row in row order.
    const auto last_of = [&](bool side) {
        for (std::size_t i = y_.size(); i-- > 0;)
            if ((left[i] != 0) == side) return y_[i];
        return 0.0;
    };
    if (!found_l) s.left_value = last_of(true);
    if (!found_r) s.right_value = last_of(false);
    const double cl = s.left_value, cr = s.right_value;
    double loss_l = 0.0, loss_r = 0.0;
    if (absolute) {
        for (std::size_t i = 0; i < y_.size(); ++i) {
            const bool l = left[i] != 0;
            loss_l += pick(l, w_[i] * std::fabs(y_[i] - cl));
            loss_r += pick(!l, w_[i] * std::fabs(y_[i] - cr));
        }
    } else {
        const double below = alpha - 1.0;
        const auto pinball = [&](double w, double d) { return d >= 0.0 ? w * d * alpha : w * d * below; };
        for (std::size_t i = 0; i < y_.size(); ++i) {
            const bool l = left[i] != 0;
            loss_l += pick(l, pinball(w_[i], y_[i] - cl));
            loss_r += pick(!l, pinball(w_[i], y_[i] - cr));
        }
    }
    s.left_loss = loss_l;
    s.right_loss = loss_r;
    return s;
}

HardSplitLosses::Sides HardSplitLosses::evaluate(const Routed& routed) const {
    const auto [lv, ll] = routed_side(routed.on_left, routed.left_weight);
    const auto [rv, rl] = routed_side(routed.on_right, routed.right_weight);
    return {ll, rl, lv, rv};
}

// The plain computation over one side's rows in row order, with the side's own weights: only the value order
// of the kept targets is reused (a side's kept rows are among the node's, whose weights are positive).
std::pair<double, double> HardSplitLosses::routed_side(std::span<const std::uint8_t> on,
                                                       std::span<const double> weight) const {
    const std::size_t n = y_.size();
    const LossKind kind = loss_kind(loss_);
    double value = 0.0, loss = 0.0;
    if (kind == LossKind::L1 || kind == LossKind::Quantile) {
        const double alpha = kind == LossKind::L1 ? 0.5 : std::get<QuantileLossConfig>(loss_).alpha;
        const auto kept = [&](std::uint32_t p) {
            return on[p] != 0 && std::isfinite(weight[p]) &&
                   weight[p] > 0.0; // targets of by_target_ are finite
        };
        double total = 0.0;
        bool any = false;
        for (const std::uint32_t p : by_target_)
            if (kept(p)) {
                total += weight[p];
                any = true;
            }
        bool found = !any; // nothing kept: the value is 0
        const double target = std::fmin(1.0, std::fmax(alpha, 0.0)) * total;
        double running = 0.0;
        for (std::size_t k = 0; k < by_target_.size() && !found; ++k)
            if (kept(by_target_[k])) {
                running += weight[by_target_[k]];
                if (running >= target) {
                    value = y_[by_target_[k]];
                    found = true;
                }
            }
        if (!found)
            for (std::size_t i = n; i-- > 0;)
                if (on[i] != 0) {
                    value = y_[i];
                    break;
                }
        const double below = alpha - 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (on[i] == 0) continue;
            const double d = y_[i] - value;
            loss += kind == LossKind::L1 ? weight[i] * std::fabs(d)
                    : d >= 0.0           ? weight[i] * d * alpha
                                         : weight[i] * d * below;
        }
        return {value, loss};
    }
    double s = 0.0, w = 0.0;
    std::size_t rows = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (on[i] != 0) {
            s += weight[i] * y_[i];
            w += weight[i];
            ++rows;
        }
    value = w > 0.0 ? s / (lambda_ + w) : 0.0;
    if (kind == LossKind::Huber) {
        const double delta = std::get<HuberLossConfig>(loss_).delta;
        for (std::size_t i = 0; i < n; ++i)
            if (on[i] != 0) loss += weight[i] * huber(y_[i] - value, delta);
        return {value, loss};
    }
    if (rows == 0 || w <= 0.0) return {value, 0.0};
    const double mean = s / w;
    for (std::size_t i = 0; i < n; ++i)
        if (on[i] != 0) {
            const double d = y_[i] - mean;
            loss += weight[i] * d * d;
        }
    return {value, loss};
}

HardSplitLosses::Sides HardSplitLosses::mean_sides(std::span<const std::uint8_t> left) const {
    double s_l = 0.0, w_l = 0.0, s_r = 0.0, w_r = 0.0;
    std::size_t n_l = 0;
    for (std::size_t i = 0; i < y_.size(); ++i) {
        const bool l = left[i] != 0;
        const double wy = w_[i] * y_[i];
        s_l += pick(l, wy);
        w_l += pick(l, w_[i]);
        s_r += pick(!l, wy);
        w_r += pick(!l, w_[i]);
        n_l += l;
    }
    const std::size_t n_r = y_.size() - n_l;
    Sides s;
    s.left_value = w_l > 0.0 ? s_l / (lambda_ + w_l) : 0.0;
    s.right_value = w_r > 0.0 ? s_r / (lambda_ + w_r) : 0.0;
    double loss_l = 0.0, loss_r = 0.0;
    if (loss_kind(loss_) == LossKind::Huber) {
        // The Huber loss is taken at the penalised mean, the side's leaf value.
        const double delta = std::get<HuberLossConfig>(loss_).delta;
        const double vl = s.left_value, vr = s.right_value;
        for (std::size_t i = 0; i < y_.size(); ++i) {
            const bool l = left[i] != 0;
            loss_l += pick(l, w_[i] * huber(y_[i] - vl, delta));
            loss_r += pick(!l, w_[i] * huber(y_[i] - vr, delta));
        }
    } else {
        // Squared error around the plain weighted mean (no penalty); 0 without rows or positive weight.
        const bool has_l = n_l > 0 && !(w_l <= 0.0), has_r = n_r > 0 && !(w_r <= 0.0);
        const double ml = s_l / w_l, mr = s_r / w_r;
        for (std::size_t i = 0; i < y_.size(); ++i) {
            const bool l = left[i] != 0;
            const double dl = y_[i] - ml, dr = y_[i] - mr;
            loss_l += pick(l, w_[i] * dl * dl);
            loss_r += pick(!l, w_[i] * dr * dr);
        }
        if (!has_l) loss_l = 0.0;
        if (!has_r) loss_r = 0.0;
    }
    s.left_loss = loss_l;
    s.right_loss = loss_r;
    return s;
}

// Bounds on a side's loss as the evaluated path computes it, from the side's rank sums. With c = the value at
// the rank where the prefix weight reaches the quantile level, E(c) = hi * sum_{above} w (y - c) +
// lo * sum_{below} w (c - y) is formed from the sums; E(c) is within `misplaced` of both the minimum of E and
// E at the exact quantile (the slope of E between them is at most the prefix weight error), and the computed
// loss is within a relative (1 +- (n + 8) u) of E at the exact quantile (non-negative terms, each a few
// roundings). The slacks are generous multiples of the worst-case rounding of every sum involved.
HardSplitLosses::Bounds HardSplitLosses::side_bounds(RankSums& sums, bool right, std::size_t rows) const {
    const std::size_t ranks = rank_y_.size();
    if (ranks == 0) return {};
    if (loss_kind(loss_) == LossKind::Huber) return huber_side_bounds(sums, right, rows);
    const bool absolute = loss_kind(loss_) == LossKind::L1;
    const double alpha = absolute ? 0.5 : std::get<QuantileLossConfig>(loss_).alpha;
    const double level = std::fmin(1.0, std::fmax(alpha, 0.0));
    const double hi = absolute ? 1.0 : alpha, lo = absolute ? 1.0 : 1.0 - alpha;
    const auto at = sums.reach(level, right);
    const auto all = sums.total(right);
    const double c = rank_y_[at.rank];
    const double e =
        hi * ((all.a - at.a_upto) - c * (all.w - at.w_upto)) + lo * (c * at.w_below - at.a_below);
    // The pair sums are exact up to a few roundings of the node's magnitudes, so this rank is off the minimum
    // of E only by a few u of the weight (mine); the exact quantile's own running sums over the side's m rows
    // are off by up to m u of it (theirs), which bounds how far E at it can sit above the minimum.
    const double grow = static_cast<double>(rows + 64) * kUnit;
    const double rounding = 128.0 * kUnit * (magnitude_total_ + std::fabs(c) * weight_total_);
    const double mine = 320.0 * kUnit * weight_total_ * target_range_;
    const double theirs = 16.0 * grow * weight_total_ * target_range_;
    const double tiny = static_cast<double>(rows) * 0x1p-1000; // products that underflow
    return {std::fmax(0.0, (e - rounding - mine) * (1.0 - 4.0 * grow) - tiny),
            (e + rounding + mine + theirs) * (1.0 + 4.0 * grow) + tiny};
}

// Bounds on a side's Huber loss at its penalised mean v. With c = v from the side's sums, F(c) = sum w h(y -
// c) splits by target rank into the two linear tails and the quadratic middle, each formed from the sums
// around the central target. F has slope at most delta x the side's weight, so F(v) is within delta W |v - c|
// of F(c); the computed loss is within a relative (1 +- (n + 8) u) of F(v), since every term is a
// non-negative product of a few roundings and h(t d) lies between h(d) and t^2 h(d) for t >= 1. Slacks are
// generous multiples of the worst-case rounding of every sum involved.
HardSplitLosses::Bounds HardSplitLosses::huber_side_bounds(RankSums& sums, bool right,
                                                           std::size_t rows) const {
    if (sums.members(right) == 0) return {}; // no positive weight: value 0 and every term 0
    const double delta = std::get<HuberLossConfig>(loss_).delta;
    const auto all = sums.total(right);
    const double w = std::fmax(all.w, 0.0);
    const double v = (all.a + center_ * all.w) / (lambda_ + all.w);
    const double c = v - center_;
    const auto low = sums.below_value(c - delta, false, right);
    const auto mid = sums.below_value(c + delta, true, right);
    const double lower_tail = delta * ((c * low.w - low.a) - 0.5 * delta * low.w);
    const double upper_tail = delta * ((all.a - mid.a) - c * (all.w - mid.w) - 0.5 * delta * (all.w - mid.w));
    const double middle = 0.5 * ((mid.q - low.q) - 2.0 * c * (mid.a - low.a) + c * c * (mid.w - low.w));
    const double f = lower_tail + middle + upper_tail;
    const double grow = static_cast<double>(rows + 64) * kUnit;
    const double reach = spread_ + std::fabs(c);
    const double value_error = 32.0 * grow * (reach + 2.0 * std::fabs(center_) + std::fabs(v));
    const double slack = delta * w * value_error + 32.0 * grow * w *
                                                       (reach * reach + delta * (reach + delta) +
                                                        (std::fabs(c) + delta) * (std::fabs(c) + delta));
    const double tiny = static_cast<double>(rows) * 0x1p-1000;
    return {std::fmax(0.0, (f - slack) * (1.0 - 4.0 * grow) - tiny), (f + slack) * (1.0 + 4.0 * grow) + tiny};
}

void HardSplitLosses::tabulate_counts() {
    const std::size_t n = y_.size();
    if (n == 0 || by_target_.size() != n) return; // some row not kept: weights differ or are not positive
    const double w = w_[0];
    const auto same = [](double a, double b) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    if (!std::all_of(w_.begin(), w_.end(), [&](double v) { return same(v, w); })) return;
    low_ = y_[by_target_.front()];
    high_ = y_[by_target_.back()];
    is_high_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!same(y_[i], low_) && !same(y_[i], high_)) return;
        is_high_[i] = !same(y_[i], low_);
    }
    const bool absolute = loss_kind(loss_) == LossKind::L1;
    const double alpha = absolute ? 0.5 : std::get<QuantileLossConfig>(loss_).alpha, below = alpha - 1.0;
    // The terms exactly as the row-order loss forms them; rows at the side's value add +0.0, which changes no
    // sum.
    const auto term = [&](double y, double c) {
        const double d = y - c;
        return absolute ? w * std::fabs(d) : d >= 0.0 ? w * d * alpha : w * d * below;
    };
    const double high_at_low = term(high_, low_), low_at_high = term(low_, high_);
    running_.assign(n + 1, 0.0);
    high_terms_.assign(n + 1, 0.0);
    low_terms_.assign(n + 1, 0.0);
    for (std::size_t k = 1; k <= n; ++k) {
        running_[k] = running_[k - 1] + w;
        high_terms_[k] = high_terms_[k - 1] + high_at_low;
        low_terms_[k] = low_terms_[k - 1] + low_at_high;
    }
    counted_ = std::isfinite(running_[n]) && std::isfinite(high_terms_[n]) && std::isfinite(low_terms_[n]);
}

HardSplitLosses::CountedSide HardSplitLosses::counted_side(std::size_t low, std::size_t high) const {
    const std::size_t n = low + high;
    if (n == 0) return {};
    const bool absolute = loss_kind(loss_) == LossKind::L1;
    const double alpha = absolute ? 0.5 : std::get<QuantileLossConfig>(loss_).alpha;
    const double target = std::fmin(1.0, std::fmax(alpha, 0.0)) * running_[n];
    // The walk over the sorted side (lows first) stops at the first running sum reaching the target.
    const auto first =
        std::lower_bound(running_.begin() + 1, running_.begin() + static_cast<std::ptrdiff_t>(n) + 1, target,
                         [](double run, double t) { return !(run >= t); });
    // The total is finite, so target <= total = running_[n] is always reached.
    const std::size_t k = std::min(static_cast<std::size_t>(first - running_.begin()), n);
    if (k <= low) return {low_, high_terms_[high]};
    return {high_, low_terms_[low]};
}

std::optional<HardSplitLosses::Winner>
HardSplitLosses::counted_thresholds(std::span<const double> values, std::span<const std::uint32_t> positions,
                                    std::span<const double> thresholds, double parent_loss,
                                    std::uint64_t min_samples_leaf, std::int8_t monotone) const {
    const std::size_t n = size();
    std::size_t total_high = 0;
    for (const std::uint8_t h : is_high_)
        total_high += h;
    std::size_t moved_high = 0;
    std::optional<Winner> best;
    sweep_thresholds(
        values, positions, thresholds, n, min_samples_leaf,
        [&](std::uint32_t p) { moved_high += is_high_[p]; },
        [&](std::size_t t, std::size_t moved) {
            const CountedSide l = counted_side(moved - moved_high, moved_high);
            const CountedSide r =
                counted_side(n - moved - (total_high - moved_high), total_high - moved_high);
            if (monotone == 0 || monotone_allows(monotone, l.value, r.value))
                offer_threshold(best, t, parent_loss - l.loss - r.loss);
            return true;
        });
    return best;
}

std::optional<HardSplitLosses::Winner>
HardSplitLosses::scored_thresholds(std::span<const double> values, std::span<const std::uint32_t> positions,
                                   std::span<const double> thresholds, double parent_loss,
                                   std::uint64_t min_samples_leaf, std::int8_t monotone,
                                   std::span<const double> upper) const {
    const std::size_t n = size();
    std::vector<std::uint8_t> left(n, 0);
    std::optional<Winner> best;
    InterruptBudget budget; // a scored threshold passes over every node row
    sweep_thresholds(
        values, positions, thresholds, n, min_samples_leaf, [&](std::uint32_t p) { left[p] = 1; },
        [&](std::size_t t, std::size_t) {
            // A NaN upper bound marks a threshold that cannot change the outcome; one whose upper bound does
            // not beat the best so far would not replace it.
            if (!upper.empty() &&
                (std::isnan(upper[t]) || (best && !(upper[t] > best->gain + kGainTolerance))))
                return true;
            budget.spend(n);
            const auto sides = evaluate(left);
            if (monotone == 0 || monotone_allows(monotone, sides.left_value, sides.right_value))
                offer_threshold(best, t, parent_loss - sides.left_loss - sides.right_loss);
            return true;
        });
    return best;
}

std::optional<HardSplitLosses::Winner>
HardSplitLosses::best_threshold_unbounded(std::span<const double> values,
                                          std::span<const std::uint32_t> positions,
                                          std::span<const double> thresholds, double parent_loss,
                                          std::uint64_t min_samples_leaf, std::int8_t monotone) const {
    return scored_thresholds(values, positions, thresholds, parent_loss, min_samples_leaf, monotone, {});
}

// Without a monotone check every valid threshold is a plain offer of its gain. Bounds first, for all of them
// from running rank sums: L = the largest lower bound is reached by some threshold, so the sequence ends on
// a gain of at least L - tolerance. Going down from L by upper bound, thresholds join the contenders while
// their upper bound reaches within the gap of the lowest contender lower bound T; the rest have gains below
// T - gap. The first contender in sequence order replaces whatever came before it (all below T - gap), and
// nothing below T - gap replaces a contender afterwards, so scoring the contenders alone gives the same
// winner.
HardSplitLosses::ThresholdBounds
HardSplitLosses::bound_thresholds(std::span<const double> values, std::span<const std::uint32_t> positions,
                                  std::span<const double> thresholds, double parent_loss,
                                  std::uint64_t min_samples_leaf, std::int8_t monotone) const {
    ThresholdBounds bounds;
    if (counted_) {
        bounds.counted =
            counted_thresholds(values, positions, thresholds, parent_loss, min_samples_leaf, monotone);
        bounds.highest = bounds.counted ? bounds.counted->gain : -std::numeric_limits<double>::infinity();
        bounds.assured = bounds.highest;
        if (std::isnan(bounds.highest))
            bounds = ThresholdBounds{}; // nothing known
        else
            bounds.usable = true;
        return bounds;
    }
    if (!bounded_ || monotone != 0 || thresholds.size() < 2) return bounds;
    const std::size_t n = size();
    RankSums sums(*this);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bounds.lower.assign(thresholds.size(), nan);
    bounds.upper.assign(thresholds.size(), nan);
    bounds.highest = -std::numeric_limits<double>::infinity();
    bool finite = true;
    sweep_thresholds(
        values, positions, thresholds, n, min_samples_leaf,
        [&](std::uint32_t p) {
            if (rank_of_[p] != kNoRank) sums.move_left(rank_of_[p]);
        },
        [&](std::size_t t, std::size_t moved) {
            const Bounds l = side_bounds(sums, false, moved), r = side_bounds(sums, true, n - moved);
            const double lower = (parent_loss - l.upper) - r.upper, upper = (parent_loss - l.lower) - r.lower;
            finite = std::isfinite(lower) && std::isfinite(upper);
            bounds.lower[t] = lower;
            bounds.upper[t] = upper;
            bounds.highest = std::fmax(bounds.highest, upper);
            bounds.assured = std::fmax(bounds.assured, lower);
            return finite;
        });
    if (!finite) return ThresholdBounds{};
    // The offer sequence ends on a gain g with every offered gain at most g + tolerance (after rounding).
    if (std::isfinite(bounds.assured)) bounds.assured -= bound_gap(bounds.assured);
    bounds.usable = true;
    return bounds;
}

std::optional<HardSplitLosses::Winner>
HardSplitLosses::best_threshold(std::span<const double> values, std::span<const std::uint32_t> positions,
                                std::span<const double> thresholds, double parent_loss,
                                std::uint64_t min_samples_leaf, std::int8_t monotone,
                                ThresholdBounds bounds) const {
    if (counted_)
        return bounds.usable ? bounds.counted
                             : counted_thresholds(values, positions, thresholds, parent_loss,
                                                  min_samples_leaf, monotone);
    if (!bounds.usable)
        return best_threshold_unbounded(values, positions, thresholds, parent_loss, min_samples_leaf,
                                        monotone);
    const auto& lower = bounds.lower;
    auto& upper = bounds.upper;
    std::vector<std::size_t> valid;
    for (std::size_t t = 0; t < upper.size(); ++t)
        if (!std::isnan(upper[t])) valid.push_back(t);
    if (valid.empty()) return std::nullopt;
    double floor = lower[valid[0]];
    for (const std::size_t t : valid)
        floor = std::fmax(floor, lower[t]);
    // Lower the floor to every contender's lower bound until no further threshold joins: a few passes
    // settle it as a rule; a long chain of joins is walked in upper bound order instead.
    bool settled = false;
    for (int pass = 0; pass < 4 && !settled; ++pass) {
        double lowest = floor;
        for (const std::size_t t : valid)
            if (upper[t] >= floor - bound_gap(floor)) lowest = std::fmin(lowest, lower[t]);
        settled = !(lowest < floor);
        floor = lowest;
    }
    if (!settled) {
        // Equal upper bounds join the floor in either order.
        checked_stable_sort(valid, [&](std::size_t a, std::size_t b) { return upper[a] > upper[b]; });
        for (std::size_t i = 0; i < valid.size() && upper[valid[i]] >= floor - bound_gap(floor); ++i)
            floor = std::fmin(floor, lower[valid[i]]);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const std::size_t t : valid)
        if (!(upper[t] >= floor - bound_gap(floor))) upper[t] = nan;
    return scored_thresholds(values, positions, thresholds, parent_loss, min_samples_leaf, monotone, upper);
}

std::optional<HardSplitLosses::Winner>
HardSplitLosses::best_threshold(std::span<const double> values, std::span<const std::uint32_t> positions,
                                std::span<const double> thresholds, double parent_loss,
                                std::uint64_t min_samples_leaf, std::int8_t monotone) const {
    return best_threshold(
        values, positions, thresholds, parent_loss, min_samples_leaf, monotone,
        bound_thresholds(values, positions, thresholds, parent_loss, min_samples_leaf, monotone));
}

bool clearly_below(double upper, double level) {
    return upper < level - bound_gap(level);
}

} // namespace zandrel::core
