// Pieces the GraphSAGE forward pass and training share.
#pragma once

#include <cstdint>
#include <vector>

#include "neural/graph/graphsage.h"

namespace zandrel::neural {

// Work (a product of rows and widths) from which a selected backend other than "cpu" takes it.
inline constexpr std::uint64_t kOffloadThreshold = 16384;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
// a * b elements of f32, or an AllocationError (MemoryError) when the machine cannot hold them.
std::size_t checked_size(std::uint64_t a, std::uint64_t b);
bool offloads(const accelerator::BackendSelection& backend, std::uint64_t work);

// The 32-bit sparse form of aggregation lists handed to the accelerator: weight 1 / (list length) per entry.
struct CsrForm {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> indices;
    std::vector<float> weights;
};
CsrForm csr_form(const NeighborLists& lists);

// The feature rows as a matrix once every row has input_dim values ("row {} has width {}, expected {}").
Matrix checked_features(const FloatRows& rows, std::uint64_t input_dim);
// The same after the row count check ("expected {} rows of features, got {}").
Matrix checked_graph_features(const GraphSageGraph& graph, const FloatRows& rows, std::uint64_t input_dim);

// The logistic loss of the encoders clamps probabilities into [2^-23, 1 - 2^-23].
inline constexpr float kProbabilityFloor = 1.1920929e-7f; // 2^-23
inline constexpr float kProbabilityCeiling = 0.9999999f;  // 1 - 2^-23
float stable_sigmoid(float x);

// The pre-activations x W + bias of n rows of `width` values: on the backend when the product is large
// enough, else on the CPU kernel.
Matrix dense_product(const accelerator::BackendSelection& backend, const std::vector<float>& x, std::size_t n,
                     std::size_t width, const std::vector<float>& w, const std::vector<float>& bias,
                     std::size_t outs);
// max(z, 0) element by element.
Matrix rectified(const Matrix& z);

// An in x out row-major matrix as out x in.
std::vector<float> transposed(const std::vector<float>& w, std::size_t in, std::size_t out);
// Rectifier mask of the pre-activations: -1 where the gradient passes (z > 0, or NaN), 0 where it stops.
std::vector<std::int32_t> pass_mask(const Matrix& p);

// Groups values into list_count ascending lists without repeats: value i goes to list keys[i].
NeighborLists grouped_lists(std::size_t list_count, const std::vector<std::uint64_t>& keys,
                            const std::vector<std::uint64_t>& values);

} // namespace zandrel::neural
