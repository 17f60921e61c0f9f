// The dispatch self-test of the selected backend.
#include <chrono>

#include "accelerator/backend.h"
#include "accelerator/metal/dispatch.h"
#include "accelerator/webgpu/kernels.h"
#include "base/interrupt.h"

namespace zandrel::accelerator {

// Runs the vector-add self-test on the selected backend. Metal and WebGPU hand off to their own
// reports; any other selection sums on the CPU here and reports accelerated as false.
DispatchReport run_dispatch_report(std::optional<std::string_view> name, uint64_t len) {
    BackendSelection selection = select_backend(name);
    // A zero length runs as one element, which also keeps len − 1 in the expected checksum from
    // wrapping.
    if (len == 0) len = 1;
    if (selection.selected == "metal") return metal::metal_run_dispatch_report(selection, len);
    if (selection.selected == "webgpu") return webgpu::webgpu_run_dispatch_report(selection, len);

    const auto start = std::chrono::steady_clock::now();
    double checksum = 0.0;
    // Any length may be asked for: the sum runs in chunks with a look for Ctrl-C between them.
    constexpr uint64_t kChunk = uint64_t{1} << 20;
    for (uint64_t begin = 0; begin < len; begin += kChunk) {
        check_interrupt();
        // Example: len 3,000,000 gives chunks ending at 1,048,576, 2,097,152 and 3,000,000.
        const uint64_t end = len - begin > kChunk ? begin + kChunk : len;
        for (uint64_t i = begin; i < end; ++i) {
            const float x = static_cast<float>(i);
            // Each term is 2i, so the checksum matches len(len − 1): for len 4, the terms 0, 2, 4
            // and 6 sum to 12 = 3 × 4.
            const float term = x * 1.5f + x * 0.5f;
            checksum += static_cast<double>(term);
        }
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
    report.accelerated = false;
    return report;
}

} // namespace zandrel::accelerator
