// Shared by the kernel entry points only: backend routing and fixed-grain parallel loops.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "accelerator/backend.h"
#include "base/interrupt.h"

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

// Runs body(begin, end) over [0, n) in blocks of at most `grain`, looking for Ctrl-C before each block of a
// split loop. Block bounds depend only on n and the grain. Bodies whose items vary widely in size (rows of
// many edges or columns) spend an InterruptBudget inside the block as well.
template <class Body> void parallel_blocks(size_t n, size_t grain, const Body& body) {
    if (n == 0) return;
    if (n <= grain) {
        body(size_t{0}, n);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, n, grain),
        [&](const tbb::blocked_range<size_t>& r) {
            check_interrupt();
            body(r.begin(), r.end());
        },
        tbb::simple_partitioner());
}

// Non-finite exactly when every exponent bit is set; checked without branches, in parallel for long arrays.
template <class T, class Bits, Bits exponent> bool all_finite_bits(std::span<const T> values) {
    auto block_ok = [&](size_t begin, size_t end) {
        Bits bad = 0;
        for (size_t i = begin; i < end; ++i) {
            Bits bits;
            std::memcpy(&bits, &values[i], sizeof bits);
            bad |= static_cast<Bits>((bits & exponent) == exponent);
        }
        return bad == 0;
    };
    constexpr size_t grain = size_t{1} << 16;
    if (values.size() <= grain) return block_ok(0, values.size());
    std::atomic<bool> ok{true};
    parallel_blocks(values.size(), grain, [&](size_t begin, size_t end) {
        if (!block_ok(begin, end)) ok.store(false, std::memory_order_relaxed);
    });
    return ok.load();
}

inline bool all_finite(std::span<const float> values) {
    return all_finite_bits<float, uint32_t, 0x7f800000u>(values);
}
inline bool all_finite(std::span<const double> values) {
    return all_finite_bits<double, uint64_t, 0x7ff0000000000000ull>(values);
}

// memcpy in parallel chunks for large blocks (device uploads and read-backs of big arrays).
inline void copy_bytes(void* destination, const void* source, size_t bytes) {
    constexpr size_t chunk = size_t{1} << 20;
    if (bytes <= 2 * chunk) {
        if (bytes > 0) std::memcpy(destination, source, bytes);
        return;
    }
    parallel_blocks((bytes + chunk - 1) / chunk, 1, [&](size_t begin, size_t end) {
        const size_t from = begin * chunk;
        const size_t to = std::min(bytes, end * chunk);
        std::memcpy(static_cast<char*>(destination) + from, static_cast<const char*>(source) + from,
                    to - from);
    });
}

} // namespace zandrel::accelerator::detail
