// The paper graph transformer's model record: its configuration plus everything fitting learns. A newly built
// model holds only the validated configuration; the trainable state's presence is what makes it fitted.
#pragma once

#include "geo_st/frame/csr_adjacency.h"
#include "geo_st/transformer/model/graph_transformer_config.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::st {

struct PaperGraphTransformerForecaster {
    PaperGraphTransformerConfig config;
    std::vector<std::string> node_ids;
    std::string frequency;
    std::vector<std::vector<double>> history; // [time][node], normalised
    std::vector<bool> owner_mask;
    std::optional<CsrAdjacency> adjacency;
    std::optional<TrainableGraphTransformerState> trainable_state;
    std::optional<std::vector<std::vector<double>>> history_time_features;
    std::optional<std::vector<std::string>> covariate_roles;
    std::uint64_t horizon = 0;
    std::uint64_t fit_activation_tape_bytes = 0;
    std::uint64_t fit_frozen_patch_cache_bytes = 0;
    double target_mean = 0.0;
    double target_scale = 1.0;

    bool fitted() const noexcept { return trainable_state.has_value(); }
};

// The constructor: the configuration checks of build_paper_graph_transformer_config, then an unfitted model.
PaperGraphTransformerForecaster
new_paper_graph_transformer_forecaster(const PaperGraphTransformerArguments& arguments);
// The architecture description of a fitted or unfitted model, as compact JSON.
std::string architecture_json(const PaperGraphTransformerForecaster& model);

} // namespace zandrel::st
