// The eighteen settings of one booster fit, and the same settings together with the compute backend the fit
// resolved: the input of every regressor fit and the `training_config` a fitted regressor keeps. Readers
// take the values as they stand; only a fit checks them.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/splitter_kind.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/booster/objective/loss.h"
#include "core/tree/build_records.h"
#include "core/tree/tree.h"
#include "json/fwd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zandrel::core {

struct BoosterConfig {
    std::size_t n_estimators = 100;
    double learning_rate = 0.05;
    std::size_t max_depth = 4;
    std::size_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::vector<SplitterKind> splitters{SplitterKind::of(SplitterKind::Tag::Auto)};
    LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
    std::vector<std::size_t> linear_leaf_features;
    double linear_lambda_l2 = 1.0;
    double constant_lambda_l2 = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
    LossConfig loss = L2Loss{};
    std::vector<std::int8_t> monotonic_constraints;
    std::vector<std::vector<std::size_t>> interaction_constraints;
    std::optional<GraphSplitRegularization> graph_split_regularization;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

    friend bool operator==(const BoosterConfig&, const BoosterConfig&) = default;

    static BoosterConfig default_config() { return {}; }
    // An object with one member per setting (keys sorted); absent graph settings are null, non-finite
    // floats null.
    json::Value serialize_value() const;
};

// The settings of a fit plus its backend; written as one flat record with `backend` first.
struct TrainingConfigMetadata {
    std::optional<accelerator::BackendSelection> backend;
    BoosterConfig config;

    friend bool operator==(const TrainingConfigMetadata&, const TrainingConfigMetadata&) = default;

    std::string serialize(json::Layout layout) const;
    static TrainingConfigMetadata deserialize(std::string_view text);
    static TrainingConfigMetadata deserialize_value(const json::Value& value);
};

const json::RecordDesc& json_record(const BoosterConfig*);
const json::RecordDesc& json_record(const TrainingConfigMetadata*);

} // namespace zandrel::core
