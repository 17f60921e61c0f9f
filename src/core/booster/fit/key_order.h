// The sorted order of a column's finite values, read where a binning rule looks and no further. Values are
// handled as integer keys whose signed order is the IEEE total order, so sorting and comparing them needs no
// comparator; a column's bins ask only how many distinct values it has (up to a limit) and what its sorted
// values are at a few hundred positions, which a full sort of every value answers at many times the cost.
#pragma once

#include "core/utilities/mapped_allocator.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zandrel::core {

// Turns a double's bits into a key whose signed order is the IEEE total order of doubles (-0 before +0), and
// a key back into the bits: the map is its own inverse.
inline std::int64_t flip_key(std::int64_t k) noexcept {
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
inline std::int64_t total_order_key(double x) noexcept {
    return flip_key(std::bit_cast<std::int64_t>(x));
}
inline double key_value(std::int64_t k) noexcept {
    return std::bit_cast<double>(flip_key(k));
}

// Ascending order of keys[0, n). `spare` is scratch, grown to n for large runs.
void sort_keys(std::int64_t* keys, std::size_t n, MappedVector<std::int64_t>& spare);

// The distinct values among keys of finite values (-0 and +0 count as one, as they compare equal), found
// up to limit + 1 of them: a result of at most limit is the exact count, limit + 1 means more than limit.
// The values found stay in `table` (unused slots hold kNoKey) for distinct_values.
inline constexpr std::int64_t kNoKey = 0x7FF8000000000000; // a NaN's key, never a finite value's
std::size_t count_distinct(std::span<const std::int64_t> keys, std::size_t limit,
                           MappedVector<std::int64_t>& table);
// The values count_distinct found, ascending (a zero as +0).
std::vector<double> distinct_values(const MappedVector<std::int64_t>& table);

// Keys in ascending order at chosen positions. The keys are counted into buckets of equal key ranges (an
// adaptive most-significant-digit pass); only the buckets holding the positions asked for, and the bucket
// after each, are copied out, and each is spread over narrower sub-ranges again until the ones holding
// those positions are small enough to sort. Reading any other position sorts all the keys in place once.
// What it returns is the fully sorted order's key at that position, whichever way it was found.
struct KeyOrderScratch {
    MappedVector<std::int64_t> picked, spare;
    std::vector<std::uint32_t> starts, cursor;
    std::vector<std::uint8_t> wanted, settled;
    std::vector<std::size_t> positions;
    std::vector<std::vector<std::size_t>> levels; // offsets to settle, one list per level
};

// The least and the greatest of a set of keys.
struct KeyRange {
    std::int64_t lo = 0, hi = 0;
};

class KeyOrder {
public:
    // Takes the keys (unsorted, at least one) and their range, and may reorder them.
    KeyOrder(std::span<std::int64_t> keys, KeyRange range, KeyOrderScratch& w)
        : keys_(keys), w_(w), range_(range) {}
    // Readies positions (each below the key count) for quick reading.
    void prepare(std::span<const std::size_t> positions);
    std::int64_t operator[](std::size_t i);

private:
    std::size_t bucket_of(std::size_t i) noexcept;
    void settle(std::size_t begin, std::size_t count, const std::vector<std::size_t>& offsets,
                std::size_t level);
    void sort_all();

    static constexpr std::size_t kMaxLevels = 16;

    std::span<std::int64_t> keys_;
    KeyOrderScratch& w_;
    KeyRange range_;
    unsigned shift_ = 0;
    std::size_t buckets_ = 0;
    std::size_t last_ = 0; // the bucket bucket_of found last
    bool sorted_ = false;  // keys_ itself is in order
};

} // namespace zandrel::core
