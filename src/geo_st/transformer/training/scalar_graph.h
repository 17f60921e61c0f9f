// A recorded tape handed to the accelerator as flat 32-bit arrays, and the accelerated training step built on
// it: the accelerator evaluates, differentiates and updates; only the parameters and moments come back.
#pragma once

#include "geo_st/frame/backend.h"
#include "geo_st/transformer/forward/tape.h"

#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::st {

// One entry per tape node, in node order.
struct ScalarGraph {
    std::vector<float> values;         // the recorded value rounded to 32 bits (0 for graph-only operations)
    std::vector<std::uint8_t> opcodes; // the tape's op codes
    std::vector<std::uint32_t> lhs;    // first operand; 0 for constants and parameters
    std::vector<std::uint32_t> rhs;    // second operand of add, mul, div and max; 0 otherwise
    std::vector<std::int32_t> parameter_ids; // the parameter index of a parameter node, else -1
};

// A tape of 2^32 nodes or more, or naming a parameter at 2^31 or beyond, does not fit the 32-bit indices:
// InvalidFrame.
ScalarGraph export_scalar_graph(const Tape& tape);

// One accelerated Adam step (decoupled weight decay) of the loss node's parameters: exports the tape, narrows
// the state to 32 bits, runs the accelerator's training step and widens the updated values back into the
// three vectors. Returns the loss before the update. An accelerator failure is InvalidBackend and leaves the
// vectors exactly as they were.
double run_scalar_graph_step(const Tape& tape, const ComputeBackendSelection& backend, NodeId loss,
                             std::vector<double>& parameters, double learning_rate, double weight_decay,
                             std::vector<double>& first_moment, std::vector<double>& second_moment,
                             std::uint64_t step);

// The exact 64-bit values of 32-bit floats, in order.
std::vector<double> widen_f32_to_f64(std::vector<float> values);

} // namespace zandrel::st
