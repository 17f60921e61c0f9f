// A fitted classifier: D raw margins per row (1 for the binary objective, one per class for multiclass),
// each the initial margin plus learning_rate times the outputs of its trees, then turned into class
// probabilities and labels. Prediction only reads the model, so any number of threads may share one.
//
// A fit leaves D init_margins and D trees in every round; a model read from a file is checked for that
// agreement between rounds and margins before any margin is indexed.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/classifier_config.h"
#include "core/booster/config/metadata.h"
#include "core/booster/objective/objective.h"
#include "core/data/feature_schema.h"
#include "core/tree/tree.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;
struct FlatTreeEnsemble;

// One flat ensemble per margin (the margin's trees in round order, learning rate and initial margin), kept by
// a model's holder so predictions need not rebuild the tables; see ClassifierModel::build_flat_margins.
using FlatMargins = std::vector<FlatTreeEnsemble>;

inline constexpr std::uint32_t kClassifierArtifactVersion = 1;

struct ClassifierModel {
    std::uint32_t artifact_version = kClassifierArtifactVersion;
    std::optional<ModelMetadata> metadata;
    ClassificationObjective objective = ClassificationObjective::BinaryLogLoss;
    std::vector<double> init_margins;
    double learning_rate = 0.0;
    std::size_t feature_count = 0;
    std::optional<FeatureSchema> feature_schema;
    std::vector<double> class_values;
    std::optional<ClassifierTrainingConfigMetadata> training_config;
    std::vector<TrainingMetric> training_history;
    std::vector<std::vector<Tree>> trees; // per round, the tree of margin k at position k

    friend bool operator==(const ClassifierModel&, const ClassifierModel&) = default;

    // Margins per row as prediction counts them: the class count for multiclass, 1 for binary.
    std::size_t margin_count() const noexcept;
    OutputTransform output_transform() const noexcept;
    bool requires_sparse_sets() const;

    // Every round holds exactly one tree per initial margin; throws naming the first round that does not.
    void validate_rounds() const;
    // Column count, then sparse-set columns when a tree needs them (never with kept flat tables).
    void validate_prediction_input(const FeatureMatrix& x, const FlatMargins* kept = nullptr) const;

    // The flat tables of every margin; none when a tree has a split other than Axis or a linear leaf, when a
    // tree needs sparse sets or when the rounds disagree with the margins. `kept`, where the prediction
    // functions take it, is what this function returned for this model; it gives the same results bit for
    // bit, without rebuilding the tables or walking the trees again.
    std::optional<FlatMargins> build_flat_margins() const;

    // Row-major, init_margins.size() values per row.
    std::vector<double> decision_function(const FeatureMatrix& x, const FlatMargins* kept = nullptr) const;
    std::vector<double> cpu_margins(const FeatureMatrix& x, const FlatMargins* kept = nullptr) const;
    std::vector<double> raw_margins_with_backend(const FeatureMatrix& x,
                                                 const accelerator::BackendSelection& selection,
                                                 const FlatMargins* kept = nullptr) const;

    // Row-major probabilities: two per row for binary, one per class for multiclass.
    std::vector<double> predict_proba(const FeatureMatrix& x, const FlatMargins* kept = nullptr) const;
    std::vector<double> predict_proba_with_backend_name(const FeatureMatrix& x, std::string_view name) const;
    std::vector<double> predict_proba_with_backend(const FeatureMatrix& x,
                                                   const accelerator::BackendSelection& selection,
                                                   const FlatMargins* kept = nullptr) const;
    // Probability count per row of predict_proba.
    std::size_t probability_count() const noexcept;

    // One label per row, taken from class_values.
    std::vector<double> predict(const FeatureMatrix& x, const FlatMargins* kept = nullptr) const;

    // ---- JSON and model files

    std::string serialize(json::Layout layout) const;
    // Model documents nest trees deeper than ordinary records; the budget covers any tree a fit grows.
    static ClassifierModel deserialize(std::string_view text, int nesting_budget = kTreeNestingBudget);
    // What a loader demands of a model it read: version 1, every round one tree per initial margin, trees
    // reading only columns below feature_count.
    void check_loaded() const;
};

const json::RecordDesc& json_record(const ClassifierModel*);

// Pretty JSON, replacing the file only once the new one is complete.
void save_classifier_artifact(const ClassifierModel& model, const std::string& path);
// The model as read, without the loader's checks.
ClassifierModel read_classifier_artifact_file(const std::string& path);
ClassifierModel load_classifier_artifact(const std::string& path);

// Index of the largest value in the total order of doubles; the last of equal largest values wins.
std::size_t argmax_index(std::span<const double> row) noexcept;
// class_values at argmax_index; refuses a row longer than the labels it could name.
double argmax_class(std::span<const double> row, std::span<const double> class_values);

// Identity copies, Sigmoid gives [1 - p, p] of the first margin, Softmax the row softmax.
std::vector<double> transform_margin_row(OutputTransform transform, std::span<const double> row);

// Row softmax of n rows of `classes` values on the selection's device, in 32-bit floats.
std::vector<float> classifier_softmax_on_backend(const accelerator::BackendSelection& selection,
                                                 std::span<const double> raw, std::size_t classes);

} // namespace zandrel::core
