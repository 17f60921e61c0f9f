// The settings checks and text parsers the booster classes share: numeric hyperparameters, loss names,
// splitter texts, leaf predictors, fuzzy kernels and the row graph. Each is a pure function that returns the
// parsed value or throws ValueError with its fixed text; constructors run them early, fits again.
#pragma once

#include "core/booster/config/splitter_kind.h"
#include "core/booster/fit/graph_regularization.h"
#include "core/booster/objective/loss.h"
#include "core/tree/build_records.h"
#include "core/tree/tree.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

void validate_booster_hyperparameters(std::uint64_t n_estimators, std::uint64_t min_samples_leaf,
                                      double learning_rate, double min_gain, double l2_regularization,
                                      double constant_l2_regularization, double fuzzy_bandwidth,
                                      double quantile_alpha, double huber_delta, double log_offset);

// Only the named loss's parameter is read.
core::LossConfig parse_loss_config(std::string_view text, double quantile_alpha, double huber_delta,
                                   double log_offset);

// One kind per text; an empty list is [Auto].
std::vector<core::SplitterKind> parse_splitter_kinds(const std::vector<std::string>& texts);
std::vector<std::string> default_splitter_names();

core::LeafPredictorKind parse_leaf_predictor(std::string_view text);
core::FuzzyKernel parse_fuzzy_kernel(std::string_view text);

// The five graph settings of a booster object, as given.
struct GraphArguments {
    std::optional<std::vector<std::uint64_t>> indptr;
    std::optional<std::vector<std::uint64_t>> indices;
    std::optional<std::vector<double>> weights;
    double smoothing = 0.0;
    std::uint64_t iterations = 4;
};

// Builds the graph once to check it; nothing is kept.
void validate_graph_arguments(const GraphArguments& graph);
// The checked graph wrapped as leaf smoothing; absent when no graph is given.
std::optional<core::GraphLeafSmoothing> build_graph_leaf_smoothing(const GraphArguments& graph);
// The graph as a regressor fit assembles it: presence and length are tested, the rest by the graph itself.
std::optional<core::GraphLeafSmoothing> regressor_graph_leaf_smoothing(const GraphArguments& graph);

// Names as the settings store them.
std::string_view loss_name(const core::LossConfig& loss);
std::string_view leaf_predictor_name(core::LeafPredictorKind kind);
std::string_view fuzzy_kernel_name(core::FuzzyKernel kernel);

} // namespace zandrel::py
