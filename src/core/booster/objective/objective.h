// What the classifier and the ranker are boosted on: an objective turns targets and raw scores into starting
// scores, per-output gradient pairs, Newton leaf values, output transforms and a training metric. Objectives
// are immutable once built, so every operation may run on any thread at once. Failures throw CoreError
// (invalid input) before anything is computed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zandrel::core {

enum class ObjectiveTask : std::uint8_t { Binary = 1, Multiclass = 2, Ranking = 3 };
enum class OutputTransform : std::uint8_t { Identity = 0, Sigmoid = 1, Softmax = 2 };

struct GradientPair {
    double gradient = 0.0;
    double hessian = 0.0;
    friend bool operator==(const GradientPair&, const GradientPair&) = default;
};

struct ObjectiveMetric {
    std::string_view name;
    double value = 0.0;
};

using OptionalWeights = std::optional<std::span<const double>>;
using OptionalGroupSizes = std::optional<std::span<const std::uint64_t>>;

// Raw scores and gradient lists are row-major: row i's outputs sit at i*D .. i*D + D - 1.
// The operations are declared in the order of the objective's operation table.
class Objective {
public:
    virtual ~Objective() = default;

    virtual std::string_view name() const noexcept = 0;
    virtual ObjectiveTask task() const noexcept = 0;
    virtual std::uint64_t output_dimension() const noexcept = 0;
    virtual OutputTransform output_transform() const noexcept = 0;
    virtual std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                        OptionalWeights weights) const = 0;
    virtual std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                                OptionalWeights weights, OptionalGroupSizes groups) const = 0;
    // The same Newton step for every objective.
    double leaf_value(double gradient_sum, double hessian_sum, double l2) const noexcept;
    virtual std::vector<double> transform(std::span<const double> raw) const = 0;
    virtual ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                                     OptionalGroupSizes groups) const = 0;
    // Every gradient of `gradients`, sign-reversed; hessians dropped.
    std::vector<double> negative_gradients(std::span<const double> targets, std::span<const double> raw,
                                           OptionalWeights weights, OptionalGroupSizes groups) const;
};

class BinaryLogLossObjective final : public Objective {
public:
    std::string_view name() const noexcept override { return "binary_logloss"; }
    ObjectiveTask task() const noexcept override { return ObjectiveTask::Binary; }
    std::uint64_t output_dimension() const noexcept override { return 1; }
    OutputTransform output_transform() const noexcept override { return OutputTransform::Sigmoid; }
    std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                OptionalWeights weights) const override;
    std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                        OptionalWeights weights, OptionalGroupSizes groups) const override;
    std::vector<double> transform(std::span<const double> raw) const override;
    ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                             OptionalGroupSizes groups) const override;
};

class MulticlassLogLossObjective final : public Objective {
public:
    // K >= 2 is checked by make_classification_objective.
    explicit MulticlassLogLossObjective(std::uint64_t class_count) noexcept : class_count_(class_count) {}

    std::uint64_t class_count() const noexcept { return class_count_; }
    std::string_view name() const noexcept override { return "multiclass_logloss"; }
    ObjectiveTask task() const noexcept override { return ObjectiveTask::Multiclass; }
    std::uint64_t output_dimension() const noexcept override { return class_count_; }
    OutputTransform output_transform() const noexcept override { return OutputTransform::Softmax; }
    std::vector<double> initial_raw_predictions(std::span<const double> targets,
                                                OptionalWeights weights) const override;
    std::vector<GradientPair> gradients(std::span<const double> targets, std::span<const double> raw,
                                        OptionalWeights weights, OptionalGroupSizes groups) const override;
    std::vector<double> transform(std::span<const double> raw) const override;
    ObjectiveMetric evaluate(std::span<const double> targets, std::span<const double> raw,
                             OptionalGroupSizes groups) const override;

private:
    std::uint64_t class_count_;
};

// Multiclass needs at least two classes; the binary objective ignores the count.
std::unique_ptr<Objective> make_classification_objective(bool multiclass, std::uint64_t class_count);

// (value, H + l2): value = -G / (H + l2) when H + l2 > 0, else 0; a NaN sum gives NaN.
std::pair<double, double> newton_leaf_value(double gradient_sum, double hessian_sum, double l2) noexcept;

// 1 / (1 + e^-x) without overflow for large |x|.
double sigmoid(double x) noexcept;
// Softmax of one row in place: shifted by the largest non-NaN element (-inf when all are NaN).
void row_softmax(std::span<double> row) noexcept;
// Code 0 copies, 1 applies the sigmoid to every element, any other code a row softmax over `output_count`.
std::vector<double> apply_output_transform(std::uint8_t code, std::span<const double> raw,
                                           std::uint64_t output_count);

// The checks the objectives share, each throwing its message.
void validate_objective_targets_finite(std::span<const double> targets);
void validate_binary_targets(std::span<const double> targets);
void validate_class_targets(std::span<const double> targets, std::uint64_t class_count);
void validate_raw_predictions(std::span<const double> raw, std::size_t target_count,
                              std::uint64_t output_dimension);
void validate_objective_weights(std::span<const double> weights, std::size_t target_count);

} // namespace zandrel::core
