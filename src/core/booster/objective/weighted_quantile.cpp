/*
 * Computes weighted quantiles by sorting the usable value–weight pairs and walking their running
 * weight. On top of that it builds per-node pinball and absolute-deviation losses over a node's
 * row indices, and it separately derives Huber reweighting factors from a robust scale of
 * residuals. Leaf losses first gather their rows' values and weights into owned lists, so the
 * quantile and the loss sum see the same rows in the same order.
 */
#include "core/booster/objective/weighted_quantile.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/data/checked_loops.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace zandrel::core {
namespace {

// Key of the IEEE total order: -0.0 sorts before +0.0.
std::int64_t total_order_key(double x) {
    // Read as signed integers, negative doubles order backwards; XOR with INT64_MAX flips their
    // other 63 bits to reverse that. Example: -0.0 maps to -1 and +0.0 to 0.
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

struct Gathered {
    std::vector<double> values;
    std::vector<double> weights;
};

Gathered gather(std::span<const double> values, std::span<const double> weights,
                std::span<const std::size_t> rows) {
    Gathered g;
    g.values.reserve(rows.size());
    g.weights.reserve(rows.size());
    // Rows may repeat or come in any order; each index copies its value and weight in that order.
    for_each_checked(rows, [&](std::size_t r) {
        g.values.push_back(values[r]);
        g.weights.push_back(weights[r]);
    });
    return g;
}

} // namespace

double weighted_quantile(std::span<const double> values, std::span<const double> weights, double alpha) {
    if (values.empty()) return 0.0;
    // Extra entries in the longer list are ignored.
    const std::size_t n = std::min(values.size(), weights.size());
    std::vector<std::pair<double, double>> kept;
    kept.reserve(n);
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double w = weights[i];
            if (std::isfinite(values[i]) && std::isfinite(w) && w > 0.0) kept.emplace_back(values[i], w);
        }
    });
    if (kept.empty()) return 0.0;
    // The sort is stable, so pairs with equal values keep their input order.
    checked_stable_sort(kept, [](const auto& a, const auto& b) {
        return total_order_key(a.first) < total_order_key(b.first);
    });
    double total = 0.0;
    for_each_checked(kept, [&](const auto& p) { total += p.second; });
    // fmax/fmin ignore a NaN alpha, which then counts as 0.
    const double target = std::fmin(1.0, std::fmax(alpha, 0.0)) * total;
    // Example: values [3, 1, 2] with weights [1, 1, 2] and alpha 0.5 sort to (1,1), (2,2), (3,1);
    // the total of 4 gives target 2; the running weight is 1, then 3 ≥ 2, so 2 is returned. The
    // running sum adds the same weights in the same order as total, so alpha 1 reaches the target
    // exactly at the last pair.
    double running = 0.0;
    for (std::size_t at = 0; at < kept.size(); at += kCheckedSlice) {
        if (at > 0) check_interrupt();
        for (std::size_t k = at; k < std::min(kept.size(), at + kCheckedSlice); ++k) {
            running += kept[k].second;
            if (running >= target) return kept[k].first;
        }
    }
    // Reached only when no running sum meets the target, for example kept weights summing to
    // infinity with alpha 0, where 0 × ∞ is NaN.
    return values.back();
}

double quantile_leaf_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::size_t> rows, double alpha) {
    if (rows.empty()) return 0.0;
    const Gathered g = gather(values, weights, rows);
    const double c = weighted_quantile(g.values, g.weights, alpha);
    double loss = 0.0;
    for_checked_slices(0, g.values.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            // Pinball loss: a value above c costs w × d × alpha and one below costs w × d × (alpha
            // − 1). Example with alpha 0.9, c = 3 and weight 1: value 5 costs 1.8, and value 1
            // costs 0.2.
            const double d = g.values[k] - c;
            loss += d >= 0.0 ? g.weights[k] * d * alpha : g.weights[k] * d * (alpha - 1.0);
        }
    });
    return loss;
}

double absolute_leaf_loss(std::span<const double> values, std::span<const double> weights,
                          std::span<const std::size_t> rows) {
    if (rows.empty()) return 0.0;
    const Gathered g = gather(values, weights, rows);
    // The weighted median, by the same rule as a quantile at alpha 0.5.
    const double c = weighted_quantile(g.values, g.weights, 0.5);
    double loss = 0.0;
    for_checked_slices(0, g.values.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            loss += g.weights[k] * std::fabs(g.values[k] - c);
    });
    return loss;
}

std::vector<double> huber_irls_weights(std::span<const double> residuals, double delta) {
    std::vector<double> magnitudes;
    magnitudes.reserve(residuals.size());
    double sum_squares = 0.0;
    for_each_checked(residuals, [&](double r) {
        // Non-finite residuals are left out of the scale and get weight 1 below.
        if (!std::isfinite(r)) return;
        magnitudes.push_back(std::fabs(r));
        sum_squares += r * r;
    });
    double scale = 1.0;
    double median = 0.0;
    if (!magnitudes.empty()) {
        checked_sort_distinct(magnitudes); // equal magnitudes are the same value
        const std::size_t m = magnitudes.size();
        median = m % 2 == 1 ? magnitudes[m / 2] : (magnitudes[m / 2 - 1] + magnitudes[m / 2]) / 2.0;
    }
    // The scale is 1.4826 × the median magnitude. When that median is 0 it falls back to the root
    // mean square of the finite residuals, and it stays 1 when those are all zero or none is
    // finite; both computed scales are floored at 1e-12.
    if (median > 0.0) {
        scale = std::max(median * 1.4826, 1e-12);
    } else if (!magnitudes.empty() && sum_squares > 0.0) {
        scale = std::max(std::sqrt(sum_squares / static_cast<double>(magnitudes.size())), 1e-12);
    }
    // Example: residuals [1, −2, 3, 10] with delta 1.5 have median magnitude 2.5, scale 3.7065 and
    // cutoff 5.55975, so 10 gets weight 0.555975 and the others 1.
    const double cutoff = delta * scale;
    std::vector<double> out(residuals.size());
    for_checked_slices(0, residuals.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double a = std::fabs(residuals[i]);
            if (!std::isfinite(residuals[i]) || cutoff >= a) {
                out[i] = 1.0;
            } else {
                // The clamp keeps weights in [0, 1]. A negative delta gives 0 beyond the cutoff,
                // and a NaN delta gives every finite residual weight 0, because the comparison
                // above fails and fmax turns NaN into 0.
                out[i] = std::fmin(std::fmax(cutoff / a, 0.0), 1.0);
            }
        }
    });
    return out;
}

} // namespace zandrel::core
