// The stages of the routed mixture-of-experts, efficient high-order and graphon mixture-of-experts profiles.
// Each record_* function is one line of the profile table in graph_transformer_forward.cpp; the pieces are
// exposed so their recording can be checked one by one.
#pragma once

#include "geo_st/transformer/forward/forward_context.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace zandrel::st {

// The element count of a table of node ids with these extents; AllocationError when the product overflows or
// cannot fit in memory, so hostile sizes fail before anything is sized by them.
std::size_t checked_node_table(std::initializer_list<std::uint64_t> extents);

// An N x E x H table of node ids ([node][expert][unit]).
using ExpertTable = std::vector<RowList>;

// Three stages of causal temporal attention, each followed by spatial attention at the same step; returns the
// final stage's last-step rows, temporal first.
struct SummaryPair {
    RowList temporal;
    RowList spatial;
};
SummaryPair heterogeneous_stages(ForwardContext& context);

// Two routed mixtures per node and horizon step; gate row 2n holds node n's temporal gates, 2n + 1 its
// spatial ones.
struct RoutedForecast {
    RowList predictions;
    RowList gate_rows;
};
RoutedForecast heterogeneous_moe_head(ForwardContext& context, const RowList& temporal,
                                      const RowList& spatial);

void record_heterogeneous_mo_e(ForwardContext& context, ForwardPassOutputs& outputs);

// One head of the normalised linear attention: (n s_i + sum_k q^_k M[k][i]) / (n + q^ . S).
NodeList normalized_linear_attention(Tape& tape, std::span<const NodeId> query,
                                     const NormalizedDotScores& record, std::span<const NodeId> own_values);
// The last step of each node attending linearly over all its steps.
RowList efficient_temporal_attention(ForwardContext& context);
// The order accumulator R of every node after `graph_order` orders.
RowList efficient_high_order_orders(ForwardContext& context, const RowList& temporal);

void record_efficient_high_order(ForwardContext& context, ForwardPassOutputs& outputs);

// The logistic edge noise of expert e for the pair (n, j) in unit d at optimizer step `steps`.
double graphon_logistic_noise(std::uint64_t steps, std::uint64_t expert, std::uint64_t node,
                              std::uint64_t other, std::uint64_t unit);
// Node n's messages M[n] (E rows of H), each entry accumulated from the shared zero node.
RowList sample_graphon_messages(ForwardContext& context, const RowList& temporal, const RowList& spatial,
                                std::uint64_t node, NodeId zero);
RowList graphon_moe_head(ForwardContext& context, const RowList& temporal, const ExpertTable& messages);

void record_spatial_shift_graphon_mo_e(ForwardContext& context, ForwardPassOutputs& outputs);

} // namespace zandrel::st
