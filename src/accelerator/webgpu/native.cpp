// The device interface over the platform's WebGPU implementation (wgpu-native's C API), loaded with dlopen at
// run time so the module builds and imports without it. Built against the implementation's own headers; when
// the build found none, no device can be created.
#include "accelerator/webgpu/native.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "accelerator/error.h"

#ifdef ZANDREL_WEBGPU_HEADERS
#include <dlfcn.h>
#include <wgpu.h>
#endif

namespace zandrel::accelerator::webgpu {

namespace {

// Guards the stored location, which the setter may write while another thread reads it through
// webgpu_library_path.
std::mutex location_mutex;
// A function-local static, so the string is constructed on first use whatever the start-up order
// of static objects in other files.
std::string& library_location() {
    static std::string location;
    return location;
}

} // namespace

// Takes the path by value and moves it in, so the lock is held only for the move.
void set_webgpu_library_location(std::string path) {
    std::lock_guard lock(location_mutex);
    library_location() = std::move(path);
}

std::string webgpu_library_path() {
    // The environment variable wins over any stored location and is read on every call; but
    // create_native_device caches the first load in a static, so only the value seen at its first
    // call decides which file is opened.
    if (const char* path = std::getenv("ZANDREL_WGPU_NATIVE_LIBRARY")) return path;
    std::lock_guard lock(location_mutex);
    return library_location();
}

#ifndef ZANDREL_WEBGPU_HEADERS

// Without the headers there are no entry points to bind, so every request reports that no device
// is available.
std::optional<SharedDevice> create_native_device() {
    return std::nullopt;
}

#else

namespace {

using Clock = std::chrono::steady_clock;
// Applies separately to the adapter request and the device request, so creating a device may wait
// up to twice this long before giving up.
constexpr auto request_limit = std::chrono::seconds(30);

// The library's entry points, looked up once; every member is non-null once loaded.
#define ZANDREL_WGPU_FUNCTIONS(X)                                                                            \
    X(wgpuGetVersion)                                                                                        \
    X(wgpuSetLogLevel)                                                                                       \
    X(wgpuCreateInstance)                                                                                    \
    X(wgpuInstanceRequestAdapter)                                                                            \
    X(wgpuInstanceProcessEvents)                                                                             \
    X(wgpuAdapterRequestDevice)                                                                              \
    X(wgpuDeviceGetQueue)                                                                                    \
    X(wgpuDevicePoll)                                                                                        \
    X(wgpuDeviceCreateBuffer)                                                                                \
    X(wgpuDeviceCreateShaderModule)                                                                          \
    X(wgpuDeviceCreateBindGroupLayout)                                                                       \
    X(wgpuDeviceCreatePipelineLayout)                                                                        \
    X(wgpuDeviceCreateComputePipeline)                                                                       \
    X(wgpuDeviceCreateBindGroup)                                                                             \
    X(wgpuDeviceCreateCommandEncoder)                                                                        \
    X(wgpuCommandEncoderBeginComputePass)                                                                    \
    X(wgpuCommandEncoderCopyBufferToBuffer)                                                                  \
    X(wgpuCommandEncoderFinish)                                                                              \
    X(wgpuComputePassEncoderSetPipeline)                                                                     \
    X(wgpuComputePassEncoderSetBindGroup)                                                                    \
    X(wgpuComputePassEncoderDispatchWorkgroups)                                                              \
    X(wgpuComputePassEncoderEnd)                                                                             \
    X(wgpuQueueWriteBuffer)                                                                                  \
    X(wgpuQueueSubmit)                                                                                       \
    X(wgpuBufferMapAsync)                                                                                    \
    X(wgpuBufferGetConstMappedRange)                                                                         \
    X(wgpuBufferUnmap)                                                                                       \
    X(wgpuBufferRelease)                                                                                     \
    X(wgpuShaderModuleRelease)                                                                               \
    X(wgpuBindGroupLayoutRelease)                                                                            \
    X(wgpuPipelineLayoutRelease)                                                                             \
    X(wgpuComputePipelineRelease)                                                                            \
    X(wgpuBindGroupRelease)                                                                                  \
    X(wgpuCommandEncoderRelease)                                                                             \
    X(wgpuComputePassEncoderRelease)                                                                         \
    X(wgpuCommandBufferRelease)

// One function pointer per listed entry point, typed from the header's own declaration by
// decltype, so a call through a member is checked against the same signature as a direct call.
struct Api {
#define ZANDREL_WGPU_MEMBER(name) decltype(&::name) name = nullptr;
    ZANDREL_WGPU_FUNCTIONS(ZANDREL_WGPU_MEMBER)
#undef ZANDREL_WGPU_MEMBER
};

// The library stays loaded for the life of the process: the shared device is never released.
const Api* load_api() {
    // An empty path, from neither the environment nor the setter, means no library is tried at
    // all.
    const std::string path = webgpu_library_path();
    if (path.empty()) return nullptr;
    // RTLD_NOW resolves every symbol at load, so a library with an unmet dependency fails here
    // rather than at a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto api = std::make_unique<Api>();
    // Stays true only while every lookup finds its symbol; one missing name makes the whole table
    // unusable.
    bool complete = true;
#define ZANDREL_WGPU_LOOKUP(name)                                                                            \
    api->name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                   \
    complete = complete && api->name != nullptr;
    // Expands to one dlsym lookup per listed function, in list order.
    ZANDREL_WGPU_FUNCTIONS(ZANDREL_WGPU_LOOKUP)
#undef ZANDREL_WGPU_LOOKUP
    // Structure layouts differ between releases: only the release the headers came from is used.
    if (!complete || api->wgpuGetVersion() != ZANDREL_WGPU_VERSION) {
        // The handle is closed only on this failure path; after a successful load it is never
        // closed.
        dlclose(handle);
        return nullptr;
    }
    // Turns off the library's own logging before any instance is created.
    api->wgpuSetLogLevel(WGPULogLevel_Off);
    // Ownership passes to the caller's static pointer, which is never freed, matching the library
    // staying loaded.
    return api.release();
}

// wgpu's OpenGL backend asks EGL for a Wayland display, and libwayland-client reports a missing one on
// stderr ("error: XDG_RUNTIME_DIR is invalid ..."). While the probe runs, that log is dropped; outside it the
// handler writes to stderr as the library's own default does. The handler is installed only when the probe
// is the first to load the library, so a host that set its own is left alone.
std::atomic<bool> probing_quietly{false};

// Installed as libwayland-client's client log handler; relaxed ordering is enough because the flag
// only decides whether a message is printed.
void wayland_log(const char* format, va_list args) {
    if (!probing_quietly.load(std::memory_order_relaxed)) std::vfprintf(stderr, format, args);
}

// Scoped guard: construct it before the code whose Wayland messages should be dropped, and its
// destructor restores printing.
class QuietWaylandProbe {
public:
    QuietWaylandProbe() {
        // The lambda runs once per process under the thread-safe static initialisation rule, and
        // later probes only reuse its answer.
        static const bool installed = [] {
            // RTLD_NOLOAD returns a handle only when the library is already in the process;
            // closing it then just drops the extra reference taken by this check.
            if (void* loaded = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD)) {
                dlclose(loaded);
                return false;
            }
            void* library = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL); // kept for the process
            if (library == nullptr) return false;
            using SetHandler = void (*)(void (*)(const char*, va_list));
            // The handler setter is found by name; when the library lacks it, no handler is
            // installed and messages are printed as before.
            auto set_handler = reinterpret_cast<SetHandler>(dlsym(library, "wl_log_set_handler_client"));
            if (set_handler == nullptr) return false;
            set_handler(wayland_log);
            return true;
        }();
        // Quietness is switched on only when this file's handler is the one installed; otherwise
        // the flag would have no effect.
        if (installed) probing_quietly.store(true, std::memory_order_relaxed);
    }
    // The flag is shared rather than counted, so if two probes overlap, the first to finish turns
    // printing back on for both.
    ~QuietWaylandProbe() { probing_quietly.store(false, std::memory_order_relaxed); }
    QuietWaylandProbe(const QuietWaylandProbe&) = delete;
    QuietWaylandProbe& operator=(const QuietWaylandProbe&) = delete;
};

// The view borrows the caller's characters with an explicit length, so the text need not be
// null-terminated but must outlive the library call that reads the descriptor.
WGPUStringView text(std::string_view s) {
    return WGPUStringView{s.data(), s.size()};
}

std::string text(WGPUStringView s) {
    if (s.data == nullptr) return {};
    // WGPU_STRLEN marks a null-terminated string, measured here by the std::string constructor;
    // any other length is copied as given.
    return s.length == WGPU_STRLEN ? std::string(s.data) : std::string(s.data, s.length);
}

// Validation and out-of-memory errors arrive through the device's uncaptured-error callback, on the thread
// whose call caused them; each wrapped call turns the thread's pending error into the kernel's error.
thread_local std::optional<std::string> pending_error;

// Called from inside the library: nothing may propagate out of it.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType, WGPUStringView message, void*, void*) {
    // Messages from several failing calls before the next check are joined: "a" then "b" becomes
    // "a; b".
    try {
        std::string m = text(message);
        if (pending_error) {
            pending_error->append("; ").append(m);
        } else {
            pending_error = std::move(m);
        }
    } catch (...) {
        // emplace leaves an empty message rather than an empty optional, so raise_pending still
        // throws.
        pending_error.emplace(); // no room for the text; the call still fails
    }
}

// Accepts and ignores every loss notification, whatever its reason or message.
void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason, WGPUStringView, void*, void*) {}

// Must run on the thread that made the library call, since the pending error is thread-local;
// clearing it before throwing keeps one failure from being reported again by the next call.
void raise_pending() {
    if (!pending_error) return;
    std::string message = "WebGPU error: " + *pending_error;
    pending_error.reset();
    throw AcceleratorError(message);
}

// Drives a pending request until its callback has run, for at most the request limit.
template <class Done> bool wait_for(const Api& api, WGPUInstance instance, Done done) {
    // The deadline is fixed before the first poll, so time spent processing events counts against
    // the same limit.
    const auto deadline = Clock::now() + request_limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // Callbacks registered in AllowProcessEvents mode fire only from inside this call, on this
        // thread.
        api.wgpuInstanceProcessEvents(instance);
        // Yields the time slice between polls instead of sleeping, trading CPU use for prompt
        // completion.
        std::this_thread::yield();
    }
    return true;
}

// Owns one buffer handle and releases it on destruction; it keeps its own size because mapping and
// read-back use the full length.
class NativeBuffer final : public Buffer {
public:
    // Holds a reference to the API table, which lives for the process, so a buffer may outlive the
    // device object that made it.
    NativeBuffer(const Api& api, WGPUBuffer b, uint64_t size) : handle(b), size_(size), api_(api) {}
    ~NativeBuffer() override { api_.wgpuBufferRelease(handle); }
    uint64_t size() const override { return size_; }
    // Public so the other classes here can pass it to library calls after downcasting.
    WGPUBuffer handle;

private:
    uint64_t size_;
    const Api& api_;
};

// Each generated class owns one handle and releases it unless it is null, as it is when the
// creating call failed and the error is left to raise_pending.
#define ZANDREL_WGPU_OBJECT(Class, Base, Handle, Release)                                                    \
    class Class final : public Base {                                                                        \
    public:                                                                                                  \
        Class(const Api& api, Handle h) : handle(h), api_(api) {}                                            \
        ~Class() override {                                                                                  \
            if (handle != nullptr) api_.Release(handle);                                                     \
        }                                                                                                    \
        Handle handle;                                                                                       \
                                                                                                             \
    private:                                                                                                 \
        const Api& api_;                                                                                     \
    };
// One wrapper per object kind the device creates besides buffers.
ZANDREL_WGPU_OBJECT(NativeShaderModule, ShaderModule, WGPUShaderModule, wgpuShaderModuleRelease)
ZANDREL_WGPU_OBJECT(NativeBindGroupLayout, BindGroupLayout, WGPUBindGroupLayout, wgpuBindGroupLayoutRelease)
ZANDREL_WGPU_OBJECT(NativePipelineLayout, PipelineLayout, WGPUPipelineLayout, wgpuPipelineLayoutRelease)
ZANDREL_WGPU_OBJECT(NativePipeline, ComputePipeline, WGPUComputePipeline, wgpuComputePipelineRelease)
ZANDREL_WGPU_OBJECT(NativeBindGroup, BindGroup, WGPUBindGroup, wgpuBindGroupRelease)
ZANDREL_WGPU_OBJECT(NativeCommandBuffer, CommandBuffer, WGPUCommandBuffer, wgpuCommandBufferRelease)
#undef ZANDREL_WGPU_OBJECT

template <class To, class From> const To& native(const From& object) {
    // Unchecked downcast: every object passed in must have been made by this file's device, or the
    // behaviour is undefined.
    return static_cast<const To&>(object);
}

class NativePass final : public ComputePass {
public:
    // Owns the pass handle and releases it when the wrapper is destroyed.
    NativePass(const Api& api, WGPUComputePassEncoder pass) : api_(api), pass_(pass) {}
    ~NativePass() override { api_.wgpuComputePassEncoderRelease(pass_); }
    void set_pipeline(const ComputePipeline& pipeline) override {
        api_.wgpuComputePassEncoderSetPipeline(pass_, native<NativePipeline>(pipeline).handle);
        // Checked right after each recording call, so a validation error surfaces at the call that
        // caused it rather than at submit.
        raise_pending();
    }
    void set_bind_group(uint32_t index, const BindGroup& group) override {
        api_.wgpuComputePassEncoderSetBindGroup(pass_, index, native<NativeBindGroup>(group).handle, 0,
                                                nullptr);
        raise_pending();
    }
    void dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) override {
        api_.wgpuComputePassEncoderDispatchWorkgroups(pass_, x, y, z);
        raise_pending();
    }
    // Must be called before the encoder is finished; destroying the wrapper only releases the
    // handle and does not end the pass.
    void end() override {
        api_.wgpuComputePassEncoderEnd(pass_);
        raise_pending();
    }

private:
    const Api& api_;
    WGPUComputePassEncoder pass_;
};

class NativeEncoder final : public CommandEncoder {
public:
    NativeEncoder(const Api& api, WGPUCommandEncoder encoder) : api_(api), encoder_(encoder) {}
    ~NativeEncoder() override { api_.wgpuCommandEncoderRelease(encoder_); }
    std::unique_ptr<ComputePass> begin_compute_pass(std::string_view label) override {
        WGPUComputePassDescriptor descriptor{};
        descriptor.label = text(label);
        WGPUComputePassEncoder pass = api_.wgpuCommandEncoderBeginComputePass(encoder_, &descriptor);
        // The wrapper is made before the check so that, if raise_pending throws, its destructor
        // still releases the pass handle.
        auto out = std::make_unique<NativePass>(api_, pass);
        raise_pending();
        return out;
    }
    void copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset, const Buffer& destination,
                               uint64_t destination_offset, uint64_t size) override {
        api_.wgpuCommandEncoderCopyBufferToBuffer(encoder_, native<NativeBuffer>(source).handle,
                                                  source_offset, native<NativeBuffer>(destination).handle,
                                                  destination_offset, size);
        raise_pending();
    }
    std::unique_ptr<CommandBuffer> finish() override {
        WGPUCommandBufferDescriptor descriptor{};
        // The command buffer is owned by its wrapper before the error check, so a failed finish
        // still releases any handle it returned.
        auto out =
            std::make_unique<NativeCommandBuffer>(api_, api_.wgpuCommandEncoderFinish(encoder_, &descriptor));
        raise_pending();
        return out;
    }

private:
    const Api& api_;
    WGPUCommandEncoder encoder_;
};

// One object serves as both device and queue; create_native_device hands it out once under each
// interface.
class NativeDevice final : public Device, public Queue {
public:
    NativeDevice(const Api& api, WGPUInstance instance, WGPUDevice device, WGPUQueue queue)
        : api_(api), instance_(instance), device_(device), queue_(queue) {}

    BufferRef create_buffer(std::string_view label, uint64_t size, uint32_t usage) override {
        WGPUBufferDescriptor descriptor{};
        descriptor.label = text(label);
        descriptor.usage = usage;
        descriptor.size = size;
        WGPUBuffer buffer = api_.wgpuDeviceCreateBuffer(device_, &descriptor);
        // A null buffer is reported with its label, and any error text the call left behind is
        // discarded so it does not surface on a later call.
        if (buffer == nullptr) {
            pending_error.reset();
            throw AcceleratorError("WebGPU error: could not create buffer " + std::string(label));
        }
        // The requested size, not one read back from the library, is what size() later returns.
        auto out = std::make_shared<NativeBuffer>(api_, buffer, size);
        raise_pending();
        return out;
    }
    std::shared_ptr<ShaderModule> create_shader_module(std::string_view label,
                                                       std::string_view wgsl) override {
        WGPUShaderSourceWGSL source{};
        // The WGSL source is chained into the descriptor through nextInChain; source lives on this
        // stack frame, which outlasts the create call that reads it.
        source.chain.sType = WGPUSType_ShaderSourceWGSL;
        source.code = text(wgsl);
        WGPUShaderModuleDescriptor descriptor{};
        descriptor.nextInChain = &source.chain;
        descriptor.label = text(label);
        auto out = std::make_shared<NativeShaderModule>(
            api_, api_.wgpuDeviceCreateShaderModule(device_, &descriptor));
        raise_pending();
        return out;
    }
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(std::string_view label,
                                                              std::span<const LayoutEntry> entries) override {
        std::vector<WGPUBindGroupLayoutEntry> native_entries(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            WGPUBindGroupLayoutEntry& e = native_entries[i]; // zeroed: no sampler or texture binding
            e.binding = entries[i].binding;
            // Every binding is visible to compute shaders only and is a storage buffer, read-only
            // or writable as the entry says; no uniform binding type is ever produced.
            e.visibility = WGPUShaderStage_Compute;
            e.buffer.type =
                entries[i].read_only ? WGPUBufferBindingType_ReadOnlyStorage : WGPUBufferBindingType_Storage;
        }
        WGPUBindGroupLayoutDescriptor descriptor{};
        descriptor.label = text(label);
        descriptor.entryCount = native_entries.size();
        descriptor.entries = native_entries.data();
        auto out = std::make_shared<NativeBindGroupLayout>(
            api_, api_.wgpuDeviceCreateBindGroupLayout(device_, &descriptor));
        raise_pending();
        return out;
    }
    std::shared_ptr<PipelineLayout> create_pipeline_layout(std::string_view label,
                                                           const BindGroupLayout& layout) override {
        WGPUBindGroupLayout layouts[] = {native<NativeBindGroupLayout>(layout).handle};
        WGPUPipelineLayoutDescriptor descriptor{};
        descriptor.label = text(label);
        // Pipelines built here have exactly one bind group layout, at index 0, matching the
        // @group(0) of every kernel.
        descriptor.bindGroupLayoutCount = 1;
        descriptor.bindGroupLayouts = layouts;
        auto out = std::make_shared<NativePipelineLayout>(
            api_, api_.wgpuDeviceCreatePipelineLayout(device_, &descriptor));
        raise_pending();
        return out;
    }
    std::shared_ptr<ComputePipeline> create_compute_pipeline(std::string_view label,
                                                             const PipelineLayout& layout,
                                                             const ShaderModule& module,
                                                             std::string_view entry_point) override {
        WGPUComputePipelineDescriptor descriptor{};
        descriptor.label = text(label);
        descriptor.layout = native<NativePipelineLayout>(layout).handle;
        descriptor.compute.module = native<NativeShaderModule>(module).handle;
        // The entry point is given by name; every kernel in wgsl.cpp names it main.
        descriptor.compute.entryPoint = text(entry_point);
        auto out = std::make_shared<NativePipeline>(
            api_, api_.wgpuDeviceCreateComputePipeline(device_, &descriptor));
        raise_pending();
        return out;
    }
    std::shared_ptr<BindGroup> create_bind_group(std::string_view label, const BindGroupLayout& layout,
                                                 std::span<const BufferRef> buffers) override {
        std::vector<WGPUBindGroupEntry> entries(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            // Binding numbers come from position: the buffer at index i is bound to @binding(i),
            // so the span must list buffers in the shader's binding order.
            entries[i].binding = static_cast<uint32_t>(i);
            entries[i].buffer = native<NativeBuffer>(*buffers[i]).handle;
            entries[i].offset = 0;
            // WGPU_WHOLE_SIZE together with offset 0 binds each buffer from its start to its end.
            entries[i].size = WGPU_WHOLE_SIZE;
        }
        WGPUBindGroupDescriptor descriptor{};
        descriptor.label = text(label);
        descriptor.layout = native<NativeBindGroupLayout>(layout).handle;
        descriptor.entryCount = entries.size();
        descriptor.entries = entries.data();
        auto out =
            std::make_shared<NativeBindGroup>(api_, api_.wgpuDeviceCreateBindGroup(device_, &descriptor));
        raise_pending();
        return out;
    }
    std::unique_ptr<CommandEncoder> create_command_encoder(std::string_view label) override {
        WGPUCommandEncoderDescriptor descriptor{};
        descriptor.label = text(label);
        auto out =
            std::make_unique<NativeEncoder>(api_, api_.wgpuDeviceCreateCommandEncoder(device_, &descriptor));
        raise_pending();
        return out;
    }
    void map_read_async(const Buffer& buffer, MapCallback callback) override {
        WGPUBufferMapCallbackInfo info{};
        // AllowSpontaneous lets the library run the callback on any thread and at any time,
        // possibly before wgpuBufferMapAsync returns.
        info.mode = WGPUCallbackMode_AllowSpontaneous;
        // A captureless lambda, so it converts to the C function pointer; the user callback
        // travels through userdata1.
        info.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* data, void*) {
            // Takes back ownership of the heap copy made below, so the callback object is freed
            // after it runs whether or not it throws.
            std::unique_ptr<MapCallback> owned(static_cast<MapCallback*>(data));
            try {
                // The user callback receives nullopt on success and the library's message
                // otherwise.
                if (status == WGPUMapAsyncStatus_Success) {
                    (*owned)(std::nullopt);
                } else {
                    (*owned)(text(message));
                }
            } catch (...) {
                // The waiting call then sees its channel disconnected.
            }
        };
        // Allocated before the call because the callback may fire before wgpuBufferMapAsync
        // returns.
        info.userdata1 = new MapCallback(std::move(callback));
        // Maps the whole buffer, offset 0 through its size, for reading.
        api_.wgpuBufferMapAsync(native<NativeBuffer>(buffer).handle, WGPUMapMode_Read, 0, buffer.size(),
                                info);
        raise_pending();
    }
    std::span<const unsigned char> mapped_range(const Buffer& buffer) override {
        const void* range =
            api_.wgpuBufferGetConstMappedRange(native<NativeBuffer>(buffer).handle, 0, buffer.size());
        raise_pending();
        // Checked after raise_pending, so a library error takes precedence over this generic
        // message.
        if (range == nullptr)
            throw AcceleratorError("WebGPU error: the read-back buffer has no mapped range");
        // The span points into the mapping and is valid only until unmap is called on the same
        // buffer.
        return {static_cast<const unsigned char*>(range), buffer.size()};
    }
    void unmap(const Buffer& buffer) override {
        api_.wgpuBufferUnmap(native<NativeBuffer>(buffer).handle);
        pending_error.reset(); // unmapping a buffer whose mapping failed is not a further failure
    }
    void poll() override {
        // Passes false, so it handles work that has already finished without waiting for the queue
        // to drain.
        api_.wgpuDevicePoll(device_, false, nullptr);
        raise_pending();
    }
    void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const unsigned char> bytes) override {
        api_.wgpuQueueWriteBuffer(queue_, native<NativeBuffer>(buffer).handle, offset, bytes.data(),
                                  bytes.size());
        raise_pending();
    }
    void submit(std::unique_ptr<CommandBuffer> commands) override {
        // The command buffer wrapper is destroyed when this call returns, releasing its handle
        // after submission.
        WGPUCommandBuffer handles[] = {static_cast<NativeCommandBuffer&>(*commands).handle};
        api_.wgpuQueueSubmit(queue_, 1, handles);
        raise_pending();
    }
    void submit_all(std::vector<std::unique_ptr<CommandBuffer>> commands) override {
        std::vector<WGPUCommandBuffer> handles;
        for (const auto& c : commands)
            handles.push_back(static_cast<NativeCommandBuffer&>(*c).handle);
        // An empty vector submits zero command buffers.
        api_.wgpuQueueSubmit(queue_, handles.size(), handles.data());
        raise_pending();
    }

private:
    const Api& api_;
    WGPUInstance instance_;
    WGPUDevice device_;
    WGPUQueue queue_;
};

// Shared between a request and its callback: done is set whether or not the request succeeded, and
// handle stays null on failure.
template <class Handle> struct Request {
    bool done = false;
    Handle handle = nullptr;
};

// Instantiated per handle type and success status, so one callback serves both adapter and device
// requests.
template <class Handle, class Status, Status success>
void on_request(Status status, Handle handle, WGPUStringView, void* data, void*) {
    auto* r = static_cast<Request<Handle>*>(data);
    if (status == success) r->handle = handle;
    r->done = true;
}

// Starts an adapter or device request and drives it to its end; nothing when it fails or times out.
template <class Handle, class Status, Status success, class Info, class Start>
std::optional<Handle> request(const Api& api, WGPUInstance instance, Start start) {
    // A request that times out may still complete later, so its state then outlives this call.
    auto* state = new Request<Handle>();
    Info info{};
    // With AllowProcessEvents the callback runs only while wait_for processes the instance's
    // events, on the calling thread.
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = on_request<Handle, Status, success>;
    info.userdata1 = state;
    start(info);
    if (!wait_for(api, instance, [&] { return state->done; })) return std::nullopt;
    // From here the state is owned, so it is freed on both the success and the failure paths once
    // the callback has run.
    std::unique_ptr<Request<Handle>> owned(state);
    if (state->handle == nullptr) return std::nullopt;
    return state->handle;
}

} // namespace

std::optional<SharedDevice> create_native_device() {
    // Loaded once per process; a failed load is cached too, so a library that appears later is not
    // tried.
    static const Api* const api = load_api();
    if (api == nullptr) return std::nullopt;
    // Drops Wayland messages only during the adapter and device requests below; printing resumes
    // when this function returns.
    const QuietWaylandProbe quiet;
    WGPUInstance instance = api->wgpuCreateInstance(nullptr);
    if (instance == nullptr) return std::nullopt;

    WGPURequestAdapterOptions options{};
    // Asks for a high-performance adapter and never the fallback one; without an adapter the
    // function returns nothing.
    options.powerPreference = WGPUPowerPreference_HighPerformance;
    options.forceFallbackAdapter = false;
    const std::optional<WGPUAdapter> adapter =
        request<WGPUAdapter, WGPURequestAdapterStatus, WGPURequestAdapterStatus_Success,
                WGPURequestAdapterCallbackInfo>(*api, instance,
                                                [&](const WGPURequestAdapterCallbackInfo& info) {
                                                    api->wgpuInstanceRequestAdapter(instance, &options, info);
                                                });
    if (!adapter) return std::nullopt;

    // No optional features and the default limits.
    WGPUDeviceDescriptor descriptor{};
    descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    descriptor.deviceLostCallbackInfo.callback = on_device_lost;
    // Routes validation and out-of-memory errors into pending_error, which every wrapper method
    // checks after its call.
    descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    const std::optional<WGPUDevice> device =
        request<WGPUDevice, WGPURequestDeviceStatus, WGPURequestDeviceStatus_Success,
                WGPURequestDeviceCallbackInfo>(*api, instance,
                                               [&](const WGPURequestDeviceCallbackInfo& info) {
                                                   api->wgpuAdapterRequestDevice(*adapter, &descriptor, info);
                                               });
    if (!device) return std::nullopt;

    // The queue is fetched once and kept alongside the device for the object's lifetime.
    auto native = std::make_shared<NativeDevice>(*api, instance, *device, api->wgpuDeviceGetQueue(*device));
    // The same object is passed twice, once for each interface it implements.
    return SharedDevice{native, native};
}

#endif

} // namespace zandrel::accelerator::webgpu
