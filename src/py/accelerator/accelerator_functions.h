// The accelerator's module functions, in registration order.
#pragma once

#include "py/frame/call.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zandrel::py {

// The conversion's own OverflowError for an integer beyond a narrow unsigned type, and a list of non-negative
// integers read as 32-bit values with it.
PythonError out_of_range();
std::vector<std::uint32_t> u32s(const Call& c, std::size_t i);

// The dispatch self-test body, "(backend=None, len=4096)": shared with the deep models' report function.
Ref accelerator_dispatch_report(Call& c);

extern const Entry accelerator_capabilities_value_entry;
extern const Entry accelerator_dispatch_report_value_entry;
extern const Entry accelerator_dense_layer_value_entry;
extern const Entry accelerator_affine_scores_value_entry;
extern const Entry accelerator_csr_diffusion_value_entry;
extern const Entry accelerator_graph_smooth_value_entry;
extern const Entry accelerator_csr_diffusion_backward_value_entry;
extern const Entry accelerator_csr_row_softmax_value_entry;
extern const Entry accelerator_csr_row_softmax_backward_value_entry;
extern const Entry accelerator_layer_norm_value_entry;
extern const Entry accelerator_pair_sigmoid_scores_value_entry;
extern const Entry accelerator_adamw_step_value_entry;
extern const Entry accelerator_scalar_graph_value_entry;
extern const Entry accelerator_scalar_graph_train_step_value_entry;
extern const Entry accelerator_train_tanh_mlp_value_entry;
extern const Entry accelerator_pairwise_squared_distances_value_entry;
extern const Entry accelerator_workload_decision_value_entry;

// Tells the accelerator where the `wgpu` package keeps the WebGPU library, without importing the package.
// Called once at module import, with the interpreter lock held; finding nothing leaves WebGPU without a
// device.
void locate_webgpu_library();

} // namespace zandrel::py
