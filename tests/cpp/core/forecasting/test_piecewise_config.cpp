/*
 * Tests PiecewiseLinearSeasonalConfig::validate against a table with one failing change per rule.
 * One test applies each change alone and expects that change's message. Another stacks each case
 * with all later ones to show that no later rule is reported first. A list of edge values must
 * pass, and the last tests cover duplicate seasonality names, the standalone validation helpers
 * and the check that create validates. Each case starts from a default Config, which passes
 * validation.
 */
#include "core/forecasting/piecewise/piecewise_config.h"
#include "core/forecasting/piecewise/piecewise_model.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using Config = PiecewiseLinearSeasonalConfig;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a custom seasonality from a name, a period in days and a Fourier order, leaving the three
// optional fields empty so only these are under test unless a case sets more.
PiecewiseLinearSeasonality seasonality(std::string name, double period = 30.5, std::uint64_t order = 2) {
    return {std::move(name), period, order, std::nullopt, std::nullopt, std::nullopt};
}

// Builds an event on one day with lower and upper window bounds; the defaults 0, 0 satisfy the
// lower <= upper rule.
PiecewiseLinearEvent event(std::string name, std::string_view day, int lower = 0, int upper = 0) {
    return {std::move(name), at(day), lower, upper};
}

// One validate failure: label names it in test output, change edits a default Config to break one
// rule, and message is the exact error expected.
struct RuleCase {
    const char* label;
    std::function<void(Config&)> change;
    const char* message;
};

// One failing case per rule, in the order the rules are checked.
const std::vector<RuleCase>& rule_cases() {
    // Built once on first call and shared by both table tests. Values sit just past each bound;
    // for example, -1e-300 for changepoint_l2 is rejected while -0.0 passes in the boundary test.
    static const std::vector<RuleCase> cases = {
        {"changepoint_range", [](Config& c) { c.changepoint_range = 0.0; },
         "changepoint_range must be finite and in (0, 1]"},
        {"changepoint_l2", [](Config& c) { c.changepoint_l2_regularization = -1e-300; },
         "changepoint_l2_regularization must be a finite nonnegative value"},
        {"changepoint_l1", [](Config& c) { c.changepoint_l1_regularization = kInf; },
         "changepoint_l1_regularization must be a finite nonnegative value"},
        {"huber_delta", [](Config& c) { c.huber_delta = 0.0; },
         "huber_delta must be a finite positive value"},
        {"seasonality_l2", [](Config& c) { c.seasonality_l2_regularization = kNaN; },
         "seasonality_l2_regularization must be a finite nonnegative value"},
        {"yearly_l2", [](Config& c) { c.yearly_l2_regularization = kNaN; },
         "yearly_l2_regularization must be a finite nonnegative value"},
        {"weekly_l2", [](Config& c) { c.weekly_l2_regularization = -1.0; },
         "weekly_l2_regularization must be a finite nonnegative value"},
        {"daily_l2", [](Config& c) { c.daily_l2_regularization = kInf; },
         "daily_l2_regularization must be a finite nonnegative value"},
        {"event_l2", [](Config& c) { c.event_l2_regularization = -1.0; },
         "event_l2_regularization must be a finite nonnegative value"},
        {"regressor_l2", [](Config& c) { c.regressor_l2_regularization = -1.0; },
         "regressor_l2_regularization must be a finite nonnegative value"},
        {"trend_uncertainty_scale", [](Config& c) { c.trend_uncertainty_scale = -1.0; },
         "trend_uncertainty_scale must be a finite nonnegative value"},
        {"coefficient_uncertainty_scale", [](Config& c) { c.coefficient_uncertainty_scale = kNaN; },
         "coefficient_uncertainty_scale must be a finite nonnegative value"},
        {"changepoint_timestamps",
         [](Config& c) {
             // The repeated timestamp is not next to its twin, so the uniqueness check does not
             // depend on adjacent entries.
             c.changepoint_timestamps = {at("2024-02-01"), at("2024-01-01"), at("2024-02-01")};
         },
         "changepoint_timestamps must be unique"},
        {"seasonality name empty", [](Config& c) { c.custom_seasonalities = {seasonality("")}; },
         "custom seasonality names must not be empty"},
        {"seasonality name twice",
         [](Config& c) {
             // The second entry also has a bad period and order, yet the duplicate name is
             // reported, so an entry's name is checked before its own fields.
             c.custom_seasonalities = {seasonality("m"), seasonality("m", -1.0, 0)};
         },
         "custom seasonality names must be unique"},
        {"seasonality period", [](Config& c) { c.custom_seasonalities = {seasonality("m", 0.0)}; },
         "custom seasonality m period_days must be a positive finite value"},
        {"seasonality order", [](Config& c) { c.custom_seasonalities = {seasonality("m", 30.0, 0)}; },
         "custom seasonality m fourier_order must be positive"},
        {"seasonality condition",
         [](Config& c) {
             c.custom_seasonalities = {seasonality("m")};
             // An empty condition name is rejected, while the unset one that seasonality() leaves
             // passes.
             c.custom_seasonalities[0].condition_name = "";
         },
         "custom seasonality m condition_name must not be empty"},
        {"seasonality l2",
         [](Config& c) {
             c.custom_seasonalities = {seasonality("m")};
             c.custom_seasonalities[0].l2_regularization = kNaN;
         },
         "custom seasonality m l2_regularization must be a finite nonnegative value"},
        {"event name", [](Config& c) { c.events = {event("", "2024-01-01")}; },
         "piecewise seasonal event names must not be empty"},
        {"event window", [](Config& c) { c.events = {event("h", "2024-01-01", 2, 1)}; },
         "piecewise seasonal event h lower_window must be <= upper_window"},
        {"regressor empty",
         [](Config& c) {
             // The empty name sits between valid ones, so entries past the first are checked.
             c.extra_regressors = {"a", "", "b"};
         },
         "extra regressor names must not be empty"},
        {"regressor twice",
         [](Config& c) {
             // The repeat is two places apart.
             c.extra_regressors = {"a", "b", "a"};
         },
         "extra regressor names must be unique"},
        {"regressor mode empty",
         [](Config& c) {
             c.regressor_modes = {{"", ComponentMode::Additive}};
         },
         "regressor mode names must not be empty"},
        {"regressor mode unknown",
         [](Config& c) {
             // The default Config has no extra regressors, so any mode name fails to match.
             c.regressor_modes = {{"x", ComponentMode::Additive}};
         },
         "regressor mode x does not match an extra regressor"},
        {"monotonic empty",
         [](Config& c) {
             c.extra_regressor_monotonic_constraints = {{"", 1}};
         },
         "extra regressor monotonic constraint names must not be empty"},
        {"monotonic unknown",
         [](Config& c) {
             c.extra_regressor_monotonic_constraints = {{"x", 1}};
         },
         "extra regressor monotonic constraint x does not match an extra regressor"},
        {"monotonic value",
         [](Config& c) {
             c.extra_regressors = {"a"};
             // Only -1, 0 and 1 are accepted; 2 is the nearest integer outside that set.
             c.extra_regressor_monotonic_constraints = {{"a", 2}};
         },
         "extra regressor monotonic constraints must be -1, 0, or 1"},
        {"future name",
         [](Config& c) {
             // Future regressors need not be extra regressors (a passing case below), so only
             // their names and values are checked.
             c.future_regressors = {{"", {1.0}}};
         },
         "future regressor names must not be empty"},
        {"future values",
         [](Config& c) {
             c.future_regressors = {{"temp", {1.0, kNaN}}};
         },
         "future regressor temp values must be finite"},
        {"future series",
         [](Config& c) {
             c.future_regressors_by_series = {{"", {}}};
         },
         "future regressor series ids must not be empty"},
        {"future series name",
         [](Config& c) {
             c.future_regressors_by_series = {{"s1", {{"", {1.0}}}}};
         },
         "per-series future regressor names must not be empty"},
        {"future series values",
         [](Config& c) {
             // The message names both the regressor and the series.
             c.future_regressors_by_series = {{"s1", {{"temp", {kInf}}}}};
         },
         "per-series future regressor temp for series s1 values must be finite"},
        {"trend step",
         [](Config& c) {
             // Horizon key 0 is rejected, so keys start at 1.
             c.trend_adjustments = {{0, 1.0}};
         },
         "trend_adjustments horizon keys must be positive"},
        {"trend multiplier",
         [](Config& c) {
             // Zero is rejected, so multipliers must be strictly above 0.
             c.trend_adjustments = {{2, 0.0}};
         },
         "trend_adjustments multipliers must be positive finite values"},
        {"trend series",
         [](Config& c) {
             c.trend_adjustments_by_series = {{"", {}}};
         },
         "trend adjustment series ids must not be empty"},
        {"trend series multiplier",
         [](Config& c) {
             // The message has the form prefix followed by " multipliers must be…", the same form
             // validate_trend_adjustments produces from its first argument.
             c.trend_adjustments_by_series = {{"s1", {{3, 0.0}}}};
         },
         "trend_adjustments_by_series[s1] multipliers must be positive finite values"},
        {"residual scale", [](Config& c) { c.residual_shock_scale = -0.5; },
         "residual_shock_scale must be a finite nonnegative value"},
        {"residual decay", [](Config& c) { c.residual_shock_decay = 1.5; },
         "residual_shock_decay must be finite and in [0, 1]"},
        {"event l2 empty",
         [](Config& c) {
             c.event_l2_regularization_by_name = {{"", 1.0}};
         },
         "event l2 regularization names must not be empty"},
        {"event l2 unknown",
         [](Config& c) {
             // No events are configured, so "z" matches nothing.
             c.event_l2_regularization_by_name = {{"z", 1.0}};
         },
         "event l2 regularization z does not match a configured event"},
        {"event l2 value",
         [](Config& c) {
             // An event named h is added first so that the name check passes and the value check
             // is reached.
             c.events = {event("h", "2024-01-01")};
             c.event_l2_regularization_by_name = {{"h", -1.0}};
         },
         "event l2 regularization h must be a finite nonnegative value"},
        {"regressor l2 empty",
         [](Config& c) {
             c.regressor_l2_regularization_by_name = {{"", 1.0}};
         },
         "regressor l2 regularization names must not be empty"},
        {"regressor l2 unknown",
         [](Config& c) {
             c.regressor_l2_regularization_by_name = {{"z", 1.0}};
         },
         "regressor l2 regularization z does not match an extra regressor"},
        {"regressor l2 value",
         [](Config& c) {
             // Adding "a" as an extra regressor lets the name check pass so the NaN value is
             // reached.
             c.extra_regressors = {"a"};
             c.regressor_l2_regularization_by_name = {{"a", kNaN}};
         },
         "regressor l2 regularization a must be a finite nonnegative value"},
        {"interval range",
         [](Config& c) {
             // 1.0 is excluded, so levels lie strictly between 0 and 1; the bad entry is second,
             // so every entry is checked.
             c.interval_levels = {0.8, 1.0};
         },
         "prediction interval levels must be finite and in (0, 1)"},
        {"interval unique",
         [](Config& c) {
             // Levels 1e-13 apart count as duplicates, while levels 2e-12 apart pass in the
             // boundary test, so uniqueness is judged with a tolerance rather than exact equality.
             c.interval_levels = {0.8, 0.8000000000001};
         },
         "prediction interval levels must be unique"},
        {"quantile range", [](Config& c) { c.quantile_levels = {0.0}; },
         "quantile levels must be finite and in (0, 1)"},
        {"quantile unique",
         [](Config& c) {
             // The near-duplicates are not adjacent in the list, since 0.5 lies between them.
             c.quantile_levels = {0.1, 0.5, 0.1 + 1e-13};
         },
         "quantile levels must be unique"},
        {"floor", [](Config& c) { c.floor = kInf; }, "piecewise seasonal floor must be finite"},
        {"cap regressor", [](Config& c) { c.cap_regressor = ""; }, "cap_regressor must not be empty"},
        {"floor regressor", [](Config& c) { c.floor_regressor = ""; }, "floor_regressor must not be empty"},
        {"logistic without cap",
         [](Config& c) {
             c.growth = Growth::Logistic;
             c.cap.reset();
             // Both cap sources are cleared so that logistic growth has neither.
             c.cap_regressor.reset();
         },
         "logistic piecewise seasonal growth requires cap or cap_regressor"},
        {"logistic cap at floor",
         [](Config& c) {
             c.growth = Growth::Logistic;
             c.cap = 5.0;
             c.floor = 5.0;
             // Setting cap_regressor does not skip the check on a fixed cap: cap 5 equal to floor
             // 5 is still rejected. The linear case below passes with cap under floor, so the
             // comparison applies only to logistic growth.
             c.cap_regressor = "capacity";
         },
         "logistic piecewise seasonal cap must be finite and greater than floor"},
    };
    return cases;
}

TEST(PiecewiseConfigValidate, EachRuleFailsWithItsMessage) {
    for (const RuleCase& rule : rule_cases()) {
        Config config;
        // A fresh default Config per case keeps earlier changes from leaking in.
        rule.change(config);
        EXPECT_TRUE(fails_with([&] { config.validate(); }, rule.message)) << rule.label;
    }
}

// The changes of case i and of every later case at once (case i's applied last): case i's rule is still the
// one reported, so no rule runs ahead of an earlier one.
TEST(PiecewiseConfigValidate, EarlierRulesWinOverLaterOnes) {
    const auto& cases = rule_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Config config;
        // The test k-- > i compares before decrementing, so k runs from size - 1 down to i: later
        // cases are applied first and case i last, overwriting fields it shares with them (several
        // set custom_seasonalities, for example). When i is 0, k wraps only after the loop has
        // ended.
        for (std::size_t k = cases.size(); k-- > i;)
            cases[k].change(config);
        // If any later case's rule were checked earlier, its message would appear instead.
        EXPECT_TRUE(fails_with([&] { config.validate(); }, cases[i].message)) << cases[i].label;
    }
}

TEST(PiecewiseConfigValidate, AcceptedBoundaryValues) {
    const std::vector<std::pair<const char*, std::function<void(Config&)>>> passing = {
        {"defaults", [](Config&) {}},
        {"range 1", [](Config& c) { c.changepoint_range = 1.0; }},
        {"smallest range",
         [](Config& c) { c.changepoint_range = std::numeric_limits<double>::denorm_min(); }},
        {"negative zero penalties",
         [](Config& c) {
             // -0.0 compares equal to 0, so it counts as nonnegative.
             c.changepoint_l2_regularization = -0.0;
             c.seasonality_l2_regularization = 0.0;
             c.yearly_l2_regularization = -0.0;
         }},
        {"shared event names",
         [](Config& c) {
             // Events may share a name, unlike seasonalities and regressors; the windows -1..1 and
             // 0..2 each keep lower <= upper.
             c.events = {event("h", "2024-01-01", -1, 1), event("h", "2024-06-01", 0, 2)};
         }},
        {"logistic with cap regressor",
         [](Config& c) {
             c.growth = Growth::Logistic;
             // cap_regressor alone satisfies logistic growth.
             c.cap_regressor = "capacity";
         }},
        {"linear cap below floor",
         [](Config& c) {
             c.cap = 1.0;
             // Linear growth does not compare cap with floor.
             c.floor = 10.0;
         }},
        {"future regressor not an extra regressor",
         [](Config& c) {
             // "temp" is not in extra_regressors and still passes.
             c.future_regressors = {{"temp", {1.0}}};
         }},
        {"decay bounds", [](Config& c) { c.residual_shock_decay = 0.0; }},
        {"levels 1e-12 apart",
         [](Config& c) {
             c.interval_levels = {0.8, 0.8 + 2e-12};
         }},
        {"full seasonality",
         [](Config& c) {
             c.custom_seasonalities = {seasonality("m")};
             c.custom_seasonalities[0].condition_name = "on";
             c.custom_seasonalities[0].l2_regularization = 0.0;
         }},
        {"monotonic -1",
         [](Config& c) {
             c.extra_regressors = {"a", "b"};
             // -1 and 0 are valid constraints; the mode and the per-name l2 each name an existing
             // regressor.
             c.extra_regressor_monotonic_constraints = {{"a", -1}, {"b", 0}};
             c.regressor_modes = {{"b", ComponentMode::Multiplicative}};
             c.regressor_l2_regularization_by_name = {{"a", 0.5}};
         }},
    };
    for (const auto& [label, change] : passing) {
        Config config;
        change(config);
        EXPECT_NO_THROW(config.validate()) << label;
    }
    Config too_wide;
    too_wide.changepoint_range = 1.0000001;
    // A value just above 1 fails, so 1 itself is the largest accepted range.
    EXPECT_TRUE(fails_with([&] { too_wide.validate(); }, "changepoint_range must be finite and in (0, 1]"));
}

TEST(PiecewiseConfigValidate, SecondSeasonalityWithSameNameFailsBeforeItsOwnFields) {
    Config config;
    // The second entry would fail on period and order, but its duplicate name is found first.
    config.custom_seasonalities = {seasonality("m", 30.0), seasonality("m", kNaN, 0)};
    EXPECT_TRUE(fails_with([&] { config.validate(); }, "custom seasonality names must be unique"));
    // Here the first entry's NaN period is reported before the second entry's duplicate name, so
    // each entry is fully checked before the next one.
    config.custom_seasonalities = {seasonality("m", kNaN), seasonality("m")};
    EXPECT_TRUE(fails_with([&] { config.validate(); },
                           "custom seasonality m period_days must be a positive finite value"));
}

TEST(PiecewiseConfigValidate, HelpersAndCreate) {
    // Duplicate names collapse and the result is sorted as strings, so "ab" falls between "a" and
    // "b".
    EXPECT_EQ(sorted_event_names({event("b", "2024-01-01"), event("a", "2024-01-02"),
                                  event("b", "2024-01-03"), event("ab", "2024-01-01")}),
              (std::vector<std::string>{"a", "ab", "b"}));
    EXPECT_TRUE(fails_with(
        [] {
            // The first argument becomes the message prefix; the NaN in the second entry fails
            // even though the first entry is valid.
            validate_trend_adjustments("x", {{1, 2.0}, {4, kNaN}});
        },
        "x multipliers must be positive finite values"));
    EXPECT_NO_THROW(validate_quantile_levels({0.1, 0.9}));
    Config config;
    config.huber_delta = 0.0;
    config.changepoint_range = 0.0;
    // huber_delta and changepoint_range are both invalid; create reports changepoint_range, the
    // earlier rule, so it applies the same ordered validation.
    EXPECT_TRUE(fails_with([&] { PiecewiseLinearSeasonalForecaster::create(config); },
                           "changepoint_range must be finite and in (0, 1]"));
    config = Config{};
    config.weekly_fourier_order = 7;
    // A valid config is kept as given.
    EXPECT_EQ(PiecewiseLinearSeasonalForecaster::create(config).config.weekly_fourier_order, 7U);
}

} // namespace
} // namespace zandrel::core
