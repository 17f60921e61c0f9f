// Passes over a frame's rows cost little per row, but frames run to millions of rows: every such pass looks
// for Ctrl-C once per block of rows, and so do the copies that forecasters keep of their training frame.
#pragma once

#include "base/interrupt.h"
#include "core/forecasting/frame/frame.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace zandrel::core {

// Rows between two looks: a few milliseconds of the heaviest per-row work (a copy, a map insertion, a
// timestamp's text).
inline constexpr std::size_t kRowsPerCheck = std::size_t{1} << 11;

// Looks for Ctrl-C when row index k opens a block.
inline void check_interrupt_at_row(std::size_t k) {
    if ((k & (kRowsPerCheck - 1)) == 0) check_interrupt();
}

// Appends copies of the rows, a block at a time.
inline void append_rows(std::vector<ForecastRow>& out, std::span<const ForecastRow> rows) {
    out.reserve(out.size() + rows.size());
    for (std::size_t lo = 0; lo < rows.size(); lo += kRowsPerCheck) {
        check_interrupt();
        const auto first = rows.begin() + static_cast<std::ptrdiff_t>(lo);
        out.insert(out.end(), first,
                   first + static_cast<std::ptrdiff_t>(std::min(kRowsPerCheck, rows.size() - lo)));
    }
}

inline std::vector<ForecastRow> copy_rows(std::span<const ForecastRow> rows) {
    std::vector<ForecastRow> out;
    append_rows(out, rows);
    return out;
}

// Empties the vector from its end, a block at a time: destroying millions of rows with their covariate maps
// takes a while too.
template <class T> void clear_in_blocks(std::vector<T>& items) {
    while (!items.empty()) {
        check_interrupt();
        items.erase(items.end() - static_cast<std::ptrdiff_t>(std::min(items.size(), 8 * kRowsPerCheck)),
                    items.end());
    }
}

// A copy of the frame as it is (no new validation).
inline ForecastFrame copy_frame(const ForecastFrame& frame) {
    return ForecastFrame{copy_rows(frame.rows), frame.frequency, frame.metadata};
}

} // namespace zandrel::core
