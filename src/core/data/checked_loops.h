// Loops sized by the rows that look for a pending Ctrl-C between slices of their work, so a call over
// millions of rows stops within a few milliseconds: row loops cut into slices, and sorts that give the
// plain algorithm's order. Inputs up to one slice run exactly as before and never check.
#pragma once

#include "base/interrupt.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace zandrel::core {

// Rows between two looks: a few milliseconds of the cheapest row loop.
inline constexpr std::size_t kCheckedSlice = std::size_t{1} << 16;

// The slices of [first, last) in order, for a plain loop over each: `for (const auto [begin, end] :
// checked_slices(first, last))`. The look comes as the loop moves on to the next slice.
class CheckedSlices {
public:
    struct Slice {
        std::size_t begin, end;
    };
    class Iterator {
    public:
        Iterator(std::size_t at, std::size_t last) : at_(at), last_(last) {}
        Slice operator*() const { return {at_, last_ - at_ > kCheckedSlice ? at_ + kCheckedSlice : last_}; }
        Iterator& operator++() {
            at_ = (**this).end;
            if (at_ < last_) check_interrupt();
            return *this;
        }
        bool operator!=(const Iterator&) const { return at_ < last_; }

    private:
        std::size_t at_, last_;
    };
    CheckedSlices(std::size_t first, std::size_t last) : first_(first), last_(last) {}
    Iterator begin() const { return {first_, last_}; }
    Iterator end() const { return {last_, last_}; }

private:
    std::size_t first_, last_;
};

inline CheckedSlices checked_slices(std::size_t first, std::size_t last) {
    return {first, last};
}

// body(begin, end) over consecutive slices of [first, last), in order, with a look between slices.
template <class Body> void for_checked_slices(std::size_t first, std::size_t last, Body&& body) {
    for (std::size_t at = first; at < last;) {
        if (at != first) check_interrupt();
        const std::size_t stop = last - at > kCheckedSlice ? at + kCheckedSlice : last;
        body(at, stop);
        at = stop;
    }
}

// f(value) for each entry of an indexed range, in order, with a look between slices.
template <class Range, class F> void for_each_checked(Range&& values, F&& f) {
    for_checked_slices(0, std::size(values), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            f(values[i]);
    });
}

// Grows `values` to `count` entries, the new ones value-initialised, a slice of memory at a time: clearing
// fresh pages of a large buffer takes the kernel a while.
template <class Vector> void checked_resize(Vector& values, std::size_t count) {
    constexpr std::size_t kBytes = std::size_t{8} << 20;
    const std::size_t step = std::max<std::size_t>(kBytes / sizeof(typename Vector::value_type), 1);
    if (count <= values.size() || count - values.size() <= step) {
        values.resize(count);
        return;
    }
    values.reserve(count);
    while (values.size() < count) {
        check_interrupt();
        values.resize(count - values.size() > step ? values.size() + step : count);
    }
}

namespace detail {

// Merges the sorted runs [a, a_end) and [b, b_end) into out, an element of the first run before an equal
// one of the second, looking between slices of the output.
template <class T, class Less>
T* merge_runs(const T* a, const T* a_end, const T* b, const T* b_end, T* out, Less& less) {
    while (a != a_end && b != b_end) {
        // Neither run can run out within this many steps.
        std::size_t steps = std::min<std::size_t>(
            {kCheckedSlice, static_cast<std::size_t>(a_end - a), static_cast<std::size_t>(b_end - b)});
        while (steps-- > 0) {
            // Without a branch on the data: which run a step takes is as good as random.
            const bool take_b = less(*b, *a);
            *out++ = take_b ? *b : *a;
            b += take_b;
            a += !take_b;
        }
        check_interrupt();
    }
    out = std::copy(a, a_end, out);
    return std::copy(b, b_end, out);
}

// Sorts slices of [first, first + n) with `sort_slice`, then merges them pairwise pass by pass.
template <class T, class Less, class SortSlice>
void merge_sort_slices(T* first, std::size_t n, Less& less, SortSlice&& sort_slice) {
    for (std::size_t at = 0; at < n; at += kCheckedSlice) {
        check_interrupt();
        sort_slice(first + at, first + std::min(n, at + kCheckedSlice));
    }
    std::vector<T> spare(n);
    T* from = first;
    T* to = spare.data();
    for (std::size_t width = kCheckedSlice; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
            merge_runs(from + lo, from + mid, from + mid, from + hi, to + lo, less);
        }
        std::swap(from, to);
    }
    if (from != first) std::copy(from, from + n, first);
}

} // namespace detail

// std::stable_sort's order.
template <class T, class Less> void checked_stable_sort(std::span<T> values, Less less) {
    if (values.size() <= kCheckedSlice) {
        std::stable_sort(values.begin(), values.end(), less);
        return;
    }
    detail::merge_sort_slices(values.data(), values.size(), less,
                              [&](T* begin, T* end) { std::stable_sort(begin, end, less); });
}

template <class T, class Less> void checked_stable_sort(std::vector<T>& values, Less less) {
    checked_stable_sort(std::span<T>(values), less);
}

template <class T> void checked_stable_sort(std::vector<T>& values) {
    checked_stable_sort(std::span<T>(values), std::less<T>{});
}

namespace detail {

// Introsort's top levels over ranges longer than a slice, which std::sort then finishes: the same
// median-of-three pivot and partition, with a look before each partition and every so many swaps in it.
// Past the depth limit a range is merge sorted instead.
template <class T, class Less>
void quick_sort_slices(T* first, T* last, Less& less, std::size_t depth) {
    while (static_cast<std::size_t>(last - first) > kCheckedSlice) {
        check_interrupt();
        if (depth-- == 0) {
            merge_sort_slices(first, static_cast<std::size_t>(last - first), less,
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
            if (swaps % kCheckedSlice == 0) check_interrupt();
        }
        quick_sort_slices(lo, last, less, depth);
        last = lo;
    }
    std::sort(first, last, less);
}

} // namespace detail

// std::sort's order for values of which no two are equivalent unless they are identical (such as (key, row)
// pairs), where every sorting algorithm gives the same order.
template <class T, class Less> void checked_sort_distinct(std::span<T> values, Less less) {
    if (values.size() <= kCheckedSlice) {
        std::sort(values.begin(), values.end(), less);
        return;
    }
    detail::quick_sort_slices(values.data(), values.data() + values.size(), less,
                              2 * static_cast<std::size_t>(std::bit_width(values.size())));
}

template <class T, class Less> void checked_sort_distinct(std::vector<T>& values, Less less) {
    checked_sort_distinct(std::span<T>(values), less);
}

template <class T> void checked_sort_distinct(std::vector<T>& values) {
    checked_sort_distinct(std::span<T>(values), std::less<T>{});
}

} // namespace zandrel::core
