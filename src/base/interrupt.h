// A pending Ctrl-C stops long native work between its steps. Loops over rounds, epochs, iterations or sweeps
// call check_interrupt() once per step; it throws (KeyboardInterrupt at the module boundary) and the work
// unwinds, leaving the caller's object as it was. Without a module installed it does nothing.
#pragma once

#include <atomic>

namespace zandrel {

using InterruptCheck = void (*)();

// Set by the Python module when it loads; the libraries below it only call through it.
inline std::atomic<InterruptCheck> g_interrupt_check{nullptr};

inline void check_interrupt() {
    if (InterruptCheck check = g_interrupt_check.load(std::memory_order_relaxed)) check();
}

} // namespace zandrel
