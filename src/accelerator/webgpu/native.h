// The platform's WebGPU implementation behind the device interface, loaded at run time from a shared library.
#pragma once

#include <optional>
#include <string>

#include "accelerator/webgpu/device.h"

namespace zandrel::accelerator::webgpu {

// Where the implementation's library is looked for unless ZANDREL_WGPU_NATIVE_LIBRARY names another file;
// the bindings set it once at import.
void set_webgpu_library_location(std::string path);
std::string webgpu_library_path();

// A new device and queue from the library, or nothing when the library, an adapter or a device is missing.
std::optional<SharedDevice> create_native_device();

} // namespace zandrel::accelerator::webgpu
