// Value lists copied from the caller. Large lists are placed on transparent huge pages, which makes copying a
// million-row argument several times cheaper (far fewer page faults), and a resize leaves new elements
// uninitialised so a copy writes each byte once. A few large blocks are kept once released and handed to the
// next call of about their size, so repeated calls on large arrays do not fault in and clear fresh pages.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace zandrel::prob {

void* allocate_values(std::size_t bytes);
void release_values(void* p, std::size_t bytes) noexcept;

template <class T> struct ValueAllocator {
    using value_type = T;
    ValueAllocator() = default;
    template <class U> ValueAllocator(const ValueAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_values(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_values(p, n * sizeof(T)); }
    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... A> void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<A&&>(args)...);
    }
    template <class U> bool operator==(const ValueAllocator<U>&) const noexcept { return true; }
};

using Values = std::vector<double, ValueAllocator<double>>;

} // namespace zandrel::prob
