// The Python class over the nearest-neighbour Gaussian-process regressor.
#pragma once

#include "geostats/nngp.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct NearestNeighborGPRegressorObject {
    geostats::NearestNeighborGpModel model;
    static const ClassDef python;
};

} // namespace zandrel::py
