// Model work small enough to run on the calling thread with the interpreter lock held. Releasing the lock,
// taking it back and entering the worker arena cost tens of microseconds, more than predicting a few rows;
// holding the lock that long costs other threads less. Errors are converted as run_released converts them.
#pragma once

#include "py/frame/pool.h"

#include <cstddef>
#include <optional>
#include <utility>

namespace zandrel::py {

// Up to this many rows, each needing at most `kSmallWorkUnits / rows` units (trees walked, say), run inline.
// Rows stay within every parallel grain of the prediction loops (256 rows at the finest), so no work reaches
// the default arena.
inline constexpr std::size_t kSmallWorkRows = 256;
inline constexpr std::size_t kSmallWorkUnits = 16384;

inline bool is_small_work(std::size_t rows, std::size_t units_per_row) {
    return rows <= kSmallWorkRows && (units_per_row == 0 || rows <= kSmallWorkUnits / units_per_row);
}

// Up to this many units in all (a row through a tree takes 5-20 ns), work ends within a few tens of
// milliseconds even on one thread: the calling thread starts it itself rather than hand it off.
inline constexpr std::size_t kShortWorkUnits = std::size_t{1} << 22;

// What sorting and listing one row of an input costs in those units, for work that sorts its rows.
inline constexpr std::size_t kSortedRowUnits = 16;

inline WorkLength work_length(std::size_t rows, std::size_t units_per_row) {
    const std::size_t per_row = units_per_row == 0 ? 1 : units_per_row;
    return rows <= kShortWorkUnits / per_row ? WorkLength::Short : WorkLength::Unknown;
}

// job() inline when the work is small, else in the cached arena for n_threads with the lock released.
template <class F>
auto run_small_or_released(std::optional<std::size_t> n_threads, bool small, F&& job,
                           ErrorConverter converter = py_err_from_core_error) -> std::invoke_result_t<F&> {
    if (!small) return run_released(n_threads, std::forward<F>(job), converter);
    try {
        return job();
    } catch (const zandrel::Error& e) {
        throw converter(e);
    }
}

// job() for `rows` rows of `units_per_row` units each: inline when small, else with the lock released, started
// on the calling thread when short.
template <class F>
auto run_by_size(std::optional<std::size_t> n_threads, std::size_t rows, std::size_t units_per_row, F&& job,
                 ErrorConverter converter = py_err_from_core_error) -> std::invoke_result_t<F&> {
    if (is_small_work(rows, units_per_row)) return run_small_or_released(n_threads, true, job, converter);
    return run_released(n_threads, work_length(rows, units_per_row), std::forward<F>(job), converter);
}

} // namespace zandrel::py
