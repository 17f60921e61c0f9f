/*
 * Builds, checks and transforms the CSR node graph. make runs check_csr_adjacency and then keeps
 * the three vectors unchanged. Normalisation, transposition and the matrix-vector product all walk
 * the rows through row_range, which clamps each row's edge positions to the shorter of indices and
 * data. This lets them handle a record that never passed the checks without reading out of range.
 * Both normalising operations share normalize_rows.
 */
#include "geo_st/frame/csr_adjacency.h"

#include "geo_st/frame/error.h"

#include <algorithm>
#include <cmath>

namespace zandrel::st {
namespace {

// The edge positions of row i, clamped to the stored lists (a stored record may break the invariants).
struct EdgeRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Example: with 3 indices, 5 weights and indptr[i]=2, indptr[i+1]=7, edges is 3 and the range is
// 2..3. A decreasing pair gives begin == end, an empty row. i must be below node_count() so that
// indptr[i + 1] exists.
EdgeRange row_range(const CsrAdjacency& a, std::size_t i) noexcept {
    const std::uint64_t edges = std::min(a.indices.size(), a.data.size());
    const std::uint64_t begin = std::min(a.indptr[i], edges);
    const std::uint64_t end = std::min(a.indptr[i + 1], edges);
    return {static_cast<std::size_t>(begin), static_cast<std::size_t>(std::max(begin, end))};
}

// Dividing by the sum of absolute values keeps signs: weights 2 and -2 become 0.5 and -0.5. A zero
// sum is left alone to avoid dividing by zero.
void normalize_rows(CsrAdjacency& a) {
    for (std::size_t i = 0; i < a.node_count(); ++i) {
        const EdgeRange r = row_range(a, i);
        double sum = 0.0;
        for (std::size_t e = r.begin; e < r.end; ++e)
            sum += std::abs(a.data[e]);
        if (sum > 0.0) {
            for (std::size_t e = r.begin; e < r.end; ++e)
                a.data[e] /= sum;
        }
    }
}

} // namespace

void check_csr_adjacency(const std::vector<std::uint64_t>& indptr, const std::vector<std::uint64_t>& indices,
                         const std::vector<double>& data, std::uint64_t node_count) {
    // node_count + 1 cannot wrap: a vector never holds 2^64 entries, so the comparison is made as equal
    // sizes.
    if (indptr.empty() || indptr.size() - 1 != node_count)
        throw SpatioTemporalError::invalid_frame("CSR indptr length must equal node_count + 1");
    if (indices.size() != data.size())
        throw SpatioTemporalError::invalid_frame("CSR indices and weights must have the same length");
    // Together with the nondecreasing check below, this puts every row's positions inside the edge
    // lists.
    if (indptr.front() != 0 || indptr.back() != indices.size())
        throw SpatioTemporalError::invalid_frame("CSR indptr must start at 0 and end at the edge count");
    for (std::size_t i = 1; i < indptr.size(); ++i) {
        if (indptr[i] < indptr[i - 1])
            throw SpatioTemporalError::invalid_frame("CSR indptr must be nondecreasing");
    }
    for (std::uint64_t index : indices) {
        if (index >= node_count)
            throw SpatioTemporalError::invalid_frame("CSR edge index exceeds node count");
    }
    for (double weight : data) {
        if (!std::isfinite(weight)) throw SpatioTemporalError::invalid_frame("CSR weights must be finite");
    }
}

CsrAdjacency CsrAdjacency::make(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                                std::vector<double> data, std::uint64_t node_count) {
    check_csr_adjacency(indptr, indices, data, node_count);
    return CsrAdjacency{std::move(indptr), std::move(indices), std::move(data)};
}

CsrAdjacency CsrAdjacency::row_normalized() const {
    CsrAdjacency out = *this;
    normalize_rows(out);
    return out;
}

CsrAdjacency CsrAdjacency::transposed_row_normalized(std::uint64_t node_count) const {
    // Source rows are limited to both counts, and edges naming a column at or above node_count are
    // dropped.
    const std::size_t rows = std::min<std::uint64_t>(node_count, this->node_count());
    // Counting sort by column: count, prefix sums, then scatter in source-row order.
    std::vector<std::uint64_t> count(node_count, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        const EdgeRange r = row_range(*this, i);
        for (std::size_t e = r.begin; e < r.end; ++e)
            if (indices[e] < node_count) ++count[indices[e]];
    }
    CsrAdjacency out;
    // Example: for node_count 3 with edges 0->1, 2->1 and 1->0, count is [1,2,0] and indptr
    // becomes [0,1,3,3].
    out.indptr.assign(node_count + 1, 0);
    for (std::size_t j = 0; j < node_count; ++j)
        out.indptr[j + 1] = out.indptr[j] + count[j];
    out.indices.resize(out.indptr.back());
    out.data.resize(out.indptr.back());
    // Each cursor starts at its row's first slot. Scanning source rows in ascending order
    // therefore lists sources in increasing order within each transposed row.
    std::vector<std::uint64_t> cursor(out.indptr.begin(), out.indptr.end() - 1);
    for (std::size_t i = 0; i < rows; ++i) {
        const EdgeRange r = row_range(*this, i);
        for (std::size_t e = r.begin; e < r.end; ++e) {
            const std::uint64_t j = indices[e];
            if (j >= node_count) continue;
            const std::uint64_t p = cursor[j]++;
            out.indices[p] = i;
            out.data[p] = data[e];
        }
    }
    normalize_rows(out);
    return out;
}

void CsrAdjacency::multiply_vector(std::span<const double> x, std::span<double> out) const noexcept {
    // Rows beyond node_count keep the zero from the fill. Edges whose column is not below x's
    // length add nothing.
    if (out.empty()) return;
    std::fill(out.begin(), out.end(), 0.0);
    const std::size_t rows = std::min<std::size_t>(out.size(), node_count());
    for (std::size_t i = 0; i < rows; ++i) {
        const EdgeRange r = row_range(*this, i);
        double sum = 0.0;
        for (std::size_t e = r.begin; e < r.end; ++e) {
            if (indices[e] < x.size()) sum += data[e] * x[indices[e]];
        }
        out[i] = sum;
    }
}

} // namespace zandrel::st
