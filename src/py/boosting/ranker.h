// ZandrelRanker: the boosted learning-to-rank model as a Python class. An object keeps its constructor
// settings as given and, once fitted or loaded, one RankerModel with its flat tables for prediction.
#pragma once

#include "core/booster/config/ranker_config.h"
#include "core/booster/fit/ranker_fit.h"
#include "core/booster/model/model.h"
#include "core/booster/model/ranker_model.h"
#include "py/boosting/booster_settings.h"
#include "py/frame/classes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

struct RankerSettings {
    std::uint64_t n_estimators = 100;
    double learning_rate = 0.05;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::string objective = "lambdarank";
    std::vector<std::string> splitters{"auto"};
    std::string leaf_predictor = "constant";
    std::vector<std::uint64_t> linear_leaf_features;
    double l2_regularization = 1.0;
    double constant_l2_regularization = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    std::string fuzzy_kernel = "linear";
    std::optional<std::size_t> n_threads;
    GraphArguments graph;
    std::string backend = "cpu";
};

struct ZandrelRanker {
    RankerSettings settings;
    std::optional<core::RankerModel> model;
    // The model's flat tables, absent while no model is stored or when its trees have no flat form.
    std::optional<core::FlatTreeEnsemble> flat_trees;

    static const ClassDef python;
};

// "lambdarank"/"lambda_rank" and "pairwise_logit"/"pairwise", exactly as written.
core::RankingObjective parse_ranking_objective(std::string_view text);
// The configuration of one fit from the stored settings, every text parsed again.
core::RankerConfig build_ranker_config(const RankerSettings& settings);
// Swaps a new model in and rebuilds its flat tables.
void store_ranker_model(ZandrelRanker& ranker, core::RankerModel model);
// The complete state of a loaded object: settings from what the model records, else fixed values.
ZandrelRanker ranker_state_from_model(core::RankerModel model);

} // namespace zandrel::py
