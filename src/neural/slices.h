// Serial element loops sized by the input (copies, masks, sums over every row) run in slices with a look for
// Ctrl-C between them; each slice is the plain loop, so it vectorises and sums in the same order as before.
#pragma once

#include "base/interrupt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// std::stable_sort's order, sorted a slice at a time and then merged pairwise (stable at every step), with a
// look for Ctrl-C between slices and merges: sorting millions of records takes about a second.
template <class It, class Compare> void stable_sort_in_slices(It first, It last, Compare comp) {
    constexpr std::ptrdiff_t kSlice = std::ptrdiff_t{1} << 15;
    const std::ptrdiff_t n = std::distance(first, last);
    for (std::ptrdiff_t begin = 0; begin < n; begin += kSlice) {
        if (begin != 0) check_interrupt();
        std::stable_sort(first + begin, first + std::min(n, begin + kSlice), comp);
    }
    for (std::ptrdiff_t width = kSlice; width < n; width *= 2)
        for (std::ptrdiff_t begin = 0; begin + width < n; begin += 2 * width) {
            check_interrupt();
            std::inplace_merge(first + begin, first + begin + width, first + std::min(n, begin + 2 * width),
                               comp);
        }
}

} // namespace zandrel::neural
