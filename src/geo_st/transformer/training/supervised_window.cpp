/*
 * Records one window's supervised loss on the forward pass's tape and applies one optimizer step.
 * train_supervised_window takes one of three routes. The gated graph temporal profile on "cpu"
 * computes its gradient on arrays, skipping the tape. Other profiles on "cpu" record values, sweep
 * the tape backward and call apply_optimizer_step. Any other backend records the graph only and
 * hands the tape to run_scalar_graph_step. record_supervised_window_loss builds the squared-error
 * term and, for HeterogeneousMoe, adds the load-balancing penalty.
 */
#include "geo_st/transformer/training/supervised_window.h"

#include "geo_st/transformer/forward/gated_graph_temporal_pass.h"
#include "geo_st/transformer/forward/graph_transformer_forward.h"
#include "geo_st/transformer/training/graph_transformer_optimizer.h"
#include "geo_st/transformer/training/scalar_graph.h"

#include <algorithm>
#include <stdexcept>

namespace zandrel::st {

namespace {

constexpr double kBalanceWeight = 0.01;

// Sum over every (node, step) cell of the squared error, times 1 / max(cells, 1): unowned and masked cells
// count like any other.
NodeId record_data_loss(Tape& tape, const ForwardPassOutputs& pass,
                        std::span<const std::vector<double>> targets, std::uint64_t nodes,
                        std::uint64_t horizons) {
    // Every value of every target row is counted, even values past `nodes` or `horizons`. With 3
    // target rows of 5 values, 4 nodes and 2 horizons, 8 terms are summed and each is divided by
    // 15.
    std::uint64_t cells = 0;
    for (const auto& row : targets)
        cells += row.size();
    NodeId loss = tape.constant(0.0);
    // On empty targets the divisor becomes 1, no term is summed, and the loss stays the constant
    // 0.
    const NodeId scale = tape.constant(1.0 / static_cast<double>(std::max<std::uint64_t>(cells, 1)));
    const std::uint64_t node_rows = std::min<std::uint64_t>(nodes, pass.predictions.size());
    const std::uint64_t steps = std::min<std::uint64_t>(horizons, targets.size());
    for (std::uint64_t g = 0; g < node_rows; ++g)
        for (std::uint64_t h = 0; h < steps; ++h) {
            if (targets[h].size() < nodes || pass.predictions[g].size() < steps)
                throw std::logic_error("supervised window: target or prediction row too short");
            // The residual is built as prediction plus the negated target, because the tape has
            // add but no subtract. Each squared residual is scaled on its own, so the running sum
            // is already the mean.
            const NodeId r = tape.add(pass.predictions[g][h], tape.constant(-targets[h][g]));
            loss = tape.add(loss, tape.mul(tape.mul(r, r), scale));
        }
    return loss;
}

// 0.01 E sum_e mean_e^2 over the gate rows: smallest when every expert carries the same share.
NodeId add_load_balancing(Tape& tape, NodeId loss, const RowList& gate_rows, std::uint64_t experts) {
    // The caller only passes non-empty gate rows, so this divisor is never zero.
    const NodeId rows = tape.constant(static_cast<double>(gate_rows.size()));
    const NodeId count = tape.constant(static_cast<double>(experts));
    const NodeId weight = tape.constant(kBalanceWeight);
    for (std::uint64_t e = 0; e < experts; ++e) {
        NodeId sum = tape.constant(0.0);
        for (const NodeList& row : gate_rows)
            sum = tape.add(sum, row.at(e));
        const NodeId mean = tape.div(sum, rows);
        // With 2 experts at mean 0.5 each the penalty is 0.01 * 2 * (0.25 + 0.25) = 0.01. At means
        // 1 and 0 it doubles to 0.02.
        loss = tape.add(loss, tape.mul(weight, tape.mul(count, tape.mul(mean, mean))));
    }
    return loss;
}

} // namespace

NodeId record_supervised_window_loss(ForwardPassOutputs& pass, std::span<const std::vector<double>> targets,
                                     const TrainableGraphTransformerState& state,
                                     PaperGraphTransformerProfile profile) {
    NodeId loss = record_data_loss(pass.tape, pass, targets, state.nodes, state.horizons);
    if (profile == PaperGraphTransformerProfile::HeterogeneousMoe && !pass.gate_rows.empty())
        loss = add_load_balancing(pass.tape, loss, pass.gate_rows, state.experts);
    return loss;
}

double train_supervised_window(TrainableGraphTransformerState& state,
                               const PaperGraphTransformerConfig& config, const SupervisedWindow& window,
                               double learning_rate, double weight_decay,
                               const ComputeBackendSelection& backend) {
    if (config.profile == PaperGraphTransformerProfile::GatedGraphTemporal && backend.selected == "cpu") {
        const GatedWindowGradient window_gradient = gated_temporal_window_gradient(
            state, window.rows, window.row_count, *window.adjacency, window.origin, window.targets);
        apply_optimizer_step(state, window_gradient.gradient, backend, learning_rate, weight_decay);
        return window_gradient.loss;
    }
    ForwardPassInputs inputs;
    inputs.shift_flag = window.shift_flag;
    inputs.division = window.division;
    inputs.profile = config.profile;
    inputs.rows = window.rows;
    inputs.row_count = window.row_count;
    inputs.adjacency = window.adjacency;
    inputs.origin = window.origin;
    // Off the CPU the tape records structure only, so its values cannot be read here.
    inputs.graph_only = backend.selected != "cpu";
    inputs.training = true;
    ForwardPassOutputs pass = run_forward_pass(state, inputs);
    Tape& tape = pass.tape;

    const NodeId loss = record_supervised_window_loss(pass, window.targets, state, config.profile);

    if (tape.graph_only()) {
        // run_scalar_graph_step writes the vectors only after a finished step.
        const double value =
            run_scalar_graph_step(tape, backend, loss, state.parameters, learning_rate, weight_decay,
                                  state.first_moment, state.second_moment, state.steps + 1);
        state.steps += 1;
        return value;
    }
    // The loss is read before backward and the update, so the value returned is the loss before
    // the step.
    const double value = tape.value(loss);
    // The gradient has one entry per parameter, matching the layout apply_optimizer_step updates.
    const std::vector<double> gradient = tape.backward(loss, state.parameters.size());
    apply_optimizer_step(state, gradient, backend, learning_rate, weight_decay);
    return value;
}

} // namespace zandrel::st
