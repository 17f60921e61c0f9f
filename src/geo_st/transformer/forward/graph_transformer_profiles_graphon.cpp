// The spatial-shift graphon mixture-of-experts profile: every expert samples its own relaxed graph over all
// node pairs and aggregates the spatial summaries over it; a router mixes the experts per node and, in a
// shift episode, holds out the division's expert and sees the messages only through stop-gradient copies.
#include "geo_st/transformer/forward/graph_transformer_profiles.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <cmath>

namespace zandrel::st {

namespace {

constexpr std::uint64_t kExpertSeed = 0x9e3779b97f4a7c15, kNodeSeed = 0x94d049bb133111eb,
                        kMix = 0xbf58476d1ce4e5b9, kCounterStep = 0xd6e8fd506a6a5a93;
// Added to the held-out expert's router logit, which multiplies its unnormalised gate by e^-30,
// about 9.4e-14. With four equal logits, that expert's gate drops to about 3e-14.
constexpr double kHeldOutLogit = -30.0;

// v_e = m_e + Tn[n], with m_e the messages or their stop-gradient copies.
NodeList expert_input(ForwardContext& c, const NodeList& messages, const NodeList& temporal) {
    // With stop-gradient copies, backward sends nothing from this input into the sampled graph or
    // the spatial summaries. The temporal term still receives gradient.
    const NodeList m = c.inputs.shift_flag ? c.tape.stop_gradient_all(messages) : messages;
    return c.tape.add_elementwise(m, temporal);
}

} // namespace

// Draws one logistic variate per (steps, expert, node, other, unit). The arguments are folded into
// one word, scrambled by shift-xor and multiply rounds, and cut below 2^53. Equal arguments
// therefore always give equal noise.
double graphon_logistic_noise(std::uint64_t steps, std::uint64_t expert, std::uint64_t node,
                              std::uint64_t other, std::uint64_t unit) {
    const std::uint64_t seed = (other * kNodeSeed) ^ ((expert * kExpertSeed) ^ steps);
    std::uint64_t z = seed ^ (unit * kCounterStep) ^ (node * kMix);
    z ^= z >> 30;
    z *= kMix;
    z ^= z >> 27;
    z *= kNodeSeed;
    const std::uint64_t m = (z >> 11) ^ (z >> 42);
    // Centring on the 2^53 grid keeps u strictly inside (0, 1), so the log-odds stay finite,
    // within about ±37.4.
    const double u = (static_cast<double>(m) + 0.5) * 0x1p-53;
    return std::log(u / (1.0 - u));
}

// Builds node n's H-wide message for each expert, summed over every node j, n itself included. The
// factor block holds N scalars per expert, expert-major, and the bias block holds H per expert.
// One call records on the order of experts × N × H nodes.
RowList sample_graphon_messages(ForwardContext& c, const RowList& temporal, const RowList& spatial,
                                std::uint64_t n, NodeId zero) {
    Tape& tape = c.tape;
    const NodeList& p = c.p;
    const std::uint64_t n_count = c.nodes, h = c.hidden, experts = c.state.experts;
    const std::uint64_t factors = c.layout.start(kGraphonNodeFactors),
                        bias = c.layout.start(kGraphonFeatureBias);
    RowList out(experts, NodeList(h, zero));
    for (std::uint64_t e = 0; e < experts; ++e) {
        const NodeId a = p[factors + e * n_count + n];
        for (std::uint64_t j = 0; j < n_count; ++j) {
            const NodeId b = p[factors + e * n_count + j];
            for (std::uint64_t d = 0; d < h; ++d) {
                // Edge logit of (n, j) in unit d: the two nodes' factors for expert e multiplied,
                // plus e's bias for d and n's temporal value in d.
                const NodeId x = tape.add(tape.add(tape.mul(a, b), p[bias + e * h + d]), temporal[n][d]);
                const NodeId noise = tape.constant(graphon_logistic_noise(c.state.steps, e, n, j, d));
                const NodeId two = tape.constant(2.0);
                // A relaxed Bernoulli gate at temperature 1/2: x = 0.5 with zero noise gives
                // sigmoid(1), about 0.73.
                const NodeId g = tape.sigmoid(tape.mul(two, tape.add(x, noise)));
                out[e][d] = tape.add(out[e][d], tape.mul(g, spatial[j][d]));
            }
        }
    }
    return out;
}

// Expert e's logit applies router row e to expert e's own input. Each horizon step sums, over
// experts, the gate times head row e × horizons + step applied to that input. messages[n] must
// hold one row per expert.
RowList graphon_moe_head(ForwardContext& c, const RowList& temporal, const ExpertTable& messages) {
    Tape& tape = c.tape;
    const std::uint64_t h = c.hidden, horizons = c.state.horizons, experts = c.state.experts;
    const std::uint64_t router = c.layout.start(kRouter), heads = c.layout.start(kExperts);
    RowList predictions(temporal.size(), NodeList(horizons));
    for (std::size_t n = 0; n < temporal.size(); ++n) {
        RowList inputs(experts);
        for (std::uint64_t e = 0; e < experts; ++e)
            inputs[e] = expert_input(c, messages[n][e], temporal[n]);
        NodeList logits(experts);
        for (std::uint64_t e = 0; e < experts; ++e) {
            logits[e] = tape.dense_row_major(c.p, router, h, inputs, e, e, e + 1)[0];
            // A division index that matches no expert leaves every logit as it is.
            if (c.inputs.shift_flag && e == c.inputs.division)
                logits[e] = tape.add(logits[e], tape.constant(kHeldOutLogit));
        }
        const NodeList gates = tape.softmax(logits);
        for (std::uint64_t step = 0; step < horizons; ++step) {
            NodeId acc = tape.constant(0.0);
            for (std::uint64_t e = 0; e < experts; ++e) {
                // Recorded afresh per step: the same values on new nodes.
                const RowList input = {expert_input(c, messages[n][e], temporal[n])};
                const std::uint64_t row = e * horizons + step;
                const NodeId o = tape.dense_row_major(c.p, heads, h, input, 0, row, row + 1)[0];
                acc = tape.add(acc, tape.mul(gates[e], o));
            }
            predictions[n][step] = acc;
        }
    }
    return predictions;
}

// The temporal rows feed the spatial attention and also serve as the node representations. Every
// node's messages are sampled before the head runs.
void record_spatial_shift_graphon_mo_e(ForwardContext& c, ForwardPassOutputs& outputs) {
    const std::uint64_t heads = c.state.attention_heads;
    const RowList temporal =
        temporal_attention_last_step(c.tape, c.p, c.layout, heads, c.embedding, c.steps, c.nodes, c.hidden);
    const RowList spatial = spatial_attention_with_distance_bias(c.tape, c.p, c.layout, heads, temporal,
                                                                 c.distances(), c.nodes, c.hidden);
    checked_node_table({c.nodes, c.state.experts, c.hidden});
    const NodeId zero = c.tape.constant(0.0);
    ExpertTable messages(c.nodes);
    outputs.node_representations.resize(c.nodes);
    for (std::uint64_t n = 0; n < c.nodes; ++n) {
        messages[n] = sample_graphon_messages(c, temporal, spatial, n, zero);
        outputs.node_representations[n] = temporal[n];
    }
    outputs.predictions = graphon_moe_head(c, temporal, messages);
}

} // namespace zandrel::st
