// Shared by the kernel entry points only: backend routing and fixed-grain parallel loops.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "accelerator/backend.h"

namespace zandrel::accelerator::detail {

enum class Route { Cpu, Metal, WebGpu };

inline constexpr std::string_view cuda_unavailable = "CUDA Quarn is not available in this build";

// The texts for unrunnable names. An empty `cuda` or `rocm` text means that name takes the `other` text.
struct RouteTexts {
    std::string_view cuda;
    std::string_view rocm;
    std::string_view other_prefix;
    std::string_view other_suffix;
};

inline Route route(const BackendSelection& selection, const RouteTexts& texts) {
    const std::string& name = selection.selected;
    if (name == "cpu") return Route::Cpu;
    if (name == "metal") return Route::Metal;
    if (name == "webgpu") return Route::WebGpu;
    if (name == "cuda" && !texts.cuda.empty()) throw AcceleratorError(std::string(texts.cuda));
    if (name == "rocm" && !texts.rocm.empty()) throw AcceleratorError(std::string(texts.rocm));
    throw AcceleratorError(std::string(texts.other_prefix) + name + std::string(texts.other_suffix));
}

// Runs body(begin, end) over [0, n) in blocks of at most `grain`. Block bounds depend only on n and the grain.
template <class Body>
void parallel_blocks(size_t n, size_t grain, const Body& body) {
    if (n == 0) return;
    if (n <= grain) {
        body(size_t{0}, n);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, grain),
        [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); }, tbb::simple_partitioner());
}

inline bool all_finite(std::span<const float> values) {
    for (float v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}
inline bool all_finite(std::span<const double> values) {
    for (double v : values) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

} // namespace zandrel::accelerator::detail
