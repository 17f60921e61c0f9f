// The row loop shared by prediction and explanation: fixed blocks of rows over the caller's TBB arena. Each
// row is computed by exactly one block, so results never depend on the thread count.
#pragma once

#include "base/interrupt.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstddef>

namespace zandrel::core {

inline constexpr std::size_t kPredictRowGrain = 1024;

// body(begin, end) for consecutive blocks of at most `grain` rows, each after a look for Ctrl-C. A body whose
// rows are long (many trees, many margins) looks again within its block.
template <class Body> void for_row_blocks(std::size_t rows, std::size_t grain, Body&& body) {
    if (rows == 0) return;
    if (rows <= grain) {
        check_interrupt();
        body(std::size_t{0}, rows);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, rows, grain),
        [&](const tbb::blocked_range<std::size_t>& r) {
            check_interrupt();
            body(r.begin(), r.end());
        },
        tbb::simple_partitioner());
}

} // namespace zandrel::core
