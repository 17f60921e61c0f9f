// The WebGPU kernel execution on the shared device. Every call builds its buffers and pipeline anew, runs one
// dispatch and reads the results back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/backend.h"
#include "accelerator/kernels.h"

namespace zandrel::accelerator::webgpu {

// Adds two generated vectors of length len and reports the checksum against its expected value,
// along with the elapsed time.
DispatchReport webgpu_run_dispatch_report(const BackendSelection& selection, uint64_t len);
// Computes one score per row; values are narrowed to float on the device and widened back.
std::vector<double> webgpu_affine_scores(std::span<const double> features, uint64_t rows, uint64_t cols,
                                         std::span<const double> means, std::span<const double> weights,
                                         std::span<const double> intercepts);
// Returns rows × biases.size() floats, one row after another.
std::vector<float> webgpu_dense_layer(std::span<const float> features, uint64_t rows, uint64_t cols,
                                      std::span<const float> weights, std::span<const float> biases);
// Computes one score per index pair; empty pairs return empty without using the device.
std::vector<double> webgpu_pair_sigmoid_scores(std::span<const float> embeddings, uint64_t rows, uint64_t dim,
                                               std::span<const IndexPair> pairs);
// Returns the node values after the shader has evaluated the graph in place.
std::vector<float> webgpu_evaluate_scalar_graph(std::span<const float> values,
                                                std::span<const uint8_t> opcodes,
                                                std::span<const uint32_t> left,
                                                std::span<const uint32_t> right);
// Updates parameters and both moments only after every read-back succeeds, then returns the loss
// node's new value.
float webgpu_scalar_graph_train_step(std::span<const float> values, std::span<const uint8_t> opcodes,
                                     std::span<const uint32_t> left, std::span<const uint32_t> right,
                                     std::span<const uint32_t> parameter_ids, uint64_t loss,
                                     std::span<float> parameters, std::span<float> first_moment,
                                     std::span<float> second_moment, float learning_rate, float weight_decay,
                                     uint64_t step);
// Overwrites parameters with the trained values after one dispatch that runs every epoch.
void webgpu_train_tanh_mlp(std::span<const float> inputs, uint64_t rows, uint64_t input_size,
                           std::span<const float> targets, uint64_t hidden_size, float learning_rate,
                           uint64_t epochs, std::span<float> parameters);
std::vector<float> webgpu_layer_norm(std::span<const float> x, uint64_t rows, uint64_t width,
                                     std::span<const float> gamma, std::span<const float> beta);
// Returns values.size() floats.
std::vector<float> webgpu_csr_diffusion(std::span<const uint32_t> indptr, std::span<const uint32_t> indices,
                                        std::span<const float> weights, std::span<const float> values,
                                        uint64_t channels);
// Covers one output per logit.
std::vector<float> webgpu_csr_row_softmax(std::span<const uint32_t> indptr, std::span<const float> logits);
std::vector<float> webgpu_csr_row_softmax_backward(std::span<const uint32_t> indptr,
                                                   std::span<const float> weights,
                                                   std::span<const float> output_grad);
// Returns gradients for both the values and the edge weights.
CsrDiffusionGradients webgpu_csr_diffusion_backward(std::span<const uint32_t> indptr,
                                                    std::span<const uint32_t> indices,
                                                    std::span<const float> weights,
                                                    std::span<const float> values, uint64_t channels,
                                                    std::span<const float> output_grad);
// Updates all three spans in place, only after all three read-backs succeed.
void webgpu_adamw_step(std::span<float> parameters, std::span<float> first_moment,
                       std::span<float> second_moment, std::span<const float> gradients, float learning_rate,
                       float weight_decay, uint64_t step);

} // namespace zandrel::accelerator::webgpu
