// HeteroGraphSageEncoder: the relation-aware GraphSAGE encoder as a Python class. An object keeps the
// settings it was built with (or loaded) and one runtime encoder, which also carries the relation count.
#pragma once

#include "neural/graph/hetero_graphsage.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct HeteroGraphSageEncoderObject {
    neural::HeteroGraphSageConfig config;
    neural::HeteroGraphSageEncoder encoder;
    static const ClassDef python;
};

} // namespace zandrel::py
