// A stable sort of millions of rows or predictions that looks for Ctrl-C as it goes: runs of kSortRun items
// are sorted alone, then merged pairwise a pass at a time, with a look every kSortRun items moved. A stable
// sort has one result, so it equals std::stable_sort's.
#pragma once

#include "base/interrupt.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace zandrel::core {

inline constexpr std::size_t kSortRun = 1024;

namespace detail {

// Moves [lo, mid) and [mid, hi) of `from`, merged, into [lo, hi) of `to`; on ties the left run goes first.
template <class T, class Less>
void merge_runs(std::vector<T>& from, std::vector<T>& to, std::size_t lo, std::size_t mid, std::size_t hi,
                Less& less) {
    std::size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi) {
        if ((k & (kSortRun - 1)) == 0) check_interrupt();
        to[k++] = less(from[j], from[i]) ? std::move(from[j++]) : std::move(from[i++]);
    }
    for (; i < mid; ++i, ++k) {
        if ((k & (kSortRun - 1)) == 0) check_interrupt();
        to[k] = std::move(from[i]);
    }
    for (; j < hi; ++j, ++k) {
        if ((k & (kSortRun - 1)) == 0) check_interrupt();
        to[k] = std::move(from[j]);
    }
}

} // namespace detail

// Whether no item is less than the one before it (a stable sort would then leave them as they are).
template <class T, class Less> bool sorted_checked(const std::vector<T>& items, Less& less) {
    for (std::size_t k = 1; k < items.size(); ++k) {
        if ((k & (kSortRun - 1)) == 0) check_interrupt();
        if (less(items[k], items[k - 1])) return false;
    }
    return true;
}

template <class T, class Less> void stable_sort_checked(std::vector<T>& items, Less less) {
    if (sorted_checked(items, less)) return;
    const std::size_t n = items.size();
    for (std::size_t lo = 0; lo < n; lo += kSortRun) {
        check_interrupt();
        std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(lo),
                         items.begin() + static_cast<std::ptrdiff_t>(std::min(n, lo + kSortRun)), less);
    }
    if (n <= kSortRun) return;
    std::vector<T> other;
    other.reserve(n);
    while (other.size() < n) {
        check_interrupt();
        other.resize(std::min(n, other.size() + kSortRun * 64));
    }
    for (std::size_t width = kSortRun; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            detail::merge_runs(items, other, lo, mid, hi, less);
        }
        items.swap(other);
    }
}

} // namespace zandrel::core
