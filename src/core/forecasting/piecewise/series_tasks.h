// Independent per-series tasks on the worker pool. Each task writes only its own slot; failures follow the
// pool's rule (base/parallel_tasks.h). A pending Ctrl-C is checked before each task.
#pragma once

#include "base/parallel_tasks.h"

#include <cstddef>

namespace zandrel::core {

template <class F> void run_series_tasks(std::size_t count, F&& task) { run_indexed_tasks(count, task); }

} // namespace zandrel::core
