// The accelerator's kernel entry points. Each validates its inputs, then runs on the backend named by
// `selection.selected`: the CPU loops here, the Metal dispatch (metal/dispatch.h) or the WebGPU execution
// (webgpu/kernels.h). GPU results and failures come back unchanged; nothing falls back to the CPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "accelerator/backend.h"

namespace zandrel::accelerator {

// A list of rows stored back to back. Rows share `width` when `offsets` is empty; otherwise row r is
// data[offsets[r], offsets[r + 1]) and rows may differ in length (the entry points refuse that).
template <class T> struct RowSet {
    std::span<const T> data;
    size_t rows = 0;
    size_t width = 0;
    std::span<const size_t> offsets;

    // Rows of one width back to back; a shape larger than the data is a caller fault, refused here.
    static RowSet rectangular(std::span<const T> data, size_t rows, size_t width) {
        if (width != 0 && (rows > data.size() / width)) throw std::length_error("row set shape exceeds its data");
        return RowSet{data, rows, width, {}};
    }
    size_t row_length(size_t r) const { return offsets.empty() ? width : offsets[r + 1] - offsets[r]; }
    std::span<const T> row(size_t r) const {
        return offsets.empty() ? data.subspan(r * width, width) : data.subspan(offsets[r], row_length(r));
    }
    // The rows as one row-major block; valid once every row is known to have length `w`.
    std::span<const T> flat(size_t w) const {
        return offsets.empty() ? data.first(rows * w) : data.subspan(offsets[0], rows * w);
    }
};

using IndexPair = std::array<uint64_t, 2>; // (source row, destination row)

std::vector<double> affine_scores(const BackendSelection& selection, const RowSet<double>& features,
                                  std::span<const double> means, std::span<const double> weights,
                                  std::span<const double> intercepts);
// N rows of O outputs, row-major.
std::vector<float> dense_layer(const BackendSelection& selection, const RowSet<float>& features,
                               std::span<const float> weights, std::span<const float> biases);
// N rows of M squared distances, row-major.
std::vector<float> pairwise_squared_distances(const BackendSelection& selection, const RowSet<float>& left,
                                              const RowSet<float>& right);
std::vector<double> pair_sigmoid_scores(const BackendSelection& selection, const RowSet<float>& embeddings,
                                        std::span<const IndexPair> pairs);

std::vector<float> csr_diffusion(const BackendSelection& selection, std::span<const uint32_t> indptr,
                                 std::span<const uint32_t> indices, std::span<const float> weights,
                                 uint64_t channels, std::span<const float> values);
struct CsrDiffusionGradients {
    std::vector<float> values;
    std::vector<float> weights;
};
CsrDiffusionGradients
csr_diffusion_backward(const BackendSelection& selection, std::span<const uint32_t> indptr,
                       std::span<const uint32_t> indices, std::span<const float> weights, uint64_t channels,
                       std::span<const float> values, std::span<const float> output_grad);
std::vector<float> csr_row_softmax(const BackendSelection& selection, std::span<const uint32_t> indptr,
                                   std::span<const float> logits);
std::vector<float> csr_row_softmax_backward(const BackendSelection& selection,
                                            std::span<const uint32_t> indptr, std::span<const float> weights,
                                            std::span<const float> output_grad);

// Updates parameters and both moments in place; on any failure they are left exactly as they were.
void adamw_step(const BackendSelection& selection, std::span<float> parameters, std::span<float> first_moment,
                std::span<float> second_moment, std::span<const float> gradients, uint64_t step,
                float learning_rate, float weight_decay);
std::vector<float> layer_norm(const BackendSelection& selection, std::span<const float> values, uint64_t rows,
                              uint64_t width, std::span<const float> gamma, std::span<const float> beta);

std::vector<float> evaluate_scalar_graph(const BackendSelection& selection,
                                         std::span<const float> initial_values,
                                         std::span<const uint8_t> opcodes, std::span<const uint32_t> left,
                                         std::span<const uint32_t> right);
// Returns the loss before the update; on any failure the parameters and moments are left as they were.
float scalar_graph_train_step(const BackendSelection& selection, std::span<const float> initial_values,
                              std::span<const uint8_t> opcodes, std::span<const uint32_t> left,
                              std::span<const uint32_t> right, std::span<const uint32_t> parameter_ids,
                              uint64_t loss, std::span<float> parameters, std::span<float> first_moment,
                              std::span<float> second_moment, uint64_t step, float learning_rate,
                              float weight_decay);
void train_tanh_mlp(const BackendSelection& selection, const RowSet<float>& inputs,
                    std::span<const float> targets, uint64_t hidden_size, uint64_t epochs,
                    float learning_rate, std::span<float> parameters);

// Single-precision integer power by repeated squaring (the optimisers' bias corrections).
float powi_f32(float base, int32_t exponent);

} // namespace zandrel::accelerator
