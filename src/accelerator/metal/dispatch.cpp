/*
 * Carries out the Metal side of each accelerator kernel. Each function checks that its counts fit
 * 32 bits, copies host data into device buffers, binds them at argument indices 0.. in a fixed
 * order, dispatches a grid, waits, and copies the results back. Affine, dense, pair scoring and
 * both scalar-graph functions reuse per-thread contexts through use_thread_context; the others
 * build a fresh context on every call. Double inputs are narrowed to float for the device and
 * widened back afterwards. Scalar graphs are split into dependency levels and run as one pass per
 * level inside a single command buffer. CSR diffusion backward transposes the graph on the host
 * and reuses the forward kernel.
 */
#include "accelerator/metal/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "accelerator/metal/context.h"
#include "accelerator/metal/sources.h"
#include "accelerator/routing.h"
#include "base/interrupt.h"

namespace zandrel::accelerator::metal {

namespace {

// Copies the values into a new buffer of at least one byte, so an empty span can still be bound.
template <class T> BufferRef input(Device& device, std::span<const T> values) {
    return device.new_buffer_with_bytes(values.data(), std::max<uint64_t>(values.size_bytes(), 1));
}

// count × sizeof(T) bytes, with a minimum of one, so a zero count still gives a bindable buffer.
template <class T> BufferRef output(Device& device, uint64_t count) {
    return device.new_buffer_with_length(std::max<uint64_t>(count * sizeof(T), 1));
}

// A one-element 32-bit argument buffer. checked_u32 refuses a value past the 32-bit range with an
// AcceleratorError that names `what`.
BufferRef uint_arg(Device& device, uint64_t value, std::string_view what) {
    const uint32_t v = checked_u32(value, what);
    return device.new_buffer_with_bytes(&v, sizeof v);
}

BufferRef float_arg(Device& device, float value) {
    return device.new_buffer_with_bytes(&value, sizeof value);
}

// Returns an owned vector that outlives the buffer, unlike view.
template <class T> std::vector<T> read(const BufferRef& buffer, uint64_t count) {
    std::vector<T> values(count);
    detail::copy_bytes(values.data(), buffer->contents(), count * sizeof(T));
    return values;
}

// A span straight over the buffer's contents. It stays valid only while the buffer is alive, so
// callers use it before the buffer is released.
template <class T> std::span<const T> view(const BufferRef& buffer, uint64_t count) {
    return {static_cast<const T*>(buffer->contents()), count};
}

std::vector<float> narrow(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<float>(values[i]);
    return out;
}

std::vector<double> widen(const BufferRef& buffer, uint64_t count) {
    std::span<const float> values = view<float>(buffer, count);
    return std::vector<double>(values.begin(), values.end());
}

// The kernels index with 32-bit arithmetic, so every element count must fit 32 bits.
void check_count(uint64_t count, std::string_view what) {
    checked_u32(count, what);
}

// True for an empty span. False as soon as any value is NaN or infinite.
bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// schedule lists node indices grouped by level, and level_offsets[k] is where level k starts
// inside schedule. Leaves are never pushed, so level 0 is always empty, which is why every pass
// loop starts at level 1.
struct LevelSchedule {
    std::vector<uint32_t> schedule;
    std::vector<uint32_t> level_offsets; // one per level, level 0 included
    std::vector<uint32_t> level_sizes;   // nodes per level
};

bool binary(uint8_t op) {
    // For these opcodes the node reads both left and right operands; every other non-leaf opcode
    // reads only left.
    return op == 2 || op == 3 || op == 4 || op == 10;
}

// A node's depth is one more than the deepest operand it reads, and opcodes 0 and 1 are leaves at
// depth 0. The single forward pass reads depth[left[i]] as already set, so operands must come
// before the node that uses them. Example: nodes 0 and 1 are leaves, 2 = binary(0,1), 3 = unary(2)
// and 4 = binary(0,3). This gives schedule [2,3,4], offsets [0,0,1,2] and sizes [0,1,1,1].
LevelSchedule build_level_schedule(std::span<const uint8_t> opcodes, std::span<const uint32_t> left,
                                   std::span<const uint32_t> right) {
    std::vector<uint32_t> depth(opcodes.size(), 0);
    std::vector<std::vector<uint32_t>> levels(1);
    for (size_t i = 0; i < opcodes.size(); ++i) {
        const uint8_t op = opcodes[i];
        if (op <= 1) continue;
        uint32_t d = depth[left[i]] + 1;
        if (binary(op)) d = std::max(d, depth[right[i]] + 1);
        depth[i] = d;
        // Grows the level list only when a node is deeper than any seen so far. Nodes at equal
        // depth share a level, so they can run in the same pass.
        if (levels.size() <= d) levels.resize(d + 1);
        levels[d].push_back(static_cast<uint32_t>(i));
    }
    LevelSchedule out;
    for (const auto& level : levels) {
        out.level_offsets.push_back(static_cast<uint32_t>(out.schedule.size()));
        out.level_sizes.push_back(static_cast<uint32_t>(level.size()));
        out.schedule.insert(out.schedule.end(), level.begin(), level.end());
    }
    return out;
}

// Each pair is a buffer and its byte offset, bound at indices 0, 1, … in list order. Each call
// opens its own encoder, so a pass finishes before the next one encoded in the same command buffer
// begins.
void encode_pass(CommandBuffer& commands, const PipelineRef& pipeline,
                 std::initializer_list<std::pair<BufferRef, uint64_t>> bindings, uint64_t grid) {
    ComputeCommandEncoder& encoder = commands.compute_command_encoder();
    encoder.set_compute_pipeline_state(pipeline);
    uint32_t index = 0;
    for (const auto& [buffer, offset] : bindings)
        encoder.set_buffer(buffer, offset, index++);
    encoder.dispatch_threads(Size{grid, 1, 1}, threadgroup_for(*pipeline, grid));
    encoder.end_encoding();
}

const ContextMessages affine_messages{
    "failed to compile Metal affine kernel: ", "failed to load Metal affine kernel: ",
    "failed to create Metal affine pipeline: "};
const ContextMessages dense_messages{
    "failed to compile Metal dense layer kernel: ", "failed to load Metal dense layer kernel: ",
    "failed to create Metal dense layer pipeline: "};
const ContextMessages pair_messages{
    "failed to compile Metal pair scoring kernel: ", "failed to load Metal pair scoring kernel: ",
    "failed to create Metal pair scoring pipeline: "};
// Unlike create_metal_kernel_context, these prefixes do not include the function name.
const ContextMessages self_test_messages{
    "failed to compile Metal kernel: ", "failed to load Metal kernel: ", "failed to create Metal pipeline: "};
const ContextMessages tanh_messages{
    "failed to compile Metal tanh-MLP training kernel: ", "failed to load Metal tanh-MLP training kernel: ",
    "failed to create Metal tanh-MLP training pipeline: "};

} // namespace

// The host fills left with 0.5i and right with 1.5i, so each sum is 2i and the expected checksum
// len(len - 1) matches the CPU self-test. The budget is spent once per element in both host loops.
DispatchReport metal_run_dispatch_report(const BackendSelection& selection, uint64_t len) {
    check_count(len, "vector length");
    std::vector<float> left(len);
    std::vector<float> right(len);
    InterruptBudget budget;
    for (uint64_t i = 0; i < len; ++i) {
        budget.spend(1);
        left[i] = static_cast<float>(i) * 0.5f;
        right[i] = static_cast<float>(i) * 1.5f;
    }
    // Timing starts after the host fill, so it covers compiling the kernel, building the pipeline,
    // uploading, dispatching and summing.
    const auto start = std::chrono::steady_clock::now();
    // Builds a fresh context on every call instead of using a per-thread cell.
    MetalKernelContext context =
        build_kernel_context(sources::vector_add, "vector_add_f32", self_test_messages);
    Device& device = *context.device;
    BufferRef out = output<float>(device, len);
    const BufferRef buffers[] = {input<float>(device, left), input<float>(device, right), out};
    run_metal_kernel_1d(context, buffers, len);
    double checksum = 0.0;
    for (float v : view<float>(out, len)) {
        budget.spend(1);
        checksum += static_cast<double>(v);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;

    DispatchReport report;
    report.requested = selection.requested;
    report.selected = selection.selected;
    report.operation = "vector_add_f32";
    report.len = len;
    report.checksum = checksum;
    report.expected_checksum = static_cast<double>(len - 1) * static_cast<double>(len);
    report.elapsed_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
    report.accelerated = true;
    return report;
}

// All double inputs are narrowed to float before a context is taken. Each of the `rows` threads
// produces one score, and the scores are widened back to double.
std::vector<double> metal_affine_scores(std::span<const double> features, uint64_t rows, uint64_t cols,
                                        std::span<const double> means, std::span<const double> weights,
                                        std::span<const double> intercepts) {
    check_count(features.size(), "affine feature count");
    check_count(rows, "affine row count");
    const std::vector<float> f = narrow(features), m = narrow(means), w = narrow(weights),
                             b = narrow(intercepts);
    // The construct lambda runs only while the thread's cell is empty. After a failed build the
    // cell stays empty and the next call tries again.
    return use_thread_context(
        metal_affine_context(),
        [] { return build_kernel_context(sources::affine, "affine_scores_f32", affine_messages); },
        [&](MetalKernelContext& context) {
            Device& device = *context.device;
            BufferRef out = output<float>(device, rows);
            const BufferRef buffers[] = {input<float>(device, f),
                                         input<float>(device, m),
                                         input<float>(device, w),
                                         input<float>(device, b),
                                         out,
                                         uint_arg(device, cols, "affine width")};
            run_metal_kernel_1d(context, buffers, rows);
            return widen(out, rows);
        });
}

std::vector<float> metal_dense_layer(std::span<const float> features, uint64_t rows, uint64_t cols,
                                     std::span<const float> weights, std::span<const float> biases) {
    // The output width comes from the bias count. Its product with rows must also fit 32 bits,
    // because it sizes the output.
    const uint64_t outs = biases.size();
    check_count(features.size(), "dense feature count");
    check_count(weights.size(), "dense weight count");
    check_count(rows * outs, "dense output count");
    return use_thread_context(
        metal_dense_context(),
        [] { return build_kernel_context(sources::dense, "dense_layer_f32", dense_messages); },
        [&](MetalKernelContext& context) {
            Device& device = *context.device;
            BufferRef out = output<float>(device, rows * outs);
            std::shared_ptr<CommandBuffer> commands = context.queue->command_buffer();
            ComputeCommandEncoder& encoder = commands->compute_command_encoder();
            encoder.set_compute_pipeline_state(context.pipeline);
            const BufferRef buffers[] = {
                input<float>(device, features),        input<float>(device, weights),
                input<float>(device, biases),          out,
                uint_arg(device, cols, "dense width"), uint_arg(device, outs, "dense output width")};
            for (uint32_t i = 0; i < 6; ++i)
                encoder.set_buffer(buffers[i], 0, i);
            // A 2-D grid gives one thread per (row, output) pair. Only the row count is passed to
            // threadgroup_for, so the threadgroup height stays at 1.
            encoder.dispatch_threads(Size{rows, outs, 1}, threadgroup_for(*context.pipeline, rows));
            encoder.end_encoding();
            commands->commit();
            commands->wait_until_completed();
            // Copied out before the return, since the output buffer is released with this call.
            return read<float>(out, rows * outs);
        });
}

std::vector<double> metal_pair_sigmoid_scores(std::span<const float> embeddings, uint64_t rows, uint64_t dim,
                                              std::span<const IndexPair> pairs) {
    // An empty pair list returns before any context or buffer is made.
    if (pairs.empty()) return {};
    check_count(embeddings.size(), "embedding value count");
    check_count(pairs.size() * 2, "pair index count");
    // Pair p goes to flat[2p] and flat[2p + 1]. Example: pairs (3,7) and (0,2) become [3,7,0,2].
    // Any index past 32 bits is refused.
    std::vector<uint32_t> flat(pairs.size() * 2);
    for (size_t p = 0; p < pairs.size(); ++p) {
        flat[2 * p] = checked_u32(pairs[p][0], "pair source index");
        flat[2 * p + 1] = checked_u32(pairs[p][1], "pair target index");
    }
    return use_thread_context(
        metal_pair_scoring_context(),
        [] { return build_kernel_context(sources::pair_scoring, "pair_sigmoid_scores_f32", pair_messages); },
        [&](MetalKernelContext& context) {
            Device& device = *context.device;
            BufferRef out = output<float>(device, pairs.size());
            const BufferRef buffers[] = {input<float>(device, embeddings), input<uint32_t>(device, flat), out,
                                         uint_arg(device, dim, "embedding width")};
            run_metal_kernel_1d(context, buffers, pairs.size());
            return widen(out, pairs.size());
        });
}

std::vector<float> metal_evaluate_scalar_graph(std::span<const float> values,
                                               std::span<const uint8_t> opcodes,
                                               std::span<const uint32_t> left,
                                               std::span<const uint32_t> right) {
    check_count(values.size(), "scalar graph node count");
    // The schedule is built before the context is taken, so a malformed graph fails without using
    // the GPU.
    const LevelSchedule levels = build_level_schedule(opcodes, left, right);
    return use_thread_context(
        metal_scalar_graph_context(), create_scalar_graph_context, [&](MetalScalarGraphContext& context) {
            Device& device = *context.device;
            std::span<BufferRef> slots(context.slots);
            // Each argument keeps its own slot index across calls, so a slot only grows when a
            // larger graph arrives.
            BufferRef slot_values = upload_reusable(device, slots, 0, values);
            BufferRef slot_ops = upload_reusable(device, slots, 1, opcodes);
            BufferRef slot_left = upload_reusable(device, slots, 2, left);
            BufferRef slot_right = upload_reusable(device, slots, 3, right);
            BufferRef slot_schedule =
                upload_reusable(device, slots, 4, std::span<const uint32_t>(levels.schedule));
            BufferRef slot_offsets =
                upload_reusable(device, slots, 5, std::span<const uint32_t>(levels.level_offsets));
            std::shared_ptr<CommandBuffer> commands = context.queue->command_buffer();
            // Level 0 is empty, so passes start at level 1. Binding the offsets buffer at byte 4k
            // makes its first element level_offsets[k]: k = 2 starts at byte 8. Levels run in
            // order, so each one reads values the earlier passes have written.
            for (size_t k = 1; k < levels.level_sizes.size(); ++k) {
                encode_pass(*commands, context.pipeline,
                            {{slot_values, 0},
                             {slot_ops, 0},
                             {slot_left, 0},
                             {slot_right, 0},
                             {slot_schedule, 0},
                             {slot_offsets, 4 * k}},
                            levels.level_sizes[k]);
            }
            commands->commit();
            commands->wait_until_completed();
            // The result is read back from the values buffer itself, which the passes update in
            // place. Only values.size() elements are read, because a reused slot may be longer.
            std::vector<float> result = read<float>(slot_values, values.size());
            // The values were copied in, so a throw here leaves the caller's input unchanged.
            if (!all_finite(result))
                throw AcceleratorError("Metal scalar-graph inference produced a non-finite value");
            return result;
        });
}

// Parameter leaves (opcode 1) start from parameters[parameter_ids[i]]. The gradient of the loss
// node is seeded to 1, and the bias corrections are computed on the host: at step 1 they are about
// 0.1 and 0.001.
float metal_scalar_graph_train_step(std::span<const float> values, std::span<const uint8_t> opcodes,
                                    std::span<const uint32_t> left, std::span<const uint32_t> right,
                                    std::span<const uint32_t> parameter_ids, uint64_t loss,
                                    std::span<float> parameters, std::span<float> first_moment,
                                    std::span<float> second_moment, float learning_rate, float weight_decay,
                                    uint64_t step) {
    const size_t n = values.size();
    const size_t p = parameters.size();
    check_count(n, "scalar graph node count");
    check_count(p, "scalar graph parameter count");
    const LevelSchedule levels = build_level_schedule(opcodes, left, right);
    std::vector<float> start(values.begin(), values.end());
    for (size_t i = 0; i < n; ++i) {
        if (opcodes[i] == 1) start[i] = parameters[parameter_ids[i]];
    }
    std::vector<float> node_gradients(n, 0.0f);
    // The loss must be a valid node index below n.
    node_gradients[loss] = 1.0f;
    // Zeros are uploaded on every call because reused slots still hold the previous call's
    // gradients. The gather has to start from zero.
    const std::vector<float> parameter_gradients(p, 0.0f);
    const float s = static_cast<float>(step);
    const float first_correction = 1.0f - std::pow(0.9f, s);
    const float second_correction = 1.0f - std::pow(0.999f, s);

    return use_thread_context(
        metal_scalar_graph_training_context(), create_scalar_graph_training_context,
        [&](MetalScalarGraphTrainingContext& context) {
            Device& device = *context.device;
            std::span<BufferRef> slots(context.slots);
            // A one-element span over a float local. Those locals outlive the whole body, so the
            // uploads read valid memory.
            auto scalar = [](const float& v) { return std::span<const float>(&v, 1); };
            const BufferRef b[16] = {
                upload_reusable(device, slots, 0, std::span<const float>(start)),
                upload_reusable(device, slots, 1, opcodes),
                upload_reusable(device, slots, 2, left),
                upload_reusable(device, slots, 3, right),
                upload_reusable(device, slots, 4, std::span<const uint32_t>(levels.schedule)),
                upload_reusable(device, slots, 5, std::span<const uint32_t>(levels.level_offsets)),
                upload_reusable(device, slots, 6, std::span<const float>(node_gradients)),
                upload_reusable(device, slots, 7, parameter_ids),
                upload_reusable(device, slots, 8, std::span<const float>(parameter_gradients)),
                upload_reusable(device, slots, 9, std::span<const float>(parameters)),
                upload_reusable(device, slots, 10, std::span<const float>(first_moment)),
                upload_reusable(device, slots, 11, std::span<const float>(second_moment)),
                upload_reusable(device, slots, 12, scalar(learning_rate)),
                upload_reusable(device, slots, 13, scalar(weight_decay)),
                upload_reusable(device, slots, 14, scalar(first_correction)),
                upload_reusable(device, slots, 15, scalar(second_correction)),
            };
            std::shared_ptr<CommandBuffer> commands = context.queue->command_buffer();
            const size_t level_count = levels.level_sizes.size();
            // Forward evaluation, one pass per level, fills b[0] with every node value.
            for (size_t k = 1; k < level_count; ++k) {
                encode_pass(*commands, context.pipelines[0],
                            {{b[0], 0}, {b[1], 0}, {b[2], 0}, {b[3], 0}, {b[4], 0}, {b[5], 4 * k}},
                            levels.level_sizes[k]);
            }
            // Backward passes run from the deepest level down to level 1, binding the node
            // gradients b[6] as their seventh argument. With a single level the loop does not run.
            for (size_t k = level_count - 1; k >= 1; --k) {
                encode_pass(*commands, context.pipelines[1],
                            {{b[0], 0}, {b[1], 0}, {b[2], 0}, {b[3], 0}, {b[4], 0}, {b[5], 4 * k}, {b[6], 0}},
                            levels.level_sizes[k]);
            }
            // Gathers node gradients into per-parameter gradients in b[8], with one thread per
            // node.
            encode_pass(*commands, context.pipelines[2], {{b[1], 0}, {b[7], 0}, {b[6], 0}, {b[8], 0}}, n);
            // The AdamW pass runs one thread per parameter over b[9..11], using the uploaded
            // learning rate, decay and bias corrections.
            encode_pass(*commands, context.pipelines[3],
                        {{b[9], 0},
                         {b[10], 0},
                         {b[11], 0},
                         {b[8], 0},
                         {b[12], 0},
                         {b[13], 0},
                         {b[14], 0},
                         {b[15], 0}},
                        p);
            commands->commit();
            commands->wait_until_completed();
            // The AdamW pass does not bind b[0], so this is the loss computed from the parameters
            // before the update.
            const float loss_value = view<float>(b[0], n)[loss];
            std::span<const float> new_parameters = view<float>(b[9], p);
            std::span<const float> new_first = view<float>(b[10], p);
            std::span<const float> new_second = view<float>(b[11], p);
            // The caller's state changes only once the whole new state is known to be finite.
            if (!all_finite(new_parameters) || !all_finite(new_first) || !all_finite(new_second)) {
                throw AcceleratorError("Metal scalar-graph optimizer produced non-finite state");
            }
            // The new state is copied into the caller's spans only after the finite check has
            // passed.
            std::copy(new_parameters.begin(), new_parameters.end(), parameters.begin());
            std::copy(new_first.begin(), new_first.end(), first_moment.begin());
            std::copy(new_second.begin(), new_second.end(), second_moment.begin());
            return loss_value;
        });
}

// Builds a context on every call. The kernel is dispatched as a single thread, so all epochs run
// inside one kernel invocation. The trained parameters are copied back into the caller's span.
void metal_train_tanh_mlp(std::span<const float> inputs, uint64_t rows, uint64_t input_size,
                          std::span<const float> targets, uint64_t hidden_size, float learning_rate,
                          uint64_t epochs, std::span<float> parameters) {
    check_count(inputs.size(), "tanh-MLP input count");
    check_count(parameters.size(), "tanh-MLP parameter count");
    MetalKernelContext context = build_kernel_context(sources::tanh_mlp, "train_tanh_mlp_f32", tanh_messages);
    Device& device = *context.device;
    BufferRef p = input<float>(device, std::span<const float>(parameters));
    const BufferRef buffers[] = {input<float>(device, inputs),
                                 input<float>(device, targets),
                                 p,
                                 uint_arg(device, rows, "tanh-MLP row count"),
                                 uint_arg(device, input_size, "tanh-MLP input width"),
                                 uint_arg(device, hidden_size, "tanh-MLP hidden width"),
                                 uint_arg(device, epochs, "tanh-MLP epoch count"),
                                 float_arg(device, learning_rate)};
    std::shared_ptr<CommandBuffer> commands = context.queue->command_buffer();
    ComputeCommandEncoder& encoder = commands->compute_command_encoder();
    encoder.set_compute_pipeline_state(context.pipeline);
    for (uint32_t i = 0; i < 8; ++i)
        encoder.set_buffer(buffers[i], 0, i);
    // A 1×1×1 grid and threadgroup: exactly one thread runs the whole training.
    encoder.dispatch_threads(Size{1, 1, 1}, Size{1, 1, 1});
    encoder.end_encoding();
    commands->commit();
    commands->wait_until_completed();
    std::span<const float> trained = view<float>(p, parameters.size());
    std::copy(trained.begin(), trained.end(), parameters.begin());
}

// One thread per row over a fresh per-call context. The output has x.size() elements.
std::vector<float> metal_layer_norm(std::span<const float> x, uint64_t rows, uint64_t width,
                                    std::span<const float> gamma, std::span<const float> beta) {
    check_count(x.size(), "layer-norm value count");
    MetalKernelContext context = create_metal_kernel_context(sources::layer_norm, "layer_norm");
    Device& device = *context.device;
    BufferRef y = output<float>(device, x.size());
    const BufferRef buffers[] = {input<float>(device, x), input<float>(device, gamma),
                                 input<float>(device, beta), y, uint_arg(device, width, "layer-norm width")};
    run_metal_kernel_1d(context, buffers, rows);
    return read<float>(y, x.size());
}

std::vector<float> metal_csr_diffusion(std::span<const uint32_t> indptr, std::span<const uint32_t> indices,
                                       std::span<const float> weights, std::span<const float> values,
                                       uint64_t channels) {
    check_count(values.size(), "diffusion value count");
    // A graph with N nodes carries N + 1 row offsets in indptr.
    const uint64_t nodes = indptr.size() - 1;
    const uint32_t c = checked_u32(channels, "diffusion channel count");
    MetalKernelContext context = create_metal_kernel_context(sources::csr_diffusion, "csr_diffusion_f32");
    Device& device = *context.device;
    BufferRef out = output<float>(device, values.size());
    const BufferRef buffers[] = {input<uint32_t>(device, indptr),
                                 input<uint32_t>(device, indices),
                                 input<float>(device, weights),
                                 input<float>(device, values),
                                 out,
                                 uint_arg(device, nodes, "diffusion node count"),
                                 uint_arg(device, c, "diffusion channel count")};
    // An empty value array has no work item; the one thread of an empty grid would read past the inputs.
    if (!values.empty()) run_metal_kernel_1d(context, buffers, values.size());
    // With empty values no kernel runs, and the 1-byte output gives back an empty vector.
    return read<float>(out, values.size());
}

std::vector<float> metal_csr_row_softmax(std::span<const uint32_t> indptr, std::span<const float> logits) {
    check_count(indptr.size(), "row offset count");
    MetalKernelContext context = create_metal_kernel_context(sources::csr_row_softmax, "csr_softmax");
    Device& device = *context.device;
    BufferRef out = output<float>(device, logits.size());
    const BufferRef buffers[] = {input<uint32_t>(device, indptr), input<float>(device, logits), out};
    // One thread per CSR row. The output has one weight per logit.
    run_metal_kernel_1d(context, buffers, indptr.size() - 1);
    return read<float>(out, logits.size());
}

std::vector<float> metal_csr_row_softmax_backward(std::span<const uint32_t> indptr,
                                                  std::span<const float> weights,
                                                  std::span<const float> output_grad) {
    check_count(indptr.size(), "row offset count");
    MetalKernelContext context =
        create_metal_kernel_context(sources::csr_row_softmax_backward, "csr_softmax_backward");
    Device& device = *context.device;
    BufferRef out = output<float>(device, weights.size());
    const BufferRef buffers[] = {input<uint32_t>(device, indptr), input<float>(device, weights),
                                 input<float>(device, output_grad), out};
    // One thread per row, producing one gradient per softmax weight.
    run_metal_kernel_1d(context, buffers, indptr.size() - 1);
    return read<float>(out, weights.size());
}

// One thread per edge. edge_rows gives each edge's source row, so a thread can find its row
// without searching indptr.
std::vector<float> metal_csr_edge_gradients(std::span<const uint32_t> edge_rows,
                                            std::span<const uint32_t> indices, std::span<const float> values,
                                            std::span<const float> output_grad, uint64_t nodes,
                                            uint64_t channels, uint64_t batches) {
    MetalKernelContext context =
        create_metal_kernel_context(sources::csr_edge_gradients, "csr_edge_grad_f32");
    Device& device = *context.device;
    BufferRef out = output<float>(device, indices.size());
    const BufferRef buffers[] = {input<uint32_t>(device, edge_rows),
                                 input<uint32_t>(device, indices),
                                 input<float>(device, values),
                                 input<float>(device, output_grad),
                                 out,
                                 uint_arg(device, nodes, "diffusion node count"),
                                 uint_arg(device, channels, "diffusion channel count"),
                                 uint_arg(device, batches, "diffusion batch count")};
    // No edges, no work items (an empty grid still runs one thread).
    if (!indices.empty()) run_metal_kernel_1d(context, buffers, indices.size());
    return read<float>(out, indices.size());
}

CsrDiffusionGradients metal_csr_diffusion_backward(std::span<const uint32_t> indptr,
                                                   std::span<const uint32_t> indices,
                                                   std::span<const float> weights,
                                                   std::span<const float> values, uint64_t channels,
                                                   std::span<const float> output_grad) {
    check_count(values.size(), "diffusion value count");
    check_count(channels, "diffusion channel count");
    const size_t nodes = indptr.size() - 1;
    // Example: 3 nodes, 2 channels and 12 values give 2 batches. Empty values give 0 without
    // dividing.
    const uint64_t batches = values.empty() ? 0 : values.size() / (nodes * channels);
    // Transpose the graph: the value gradient of a source node gathers over the edges leaving it.
    std::vector<uint32_t> edge_rows(indices.size(), 0);
    // A counting sort by destination: the counts become t_indptr by a prefix sum, and cursor marks
    // the next free slot in each bucket.
    std::vector<uint32_t> bucket_counts(nodes, 0);
    for (uint32_t index : indices)
        ++bucket_counts[index];
    std::vector<uint32_t> t_indptr(nodes + 1, 0);
    for (size_t s = 0; s < nodes; ++s)
        t_indptr[s + 1] = t_indptr[s] + bucket_counts[s];
    std::vector<uint32_t> t_indices(indices.size());
    std::vector<float> t_weights(indices.size());
    std::vector<uint32_t> cursor(t_indptr.begin(), t_indptr.end() - 1);
    // Edges are placed in source-row order, so each transposed row lists its sources in ascending
    // order. Example: indptr [0,2,3] and indices [1,0,1] give t_indptr [0,1,3], t_indices [0,0,1]
    // and edge_rows [0,0,1].
    for (size_t r = 0; r < nodes; ++r) {
        for (uint32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
            edge_rows[e] = static_cast<uint32_t>(r);
            const uint32_t slot = cursor[indices[e]]++;
            t_indices[slot] = static_cast<uint32_t>(r);
            t_weights[slot] = weights[e];
        }
    }
    CsrDiffusionGradients out;
    // The value gradient is the forward diffusion of output_grad over the transposed graph.
    out.values = metal_csr_diffusion(t_indptr, t_indices, t_weights, output_grad, channels);
    // The weight gradient is computed per edge from the forward values and the output gradient.
    out.weights = metal_csr_edge_gradients(edge_rows, indices, values, output_grad, nodes, channels, batches);
    return out;
}

void metal_adamw_step(std::span<float> parameters, std::span<float> first_moment,
                      std::span<float> second_moment, std::span<const float> gradients, float learning_rate,
                      float weight_decay, uint64_t step) {
    const uint64_t n = parameters.size();
    check_count(n, "parameter count");
    // Bias corrections come from powi_f32 with step cast to int32. Example: step 2 gives c1 = 1 −
    // 0.81 = 0.19.
    const float c1 = 1.0f - powi_f32(0.9f, static_cast<int32_t>(step));
    const float c2 = 1.0f - powi_f32(0.999f, static_cast<int32_t>(step));
    MetalKernelContext context = create_metal_kernel_context(sources::adamw, "adamw");
    Device& device = *context.device;
    BufferRef p = input<float>(device, std::span<const float>(parameters));
    BufferRef m = input<float>(device, std::span<const float>(first_moment));
    BufferRef v = input<float>(device, std::span<const float>(second_moment));
    const BufferRef buffers[] = {p,
                                 m,
                                 v,
                                 input<float>(device, gradients),
                                 float_arg(device, learning_rate),
                                 float_arg(device, weight_decay),
                                 float_arg(device, c1),
                                 float_arg(device, c2)};
    // One thread per parameter over a fresh per-call context. p, m and v are updated in place on
    // the device.
    run_metal_kernel_1d(context, buffers, n);
    std::span<const float> np = view<float>(p, n), nm = view<float>(m, n), nv = view<float>(v, n);
    // The updated parameters and both moments are copied back into the caller's spans once the
    // pass has completed.
    std::copy(np.begin(), np.end(), parameters.begin());
    std::copy(nm.begin(), nm.end(), first_moment.begin());
    std::copy(nv.begin(), nv.end(), second_moment.begin());
}

} // namespace zandrel::accelerator::metal
