/*
 * Runs small compute kernels on the shared WebGPU device and copies their results back into host
 * vectors. Each public kernel packs its counts into a Record, requests the device, and uploads its
 * inputs. It then builds a pipeline with run_webgpu_kernel or run_own_pipeline, which encode one
 * dispatch but do not submit it. The returned PendingPass must go to read_back or submit_pending.
 * The first read_back submits the pass together with its copy. It then waits for the map callback
 * through a MapChannel, polling the device, checking for Ctrl-C, and enforcing a deadline once the
 * kernel's work is already submitted.
 */
#include "accelerator/webgpu/kernels.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "accelerator/webgpu/device.h"
#include "accelerator/webgpu/wgsl.h"
#include "base/interrupt.h"

namespace zandrel::accelerator::webgpu {

namespace {

// Returns the device that device_for_call hands out, or throws AcceleratorError when there is
// none. Every public kernel builds its parameter record before calling this.
const SharedDevice& require_device() {
    const SharedDevice* device = device_for_call();
    if (device == nullptr) throw AcceleratorError("failed to initialize the shared WebGPU device");
    return *device;
}

// Views the values as raw bytes without copying; the size is count times element size, so three
// floats give 12 bytes.
template <class T> std::span<const unsigned char> as_bytes(std::span<const T> values) {
    return {reinterpret_cast<const unsigned char*>(values.data()), values.size_bytes()};
}

// A parameter record: consecutive 32-bit fields, u32 or f32.
struct Record {
    // One 32-bit word per u or f call, in call order; the shader reads them by position.
    std::vector<uint32_t> fields;
    // Narrows through checked_u32, passing `what` as the value's name, and returns *this so calls
    // chain.
    Record& u(uint64_t value, std::string_view what) {
        fields.push_back(checked_u32(value, what));
        return *this;
    }
    Record& f(float value) {
        // Stores the float's bit pattern unchanged, so the shader can read this word as f32.
        fields.push_back(std::bit_cast<uint32_t>(value));
        return *this;
    }
    std::span<const unsigned char> bytes() const { return as_bytes(std::span<const uint32_t>(fields)); }
};

// A buffer and its access mode; its position in the bindings array becomes its binding index in
// run_webgpu_kernel.
struct Binding {
    BufferRef buffer;
    bool read_only;
};

// ceil(L / 64) on a length already known to fit 32 bits.
uint32_t groups_of_64(uint64_t len) {
    // For example, len 130 gives 2 full groups plus 1 for the remaining 2, so 3; len 0 gives 0.
    const uint32_t l = checked_u32(len, "WebGPU dispatch length");
    return l / 64 + (l % 64 != 0 ? 1 : 0);
}

// Inputs and records are only written from the host, so they need no CopySrc.
constexpr uint32_t input_usage = Storage | CopyDst;
// CopySrc lets read_back_f32 copy these buffers into a mappable one.
constexpr uint32_t read_write_usage = Storage | CopyDst | CopySrc;

// A buffer of the kernels driven through run_webgpu_kernel: at least 4 bytes, written only when non-empty.
BufferRef upload(const SharedDevice& d, std::string_view label, std::span<const unsigned char> bytes,
                 uint32_t usage) {
    // The 4-byte floor gives an empty input such as a zero-length gamma a buffer that can still be
    // bound.
    BufferRef buffer = d.device->create_buffer(label, std::max<uint64_t>(4, bytes.size()), usage);
    if (!bytes.empty()) d.queue->write_buffer(*buffer, 0, bytes);
    return buffer;
}

template <class T>
BufferRef upload(const SharedDevice& d, std::string_view label, std::span<const T> values, uint32_t usage) {
    return upload(d, label, as_bytes(values), usage);
}

BufferRef zeroed(const SharedDevice& d, std::string_view label, uint64_t count) {
    // Builds count zeros on the host and uploads them; count 0 yields a 4-byte buffer with no
    // write.
    const std::vector<float> zeros(count, 0.0f);
    return upload(d, label, std::span<const float>(zeros), read_write_usage);
}

BufferRef record_buffer(const SharedDevice& d, std::string_view label, const Record& record) {
    // Sized exactly at 4 bytes per field; every record built here has at least one field.
    BufferRef buffer = d.device->create_buffer(label, record.bytes().size(), input_usage);
    d.queue->write_buffer(*buffer, 0, record.bytes());
    return buffer;
}

// A kernel's recorded pass, submitted together with its first read-back's copy: a device that runs on the
// processor may hold a second submission until the first is done, which would keep the caller inside the
// driver, where Ctrl-C cannot reach it, for as long as the kernel runs. What the pass uses lives as long.
struct PendingPass {
    // Becomes null once read_back_f32 or submit_pending has submitted it, so later read-backs
    // submit only their copy.
    std::unique_ptr<CommandBuffer> commands;
    // Holds the module, layouts, pipeline and bind group until the commands are submitted.
    std::vector<std::shared_ptr<const void>> uses;
};

// Binding i goes to index i with entry point "main", and the pass is encoded but left unsubmitted
// for the caller's first read-back.
PendingPass run_webgpu_kernel(const SharedDevice& d, std::string_view label, std::string_view wgsl,
                              std::span<const Binding> bindings, uint32_t workgroups_x) {
    Device& device = *d.device;
    auto module = device.create_shader_module(label, wgsl);
    std::vector<LayoutEntry> entries;
    std::vector<BufferRef> buffers;
    for (size_t i = 0; i < bindings.size(); ++i) {
        entries.push_back(LayoutEntry{static_cast<uint32_t>(i), bindings[i].read_only});
        buffers.push_back(bindings[i].buffer);
    }
    auto layout = device.create_bind_group_layout(label, entries);
    auto pipeline_layout = device.create_pipeline_layout(label, *layout);
    auto pipeline = device.create_compute_pipeline(label, *pipeline_layout, *module, "main");
    auto group = device.create_bind_group(label, *layout, buffers);
    auto encoder = device.create_command_encoder(label);
    {
        auto pass = encoder->begin_compute_pass(label);
        pass->set_pipeline(*pipeline);
        pass->set_bind_group(0, *group);
        // groups_of_64(0) yields 0, so at least one workgroup is always dispatched.
        pass->dispatch_workgroups(std::max<uint32_t>(workgroups_x, 1), 1, 1);
        pass->end();
    }
    // The shared handles are copied into uses, keeping them alive after the locals here go out of
    // scope.
    return {encoder->finish(), {module, layout, pipeline_layout, pipeline, group}};
}

// The outcome of a mapping request, sent once by its callback; a callback dropped unsent disconnects.
struct MapChannel {
    std::mutex mutex;
    // Set by send; read and written only under mutex.
    bool received = false;
    // Set by ~MapSender when the callback was destroyed without ever being invoked.
    bool disconnected = false;
    // The error text the map callback reported, if any; read only after received is true.
    std::optional<std::string> error;
};

struct MapSender {
    std::shared_ptr<MapChannel> channel;
    bool sent = false;
    // Marks sent, so the destructor does not also report a disconnect.
    void send(std::optional<std::string> error) {
        std::lock_guard lock(channel->mutex);
        channel->received = true;
        channel->error = std::move(error);
        sent = true;
    }
    // Runs when the last holder, the map callback, is destroyed; if that callback never fired,
    // read_back_f32's loop sees disconnected and throws instead of waiting forever.
    ~MapSender() {
        if (!sent && channel) {
            std::lock_guard lock(channel->mutex);
            channel->disconnected = true;
        }
    }
};

// Submits a pass that no read-back took along.
void submit_pending(const SharedDevice& d, PendingPass& pending) {
    // A pass whose commands an earlier read-back already took only has its uses released here.
    if (pending.commands) d.queue->submit(std::move(pending.commands));
    pending.uses.clear();
}

// Sleeps a little between polls once the first rounds found the device still busy, leaving the cores to the
// device's own threads.
void back_off(int round) {
    // Rounds 0 to 63 only yield; after that the sleep equals the round in microseconds, capped at
    // 1000. Round 64 sleeps 64 µs, round 500 sleeps 500 µs, and round 2000 sleeps 1 ms.
    if (round < 64) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000, round)));
    }
}

// n is a byte count. Copies source into a fresh MapRead buffer, maps it asynchronously, and polls
// until the callback reports, the deadline passes, or an interrupt arrives.
std::vector<float> read_back_f32(const SharedDevice& d, const Buffer& source, uint64_t n,
                                 PendingPass& pending) {
    Device& device = *d.device;
    BufferRef readback = device.create_buffer("webgpu-readback", n, MapRead | CopyDst);
    // A read-back that carries its kernel's pass waits as long as the kernel runs (as the submission used
    // to); the limit holds for a read-back of finished work.
    const bool carries_pass = pending.commands != nullptr;
    {
        auto encoder = device.create_command_encoder("webgpu-readback-encoder");
        encoder->copy_buffer_to_buffer(source, 0, *readback, 0, n);
        std::vector<std::unique_ptr<CommandBuffer>> commands;
        // The kernel's commands go before the copy in one submit_all, so the copy reads the
        // kernel's output.
        if (pending.commands) commands.push_back(std::move(pending.commands));
        commands.push_back(encoder->finish());
        d.queue->submit_all(std::move(commands));
        // Once submitted, the pass no longer needs to pin its pipeline objects.
        pending.uses.clear();
    }
    auto channel = std::make_shared<MapChannel>();
    {
        // After this block only the callback holds the sender, so dropping the callback unsent
        // triggers ~MapSender's disconnect.
        auto sender = std::make_shared<MapSender>();
        sender->channel = channel;
        device.map_read_async(*readback,
                              [sender](std::optional<std::string> error) { sender->send(std::move(error)); });
    }
    // Polls without blocking, looking for Ctrl-C between polls.
    const auto deadline = std::chrono::steady_clock::now() + device.readback_limit();
    // Each round checks the channel under its lock, then the deadline, then Ctrl-C, then polls and
    // backs off. Every throwing exit unmaps the read-back buffer first.
    for (int round = 0;; ++round) {
        {
            std::lock_guard lock(channel->mutex);
            if (channel->received) break;
            if (channel->disconnected) {
                device.unmap(*readback);
                throw AcceleratorError("WebGPU readback channel disconnected");
            }
        }
        // Only read-backs of already submitted work are timed, such as the second and third
        // read-backs in webgpu_adamw_step.
        if (!carries_pass && std::chrono::steady_clock::now() > deadline) {
            device.unmap(*readback);
            throw AcceleratorError("timed out waiting for the WebGPU readback buffer");
        }
        // check_interrupt can throw on Ctrl-C; the buffer is unmapped before that exception
        // propagates.
        try {
            check_interrupt();
        } catch (...) {
            device.unmap(*readback);
            throw;
        }
        device.poll();
        back_off(round);
    }
    // A mapping error from the callback is reported with its text appended.
    if (channel->error) throw AcceleratorError("failed to map WebGPU readback buffer: " + *channel->error);
    std::span<const unsigned char> range = device.mapped_range(*readback);
    // n / 4 floats, so 40 bytes give 10. The copy takes the smaller of the mapped range and the
    // output size, so a short range leaves the tail at zero.
    std::vector<float> out(n / 4);
    std::memcpy(out.data(), range.data(), std::min<uint64_t>(range.size(), out.size() * 4));
    device.unmap(*readback);
    return out;
}

// Empty results are returned without a read-back: an empty range cannot be mapped.
std::vector<float> read_back(const SharedDevice& d, const BufferRef& source, uint64_t count,
                             PendingPass& pending) {
    // With no read-back to carry it, the pending pass is still submitted here.
    if (count == 0) {
        submit_pending(d, pending);
        return {};
    }
    // count floats are 4 * count bytes.
    return read_back_f32(d, *source, 4 * count, pending);
}

// The kernels with their own pipeline code: fixed layouts, labels from a stem, exact buffer sizes.
BufferRef exact(const SharedDevice& d, std::string_view label, std::span<const unsigned char> bytes) {
    // No 4-byte floor and no write here; own_buffers writes each input after all buffers exist.
    return d.device->create_buffer(label, bytes.size(), input_usage);
}

// Labels come from stem plus fixed suffixes. x and y are dispatched exactly as given, with no
// floor of 1.
PendingPass run_own_pipeline(const SharedDevice& d, std::string_view stem, std::string_view module_label,
                             std::string_view wgsl, std::span<const LayoutEntry> entries,
                             std::span<const BufferRef> buffers, uint32_t x, uint32_t y) {
    Device& device = *d.device;
    const std::string s(stem);
    auto module = device.create_shader_module(module_label, wgsl);
    auto layout = device.create_bind_group_layout(s + "-layout", entries);
    auto pipeline_layout = device.create_pipeline_layout(s + "-pipeline-layout", *layout);
    auto pipeline = device.create_compute_pipeline(s + "-pipeline", *pipeline_layout, *module, "main");
    auto group = device.create_bind_group(s + "-bind-group", *layout, buffers);
    auto encoder = device.create_command_encoder(s + "-encoder");
    {
        auto pass = encoder->begin_compute_pass(s + "-pass");
        pass->set_pipeline(*pipeline);
        pass->set_bind_group(0, *group);
        pass->dispatch_workgroups(x, y, 1);
        pass->end();
    }
    return {encoder->finish(), {module, layout, pipeline_layout, pipeline, group}};
}

// The single writable entry, binding 4, is the output, matching output_position 4 in
// webgpu_affine_scores.
constexpr LayoutEntry affine_layout[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {5, true}};
// Binding 3 is the writable output, matching output_position 3 in webgpu_dense_layer.
constexpr LayoutEntry dense_layout[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, true}};
// Binding 2 is the writable output, used by the vector-add and pair-sigmoid kernels, which both
// pass output_position 2.
constexpr LayoutEntry four_entry_layout[] = {{0, true}, {1, true}, {2, false}, {3, true}};

// Creates every buffer first (inputs exact size, output STORAGE | COPY_SRC), then writes each input.
struct OwnBuffers {
    // All buffers in binding order, with the output at its position.
    std::vector<BufferRef> buffers;
    // The same reference as the output's entry in buffers, kept for the read-back.
    BufferRef output;
};

// Places the output among the inputs at output_position. For example, three inputs with position 2
// give [in0, in1, out, in2]. The loop runs one past the last input so the output can also come
// last.
OwnBuffers own_buffers(const SharedDevice& d,
                       std::span<const std::pair<std::string_view, std::span<const unsigned char>>> inputs,
                       size_t output_position, std::string_view output_label, uint64_t output_count) {
    OwnBuffers out;
    std::vector<std::span<const unsigned char>> data;
    for (size_t i = 0; i <= inputs.size(); ++i) {
        if (i == output_position) {
            out.output = d.device->create_buffer(output_label, 4 * output_count, Storage | CopySrc);
            out.buffers.push_back(out.output);
            // An empty span keeps data aligned index for index with buffers.
            data.emplace_back();
        }
        if (i < inputs.size()) {
            out.buffers.push_back(exact(d, inputs[i].first, inputs[i].second));
            data.push_back(inputs[i].second);
        }
    }
    for (size_t i = 0; i < out.buffers.size(); ++i) {
        // The output is recognized by reference and is never written from the host.
        if (out.buffers[i] != out.output) d.queue->write_buffer(*out.buffers[i], 0, data[i]);
    }
    return out;
}

// Converts each double to float for the f32 buffers; results lose precision and come back widened,
// not restored.
std::vector<float> narrow(std::span<const double> values) {
    std::vector<float> out(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        out[i] = static_cast<float>(values[i]);
    return out;
}

} // namespace

// left[i] = 0.5i and right[i] = 1.5i, so each sum is 2i and the total is len·(len−1). For len 4,
// the sums 0, 2, 4, 6 give 12 = 4·3. The elapsed time covers device setup, uploads, pipeline
// creation, the read-back and the checksum.
DispatchReport webgpu_run_dispatch_report(const BackendSelection& selection, uint64_t len) {
    std::vector<float> left(len);
    std::vector<float> right(len);
    for (uint64_t i = 0; i < len; ++i) {
        left[i] = static_cast<float>(i) * 0.5f;
        right[i] = static_cast<float>(i) * 1.5f;
    }
    Record params;
    params.u(len, "vector length");
    const auto start = std::chrono::steady_clock::now();
    const SharedDevice& d = require_device();
    const std::pair<std::string_view, std::span<const unsigned char>> inputs[] = {
        {"webgpu-vector-left", as_bytes(std::span<const float>(left))},
        {"webgpu-vector-right", as_bytes(std::span<const float>(right))},
        {"webgpu-vector-params", params.bytes()}};
    // Output position 2 gives [left, right, output, params], matching four_entry_layout.
    OwnBuffers b = own_buffers(d, inputs, 2, "webgpu-vector-output", len);
    PendingPass pending =
        run_own_pipeline(d, "webgpu-vector", "webgpu-vector-add", wgsl::vector_add, four_entry_layout,
                         b.buffers, static_cast<uint32_t>((len + 63) / 64), 1);
    const std::vector<float> sums = read_back(d, b.output, len, pending);
    double checksum = 0.0;
    for (float v : sums)
        checksum += static_cast<double>(v);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    DispatchReport report;
    report.requested = selection.requested;
    report.selected = selection.selected;
    report.operation = "vector_add_f32";
    report.len = len;
    report.checksum = checksum;
    report.expected_checksum = static_cast<double>(len) * static_cast<double>(len - 1);
    report.elapsed_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;
    report.accelerated = true;
    return report;
}

std::vector<double> webgpu_affine_scores(std::span<const double> features, uint64_t rows, uint64_t cols,
                                         std::span<const double> means, std::span<const double> weights,
                                         std::span<const double> intercepts) {
    // Called only for its check on the feature count; the result is discarded.
    checked_u32(features.size(), "affine feature count");
    const std::vector<float> f = narrow(features), m = narrow(means), w = narrow(weights),
                             c = narrow(intercepts);
    Record params;
    // The width the shader receives is the weight count.
    params.u(rows, "affine row count").u(weights.size(), "affine width");
    const SharedDevice& d = require_device();
    const std::pair<std::string_view, std::span<const unsigned char>> inputs[] = {
        {"webgpu-affine-features", as_bytes(std::span<const float>(f))},
        {"webgpu-affine-means", as_bytes(std::span<const float>(m))},
        {"webgpu-affine-weights", as_bytes(std::span<const float>(w))},
        {"webgpu-affine-intercepts", as_bytes(std::span<const float>(c))},
        {"webgpu-affine-params", params.bytes()}};
    // Output position 4 gives [features, means, weights, intercepts, output, params], with one
    // float per row.
    OwnBuffers b = own_buffers(d, inputs, 4, "webgpu-affine-output", rows);
    PendingPass pending =
        run_own_pipeline(d, "webgpu-affine", "webgpu-affine", wgsl::affine_scores, affine_layout, b.buffers,
                         static_cast<uint32_t>((rows + 63) / 64), 1);
    const std::vector<float> scores = read_back(d, b.output, rows, pending);
    return std::vector<double>(scores.begin(), scores.end());
}

std::vector<float> webgpu_dense_layer(std::span<const float> features, uint64_t rows, uint64_t cols,
                                      std::span<const float> weights, std::span<const float> biases) {
    // The output width is the bias count; the output holds rows × outs floats.
    const uint64_t outs = biases.size();
    checked_u32(features.size(), "dense feature count");
    checked_u32(weights.size(), "dense weight count");
    checked_u32(rows * outs, "dense output count");
    Record params;
    params.u(rows, "dense row count").u(cols, "dense width").u(outs, "dense output width");
    const SharedDevice& d = require_device();
    const std::pair<std::string_view, std::span<const unsigned char>> inputs[] = {
        {"webgpu-dense-features", as_bytes(features)},
        {"webgpu-dense-weights", as_bytes(weights)},
        {"webgpu-dense-biases", as_bytes(biases)},
        {"webgpu-dense-params", params.bytes()}};
    OwnBuffers b = own_buffers(d, inputs, 3, "webgpu-dense-output", rows * outs);
    PendingPass pending =
        run_own_pipeline(d, "webgpu-dense", "webgpu-dense", wgsl::dense_layer, dense_layout, b.buffers,
                         static_cast<uint32_t>((rows + 7) / 8), static_cast<uint32_t>((outs + 7) / 8));
    return read_back(d, b.output, rows * outs, pending);
}

std::vector<double> webgpu_pair_sigmoid_scores(std::span<const float> embeddings, uint64_t rows, uint64_t dim,
                                               std::span<const IndexPair> pairs) {
    // Returns before any device work when there are no pairs.
    if (pairs.empty()) return {};
    checked_u32(embeddings.size(), "embedding value count");
    // Source and target of each pair are interleaved: pair p occupies words 2p and 2p+1.
    std::vector<uint32_t> flat(pairs.size() * 2);
    for (size_t p = 0; p < pairs.size(); ++p) {
        flat[2 * p] = checked_u32(pairs[p][0], "pair source index");
        flat[2 * p + 1] = checked_u32(pairs[p][1], "pair target index");
    }
    Record params;
    params.u(pairs.size(), "pair count").u(dim, "embedding width");
    const SharedDevice& d = require_device();
    const std::pair<std::string_view, std::span<const unsigned char>> inputs[] = {
        {"webgpu-pair-embeddings", as_bytes(embeddings)},
        {"webgpu-pair-indices", as_bytes(std::span<const uint32_t>(flat))},
        {"webgpu-pair-params", params.bytes()}};
    // Output position 2 gives [embeddings, indices, output, params], with one score per pair.
    OwnBuffers b = own_buffers(d, inputs, 2, "webgpu-pair-output", pairs.size());
    PendingPass pending =
        run_own_pipeline(d, "webgpu-pair", "webgpu-pair", wgsl::pair_sigmoid_scores, four_entry_layout,
                         b.buffers, static_cast<uint32_t>((pairs.size() + 63) / 64), 1);
    const std::vector<float> scores = read_back(d, b.output, pairs.size(), pending);
    return std::vector<double>(scores.begin(), scores.end());
}

std::vector<float> webgpu_layer_norm(std::span<const float> x, uint64_t rows, uint64_t width,
                                     std::span<const float> gamma, std::span<const float> beta) {
    Record params;
    params.u(rows, "layer-norm row count").u(width, "layer-norm width").u(x.size(), "layer-norm value count");
    const SharedDevice& d = require_device();
    // The output matches x in length, and the dispatch covers one invocation per value.
    BufferRef out = zeroed(d, "ln-out", x.size());
    const Binding bindings[] = {{upload(d, "ln-x", x, input_usage), true},
                                {upload(d, "ln-g", gamma, input_usage), true},
                                {upload(d, "ln-b", beta, input_usage), true},
                                {out, false},
                                {record_buffer(d, "ln-params", params), true}};
    PendingPass pending =
        run_webgpu_kernel(d, "webgpu-layer-norm", wgsl::layer_norm, bindings, groups_of_64(x.size()));
    return read_back(d, out, x.size(), pending);
}

std::vector<float> webgpu_csr_diffusion(std::span<const uint32_t> indptr, std::span<const uint32_t> indices,
                                        std::span<const float> weights, std::span<const float> values,
                                        uint64_t channels) {
    Record params;
    // The node count is one less than the indptr length, so 5 offsets describe 4 nodes.
    params.u(indptr.size() - 1, "diffusion node count")
        .u(channels, "diffusion channel count")
        .u(values.size(), "diffusion value count");
    const SharedDevice& d = require_device();
    const Binding bindings[] = {{upload(d, "webgpu-csr-indptr", indptr, input_usage), true},
                                {upload(d, "webgpu-csr-indices", indices, input_usage), true},
                                {upload(d, "webgpu-csr-weights", weights, input_usage), true},
                                {upload(d, "webgpu-csr-values", values, input_usage), true},
                                {zeroed(d, "webgpu-csr-output", values.size()), false},
                                {record_buffer(d, "webgpu-csr-params", params), true}};
    PendingPass pending =
        run_webgpu_kernel(d, "webgpu-csr-diffusion", wgsl::csr_diffusion, bindings,
                          groups_of_64(values.size()));
    // bindings[4] is the zeroed output buffer.
    return read_back(d, bindings[4].buffer, values.size(), pending);
}

CsrDiffusionGradients webgpu_csr_diffusion_backward(std::span<const uint32_t> indptr,
                                                    std::span<const uint32_t> indices,
                                                    std::span<const float> weights,
                                                    std::span<const float> values, uint64_t channels,
                                                    std::span<const float> output_grad) {
    const uint64_t nodes = indptr.size() - 1;
    // Values split evenly into batches of nodes × channels: 3 nodes, 2 channels and 12 values give
    // 2 batches.
    const uint64_t batches = values.empty() ? 0 : values.size() / (nodes * channels);
    Record params;
    params.u(nodes, "diffusion node count")
        .u(channels, "diffusion channel count")
        .u(values.size(), "diffusion value count")
        .u(weights.size(), "diffusion edge count")
        .u(batches, "diffusion batch count");
    const SharedDevice& d = require_device();
    const Binding bindings[] = {{upload(d, "csr-bwd-indptr", indptr, input_usage), true},
                                {upload(d, "csr-bwd-indices", indices, input_usage), true},
                                {upload(d, "csr-bwd-weights", weights, input_usage), true},
                                {upload(d, "csr-bwd-values", values, input_usage), true},
                                {upload(d, "csr-bwd-grad", output_grad, input_usage), true},
                                {zeroed(d, "csr-bwd-input", values.size()), false},
                                {zeroed(d, "csr-bwd-edge", weights.size()), false},
                                {record_buffer(d, "csr-bwd-params", params), true}};
    PendingPass pending = run_webgpu_kernel(d, "webgpu-csr-backward", wgsl::csr_diffusion_backward, bindings,
                                            groups_of_64(std::max(values.size(), weights.size())));
    CsrDiffusionGradients out;
    // This read-back carries the pass and is untimed; the next one reads finished work under the
    // deadline.
    out.values = read_back(d, bindings[5].buffer, values.size(), pending);
    out.weights = read_back(d, bindings[6].buffer, weights.size(), pending);
    return out;
}

namespace {

// Shared by the softmax forward and backward. When extra is given it takes binding 2 and pushes
// the output to 3, so wgsl must match whichever layout results.
std::vector<float> webgpu_csr_row_kernel(std::span<const uint32_t> indptr, std::span<const float> values,
                                         std::optional<std::span<const float>> extra, std::string_view wgsl) {
    Record params;
    params.u(indptr.size() - 1, "row count").u(values.size(), "edge count");
    const SharedDevice& d = require_device();
    std::vector<Binding> bindings = {{upload(d, "row-indptr", indptr, input_usage), true},
                                     {upload(d, "row-values", values, input_usage), true}};
    if (extra) bindings.push_back({upload(d, "row-extra", *extra, input_usage), true});
    BufferRef out = zeroed(d, "row-output", values.size());
    bindings.push_back({out, false});
    bindings.push_back({record_buffer(d, "row-params", params), true});
    PendingPass pending =
        run_webgpu_kernel(d, "webgpu-row-kernel", wgsl, bindings, groups_of_64(values.size()));
    return read_back(d, out, values.size(), pending);
}

} // namespace

std::vector<float> webgpu_csr_row_softmax(std::span<const uint32_t> indptr, std::span<const float> logits) {
    // With no extra buffer the layout is [indptr, logits, output, params].
    return webgpu_csr_row_kernel(indptr, logits, std::nullopt, wgsl::csr_row_softmax);
}

std::vector<float> webgpu_csr_row_softmax_backward(std::span<const uint32_t> indptr,
                                                   std::span<const float> weights,
                                                   std::span<const float> output_grad) {
    // output_grad becomes binding 2 and the output binding 3.
    return webgpu_csr_row_kernel(indptr, weights, output_grad, wgsl::csr_row_softmax_backward);
}

void webgpu_train_tanh_mlp(std::span<const float> inputs, uint64_t rows, uint64_t input_size,
                           std::span<const float> targets, uint64_t hidden_size, float learning_rate,
                           uint64_t epochs, std::span<float> parameters) {
    // The epoch count and learning rate go to the shader, which is dispatched as a single
    // workgroup.
    Record params;
    params.u(rows, "tanh-MLP row count")
        .u(input_size, "tanh-MLP input width")
        .u(hidden_size, "tanh-MLP hidden width")
        .u(epochs, "tanh-MLP epoch count")
        .f(learning_rate);
    checked_u32(inputs.size(), "tanh-MLP input count");
    checked_u32(parameters.size(), "tanh-MLP parameter count");
    const SharedDevice& d = require_device();
    // Parameters are uploaded writable, trained in place on the device, and read back over the
    // caller's span.
    BufferRef p = upload(d, "tanh-mlp-parameters", std::span<const float>(parameters), read_write_usage);
    const Binding bindings[] = {{upload(d, "tanh-mlp-inputs", inputs, input_usage), true},
                                {upload(d, "tanh-mlp-targets", targets, input_usage), true},
                                {p, false},
                                {record_buffer(d, "tanh-mlp-config", params), true}};
    PendingPass pending = run_webgpu_kernel(d, "webgpu-tanh-mlp", wgsl::tanh_mlp, bindings, 1);
    const std::vector<float> trained = read_back(d, p, parameters.size(), pending);
    std::copy(trained.begin(), trained.end(), parameters.begin());
}

std::vector<float> webgpu_evaluate_scalar_graph(std::span<const float> values,
                                                std::span<const uint8_t> opcodes,
                                                std::span<const uint32_t> left,
                                                std::span<const uint32_t> right) {
    Record params;
    params.u(values.size(), "scalar graph node count");
    // Each opcode byte is widened to one 32-bit word.
    const std::vector<uint32_t> wide(opcodes.begin(), opcodes.end());
    const SharedDevice& d = require_device();
    // Binding 0 is both input and output; the shader rewrites the node values in place.
    BufferRef v = upload(d, "scalar-values", values, read_write_usage);
    const Binding bindings[] = {
        {v, false},
        {upload(d, "scalar-opcodes", std::span<const uint32_t>(wide), input_usage), true},
        {upload(d, "scalar-left", left, input_usage), true},
        {upload(d, "scalar-right", right, input_usage), true},
        {record_buffer(d, "scalar-params", params), true}};
    // One workgroup evaluates the whole graph.
    PendingPass pending = run_webgpu_kernel(d, "webgpu-scalar-graph", wgsl::scalar_graph, bindings, 1);
    return read_back(d, v, values.size(), pending);
}

float webgpu_scalar_graph_train_step(std::span<const float> values, std::span<const uint8_t> opcodes,
                                     std::span<const uint32_t> left, std::span<const uint32_t> right,
                                     std::span<const uint32_t> parameter_ids, uint64_t loss,
                                     std::span<float> parameters, std::span<float> first_moment,
                                     std::span<float> second_moment, float learning_rate, float weight_decay,
                                     uint64_t step) {
    const size_t n = values.size();
    Record config;
    config.u(n, "scalar graph node count")
        .u(loss, "loss node index")
        .u(parameters.size(), "scalar graph parameter count")
        .u(step, "optimizer step")
        .f(learning_rate)
        .f(weight_decay);
    // Packs four words per node: opcode, left, right and parameter id, so node 2 occupies words 8
    // to 11. opcodes, left, right and parameter_ids each need at least n entries.
    std::vector<uint32_t> graph(4 * n);
    for (size_t i = 0; i < n; ++i) {
        graph[4 * i] = opcodes[i];
        graph[4 * i + 1] = left[i];
        graph[4 * i + 2] = right[i];
        graph[4 * i + 3] = parameter_ids[i];
    }
    const SharedDevice& d = require_device();
    const Binding bindings[] = {
        {upload(d, "sg-values", values, read_write_usage), false},
        {upload(d, "sg-graph", std::span<const uint32_t>(graph), input_usage), true},
        {upload(d, "sg-p", std::span<const float>(parameters), read_write_usage), false},
        {upload(d, "sg-m", std::span<const float>(first_moment), read_write_usage), false},
        {upload(d, "sg-v", std::span<const float>(second_moment), read_write_usage), false},
        {zeroed(d, "sg-grad", n), false},
        {zeroed(d, "sg-pgrad", parameters.size()), false},
        {record_buffer(d, "sg-config", config), true}};
    PendingPass pending =
        run_webgpu_kernel(d, "webgpu-scalar-train", wgsl::scalar_graph_training, bindings, 1);
    // Every read-back must succeed before the caller's state changes.
    const std::vector<float> new_values = read_back(d, bindings[0].buffer, n, pending);
    const std::vector<float> new_p = read_back(d, bindings[2].buffer, parameters.size(), pending);
    const std::vector<float> new_m = read_back(d, bindings[3].buffer, parameters.size(), pending);
    const std::vector<float> new_v = read_back(d, bindings[4].buffer, parameters.size(), pending);
    std::copy(new_p.begin(), new_p.end(), parameters.begin());
    std::copy(new_m.begin(), new_m.end(), first_moment.begin());
    std::copy(new_v.begin(), new_v.end(), second_moment.begin());
    // Returns the loss node's value after the step, so loss must be below n.
    return new_values[loss];
}

void webgpu_adamw_step(std::span<float> parameters, std::span<float> first_moment,
                       std::span<float> second_moment, std::span<const float> gradients, float learning_rate,
                       float weight_decay, uint64_t step) {
    Record params;
    params.u(parameters.size(), "parameter count").u(step, "optimizer step").f(learning_rate).f(weight_decay);
    const SharedDevice& d = require_device();
    const Binding bindings[] = {
        {upload(d, "adamw-p", std::span<const float>(parameters), read_write_usage), false},
        {upload(d, "adamw-m", std::span<const float>(first_moment), read_write_usage), false},
        {upload(d, "adamw-v", std::span<const float>(second_moment), read_write_usage), false},
        {upload(d, "adamw-g", gradients, input_usage), true},
        {record_buffer(d, "adamw-params", params), true}};
    PendingPass pending =
        run_webgpu_kernel(d, "webgpu-adamw", wgsl::adamw, bindings, groups_of_64(parameters.size()));
    // Every read-back must succeed before the caller's state changes.
    const std::vector<float> new_p = read_back(d, bindings[0].buffer, parameters.size(), pending);
    const std::vector<float> new_m = read_back(d, bindings[1].buffer, parameters.size(), pending);
    const std::vector<float> new_v = read_back(d, bindings[2].buffer, parameters.size(), pending);
    std::copy(new_p.begin(), new_p.end(), parameters.begin());
    std::copy(new_m.begin(), new_m.end(), first_moment.begin());
    std::copy(new_v.begin(), new_v.end(), second_moment.begin());
}

} // namespace zandrel::accelerator::webgpu
