// Large scratch blocks mapped straight from the kernel and unmapped when freed. What the heap allocator takes
// back from a worker thread stays in that thread's arena for its later use, so big blocks freed across many
// workers add up to a peak that grows with the thread count; mapped blocks leave nothing behind.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <vector>

namespace zandrel::core {

// Blocks below this size come from operator new: few, and mapping them costs more than they could hold on to.
inline constexpr std::size_t kMappedMinBytes = std::size_t{1} << 20;

template <typename T>
struct MappedAllocator {
    using value_type = T;

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedMinBytes) {
            if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
                return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
            else
                return static_cast<T*>(::operator new(bytes));
        }
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Fresh pages are faulted in one by one as the block is first written; huge ones take a
        // five-hundredth of the faults. Only advice: the block works the same without them.
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedMinBytes) {
            if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
                ::operator delete(p, std::align_val_t{alignof(T)});
            else
                ::operator delete(p);
            return;
        }
        munmap(p, bytes);
    }

    template <typename U>
    bool operator==(const MappedAllocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

} // namespace zandrel::core
