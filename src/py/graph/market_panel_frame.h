// MarketPanelFrame: the lane panel handed to the market structure forecaster, as a Python class. Built whole
// by its constructor and never changed afterwards.
#pragma once

#include "geo_st/market/market_frame.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct MarketPanelFrameObject {
    st::MarketPanelFrame frame;

    static const ClassDef python;
};

} // namespace zandrel::py
