/*
 * Tests the geo-causal library. It covers panel validation and the sets derived from a panel,
 * synthetic difference-in-differences summaries and the estimator that wraps them, seeded placebo
 * draws and their parallel series, ranking of design candidates, spillover diagnostics, ridge
 * helpers and the representation report. Most tests build small panels with row() and
 * GeoCausalPanel::create. They then compare either the exact error text captured by causal_error
 * or numbers traced by hand. SyntheticDIDEstimator must be fit before summary_json or
 * placebo_estimates. Exact equality is used wherever a test pins bit-level results such as
 * negative-zero sums or seeded draws.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "geo_causal/causal.h"

namespace zandrel::causal {
namespace {

// NaN and infinity are the inputs used to trip the finite-value checks of rows, weights, features
// and outcomes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Backend selection naming cpu in every slot, passed wherever a test needs the CPU path's results.
const BackendSelection kCpu{"cpu", "cpu", {"cpu"}};

// Runs f and returns the message of a thrown GeoCausalError, or the sentinel "(no error)" when
// nothing is thrown; other exception types pass through and fail the test.
template <class F> std::string causal_error(F&& f) {
    try {
        f();
    } catch (const GeoCausalError& e) {
        return e.what();
    }
    return "(no error)";
}

// Coordinates default to absent, so a test can set only one of them to reach the both-or-neither
// rule.
GeoCausalRow row(std::string unit, std::string time, double outcome, bool treated = false,
                 std::optional<double> lat = std::nullopt, std::optional<double> lon = std::nullopt) {
    GeoCausalRow r;
    r.unit_id = std::move(unit);
    r.time = std::move(time);
    r.outcome = outcome;
    r.treated = treated;
    r.latitude = lat;
    r.longitude = lon;
    return r;
}

// Unit A treated 10 -> 15, B 10 -> 11, C 12 -> 12.
std::vector<GeoCausalRow> worked_rows() {
    // A is flagged treated on both of its rows, so the default treated set is {A}, and B and C are
    // the controls.
    return {row("A", "t1", 10, true), row("A", "t2", 15, true), row("B", "t1", 10),
            row("B", "t2", 11),       row("C", "t1", 12),       row("C", "t2", 12)};
}

GeoCausalPanel worked_panel(std::vector<SpatialWeightEntry> weights = {}) {
    return GeoCausalPanel::create(worked_rows(), std::move(weights));
}

// Each case expects exactly the first failing check; row indices are zero-based, so the third row
// is reported as "row 2".
TEST(GeoCausalPanel, ValidationReportsTheFirstFailureInOrder) {
    struct Case {
        std::vector<GeoCausalRow> rows;
        std::vector<SpatialWeightEntry> weights;
        const char* message;
    };
    const Case cases[] = {
        {{}, {}, "GeoCausalPanel requires at least one row"},
        {{row("a", "t", 1), row("b", "t", 1), row("", "", 1)}, {}, "row 2 has an empty unit_id"},
        {{row("a", "", 1)}, {}, "row 0 has an empty time"},
        {{row("a", "t", kNaN, false, 1.0)}, {}, "row 0 outcome must be finite"},
        {{row("a", "t", 1, false, 1.0)}, {}, "row 0 must provide both latitude and longitude or neither"},
        {{row("a", "t", 1, false, std::nullopt, 2.0)},
         {},
         "row 0 must provide both latitude and longitude or neither"},
        // Row checks come before weight checks; unknown units before the weight's value.
        {{row("a", "t", 1), row("", "t", 1)}, {{"a", "zz", -1.0}}, "row 1 has an empty unit_id"},
        {{row("a", "t", 1)}, {{"a", "zz", -1.0}}, "spatial weight references unknown units a -> zz"},
        {{row("a", "t", 1)}, {{"q", "a", 1.0}}, "spatial weight references unknown units q -> a"},
        {{row("a", "t", 1)}, {{"a", "a", -0.5}}, "spatial weights must be finite and non-negative"},
        {{row("a", "t", 1)}, {{"a", "a", kInf}}, "spatial weights must be finite and non-negative"},
        {{row("a", "t", 1)}, {{"a", "a", kNaN}}, "spatial weights must be finite and non-negative"},
    };
    // The message is streamed as well, so a failing case names itself in the test output.
    for (const Case& c : cases)
        EXPECT_EQ(causal_error([&] { GeoCausalPanel::create(c.rows, c.weights); }), c.message) << c.message;
}

// -0.0 passes the non-negative weight check because -0.0 < 0 is false; a NaN latitude passes
// creation, which only checks that both coordinates are present.
TEST(GeoCausalPanel, AcceptsSingleRowsNegativeZeroWeightsAndNaNCoordinates) {
    EXPECT_EQ(GeoCausalPanel::create({row("a", "t", 1)}, {}).rows().size(), 1u);
    EXPECT_EQ(GeoCausalPanel::create({row("a", "t", 1)}, {{"a", "a", -0.0}}).weights().size(), 1u);
    EXPECT_EQ(GeoCausalPanel::create({row("a", "t", 1, false, kNaN, 2.0)}, {}).rows().size(), 1u);
}

// Units and periods sort by bytes: "2024-01-09" precedes "2024-1-10" because '0' < '1'. Unit b
// counts as flagged because one of its rows is treated. b's first coordinates (5, 6) win over its
// later (7, 8), and a, which has none, gives no value.
TEST(GeoCausalPanel, DerivedSetsFollowByteOrderAndFirstCoordinatesWin) {
    const GeoCausalPanel p =
        GeoCausalPanel::create({row("b", "2024-1-10", 1), row("a", "2024-01-09", 2, true),
                                row("b", "2024-01-09", 3, false, 5.0, 6.0),
                                row("b", "2024-1-10", 4, true, 7.0, 8.0), row("c", "x", 0)},
                               {});
    EXPECT_EQ(p.units(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(p.periods(), (std::vector<std::string>{"2024-01-09", "2024-1-10", "x"}));
    EXPECT_EQ(p.flag_treated_units(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(p.coordinates(0).has_value());
    EXPECT_EQ(p.coordinates(1), std::make_pair(5.0, 6.0));
    // An intervention time equal to a period puts it in the post-period; a prefix orders first.
    EXPECT_EQ(p.pre_period_count("2024-1-10"), 1u);
    EXPECT_EQ(p.pre_period_count("2024-1-1"), 1u);
    EXPECT_EQ(p.pre_period_count("2024"), 0u);
}

// Unit weights are the inverse of each control's pre-period gap from the treated mean plus 1e-6,
// then normalised: B's gap is 0 and C's is 2, so B ≈ 0.9999995 and C ≈ 5e-7. The synthetic pre
// mean is ≈ 10.000001 and its post mean ≈ 11.0000005, so the effect is 5 − 0.9999995 = 4.0000005.
TEST(SyntheticDid, WorkedExampleWeightsAndEffect) {
    const SyntheticDidSummary s = synthetic_did_summary(worked_panel(), "t2", std::nullopt, {}, kCpu);
    const double wb = 1.0 / 1e-6, wc = 1.0 / (2.0 + 1e-6), total = wb + wc;
    EXPECT_EQ(s.pre_treated_mean, 10.0);
    EXPECT_EQ(s.treated_post_mean, 15.0);
    EXPECT_DOUBLE_EQ(s.unit_weights.at("B"), wb / total);
    EXPECT_DOUBLE_EQ(s.unit_weights.at("C"), wc / total);
    EXPECT_NEAR(s.unit_weights.at("B"), 0.9999995, 1e-9);
    // Time weights cover only the pre-periods; the single one, t1, takes the whole weight.
    EXPECT_EQ(s.time_weights, (std::map<std::string, double>{{"t1", 1.0}}));
    const double pre = (10 * (wb / total) + 12 * (wc / total)) / (wb / total + wc / total);
    const double post = (11 * (wb / total) + 12 * (wc / total)) / (wb / total + wc / total);
    EXPECT_DOUBLE_EQ(s.pre_synthetic_mean, pre);
    EXPECT_DOUBLE_EQ(s.synthetic_post_mean, post);
    EXPECT_DOUBLE_EQ(s.effect, (15.0 - 10.0) - (post - pre));
    EXPECT_NEAR(s.effect, 4.0000005, 1e-9);
    // A summary alone runs no placebos, and without spatial weights there is no spillover warning.
    EXPECT_EQ(s.assumptions.size(), 4u);
    EXPECT_TRUE(s.placebo_estimates.empty());
    EXPECT_TRUE(s.warnings.empty());
}

TEST(SyntheticDid, ThreePrePeriodsShareTheTimeWeightEqually) {
    std::vector<GeoCausalRow> rows;
    for (const char* t : {"1", "2", "3", "4"}) {
        rows.push_back(row("a", t, 1, true));
        rows.push_back(row("b", t, 2));
    }
    const SyntheticDidSummary s =
        synthetic_did_summary(GeoCausalPanel::create(rows, {}), "4", std::nullopt, {}, kCpu);
    // The sum starts from -0.0 and adds the thirds in order, so the expected value matches the
    // library's normalisation bit for bit under EXPECT_EQ.
    const double third = 1.0 / 3.0, sum = -0.0 + third + third + third;
    for (const auto& [t, w] : s.time_weights)
        EXPECT_EQ(w, third / sum) << t;
    EXPECT_EQ(s.time_weights.size(), 3u);
}

// std::nullopt takes the treated set from the panel's flags, while an explicit empty list does not
// fall back to it. "t0" sorts before every period, leaving no pre-period, and "t9" sorts after
// every period, leaving no post-period. The last panel lacks the observation of b at "1".
TEST(SyntheticDid, FailuresCarryTheirMessages) {
    const GeoCausalPanel p = worked_panel();
    struct Case {
        GeoCausalPanel panel;
        std::string time;
        std::optional<std::vector<std::string>> treated;
        const char* message;
    };
    const Case cases[] = {
        {p, "", std::nullopt, "intervention_time must be provided"},
        {p, "t2", std::vector<std::string>{}, "at least one treated unit is required"},
        {GeoCausalPanel::create({row("a", "1", 1)}, {}), "2", std::nullopt,
         "at least one treated unit is required"},
        {p, "t2", std::vector<std::string>{"A", "B", "C"}, "at least one control unit is required"},
        {p, "t0", std::nullopt, "synthetic DID requires non-empty pre and post periods"},
        {p, "t9", std::nullopt, "synthetic DID requires non-empty pre and post periods"},
        {GeoCausalPanel::create({row("a", "1", 1, true), row("a", "2", 1, true), row("b", "2", 1)}, {}), "2",
         std::nullopt, "panel is missing required unit/time observations"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(causal_error([&] { synthetic_did_summary(c.panel, c.time, c.treated, {}, kCpu); }),
                  c.message);
}

// Caller warnings are sorted and deduplicated and merged with the spillover warning. That warning
// is raised here by the weight from control B to treated A.
TEST(SyntheticDid, WarningsAreSortedWithoutRepeats) {
    const SyntheticDidSummary s = synthetic_did_summary(worked_panel({{"B", "A", 1.0}}), "t2", std::nullopt,
                                                        {"zeta", "alpha", "zeta"}, kCpu);
    EXPECT_EQ(s.warnings, (std::vector<std::string>{"alpha",
                                                    "treated and control units are adjacent under spatial "
                                                    "weights; spillover may bias causal estimates",
                                                    "zeta"}));
}

// The constructor takes the intervention time, seed and optional backend name; the backend is
// resolved at construction, so an unknown name throws there.
TEST(SyntheticDid, EstimatorKeepsItsStateOnFailureAndNeedsAFit) {
    SyntheticDIDEstimator estimator("t2", 0, std::nullopt);
    EXPECT_EQ(estimator.backend().selected, "cpu");
    EXPECT_EQ(causal_error([&] { estimator.summary_json(); }), "SyntheticDIDEstimator must be fit first");
    EXPECT_EQ(causal_error([&] { estimator.placebo_estimates(1); }),
              "SyntheticDIDEstimator must be fit first");
    estimator.fit(worked_panel());
    const double effect = estimator.summary()->effect;
    // The one-unit panel has no treated unit, so the refit throws, and the earlier summary
    // survives unchanged.
    EXPECT_NE(causal_error([&] { estimator.fit(GeoCausalPanel::create({row("x", "t1", 1)}, {})); }),
              "(no error)");
    EXPECT_EQ(estimator.summary()->effect, effect);
    EXPECT_EQ(causal_error([&] { SyntheticDIDEstimator("t2", 0, std::string_view("no-such")); }).empty(),
              false);
}

// placebo_units returns the requested number of ids for a given seed. Asking for more ids than the
// pool holds yields the whole pool of 3.
TEST(Placebos, KeyAndDrawAreBitExact) {
    // Worked out by hand in Python: the byte loop, then the SplitMix64 finaliser.
    EXPECT_EQ(placebo_key("abc", 0), 10417891720235581833ULL);
    const std::vector<std::string> pool{"north", "south", "west"};
    const char* expected[] = {"north", "north", "west", "north", "south"};
    for (std::uint64_t seed = 0; seed < 5; ++seed)
        EXPECT_EQ(placebo_units(pool, 1, seed), std::vector<std::string>{expected[seed]}) << seed;
    EXPECT_EQ(placebo_units(pool, 9, 0).size(), 3u);
}

// Over 1000 seeds each id should be drawn about 1000/6 ≈ 167 times in the six-id pool and about 83
// times in the twelve-id pool; the bounds allow for sampling noise.
TEST(Placebos, IdsDifferingOnlyInTheirLastCharacterAreDrawnEvenly) {
    // The byte loop alone kept such ids in byte order under every seed, so one id was always drawn first.
    struct Case {
        std::vector<std::string> pool;
        int at_least, at_most;
    };
    std::vector<std::string> regions;
    for (int r = 0; r < 12; ++r)
        regions.push_back(std::string("region_") + (r < 10 ? "0" : "") + std::to_string(r));
    const Case cases[] = {{{"u0", "u1", "u2", "u3", "u4", "u5"}, 100, 240}, {regions, 40, 140}};
    for (const Case& c : cases) {
        std::map<std::string, int> counts;
        for (std::uint64_t seed = 0; seed < 1000; ++seed)
            ++counts[placebo_units(c.pool, 1, seed).at(0)];
        for (const std::string& unit : c.pool) {
            EXPECT_GE(counts[unit], c.at_least) << unit;
            EXPECT_LE(counts[unit], c.at_most) << unit;
        }
    }
}

// One treated unit, and five controls with distinct levels so each draw gives its own estimate.
GeoCausalPanel placebo_panel() {
    std::vector<GeoCausalRow> rows;
    const char* units[] = {"t", "c1", "c2", "c3", "c4", "c5"};
    for (int u = 0; u < 6; ++u)
        for (int p = 0; p < 3; ++p)
            rows.push_back(row(units[u], std::to_string(p), u * 1.5 + p * (u + 1) * 0.25, u == 0));
    return GeoCausalPanel::create(rows, {});
}

TEST(Placebos, EstimatesFollowTheDrawAndMatchSequentialRuns) {
    const GeoCausalPanel panel = placebo_panel();
    const std::vector<std::string> pool{"c1", "c2", "c3", "c4", "c5"};
    // The seed is three below the maximum, so the unsigned seed + k overflows during the twelve
    // runs.
    const std::uint64_t seed = std::numeric_limits<std::uint64_t>::max() - 3;
    SyntheticDIDEstimator estimator("2", seed, std::nullopt);
    estimator.fit(panel);
    // Run k draws as many controls as there are treated units, using seed + k, and re-estimates
    // the effect with those controls treated in their place.
    const std::vector<double> estimates = estimator.placebo_estimates(12);
    ASSERT_EQ(estimates.size(), 12u);
    for (std::size_t k = 0; k < 12; ++k) {
        // Run seeds wrap: run 4 uses seed 0.
        const std::vector<std::string> drawn = placebo_units(pool, 1, seed + k);
        const double expected = synthetic_did_summary(panel, "2", drawn, {}, kCpu).effect;
        EXPECT_EQ(estimates[k], expected) << k;
    }
    // The estimator also stores the latest placebo estimates in its summary.
    EXPECT_EQ(estimator.summary()->placebo_estimates, estimates);
    const auto run = [&](std::size_t k) { return placebo_run(panel, "2", pool, 1, seed + k, kCpu); };
    // The parallel and sequential series must give identical vectors, in run order.
    EXPECT_EQ(run_placebo_series(12, true, run), run_placebo_series(12, false, run));
    EXPECT_TRUE(estimator.placebo_estimates(0).empty());
}

// The thread count of the arena must not change any estimate. At least three distinct values show
// that the draws really vary with the run seed.
TEST(Placebos, OneAndEightThreadsGiveTheSameSpreadOfEstimates) {
    SyntheticDIDEstimator estimator("2", 7, std::nullopt);
    estimator.fit(placebo_panel());
    std::vector<double> one, eight;
    tbb::task_arena(1).execute([&] { one = estimator.placebo_estimates(20); });
    tbb::task_arena(8).execute([&] { eight = estimator.placebo_estimates(20); });
    ASSERT_EQ(one.size(), 20u);
    EXPECT_EQ(one, eight);
    EXPECT_GE(std::set<double>(one.begin(), one.end()).size(), 3u);
}

// With one treated unit and one control, the controls do not outnumber the treated units, and the
// check runs before the run count is looked at.
TEST(Placebos, RefuseTooFewControlsEvenForZeroRuns) {
    const GeoCausalPanel two = GeoCausalPanel::create(
        {row("a", "1", 1, true), row("a", "2", 2, true), row("b", "1", 1), row("b", "2", 1)}, {});
    SyntheticDIDEstimator estimator("2", 0, std::nullopt);
    estimator.fit(two);
    EXPECT_EQ(causal_error([&] { estimator.placebo_estimates(0); }),
              "placebo tests require treated units and more control units than treated units");
}

// The sequential series runs k = 0, 1, 2 and stops at the throw, so three runs started. The
// parallel series fails at k = 3, 10, … and rethrows that message.
TEST(Placebos, SeriesStopsAtTheFirstFailure) {
    int started = 0;
    const auto run = [&](std::size_t k) -> double {
        ++started;
        if (k == 2) raise_invalid_input("run failed");
        return 1.0;
    };
    EXPECT_EQ(causal_error([&] { run_placebo_series(5, false, run); }), "run failed");
    EXPECT_EQ(started, 3);
    EXPECT_EQ(causal_error([&] {
                  run_placebo_series(64, true, [](std::size_t k) -> double {
                      if (k % 7 == 3) raise_invalid_input("parallel failure");
                      return 0.0;
                  });
              }),
              "parallel failure");
}

// Candidates are ranked by the gap between their pre-period mean and the overall pre mean, and
// ties are broken by the unit's total link weight. The arguments after the time are the seed,
// candidate count and placebo count.
TEST(Design, RankingCandidatesAndPlacebos) {
    // Pre-period means: a 1, b 3, c 5, d 3 (overall 3); b and d tie on the gap, d has less link weight.
    std::vector<GeoCausalRow> rows;
    const std::pair<const char*, double> levels[] = {{"a", 1}, {"b", 3}, {"c", 5}, {"d", 3}, {"e", 3}};
    for (const auto& [u, level] : levels) {
        rows.push_back(row(u, "1", level));
        rows.push_back(row(u, "2", level + 1));
    }
    // b's self-link counts once (2), e has 0.5 from c -> e: d (0) < e (0.5) < b (2).
    const GeoCausalPanel panel = GeoCausalPanel::create(rows, {{"b", "b", 2.0}, {"c", "e", 0.5}});
    const GeoDesignSummary s = design_summary(panel, "2", 0, 2, 4, std::nullopt);
    EXPECT_EQ(s.candidate_test_geos, (std::vector<std::string>{"d", "e"}));
    // The design matches a synthetic DID with the candidates treated. The expected warning comes
    // from the link from control c to candidate e.
    const SyntheticDidSummary design = synthetic_did_summary(
        panel, "2", std::vector<std::string>{"d", "e"},
        {"treated and control units are adjacent under spatial weights; spillover may bias causal estimates"},
        kCpu);
    // The balance score is the absolute gap between the treated and synthetic pre-period means.
    EXPECT_EQ(s.balance_score, std::abs(design.pre_treated_mean - design.pre_synthetic_mean));
    EXPECT_EQ(s.warnings, design.warnings);
    EXPECT_EQ(s.warnings.size(), 1u);
    // Three units in the pool, two candidates: four placebos run.
    const std::vector<std::string> pool{"a", "b", "c"};
    ASSERT_EQ(s.placebo_estimates.size(), 4u);
    double sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(s.placebo_estimates[k], placebo_run(panel, "2", pool, 2, k, kCpu));
        sum += s.placebo_estimates[k];
    }
    // The spread divides by 4, not 3, which makes it a population standard deviation.
    double squares = 0.0;
    for (double p : s.placebo_estimates)
        squares += (p - sum / 4) * (p - sum / 4);
    // Lift = 1.96 × standard deviation / |treated pre mean|, and the treated pre mean here is (3 +
    // 3) / 2 = 3.
    EXPECT_DOUBLE_EQ(s.estimated_detectable_lift,
                     1.96 * std::sqrt(squares / 4) / std::abs(design.pre_treated_mean));
    EXPECT_EQ(s.metadata.at("accelerated_operation"), "affine");
    EXPECT_EQ(s.metadata.at("backend_selected"), "cpu");
}

// The candidate count is checked before the intervention time. An empty time sorts before every
// period, so there are no pre-period rows. Four candidates out of four units leave no controls.
TEST(Design, FailuresAndEmptyPlacebos) {
    const GeoCausalPanel p =
        GeoCausalPanel::create({row("a", "1", 1), row("a", "2", 1), row("b", "1", 2), row("b", "2", 2),
                                row("c", "1", 3), row("c", "2", 3), row("d", "1", 4), row("d", "2", 5)},
                               {});
    EXPECT_EQ(causal_error([&] { design_summary(p, "", 0, 0, 1, std::nullopt); }),
              "candidate_count must be positive");
    EXPECT_EQ(causal_error([&] { design_summary(p, "", 0, 1, 1, std::nullopt); }),
              "design requires pre-period rows before intervention_time");
    EXPECT_EQ(causal_error([&] { design_summary(p, "2", 0, 4, 1, std::nullopt); }),
              "at least one control unit is required");
    // Two candidates leave a pool of two, which does not outnumber them, so the placebos come back
    // empty and the lift is 0 instead of an error.
    const GeoDesignSummary s = design_summary(p, "2", 0, 2, 5, std::nullopt);
    EXPECT_TRUE(s.placebo_estimates.empty());
    EXPECT_EQ(s.estimated_detectable_lift, 0.0);
}

TEST(Spillover, DistancesExposuresAndPairs) {
    const GeoCausalPanel p =
        GeoCausalPanel::create({row("a", "1", 1, true, 0.0, 0.0), row("b", "1", 1, true),
                                row("c", "1", 1, false, 0.0, 180.0), row("d", "1", 1)},
                               {{"c", "a", 0.25}, {"a", "b", 1.0}, {"c", "d", 2.0}, {"d", "c", 0.0}});
    const SpilloverDiagnostics d = spillover_diagnostics(p, p.flag_treated_units(), std::string_view("cpu"));
    ASSERT_EQ(d.adjacent_treated_control_pairs.size(), 1u);
    EXPECT_EQ(d.adjacent_treated_control_pairs[0].from_unit, "c");
    EXPECT_EQ(d.treated_weight_exposure, 1.25);
    EXPECT_EQ(d.control_weight_exposure, 2.0);
    // Only a at (0, 0) and c at (0, 180) have coordinates. Their distance is half a great circle:
    // 12742.0176 km × asin(1) ≈ 20015.1 km, which is both the minimum and the mean.
    EXPECT_NEAR(*d.min_treated_control_distance, 12742.0176 * std::asin(1.0), 1e-3);
    EXPECT_NEAR(*d.mean_treated_control_distance, 20015.1, 0.05);
    EXPECT_EQ(d.warnings.size(), 1u);
}

// With no weights the exposure sums stay at their -0.0 start. The JSON writer keeps that sign and
// writes null for an absent distance.
TEST(Spillover, NoWeightsLeavesNegativeZeroAndNoCoordinatesNoDistance) {
    const GeoCausalPanel p = worked_panel();
    const SpilloverDiagnostics d = spillover_diagnostics(p, {"A"}, std::nullopt);
    EXPECT_TRUE(std::signbit(d.treated_weight_exposure));
    EXPECT_TRUE(std::signbit(d.control_weight_exposure));
    EXPECT_FALSE(d.min_treated_control_distance.has_value());
    const std::string text = spillover_diagnostics_json(d);
    EXPECT_NE(text.find("\"treated_weight_exposure\": -0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"min_treated_control_distance\": null"), std::string::npos) << text;
}

// a's first coordinates have a NaN latitude and win. Both the summary and the design reach the
// distance kernel, and its message is passed on unchanged.
TEST(Spillover, NonFiniteCoordinatesEndTheSummaryAndDesignWithAnError) {
    const GeoCausalPanel p = GeoCausalPanel::create(
        {row("a", "1", 1, true, kNaN, 0.0), row("a", "2", 1, true), row("b", "1", 1, false, 1.0, 1.0),
         row("b", "2", 2), row("c", "1", 1), row("c", "2", 2)},
        {});
    const std::string kernel = "pairwise-distance inputs must be finite rectangular matrices with matching "
                               "nonzero widths";
    EXPECT_EQ(causal_error([&] { synthetic_did_summary(p, "2", std::nullopt, {}, kCpu); }), kernel);
    EXPECT_EQ(causal_error([&] { design_summary(p, "2", 0, 1, 0, std::nullopt); }), kernel);
}

// Coefficients come back as intercept then slope, and y = 2x gives about 0 and 2. The near
// comparisons leave room for the ridge penalty.
TEST(Ridge, FitsSolvesAndScores) {
    const std::vector<std::vector<double>> x{{1}, {2}, {3}};
    const std::vector<double> y{2, 4, 6};
    const std::vector<double> c = ridge_fit(x, y, {0, 1, 2}, kCpu);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_NEAR(c[0], 0.0, 1e-5);
    EXPECT_NEAR(c[1], 2.0, 1e-5);
    // This system needs its rows swapped before elimination, giving x = 3 and y = 2.
    EXPECT_EQ(solve_normal_equations({{0, 1}, {1, 0}}, {2, 3}), (std::vector<double>{3, 2}));
    // A zero column is skipped and keeps what elimination left.
    EXPECT_EQ(solve_normal_equations({{2, 0}, {0, 0}}, {4, 7}), (std::vector<double>{2, 7}));
    EXPECT_EQ(indexed_mse(x, y, {0, 1, 2}, {0.0, 2.0}, kCpu), 0.0);
    // Rows 2 and 0 with intercept 1 and slope 2 predict 7 and 3 against 6 and 2, giving squared
    // errors 1 and 1 and a mean of 1.
    EXPECT_EQ(indexed_mse(x, y, {2, 0}, {1.0, 2.0}, kCpu), 1.0);
    // A constant column duplicates the intercept; the ridge keeps the solve finite.
    const std::vector<double> d = ridge_fit({{1, 1}, {1, 2}, {1, 3}}, y, {0, 1, 2}, kCpu);
    for (double v : d)
        EXPECT_TRUE(std::isfinite(v));
}

// The held-out region is "b": regions "a","a" leave no held-out rows, and "b","b" leave no
// training rows.
TEST(Representation, ValidationMessages) {
    using Rows = std::vector<std::vector<double>>;
    struct Case {
        Rows x;
        std::vector<double> y;
        std::vector<std::string> regions;
        const char* message;
    };
    const Case cases[] = {
        {{}, {}, {}, "features must be a non-empty matrix"},
        {{{}}, {1}, {"a"}, "features must be a non-empty matrix"},
        {{{1}, {2}}, {1}, {"a", "b"}, "features, outcomes, and regions must have matching row counts"},
        {{{1}, {2, 3}}, {1, 2}, {"a", "b"}, "feature rows must be finite with fixed width"},
        {{{1}, {kInf}}, {1, 2}, {"a", "b"}, "feature rows must be finite with fixed width"},
        {{{1}, {2}}, {1, kNaN}, {"a", "b"}, "outcomes must be finite"},
        {{{1}, {2}}, {1, 2}, {"a", "a"}, "heldout_region must have both held-out and training rows"},
        {{{1}, {2}}, {1, 2}, {"b", "b"}, "heldout_region must have both held-out and training rows"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            causal_error([&] { representation_report(c.x, c.y, c.regions, "b", std::string_view("cpu")); }),
            c.message);
}

// Each row is shifted by its region's centroid and then by the global mean g, e.g. (1, 4) − (2, 4)
// + g = (2, 8/3). g's second entry is summed from -0.0 in row order, so it matches the library's
// value exactly.
TEST(Representation, TransformedRowsAndLossTerms) {
    const std::vector<std::vector<double>> x{{1, 4}, {3, 4}, {5, 0}};
    const RepresentationReport r =
        representation_report(x, {1, 2, 3}, {"A", "A", "B"}, "B", std::string_view("cpu"));
    // g = (3, 8/3); centroids A (2, 4), B (5, 0).
    const double g1 = -0.0 + 4.0 / 3 + 4.0 / 3 + 0.0 / 3;
    const std::vector<std::vector<double>> t{{-1 + 3.0, 0 + g1}, {1 + 3.0, 0 + g1}, {0 + 3.0, 0 + g1}};
    EXPECT_EQ(r.transformed_features, t);
    EXPECT_EQ(r.losses.size(), 5u);
    // Five loss terms are reported; the balance penalty equals the adversarial loss, and the
    // invariant-risk penalty equals |improvement|.
    EXPECT_EQ(r.losses.at("treatment_balance_penalty"), r.losses.at("domain_adversarial_loss"));
    EXPECT_EQ(r.losses.at("invariant_risk_penalty"), std::abs(r.improvement));
    EXPECT_DOUBLE_EQ(r.losses.at("representation_smoothness_penalty"), (2.0 + 1.0) / 2);
    EXPECT_EQ(r.metadata.size(), 8u);
    EXPECT_EQ(r.warnings.size(), 1u);
    // The JSON starts with the transformed rows, whose first value is 3 − 1 = 2.0.
    EXPECT_EQ(representation_report_json(r).rfind("{\"transformed_features\":[[2.0,", 0), 0u);
}

} // namespace
} // namespace zandrel::causal
