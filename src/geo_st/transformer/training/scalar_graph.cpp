/*
 * Flattens a recorded tape into parallel per-node arrays and runs one accelerated training step on
 * them. export_scalar_graph turns each tape node into a value, an op code, two operand indices and
 * a parameter id, and rejects tapes whose indices cannot fit 32 bits. run_scalar_graph_step
 * rebuilds that graph from the tape on every call. It narrows the parameters and both moment
 * vectors to float, lets the accelerator update those float copies, then widens the results back
 * into the caller's vectors.
 */
#include "geo_st/transformer/training/scalar_graph.h"

#include "accelerator/kernels.h"
#include "geo_st/frame/error.h"

#include <limits>

namespace zandrel::st {

namespace {

// Only these four op codes read a second operand; every other operation keeps rhs at 0.
bool is_binary(std::uint64_t op) {
    const auto code = static_cast<TapeOp>(op);
    return code == TapeOp::Add || code == TapeOp::Mul || code == TapeOp::Div || code == TapeOp::Max;
}

// Converts element by element to float, keeping length and order.
std::vector<float> narrow(const std::vector<double>& values) {
    return std::vector<float>(values.begin(), values.end());
}

} // namespace

ScalarGraph export_scalar_graph(const Tape& tape) {
    const std::vector<TapeNode>& nodes = tape.nodes();
    // A size equal to the maximum still fits, since node indices then run only up to max - 1.
    if (nodes.size() > std::numeric_limits<std::uint32_t>::max())
        throw SpatioTemporalError::invalid_frame("scalar graph has too many nodes for 32-bit indices");
    ScalarGraph graph;
    graph.values.reserve(nodes.size());
    graph.opcodes.reserve(nodes.size());
    graph.lhs.reserve(nodes.size());
    graph.rhs.reserve(nodes.size());
    graph.parameter_ids.reserve(nodes.size());
    for (const TapeNode& node : nodes) {
        const auto op = static_cast<TapeOp>(node.op);
        // Constants keep these defaults: both operands 0 and parameter id -1.
        std::uint32_t lhs = 0, rhs = 0;
        std::int32_t parameter = -1;
        if (op == TapeOp::Parameter) {
            // The bound is the signed maximum, not the unsigned one, because the id is stored as
            // int32 and -1 is reserved for non-parameter nodes.
            if (node.a > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                throw SpatioTemporalError::invalid_frame("scalar graph parameter index exceeds 32 bits");
            parameter = static_cast<std::int32_t>(node.a);
        } else if (op != TapeOp::Constant) {
            // Operands precede their node, so they fit whenever the node count does.
            lhs = static_cast<std::uint32_t>(node.a);
            if (is_binary(node.op)) rhs = static_cast<std::uint32_t>(node.b);
        }
        graph.values.push_back(static_cast<float>(node.value));
        graph.opcodes.push_back(static_cast<std::uint8_t>(node.op));
        graph.lhs.push_back(lhs);
        graph.rhs.push_back(rhs);
        graph.parameter_ids.push_back(parameter);
    }
    return graph;
}

double run_scalar_graph_step(const Tape& tape, const ComputeBackendSelection& backend, NodeId loss,
                             std::vector<double>& parameters, double learning_rate, double weight_decay,
                             std::vector<double>& first_moment, std::vector<double>& second_moment,
                             std::uint64_t step) {
    // The graph is exported again on every step, so each call pays a full pass over the tape.
    const ScalarGraph graph = export_scalar_graph(tape);
    std::vector<float> theta = narrow(parameters), m = narrow(first_moment), v = narrow(second_moment);
    // The accelerator takes the ids as unsigned 32-bit words; -1 keeps its bit pattern and is never read,
    // since only parameter nodes consult their id.
    const std::vector<std::uint32_t> ids(graph.parameter_ids.begin(), graph.parameter_ids.end());
    const float loss_value = with_spatio_temporal_errors([&] {
        return accelerator::scalar_graph_train_step(
            backend, graph.values, graph.opcodes, graph.lhs, graph.rhs, ids, loss, theta, m, v, step,
            static_cast<float>(learning_rate), static_cast<float>(weight_decay));
    });
    // Only a finished step reaches the caller's vectors; widening cannot fail.
    std::vector<double> wide_theta = widen_f32_to_f64(std::move(theta));
    std::vector<double> wide_m = widen_f32_to_f64(std::move(m));
    std::vector<double> wide_v = widen_f32_to_f64(std::move(v));
    // Swapping hands the caller the new buffers, and the old storage is released when the locals
    // go out of scope at return.
    parameters.swap(wide_theta);
    first_moment.swap(wide_m);
    second_moment.swap(wide_v);
    return static_cast<double>(loss_value);
}

// Every float is exactly representable as a double, so this widening never rounds. The float
// buffer is released before the copy is returned.
std::vector<double> widen_f32_to_f64(std::vector<float> values) {
    std::vector<double> out(values.begin(), values.end());
    values.clear();
    values.shrink_to_fit();
    return out;
}

} // namespace zandrel::st
