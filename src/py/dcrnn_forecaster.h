// DCRNNForecaster: the DCRNN graph forecaster as a Python class. An object holds one model record, unfitted
// until its first successful fit (or as a loaded text leaves it).
#pragma once

#include "geo_st/dcrnn.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct DcrnnForecasterObject {
    st::DcrnnForecaster model;

    static const ClassDef python;
};

} // namespace zandrel::py
