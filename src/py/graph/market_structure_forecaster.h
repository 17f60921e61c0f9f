// MarketStructureForecaster: the lane market model as a Python class. An object holds one model record,
// unfitted after construction (or as a loaded text leaves it).
#pragma once

#include "geo_st/market/market_model.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct MarketStructureForecasterObject {
    st::MarketStructureForecaster model;

    static const ClassDef python;
};

} // namespace zandrel::py
