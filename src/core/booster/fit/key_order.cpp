#include "core/booster/fit/key_order.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"

#include <algorithm>
#include <array>
#include <limits>

namespace zandrel::core {
namespace {

// Below this many keys a comparison sort is as quick as radix passes, and bucketing pays no more than a sort.
constexpr std::size_t kRadixSortMin = 4096;
// Buckets bucket_of steps through from its last answer before it searches.
constexpr std::size_t kBucketWalk = 64;
// Runs this short are sorted by insertion.
constexpr std::size_t kInsertionSortMax = 16;
// Ranges this short are sorted whole rather than only around the positions asked for.
constexpr std::size_t kSettleWhole = 64;
// What a bucket is wanted for.
constexpr std::uint8_t kHoldsPositions = 1, kHoldsSuccessor = 2;

void insertion_sort(std::int64_t* keys, std::size_t n) noexcept {
    for (std::size_t i = 1; i < n; ++i) {
        const std::int64_t k = keys[i];
        std::size_t j = i;
        for (; j > 0 && keys[j - 1] > k; --j)
            keys[j] = keys[j - 1];
        keys[j] = k;
    }
}

// The sub-ranges spread_keys divides keys into: part b is [starts[b], starts[b + 1]); no parts when every key
// is the same.
struct KeyParts {
    std::array<std::size_t, 257> starts{};
    std::size_t parts = 0;
};

// Spreads keys[0, n) over up to 256 equal sub-ranges of their own key range, in order, by one counting pass
// through `spare`. Each sub-range is at least 2^7 times narrower than the whole.
KeyParts spread_keys(std::int64_t* keys, std::size_t n, std::int64_t* spare) {
    KeyParts out;
    const auto [lo_at, hi_at] = std::minmax_element(keys, keys + n);
    const auto lo = static_cast<std::uint64_t>(*lo_at);
    const std::uint64_t range = static_cast<std::uint64_t>(*hi_at) - lo;
    if (range == 0) return out;
    const int width = static_cast<int>(std::bit_width(range));
    const unsigned shift = static_cast<unsigned>(width > 8 ? width - 8 : 0);
    out.parts = static_cast<std::size_t>(range >> shift) + 1;
    auto& starts = out.starts;
    for (std::size_t i = 0; i < n; ++i)
        ++starts[((static_cast<std::uint64_t>(keys[i]) - lo) >> shift) + 1];
    for (std::size_t b = 0; b < out.parts; ++b)
        starts[b + 1] += starts[b];
    std::array<std::size_t, 256> cursor;
    std::copy(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(out.parts), cursor.begin());
    for (std::size_t i = 0; i < n; ++i)
        spare[cursor[(static_cast<std::uint64_t>(keys[i]) - lo) >> shift]++] = keys[i];
    std::copy(spare, spare + n, keys);
    return out;
}

// A run of keys within a bucket, sorted from its most significant varying bits down: spread over
// sub-ranges, each of which is sorted the same way, so the depth stays below ten.
void sort_bucket(std::int64_t* keys, std::size_t n, std::int64_t* spare) {
    if (n <= kInsertionSortMax) {
        insertion_sort(keys, n);
        return;
    }
    const KeyParts p = spread_keys(keys, n, spare);
    for (std::size_t b = 0; b < p.parts; ++b)
        if (p.starts[b + 1] - p.starts[b] > 1)
            sort_bucket(keys + p.starts[b], p.starts[b + 1] - p.starts[b], spare);
}

} // namespace

// LSD radix passes over bytes (a pass whose byte is shared by all keys is skipped); integer keys have one
// sorted order, so this is std::sort's result at a fraction of the cost.
void sort_keys(std::int64_t* keys, std::size_t n, MappedVector<std::int64_t>& spare) {
    if (n <= kInsertionSortMax) {
        insertion_sort(keys, n);
        return;
    }
    if (n < kRadixSortMin) {
        std::sort(keys, keys + n);
        return;
    }
    // Bytes are taken with the sign bit flipped, so the unsigned byte order is the signed key order.
    constexpr std::uint64_t flip = std::uint64_t{1} << 63;
    const auto byte = [](std::int64_t k, std::size_t p) {
        return ((static_cast<std::uint64_t>(k) ^ flip) >> (8 * p)) & 0xFF;
    };
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t p = 0; p < 8; ++p)
                ++counts[p][byte(keys[i], p)];
    });
    if (spare.size() < n) spare.resize(n);
    std::int64_t* from = keys;
    std::int64_t* to = spare.data();
    for (std::size_t p = 0; p < 8; ++p) {
        auto& c = counts[p];
        if (std::any_of(c.begin(), c.end(), [n](std::size_t k) { return k == n; })) continue;
        std::size_t sum = 0;
        for (auto& k : c) {
            const std::size_t here = k;
            k = sum;
            sum += here;
        }
        for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                to[c[byte(from[i], p)]++] = from[i];
        });
        std::swap(from, to);
    }
    if (from != keys) std::copy(from, from + n, keys);
}

std::size_t count_distinct(std::span<const std::int64_t> keys, std::size_t limit,
                           MappedVector<std::int64_t>& table) {
    // Open addressing, at most half full: linear probes stay short.
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * (limit + 1), 16));
    table.assign(slots, kNoKey);
    const int shift = 64 - std::countr_zero(slots);
    const std::size_t mask = slots - 1;
    std::size_t found = 0;
    for (std::size_t at = 0; at < keys.size(); at += kCheckedSlice) {
        if (at > 0) check_interrupt();
        for (std::int64_t k : keys.subspan(at, std::min(kCheckedSlice, keys.size() - at))) {
            if (k == total_order_key(-0.0)) k = 0;
            const auto u = static_cast<std::uint64_t>(k);
            std::size_t h = static_cast<std::size_t>(((u ^ (u >> 29)) * 0x9E3779B97F4A7C15ull) >> shift);
            for (;; h = (h + 1) & mask) {
                const std::int64_t here = table[h];
                if (here == k) break;
                if (here == kNoKey) {
                    table[h] = k;
                    if (++found > limit) return found;
                    break;
                }
            }
        }
    }
    return found;
}

std::vector<double> distinct_values(const MappedVector<std::int64_t>& table) {
    std::vector<std::int64_t> keys;
    for (const std::int64_t k : table)
        if (k != kNoKey) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    std::vector<double> values(keys.size());
    std::transform(keys.begin(), keys.end(), values.begin(), key_value);
    return values;
}

void KeyOrder::prepare(std::span<const std::size_t> positions) {
    const std::size_t n = keys_.size();
    if (n < kRadixSortMin || n > std::numeric_limits<std::uint32_t>::max()) {
        sort_all();
        return;
    }
    // Buckets split the keys' range evenly on its leading bits: a few keys each on average, a counter
    // table that stays in the core's cache.
    const std::uint64_t range = static_cast<std::uint64_t>(range_.hi) - static_cast<std::uint64_t>(range_.lo);
    const int bits = std::clamp(static_cast<int>(std::bit_width(n)) - 1, 10, 16);
    const int width = static_cast<int>(std::bit_width(range));
    shift_ = static_cast<unsigned>(width > bits ? width - bits : 0);
    buckets_ = static_cast<std::size_t>(range >> shift_) + 1;
    const auto bucket = [lo = static_cast<std::uint64_t>(range_.lo), s = shift_](std::int64_t k) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(k) - lo) >> s);
    };

    auto& starts = w_.starts;
    starts.assign(buckets_ + 1, 0);
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            ++starts[bucket(keys_[i]) + 1];
    });
    for (std::size_t b = 0; b < buckets_; ++b)
        starts[b + 1] += starts[b];

    auto& wanted = w_.wanted;
    wanted.assign(buckets_, 0);
    auto& sorted_positions = w_.positions;
    sorted_positions.assign(positions.begin(), positions.end());
    std::sort(sorted_positions.begin(), sorted_positions.end());
    sorted_positions.erase(std::unique(sorted_positions.begin(), sorted_positions.end()),
                           sorted_positions.end());
    for (std::size_t b = 0, j = 0; j < sorted_positions.size(); ++b) {
        if (starts[b + 1] <= sorted_positions[j]) continue;
        wanted[b] |= kHoldsPositions;
        while (j < sorted_positions.size() && sorted_positions[j] < starts[b + 1])
            ++j;
        // A run of ties reaching the bucket's end reads on into the next bucket holding keys.
        std::size_t next = b + 1;
        while (next < buckets_ && starts[next + 1] == starts[next])
            ++next;
        if (next < buckets_) wanted[next] |= kHoldsSuccessor;
    }

    auto& cursor = w_.cursor;
    cursor.resize(buckets_);
    std::uint32_t total = 0, largest = 0;
    for (std::size_t b = 0; b < buckets_; ++b)
        if (wanted[b]) {
            cursor[b] = total;
            total += starts[b + 1] - starts[b];
            largest = std::max(largest, starts[b + 1] - starts[b]);
        }
    // Keys of the other buckets all go to one slot past the picked ones, which nothing reads.
    for (std::size_t b = 0; b < buckets_; ++b)
        if (!wanted[b]) cursor[b] = total;
    w_.picked.resize(std::size_t{total} + 1);
    w_.settled.assign(std::size_t{total} + 1, 0);
    if (w_.spare.size() < largest) w_.spare.resize(largest);
    std::int64_t* picked = w_.picked.data();
    for_checked_slices(0, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::int64_t k = keys_[i];
            const std::size_t b = bucket(k);
            const std::uint32_t c = cursor[b];
            picked[c] = k;
            cursor[b] = c + (wanted[b] != 0);
        }
    });
    if (w_.levels.size() < kMaxLevels) w_.levels.resize(kMaxLevels);
    auto& offsets = w_.levels[0];
    for (std::size_t b = 0, j = 0; b < buckets_; ++b) {
        if (!wanted[b]) continue;
        const std::uint32_t count = starts[b + 1] - starts[b];
        cursor[b] -= count;
        offsets.clear();
        if (wanted[b] & kHoldsSuccessor) offsets.push_back(0);
        for (; j < sorted_positions.size() && sorted_positions[j] < starts[b + 1]; ++j)
            if (offsets.empty() || offsets.back() != sorted_positions[j] - starts[b])
                offsets.push_back(sorted_positions[j] - starts[b]);
        settle(cursor[b], count, offsets, 1);
    }
}

// Sorts enough of picked[begin, begin + count) that each offset in `offsets` (ascending, relative to
// begin) holds its sorted key, followed by the rest of its run of equal keys and then by the next greater
// key (or the run's end is the range's end). The range is spread over sub-ranges of its key range, in
// order; a sub-range holding an offset is settled the same way, and so is the first key of the next
// sub-range holding keys. Small sub-ranges are sorted whole. Every key that ends in place is marked settled.
void KeyOrder::settle(std::size_t begin, std::size_t count, const std::vector<std::size_t>& offsets,
                      std::size_t level) {
    std::int64_t* keys = w_.picked.data() + begin;
    std::uint8_t* settled = w_.settled.data() + begin;
    if (count <= kSettleWhole) {
        sort_bucket(keys, count, w_.spare.data());
        std::fill(settled, settled + count, 1);
        return;
    }
    check_interrupt(); // skewed values can crowd millions of keys into one bucket
    const KeyParts p = spread_keys(keys, count, w_.spare.data());
    if (p.parts == 0) {
        std::fill(settled, settled + count, 1);
        return;
    }
    const auto& starts = p.starts;
    // Each level narrows the key range by at least 2^7, so kMaxLevels is never reached.
    auto& inner = w_.levels[level];
    bool successor = false;
    for (std::size_t b = 0, j = 0; b < p.parts && (j < offsets.size() || successor); ++b) {
        if (starts[b + 1] == starts[b]) continue;
        inner.clear();
        if (successor) inner.push_back(0);
        successor = false;
        for (; j < offsets.size() && offsets[j] < starts[b + 1]; ++j) {
            const std::size_t at = offsets[j] - starts[b];
            if (inner.empty() || inner.back() != at) inner.push_back(at);
            successor = true;
        }
        if (!inner.empty()) settle(begin + starts[b], starts[b + 1] - starts[b], inner, level + 1);
    }
}

std::int64_t KeyOrder::operator[](std::size_t i) {
    if (!sorted_) {
        if (buckets_) {
            const std::size_t b = bucket_of(i);
            const std::size_t at = w_.cursor[b] + (i - w_.starts[b]);
            if (w_.wanted[b] && w_.settled[at]) return w_.picked[at];
        }
        sort_all();
    }
    return keys_[i];
}

std::size_t KeyOrder::bucket_of(std::size_t i) noexcept {
    // Positions are mostly read in ascending runs: the last answer usually holds.
    const auto& starts = w_.starts;
    if (starts[last_] <= i)
        for (std::size_t b = last_, steps = 0; b < buckets_ && steps < kBucketWalk; ++b, ++steps)
            if (i < starts[b + 1]) return last_ = b;
    const auto end = starts.begin() + static_cast<std::ptrdiff_t>(buckets_ + 1);
    last_ = static_cast<std::size_t>(std::upper_bound(starts.begin(), end, i) - starts.begin()) - 1;
    return last_;
}

void KeyOrder::sort_all() {
    sort_keys(keys_.data(), keys_.size(), w_.spare);
    sorted_ = true;
}

} // namespace zandrel::core
