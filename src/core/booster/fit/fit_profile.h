// Where a booster fit's time goes. While ZANDREL_PROFILE_FIT is present in the environment (any value, the
// empty string included), timed sections add their wall-clock nanoseconds to 18 process-wide counters; the
// variable is looked up afresh at every section, so profiling can be switched during a fit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zandrel::core {

enum class FitPhase : std::uint8_t {
    Context = 0,
    Residual,
    TreeFit,
    Histogram,
    Materialize,
    Leaf,
    PredUpdate,
    HistAccumulate,
    HistScore,
    ParentSse,
    HistPrepare,
    MaterializePartition,
    MaterializeChildHist,
    Axis,
    Diagonal,
    Gaussian,
    Periodic,
    SparseSet,
};
inline constexpr std::size_t kFitPhaseCount = 18;

std::string_view fit_phase_name(FitPhase phase);
bool fit_profiling_enabled();
// Adds to the phase's counter only when the variable is (still) present.
void add_fit_phase_time(FitPhase phase, std::uint64_t nanoseconds);
std::uint64_t fit_phase_nanoseconds(FitPhase phase);

// Runs `work`, timing it into `phase` while profiling is on.
template <class F> decltype(auto) profile_phase(FitPhase phase, F&& work) {
    if (!fit_profiling_enabled()) return std::forward<F>(work)();
    struct Timer {
        FitPhase phase;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Timer() {
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            add_fit_phase_time(phase, static_cast<std::uint64_t>(ns));
        }
    } timer{phase};
    return std::forward<F>(work)();
}
// The tree learner's name for the same timer.
template <class F> decltype(auto) record_fit_phase(FitPhase phase, F&& work) {
    return profile_phase(phase, std::forward<F>(work));
}

// Zeroes every counter while profiling is on.
void reset_profile();
// "zandrel_fit_profile label=<label> total_ms=<t> context_ms=<c> ... sparse_set_ms=<s>\n".
std::string format_profile_line(std::string_view label, std::chrono::nanoseconds total);
// Writes that line to standard error while profiling is on.
void report_profile(std::string_view label, std::chrono::nanoseconds total);

} // namespace zandrel::core
