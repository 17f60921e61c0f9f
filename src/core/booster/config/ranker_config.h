// The settings a ranker fit runs with, stored with the fitted model: the classifier's settings without the
// class fields, with a ranking objective. Reading checks JSON types only.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/splitter_kind.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/booster/ranking/ranking.h"
#include "core/tree/build_records.h"
#include "core/tree/tree.h"
#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::core {

// The members and their order match ClassifierTrainingConfigMetadata up to fuzzy_kernel. Then the
// objective is a RankingObjective, and there is no class_count or class_weights.
struct RankerTrainingConfigMetadata {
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
    // PairwiseLogit is the default objective. Every numeric setting above defaults to zero, and
    // there is no default splitter.
    RankingObjective objective = RankingObjective::PairwiseLogit;
    std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

    // The defaulted comparison checks every member, including backend and the order of splitters.
    friend bool operator==(const RankerTrainingConfigMetadata&,
                           const RankerTrainingConfigMetadata&) = default;

    std::string serialize(json::Layout layout) const;
    static RankerTrainingConfigMetadata deserialize(std::string_view text);
};

// The pointer parameter only selects this overload by type.
const json::EnumDesc& json_enum(const RankingObjective*);
const json::RecordDesc& json_record(const RankerTrainingConfigMetadata*);

} // namespace zandrel::core
