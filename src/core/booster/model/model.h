// A fitted regressor: an additive tree ensemble. A row's raw score is init_prediction plus learning_rate
// times the sum of the trees' outputs taken in tree order; the prediction is the transform of that score.
// The model is only read by prediction and explanation, so any number of threads may use one at once.
//
// A model read from outside is taken as its reader found it; every path that indexes a row by a tree's
// feature checks the feature against the row's width first (routing treats a column beyond the row as
// missing; the flat evaluators refuse or step aside).
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/config.h"
#include "core/booster/config/metadata.h"
#include "core/booster/objective/loss.h"
#include "core/data/feature_schema.h"
#include "core/tree/tree.h"
#include "json/fwd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

class FeatureMatrix;

inline constexpr std::uint32_t kModelArtifactVersion = 1;

// One node of the ensemble's walking tables: a leaf points at itself, so a walk may run on past it.
struct FlatStep {
    double threshold = 0.0;
    std::uint32_t feature = 0;
    std::uint32_t left = 0;
    std::uint32_t right = 0;
};

// Prediction-only copy of an axis-only regressor: one pre-order node table per tree, and the same tables
// packed for the batch walk (every tree's steps back to back, each walked exactly its depth times).
struct FlatTreeEnsemble {
    std::vector<std::vector<FlatAxisNode>> trees;
    double init_prediction = 0.0;
    double learning_rate = 0.0;
    PredictionTransform prediction_transform = PredictionTransform::Identity;
    std::size_t required_cols = 0; // one more than the largest feature a table reads

    std::vector<FlatStep> steps;
    std::vector<double> leaf_values;       // per step; 0 for branches
    std::vector<std::size_t> tree_offsets; // first step of each tree
    std::vector<std::size_t> tree_depths;
};

// Row-major prediction arrays: rows x cols values, and per sparse-set column its offsets and ids.
struct PredictionArrays {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::span<const double> values;
    std::span<const std::vector<std::size_t>> sparse_offsets;
    std::span<const std::vector<std::uint64_t>> sparse_ids;
};

struct Model {
    std::uint32_t artifact_version = kModelArtifactVersion;
    std::optional<ModelMetadata> metadata;
    double init_prediction = 0.0;
    double learning_rate = 0.0;
    std::size_t feature_count = 0;
    std::optional<FeatureSchema> feature_schema;
    std::optional<std::string> target_name;
    std::optional<TrainingConfigMetadata> training_config;
    std::vector<TrainingMetric> training_history;
    PredictionTransform prediction_transform = PredictionTransform::Identity;
    std::vector<Tree> trees;

    friend bool operator==(const Model&, const Model&) = default;

    // ---- prediction over a matrix (all errors are CoreError, invalid input)

    // On the recorded backend when the model has one, else the CPU. `kept` is this model's flat ensemble as
    // build_flat_trees made it, if the caller keeps one; it spares rebuilding the tables on every call.
    std::vector<double> predict_dataset(const FeatureMatrix& x, const FlatTreeEnsemble* kept = nullptr) const;
    // The accelerator when a tree exists, `selected` is not "cpu" and rows x (trees + 1) >= 16384.
    std::vector<double> predict_raw_auto_backend(const FeatureMatrix& x,
                                                 const accelerator::BackendSelection& selection,
                                                 const FlatTreeEnsemble* kept = nullptr) const;
    std::vector<double> predict_with_backend_name(const FeatureMatrix& x, std::string_view backend) const;
    // Row-major, trees + 1 terms per row: the initial prediction, then learning_rate x each tree's output.
    std::vector<double> predict_additive(const FeatureMatrix& x) const;

    // ---- prediction over arrays

    // Shape, feature count and finiteness.
    void validate_dense_prediction_arrays(std::size_t rows, std::size_t cols,
                                          std::span<const double> values) const;
    // The dense checks, then the sparse-set columns.
    void validate_prediction_arrays(const PredictionArrays& x) const;
    // Constant, stump, flat or general evaluation, whichever the trees allow; all four agree bit for bit.
    std::vector<double> predict_arrays(const PredictionArrays& x) const;
    std::vector<double> predict_additive_arrays(const PredictionArrays& x) const;

    bool requires_sparse_sets() const;
    // None when a tree has a split other than Axis or a linear leaf.
    std::optional<FlatTreeEnsemble> build_flat_trees() const;
    // The prediction when every tree is a single leaf.
    std::optional<double> constant_prediction() const;

    // ---- feature contributions (path-dependent TreeSHAP over the training covers)

    double feature_contribution_base_value() const;
    // Row-major, feature_count + 1 values per row: the contributions, then the base value.
    std::vector<double> predict_feature_contributions_arrays(std::size_t rows, std::size_t cols,
                                                             std::span<const double> values) const;
    // {"base_offset", "tree_output": "raw_value", "trees": [...]}.
    json::Value tree_shap_ensemble() const;

    // ---- JSON

    std::string serialize(json::Layout layout) const;
    // Model documents nest trees deeper than ordinary records; the budget covers any tree a fit grows.
    static Model deserialize(std::string_view text, int nesting_budget = kTreeNestingBudget);
    static Model deserialize_value(const json::Value& value);
};

// Appends the tables of one tree to an ensemble; false (the ensemble then unusable) when the tree has a split
// other than Axis or a linear leaf.
bool append_flat_tree(const Tree& tree, FlatTreeEnsemble& e);
// Every row's output of one tree, bit for bit what predict_dataset(tree, x) gives; an axis-only tree within
// the matrix's width takes the branch-free packed walk.
std::vector<double> tree_outputs(const Tree& tree, const FeatureMatrix& x);
// Rows [begin, end) of a row-major block with `cols` values per row: out[r] is `start` plus each tree's
// learning-rate-scaled output in tree order, untransformed. The caller ensures required_cols <= cols.
void add_flat_ensemble_rows(const FlatTreeEnsemble& e, double start, const double* values, std::size_t cols,
                            std::size_t begin, std::size_t end, double* out);

// The flat evaluator of a kept ensemble; validates nothing but that the tables fit the rows' width.
std::vector<double> predict_rows_parallel(const FlatTreeEnsemble& ensemble, std::size_t rows,
                                          std::size_t cols, std::span<const double> values);

double apply_prediction_transform(PredictionTransform transform, double raw) noexcept;

// A tree's expected output under its training covers; refuses what TreeSHAP cannot explain.
double tree_expected_value(const Tree& tree);

const json::EnumDesc& json_enum(const PredictionTransform*);
const json::RecordDesc& json_record(const Model*);

} // namespace zandrel::core
