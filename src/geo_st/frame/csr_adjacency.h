// The weighted directed node graph of the graph forecasters, in compressed sparse rows. The entries of row i
// (positions indptr[i] .. indptr[i+1] of `indices` and `data`) are the outgoing edges of node i.
//
// Invariants after `make`: indptr has node count + 1 entries, starts at 0, never decreases and ends at the
// edge count; indices and data have the edge count of entries; every index is below the node count; every
// weight is finite. Negative and zero weights, self-loops, repeated edges and any order within a row are kept
// as given. A record read from stored JSON has passed none of these checks, so the operations below clamp
// every range they walk and skip entries out of range instead of trusting them.
#pragma once

#include "json/fwd.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::st {

struct CsrAdjacency {
    std::vector<std::uint64_t> indptr;
    std::vector<std::uint64_t> indices;
    std::vector<double> data;

    // Checks the three sequences against the node count and keeps them unchanged; the first failed check
    // throws SpatioTemporalError InvalidFrame.
    static CsrAdjacency make(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                             std::vector<double> data, std::uint64_t node_count);

    // indptr's length minus one (0 for an empty indptr).
    std::uint64_t node_count() const noexcept { return indptr.empty() ? 0 : indptr.size() - 1; }

    // Every row's weights divided by the row's sum of absolute weights; empty and all-zero rows unchanged.
    CsrAdjacency row_normalized() const;
    // The transpose (row j lists every row naming column j, by increasing source row), row-normalised.
    CsrAdjacency transposed_row_normalized(std::uint64_t node_count) const;
    // out[i] = sum over row i of data[e] * x[indices[e]], for i below out's length. Allocates nothing.
    void multiply_vector(std::span<const double> x, std::span<double> out) const noexcept;

    bool operator==(const CsrAdjacency&) const = default;
};

// Runs the checks of CsrAdjacency::make on a record without copying it.
void check_csr_adjacency(const std::vector<std::uint64_t>& indptr, const std::vector<std::uint64_t>& indices,
                         const std::vector<double>& data, std::uint64_t node_count);

// JSON form: {"indptr":[...],"indices":[...],"data":[...]}; reading checks shape and types only.
const json::RecordDesc& json_record(const CsrAdjacency*);
std::string csr_adjacency_to_json(const CsrAdjacency& adjacency, json::Layout layout);
// A reading failure is SpatioTemporalError Serde with the reader's text.
CsrAdjacency csr_adjacency_from_json(std::string_view text);

} // namespace zandrel::st
