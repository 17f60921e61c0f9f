// GraphSageEncoder: the homogeneous GraphSAGE encoder as a Python class. An object keeps the settings it was
// built with (or loaded) and one runtime encoder, untrained until the first successful fit.
#pragma once

#include "neural/graph/graphsage.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct GraphSageEncoderObject {
    neural::GraphSageConfig config;
    neural::GraphSageEncoder encoder;
    static const ClassDef python;
};

} // namespace zandrel::py
