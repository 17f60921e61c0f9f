// Metal contexts: a device, a command queue and compiled pipeline states, kept per thread for the operations
// that run most often, built per call for the others. The scalar-graph contexts own grow-only reusable buffer
// slots.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/metal/device.h"

namespace zandrel::accelerator::metal {

struct MetalKernelContext {
    std::shared_ptr<Device> device;
    std::shared_ptr<CommandQueue> queue;
    PipelineRef pipeline;
};

struct MetalScalarGraphContext {
    std::shared_ptr<Device> device;
    std::shared_ptr<CommandQueue> queue;
    PipelineRef pipeline;
    std::array<BufferRef, 6> slots;
};

struct MetalScalarGraphTrainingContext {
    std::shared_ptr<Device> device;
    std::shared_ptr<CommandQueue> queue;
    // evaluate, backward, gather parameter gradients, AdamW
    std::array<PipelineRef, 4> pipelines;
    std::array<BufferRef, 16> slots;
};

// The message prefixes of one context kind; each is followed by the underlying text.
struct ContextMessages {
    std::string compile;
    std::string load;
    std::string pipeline;
};

// Device, library, function and pipeline in that order; throws AcceleratorError with the kind's message.
MetalKernelContext build_kernel_context(std::string_view source, std::string_view function,
                                        const ContextMessages& messages);
// A per-call context for a named kernel function.
MetalKernelContext create_metal_kernel_context(std::string_view source, std::string_view function);
MetalScalarGraphContext create_scalar_graph_context();
MetalScalarGraphTrainingContext create_scalar_graph_training_context();

// A per-thread cell: empty until a construction succeeds, then kept for the thread's life.
template <class Context> struct ThreadCell {
    std::optional<Context> context;
    bool in_use = false;
};

ThreadCell<MetalKernelContext>& metal_affine_context();
ThreadCell<MetalKernelContext>& metal_dense_context();
ThreadCell<MetalKernelContext>& metal_pair_scoring_context();
ThreadCell<MetalScalarGraphContext>& metal_scalar_graph_context();
ThreadCell<MetalScalarGraphTrainingContext>& metal_scalar_graph_training_context();

// Runs body(context) with exclusive use of the calling thread's context, constructing it first if the cell is
// empty. A failed construction leaves the cell empty, so the next call starts again at device discovery.
template <class Context, class Construct, class Body>
auto use_thread_context(ThreadCell<Context>& cell, Construct construct, Body&& body) {
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{cell.in_use};
    cell.in_use = true;
    if (!cell.context) cell.context.emplace(construct());
    return body(*cell.context);
}

// Keeps the slot's buffer when it already holds `bytes` (at least 1); otherwise replaces it with a larger
// one. Copies the bytes to its start and returns a reference for the call.
BufferRef upload_reusable_buffer(Device& device, std::span<BufferRef> slots, size_t slot,
                                 std::span<const unsigned char> bytes);

template <class T>
BufferRef upload_reusable(Device& device, std::span<BufferRef> slots, size_t slot,
                          std::span<const T> values) {
    return upload_reusable_buffer(
        device, slots, slot,
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(values.data()),
                                       values.size_bytes()));
}

// One compute pass of `buffers` at indices 0.. over a 1-D grid, committed and waited for.
void run_metal_kernel_1d(const MetalKernelContext& context, std::span<const BufferRef> buffers,
                         uint64_t grid_width);

// The threadgroup rule of every dispatch: the smaller of the grid width and the execution width.
Size threadgroup_for(const ComputePipelineState& pipeline, uint64_t grid_width);

} // namespace zandrel::accelerator::metal
