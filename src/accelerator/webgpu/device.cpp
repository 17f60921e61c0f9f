#include "accelerator/webgpu/device.h"

namespace zandrel::accelerator::webgpu {

namespace {
thread_local const SharedDevice* override_device = nullptr;
}

// This build links no WebGPU implementation: no adapter can be requested, so creation fails.
std::optional<SharedDevice> create_shared_webgpu_device() {
    return std::nullopt;
}

const std::optional<SharedDevice>& shared_webgpu_device() {
    static const std::optional<SharedDevice> device = create_shared_webgpu_device();
    return device;
}

bool webgpu_available() {
    static const bool available = shared_webgpu_device().has_value();
    return available;
}

ScopedDeviceOverride::ScopedDeviceOverride(SharedDevice device)
    : previous_(override_device), device_(std::move(device)) {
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
