// Shared helper of the core tests of long work: an interrupt check installed for a scope that counts the
// looks for Ctrl-C, from any thread, and throws Stop at the first look past the allowed number.
#pragma once

#include "base/interrupt.h"

#include <atomic>
#include <cstddef>
#include <limits>

namespace zandrel::core::testing {

struct Stop {};

class Looks {
public:
    explicit Looks(std::size_t allowed = std::numeric_limits<std::size_t>::max()) {
        looks_ = 0;
        allowed_ = allowed;
        g_interrupt_check.store(&look);
    }
    ~Looks() { g_interrupt_check.store(nullptr); }
    Looks(const Looks&) = delete;
    Looks& operator=(const Looks&) = delete;

    std::size_t count() const { return looks_.load(); }

private:
    static void look() {
        if (looks_.fetch_add(1) + 1 > allowed_.load()) throw Stop{};
    }
    static inline std::atomic<std::size_t> looks_{0};
    static inline std::atomic<std::size_t> allowed_{0};
};

} // namespace zandrel::core::testing
