/*
 * Builds an unfitted forecaster that holds only the configuration made from the arguments, and
 * writes a model's architecture as compact JSON from its configuration and whether it is fitted.
 */
#include "geo_st/transformer/model/graph_transformer_model.h"

namespace zandrel::st {

PaperGraphTransformerForecaster
new_paper_graph_transformer_forecaster(const PaperGraphTransformerArguments& arguments) {
    PaperGraphTransformerForecaster model;
    model.config = build_paper_graph_transformer_config(arguments);
    return model;
}

std::string architecture_json(const PaperGraphTransformerForecaster& model) {
    return architecture_summary_json(architecture_summary(model.config, model.fitted()));
}

} // namespace zandrel::st
