// A small Metal-like device interface: the operations the Metal backend calls, nothing more. On Apple builds
// it would wrap the Metal framework; here the software device (software_device.cpp) implements it. Objects
// are reference counted through shared_ptr, so each is released exactly once by its last owner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zandrel::accelerator::metal {

struct Size {
    uint64_t width = 1;
    uint64_t height = 1;
    uint64_t depth = 1;
};

// Shared storage: the host reads and writes `contents` directly.
class Buffer {
public:
    virtual ~Buffer() = default;
    virtual uint64_t length() const = 0;
    virtual void* contents() = 0;
};
using BufferRef = std::shared_ptr<Buffer>;

class Function {
public:
    virtual ~Function() = default;
    virtual const std::string& name() const = 0;
};

class Library {
public:
    virtual ~Library() = default;
    // Null when the library holds no function of that name.
    virtual std::shared_ptr<Function> new_function_with_name(std::string_view name) = 0;
};

class ComputePipelineState {
public:
    virtual ~ComputePipelineState() = default;
    virtual uint64_t thread_execution_width() const = 0;
};
using PipelineRef = std::shared_ptr<ComputePipelineState>;

class ComputeCommandEncoder {
public:
    virtual ~ComputeCommandEncoder() = default;
    virtual void set_compute_pipeline_state(const PipelineRef& pipeline) = 0;
    virtual void set_buffer(const BufferRef& buffer, uint64_t offset, uint32_t index) = 0;
    virtual void dispatch_threads(Size grid, Size threads_per_threadgroup) = 0;
    virtual void end_encoding() = 0;
};

// Encoders belong to their command buffer; passes run in encoding order.
class CommandBuffer {
public:
    virtual ~CommandBuffer() = default;
    virtual ComputeCommandEncoder& compute_command_encoder() = 0;
    virtual void commit() = 0;
    virtual void wait_until_completed() = 0;
};

class CommandQueue {
public:
    virtual ~CommandQueue() = default;
    virtual std::shared_ptr<CommandBuffer> command_buffer() = 0;
};

class Device {
public:
    virtual ~Device() = default;
    // Null on a compile failure, with the compiler's text in `error`.
    virtual std::shared_ptr<Library> new_library_with_source(std::string_view source, std::string& error) = 0;
    // Null on failure, with the reason in `error`.
    virtual PipelineRef new_compute_pipeline_state_with_function(const Function& function,
                                                                 std::string& error) = 0;
    virtual std::shared_ptr<CommandQueue> new_command_queue() = 0;
    virtual BufferRef new_buffer_with_bytes(const void* bytes, uint64_t length) = 0;
    virtual BufferRef new_buffer_with_length(uint64_t length) = 0;
};

// The software device of this build.
std::shared_ptr<Device> create_software_device();

// The system's default device, or null when there is none.
std::shared_ptr<Device> create_system_default_device();

// Replaces where create_system_default_device() finds its device (null restores the software device).
// Lets tests stand in a machine without a device or with a faulty one.
using DeviceProvider = std::shared_ptr<Device> (*)();
void set_device_provider(DeviceProvider provider);

} // namespace zandrel::accelerator::metal
