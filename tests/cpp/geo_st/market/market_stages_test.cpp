/*
 * Checks the later market-fit stages: joint head training, expert shift calibration and interval
 * calibration with its holdout refits. Most tests turn a Panel into a frame and run fit_market
 * with market_fit_stages. Others build a MarketFitWork and run the earlier stages through
 * up_to_heads, so they can overwrite fitted fields before calling train_market_joint_heads
 * directly. The interval tests cover the holdout plan, the ranked-error multiplier and prefix
 * frames, and show that a failing refit fails the whole fit. The last test swaps in counting hooks
 * and a global interrupt check, and clears that global afterwards.
 */
#include "base/interrupt.h"
#include "geo_st/market/market_fit.h"
#include "geo_st/market/market_forecast.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "../support.h"
#include "market_panel.h"

namespace zandrel::st {
namespace {

using testing::error_text;

// A panel of `lanes` lanes over `steps` steps with a smooth, lane-specific wiggle and no missing value.
Panel wavy_panel(std::size_t lanes, std::size_t steps) {
    // Lanes are named l0, l1 and so on; timestamps equal step indices 0..steps-1.
    std::vector<std::string> ids;
    for (std::size_t l = 0; l < lanes; ++l)
        ids.push_back("l" + std::to_string(l));
    Panel panel(ids, {}, {});
    for (std::size_t t = 0; t < steps; ++t) {
        std::vector<double> row;
        std::vector<double> secondary;
        for (std::size_t l = 0; l < lanes; ++l) {
            // x mixes step and lane so each lane gets its own phase and rate: lane 1 at step 2
            // gives x = 2·3 + 3 = 9. Log primary stays within 0.25 of 1 + 0.1·lane, and secondary
            // stays between 2 and 4.
            const double x = static_cast<double>(t * (l + 2) + 3 * l);
            row.push_back(1.0 + 0.1 * static_cast<double>(l) + 0.2 * std::sin(0.9 * x) +
                          0.05 * std::cos(2.3 * x));
            secondary.push_back(3.0 + std::sin(0.4 * x));
        }
        panel.stamps.push_back(static_cast<std::int64_t>(t));
        panel.log_primary.push_back(row);
        panel.secondary.push_back(secondary);
    }
    return panel;
}

// The stages before the joint heads, then the given inputs of the head stage.
MarketFitWork& up_to_heads(MarketFitWork& w) {
    // Runs each stage before the head stage in turn, so a test can change fields on w.model and
    // then call train_market_joint_heads itself.
    build_market_matrices(w);
    fit_market_levels(w);
    build_market_residuals(w);
    fit_market_scales(w);
    fit_market_secondary_scales(w);
    fit_market_profiles(w);
    discover_first_market_relationships(w);
    fit_market_embeddings(w);
    discover_market_relationships(w);
    return w;
}

// Each head vector has 6 base features, plus the 2 calendar columns added here, plus the embedding
// width d, which is 0 when neural_epochs is 0. Three quantile vectors are expected under the
// default levels.
TEST(MarketJointHeads, HaveOneWeightPerFeatureAndOneVectorPerLevel) {
    Panel panel = wavy_panel(3, 12);
    for (std::size_t t = 0; t < 12; ++t)
        panel.calendar.push_back({static_cast<double>(t % 2), static_cast<double>(t % 3)});
    const MarketPanelFrame frame = panel.build();
    for (std::uint64_t epochs : {0u, 2u}) {
        MarketStructureConfig config = plain_config();
        config.neural_epochs = epochs;
        config.head_epochs = 2;
        MarketStructureForecaster model = MarketStructureForecaster::make(config);
        fit_market(model, frame, market_fit_stages());
        ASSERT_TRUE(model.joint_heads.has_value());
        // d is the width of the first lane's embedding, or 0 when there are none.
        const std::size_t d = model.neural_embeddings.empty() ? 0 : model.neural_embeddings[0].size();
        EXPECT_EQ(d == 0, epochs == 0);
        const JointMarketHeads& h = *model.joint_heads;
        EXPECT_EQ(h.primary_huber.size(), 6 + 2 + d);
        EXPECT_EQ(h.secondary_huber.size(), 6 + 2 + d);
        ASSERT_EQ(h.primary_quantiles.size(), 3u);
        ASSERT_EQ(h.secondary_quantiles.size(), 3u);
        for (const auto& q : h.primary_quantiles)
            EXPECT_EQ(q.size(), 6 + 2 + d);
    }
}

// Two steps of one lane give a single one-step target. One epoch moves each weight from 0 by
// -0.02·(g·x + 1e-5), so a zero gradient leaves -2e-7.
TEST(MarketJointHeads, AZeroTargetMovesOnlyByTheWeightDecay) {
    // One lane at log level 0 and secondary 0: every structural prediction and every target is exactly 0.
    Panel panel({"a"}, {0, 1}, {{0.0}, {0.0}});
    const MarketPanelFrame frame = panel.build();
    MarketStructureConfig config = plain_config();
    config.head_epochs = 1;
    config.quantile_levels = {0.5};
    MarketStructureForecaster model = MarketStructureForecaster::make(config);
    fit_market(model, frame, market_fit_stages());
    const JointMarketHeads& h = *model.joint_heads;
    const double decay = -0.02 * 1e-5;
    EXPECT_EQ(h.primary_huber, std::vector<double>(6, decay));
    EXPECT_EQ(h.secondary_huber, std::vector<double>(6, decay));
    // Pinball at 0.5 with the prediction at the target: g = -0.5 on the constant feature only.
    std::vector<double> quantile(6, decay);
    // With g = -0.5 on the constant feature 1.0, the first weight is 0.01 - 2e-7, about 0.0099998.
    quantile[0] = 0.0 - 0.02 * (-0.5 * 1.0 + 1e-5);
    EXPECT_EQ(h.primary_quantiles[0], quantile);
    EXPECT_EQ(h.secondary_quantiles[0], quantile);
}

// Zeroing the means and weekly terms makes the structural prediction 0 against a target of 5. With
// delta 1 the first weight is 0.02·(1 - 1e-5); with delta 10 it is 0.02·(5 - 1e-5).
TEST(MarketJointHeads, TheHuberGradientIsClampedAtDelta) {
    // Step 1's primary target is 5 once the structural terms are zeroed: the gradient is -min(5, delta).
    Panel panel({"a"}, {0, 1}, {{0.0}, {5.0}});
    const MarketPanelFrame frame = panel.build();
    for (double delta : {1.0, 10.0}) {
        MarketStructureConfig config = plain_config();
        config.head_epochs = 1;
        config.huber_delta = delta;
        MarketFitWork w(frame, MarketFitHooks{}, config);
        up_to_heads(w);
        // These overwrite what up_to_heads fitted; weekly_primary holds one row per weekday for
        // the single lane.
        w.model.primary_means = {0.0};
        w.model.weekly_primary.assign(7, {0.0});
        train_market_joint_heads(w);
        const double g = -std::min(5.0, delta);
        const double lr = 0.02;
        const std::vector<double>& weights = w.model.joint_heads->primary_huber;
        EXPECT_DOUBLE_EQ(weights[0], -lr * (g * 1.0 + 1e-5)) << delta;
        // The lagged deviation is log primary 0 minus mean 0.
        EXPECT_DOUBLE_EQ(weights[1], -lr * 1e-5) << delta;
    }
}

// Lane a is seen at steps 0 and 2, lane b only at 1, so no lane has a value at both t and t+1. The
// fit throws, and the model's JSON is unchanged.
TEST(MarketJointHeads, NoConsecutiveObservedPairFailsAndChangesNothing) {
    const MarketPanelFrame frame =
        Panel({"a", "b"}, {0, 1, 2}, {{1.0, kNaN}, {kNaN, 1.5}, {1.2, kNaN}}).build();
    MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
    const std::string before = market_structure_to_json(model);
    EXPECT_EQ(error_text([&] { fit_market(model, frame, market_fit_stages()); }),
              kPrefix + "market joint heads require at least one observed one-step training target");
    EXPECT_EQ(market_structure_to_json(model), before);
}

// A lane with a mix feature, fitted, with labels added afterwards so that the triples can be worked out from
// the fitted fields.
struct LabelledFit {
    MarketPanelFrame frame;
    MarketStructureForecaster model;
};

// Every label in these tests carries version "v1".
ExpertEventLabel label(std::string lane, std::int64_t stamp, MarketShift shift) {
    return ExpertEventLabel{std::move(lane), stamp, shift, "v1"};
}

// A single lane gives a mix feature sin(t) at each step. Each kind's centroid is the mean of its
// labels' triples: market and no_shift have two usable labels each, while local_or_mix loses step
// 5 to the NaN.
TEST(MarketShiftCalibration, CentroidsOfTheLabelledComponents) {
    Panel panel = wavy_panel(1, 14);
    panel.log_primary[5][0] = kNaN;
    panel.mix = std::vector<MarketPanelFrame::Rows>();
    for (std::size_t t = 0; t < 14; ++t)
        panel.mix->push_back({{std::sin(static_cast<double>(t))}});
    panel.labels = {label("l0", 2, MarketShift::Market),     label("l0", 3, MarketShift::Market),
                    label("l0", 4, MarketShift::NoShift),    label("l0", 9, MarketShift::NoShift),
                    label("l0", 5, MarketShift::LocalOrMix), label("l0", 6, MarketShift::LocalOrMix)};
    const MarketPanelFrame frame = panel.build();
    MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
    fit_market(model, frame, market_fit_stages());
    ASSERT_TRUE(model.expert_shift_calibration.has_value());
    const ExpertShiftCalibration& c = *model.expert_shift_calibration;
    // One lane has no relationship, so the market component is 0; local and mix from the fitted fields.
    auto triple = [&](std::size_t t) {
        const double s = model.primary_scales[0];
        // Timestamps equal step indices, so t % 7 picks the weekday row.
        const double expected = model.primary_means[0] + model.weekly_primary[t % 7][0];
        return std::array<double, 3>{0.0, std::fabs(std::log(frame.primary[t][0]) - expected) / s,
                                     std::fabs(model.mix_coefficients[0] * (*frame.mix)[t][0][0]) / s};
    };
    ASSERT_TRUE(c.market && c.no_shift);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR((*c.market)[k], (triple(2)[k] + triple(3)[k]) / 2, 1e-12) << k;
        EXPECT_NEAR((*c.no_shift)[k], (triple(4)[k] + triple(9)[k]) / 2, 1e-12) << k;
    }
    // A nonzero third entry shows that the fitted mix coefficient and the mix feature both
    // contribute.
    EXPECT_NE((*c.market)[2], 0.0);
    // The label on the missing step 5 is passed over, leaving local_or_mix a single label.
    EXPECT_FALSE(c.local_or_mix.has_value());
}

// The cases are no labels, three labels of one kind, and two market labels with a single no_shift
// one; none gives a calibration. In the passing test two kinds had two usable labels each.
TEST(MarketShiftCalibration, NeedsTwoKindsWithTwoLabelsEach) {
    const std::vector<std::vector<ExpertEventLabel>> absent = {
        {},
        {label("l0", 1, MarketShift::Market), label("l0", 2, MarketShift::Market),
         label("l1", 3, MarketShift::Market)},
        {label("l0", 1, MarketShift::Market), label("l0", 2, MarketShift::Market),
         label("l1", 3, MarketShift::NoShift)},
    };
    for (const auto& labels : absent) {
        Panel panel = wavy_panel(2, 8);
        panel.labels = labels;
        const MarketPanelFrame frame = panel.build();
        MarketStructureForecaster model = MarketStructureForecaster::make(plain_config());
        fit_market(model, frame, market_fit_stages());
        EXPECT_FALSE(model.expert_shift_calibration.has_value()) << labels.size();
        // The labels stay on the model even when no calibration is built.
        EXPECT_EQ(model.expert_labels.size(), labels.size());
    }
}

TEST(MarketIntervalCalibration, HoldoutWindowsAndOrigins) {
    struct Case {
        std::size_t steps;
        std::uint64_t horizon;
        std::size_t window;
        std::vector<std::size_t> origins;
    };
    // In each case the window never exceeds the horizon, origins are one window apart, and the
    // last origin plus the window equals the step count. For example, 100 steps with horizon 10
    // give window 10 and origins 70, 80, 90; 3 steps with horizon 1 give none.
    const Case cases[] = {
        {8, 5, 2, {4, 6}},    {4, 1, 1, {2, 3}},           {4, 3, 1, {2, 3}},    {3, 1, 1, {}},
        {5, 2, 1, {2, 3, 4}}, {100, 10, 10, {70, 80, 90}}, {9, 2, 2, {3, 5, 7}}, {10, 4, 2, {4, 6, 8}},
    };
    for (const Case& c : cases) {
        const MarketHoldoutPlan plan = market_holdout_plan(c.steps, c.horizon);
        EXPECT_EQ(plan.window, c.window) << c.steps << " " << c.horizon;
        EXPECT_EQ(plan.origins, c.origins) << c.steps << " " << c.horizon;
    }
}

// Errors run 5.0 down to 0.25, so the 19th smallest is 19 × 0.25 = 4.75.
TEST(MarketIntervalCalibration, MultiplierIsTheRankedErrorAtLeastOne) {
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i)
        twenty.push_back(0.25 * i); // 5.0 down to 0.25
    // n = 20: ⌈0.9 · 21⌉ = 19, the 19th smallest.
    EXPECT_EQ(market_interval_multiplier(twenty), 4.75);
    // NaN sorts above +inf, so it only matters at the very top.
    std::vector<double> with_nan = twenty;
    with_nan[0] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(market_interval_multiplier(with_nan), 4.75);
    // n = 10: ⌈9.9⌉ = 10, capped at the largest.
    EXPECT_EQ(market_interval_multiplier({9, 1, 2, 3, 4, 5, 6, 7, 8, 1.5}), 9.0);
    EXPECT_EQ(market_interval_multiplier({9, 9, 9, 9, 9, 9, 9}), 1.0);        // fewer than 8
    EXPECT_EQ(market_interval_multiplier(std::vector<double>(30, 0.5)), 1.0); // never shrinks
    // Nine zeros, one of them negative: the 9th smallest is 0, which is raised to the floor of 1.
    EXPECT_EQ(market_interval_multiplier({0, 0, 0, 0, 0, 0, 0, -0.0, 0.0}), 1.0);
}

// A prefix of 6 steps with horizon 2 drops l2, which has no observation and no group, along with
// its prior and its step-1 label. It keeps l3, which is unobserved too but shares group g with the
// observed l0, and drops the step-6 label, which lies past the prefix.
TEST(MarketIntervalCalibration, PrefixFramesKeepWhatTheyCanFit) {
    Panel panel = wavy_panel(4, 12);
    for (std::size_t t = 0; t < 8; ++t) {
        panel.log_primary[t][2] = kNaN; // c: first seen at step 8, no group
        panel.log_primary[t][3] = kNaN; // d: first seen at step 8, pooled with a
    }
    panel.groups = {{"g"}, {}, {}, {"g"}};
    panel.priors = {{"v", "l0", "l2", true, 1.0}, {"v", "l0", "l1", true, 1.0}};
    panel.labels = {label("l2", 1, MarketShift::Market), label("l0", 5, MarketShift::Market),
                    label("l0", 6, MarketShift::Market)};
    panel.horizon = 4;
    const MarketPanelFrame frame = panel.build();
    const std::optional<MarketPanelFrame> p = market_prefix_frame(frame, 6, 2);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->lane_ids, (std::vector<std::string>{"l0", "l1", "l3"}));
    EXPECT_EQ(p->timestamps, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(p->horizon, 2u);
    ASSERT_EQ(p->primary.size(), 6u);
    EXPECT_EQ(p->primary[0].size(), 3u);
    // l1 keeps index 1 after l2 is dropped, so its values line up with the full frame.
    EXPECT_EQ(p->primary[1][1], frame.primary[1][1]);
    ASSERT_EQ(p->expert_priors.size(), 1u);
    EXPECT_EQ(p->expert_priors[0].target_lane_id, "l1");
    ASSERT_EQ(p->expert_labels.size(), 1u);
    EXPECT_EQ(p->expert_labels[0].timestamp, 5);
    EXPECT_EQ(p->hierarchy_groups, (std::vector<std::vector<std::string>>{{"g"}, {}, {"g"}}));
    // A prefix in which no lane can be fitted gives no frame.
    Panel empty({"a", "b"}, {0, 1, 2, 3}, {{kNaN, kNaN}, {kNaN, kNaN}, {1.0, 1.0}, {1.0, 1.0}});
    // Both lanes are unobserved in the two-step prefix and neither has a group.
    EXPECT_FALSE(market_prefix_frame(empty.build(), 2, 1).has_value());
}

// Calibration on, with three head epochs so the refits stay short.
MarketStructureConfig calibrating_config() {
    MarketStructureConfig config = plain_config();
    config.calibrate_intervals = true;
    config.head_epochs = 3;
    return config;
}

// Three steps give no holdout origin, so the multiplier stays 1. The same model is then refitted
// on 16 steps with horizon 4, where the step-15 labels lie past every prefix yet remain on the
// final model.
TEST(MarketIntervalCalibration, ShortPanelsKeepOneAndLabelsOnTheLastStampAreFine) {
    Panel shortest = wavy_panel(3, 3);
    MarketStructureForecaster model = MarketStructureForecaster::make(calibrating_config());
    fit_market(model, shortest.build(), market_fit_stages());
    EXPECT_EQ(model.interval_calibration_multiplier, 1.0);

    Panel panel = wavy_panel(3, 16);
    panel.horizon = 4;
    panel.labels = {label("l1", 15, MarketShift::Market), label("l0", 15, MarketShift::NoShift)};
    fit_market(model, panel.build(), market_fit_stages());
    EXPECT_GE(model.interval_calibration_multiplier, 1.0);
    EXPECT_EQ(model.expert_labels.size(), 2u);
}

TEST(MarketIntervalCalibration, ALaneSeenOnlyAtTheEndIsLeftOutOfTheRefits) {
    Panel without = wavy_panel(3, 16);
    for (std::size_t t = 0; t < 16; ++t)
        for (std::size_t l = 0; l < 3; ++l)
            without.log_primary[t][l] += 0.3 * std::sin(static_cast<double>(t * t + 5 * l));
    // The late lane is observed only from step 12, and the prefixes end at steps 8 and 12, so
    // neither refit sees it.
    without.horizon = 4; // w = 4, origins 8 and 12
    Panel with = without;
    with.lanes.push_back("late");
    for (std::size_t t = 0; t < 16; ++t) {
        with.log_primary[t].push_back(t < 12 ? kNaN : 2.0);
        with.secondary[t].push_back(1.0);
    }
    MarketStructureForecaster a = MarketStructureForecaster::make(calibrating_config());
    fit_market(a, without.build(), market_fit_stages());
    MarketStructureForecaster b = MarketStructureForecaster::make(calibrating_config());
    fit_market(b, with.build(), market_fit_stages());
    // Because a is above the floor of 1, the equality on the next line shows that the refit errors
    // matched, not that both fell back to 1.
    EXPECT_GT(a.interval_calibration_multiplier, 1.0);
    EXPECT_EQ(a.interval_calibration_multiplier, b.interval_calibration_multiplier);
    EXPECT_EQ(b.lane_ids.size(), 4u);
}

// Origins 4 and 6 with window 2: the 4-step prefix alternates between lanes and has no consecutive
// pair, so head training throws inside the refit. The plain fit succeeds because steps 6 and 7
// form pairs.
TEST(MarketIntervalCalibration, AFailingRefitEndsTheFit) {
    // Consecutive observations only at the end: the prefix of 4 steps gives the heads no one-step pair.
    Panel panel({"a", "b"}, {0, 1, 2, 3, 4, 5, 6, 7},
                {{1.0, kNaN},
                 {kNaN, 2.0},
                 {1.1, kNaN},
                 {kNaN, 2.1},
                 {1.2, kNaN},
                 {kNaN, 2.2},
                 {1.0, 2.0},
                 {1.1, 2.1}});
    panel.horizon = 2; // w = 2, origins 4 and 6
    const MarketPanelFrame frame = panel.build();
    MarketStructureForecaster model = MarketStructureForecaster::make(calibrating_config());
    EXPECT_EQ(error_text([&] { fit_market(model, frame, market_fit_stages()); }),
              kPrefix + "market joint heads require at least one observed one-step training target");
    // After the failure the model does not report itself as fitted.
    EXPECT_FALSE(model.fitted());
    MarketStructureForecaster plain = MarketStructureForecaster::make(plain_config());
    fit_market(plain, frame, market_fit_stages());
    EXPECT_TRUE(plain.joint_heads.has_value());
}

// Counts the head stage's runs, training nothing.
std::atomic<int> g_head_runs{0};
// Counts the call and then runs the real head stage, so the fit's result is unchanged.
void count_heads(MarketFitWork& w) {
    ++g_head_runs;
    train_market_joint_heads(w);
}

std::atomic<int> g_checks{0};
// Installed below as g_interrupt_check to count how often the fit polls for interrupts.
void count_check() {
    ++g_checks;
}

TEST(MarketIntervalCalibration, RefitsRunTheOtherStagesAndCheckForInterrupts) {
    Panel panel = wavy_panel(3, 16);
    panel.horizon = 4;
    const MarketPanelFrame frame = panel.build();
    // The interval and shift stages are the library ones; only the head stage is wrapped.
    const MarketFitHooks hooks{calibrate_market_intervals, count_heads, calibrate_market_shifts};
    MarketStructureConfig config = calibrating_config();
    config.head_epochs = 50;
    MarketStructureForecaster model = MarketStructureForecaster::make(config);
    g_head_runs = 0;
    g_checks = 0;
    // The global is reset right after the fit so later tests do not call count_check.
    g_interrupt_check = &count_check;
    fit_market(model, frame, hooks);
    g_interrupt_check = nullptr;
    // 16 steps with horizon 4 give origins 8 and 12, one refit each, plus the final fit.
    EXPECT_EQ(g_head_runs.load(), 3); // two refits and the fit itself
    // The lower bound is met if each of the 50 head epochs polls at least once in each of the
    // three runs.
    EXPECT_GE(g_checks.load(), 3 * 50);
}

} // namespace
} // namespace zandrel::st
