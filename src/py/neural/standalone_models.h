// The standalone models as Python classes: the embedding-table regressor, the four graph-embedding
// regressors and the four link predictors. Each object holds one model and nothing else.
#pragma once

#include "neural/standalone/standalone.h"
#include "py/frame/classes.h"

namespace zandrel::py {

// Wraps exactly one native model as a Python object; each alias below instantiates it for one
// model type, and each instantiation carries its own class description.
template <class Model> struct StandaloneObject {
    // The object's only data member, so the object's state is the model's state.
    Model model;
    // Declared here but given no generic definition, so every instantiation in use needs an
    // explicit specialization of this member.
    static const ClassDef python;
};

using StandaloneNeuralEmbeddingRegressorObject = StandaloneObject<neural::StandaloneEmbeddingRegressor>;
using StandaloneNode2VecRegressorObject =
    StandaloneObject<neural::StandaloneGraphRegressor<neural::Node2VecFamily>>;
using StandaloneGraphSageRegressorObject =
    StandaloneObject<neural::StandaloneGraphRegressor<neural::GraphSageFamily>>;
using StandaloneHeteroGraphSageRegressorObject =
    StandaloneObject<neural::StandaloneGraphRegressor<neural::HeteroGraphSageFamily>>;
using StandaloneHinSageRegressorObject =
    StandaloneObject<neural::StandaloneGraphRegressor<neural::HinSageFamily>>;
using StandaloneNode2VecLinkPredictorObject =
    StandaloneObject<neural::StandaloneLinkPredictor<neural::Node2VecFamily>>;
using StandaloneGraphSageLinkPredictorObject =
    StandaloneObject<neural::StandaloneLinkPredictor<neural::GraphSageFamily>>;
using StandaloneHeteroGraphSageLinkPredictorObject =
    StandaloneObject<neural::StandaloneLinkPredictor<neural::HeteroGraphSageFamily>>;
using StandaloneHinSageLinkPredictorObject =
    StandaloneObject<neural::StandaloneLinkPredictor<neural::HinSageFamily>>;

// Explicit specialization declarations without an initializer: they tell every including file that
// each model's class description is defined as its own specialization, so none is instantiated
// from the primary template. All nine aliases above are covered, one line each.
template <> const ClassDef StandaloneNeuralEmbeddingRegressorObject::python;
template <> const ClassDef StandaloneNode2VecRegressorObject::python;
template <> const ClassDef StandaloneGraphSageRegressorObject::python;
template <> const ClassDef StandaloneHeteroGraphSageRegressorObject::python;
template <> const ClassDef StandaloneHinSageRegressorObject::python;
template <> const ClassDef StandaloneNode2VecLinkPredictorObject::python;
template <> const ClassDef StandaloneGraphSageLinkPredictorObject::python;
template <> const ClassDef StandaloneHeteroGraphSageLinkPredictorObject::python;
template <> const ClassDef StandaloneHinSageLinkPredictorObject::python;

} // namespace zandrel::py
