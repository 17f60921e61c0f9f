// The settings a classifier fit runs with, stored with the fitted model. Reading restores them as stored and
// checks JSON types only; the fit checks the values.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/splitter_kind.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/tree/build_records.h"
#include "core/tree/tree.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// Each objective has a fixed one-byte value: BinaryLogLoss is 0 and MulticlassLogLoss is 1. Its
// JSON names are defined in json_enum in classifier_config_json.cpp.
enum class ClassificationObjective : std::uint8_t { BinaryLogLoss = 0, MulticlassLogLoss = 1 };

// select_classifier_fit_backend fills this from a ClassifierConfig one member at a time, adding
// the chosen backend. fit_classifier keeps a copy as the model's training_config, with class_count
// replaced by the resolved count.
struct ClassifierTrainingConfigMetadata {
    // When this is empty, run_classifier_rounds and leaf_smoothing_step fall back to a selection
    // of "cpu", "cpu", {"cpu"}.
    std::optional<accelerator::BackendSelection> backend;
    std::uint64_t n_estimators = 0;
    double learning_rate = 0.0;
    std::uint64_t max_depth = 0;
    std::uint64_t min_samples_leaf = 0;
    double min_gain = 0.0;
    std::vector<SplitterKind> splitters;
    LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
    std::vector<std::uint64_t> linear_leaf_features;
    double linear_lambda_l2 = 0.0;
    double constant_lambda_l2 = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
    ClassificationObjective objective = ClassificationObjective::BinaryLogLoss;
    // Zero lets the targets decide, as resolve_class_count takes the larger of this and one past
    // the largest id. For example, 0 with targets {0, 2, 1} gives 3.
    std::uint64_t class_count = 0;
    std::vector<double> class_weights; // empty: no class weights
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

    // The defaulted comparison checks every member, including backend and the order of splitters.
    friend bool operator==(const ClassifierTrainingConfigMetadata&,
                           const ClassifierTrainingConfigMetadata&) = default;

    std::string serialize(json::Layout layout) const;
    static ClassifierTrainingConfigMetadata deserialize(std::string_view text);
};

// The pointer is never read and only picks this overload by its type. The definition leaves the
// parameter unnamed.
const json::EnumDesc& json_enum(const ClassificationObjective*);
const json::RecordDesc& json_record(const ClassifierTrainingConfigMetadata*);

} // namespace zandrel::core
