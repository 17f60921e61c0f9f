// The two Python classes over the geo-core weights record: GeoSpatialWeights (built from CSR arrays or
// edges, tested, normalised, saved as JSON) and SpatialWeights (the spatial regressions' W, built from
// triplets). Both are immutable once built and take only shared borrows.
#pragma once

#include "geo_core/spatial_weights.h"
#include "py/frame/classes.h"

namespace zandrel::py {

struct GeoSpatialWeightsObject {
    geo::SpatialWeights weights;
    static const ClassDef python;
};

struct SpatialWeightsObject {
    geo::SpatialWeights weights;
    static const ClassDef python;
};

} // namespace zandrel::py
