#include "prob/values.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>

namespace zandrel::prob {

namespace {
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeFrom = std::size_t{1} << 22;
// Large released blocks kept for the next call, so that scoring the same arrays again does not fault in and
// clear fresh pages; a call takes a kept block of at least its size and at most twice it.
constexpr std::size_t kKeptBlocks = 4;
constexpr std::size_t kKeptBytes = std::size_t{1} << 28;

struct Block {
    void* p = nullptr;
    std::size_t bytes = 0;
};

struct Kept {
    std::mutex lock;
    std::array<Block, kKeptBlocks> blocks{};
    std::size_t bytes = 0;
};

Kept& kept() {
    static Kept* k = new Kept; // never destroyed: blocks may be released while the process exits
    return *k;
}

// Sizes of the large blocks handed out, read back when they are released.
constexpr std::size_t kHeader = 64;

} // namespace

void* allocate_values(std::size_t bytes) {
    if (bytes >= kHugeFrom) {
        {
            Kept& k = kept();
            std::lock_guard<std::mutex> guard(k.lock);
            for (Block& b : k.blocks)
                if (b.p != nullptr && b.bytes >= bytes && b.bytes / 2 <= bytes) {
                    void* p = b.p;
                    k.bytes -= b.bytes;
                    b = Block{};
                    return static_cast<char*>(p) + kHeader;
                }
        }
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, bytes + kHeader) != 0) throw std::bad_alloc();
        madvise(p, bytes + kHeader,
                MADV_HUGEPAGE); // advice only: without huge pages the memory works the same
        *static_cast<std::size_t*>(p) = bytes;
        return static_cast<char*>(p) + kHeader;
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release_values(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kHugeFrom) {
        std::free(p);
        return;
    }
    void* start = static_cast<char*>(p) - kHeader;
    const std::size_t size = *static_cast<std::size_t*>(start);
    Kept& k = kept();
    {
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.bytes + size <= kKeptBytes)
            for (Block& b : k.blocks)
                if (b.p == nullptr) {
                    b = Block{start, size};
                    k.bytes += size;
                    return;
                }
    }
    std::free(start);
}

} // namespace zandrel::prob
