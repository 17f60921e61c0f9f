// One Adam step with the weight decay added to the gradient, over a graph transformer state. Plain mode keeps
// one step counter and sends large vectors through the accelerator in 32-bit floats; split mode (shard
// training) counts the shared groups and the local parameters separately and can freeze the shared groups.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/transformer/model/graph_transformer_state.h"

#include <span>

namespace zandrel::st {

// Updates the state in place. A plain step of kAcceleratedDispatchThreshold parameters or more on a backend
// other than "cpu" runs on the accelerator in 32-bit floats. An accelerator failure is InvalidBackend with
// the accelerator's text and leaves the parameters, both moments and every counter untouched. A gradient
// longer than the parameter or moment vectors is an internal fault.
void apply_optimizer_step(TrainableGraphTransformerState& state, std::span<const double> gradient,
                          const ComputeBackendSelection& backend, double learning_rate, double weight_decay);

} // namespace zandrel::st
