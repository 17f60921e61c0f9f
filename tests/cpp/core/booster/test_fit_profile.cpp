/*
 * Tests fit profiling, which is switched by the ZANDREL_PROFILE_FIT environment variable. While it
 * is unset, timings are neither kept nor reported. Once it is set, even to an empty value,
 * per-phase nanoseconds accumulate and report_profile writes one line of millisecond fields to
 * stderr.
 */
#include "core/booster/fit/fit_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace zandrel::core {
namespace {

// Sets the variable for a scope, or removes it when given null. The destructor always removes it,
// so later tests start with profiling off.
struct ProfileVariable {
    explicit ProfileVariable(const char* value) {
        if (value)
            setenv("ZANDREL_PROFILE_FIT", value, 1);
        else
            unsetenv("ZANDREL_PROFILE_FIT");
    }
    ~ProfileVariable() { unsetenv("ZANDREL_PROFILE_FIT"); }
};

TEST(FitProfile, UnsetVariableWritesAndCountsNothing) {
    {
        // Profiling is switched on only to clear counters that an earlier test may have left
        // behind.
        ProfileVariable on("");
        reset_profile();
    }
    ProfileVariable off(nullptr);
    // With profiling off, the wrapped callable still runs and its result passes through.
    EXPECT_EQ(profile_phase(FitPhase::Leaf, [] { return 7; }), 7);
    add_fit_phase_time(FitPhase::Leaf, 1000);
    EXPECT_EQ(fit_phase_nanoseconds(FitPhase::Leaf), 0u);
    ::testing::internal::CaptureStderr();
    report_profile("booster_fit", std::chrono::milliseconds(5));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(FitProfile, EmptyValueTurnsProfilingOnAndWritesThePhaseLine) {
    ProfileVariable on("");
    reset_profile();
    add_fit_phase_time(FitPhase::Context, 512000); // 0.512 ms
    add_fit_phase_time(FitPhase::SparseSet, 1500);
    profile_phase(FitPhase::Axis, [] {});
    EXPECT_EQ(fit_phase_nanoseconds(FitPhase::Context), 512000u);

    ::testing::internal::CaptureStderr();
    // 1234567 ns prints as 1.235 ms. The 1500 ns of SparseSet rounds to 0.002 ms.
    report_profile("booster_fit", std::chrono::nanoseconds(1234567));
    const std::string line = ::testing::internal::GetCapturedStderr();
    // rfind at position 0 tests for a prefix. axis_ms is left out because it times a real call,
    // whose duration varies.
    EXPECT_EQ(
        line.rfind("zandrel_fit_profile label=booster_fit total_ms=1.235 context_ms=0.512 residual_ms=0.000 "
                   "tree_fit_ms=0.000 histogram_ms=0.000 materialize_ms=0.000 leaf_ms=0.000 "
                   "pred_update_ms=0.000 hist_accumulate_ms=0.000 hist_score_ms=0.000 parent_sse_ms=0.000 "
                   "hist_prepare_ms=0.000 materialize_partition_ms=0.000 materialize_child_hist_ms=0.000 "
                   "axis_ms=",
                   0),
        0u)
        << line;
    EXPECT_TRUE(
        std::regex_search(line, std::regex(" diagonal_ms=0\\.000 gaussian_ms=0\\.000 periodic_ms=0\\.000 "
                                           "sparse_set_ms=0\\.002\n$")))
        << line;
    // Resetting zeroes every phase counter that was added above.
    reset_profile();
    EXPECT_EQ(fit_phase_nanoseconds(FitPhase::Context), 0u);
}

} // namespace
} // namespace zandrel::core
