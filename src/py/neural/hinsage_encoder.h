// HinSageEncoder: the HinSAGE encoder as a Python class. An object keeps the settings it was built with (or
// loaded) and one runtime encoder, which also carries the typed schema.
#pragma once

#include "neural/graph/hinsage.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct HinSageEncoderObject {
    neural::HinSageConfig config;
    neural::HinSageEncoder encoder;
    static const ClassDef python;
};

} // namespace zandrel::py
