#include "prob/values.h"

#include <cstdlib>
#include <sys/mman.h>

namespace zandrel::prob {

namespace {
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeFrom = std::size_t{1} << 22;
} // namespace

void* allocate_values(std::size_t bytes) {
    void* p = nullptr;
    if (bytes >= kHugeFrom) {
        if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
        madvise(p, bytes, MADV_HUGEPAGE); // advice only: without huge pages the memory works the same
        return p;
    }
    p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release_values(void* p) noexcept {
    std::free(p);
}

} // namespace zandrel::prob
