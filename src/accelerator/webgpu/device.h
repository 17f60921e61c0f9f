// A small WebGPU device interface: the operations the WebGPU backend calls. The shared device comes from the
// platform's WebGPU implementation when one can be loaded; tests may stand a device in for one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::accelerator::webgpu {

enum BufferUsage : uint32_t { MapRead = 0x1, CopySrc = 0x4, CopyDst = 0x8, Storage = 0x80 };

class Buffer {
public:
    virtual ~Buffer() = default;
    virtual uint64_t size() const = 0;
};
using BufferRef = std::shared_ptr<Buffer>;

class ShaderModule {
public:
    virtual ~ShaderModule() = default;
};
class BindGroupLayout {
public:
    virtual ~BindGroupLayout() = default;
};
class PipelineLayout {
public:
    virtual ~PipelineLayout() = default;
};
class ComputePipeline {
public:
    virtual ~ComputePipeline() = default;
};
class BindGroup {
public:
    virtual ~BindGroup() = default;
};
class CommandBuffer {
public:
    virtual ~CommandBuffer() = default;
};

// A storage-buffer entry visible to the compute stage, without dynamic offset or minimum binding size.
struct LayoutEntry {
    uint32_t binding = 0;
    bool read_only = true;
};

class ComputePass {
public:
    virtual ~ComputePass() = default;
    virtual void set_pipeline(const ComputePipeline& pipeline) = 0;
    virtual void set_bind_group(uint32_t index, const BindGroup& group) = 0;
    virtual void dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) = 0;
    virtual void end() = 0;
};

class CommandEncoder {
public:
    virtual ~CommandEncoder() = default;
    virtual std::unique_ptr<ComputePass> begin_compute_pass(std::string_view label) = 0;
    virtual void copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset,
                                       const Buffer& destination, uint64_t destination_offset,
                                       uint64_t size) = 0;
    virtual std::unique_ptr<CommandBuffer> finish() = 0;
};

class Queue {
public:
    virtual ~Queue() = default;
    virtual void write_buffer(const Buffer& buffer, uint64_t offset,
                              std::span<const unsigned char> bytes) = 0;
    virtual void submit(std::unique_ptr<CommandBuffer> commands) = 0;
    // Submits the buffers in order as one submission; by default one submission each.
    virtual void submit_all(std::vector<std::unique_ptr<CommandBuffer>> commands) {
        for (auto& c : commands)
            submit(std::move(c));
    }
};

// Called with no text on success, or with the mapping error's text. The device may also drop it uncalled.
using MapCallback = std::function<void(std::optional<std::string> error)>;

class Device {
public:
    virtual ~Device() = default;
    virtual BufferRef create_buffer(std::string_view label, uint64_t size, uint32_t usage) = 0;
    virtual std::shared_ptr<ShaderModule> create_shader_module(std::string_view label,
                                                               std::string_view wgsl) = 0;
    virtual std::shared_ptr<BindGroupLayout>
    create_bind_group_layout(std::string_view label, std::span<const LayoutEntry> entries) = 0;
    virtual std::shared_ptr<PipelineLayout> create_pipeline_layout(std::string_view label,
                                                                   const BindGroupLayout& layout) = 0;
    virtual std::shared_ptr<ComputePipeline> create_compute_pipeline(std::string_view label,
                                                                     const PipelineLayout& layout,
                                                                     const ShaderModule& module,
                                                                     std::string_view entry_point) = 0;
    // Binds each buffer whole at the binding number of its position.
    virtual std::shared_ptr<BindGroup> create_bind_group(std::string_view label,
                                                         const BindGroupLayout& layout,
                                                         std::span<const BufferRef> buffers) = 0;
    virtual std::unique_ptr<CommandEncoder> create_command_encoder(std::string_view label) = 0;
    virtual void map_read_async(const Buffer& buffer, MapCallback callback) = 0;
    virtual std::span<const unsigned char> mapped_range(const Buffer& buffer) = 0;
    virtual void unmap(const Buffer& buffer) = 0;
    // Processes finished work and runs pending mapping callbacks, without blocking.
    virtual void poll() = 0;
    // How long a read-back waits for its mapping before it fails.
    virtual std::chrono::milliseconds readback_limit() const { return std::chrono::seconds(30); }
};

struct SharedDevice {
    std::shared_ptr<Device> device;
    std::shared_ptr<Queue> queue;
};

// A new device and queue from the platform's WebGPU implementation, or nothing when it cannot give one.
std::optional<SharedDevice> create_shared_webgpu_device();
// The process-wide device, created on first use; a failed creation is never retried.
const std::optional<SharedDevice>& shared_webgpu_device();
// Whether the shared device exists; evaluated once per process.
bool webgpu_available();

// Makes the calling thread's WebGPU kernel calls use `device` instead of the shared one, for its lifetime.
class ScopedDeviceOverride {
public:
    explicit ScopedDeviceOverride(SharedDevice device);
    ~ScopedDeviceOverride();
    ScopedDeviceOverride(const ScopedDeviceOverride&) = delete;
    ScopedDeviceOverride& operator=(const ScopedDeviceOverride&) = delete;

private:
    const SharedDevice* previous_;
    SharedDevice device_;
};

// The device a kernel call runs on: the thread's override, else the shared device; null when absent.
const SharedDevice* device_for_call();

} // namespace zandrel::accelerator::webgpu
