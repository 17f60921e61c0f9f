// A fitted ranker: one score per row, init_score plus the sum of learning_rate times every tree's output,
// with no transform. Scores feed the ranking metrics together with relevance targets and query groups.
// Prediction only reads the model.
#pragma once

#include "accelerator/backend.h"
#include "core/booster/config/metadata.h"
#include "core/booster/config/ranker_config.h"
#include "core/booster/ranking/ranking.h"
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

inline constexpr std::uint32_t kRankerArtifactVersion = 1;

struct RankerModel {
    std::uint32_t artifact_version = kRankerArtifactVersion;
    std::optional<ModelMetadata> metadata;
    RankingObjective objective = RankingObjective::PairwiseLogit;
    double init_score = 0.0;
    double learning_rate = 0.0;
    std::size_t feature_count = 0;
    std::optional<FeatureSchema> feature_schema;
    std::optional<RankerTrainingConfigMetadata> training_config;
    std::vector<TrainingMetric> training_history;
    std::vector<Tree> trees;

    friend bool operator==(const RankerModel&, const RankerModel&) = default;

    bool requires_sparse_sets() const;
    // The trees as flat tables; none when a tree has a split other than Axis or a linear leaf or needs sparse
    // sets. `kept`, where the functions below take it, is what this function returned for this model: the
    // same scores bit for bit, without rebuilding the tables or walking the trees again.
    std::optional<FlatTreeEnsemble> build_flat_trees() const;
    // Column count, then sparse-set columns when a tree needs them (never with kept flat tables).
    void validate_prediction_input(const FeatureMatrix& x, const FlatTreeEnsemble* kept = nullptr) const;
    // On the recorded device when there is one and the work is large enough, else the CPU.
    std::vector<double> predict(const FeatureMatrix& x, const FlatTreeEnsemble* kept = nullptr) const;
    std::vector<double> predict_cpu(const FeatureMatrix& x, const FlatTreeEnsemble* kept = nullptr) const;
    std::vector<double> predict_with_selection(const FeatureMatrix& x,
                                               const accelerator::BackendSelection& selection,
                                               const FlatTreeEnsemble* kept = nullptr) const;

    // ---- JSON and model files

    std::string serialize(json::Layout layout) const;
    static RankerModel deserialize(std::string_view text, int nesting_budget = kTreeNestingBudget);
    // Version 1 and trees reading only columns below feature_count.
    void check_loaded() const;
};

const json::RecordDesc& json_record(const RankerModel*);

void save_ranker_artifact(const RankerModel& model, const std::string& path);
RankerModel read_ranker_artifact_file(const std::string& path);
RankerModel load_ranker_artifact(const std::string& path);

// Scores the rows, then measures them against their targets and query groups.
RankingMetrics predict_with_groups(const RankerModel& model, const FeatureMatrix& x,
                                   std::span<const double> targets,
                                   std::span<const std::uint64_t> group_sizes);

// The first value of every row of `width` values, widened.
std::vector<double> first_outputs(std::span<const float> rows, std::size_t width);

} // namespace zandrel::core
