/*
 * Implements shared objective checks and numerics, and the binary and multiclass log-loss
 * objectives. Each objective method validates targets, raw predictions and weights before
 * computing, and the first broken rule throws CoreError (invalid input). gradients returns a
 * (gradient, hessian) pair per row, or per row and class in row-major order for multiclass.
 * negative_gradients and leaf_value build on those pairs, and leaf_value turns summed pairs into
 * Newton steps. transform maps raw scores to probabilities through apply_output_transform, using
 * sigmoid for binary and a per-row softmax for multiclass.
 */
#include "core/booster/objective/objective.h"

#include "base/interrupt.h"
#include "core/booster/predict/predict_rows.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace zandrel::core {
namespace {

// Rows per task of the per-row gradient and loss loops; each row is computed by one task.
constexpr std::size_t kObjectiveRowGrain = 16384;

// What a class's share of a row's softmax costs, in the budget's units.
constexpr std::uint64_t kSoftmaxWork = 8;

// The start clamp keeps log(p / (1 - p)) finite when every target is 0 or 1. The tighter loss
// clamps keep log(p) and log(1 - p) finite.
constexpr double binary_clamp_low = 1e-12;
constexpr double binary_clamp_high = 0.999999999999;
constexpr double logloss_clamp_low = 1e-15;
constexpr double logloss_clamp_high = 0.999999999999999;

double weight_at(const OptionalWeights& weights, std::size_t i) {
    // Missing weights mean a weight of 1 for every row.
    return weights ? (*weights)[i] : 1.0;
}

void check_weights_if_given(const OptionalWeights& weights, std::size_t target_count) {
    if (weights) validate_objective_weights(*weights, target_count);
}

} // namespace

// ---- shared checks ----

void validate_objective_targets_finite(std::span<const double> targets) {
    // The first NaN or ±inf target throws.
    for_each_checked(targets, [](double y) {
        if (!std::isfinite(y)) raise_invalid_input("objective targets must be finite");
    });
}

void validate_binary_targets(std::span<const double> targets) {
    validate_objective_targets_finite(targets);
    for_each_checked(targets, [](double y) {
        // Each target must be within 1e-12 of 0 or 1. A target of 0.5 is rejected, and 1 + 1e-13
        // is accepted and used as it is.
        if (!(std::fabs(y) <= 1e-12 || std::fabs(y - 1.0) <= 1e-12))
            raise_invalid_input("binary_logloss targets must be 0 or 1");
    });
}

void validate_class_targets(std::span<const double> targets, std::uint64_t class_count) {
    validate_objective_targets_finite(targets);
    for_each_checked(targets, [&](double y) {
        // Rejects fractions and ids outside [0, class_count). With 3 classes, 2 passes while 3 and
        // 1.5 throw. NaN has already been rejected by the finite check.
        if (y != std::floor(y) || y < 0.0 || y >= static_cast<double>(class_count))
            raise_invalid_input("multiclass_logloss targets must be integer class ids in [0, " +
                                std::to_string(class_count) + ")");
    });
}

void validate_raw_predictions(std::span<const double> raw, std::size_t target_count,
                              std::uint64_t output_dimension) {
    // Computed without wrapping so a huge dimension cannot make a short list look right.
    const bool matches = output_dimension == 0 ? raw.empty()
                                               : raw.size() % output_dimension == 0 &&
                                                     raw.size() / output_dimension == target_count;
    // With 2 targets and dimension 3, only 6 values match. A dimension of 0 matches only an empty
    // list.
    if (!matches)
        raise_invalid_input("raw prediction length " + std::to_string(raw.size()) + " does not match " +
                            std::to_string(target_count) + " targets with output dimension " +
                            std::to_string(output_dimension));
    for_each_checked(raw, [](double r) {
        if (!std::isfinite(r)) raise_invalid_input("objective raw predictions must be finite");
    });
}

void validate_objective_weights(std::span<const double> weights, std::size_t target_count) {
    // Same rules and messages as the regression loss's weight check. Length is checked first.
    if (weights.size() != target_count)
        raise_invalid_input("objective weight length " + std::to_string(weights.size()) + " does not match " +
                            std::to_string(target_count) + " targets");
    for_each_checked(weights, [](double w) {
        if (!std::isfinite(w) || w < 0.0)
            raise_invalid_input("objective weights must be finite and non-negative");
    });
}

// ---- shared numerics ----

std::pair<double, double> newton_leaf_value(double gradient_sum, double hessian_sum, double l2) noexcept {
    const double denominator = hessian_sum + l2;
    // A non-positive denominator gives a leaf of 0 instead of a division. Otherwise g = -3, h = 2
    // and l2 = 1 give a leaf of 1 with denominator 3.
    if (denominator <= 0.0) return {0.0, denominator};
    return {-gradient_sum / denominator, denominator};
}

double sigmoid(double x) noexcept {
    // Each branch keeps exp's argument non-positive, so it cannot overflow.
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

void row_softmax(std::span<double> row) noexcept {
    double m = -std::numeric_limits<double>::infinity();
    // The maximum skips NaN. Subtracting it keeps every exponent at most 0, so exp cannot
    // overflow. {0, ln 3} becomes {1/3, 1}, which normalises to {0.25, 0.75}.
    for (double r : row)
        if (!std::isnan(r) && r > m) m = r;
    double sum = 0.0;
    for (double& r : row) {
        r = std::exp(r - m);
        sum += r;
    }
    const double inverse = 1.0 / sum;
    for (double& r : row)
        r *= inverse;
}

std::vector<double> apply_output_transform(std::uint8_t code, std::span<const double> raw,
                                           std::uint64_t output_count) {
    std::vector<double> out(raw.begin(), raw.end());
    // Identity returns an unchanged copy.
    if (code == static_cast<std::uint8_t>(OutputTransform::Identity)) return out;
    if (code == static_cast<std::uint8_t>(OutputTransform::Sigmoid)) {
        for_each_checked(out, [](double& v) { v = sigmoid(v); });
        return out;
    }
    // Any code other than Identity and Sigmoid is treated as softmax, which needs whole rows of at
    // least two outputs.
    if (output_count < 2 || raw.size() % output_count != 0)
        raise_invalid_input("softmax predictions must be a row-major matrix with at least two outputs");
    InterruptBudget budget;
    for (std::size_t start = 0; start < out.size(); start += output_count) {
        budget.spend(output_count);
        row_softmax(std::span<double>(out).subspan(start, output_count));
    }
    return out;
}

// ---- interface operations shared by every objective ----

double Objective::leaf_value(double gradient_sum, double hessian_sum, double l2) const noexcept {
    // Only the leaf value is kept, and the denominator is dropped.
    return newton_leaf_value(gradient_sum, hessian_sum, l2).first;
}

std::vector<double> Objective::negative_gradients(std::span<const double> targets,
                                                  std::span<const double> raw, OptionalWeights weights,
                                                  OptionalGroupSizes groups) const {
    // Validation happens inside gradients. Hessians are dropped, and the output length equals the
    // pair count, which is rows × classes for multiclass.
    const std::vector<GradientPair> pairs = gradients(targets, raw, weights, groups);
    std::vector<double> out(pairs.size());
    for_checked_slices(0, pairs.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            out[i] = -pairs[i].gradient;
    });
    return out;
}

std::unique_ptr<Objective> make_classification_objective(bool multiclass, std::uint64_t class_count) {
    // Binary ignores class_count.
    if (!multiclass) return std::make_unique<BinaryLogLossObjective>();
    if (class_count < 2) raise_invalid_input("multiclass_logloss requires at least two classes");
    return std::make_unique<MulticlassLogLossObjective>(class_count);
}

// ---- binary log loss ----

std::vector<double> BinaryLogLossObjective::initial_raw_predictions(std::span<const double> targets,
                                                                    OptionalWeights weights) const {
    validate_binary_targets(targets);
    check_weights_if_given(weights, targets.size());
    double weighted = 0.0, total = 0.0;
    for_checked_slices(0, targets.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double w = weight_at(weights, i);
            weighted += w * targets[i];
            total += w;
        }
    });
    // The weighted share of positives, or 0 when total weight is zero. After the clamp, 3
    // positives out of 4 unweighted give ln 3 ≈ 1.099, and zero weight gives about -27.6.
    double p = total > 0.0 ? weighted / total : 0.0;
    p = std::clamp(p, binary_clamp_low, binary_clamp_high);
    return {std::log(p / (1.0 - p))};
}

std::vector<GradientPair> BinaryLogLossObjective::gradients(std::span<const double> targets,
                                                            std::span<const double> raw,
                                                            OptionalWeights weights,
                                                            OptionalGroupSizes) const {
    validate_binary_targets(targets);
    validate_raw_predictions(raw, targets.size(), 1);
    check_weights_if_given(weights, targets.size());
    std::vector<GradientPair> out(targets.size());
    for_row_blocks(targets.size(), kObjectiveRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double w = weight_at(weights, i);
            const double p = sigmoid(raw[i]);
            // Gradient w(p - y) and hessian w·p(1 - p) of the log loss in raw score.
            out[i] = {w * (p - targets[i]), w * p * (1.0 - p)};
        }
    });
    return out;
}

std::vector<double> BinaryLogLossObjective::transform(std::span<const double> raw) const {
    return apply_output_transform(static_cast<std::uint8_t>(OutputTransform::Sigmoid), raw, 1);
}

ObjectiveMetric BinaryLogLossObjective::evaluate(std::span<const double> targets, std::span<const double> raw,
                                                 OptionalGroupSizes) const {
    validate_binary_targets(targets);
    validate_raw_predictions(raw, targets.size(), 1);
    // No rows gives a loss of 0 without a division.
    if (targets.empty()) return {"logloss", 0.0};
    // The per-row terms (the costly part) in parallel, their sum in row order as one loop would take it.
    std::vector<double> terms(targets.size());
    for_row_blocks(targets.size(), kObjectiveRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double p = std::clamp(sigmoid(raw[i]), logloss_clamp_low, logloss_clamp_high);
            terms[i] = targets[i] * std::log(p) + (1.0 - targets[i]) * std::log(1.0 - p);
        }
    });
    // Summed serially so the result does not depend on how rows were split into tasks.
    double sum = 0.0;
    for_each_checked(terms, [&](double t) { sum += t; });
    return {"logloss", -sum / static_cast<double>(targets.size())};
}

// ---- multiclass log loss ----

std::vector<double> MulticlassLogLossObjective::initial_raw_predictions(std::span<const double> targets,
                                                                        OptionalWeights weights) const {
    validate_class_targets(targets, class_count_);
    check_weights_if_given(weights, targets.size());
    std::vector<double> counts(class_count_, 0.0);
    double total = 0.0;
    for_checked_slices(0, targets.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const double w = weight_at(weights, i);
            // Targets were validated as integer ids below class_count, so the cast indexes within
            // counts.
            counts[static_cast<std::size_t>(targets[i])] += w;
            total += w;
        }
    });
    // No positive weight leaves all scores at 0, which softmax turns into equal class shares.
    if (!(total > 0.0)) return std::vector<double>(class_count_, 0.0);
    for (double& c : counts)
        c = std::log(std::max(c, 1e-12) / total);
    return counts;
}

std::vector<GradientPair> MulticlassLogLossObjective::gradients(std::span<const double> targets,
                                                                std::span<const double> raw,
                                                                OptionalWeights weights,
                                                                OptionalGroupSizes) const {
    validate_class_targets(targets, class_count_);
    validate_raw_predictions(raw, targets.size(), class_count_);
    check_weights_if_given(weights, targets.size());
    const std::size_t k_count = class_count_;
    // Output is sized to raw, which is rows × classes with each row's classes adjacent.
    std::vector<GradientPair> out(raw.size());
    std::vector<double> p(k_count);
    InterruptBudget budget; // a row's softmax takes an exponential a class
    for (std::size_t i = 0; i < targets.size(); ++i) {
        budget.spend(kSoftmaxWork * k_count);
        // One buffer is reused for every row, so the loop runs serially.
        std::copy_n(raw.begin() + i * k_count, k_count, p.begin());
        row_softmax(p);
        const double w = weight_at(weights, i);
        const auto label = static_cast<std::size_t>(targets[i]);
        for (std::size_t k = 0; k < k_count; ++k)
            out[i * k_count + k] = {w * (p[k] - (k == label ? 1.0 : 0.0)), w * p[k] * (1.0 - p[k])};
    }
    return out;
}

std::vector<double> MulticlassLogLossObjective::transform(std::span<const double> raw) const {
    return apply_output_transform(static_cast<std::uint8_t>(OutputTransform::Softmax), raw, class_count_);
}

ObjectiveMetric MulticlassLogLossObjective::evaluate(std::span<const double> targets,
                                                     std::span<const double> raw, OptionalGroupSizes) const {
    validate_class_targets(targets, class_count_);
    validate_raw_predictions(raw, targets.size(), class_count_);
    const std::size_t k_count = class_count_;
    std::vector<double> p(k_count);
    double sum = 0.0;
    InterruptBudget budget;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        budget.spend(kSoftmaxWork * k_count);
        std::copy_n(raw.begin() + i * k_count, k_count, p.begin());
        row_softmax(p);
        // Only the low end needs clamping, since a probability of 1 gives log 0.
        const double q = std::clamp(p[static_cast<std::size_t>(targets[i])], logloss_clamp_low, 1.0);
        sum += std::log(q);
    }
    // The max keeps an empty target list from dividing by zero, giving a zero loss.
    return {"logloss", -sum / static_cast<double>(std::max<std::size_t>(targets.size(), 1))};
}

} // namespace zandrel::core
