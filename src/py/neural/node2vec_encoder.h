// Node2VecEncoder: the node2vec encoder as a Python class. An object keeps the settings it was built with (or
// loaded) and one runtime encoder, untrained until the first successful fit.
#pragma once

#include "neural/graph/node2vec.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct Node2VecEncoderObject {
    neural::Node2VecConfig config;
    neural::Node2VecEncoder encoder;
    static const ClassDef python;
};

} // namespace zandrel::py
