// The Metal Shading Language sources of the Metal backend, compiled at run time, one library per source.
#pragma once

#include <string_view>

namespace zandrel::accelerator::metal::sources {

extern const std::string_view affine;                // affine_scores_f32
extern const std::string_view dense;                 // dense_layer_f32
extern const std::string_view scalar_graph;          // evaluate_scalar_graph_f32
extern const std::string_view pair_scoring;          // pair_sigmoid_scores_f32
extern const std::string_view scalar_graph_training; // evaluate_, backward_scalar_graph_f32,
                                                     // gather_parameter_gradients_f32, adamw_scalar_graph_f32
extern const std::string_view vector_add;            // vector_add_f32
extern const std::string_view tanh_mlp;              // train_tanh_mlp_f32
extern const std::string_view adamw;                 // adamw
extern const std::string_view layer_norm;            // layer_norm
extern const std::string_view csr_diffusion;         // csr_diffusion_f32
extern const std::string_view csr_row_softmax;       // csr_softmax
extern const std::string_view csr_edge_gradients;    // csr_edge_grad_f32
extern const std::string_view csr_row_softmax_backward; // csr_softmax_backward

} // namespace zandrel::accelerator::metal::sources
