/*
 * Computes the training loss and parameter gradient for one supervised origin of the long-short
 * fusion profile. evaluate_lsttn_origin finds the origin among the sorted supervised origins,
 * slices the lookback window of input rows and time features, and takes the origin's frozen patch
 * cache or builds one. It then runs the forward pass in training mode. record_origin_loss adds a
 * smoothed absolute error for each node and horizon step after the window, weighted by
 * origin_entry_weight and divided by the total weight. The tape's backward pass then returns the
 * gradient.
 */
#include "geo_st/lsttn/lsttn_objective.h"

#include "geo_st/transformer/forward/frozen_patch_cache.h"

#include <algorithm>
#include <stdexcept>

namespace zandrel::st {

namespace {

[[noreturn]] void objective_fault(const char* what) {
    throw std::logic_error(std::string("origin objective: ") + what);
}

template <class Rows> auto cell(const Rows& rows, std::uint64_t t, std::uint64_t n) {
    // Bounds-checked [row][node] read shared by masks, weights and target rows.
    if (t >= rows.size() || n >= rows[t].size()) objective_fault("mask or weight entry out of range");
    return rows[t][n];
}

} // namespace

double origin_entry_weight(const OriginTargets& targets, std::uint64_t n, std::uint64_t i) {
    // Horizon step i is checked against row first_row + i, the same row the target is read from.
    const std::uint64_t t = targets.first_row + i;
    const GraphTemporalFrame* f = targets.frame;
    if (f != nullptr) {
        // Masks are checked before weights, so an entry outside the target mask, imputed or not
        // owned weighs 0 even when a weight is set; without a frame every entry weighs 1.
        if (f->target_mask && !cell(*f->target_mask, t, n)) return 0.0;
        if (f->imputed_mask && cell(*f->imputed_mask, t, n)) return 0.0;
        // A node past the end of the owner mask counts as not owned.
        if (f->owner_mask && (n >= f->owner_mask->size() || !(*f->owner_mask)[n])) return 0.0;
        if (f->target_weights) return cell(*f->target_weights, t, n);
    }
    return 1.0;
}

double origin_weight_sum(const OriginTargets& targets) {
    double sum = 0.0;
    // Adds up the same per-entry weights the loss uses, over every horizon step and node.
    for (std::uint64_t i = 0; i < targets.horizons; ++i)
        for (std::uint64_t n = 0; n < targets.nodes; ++n)
            sum += origin_entry_weight(targets, n, i);
    return sum;
}

NodeId record_origin_loss(Tape& tape, const RowList& predictions, const OriginTargets& targets) {
    if (targets.target_rows == nullptr) objective_fault("no target rows");
    if (predictions.size() < targets.nodes) objective_fault("fewer prediction rows than nodes");
    const double sum = origin_weight_sum(targets);
    // max(W, 1) with a NaN sum giving 1 as well: small weight sums are never scaled up.
    const double normaliser = 1.0 / (sum > 1.0 ? sum : 1.0);
    NodeId loss = tape.constant(0.0);
    const NodeId scale = tape.constant(normaliser);
    for (std::uint64_t n = 0; n < targets.nodes; ++n)
        for (std::uint64_t i = 0; i < targets.horizons; ++i) {
            const double w = origin_entry_weight(targets, n, i);
            // Zero-weight entries add no tape nodes and skip the prediction width check.
            if (w == 0.0) continue;
            if (i >= predictions[n].size()) objective_fault("fewer predictions than horizon steps");
            const double y = cell(*targets.target_rows, targets.first_row + i, n);
            const NodeId minus_y = tape.constant(-y);
            const NodeId d = tape.add(predictions[n][i], minus_y);
            const NodeId target_scale = tape.constant(targets.target_scale);
            // The error is scaled by target_scale before smoothing.
            const NodeId e = tape.mul(d, target_scale);
            const NodeId square = tape.mul(e, e);
            const NodeId floor = tape.constant(1e-12);
            // sqrt(e^2 + 1e-12) stays close to |e| but keeps its derivative e / sqrt(e^2 + 1e-12)
            // finite at e = 0.
            const NodeId a = tape.sqrt(tape.add(square, floor));
            const NodeId weight = tape.constant(w);
            // With prediction 3, target 1, target_scale 2, weight 1 and a weight sum of 8: e = 4,
            // a ≈ 4, and the contribution is 4 × 1 / 8 = 0.5.
            const NodeId c = tape.mul(scale, weight);
            loss = tape.add(loss, tape.mul(a, c));
        }
    return loss;
}

OriginGradient evaluate_lsttn_origin(const TrainableGraphTransformerState& state, const LsttnOriginData& data,
                                     std::uint64_t origin) {
    // lower_bound needs data.origins sorted ascending; the found position also selects the
    // origin's cache.
    const auto found = std::lower_bound(data.origins.begin(), data.origins.end(), origin);
    if (found == data.origins.end() || *found != origin)
        objective_fault("origin outside the supervised origins");
    const std::size_t index = static_cast<std::size_t>(found - data.origins.begin());
    if (data.input_rows == nullptr || data.adjacency == nullptr) objective_fault("no inputs");
    const std::vector<std::vector<double>>& history = *data.input_rows;
    // Checks origin ≤ size before subtracting, so lookback > size - origin cannot wrap; the window
    // covers rows origin to origin + lookback - 1.
    if (data.lookback == 0 || origin > history.size() || data.lookback > history.size() - origin)
        objective_fault("window beyond the history");
    const std::span<const std::vector<double>> window(history.data() + origin, data.lookback);

    // Declared at function scope so a built cache outlives the forward pass that holds a pointer
    // to it.
    FrozenPatchCache built;
    const FrozenPatchCache* cache = nullptr;
    if (data.caches != nullptr) {
        if (index >= data.caches->size()) objective_fault("no cache for the origin");
        cache = &(*data.caches)[index];
    } else {
        built = build_frozen_patch_cache(state, window, data.lookback, nullptr);
        cache = &built;
    }

    std::vector<std::vector<double>> features;
    if (data.time_features != nullptr) {
        const auto& all = *data.time_features;
        if (origin > all.size() || data.lookback > all.size() - origin)
            objective_fault("time features too short");
        // Time features are cut to the same rows as the input window.
        features.assign(all.begin() + static_cast<std::ptrdiff_t>(origin),
                        all.begin() + static_cast<std::ptrdiff_t>(origin + data.lookback));
    }

    ForwardPassInputs inputs;
    inputs.profile = PaperGraphTransformerProfile::LongShortFusion;
    inputs.rows = window;
    inputs.row_count = data.lookback;
    inputs.adjacency = data.adjacency;
    inputs.origin = origin;
    inputs.frozen_cache = cache;
    inputs.time_features = data.time_features != nullptr ? &features : nullptr;
    inputs.training = true;
    ForwardPassOutputs pass = run_forward_pass(state, inputs);

    OriginTargets targets;
    targets.target_rows = data.target_rows;
    targets.frame = data.frame;
    // Targets start on the first row after the window.
    targets.first_row = origin + data.lookback;
    targets.horizons = state.horizons;
    targets.nodes = state.nodes;
    targets.target_scale = state.target_scale;
    const NodeId loss = record_origin_loss(pass.tape, pass.predictions, targets);
    // Returns the loss value and the gradient, with the parameter count passed to backward.
    return {pass.tape.value(loss), pass.tape.backward(loss, state.parameters.size())};
}

} // namespace zandrel::st
