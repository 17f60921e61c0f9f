// GraphTemporalFrame: the graph panel handed to the graph forecasters, as a Python class. Created only by
// the static from_numpy; immutable afterwards.
#pragma once

#include "geo_st/frame/graph_temporal_frame.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct GraphTemporalFrameObject {
    st::GraphTemporalFrame frame;

    static const ClassDef python;
};

} // namespace zandrel::py
