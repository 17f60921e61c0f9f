// Loops sized by the rows that look for a pending Ctrl-C between slices of their work, so a call over
// millions of rows stops within a few milliseconds. Inputs up to one slice run exactly as before and never
// check. The checked sorts are in base/checked_sort.h.
#pragma once

#include "base/interrupt.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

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

} // namespace zandrel::core
