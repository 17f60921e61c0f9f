#include "prob/values.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>

namespace zandrel::prob {

namespace {
constexpr std::size_t kHugePage = std::size_t{1} << 21;
constexpr std::size_t kHugeFrom = std::size_t{1} << 22;
// Large released blocks kept for the next call, so that scoring arrays of the same size again does not fault
// in and clear fresh pages. Large blocks span whole huge pages, so a kept block serves any request that
// rounds up to its size, and a release knows the size from the request alone.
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

void release_kept() noexcept {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    for (Block& b : k.blocks) {
        std::free(b.p);
        b = Block{};
    }
    k.bytes = 0;
}

std::size_t whole_pages(std::size_t bytes) {
    if (bytes > static_cast<std::size_t>(-1) - kHugePage) throw std::bad_alloc();
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

} // namespace

void* allocate_values(std::size_t bytes) {
    if (bytes >= kHugeFrom) {
        const std::size_t size = whole_pages(bytes);
        {
            Kept& k = kept();
            std::lock_guard<std::mutex> guard(k.lock);
            for (Block& b : k.blocks)
                if (b.p != nullptr && b.bytes == size) {
                    void* p = b.p;
                    k.bytes -= size;
                    b = Block{};
                    return p;
                }
        }
        void* p = nullptr;
        if (posix_memalign(&p, kHugePage, size) != 0) {
            release_kept(); // the kept blocks give way before the request fails
            if (posix_memalign(&p, kHugePage, size) != 0) throw std::bad_alloc();
        }
        madvise(p, size, MADV_HUGEPAGE); // advice only: without huge pages the memory works the same
        return p;
    }
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void release_values(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes >= kHugeFrom) {
        const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        Kept& k = kept();
        std::lock_guard<std::mutex> guard(k.lock);
        if (k.bytes + size <= kKeptBytes)
            for (Block& b : k.blocks)
                if (b.p == nullptr) {
                    b = Block{p, size};
                    k.bytes += size;
                    return;
                }
    }
    std::free(p);
}

} // namespace zandrel::prob
