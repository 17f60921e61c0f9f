// Serial element loops sized by the input (copies, masks, sums over every row) run in slices with a look for
// Ctrl-C between them; each slice is the plain loop, so it vectorises and sums in the same order as before.
// The checked sorts are in base/checked_sort.h.
#pragma once

#include "base/interrupt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zandrel::neural {

// body(begin, end) over [0, n) in slices of about kInterruptWork / weight items (`weight`: the work of one
// item). A loop that fits in one slice never looks.
template <class F> void in_slices(std::size_t n, std::uint64_t weight, F&& body) {
    const std::uint64_t per = std::max<std::uint64_t>(1, kInterruptWork / std::max<std::uint64_t>(1, weight));
    const std::size_t step = per > n ? n : static_cast<std::size_t>(per);
    for (std::size_t begin = 0; begin < n; begin += step) {
        if (begin != 0) check_interrupt();
        body(begin, std::min(n, begin + step));
    }
}

} // namespace zandrel::neural
