// SpatialWeights: a square, non-negative sparse weights matrix over n nodes in compressed sparse rows.
// Invariants (kept by `create`, which every construction path ends in): n_nodes >= 1; indptr holds n_nodes +
// 1 non-decreasing offsets from 0 to the entry count; data is as long as indices; every column is below
// n_nodes; every weight is finite and not below zero; node_ids, when present, has n_nodes entries. Columns
// within a row may be unsorted and may repeat; only `from_edges` sorts and merges them.
#pragma once

#include "json/fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::geo {

struct WeightedEdge {
    std::uint64_t source = 0;
    std::uint64_t target = 0;
    double weight = 0.0;
};

struct SpatialWeights {
    std::uint64_t n_nodes = 0;
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> data;
    std::optional<std::vector<std::string>> node_ids;
    bool row_normalized = false;

    bool operator==(const SpatialWeights&) const = default;

    // Validates and takes the lists unchanged (no sorting, no merging of repeated columns).
    static SpatialWeights create(std::uint64_t n_nodes, std::vector<std::uint64_t> indptr,
                                 std::vector<std::uint64_t> indices, std::vector<double> data,
                                 std::optional<std::vector<std::string>> node_ids, bool row_normalized);
    // Repeated (source, target) pairs are summed; rows come out sorted by column. A self-loop is added once
    // even when `symmetric` mirrors every other edge.
    static SpatialWeights from_edges(std::uint64_t n_nodes, const std::vector<WeightedEdge>& edges,
                                     bool symmetric);
    static SpatialWeights from_json(std::string_view text);

    // False for a NaN, infinite or negative tolerance. A column repeated in a row counts with its later
    // weight only (every other consumer sums repeats).
    bool is_symmetric(double tolerance) const;
    // Rows summing to more than zero are divided by their sum; the flag is set in every case.
    SpatialWeights row_normalize() const;
    // Nodes whose row stores no entry, ascending.
    std::vector<std::uint64_t> isolated_nodes() const;
    std::string to_json() const;
};

const json::RecordDesc& json_record(const SpatialWeights*);

} // namespace zandrel::geo
