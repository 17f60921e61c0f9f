// ZandrelClassifier: the gradient-boosted classifier as a Python class. An object keeps its constructor
// settings as given and, once fitted or loaded, one ClassifierModel with its flat tables for prediction.
#pragma once

#include "core/booster/config/classifier_config.h"
#include "core/booster/fit/classifier_fit.h"
#include "core/booster/model/classifier_model.h"
#include "core/booster/model/model.h"
#include "py/boosting/booster_settings.h"
#include "py/frame/classes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

struct ClassifierSettings {
    std::uint64_t n_estimators = 100;
    double learning_rate = 0.05;
    std::uint64_t max_depth = 4;
    std::uint64_t min_samples_leaf = 20;
    double min_gain = 1e-8;
    std::string objective = "auto";
    std::uint64_t class_count = 2;
    std::vector<double> class_weights; // empty: no class weights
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

struct ZandrelClassifier {
    ClassifierSettings settings;
    std::optional<core::ClassifierModel> model;
    // The model's flat tables, absent while no model is stored or when its trees have no flat form.
    std::optional<core::FlatMargins> flat_margins;

    static const ClassDef python;
};

// "auto" is binary for two classes, multiclass otherwise; other texts by table, exactly as written.
core::ClassificationObjective parse_classification_objective(std::string_view text,
                                                             std::uint64_t class_count);
std::string_view classification_objective_name(core::ClassificationObjective objective);

// The configuration of one fit from the stored settings, every text parsed again.
core::ClassifierConfig build_classifier_config(const ClassifierSettings& settings);

// Swaps a new model in and rebuilds its flat tables.
void store_classifier_model(ZandrelClassifier& classifier, core::ClassifierModel model);

// The complete state of a loaded object: settings from what the model records, else fixed values.
ZandrelClassifier classifier_state_from_model(core::ClassifierModel model);

} // namespace zandrel::py
