/*
 * Builds, validates and queries sparse spatial weight matrices in compressed sparse rows. Every
 * construction ends in create, which checks offsets, columns and weights before taking the
 * vectors. from_edges first merges an edge list in a map ordered by row then column, then walks it
 * once to lay out the rows. The queries only read indptr, indices and data, and rely on create's
 * invariants for in-range offsets.
 */
#include "geo_core/spatial_weights.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "geo_core/error.h"

#include <cmath>
#include <map>
#include <utility>

namespace zandrel::geo {
namespace {

constexpr std::string_view kInvalidIndptr = "invalid CSR indptr for n_nodes/nnz";
// kInvalidShape covers two cases: a data length that differs from indices, and offsets that
// decrease.
constexpr std::string_view kInvalidShape = "invalid CSR shape";
constexpr std::string_view kInvalidEntries = "CSR indices and data must be valid";
constexpr std::string_view kNodeIdsLength = "node_ids length must match n_nodes";
constexpr std::string_view kNodesPositive = "n_nodes must be positive";
constexpr std::string_view kInvalidEdge = "edges must reference valid nodes with non-negative finite weights";

// An ordered-map insert or find in the interrupt budget's units: millions of them take seconds.
constexpr std::uint64_t kMapStepWork = 64;

// Negative zero passes: it compares equal to zero.
bool valid_weight(double w) {
    return std::isfinite(w) && w >= 0.0;
}

} // namespace

SpatialWeights SpatialWeights::create(std::uint64_t n_nodes, std::vector<std::uint64_t> indptr,
                                      std::vector<std::uint64_t> indices, std::vector<double> data,
                                      std::optional<std::vector<std::string>> node_ids, bool row_normalized) {
    // nnz counts stored entries, repeats included. Example: n_nodes 3 with four indices needs
    // indptr like [0, 2, 2, 4].
    const std::uint64_t nnz = indices.size();
    // The empty test comes first, so indptr.size() - 1 is never taken on an empty vector, where it
    // would wrap.
    if (n_nodes == 0 || indptr.empty() || indptr.size() - 1 != n_nodes || indptr.front() != 0 ||
        indptr.back() != nnz)
        raise_invalid_input(kInvalidIndptr);
    if (data.size() != indices.size()) raise_invalid_input(kInvalidShape);
    for (std::size_t i = 0; i + 1 < indptr.size(); ++i)
        if (indptr[i + 1] < indptr[i]) raise_invalid_input(kInvalidShape);
    for (std::uint64_t column : indices)
        if (column >= n_nodes) raise_invalid_input(kInvalidEntries);
    for (double w : data)
        if (!valid_weight(w)) raise_invalid_input(kInvalidEntries);
    if (node_ids && node_ids->size() != n_nodes) raise_invalid_input(kNodeIdsLength);
    SpatialWeights w;
    w.n_nodes = n_nodes;
    w.indptr = std::move(indptr);
    w.indices = std::move(indices);
    w.data = std::move(data);
    w.node_ids = std::move(node_ids);
    w.row_normalized = row_normalized;
    return w;
}

SpatialWeights SpatialWeights::from_edges(std::uint64_t n_nodes, const std::vector<WeightedEdge>& edges,
                                          bool symmetric) {
    if (n_nodes == 0) raise_invalid_input(kNodesPositive);
    // One ordered map over (row, column) holds what per-row maps would, with memory in proportion to the
    // edges rather than the nodes.
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> cells;
    InterruptBudget budget;
    for (const WeightedEdge& e : edges) {
        budget.spend(kMapStepWork);
        if (e.source >= n_nodes || e.target >= n_nodes || !valid_weight(e.weight))
            raise_invalid_input(kInvalidEdge);
        // operator[] starts a new cell at 0.0, so repeated pairs add up. A sum that overflows to
        // infinity is then refused by create as an invalid entry.
        cells[{e.source, e.target}] += e.weight;
        if (symmetric && e.source != e.target) cells[{e.target, e.source}] += e.weight;
    }
    std::vector<std::uint64_t> indptr;
    checked_allocation_count<std::uint64_t>(n_nodes); // the offsets need n_nodes + 1 entries
    indptr.reserve(static_cast<std::size_t>(n_nodes) + 1);
    std::vector<std::uint64_t> indices;
    std::vector<double> data;
    indices.reserve(cells.size());
    data.reserve(cells.size());
    indptr.push_back(0);
    // One iterator carried across rows meets each row's cells as one run with ascending columns.
    // Example: cells (0,1), (0,2), (2,0) with three nodes give indptr [0, 2, 2, 3].
    auto cell = cells.begin();
    for (std::uint64_t row = 0; row < n_nodes; ++row) {
        budget.spend(1);
        for (; cell != cells.end() && cell->first.first == row; ++cell) {
            indices.push_back(cell->first.second);
            data.push_back(cell->second);
        }
        indptr.push_back(indices.size());
    }
    // Ending in create rechecks the built arrays; the result has no node_ids and is not marked
    // normalized.
    return create(n_nodes, std::move(indptr), std::move(indices), std::move(data), std::nullopt, false);
}

bool SpatialWeights::is_symmetric(double tolerance) const {
    if (!std::isfinite(tolerance) || tolerance < 0.0) return false;
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> cells;
    InterruptBudget budget;
    for (std::uint64_t row = 0; row < n_nodes; ++row) {
        budget.spend(1 + kMapStepWork * (indptr[row + 1] - indptr[row]));
        for (std::uint64_t k = indptr[row]; k < indptr[row + 1]; ++k)
            cells.insert_or_assign({row, indices[k]}, data[k]);
    }
    for (const auto& [key, v] : cells) {
        budget.spend(kMapStepWork);
        // A cell with no mirror is compared against 0.0, so a one-way weight of 2 fails any
        // tolerance below 2. Each pair is checked from both sides.
        auto mirror = cells.find({key.second, key.first});
        const double m = mirror == cells.end() ? 0.0 : mirror->second;
        if (!(tolerance >= std::fabs(v - m))) return false;
    }
    return true;
}

SpatialWeights SpatialWeights::row_normalize() const {
    SpatialWeights out = *this;
    InterruptBudget budget;
    for (std::uint64_t row = 0; row < n_nodes; ++row) {
        budget.spend(1 + 2 * (indptr[row + 1] - indptr[row]));
        double sum = 0.0;
        for (std::uint64_t k = indptr[row]; k < indptr[row + 1]; ++k)
            sum += data[k];
        // Empty rows and rows of zero weights keep their values. Example: a row [1, 3] sums to 4
        // and becomes [0.25, 0.75].
        if (sum > 0.0)
            for (std::uint64_t k = indptr[row]; k < indptr[row + 1]; ++k)
                out.data[k] = data[k] / sum;
    }
    out.row_normalized = true;
    return out;
}

std::vector<std::uint64_t> SpatialWeights::isolated_nodes() const {
    std::vector<std::uint64_t> nodes;
    for (std::uint64_t row = 0; row < n_nodes; ++row)
        if (indptr[row] == indptr[row + 1]) nodes.push_back(row);
    return nodes;
}

} // namespace zandrel::geo
