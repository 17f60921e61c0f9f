// Large blocks mapped straight from the kernel and unmapped when freed. What the heap allocator takes back
// from a worker thread stays in that thread's arena for its later use, so big blocks freed across many
// workers add up to a peak that grows with the thread count; mapped blocks leave nothing behind.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace zandrel::core {

// How an allocator hands out its blocks.
struct MappingPolicy {
    // Blocks from this size on are mapped; smaller ones come from operator new.
    std::size_t min_bytes;
    // A mapped block starts on a multiple of this (a power of two, at least kSmallPage) and spans a whole
    // number of them.
    std::size_t alignment;
    // Whether resize() value-initialises the entries it adds; without, they are left as they are, for a
    // caller that writes every one itself.
    bool value_init;
};

// What mmap hands out at the least.
inline constexpr std::size_t kSmallPage = std::size_t{4} << 10;

// Blocks below a mebibyte come from operator new: few, and mapping them costs more than they could hold
// on to.
inline constexpr MappingPolicy kScratchMapping{std::size_t{1} << 20, kSmallPage, true};
inline constexpr std::size_t kMappedMinBytes = kScratchMapping.min_bytes;
// The same, for a caller that writes every entry itself: growth leaves new entries as they are.
inline constexpr MappingPolicy kUnclearedScratchMapping{kMappedMinBytes, kSmallPage, false};

template <typename T, MappingPolicy P = kScratchMapping>
struct MappedAllocator {
    static_assert(P.alignment >= kSmallPage && (P.alignment & (P.alignment - 1)) == 0);
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = MappedAllocator<U, P>;
    };

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U, P>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < P.min_bytes) {
            if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
                return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
            else
                return static_cast<T*>(::operator new(bytes));
        }
        if (bytes > static_cast<std::size_t>(-1) - 2 * P.alignment) throw std::bad_alloc();
        // Over-map by what the kernel's alignment may fall short of, then trim both ends.
        const std::size_t size = mapped_bytes(bytes), slack = P.alignment - kSmallPage;
        void* mapped =
            mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(mapped);
        const std::uintptr_t aligned = (start + P.alignment - 1) & ~(P.alignment - 1);
        if (aligned > start) munmap(mapped, aligned - start);
        if (const std::size_t tail = start + slack - aligned; tail > 0)
            munmap(reinterpret_cast<void*>(aligned + size), tail);
        // Fresh pages are faulted in one by one as the block is first written; huge ones take a
        // five-hundredth of the faults. Only advice: the block works the same without them.
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < P.min_bytes) {
            if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
                ::operator delete(p, std::align_val_t{alignof(T)});
            else
                ::operator delete(p);
            return;
        }
        munmap(p, mapped_bytes(bytes));
    }

    // Without value_init, an entry made without arguments is left as it is.
    template <typename U>
        requires(!P.value_init)
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }

    template <typename U>
    bool operator==(const MappedAllocator<U, P>&) const noexcept {
        return true;
    }

private:
    static std::size_t mapped_bytes(std::size_t bytes) noexcept {
        return (bytes + P.alignment - 1) & ~(P.alignment - 1);
    }
};

template <typename T, MappingPolicy P = kScratchMapping>
using MappedVector = std::vector<T, MappedAllocator<T, P>>;

} // namespace zandrel::core
