// PaperGraphTransformerForecaster: the graph transformer forecaster as a Python class, with its prediction,
// report, file and shard-training methods.
#pragma once

#include "geo_st/transformer/model/graph_transformer_model.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct PaperGraphTransformerForecasterObject {
    st::PaperGraphTransformerForecaster model;

    static const ClassDef python;
};

} // namespace zandrel::py
