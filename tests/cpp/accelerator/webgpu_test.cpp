/*
 * Exercises the WebGPU backend without a GPU. A host-memory test device implements both wg::Device
 * and wg::Queue, logs labels, buffers and dispatches, and replays a few WGSL kernels on the CPU by
 * matching the pipeline's source. Plugged installs that device through ScopedDeviceOverride for
 * one test. Kernel calls then create objects, record Commands through TestEncoder and TestPass,
 * run them in submit, and read results back: map_read_async queues completions that poll()
 * delivers, followed by mapped_range and unmap. The Log can make a chosen mapping fail, drop its
 * callback or never complete it. Tests check buffer sizes, usages, labels and workgroup counts,
 * and check that failed read-backs leave the caller's vectors unchanged.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "accelerator/kernels.h"
#include "accelerator/webgpu/device.h"
#include "accelerator/webgpu/kernels.h"
#include "accelerator/webgpu/native.h"
#include "accelerator/webgpu/wgsl.h"
#include "support.h"

namespace zandrel::accelerator {
namespace {

using testing::error_text;
using testing::stored;
namespace wg = webgpu;

// A test device: host memory buffers, a log of what was created, and a handful of the WGSL kernels run by
// invocation with their own guards. Mapping can be told to fail or to drop its callback.
struct TestBuffer final : wg::Buffer {
    // Label given at creation. Plugged::buffer finds buffers by it.
    std::string label;
    uint32_t usage = 0;
    std::vector<unsigned char> bytes;
    // Set when a map completion succeeds and cleared by unmap. mapped_range expects it to be set.
    bool mapped = false;
    uint64_t size() const override { return bytes.size(); }
    // Views the raw bytes as T. Callers read and write within the size requested by the code under
    // test.
    template <class T> T* as() { return reinterpret_cast<T*>(bytes.data()); }
};

struct TestModule final : wg::ShaderModule {
    // The source the module was made from. The pipeline copies this view so run_kernel can tell
    // kernels apart.
    std::string_view wgsl;
};
struct TestLayout final : wg::BindGroupLayout {
    std::vector<wg::LayoutEntry> entries;
};
struct TestPipelineLayout final : wg::PipelineLayout {};
struct TestPipeline final : wg::ComputePipeline {
    std::string_view wgsl;
};
struct TestBindGroup final : wg::BindGroup {
    // Buffers in binding order, with the layout entries copied beside them so scribble can skip
    // read-only bindings.
    std::vector<std::shared_ptr<TestBuffer>> buffers;
    std::vector<wg::LayoutEntry> entries;
};

// Either a dispatch, with a pipeline and group plus workgroup counts, or a copy, with a null
// pipeline and the copy fields set. submit tells them apart by the pipeline.
struct Command {
    const TestPipeline* pipeline = nullptr;
    const TestBindGroup* group = nullptr;
    uint32_t x = 0, y = 0, z = 0;
    const TestBuffer* copy_from = nullptr;
    const TestBuffer* copy_to = nullptr;
    uint64_t copy_size = 0;
};

struct TestCommandBuffer final : wg::CommandBuffer {
    std::vector<Command> commands;
};

struct Log {
    std::vector<std::string> labels; // every object label, in creation order
    std::vector<std::shared_ptr<TestBuffer>> buffers;
    // Workgroup counts of every dispatch, in submission order.
    std::vector<std::array<uint32_t, 3>> dispatches;
    // Numbers map requests from 0. The three fields below compare their indices against it.
    int map_requests = 0;
    int fail_map_on = -1; // 0-based request that fails
    int drop_map_on = -1; // 0-based request whose callback is dropped
    int hold_map_on = -1; // 0-based request whose callback is kept but never called
    int unmaps = 0;
    // Callbacks kept alive but never called, so the code under test sees a mapping that never
    // completes.
    std::vector<wg::MapCallback> held;
    // When set, a kernel that run_kernel does not know is scribbled instead of failing the test.
    bool skip_unknown_kernels = false;
    // Completions queued by map_read_async and run by the next poll().
    std::vector<wg::MapCallback> pending;
};

// Runs the kernel when the test device knows it; false otherwise.
bool run_kernel(const TestPipeline& pipeline, const TestBindGroup& group, uint32_t gx, uint32_t gy) {
    // Bindings by position. at() throws if the kernel expects more bindings than the group holds.
    auto buf = [&](size_t i) { return group.buffers.at(i).get(); };
    const std::string_view k = pipeline.wgsl;
    // Each branch replays one shader invocation by invocation: gx × 64 of them, or an 8×8 grid for
    // dense. Invocations past the length stored in the parameter buffer are skipped, as a guarded
    // shader would do.
    if (k == wg::wgsl::vector_add) {
        const uint32_t len = buf(3)->as<uint32_t>()[0];
        // Four elements dispatched as one workgroup run 64 invocations. Invocations 4–63 are
        // skipped.
        for (uint32_t i = 0; i < gx * 64; ++i) {
            if (i >= len) continue;
            buf(2)->as<float>()[i] = buf(0)->as<float>()[i] + buf(1)->as<float>()[i];
        }
    } else if (k == wg::wgsl::layer_norm) {
        // Parameter word 1 is the row width and word 2 is the total element count. Each output
        // recomputes its row's mean and variance, with an epsilon of 1e-5.
        const uint32_t* p = buf(4)->as<uint32_t>();
        const uint32_t width = p[1], len = p[2];
        const float* x = buf(0)->as<float>();
        for (uint32_t i = 0; i < gx * 64; ++i) {
            if (i >= len) continue;
            const uint32_t row = i / width, col = i % width;
            float mean = 0;
            for (uint32_t j = 0; j < width; ++j)
                mean += x[row * width + j];
            mean /= float(width);
            float var = 0;
            for (uint32_t j = 0; j < width; ++j)
                var += (x[row * width + j] - mean) * (x[row * width + j] - mean);
            var /= float(width);
            buf(3)->as<float>()[i] =
                (x[i] - mean) / std::sqrt(var + 1e-5f) * buf(1)->as<float>()[col] + buf(2)->as<float>()[col];
        }
    } else if (k == wg::wgsl::csr_row_softmax) {
        const uint32_t* ip = buf(0)->as<uint32_t>();
        const float* logits = buf(1)->as<float>();
        // Word 1 of binding 3 is the edge count.
        const uint32_t len = buf(3)->as<uint32_t>()[1];
        for (uint32_t e = 0; e < gx * 64; ++e) {
            if (e >= len) continue;
            // Finds the edge's row by scanning indptr. Empty rows are passed over because their
            // start and end are equal.
            uint32_t row = 0;
            while (ip[row + 1] <= e)
                ++row;
            // The row maximum is subtracted before exp. With indptr {0, 2, 2, 3} and logits {0, 0,
            // 7}, edges 0 and 1 get 0.5 each and edge 2 gets 1.
            float mx = -3.402823e38f, den = 0;
            for (uint32_t q = ip[row]; q < ip[row + 1]; ++q)
                mx = std::max(mx, logits[q]);
            for (uint32_t q = ip[row]; q < ip[row + 1]; ++q)
                den += std::exp(logits[q] - mx);
            buf(2)->as<float>()[e] = std::exp(logits[e] - mx) / den;
        }
    } else if (k == wg::wgsl::dense_layer) {
        const uint32_t* p = buf(4)->as<uint32_t>();
        const uint32_t rows = p[0], cols = p[1], outs = p[2];
        // Workgroups cover 8 rows by 8 outputs. Each output starts from its bias and adds products
        // in ascending column order.
        for (uint32_t r = 0; r < gx * 8; ++r) {
            for (uint32_t o = 0; o < gy * 8; ++o) {
                if (r >= rows || o >= outs) continue;
                float v = buf(2)->as<float>()[o];
                for (uint32_t c = 0; c < cols; ++c)
                    v += buf(0)->as<float>()[r * cols + c] * buf(1)->as<float>()[c * outs + o];
                buf(3)->as<float>()[r * outs + o] = v;
            }
        }
    } else if (k == wg::wgsl::adamw) {
        const uint32_t* p = buf(4)->as<uint32_t>();
        // Parameter words: length, step, then the learning rate and weight decay as float bit
        // patterns, copied out with memcpy.
        const uint32_t len = p[0], step = p[1];
        float lr, wd;
        std::memcpy(&lr, &p[2], 4);
        std::memcpy(&wd, &p[3], 4);
        float *pp = buf(0)->as<float>(), *m = buf(1)->as<float>(), *v = buf(2)->as<float>();
        const float* g = buf(3)->as<float>();
        for (uint32_t i = 0; i < gx * 64; ++i) {
            if (i >= len) continue;
            // Weight decay is folded into the gradient. The betas are 0.9 and 0.999 and the
            // epsilon is 1e-8.
            const float gr = g[i] + wd * pp[i];
            m[i] = 0.9f * m[i] + 0.1f * gr;
            v[i] = 0.999f * v[i] + 0.001f * gr * gr;
            const float c1 = 1.0f - std::pow(0.9f, float(step)), c2 = 1.0f - std::pow(0.999f, float(step));
            // Example at step 1 with p = 1, g = 1, m = v = 0 and lr = 0.1: m = 0.1, v = 0.001,
            // both corrected to 1, so p = 1 − 0.1·1/(1 + 1e-8) ≈ 0.9.
            pp[i] = pp[i] - lr * (m[i] / c1) / (std::sqrt(v[i] / c2) + 1e-8f);
        }
    } else {
        return false;
    }
    return true;
}

// Stands in for a kernel the test device does not run: adds 1 to every float of every read-write binding.
void scribble(const TestBindGroup& group) {
    for (size_t i = 0; i < group.buffers.size(); ++i) {
        if (group.entries[i].read_only) continue;
        TestBuffer& b = *group.buffers[i];
        for (size_t k = 0; k < b.size() / 4; ++k)
            b.as<float>()[k] += 1.0f;
    }
}

// One object serves as both device and queue. Everything it creates or runs is recorded in the
// shared Log.
class TestDevice final : public wg::Device, public wg::Queue {
public:
    explicit TestDevice(Log& log) : log_(log) {}

    wg::BufferRef create_buffer(std::string_view label, uint64_t size, uint32_t usage) override {
        auto b = std::make_shared<TestBuffer>();
        b->label = label;
        b->usage = usage;
        b->bytes.assign(size, 0xAB); // not zeroed: the code must write what it relies on
        log_.buffers.push_back(b);
        return b;
    }
    std::shared_ptr<wg::ShaderModule> create_shader_module(std::string_view label,
                                                           std::string_view wgsl) override {
        log_.labels.emplace_back(label);
        auto m = std::make_shared<TestModule>();
        m->wgsl = wgsl;
        return m;
    }
    std::shared_ptr<wg::BindGroupLayout>
    create_bind_group_layout(std::string_view label, std::span<const wg::LayoutEntry> entries) override {
        log_.labels.emplace_back(label);
        auto l = std::make_shared<TestLayout>();
        l->entries.assign(entries.begin(), entries.end());
        return l;
    }
    std::shared_ptr<wg::PipelineLayout> create_pipeline_layout(std::string_view label,
                                                               const wg::BindGroupLayout&) override {
        log_.labels.emplace_back(label);
        return std::make_shared<TestPipelineLayout>();
    }
    std::shared_ptr<wg::ComputePipeline> create_compute_pipeline(std::string_view label,
                                                                 const wg::PipelineLayout&,
                                                                 const wg::ShaderModule& module,
                                                                 std::string_view entry_point) override {
        log_.labels.emplace_back(label);
        EXPECT_EQ(entry_point, "main");
        auto p = std::make_shared<TestPipeline>();
        p->wgsl = static_cast<const TestModule&>(module).wgsl;
        return p;
    }
    std::shared_ptr<wg::BindGroup> create_bind_group(std::string_view label,
                                                     const wg::BindGroupLayout& layout,
                                                     std::span<const wg::BufferRef> buffers) override {
        log_.labels.emplace_back(label);
        EXPECT_EQ(static_cast<const TestLayout&>(layout).entries.size(), buffers.size());
        auto g = std::make_shared<TestBindGroup>();
        g->entries = static_cast<const TestLayout&>(layout).entries;
        for (const auto& b : buffers)
            g->buffers.push_back(std::static_pointer_cast<TestBuffer>(b));
        return g;
    }
    std::unique_ptr<wg::CommandEncoder> create_command_encoder(std::string_view label) override;
    // Each request gets the next index. The buffer must be exactly MapRead | CopyDst. A dropped
    // callback is destroyed uncalled, and a held one is stored. Any other request gets a
    // completion queued for poll(), which reports "mapping refused" for the failing index and
    // otherwise marks the buffer mapped and reports success.
    void map_read_async(const wg::Buffer& buffer, wg::MapCallback callback) override {
        const int request = log_.map_requests++;
        auto& b = const_cast<TestBuffer&>(static_cast<const TestBuffer&>(buffer));
        EXPECT_EQ(b.usage, wg::MapRead | wg::CopyDst);
        if (request == log_.drop_map_on) return; // dropped uncalled
        if (request == log_.hold_map_on) {
            log_.held.push_back(std::move(callback));
            return;
        }
        // Captures the buffer and the device by reference, so both must outlive the next poll().
        log_.pending.push_back([callback, request, &b, this](std::optional<std::string>) {
            if (request == log_.fail_map_on) {
                callback("mapping refused");
            } else {
                b.mapped = true;
                callback(std::nullopt);
            }
        });
    }
    std::span<const unsigned char> mapped_range(const wg::Buffer& buffer) override {
        const auto& b = static_cast<const TestBuffer&>(buffer);
        EXPECT_TRUE(b.mapped);
        return b.bytes;
    }
    void unmap(const wg::Buffer& buffer) override {
        const_cast<TestBuffer&>(static_cast<const TestBuffer&>(buffer)).mapped = false;
        ++log_.unmaps;
    }
    // The wait limit handed to the code under test. A held mapping ends in the timeout error once
    // it passes.
    std::chrono::milliseconds readback_limit() const override { return std::chrono::milliseconds(20); }
    void poll() override {
        // Moves the queue out first, so completions that issue new map requests append to a fresh
        // list, delivered by a later poll() rather than during this loop.
        auto pending = std::move(log_.pending);
        log_.pending.clear();
        for (auto& call : pending)
            call(std::nullopt);
    }
    void write_buffer(const wg::Buffer& buffer, uint64_t offset,
                      std::span<const unsigned char> bytes) override {
        auto& b = const_cast<TestBuffer&>(static_cast<const TestBuffer&>(buffer));
        // A write past the end fails the test and skips the copy. The label identifies the buffer.
        ASSERT_LE(offset + bytes.size(), b.bytes.size()) << b.label;
        std::memcpy(b.bytes.data() + offset, bytes.data(), bytes.size());
    }
    // Executes the recorded commands in order. Dispatches are logged and then run, or scribbled
    // when the kernel is unknown. Copies move copy_size bytes from offset 0.
    void submit(std::unique_ptr<wg::CommandBuffer> commands) override {
        for (const Command& c : static_cast<TestCommandBuffer&>(*commands).commands) {
            if (c.pipeline != nullptr) {
                log_.dispatches.push_back({c.x, c.y, c.z});
                const bool known = run_kernel(*c.pipeline, *c.group, c.x, c.y);
                EXPECT_TRUE(known || log_.skip_unknown_kernels) << "the test device runs no such kernel";
                if (!known) scribble(*c.group);
            } else {
                ASSERT_LE(c.copy_size, c.copy_from->bytes.size());
                std::memcpy(const_cast<TestBuffer*>(c.copy_to)->bytes.data(), c.copy_from->bytes.data(),
                            c.copy_size);
            }
        }
    }

    Log& log_;
};

// Holds the current pipeline and group in current_. Each dispatch appends a copy of it, so later
// set_* calls do not alter commands already recorded. Only bind group 0 is accepted.
class TestPass final : public wg::ComputePass {
public:
    explicit TestPass(TestCommandBuffer& out) : out_(out) {}
    void set_pipeline(const wg::ComputePipeline& p) override {
        current_.pipeline = static_cast<const TestPipeline*>(&p);
    }
    void set_bind_group(uint32_t index, const wg::BindGroup& g) override {
        EXPECT_EQ(index, 0u);
        current_.group = static_cast<const TestBindGroup*>(&g);
    }
    void dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) override {
        Command c = current_;
        c.x = x;
        c.y = y;
        c.z = z;
        out_.commands.push_back(c);
    }
    void end() override {}

private:
    TestCommandBuffer& out_;
    Command current_;
};

// Records passes and copies into one command buffer. finish() hands that buffer over, leaving the
// encoder empty.
class TestEncoder final : public wg::CommandEncoder {
public:
    explicit TestEncoder(Log& log) : log_(log), buffer_(std::make_unique<TestCommandBuffer>()) {}
    std::unique_ptr<wg::ComputePass> begin_compute_pass(std::string_view label) override {
        log_.labels.emplace_back(label);
        return std::make_unique<TestPass>(*buffer_);
    }
    void copy_buffer_to_buffer(const wg::Buffer& source, uint64_t source_offset,
                               const wg::Buffer& destination, uint64_t destination_offset,
                               uint64_t size) override {
        // Copies are supported only from offset 0 to offset 0, which is how submit replays them.
        EXPECT_EQ(source_offset, 0u);
        EXPECT_EQ(destination_offset, 0u);
        Command c;
        c.copy_from = static_cast<const TestBuffer*>(&source);
        c.copy_to = static_cast<const TestBuffer*>(&destination);
        c.copy_size = size;
        buffer_->commands.push_back(c);
    }
    std::unique_ptr<wg::CommandBuffer> finish() override { return std::move(buffer_); }

private:
    Log& log_;
    std::unique_ptr<TestCommandBuffer> buffer_;
};

std::unique_ptr<wg::CommandEncoder> TestDevice::create_command_encoder(std::string_view label) {
    log_.labels.emplace_back(label);
    return std::make_unique<TestEncoder>(log_);
}

// Declaration order matters: log exists before the device that refers to it, and the override is
// constructed last and destroyed first. The device is passed twice, once as the device and once as
// the queue.
struct Plugged {
    Log log;
    std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>(log);
    wg::ScopedDeviceOverride scope{wg::SharedDevice{device, device}};

    // First buffer created with this label, or null if none was created.
    const TestBuffer* buffer(const std::string& label) const {
        for (const auto& b : log.buffers) {
            if (b->label == label) return b.get();
        }
        return nullptr;
    }
};

// Built without checking whether this build can run WebGPU, so the tests can reach the WebGPU path
// directly.
const BackendSelection webgpu_selection = stored("webgpu");

// With no device plugged in, two threads each get the same initialisation error, so the failure
// reaches every caller, not only the first.
TEST(WebGpuAbsent, NotListedAndEveryKernelFails) {
    EXPECT_FALSE(wg::webgpu_available());
    EXPECT_FALSE(wg::shared_webgpu_device().has_value());
    std::vector<std::string> errors(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < errors.size(); ++i) {
        threads.emplace_back([&, i] {
            errors[i] = error_text([] {
                layer_norm(webgpu_selection, std::vector<float>{1}, 1, 1, std::vector<float>{1},
                           std::vector<float>{0});
            });
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& e : errors)
        EXPECT_EQ(e, "failed to initialize the shared WebGPU device");
    // No pairs: an empty result without asking for the device.
    const std::vector<float> e = {1};
    EXPECT_TRUE(pair_sigmoid_scores(webgpu_selection, RowSet<float>::rectangular(e, 1, 1), {}).empty());
}

// An environment variable that is set, even to an empty value, wins over the location recorded at
// import. An unset variable falls back to that location.
TEST(WebGpuLibrary, TheEnvironmentOverridesTheLocationFoundAtImport) {
    struct Case {
        const char* environment; // null: unset
        const char* location;
        const char* path;
    };
    const Case cases[] = {
        {nullptr, "/site/wgpu/resources/libwgpu_native-release.so",
         "/site/wgpu/resources/libwgpu_native-release.so"},
        {"/elsewhere/lib.so", "/site/wgpu/resources/libwgpu_native-release.so", "/elsewhere/lib.so"},
        {"", "/site/wgpu/resources/libwgpu_native-release.so", ""}, // set but empty: no library
        {nullptr, "", ""},
    };
    // Saved and restored after the loop, along with an empty location, so later tests see the
    // original environment.
    const char* saved = std::getenv("ZANDREL_WGPU_NATIVE_LIBRARY");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const Case& c : cases) {
        if (c.environment) {
            setenv("ZANDREL_WGPU_NATIVE_LIBRARY", c.environment, 1);
        } else {
            unsetenv("ZANDREL_WGPU_NATIVE_LIBRARY");
        }
        wg::set_webgpu_library_location(c.location);
        EXPECT_EQ(wg::webgpu_library_path(), c.path) << (c.environment ? c.environment : "(unset)");
    }
    wg::set_webgpu_library_location("");
    if (restore) {
        setenv("ZANDREL_WGPU_NATIVE_LIBRARY", restore->c_str(), 1);
    } else {
        unsetenv("ZANDREL_WGPU_NATIVE_LIBRARY");
    }
}

// Four elements as floats give 16-byte storage and readback buffers. The parameter buffer is one
// 4-byte word, and a single workgroup covers the four elements.
TEST(WebGpuTestDevice, SelfTestBuffersPipelineAndReadBack) {
    Plugged plugged;
    // Selection never offers "webgpu" here, so the self-test is driven on its WebGPU path directly.
    const DispatchReport report = wg::webgpu_run_dispatch_report(webgpu_selection, 4);
    EXPECT_EQ(report.checksum, 12.0); // outputs 0, 2, 4, 6
    EXPECT_EQ(report.expected_checksum, 12.0);
    EXPECT_EQ(report.operation, "vector_add_f32");
    EXPECT_TRUE(report.accelerated);
    ASSERT_NE(plugged.buffer("webgpu-vector-left"), nullptr);
    EXPECT_EQ(plugged.buffer("webgpu-vector-left")->size(), 16u);
    EXPECT_EQ(plugged.buffer("webgpu-vector-left")->usage, wg::Storage | wg::CopyDst);
    EXPECT_EQ(plugged.buffer("webgpu-vector-output")->usage, wg::Storage | wg::CopySrc);
    EXPECT_EQ(plugged.buffer("webgpu-vector-params")->size(), 4u);
    EXPECT_EQ(plugged.buffer("webgpu-readback")->size(), 16u);
    EXPECT_EQ(plugged.log.dispatches, (std::vector<std::array<uint32_t, 3>>{{1, 1, 1}}));
    // Creation order of the labelled objects. Buffer labels are not in this list because
    // create_buffer does not log them.
    const std::vector<std::string> labels = {
        "webgpu-vector-add",      "webgpu-vector-layout",     "webgpu-vector-pipeline-layout",
        "webgpu-vector-pipeline", "webgpu-vector-bind-group", "webgpu-vector-encoder",
        "webgpu-vector-pass",     "webgpu-readback-encoder"};
    EXPECT_EQ(plugged.log.labels, labels);
}

// With one element, x equals its mean and the variance is 0, so the output is exactly beta
// whatever gamma is.
TEST(WebGpuTestDevice, SingleElementLayerNormGivesBeta) {
    Plugged plugged;
    EXPECT_EQ(layer_norm(webgpu_selection, std::vector<float>{7}, 1, 1, std::vector<float>{3},
                         std::vector<float>{0.5f}),
              std::vector<float>{0.5f});
    for (const char* label : {"ln-x", "ln-g", "ln-b", "ln-out"})
        EXPECT_EQ(plugged.buffer(label)->size(), 4u) << label;
    // The output buffer is used as storage, as a copy destination and as the copy source for the
    // read-back.
    EXPECT_EQ(plugged.buffer("ln-out")->usage, wg::Storage | wg::CopyDst | wg::CopySrc);
    // Three 4-byte parameter words. The replayed kernel reads words 1 and 2.
    EXPECT_EQ(plugged.buffer("ln-params")->size(), 12u);
    EXPECT_EQ(plugged.log.dispatches, (std::vector<std::array<uint32_t, 3>>{{1, 1, 1}}));
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(plugged.log.labels[i], "webgpu-layer-norm");
}

// Expected result follows the worked example in run_kernel's softmax branch.
TEST(WebGpuTestDevice, RowKernelWorkgroupsAndValues) {
    {
        Plugged plugged;
        EXPECT_EQ(
            csr_row_softmax(webgpu_selection, std::vector<uint32_t>{0, 2, 2, 3}, std::vector<float>{0, 0, 7}),
            (std::vector<float>{0.5f, 0.5f, 1.0f}));
        EXPECT_EQ(plugged.buffer("row-extra"), nullptr);
    }
    // Edges are grouped 64 per workgroup: 64 edges need 1 group and 65 need 2. With all-zero
    // logits in one row, every edge gets 1/edges.
    for (const auto& [edges, groups] : {std::pair<uint32_t, uint32_t>{64, 1}, {65, 2}}) {
        Plugged plugged;
        const std::vector<float> logits(edges, 0.0f);
        const auto out = csr_row_softmax(webgpu_selection, std::vector<uint32_t>{0, edges}, logits);
        EXPECT_EQ(plugged.log.dispatches, (std::vector<std::array<uint32_t, 3>>{{groups, 1, 1}}));
        EXPECT_NEAR(out.back(), 1.0 / edges, 1e-7);
    }
}

// Each row is (r, 1). The 2×3 weights are row-major {1, 0, 2; 0, 1, 0} and the bias is {10, 20,
// 30}.
TEST(WebGpuTestDevice, DenseLayerDispatchesTwoDimensions) {
    Plugged plugged;
    std::vector<float> x;
    for (int r = 0; r < 9; ++r)
        x.insert(x.end(), {float(r), 1.0f});
    // Output row r = [r + 10, 1 + 20, 2r + 30].
    const auto out = dense_layer(webgpu_selection, RowSet<float>::rectangular(x, 9, 2),
                                 std::vector<float>{1, 0, 2, 0, 1, 0}, std::vector<float>{10, 20, 30});
    ASSERT_EQ(out.size(), 27u);
    for (int r = 0; r < 9; ++r) {
        EXPECT_EQ(out[r * 3 + 0], r + 10.0f);
        EXPECT_EQ(out[r * 3 + 1], 21.0f);
        EXPECT_EQ(out[r * 3 + 2], 2.0f * r + 30.0f);
    }
    // Workgroups cover 8 rows and 8 outputs: 9 rows need 2 groups and 3 outputs need 1.
    EXPECT_EQ(plugged.log.dispatches, (std::vector<std::array<uint32_t, 3>>{{2, 1, 1}}));
    // 9 rows × 3 outputs × 4 bytes.
    EXPECT_EQ(plugged.buffer("webgpu-dense-output")->size(), 4u * 27);
}

// The values follow the worked step-1 example in run_kernel's adamw branch.
TEST(WebGpuTestDevice, AdamWUpdatesAllThreeArrays) {
    Plugged plugged;
    std::vector<float> p = {1}, m = {0}, v = {0};
    adamw_step(webgpu_selection, p, m, v, std::vector<float>{1}, 1, 0.1f, 0.0f);
    EXPECT_NEAR(p[0], 0.9, 1e-6);
    EXPECT_NEAR(m[0], 0.1, 1e-7);
    EXPECT_NEAR(v[0], 0.001, 1e-9);
}

TEST(WebGpuTestDevice, FailedReadBackLeavesTheOptimiserStateUnchanged) {
    // Fails each of the first three map requests in turn. Whichever read-back fails, the caller's
    // p, m and v stay unchanged.
    for (const int failing : {0, 1, 2}) {
        Plugged plugged;
        plugged.log.fail_map_on = failing;
        std::vector<float> p = {1, 2}, m = {0.5f, 0.5f}, v = {0.25f, 0.25f};
        EXPECT_EQ(error_text([&] {
                      adamw_step(webgpu_selection, p, m, v, std::vector<float>{1, 1}, 1, 0.1f, 0.0f);
                  }),
                  "failed to map WebGPU readback buffer: mapping refused");
        EXPECT_EQ(p, (std::vector<float>{1, 2})) << failing;
        EXPECT_EQ(m, (std::vector<float>{0.5f, 0.5f})) << failing;
        EXPECT_EQ(v, (std::vector<float>{0.25f, 0.25f})) << failing;
    }
}

TEST(WebGpuTestDevice, FailedReadBackLeavesTheTrainingStateUnchanged) {
    // The test device stands in for the training kernel by adding 1 to every read-write value; the fourth of
    // the four read-backs (second moments) fails, after parameters and first moments were read back.
    Plugged plugged;
    plugged.log.skip_unknown_kernels = true;
    plugged.log.fail_map_on = 3;
    std::vector<float> p = {2}, m = {0.5f}, v = {0.25f};
    EXPECT_EQ(error_text([&] {
                  scalar_graph_train_step(webgpu_selection, std::vector<float>{0, 3, 0},
                                          std::vector<uint8_t>{1, 0, 3}, std::vector<uint32_t>{0, 0, 0},
                                          std::vector<uint32_t>{0, 0, 1}, std::vector<uint32_t>{0, 0, 0}, 2,
                                          p, m, v, 1, 0.1f, 0.0f);
              }),
              "failed to map WebGPU readback buffer: mapping refused");
    EXPECT_EQ(p, std::vector<float>{2});
    EXPECT_EQ(m, std::vector<float>{0.5f});
    EXPECT_EQ(v, std::vector<float>{0.25f});
    // Three nodes × 4 words × 4 bytes = 48.
    EXPECT_EQ(plugged.buffer("sg-graph")->size(), 48u); // four u32 per node
    EXPECT_EQ(plugged.buffer("sg-config")->size(), 24u);
    EXPECT_EQ(plugged.buffer("sg-grad")->usage, wg::Storage | wg::CopyDst | wg::CopySrc);
}

TEST(WebGpuTestDevice, MappingThatNeverCompletesTimesOut) {
    Plugged plugged;
    // Request 0 completes and unmaps. Request 1 is held and never completes.
    plugged.log.hold_map_on = 1;
    std::vector<float> p = {1}, m = {0}, v = {0};
    EXPECT_EQ(
        error_text([&] { adamw_step(webgpu_selection, p, m, v, std::vector<float>{1}, 1, 0.1f, 0.0f); }),
        "timed out waiting for the WebGPU readback buffer");
    // Nothing changes unless every read-back lands; the waiting mapping is cancelled by an unmap (the first
    // read-back unmapped its buffer too).
    EXPECT_EQ(p, std::vector<float>{1});
    EXPECT_EQ(m, std::vector<float>{0});
    EXPECT_EQ(plugged.log.unmaps, 2);
}

// The only mapping request has its callback destroyed uncalled. That must surface as a disconnect
// error, and the buffer is never marked mapped.
TEST(WebGpuTestDevice, DroppedMappingCallbackDisconnects) {
    Plugged plugged;
    plugged.log.drop_map_on = 0;
    EXPECT_EQ(error_text([] {
                  layer_norm(webgpu_selection, std::vector<float>{1, 2}, 1, 2, std::vector<float>{1, 1},
                             std::vector<float>{0, 0});
              }),
              "WebGPU readback channel disconnected");
    EXPECT_FALSE(plugged.buffer("webgpu-readback")->mapped);
}

} // namespace

} // namespace zandrel::accelerator
