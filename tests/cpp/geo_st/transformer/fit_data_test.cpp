/*
 * Checks the fit-data helpers through small hand-built frames: where pretraining and supervised
 * windows start, which target cells count as usable, how normalised rows fill unusable or unowned
 * cells, how delta targets are formed, how the time-of-day covariate channel is found by its
 * declared role, and how weekly frequency text is recognised. masked_frame is shared by the
 * usability and owner-mask tests. Each expectation is a small worked case.
 */
#include "geo_st/transformer/training/fit_data.h"

#include "../support.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;
using Origins = std::vector<std::uint64_t>;

// Pretraining origins step by L while a window still fits, then add T - L once if it is not
// already there. For T = 14, L = 4 that gives 0, 4, 8 and then 10. For T = 5 it gives 0 and then
// 1.
TEST(FitData, WindowOrigins) {
    EXPECT_EQ(pretraining_window_origins(14, 4), (Origins{0, 4, 8, 10}));
    EXPECT_EQ(pretraining_window_origins(12, 4), (Origins{0, 4, 8})); // T - L a multiple of L: no repeat
    EXPECT_EQ(pretraining_window_origins(4, 4), (Origins{0}));
    EXPECT_EQ(pretraining_window_origins(5, 4), (Origins{0, 1}));
    // Supervised origins run from 0 through T - L - H. For 14, 4, 2 the last is 8, giving nine
    // origins. For 7, 4, 2 it gives 0 and 1. For 5, 4, 2 there would be -1, so the list is empty.
    EXPECT_EQ(supervised_window_origins(14, 4, 2), (Origins{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(supervised_window_origins(7, 4, 2), (Origins{0, 1}));
    EXPECT_TRUE(supervised_window_origins(5, 4, 2).empty());
}

// Node 0 observed throughout; node 1 masked at t = 0 (holding NaN) and observed-and-imputed at t = 1.
GraphTemporalFrame masked_frame() {
    GraphTemporalFrame f;
    f.node_ids = {"a", "b"};
    f.target = {{1.0, std::numeric_limits<double>::quiet_NaN()}, {2.0, 5.0}, {3.0, 7.0}};
    f.target_mask = std::vector<std::vector<bool>>{{true, false}, {true, true}, {true, true}};
    f.imputed_mask = std::vector<std::vector<bool>>{{false, false}, {false, true}, {false, false}};
    return f;
}

// A cell is usable only where target_mask is true and imputed_mask is false. Cells are collected
// time-major, so the order is 1, 2, 3, 7.
TEST(FitData, OnlyObservedUnimputedCellsAreUsable) {
    GraphTemporalFrame f = masked_frame();
    EXPECT_EQ(collect_usable_targets(f), (std::vector<double>{1.0, 2.0, 3.0, 7.0}));
    EXPECT_FALSE(usable_target_cell(f, 1, 1));
    // Mean 3.25 and scale 2: every unusable cell, NaN or not, becomes -3.25 / 2.
    const Rows rows = normalize_target_rows(f, 3.25, 2.0);
    EXPECT_EQ(rows, (Rows{{-1.125, -1.625}, {-0.625, -1.625}, {-0.125, 1.875}}));

    // Without a target mask only the imputed cell is replaced; without masks every cell is used.
    f.target_mask.reset();
    // The NaN is replaced first so that the now-usable cell holds a finite value in the expected
    // list.
    f.target[0][1] = 4.0;
    EXPECT_EQ(collect_usable_targets(f), (std::vector<double>{1.0, 4.0, 2.0, 3.0, 7.0}));
    f.imputed_mask.reset();
    EXPECT_EQ(collect_usable_targets(f), (std::vector<double>{1.0, 4.0, 2.0, 5.0, 3.0, 7.0}));
}

TEST(FitData, OwnerMaskedTargetsZeroTheUnownedNodes) {
    GraphTemporalFrame f = masked_frame();
    const Rows rows = {{1.0, 2.0}, {3.0, 4.0}};
    // Without an owner mask the rows come back unchanged. With one, each unowned node's cells
    // become the normalised zero, (0 - 1) / 4 = -0.25.
    EXPECT_EQ(owner_masked_targets(rows, f, 1.0, 4.0), rows);
    f.owner_mask = std::vector<bool>{true, false};
    EXPECT_EQ(owner_masked_targets(rows, f, 1.0, 4.0), (Rows{{1.0, -0.25}, {3.0, -0.25}}));
}

TEST(FitData, DeltaTargetsUseTheShorterRow) {
    const Rows targets = {{9.0}, {1.0, 2.0, 3.0}, {4.0, 5.0}, {6.0, 7.0, 8.0}};
    const std::vector<double> last = {0.5, 1.0, 1.5};
    // Rows start..start+count-1 have `last` subtracted over the shorter of the two lengths. Row 2,
    // {4, 5}, against three values of `last` keeps two values: 3.5 and 4.
    EXPECT_EQ(delta_target_rows(targets, last, 1, 2), (Rows{{0.5, 1.0, 1.5}, {3.5, 4.0}}));
    EXPECT_EQ(delta_target_rows(targets, std::vector<double>{1.0}, 2, 2), (Rows{{3.0}, {5.0}}));
}

// With no covariates the result is empty. With covariates, a missing or absent role list throws.
// The channel taken is the first index holding time_of_day, index 1 here, so cells 2, 5, 8 and 11
// are picked and the duplicate at index 2 is ignored.
TEST(FitData, TimeOfDayChannelComesFromTheFirstDeclaredRole) {
    GraphTemporalFrame f;
    f.target = {{0.0, 0.0}, {0.0, 0.0}};
    EXPECT_FALSE(frame_time_of_day_channel(f));
    f.covariates =
        std::vector<std::vector<std::vector<double>>>{{{1, 2, 3}, {4, 5, 6}}, {{7, 8, 9}, {10, 11, 12}}};
    const std::string missing = "invalid graph temporal frame: LSTTN covariates require a declared "
                                "'time_of_day' role; positional channel 0 is no longer supported";
    EXPECT_EQ(error_text([&] { frame_time_of_day_channel(f); }), missing);
    f.covariate_roles = std::vector<std::string>{"load", "temperature", "price"};
    EXPECT_EQ(error_text([&] { frame_time_of_day_channel(f); }), missing);
    f.covariate_roles = std::vector<std::string>{"load", "time_of_day", "time_of_day"};
    EXPECT_EQ(frame_time_of_day_channel(f), (Rows{{2, 5}, {8, 11}}));
}

// The match ignores case but must otherwise be exact, so a trailing space, a prefix, an
// abbreviation or an empty string all fail.
TEST(FitData, WeeklyInAnyCase) {
    for (const char* text : {"weekly", "WEEKLY", "WeEkLy"})
        EXPECT_TRUE(is_weekly_frequency(text)) << text;
    for (const char* text : {"week", "weekly ", "W", "daily", ""})
        EXPECT_FALSE(is_weekly_frequency(text)) << text;
}

} // namespace
} // namespace zandrel::st
