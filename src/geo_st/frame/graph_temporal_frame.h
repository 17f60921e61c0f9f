// The graph panel every graph forecaster fits on: one target series per node over a common time axis, the
// node graph, the horizon and optional masks, weights, covariates and ownership flags. T = target rows,
// N = node ids, F = covariate channels.
//
// After `make` (and every `validate`): N >= 1; T timestamps; 1 <= horizon < T; every [time, node] array is
// T rows of N; active target cells are finite; weights are finite and not negative; covariates are T x N
// vectors of one common non-zero length F holding finite values; roles are F non-blank names; the adjacency
// passes CsrAdjacency::make for N nodes. The record is never changed afterwards and has no JSON form.
#pragma once

#include "geo_st/frame/csr_adjacency.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::st {

struct GraphTemporalFrame {
    std::vector<std::string> node_ids;
    std::vector<std::int64_t> timestamps; // stored as given: no order or spacing is imposed
    std::vector<std::vector<double>> target;
    std::optional<std::vector<std::vector<std::vector<double>>>> covariates; // [time][node][feature]
    CsrAdjacency adjacency;
    std::uint64_t horizon = 0;
    std::string frequency; // a label, not interpreted here
    std::optional<std::vector<bool>> owner_mask;
    std::optional<std::vector<std::vector<bool>>> target_mask;  // true: the cell is observed
    std::optional<std::vector<std::vector<bool>>> imputed_mask; // only its shape is checked
    std::optional<std::vector<std::vector<double>>> target_weights;
    std::optional<std::vector<std::string>> covariate_roles;

    // Moves the arguments into a record and validates it.
    static GraphTemporalFrame make(std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps,
                                   std::vector<std::vector<double>> target,
                                   std::optional<std::vector<std::vector<std::vector<double>>>> covariates,
                                   CsrAdjacency adjacency, std::uint64_t horizon, std::string frequency,
                                   std::optional<std::vector<bool>> owner_mask,
                                   std::optional<std::vector<std::vector<bool>>> target_mask,
                                   std::optional<std::vector<std::vector<bool>>> imputed_mask,
                                   std::optional<std::vector<std::vector<double>>> target_weights,
                                   std::optional<std::vector<std::string>> covariate_roles);

    // The checks in their fixed order; the first failure throws SpatioTemporalError InvalidFrame. Every
    // graph model's fit runs it again on the frame it is given.
    void validate() const;
};

} // namespace zandrel::st
