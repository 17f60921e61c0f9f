// The sorts for ranges sized by the input, which look for Ctrl-C as they go, so a sort of millions of rows
// stops within milliseconds. checked_stable_sort sorts slices alone by std::stable_sort, then merges them
// pairwise a pass at a time between the range and one spare buffer, moving the elements, with a look each
// time a slice's worth has moved; input already in order is left as it is, and runs already in order are
// moved without comparing. A stable sort has one result, so this is std::stable_sort's order.
// checked_sort_distinct is for elements of which no two are equivalent (such as (key, row) pairs), where
// every sort gives one order. A range within one slice goes to the standard sort as it is and never looks.
#pragma once

#include "base/interrupt.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace zandrel {

// Elements between two looks: a few milliseconds of sorting or merging doubles.
inline constexpr std::size_t kSortSlice = std::size_t{1} << 16;

namespace detail {

// What moving one element spends of an interrupt budget: a slice's worth of moves brings a look.
inline constexpr std::uint64_t kMoveWork = kInterruptWork / kSortSlice;

template <class T> T* move_counted(T* from, T* from_end, T* out, InterruptBudget& budget) {
    while (from != from_end) {
        const std::size_t step = std::min(kSortSlice, static_cast<std::size_t>(from_end - from));
        out = std::move(from, from + step, out);
        from += step;
        budget.spend(kMoveWork * step);
    }
    return out;
}

// Moves the sorted runs [a, a_end) and [b, b_end), merged, to out: an element of the first run goes before
// an equal one of the second.
template <class T, class Less>
T* merge_counted(T* a, T* a_end, T* b, T* b_end, T* out, Less& less, InterruptBudget& budget) {
    if (a != a_end && b != b_end && less(*b, a_end[-1])) {
        while (a != a_end && b != b_end) {
            // Neither run can run out within this many steps.
            std::size_t steps =
                std::min({kSortSlice, static_cast<std::size_t>(a_end - a), static_cast<std::size_t>(b_end - b)});
            budget.spend(kMoveWork * steps);
            // A branch, not a select: the next step's loads then need not wait for this comparison, which
            // matters when comparing reads other arrays (rows ordered by their coordinates).
            while (steps-- > 0) {
                if (less(*b, *a))
                    *out++ = std::move(*b++);
                else
                    *out++ = std::move(*a++);
            }
        }
    }
    out = move_counted(a, a_end, out, budget);
    return move_counted(b, b_end, out, budget);
}

// Whether no element of [first, first + n) is less than the one before it.
template <class T, class Less> bool sorted_checked(const T* first, std::size_t n, Less& less) {
    for (std::size_t at = 1; at < n; at += kSortSlice) {
        if (at != 1) check_interrupt();
        const T* stop = first + std::min(n, at + kSortSlice);
        if (std::is_sorted_until(first + at - 1, stop, less) != stop) return false;
    }
    return true;
}

// Room for n elements to merge into: left unset where T allows it, else built a slice at a time.
template <class T> class SpareBuffer {
public:
    explicit SpareBuffer(std::size_t n) {
        if constexpr (std::is_trivially_default_constructible_v<T>) {
            raw_ = std::make_unique_for_overwrite<T[]>(n);
            data_ = raw_.get();
        } else {
            built_.reserve(n);
            while (built_.size() < n) {
                check_interrupt();
                built_.resize(std::min(n, built_.size() + kSortSlice));
            }
            data_ = built_.data();
        }
    }
    T* data() const { return data_; }

private:
    std::unique_ptr<T[]> raw_;
    std::vector<T> built_;
    T* data_ = nullptr;
};

// Sorts the slices of [first, first + n) with sort_slice(begin, end), then merges them pairwise pass by pass.
// Equal elements keep their order through the merges, so a stable slice sort makes the whole sort stable.
template <class T, class Less, class SortSlice>
void merge_sorted_slices(T* first, std::size_t n, Less& less, SortSlice&& sort_slice) {
    for (std::size_t at = 0; at < n; at += kSortSlice) {
        if (at != 0) check_interrupt();
        sort_slice(first + at, first + std::min(n, at + kSortSlice));
    }
    if (n <= kSortSlice) return;
    const SpareBuffer<T> spare(n);
    T* from = first;
    T* to = spare.data();
    InterruptBudget budget;
    for (std::size_t width = kSortSlice; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            merge_counted(from + lo, from + mid, from + mid, from + hi, to + lo, less, budget);
        }
        std::swap(from, to);
    }
    if (from != first) move_counted(from, from + n, first, budget);
}

} // namespace detail

// std::stable_sort's order.
template <class T, class Less> void checked_stable_sort(std::span<T> values, Less less) {
    if (values.size() <= kSortSlice) {
        std::stable_sort(values.begin(), values.end(), less);
        return;
    }
    if (detail::sorted_checked(values.data(), values.size(), less)) return;
    detail::merge_sorted_slices(values.data(), values.size(), less,
                                [&](T* begin, T* end) { std::stable_sort(begin, end, less); });
}

template <class T, class Less> void checked_stable_sort(std::vector<T>& values, Less less) {
    checked_stable_sort(std::span<T>(values), std::move(less));
}

template <class T> void checked_stable_sort(std::vector<T>& values) {
    checked_stable_sort(std::span<T>(values), std::less<T>{});
}

namespace detail {

// Introsort's top levels over ranges longer than a slice, which std::sort then finishes: the same
// median-of-three pivot and partition, with a look before each partition and every so many swaps in it.
// Past the depth limit a range is merge sorted instead.
template <class T, class Less> void quick_sort_slices(T* first, T* last, Less& less, std::size_t depth) {
    while (static_cast<std::size_t>(last - first) > kSortSlice) {
        check_interrupt();
        if (depth-- == 0) {
            merge_sorted_slices(first, static_cast<std::size_t>(last - first), less,
                                [&](T* begin, T* end) { std::sort(begin, end, less); });
            return;
        }
        // The median of the second, middle and last elements, moved to the front as the pivot.
        T* a = first + 1;
        T* b = first + (last - first) / 2;
        T* c = last - 1;
        if (less(*a, *b)) {
            if (less(*b, *c)) std::iter_swap(first, b);
            else if (less(*a, *c)) std::iter_swap(first, c);
            else std::iter_swap(first, a);
        } else if (less(*a, *c)) {
            std::iter_swap(first, a);
        } else if (less(*b, *c)) {
            std::iter_swap(first, c);
        } else {
            std::iter_swap(first, b);
        }
        // Unguarded: the pivot stops the scan down, and the median an element above it the scan up.
        T* lo = first + 1;
        T* hi = last;
        for (std::size_t swaps = 1;; ++swaps) {
            while (less(*lo, *first))
                ++lo;
            --hi;
            while (less(*first, *hi))
                --hi;
            if (!(lo < hi)) break;
            std::iter_swap(lo, hi);
            ++lo;
            if (swaps % kSortSlice == 0) check_interrupt();
        }
        quick_sort_slices(lo, last, less, depth);
        last = lo;
    }
    std::sort(first, last, less);
}

} // namespace detail

// std::sort's order for values of which no two are equivalent unless they are identical.
template <class T, class Less> void checked_sort_distinct(std::span<T> values, Less less) {
    if (values.size() <= kSortSlice) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    detail::quick_sort_slices(values.data(), values.data() + values.size(), less,
                              2 * static_cast<std::size_t>(std::bit_width(values.size())));
}

template <class T, class Less> void checked_sort_distinct(std::vector<T>& values, Less less) {
    checked_sort_distinct(std::span<T>(values), std::move(less));
}

template <class T> void checked_sort_distinct(std::vector<T>& values) {
    checked_sort_distinct(std::span<T>(values), std::less<T>{});
}

} // namespace zandrel
