// ZandrelRegressor: the gradient-boosted regressor as a Python class. An object keeps its constructor
// settings as given and, once fitted or loaded, one Model with its flat-tree copy for array prediction.
#pragma once

#include "core/booster/model/model.h"
#include "py/boosting/booster_settings.h"
#include "py/frame/classes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::py {

struct RegressorSettings {
    std::uint64_t n_estimators = 100;
    double learning_rate = 0.05;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::string loss = "l2";
    double quantile_alpha = 0.5;
    double huber_delta = 1.0;
    double log_offset = 1.0;
    std::vector<std::string> splitters{"auto"};
    std::string leaf_predictor = "constant";
    std::vector<std::uint64_t> linear_leaf_features;
    double l2_regularization = 1.0;
    double constant_l2_regularization = 0.0;
    bool fuzzy = false;
    double fuzzy_bandwidth = 0.0;
    std::string fuzzy_kernel = "linear";
    std::optional<std::size_t> n_threads;
    std::vector<std::int8_t> monotonic_constraints;
    GraphArguments graph;
    std::string backend = "cpu";
};

struct ZandrelRegressor {
    RegressorSettings settings;
    std::optional<core::Model> model;
    // Absent while no model is stored or when the model has a tree the flat tables cannot hold.
    std::optional<core::FlatTreeEnsemble> flat_trees;

    static const ClassDef python;
};

// The configuration of a fit from the stored settings and the splitters and leaf predictor parsed for it.
core::BoosterConfig build_regressor_booster_config(const RegressorSettings& settings,
                                                   std::vector<core::SplitterKind> splitters,
                                                   core::LeafPredictorKind leaf_predictor);
// Swaps a new model in and rebuilds the flat trees from it.
void store_fitted_regressor_model(ZandrelRegressor& regressor, core::Model model);
// The complete state of a loaded object: settings from what the model records, else fixed values.
ZandrelRegressor regressor_state_from_model(core::Model model);

} // namespace zandrel::py
