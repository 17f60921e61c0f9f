// The graph forecaster classes. Each object holds one model record, unfitted until its first successful fit
// (or as a loaded text leaves it).
#pragma once

#include "geo_st/readout/dcrnn.h"
#include "geo_st/readout/propagation_delay.h"
#include "geo_st/readout/readout_forecasters.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct DcrnnForecasterObject {
    st::DcrnnForecaster model;

    static const ClassDef python;
};

struct STAEformerForecasterObject {
    st::STAEformerForecaster model;

    static const ClassDef python;
};

struct GraphWaveNetForecasterObject {
    st::GraphWaveNetForecaster model;

    static const ClassDef python;
};

struct PropagationDelayGraphForecasterObject {
    st::DelayAwareGraphTransformer model;

    static const ClassDef python;
};

} // namespace zandrel::py
