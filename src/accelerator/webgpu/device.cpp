/*
 * Supplies the device that WebGPU kernel calls run on. By default this is one process-wide device,
 * created once from the native implementation. A ScopedDeviceOverride replaces it for the current
 * thread through a thread-local pointer. Overrides nest, because each one restores the pointer it
 * displaced when destroyed, so they must end in reverse order of creation.
 */
#include "accelerator/webgpu/device.h"

#include "accelerator/webgpu/native.h"

namespace zandrel::accelerator::webgpu {

namespace {
thread_local const SharedDevice* override_device = nullptr;
}

std::optional<SharedDevice> create_shared_webgpu_device() {
    return create_native_device();
}

// Held for the life of the process and never released: the library's own teardown at exit is avoided.
const std::optional<SharedDevice>& shared_webgpu_device() {
    static const auto* const device = new std::optional<SharedDevice>(create_shared_webgpu_device());
    return *device;
}

bool webgpu_available() {
    // Cached at first call, so later overrides never change the answer.
    static const bool available = shared_webgpu_device().has_value();
    return available;
}

ScopedDeviceOverride::ScopedDeviceOverride(SharedDevice device)
    : previous_(override_device), device_(std::move(device)) {
    // Points at the object's own copy, so the override stays valid for exactly the object's
    // lifetime.
    override_device = &device_;
}

ScopedDeviceOverride::~ScopedDeviceOverride() {
    override_device = previous_;
}

const SharedDevice* device_for_call() {
    if (override_device != nullptr) return override_device;
    const std::optional<SharedDevice>& shared = shared_webgpu_device();
    return shared ? &*shared : nullptr;
}

} // namespace zandrel::accelerator::webgpu
