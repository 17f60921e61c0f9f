// The four spatial regression classes, one per fitted kind: SpatialLagRegressor, SpatialErrorRegressor,
// SpatialDurbinRegressor and SpatialTwoStageLeastSquares. They share one body set; a class differs only in
// its kind and its name.
#pragma once

#include "py/frame/classes.h"
#include "spatial_econ/model.h"

#include <optional>
#include <string>

namespace zandrel::py {

template <econ::SpatialModelKind Kind> struct SpatialRegressorObject {
    static constexpr econ::SpatialModelKind kind = Kind;
    std::optional<econ::SpatialRegressionModel> model;
    // Handed to every fit; after a fit or a load the model's selected backend answers instead.
    std::string backend = "cpu";
    static const ClassDef python;
};

using SpatialLagRegressorObject = SpatialRegressorObject<econ::SpatialModelKind::SpatialLag>;
using SpatialErrorRegressorObject = SpatialRegressorObject<econ::SpatialModelKind::SpatialError>;
using SpatialDurbinRegressorObject = SpatialRegressorObject<econ::SpatialModelKind::SpatialDurbin>;
using SpatialTwoStageLeastSquaresObject =
    SpatialRegressorObject<econ::SpatialModelKind::SpatialTwoStageLeastSquares>;

template <> const ClassDef SpatialLagRegressorObject::python;
template <> const ClassDef SpatialErrorRegressorObject::python;
template <> const ClassDef SpatialDurbinRegressorObject::python;
template <> const ClassDef SpatialTwoStageLeastSquaresObject::python;

} // namespace zandrel::py
