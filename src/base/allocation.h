// Sizes that callers choose (counts, horizons, bins) are checked before anything is allocated, so a hostile
// size becomes Python's MemoryError instead of an attempt that aborts, overcommits or wraps.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <unistd.h>

namespace zandrel {

// Out of memory with a readable text; the module boundary turns every std::bad_alloc into MemoryError.
class AllocationError : public std::bad_alloc {
public:
    explicit AllocationError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The machine's physical memory in bytes (no bound when it cannot be had).
inline std::size_t physical_memory_bytes() noexcept {
    static const std::size_t bytes = [] {
        long pages = ::sysconf(_SC_PHYS_PAGES);
        long page = ::sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return std::numeric_limits<std::size_t>::max();
        const auto p = static_cast<std::size_t>(pages), s = static_cast<std::size_t>(page);
        return p > std::numeric_limits<std::size_t>::max() / s ? std::numeric_limits<std::size_t>::max()
                                                               : p * s;
    }();
    return bytes;
}

// The byte size of `count` elements of `element_size` bytes; AllocationError when it overflows or exceeds
// physical memory. Call before sizing a buffer by a count the caller chose.
inline std::size_t checked_allocation_bytes(std::size_t count, std::size_t element_size) {
    if (element_size != 0 && count > physical_memory_bytes() / element_size)
        throw AllocationError("cannot allocate " + std::to_string(count) + " elements of " +
                              std::to_string(element_size) + " bytes: more than the memory of this machine");
    return count * element_size;
}

// The same check for elements of type T; returns the count for use in place.
template <class T> std::size_t checked_allocation_count(unsigned long long count) {
    if (count > std::numeric_limits<std::size_t>::max())
        throw AllocationError("cannot allocate " + std::to_string(count) + " elements");
    checked_allocation_bytes(static_cast<std::size_t>(count), sizeof(T));
    return static_cast<std::size_t>(count);
}

// Reserves room for `count` elements after that check.
template <class V> void checked_reserve(V& v, unsigned long long count) {
    v.reserve(checked_allocation_count<typename V::value_type>(count));
}

} // namespace zandrel
