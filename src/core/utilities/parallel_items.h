// A parallel loop over a few coarse work items.
#pragma once

#include "base/interrupt.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <cstddef>

namespace zandrel::core {

// body(i) for every i in [0, count), each item a task of its own. The default partitioner leaves the calling
// thread runs of consecutive items whenever no other thread asks for work at once, and the caller then works
// through a run alone while the others wait at the join: over a handful of equal items that can take twice
// as long as one item each. Each item starts with a look for Ctrl-C; an item that can itself be long spends
// an InterruptBudget inside.
template <class Body> void for_each_item(std::size_t count, const Body& body) {
    tbb::parallel_for(
        std::size_t{0}, count, std::size_t{1},
        [&](std::size_t i) {
            check_interrupt();
            body(i);
        },
        tbb::simple_partitioner());
}

} // namespace zandrel::core
