// Where the scores meet the compute accelerator: backend resolution, the CPU-or-accelerator decision, the
// row differences formed by the affine kernel, and sums over fixed index blocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "accelerator/backend.h"
#include "accelerator/error.h"
#include "base/interrupt.h"
#include "prob/checks.h"

namespace zandrel::prob {

// Work smaller than this never leaves the CPU.
inline constexpr std::uint64_t kMinimumAcceleratedSize = 16384;

// Resolves the name (absent: "cpu") for one operation; a refusal is the core error with the accelerator's
// text.
accelerator::BackendSelection resolve_backend(std::optional<std::string_view> backend,
                                              accelerator::AcceleratorOperation operation);
// Whether the workload decision for the affine operation runs on the CPU.
bool takes_cpu_path(const accelerator::BackendSelection& selection, std::uint64_t workload);
// factor * a * b, saturating at the largest unsigned value once a * b leaves the signed 64-bit range.
std::uint64_t saturating_workload(std::uint64_t factor, std::uint64_t a, std::uint64_t b);

// a * b, saturating at the largest unsigned value.
inline std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
// Whether a stage of this workload leaves the CPU: a selected accelerator and at least the minimum size.
inline bool runs_accelerated(const accelerator::BackendSelection& selection, std::uint64_t workload) {
    return selection.selected != "cpu" && workload >= kMinimumAcceleratedSize;
}
// Runs accelerator work; a refusal is the core error with the accelerator's text.
template <class F> auto with_accelerator_errors(F&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const accelerator::AcceleratorError& e) {
        invalid(e.message());
    }
}

// One difference a - b per row of `pairs` (row-major [a, b] pairs), through the affine kernel on the
// selected backend. A kernel failure is the core error with the kernel's text.
std::vector<double> row_differences(const accelerator::BackendSelection& selection,
                                    std::span<const double> pairs);

// K sums over [0, n): fixed blocks of kSumBlock indexes, each summed in index order, the block partials added
// in block order, so the result does not depend on the number of workers.
inline constexpr std::size_t kSumBlock = 8192;

template <std::size_t K, class Term> std::array<double, K> block_sums(std::size_t n, const Term& term) {
    const std::size_t blocks = (n + kSumBlock - 1) / kSumBlock;
    std::vector<std::array<double, K>> partial(blocks, std::array<double, K>{});
    auto run = [&](std::size_t b) {
        std::array<double, K> sum{};
        const std::size_t end = std::min(n, (b + 1) * kSumBlock);
        for (std::size_t i = b * kSumBlock; i < end; ++i) {
            const std::array<double, K> t = term(i);
            for (std::size_t k = 0; k < K; ++k)
                sum[k] += t[k];
        }
        partial[b] = sum;
    };
    if (blocks <= 1) {
        if (blocks == 1) run(0);
    } else {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const auto& range) {
            for (std::size_t b = range.begin(); b < range.end(); ++b) {
                check_interrupt();
                run(b);
            }
        });
    }
    std::array<double, K> total{};
    for (const auto& p : partial)
        for (std::size_t k = 0; k < K; ++k)
            total[k] += p[k];
    return total;
}

// One running total over the rows' terms in row order, `width` terms a row, as a plain loop would add them:
// `terms(first, last, out)` writes the terms of rows [first, last) to out. Workers write the terms of chunks
// of rows ahead into a ring of small buffers while the total takes the chunks in order, so only the additions
// stay sequential.
inline constexpr std::size_t kOrderedChunkTerms = 16384;

template <class Terms> double ordered_sum(std::size_t rows, std::size_t width, const Terms& terms) {
    double total = 0.0;
    if (width == 0) return total;
    const std::size_t chunk_rows = std::max<std::size_t>(1, kOrderedChunkTerms / width);
    const std::size_t chunks = (rows + chunk_rows - 1) / chunk_rows;
    const auto add_all = [&total](const double* t, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k)
            total += t[k];
    };
    if (chunks <= 2) {
        std::vector<double> buffer(chunk_rows * width);
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::size_t first = c * chunk_rows, last = std::min(rows, first + chunk_rows);
            terms(first, last, buffer.data());
            add_all(buffer.data(), (last - first) * width);
        }
        return total;
    }
    const std::size_t ring = 4 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()) + 2;
    std::vector<double> buffers(ring * chunk_rows * width);
    std::size_t next = 0;
    tbb::parallel_pipeline(
        ring, tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                  [&](tbb::flow_control& control) -> std::size_t {
                                                      if (next == chunks) control.stop();
                                                      return next++;
                                                  }) &
                  tbb::make_filter<std::size_t, std::size_t>(
                      tbb::filter_mode::parallel,
                      [&](std::size_t c) {
                          check_interrupt();
                          const std::size_t first = c * chunk_rows;
                          terms(first, std::min(rows, first + chunk_rows),
                                buffers.data() + (c % ring) * chunk_rows * width);
                          return c;
                      }) &
                  tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, [&](std::size_t c) {
                      const std::size_t first = c * chunk_rows, last = std::min(rows, first + chunk_rows);
                      add_all(buffers.data() + (c % ring) * chunk_rows * width, (last - first) * width);
                  }));
    return total;
}

template <class Term> double block_sum(std::size_t n, const Term& term) {
    return block_sums<1>(n, [&](std::size_t i) { return std::array<double, 1>{term(i)}; })[0];
}

} // namespace zandrel::prob
