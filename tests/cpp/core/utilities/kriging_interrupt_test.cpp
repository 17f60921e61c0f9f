#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupt.h"
#include "core/utilities/kriging_neighbors.h"
#include "core/utilities/kriging_system.h"
#include "core/utilities/kriging_validation.h"
#include "kriging_test_support.h"

namespace zandrel::core {
namespace {

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};

// An interrupt that arrives after the first check: every later check throws, as on every thread once a
// Ctrl-C is seen. Installed for the scope only.
struct InterruptAfterFirstCheck {
    static inline std::atomic<int> calls{0};
    InterruptAfterFirstCheck() {
        calls = 0;
        g_interrupt_check = [] {
            if (calls.fetch_add(1) > 0) throw Stop();
        };
    }
    ~InterruptAfterFirstCheck() { g_interrupt_check = nullptr; }
};

KrigingConfig config(bool all_neighbor) {
    const KrigingConfig c = variogram_config_with_defaults(3.0, 0.1);
    if (all_neighbor) return c;
    KrigingConfig local = c;
    local.max_neighbors = 6;
    return local;
}

TEST(KrigingInterrupt, PredictionStopsBetweenBlocksOfTargets) {
    // Enough targets for many blocks on either path; every block checks before it works, so after the check
    // that lets one block through, no other block hands anything over (the blocks not yet started are
    // dropped with the call).
    const auto obs = testing::random_observations(40, 3);
    const auto targets = testing::random_targets(1000, 4);
    for (const bool all_neighbor : {true, false}) {
        std::atomic<std::size_t> handed_over{0};
        const auto done = [&](std::size_t, std::vector<KrigingPrediction>&&) { ++handed_over; };
        ordinary_kriging_predict_blocks(obs, targets, config(all_neighbor), "cpu", done);
        const std::size_t blocks = handed_over.exchange(0);
        ASSERT_GT(blocks, 2u) << all_neighbor;
        const InterruptAfterFirstCheck interrupt;
        EXPECT_THROW(ordinary_kriging_predict_blocks(obs, targets, config(all_neighbor), "cpu", done), Stop)
            << all_neighbor;
        EXPECT_LE(handed_over.load(), 1u) << all_neighbor;
        EXPECT_GE(InterruptAfterFirstCheck::calls.load(), 2) << all_neighbor;
    }
}

TEST(KrigingInterrupt, LeaveOneOutStopsBetweenBlocksOfHeldOutPoints) {
    const auto obs = testing::random_observations(60, 5);
    for (const bool all_neighbor : {true, false}) {
        const InterruptAfterFirstCheck interrupt;
        EXPECT_THROW(ordinary_kriging_leave_one_out(obs, config(all_neighbor), "cpu"), Stop) << all_neighbor;
        EXPECT_GT(InterruptAfterFirstCheck::calls.load(), 1) << all_neighbor;
    }
    // Without an interrupt the same work runs through.
    EXPECT_EQ(ordinary_kriging_leave_one_out(obs, config(true), "cpu").size(), obs.size());
}

TEST(KrigingInterrupt, FactorisationStopsBetweenPanels) {
    // 200 observations and the drift's row: seven panels of 32 columns, with checks between panels and
    // before each block of row updates. The first check passes, the next one stops the set-up; blocks
    // already running may look once more before they see the call is over.
    const auto obs = testing::random_observations(200, 6);
    static std::atomic<int> full_run_checks{0};
    g_interrupt_check = [] { ++full_run_checks; };
    (void)OrdinaryKrigingSystem(obs, config(true), std::optional<std::string>("cpu"));
    g_interrupt_check = nullptr;
    {
        const InterruptAfterFirstCheck interrupt;
        EXPECT_THROW(OrdinaryKrigingSystem(obs, config(true), std::optional<std::string>("cpu")), Stop);
        EXPECT_GE(InterruptAfterFirstCheck::calls.load(), 2);
        EXPECT_LT(InterruptAfterFirstCheck::calls.load() * 2, full_run_checks.load());
    }
    const OrdinaryKrigingSystem system(obs, config(true), std::optional<std::string>("cpu"));
    EXPECT_EQ(system.predict(testing::random_targets(3, 7)).size(), 3u);
}

} // namespace
} // namespace zandrel::core
