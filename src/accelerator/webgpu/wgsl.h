// The WGSL compute shaders of the WebGPU backend, compiled on every kernel call. One `main` entry point each;
// storage buffers in group 0 at bindings 0, 1, ... with the parameter record last.
#pragma once

#include <string_view>

namespace zandrel::accelerator::webgpu::wgsl {

extern const std::string_view layer_norm;
extern const std::string_view affine_scores;
extern const std::string_view csr_diffusion;
extern const std::string_view tanh_mlp;
extern const std::string_view csr_row_softmax;
extern const std::string_view dense_layer;
extern const std::string_view scalar_graph;
extern const std::string_view vector_add;
extern const std::string_view csr_diffusion_backward;
extern const std::string_view pair_sigmoid_scores;
extern const std::string_view csr_row_softmax_backward;
extern const std::string_view scalar_graph_training;
extern const std::string_view adamw;

} // namespace zandrel::accelerator::webgpu::wgsl
