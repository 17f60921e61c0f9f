// Independent per-series tasks on the worker pool. Each task writes only its own slot; when several fail,
// the failure of the lowest index is raised, so the error does not depend on scheduling. A pending Ctrl-C
// is checked before each task.
#pragma once

#include "base/interrupt.h"

#include <tbb/parallel_for.h>

#include <cstddef>
#include <exception>
#include <vector>

namespace zandrel::core {

template <class F> void run_series_tasks(std::size_t count, F&& task) {
    std::vector<std::exception_ptr> errors(count);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
        try {
            check_interrupt();
            task(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);
}

} // namespace zandrel::core
