/*
 * Keeps one relaxed atomic nanosecond counter per fit phase, shared by the whole process, and
 * turns them into a single report line. Timed sections feed the counters through
 * add_fit_phase_time. reset_profile zeroes them before a fit, and report_profile formats them with
 * the fit's total and writes the line to standard error. Reporting never clears the counters, so
 * without a reset they keep growing across fits. Phase names are looked up by the enum's numeric
 * value, so the name table must list them in the enum's order.
 */
#include "core/booster/fit/fit_profile.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zandrel::core {
namespace {

// Indexed by FitPhase's value, so each name must sit at its enumerator's position. Its text
// becomes the "<name>_ms" key of the report line.
constexpr std::array<std::string_view, kFitPhaseCount> kPhaseNames = {"context",
                                                                      "residual",
                                                                      "tree_fit",
                                                                      "histogram",
                                                                      "materialize",
                                                                      "leaf",
                                                                      "pred_update",
                                                                      "hist_accumulate",
                                                                      "hist_score",
                                                                      "parent_sse",
                                                                      "hist_prepare",
                                                                      "materialize_partition",
                                                                      "materialize_child_hist",
                                                                      "axis",
                                                                      "diagonal",
                                                                      "gaussian",
                                                                      "periodic",
                                                                      "sparse_set"};

// Relaxed atomics let sections timed on different threads add at the same time without a lock. No
// ordering with other memory is needed, because only the totals are ever read. They are
// zero-initialised once for the process.
std::array<std::atomic<std::uint64_t>, kFitPhaseCount> counters{};

// Three decimals, e.g. 1234.5678 becomes "1234.568".
std::string milliseconds(double ms) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", ms);
    return buffer;
}

} // namespace

std::string_view fit_phase_name(FitPhase phase) {
    return kPhaseNames[static_cast<std::size_t>(phase)];
}

bool fit_profiling_enabled() {
    return std::getenv("ZANDREL_PROFILE_FIT") != nullptr;
}

void add_fit_phase_time(FitPhase phase, std::uint64_t nanoseconds) {
    if (fit_profiling_enabled())
        counters[static_cast<std::size_t>(phase)].fetch_add(nanoseconds, std::memory_order_relaxed);
}

std::uint64_t fit_phase_nanoseconds(FitPhase phase) {
    return counters[static_cast<std::size_t>(phase)].load(std::memory_order_relaxed);
}

// While profiling is off this does nothing, so totals gathered during an earlier enabled stretch
// remain until a reset made with the variable set.
void reset_profile() {
    if (!fit_profiling_enabled()) return;
    for (auto& c : counters)
        c.store(0, std::memory_order_relaxed);
}

// Reads the counters without the profiling check, so it formats whatever has accumulated even when
// the variable is absent.
std::string format_profile_line(std::string_view label, std::chrono::nanoseconds total) {
    const auto count = total.count();
    // Splits the count into whole seconds and the remainder before converting, so the integer part
    // survives exactly. E.g. 2,500,000,000 ns becomes 0.5 + 2 seconds, giving total_ms=2500.000.
    const double total_ms =
        (static_cast<double>(count % 1000000000) / 1e9 + static_cast<double>(count / 1000000000)) * 1000.0;
    std::string line =
        "zandrel_fit_profile label=" + std::string(label) + " total_ms=" + milliseconds(total_ms);
    for (std::size_t i = 0; i < kFitPhaseCount; ++i) {
        // Each counter is loaded separately, so a section finishing on another thread meanwhile
        // may show in some phases and not in others. 3,000,000 ns prints as 3.000.
        const double ms = static_cast<double>(counters[i].load(std::memory_order_relaxed)) / 1e6;
        line += " " + std::string(kPhaseNames[i]) + "_ms=" + milliseconds(ms);
    }
    line += "\n";
    return line;
}

void report_profile(std::string_view label, std::chrono::nanoseconds total) {
    if (!fit_profiling_enabled()) return;
    const std::string line = format_profile_line(label, total);
    // The line is prebuilt, written in one call and then flushed, so the report shows at once even
    // if stderr is buffered.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace zandrel::core
