#include "core/tree/builder/hard_split_losses.h"

#include "core/tree/builder/constraints.h"
#include "core/tree/gain.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

} // namespace

HardSplitLosses::HardSplitLosses(const LossConfig& loss, double constant_lambda_l2,
                                 std::span<const double> targets, std::span<const double> weights,
                                 std::span<const std::size_t> rows)
    : loss_(loss), lambda_(std::max(constant_lambda_l2, 0.0)), y_(rows.size()), w_(rows.size()) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        y_[i] = targets[rows[i]];
        w_[i] = weights[rows[i]];
    }
    const LossKind kind = loss_kind(loss);
    if (kind != LossKind::L1 && kind != LossKind::Quantile) return;
    std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::isfinite(y_[i]) && std::isfinite(w_[i]) && w_[i] > 0.0)
            keyed.emplace_back(total_order_key(y_[i]), static_cast<std::uint32_t>(i));
    std::sort(keyed.begin(), keyed.end()); // positions are distinct: this is the stable value order
    by_target_.reserve(keyed.size());
    for (const auto& [key, i] : keyed)
        by_target_.push_back(i);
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

std::optional<HardAxisWinner> best_hard_axis_threshold(const HardSplitLosses& node, std::span<const double> values,
                                                       std::span<const std::uint32_t> positions,
                                                       std::span<const double> thresholds, double parent_loss,
                                                       std::uint64_t min_samples_leaf, std::int8_t monotone) {
    const std::size_t n = node.size();
    std::vector<std::uint8_t> left(n, 0);
    std::size_t moved = 0;
    std::optional<HardAxisWinner> best;
    for (std::size_t t = 0; t < thresholds.size(); ++t) {
        const double threshold = thresholds[t];
        while (moved < values.size() && values[moved] <= threshold)
            left[positions[moved++]] = 1;
        if (moved < min_samples_leaf || n - moved < min_samples_leaf) continue;
        const auto sides = node.evaluate(left);
        if (monotone != 0 && !monotone_allows(monotone, sides.left_value, sides.right_value)) continue;
        const double gain = parent_loss - sides.left_loss - sides.right_loss;
        if (!best || gain > best->gain + kGainTolerance) best = HardAxisWinner{t, gain};
    }
    return best;
}

} // namespace zandrel::core
