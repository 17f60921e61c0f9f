/*
 * Builds Metal compute contexts from kernel source: it gets the system default device, compiles
 * the source into a library, looks up each kernel function and makes its pipeline state, then
 * opens a command queue. Every failure becomes an AcceleratorError whose text is a ContextMessages
 * prefix followed by the underlying reason. The per-thread cells live in function-local
 * thread_local statics, so each thread holds its own context of each kind. upload_reusable_buffer
 * lets the scalar-graph contexts keep grow-only buffers across calls. run_metal_kernel_1d encodes,
 * commits and waits for one 1-D pass, so results can be read as soon as it returns.
 */
#include "accelerator/metal/context.h"

#include <algorithm>
#include <cstring>

#include "accelerator/error.h"
#include "accelerator/metal/sources.h"

namespace zandrel::accelerator::metal {

namespace {

// Keeps the library next to the device that compiled it, so the pipelines and queue built from it
// come from that same device.
struct Compiled {
    std::shared_ptr<Device> device;
    std::shared_ptr<Library> library;
};

// A null result from the device provider becomes an error here, so no caller ever holds a null
// device.
std::shared_ptr<Device> default_device() {
    std::shared_ptr<Device> device = create_system_default_device();
    if (!device) throw AcceleratorError("no Metal device is available");
    return device;
}

// Each compile asks create_system_default_device afresh, so every context gets whatever device the
// current provider returns. A compile failure is reported as compile_prefix followed by the
// compiler's text.
Compiled compile(std::string_view source, const std::string& compile_prefix) {
    Compiled compiled{default_device(), nullptr};
    std::string error;
    compiled.library = compiled.device->new_library_with_source(source, error);
    if (!compiled.library) throw AcceleratorError(compile_prefix + error);
    return compiled;
}

// Has two failure paths: a missing function uses the load prefix plus "Function 'name' does not
// exist", and a pipeline failure uses the pipeline prefix plus the device's text. The scalar-graph
// contexts pass empty load and pipeline prefixes, so their messages are those bare texts.
PipelineRef make_pipeline(Device& device, Library& library, std::string_view function,
                          const ContextMessages& messages) {
    std::shared_ptr<Function> fn = library.new_function_with_name(function);
    if (!fn)
        throw AcceleratorError(messages.load + "Function '" + std::string(function) + "' does not exist");
    std::string error;
    PipelineRef pipeline = device.new_compute_pipeline_state_with_function(*fn, error);
    if (!pipeline) throw AcceleratorError(messages.pipeline + error);
    return pipeline;
}

} // namespace

MetalKernelContext build_kernel_context(std::string_view source, std::string_view function,
                                        const ContextMessages& messages) {
    Compiled compiled = compile(source, messages.compile);
    // Any throw here or in compile leaves no queue created. The returned context keeps no
    // reference to the library.
    PipelineRef pipeline = make_pipeline(*compiled.device, *compiled.library, function, messages);
    auto queue = compiled.device->new_command_queue();
    return MetalKernelContext{std::move(compiled.device), std::move(queue), std::move(pipeline)};
}

MetalKernelContext create_metal_kernel_context(std::string_view source, std::string_view function) {
    // The function name goes into every prefix: for "adamw" the compile prefix reads "failed to
    // compile Metal kernel adamw: ".
    const std::string name(function);
    return build_kernel_context(source, function,
                                {"failed to compile Metal kernel " + name + ": ",
                                 "failed to load Metal kernel " + name + ": ",
                                 "failed to create Metal pipeline " + name + ": "});
}

MetalScalarGraphContext create_scalar_graph_context() {
    const ContextMessages messages{"failed to compile Metal scalar-graph kernel: ", "", ""};
    Compiled compiled = compile(sources::scalar_graph, messages.compile);
    PipelineRef pipeline =
        make_pipeline(*compiled.device, *compiled.library, "evaluate_scalar_graph_f32", messages);
    auto queue = compiled.device->new_command_queue();
    // The six buffer slots start empty and are filled on first use by upload_reusable.
    return MetalScalarGraphContext{std::move(compiled.device), std::move(queue), std::move(pipeline), {}};
}

MetalScalarGraphTrainingContext create_scalar_graph_training_context() {
    const ContextMessages messages{"failed to compile Metal scalar-graph training kernels: ", "", ""};
    Compiled compiled = compile(sources::scalar_graph_training, messages.compile);
    MetalScalarGraphTrainingContext context;
    constexpr std::string_view functions[] = {"evaluate_scalar_graph_f32", "backward_scalar_graph_f32",
                                              "gather_parameter_gradients_f32", "adamw_scalar_graph_f32"};
    // The pipelines are stored in array order, and dispatch.cpp uses that order as
    // pipelines[0..3]. If any of the four functions is missing, the throw means no context is
    // returned.
    for (size_t i = 0; i < 4; ++i) {
        context.pipelines[i] = make_pipeline(*compiled.device, *compiled.library, functions[i], messages);
    }
    context.queue = compiled.device->new_command_queue();
    context.device = std::move(compiled.device);
    return context;
}

ThreadCell<MetalKernelContext>& metal_affine_context() {
    // A function-local thread_local is built on the first call in each thread. Its cell holds no
    // context until use_thread_context constructs one.
    thread_local ThreadCell<MetalKernelContext> cell;
    return cell;
}
ThreadCell<MetalKernelContext>& metal_dense_context() {
    thread_local ThreadCell<MetalKernelContext> cell;
    return cell;
}
ThreadCell<MetalKernelContext>& metal_pair_scoring_context() {
    thread_local ThreadCell<MetalKernelContext> cell;
    return cell;
}
ThreadCell<MetalScalarGraphContext>& metal_scalar_graph_context() {
    thread_local ThreadCell<MetalScalarGraphContext> cell;
    return cell;
}
ThreadCell<MetalScalarGraphTrainingContext>& metal_scalar_graph_training_context() {
    thread_local ThreadCell<MetalScalarGraphTrainingContext> cell;
    return cell;
}

BufferRef upload_reusable_buffer(Device& device, std::span<BufferRef> slots, size_t slot,
                                 std::span<const unsigned char> bytes) {
    // At least one byte is needed so that an empty span still gets a buffer to bind. Example: a
    // held 64-byte buffer is kept for 40 bytes, while 100 bytes replaces it with a 100-byte
    // buffer. Bytes past the copied length keep whatever an earlier call left there.
    const uint64_t required = std::max<uint64_t>(bytes.size(), 1);
    BufferRef& held = slots[slot];
    if (!held || held->length() < required) held = device.new_buffer_with_length(required);
    // An empty span skips the copy, so its data pointer is never read.
    if (!bytes.empty()) std::memcpy(held->contents(), bytes.data(), bytes.size());
    return held;
}

// Example: with execution width 32, a grid of 10 gets a threadgroup of 10, a grid of 1000 gets 32,
// and a grid of 0 gets 1. A reported width of 0 is treated as 1.
Size threadgroup_for(const ComputePipelineState& pipeline, uint64_t grid_width) {
    const uint64_t width = std::max<uint64_t>(pipeline.thread_execution_width(), 1);
    return Size{std::min(std::max<uint64_t>(grid_width, 1), width), 1, 1};
}

void run_metal_kernel_1d(const MetalKernelContext& context, std::span<const BufferRef> buffers,
                         uint64_t grid_width) {
    std::shared_ptr<CommandBuffer> commands = context.queue->command_buffer();
    ComputeCommandEncoder& encoder = commands->compute_command_encoder();
    encoder.set_compute_pipeline_state(context.pipeline);
    // Buffers are bound by their position, each at byte offset 0.
    for (size_t i = 0; i < buffers.size(); ++i)
        encoder.set_buffer(buffers[i], 0, static_cast<uint32_t>(i));
    // An empty grid is still dispatched as one thread. The callers in dispatch.cpp that must avoid
    // that skip the call themselves.
    const uint64_t g = std::max<uint64_t>(grid_width, 1);
    encoder.dispatch_threads(Size{g, 1, 1}, threadgroup_for(*context.pipeline, g));
    encoder.end_encoding();
    commands->commit();
    // Blocks until the GPU work is done, so the host can read the output buffers right after the
    // return.
    commands->wait_until_completed();
}

} // namespace zandrel::accelerator::metal
