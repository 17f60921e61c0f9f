// Lag feature configuration (validation order, names, lookback, history cap, JSON) and the two builders.
#include "core/forecasting/boosted/lag_features.h"

#include "forecast_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;
using testing::row;
using Kind = CalendarFeature::Kind;

// A default-constructed config holds no features at all, unlike
// LagFeatureConfig::default_config(), which holds lags [1]. Each case starts from this empty state
// so only its own edits are present.
LagFeatureConfig empty_config() {
    return LagFeatureConfig{};
}

// One validation scenario: name labels a failure, edit changes an empty config, and message is the
// exact text expected.
struct ValidationCase {
    const char* name;
    std::function<void(LagFeatureConfig&)> edit;
    const char* message;
};

TEST(LagFeatureConfig, ValidationFailsWithTheFirstCheckInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases pin the order of the checks as well as the checks: a config breaking several rules
    // must report the earliest one. Interactions alone do not count as a feature, because with no
    // covariate and no calendar feature there is nothing to cross.
    const ValidationCase cases[] = {
        {"nothing", [](LagFeatureConfig&) {}, "lag feature config must contain at least one feature"},
        {"interactions alone", [](LagFeatureConfig& c) { c.covariate_calendar_interactions = true; },
         "lag feature config must contain at least one feature"},
        {"zero lag before other zeros",
         [](LagFeatureConfig& c) {
             // A zero lag, zero rolling window and zero difference lag together report only the
             // lag error, so target lags are checked before the other windows.
             c.lags = {0, 1};
             c.rolling_mean_windows = {0};
             c.difference_lags = {0};
         },
         "target lags must be positive"},
        {"rolling mean",
         [](LagFeatureConfig& c) {
             c.rolling_mean_windows = {3, 0};
         },
         "rolling mean windows must be positive"},
        {"partial", [](LagFeatureConfig& c) { c.partial_rolling_mean_windows = {0}; },
         "partial rolling mean windows must be positive"},
        {"std", [](LagFeatureConfig& c) { c.rolling_std_windows = {0}; },
         "rolling standard deviation windows must be positive"},
        {"min", [](LagFeatureConfig& c) { c.rolling_min_windows = {0}; },
         "rolling minimum windows must be positive"},
        {"max", [](LagFeatureConfig& c) { c.rolling_max_windows = {0}; },
         "rolling maximum windows must be positive"},
        {"ewm 0", [](LagFeatureConfig& c) { c.ewm_alpha_percents = {0}; },
         "EWM alpha percents must be in 1..=100"},
        {"ewm 101",
         [](LagFeatureConfig& c) {
             // 50 is accepted; 101 fails the same 1..=100 range as 0.
             c.ewm_alpha_percents = {50, 101};
         },
         "EWM alpha percents must be in 1..=100"},
        {"difference", [](LagFeatureConfig& c) { c.difference_lags = {0}; },
         "difference lags must be positive"},
        {"trend 1", [](LagFeatureConfig& c) { c.rolling_trend_windows = {1}; },
         "rolling trend windows must be at least 2"},
        {"phase 1",
         [](LagFeatureConfig& c) {
             c.calendar_features = {{Kind::ElapsedPhase, 1}};
         },
         "elapsed calendar phase periods must be at least 2"},
        {"two phases",
         [](LagFeatureConfig& c) {
             c.calendar_features = {{Kind::ElapsedPhase, 7}, {Kind::ElapsedPhase, 12}};
         },
         "at most one elapsed calendar phase period is supported"},
        {"phase period checked before count",
         [](LagFeatureConfig& c) {
             // Two phases where the second has period 0 report the period error, not the count
             // error, so every period is checked before the number of phases.
             c.calendar_features = {{Kind::ElapsedPhase, 7}, {Kind::ElapsedPhase, 0}};
         },
         "elapsed calendar phase periods must be at least 2"},
        {"empty covariate",
         [](LagFeatureConfig& c) {
             // An empty name is caught even after a valid one.
             c.covariate_features = {"price", ""};
         },
         "covariate feature names must not be empty"},
        {"repeated covariate",
         [](LagFeatureConfig& c) {
             // Duplicates are found across the whole list, not only between neighbours.
             c.covariate_features = {"price", "promo", "price"};
         },
         "covariate feature names must be unique"},
        {"empty indicator name",
         [](LagFeatureConfig& c) {
             c.covariate_indicator_values = {{"", {1.0}}};
         },
         "covariate indicator names must not be empty"},
        {"no indicator values",
         [](LagFeatureConfig& c) {
             c.covariate_indicator_values = {{"promo", {}}};
         },
         "covariate indicator promo must include at least one value"},
        {"non-finite indicator",
         [nan](LagFeatureConfig& c) {
             c.covariate_indicator_values = {{"promo", {1.0, nan}}};
         },
         "covariate indicator promo values must be finite"},
        {"indicator within 1e-12",
         [](LagFeatureConfig& c) {
             // The two values differ by about 1e-13, inside the 1e-12 tolerance, so they count as
             // the same indicator value.
             c.covariate_indicator_values = {{"promo", {1.0, 1.0000000000001}}};
         },
         "covariate indicator promo values must be unique"},
    };
    for (const ValidationCase& tc : cases) {
        // Each case edits a fresh empty config, so no edit carries into a later case.
        LagFeatureConfig c = empty_config();
        tc.edit(c);
        EXPECT_TRUE(fails_with([&] { validate_lag_config(c); }, tc.message)) << tc.name;
    }
}

TEST(LagFeatureConfig, NamesFollowTheEmissionOrder) {
    LagFeatureConfig c = empty_config();
    c.lags = {1, 7};
    c.rolling_mean_windows = {7};
    c.calendar_features = {{Kind::DayOfWeek, 0}};
    c.covariate_features = {"price"};
    c.covariate_calendar_interactions = true;
    // Emission order is lags, rolling means, calendar features, plain covariates, then
    // covariate-by-calendar interactions.
    EXPECT_EQ(validate_lag_config(c).feature_names,
              (std::vector<std::string>{"target_lag_1", "target_lag_7", "target_roll_mean_7",
                                        "calendar_day_of_week", "covariate_price",
                                        "covariate_price_x_calendar_day_of_week"}));
    // Lookback is the larger of lag 7 and window 7.
    EXPECT_EQ(c.max_lookback(), 7u);

    LagFeatureConfig all = empty_config();
    all.lags = {2, 2};
    all.rolling_mean_windows = {3};
    all.partial_rolling_mean_windows = {30};
    all.rolling_std_windows = {4};
    all.rolling_min_windows = {5};
    all.rolling_max_windows = {6};
    all.ewm_alpha_percents = {5, 100};
    all.difference_lags = {1};
    all.rolling_trend_windows = {2};
    all.calendar_features = {{Kind::Month, 0}, {Kind::ElapsedPhase, 7}};
    all.covariate_features = {"b", "a"};
    all.covariate_indicator_values = {{"z", {3.0}}, {"promo", {-2.0, 0.5, -1.25, 2.9999999}}};
    all.covariate_calendar_interactions = true;
    // Lags are kept as given, duplicates included, and EWM percents are zero-padded to three
    // digits. Plain covariates keep their given order (b before a), but indicators come out by
    // name, promo before z, each with its values in given order. Integral values print bare (-2 as
    // neg2); others get six decimals, with p for the point and neg for the sign, so 2.9999999
    // rounds to 3p000000. Interactions cross every covariate and indicator with every calendar
    // feature, covariate-major.
    const std::vector<std::string> expected = {"target_lag_2",
                                               "target_lag_2",
                                               "target_roll_mean_3",
                                               "target_partial_roll_mean_30",
                                               "target_roll_std_4",
                                               "target_roll_min_5",
                                               "target_roll_max_6",
                                               "target_ewm_alpha_005",
                                               "target_ewm_alpha_100",
                                               "target_delta_lag_1",
                                               "target_roll_trend_2",
                                               "calendar_month",
                                               "calendar_elapsed_phase",
                                               "covariate_b",
                                               "covariate_a",
                                               "covariate_promo_is_neg2",
                                               "covariate_promo_is_0p500000",
                                               "covariate_promo_is_neg1p250000",
                                               "covariate_promo_is_3p000000",
                                               "covariate_z_is_3",
                                               "covariate_b_x_calendar_month",
                                               "covariate_b_x_calendar_elapsed_phase",
                                               "covariate_a_x_calendar_month",
                                               "covariate_a_x_calendar_elapsed_phase",
                                               "covariate_promo_is_neg2_x_calendar_month",
                                               "covariate_promo_is_neg2_x_calendar_elapsed_phase",
                                               "covariate_promo_is_0p500000_x_calendar_month",
                                               "covariate_promo_is_0p500000_x_calendar_elapsed_phase",
                                               "covariate_promo_is_neg1p250000_x_calendar_month",
                                               "covariate_promo_is_neg1p250000_x_calendar_elapsed_phase",
                                               "covariate_promo_is_3p000000_x_calendar_month",
                                               "covariate_promo_is_3p000000_x_calendar_elapsed_phase",
                                               "covariate_z_is_3_x_calendar_month",
                                               "covariate_z_is_3_x_calendar_elapsed_phase"};
    EXPECT_EQ(validate_lag_config(all).feature_names, expected);
}

TEST(LagFeatureConfig, EveryCalendarMemberHasItsName) {
    const std::pair<Kind, const char*> table[] = {{Kind::DayOfWeek, "calendar_day_of_week"},
                                                  {Kind::DayOfWeekSin, "calendar_day_of_week_sin"},
                                                  {Kind::DayOfWeekCos, "calendar_day_of_week_cos"},
                                                  {Kind::Month, "calendar_month"},
                                                  {Kind::MonthSin, "calendar_month_sin"},
                                                  {Kind::MonthCos, "calendar_month_cos"},
                                                  {Kind::Day, "calendar_day"},
                                                  {Kind::DaySin, "calendar_day_sin"},
                                                  {Kind::DayCos, "calendar_day_cos"},
                                                  {Kind::MonthStart, "calendar_month_start"},
                                                  {Kind::MonthMiddle, "calendar_month_middle"},
                                                  {Kind::MonthEnd, "calendar_month_end"},
                                                  {Kind::DayOfYear, "calendar_day_of_year"},
                                                  {Kind::ElapsedIndex, "calendar_elapsed_index"},
                                                  {Kind::ElapsedPhase, "calendar_elapsed_phase"}};
    for (const auto& [kind, name] : table)
        EXPECT_EQ(calendar_feature_name(kind), name);
    LagFeatureConfig month_only = empty_config();
    month_only.calendar_features = {{Kind::Month, 0}};
    EXPECT_EQ(validate_lag_config(month_only).feature_names, std::vector<std::string>{"calendar_month"});
    // A calendar-only layout needs no prior rows.
    EXPECT_EQ(month_only.max_lookback(), 0u);
    // default_config() holds a single lag of 1.
    EXPECT_EQ(validate_lag_config(LagFeatureConfig::default_config()).feature_names,
              std::vector<std::string>{"target_lag_1"});
}

TEST(LagFeatureConfig, MaxLookback) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::function<void(LagFeatureConfig&)> edit;
        std::uint64_t lookback;
    };
    // A difference lag d needs d + 1 prior rows, for y(t-1) and y(t-1-d), so 3 gives 4. Partial
    // means and EWMs need only one prior row, whatever their window. A difference lag at the
    // uint64 maximum yields that maximum rather than wrapping to 0. With several features the
    // largest need wins: max(2, 9, 5, 1) = 9.
    const Case cases[] = {
        {[](LagFeatureConfig& c) { c.difference_lags = {3}; }, 4},
        {[](LagFeatureConfig& c) { c.partial_rolling_mean_windows = {30}; }, 1},
        {[](LagFeatureConfig& c) { c.ewm_alpha_percents = {50}; }, 1},
        {[top](LagFeatureConfig& c) { c.difference_lags = {top}; }, top},
        {[](LagFeatureConfig& c) {
             c.lags = {2};
             c.rolling_std_windows = {9};
             c.rolling_trend_windows = {5};
             c.partial_rolling_mean_windows = {40};
         },
         9},
        {[](LagFeatureConfig& c) { c.rolling_max_windows = {12}; }, 12},
        {[](LagFeatureConfig& c) {
             c.calendar_features = {{Kind::Day, 0}};
         },
         0},
    };
    for (const Case& tc : cases) {
        LagFeatureConfig c = empty_config();
        tc.edit(c);
        EXPECT_EQ(c.max_lookback(), tc.lookback);
    }
}

TEST(LagFeatureConfig, CapToHistory) {
    LagFeatureConfig c = empty_config();
    c.lags = {14, 1, 7, 7};
    c.rolling_std_windows = {1, 7, 28};
    c.difference_lags = {7};
    c.partial_rolling_mean_windows = {90, 3, 90};
    c.ewm_alpha_percents = {50, 20, 50};
    // Capping at 7 drops every lag or window needing more than 7 rows, then sorts and removes
    // duplicates, so lags {14, 1, 7, 7} become {1, 7}. The std window 1 goes as well as 28, and
    // difference lag 7 needs 8 rows and goes too. Partial means and EWMs need one row, so 90
    // survives and those lists are only sorted and deduplicated.
    const LagFeatureConfig capped = c.cap_to_history(7);
    EXPECT_EQ(capped.lags, (std::vector<std::uint64_t>{1, 7}));
    EXPECT_EQ(capped.rolling_std_windows, (std::vector<std::uint64_t>{7}));
    EXPECT_TRUE(capped.difference_lags.empty());
    EXPECT_EQ(capped.partial_rolling_mean_windows, (std::vector<std::uint64_t>{3, 90}));
    EXPECT_EQ(capped.ewm_alpha_percents, (std::vector<std::uint8_t>{20, 50}));

    LagFeatureConfig long_lag = empty_config();
    long_lag.lags = {28};
    // When no feature survives, a single lag 1 is put back.
    EXPECT_EQ(long_lag.cap_to_history(7).lags, (std::vector<std::uint64_t>{1}));
    // Nothing is left at cap 0 and no default lag is added.
    EXPECT_TRUE(long_lag.cap_to_history(0).lags.empty());
    // A surviving calendar feature means no default lag either.
    long_lag.calendar_features = {{Kind::Month, 0}};
    EXPECT_TRUE(long_lag.cap_to_history(7).lags.empty());
}

// Renders JSON without whitespace so whole values compare as strings.
std::string compact(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

TEST(LagFeatureConfig, JsonForm) {
    // Keys come out in alphabetical order, and every list field is present even when empty.
    EXPECT_EQ(compact(LagFeatureConfig::default_config().serialize()),
              R"({"calendar_features":[],"covariate_calendar_interactions":false,"covariate_features":[],)"
              R"("covariate_indicator_values":{},"difference_lags":[],"ewm_alpha_percents":[],"lags":[1],)"
              R"("partial_rolling_mean_windows":[],"rolling_max_windows":[],"rolling_mean_windows":[],)"
              R"("rolling_min_windows":[],"rolling_std_windows":[],"rolling_trend_windows":[]})");
    LagFeatureConfig c = empty_config();
    // A calendar feature without a period serialises as a bare name; ElapsedPhase carries its
    // period in an object.
    c.calendar_features = {{Kind::DayOfWeek, 0}, {Kind::ElapsedPhase, 7}};
    c.covariate_indicator_values = {{"z", {1.5}}, {"b", {std::numeric_limits<double>::quiet_NaN(), 2.0}}};
    c.ewm_alpha_percents = {255};
    c.covariate_features = {"price"};
    c.covariate_calendar_interactions = true;
    const json::Value v = c.serialize();
    EXPECT_EQ(compact(*v.find("calendar_features")), R"(["DayOfWeek",{"ElapsedPhase":7}])");
    // NaN is written as null, 2.0 keeps its decimal point, and indicator names come out b before
    // z.
    EXPECT_EQ(compact(*v.find("covariate_indicator_values")), R"({"b":[null,2.0],"z":[1.5]})");
    // serialize does not validate: 255, outside 1..=100, is written unchanged.
    EXPECT_EQ(compact(*v.find("ewm_alpha_percents")), "[255]");
    EXPECT_EQ(compact(*v.find("covariate_features")), R"(["price"])");
    EXPECT_EQ(compact(*v.find("covariate_calendar_interactions")), "true");
}

// --- builders ---

LagFeatureLayout layout_of(std::function<void(LagFeatureConfig&)> edit) {
    // Applies the edit to an empty config and returns the validated layout, whose feature order
    // the builders follow.
    LagFeatureConfig c = empty_config();
    edit(c);
    return validate_lag_config(std::move(c));
}

// One row per day from start, with no covariates, one target per day.
std::vector<ForecastRow> daily(const std::string& id, const std::vector<double>& targets,
                               std::string_view start = "2024-01-01") {
    std::vector<ForecastRow> rows;
    Timestamp t = at(start);
    for (double y : targets) {
        rows.push_back(ForecastRow::make(id, t, {}, y));
        t.seconds += 86400;
    }
    return rows;
}

TEST(LagFeatureBuilder, EwmHistoryValues) {
    const std::vector<double> history = {2, 4};
    const std::vector<std::uint8_t> percents = {50, 0, 100};
    // There is one path per percent, each one entry longer than the history. Entry i is the EWM of
    // the first i values, so entry 0 has nothing to average and is NaN, entry 1 is the first
    // value, and at 50% entry 2 is 0.5 * 4 + 0.5 * 2 = 3. Percent 0 is accepted here although
    // validation rejects it.
    const auto v = ewm_history_values(history, percents);
    ASSERT_EQ(v.size(), 3u);
    for (const auto& path : v) {
        ASSERT_EQ(path.size(), 3u);
        EXPECT_TRUE(std::isnan(path[0]));
    }
    EXPECT_EQ(v[0][1], 2.0);
    EXPECT_EQ(v[0][2], 3.0);
    EXPECT_EQ(v[1][2], 2.0); // alpha 0 keeps the first value
    EXPECT_EQ(v[2][2], 4.0); // alpha 1 is the previous value
    // An empty history still yields one NaN entry per percent.
    const auto empty = ewm_history_values({}, percents);
    ASSERT_EQ(empty[0].size(), 1u);
    EXPECT_TRUE(std::isnan(empty[0][0]));
}

TEST(LagFeatureBuilder, RollingStandardDeviationIsThePopulationForm) {
    const LagFeatureLayout layout = layout_of([](LagFeatureConfig& c) { c.rolling_std_windows = {3}; });
    const auto flat = daily("s", {2, 2, 2});
    // Three equal values give exactly 0.
    EXPECT_EQ(build_lag_feature_row(layout, "s", flat, at("2024-01-04")), std::vector<double>{0.0});
    const auto rising = daily("s", {1, 2, 3});
    // Values 1, 2, 3 have mean 2 and squared deviations summing to 2. Dividing by the count 3
    // gives sqrt(2/3), where the sample form would give 1.
    const auto v = build_lag_feature_row(layout, "s", rising, at("2024-01-04"));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0], std::sqrt(2.0 / 3.0), 1e-15);
}

TEST(LagFeatureBuilder, CalendarValuesOfKnownDates) {
    const LagFeatureLayout layout = layout_of([](LagFeatureConfig& c) {
        c.calendar_features = {{Kind::DayOfWeek, 0},  {Kind::Month, 0},       {Kind::Day, 0},
                               {Kind::MonthStart, 0}, {Kind::MonthMiddle, 0}, {Kind::MonthEnd, 0},
                               {Kind::DayOfYear, 0}};
    });
    struct Case {
        const char* date;
        std::vector<double> values; // weekday, month, day, start, middle, end, day of year
    };
    // Weekday counts from Monday as 0, as 2024-01-01 shows. Month start holds on days 1 and 3 but
    // not 7. Middle holds on days 14 and 16 but not 13 or 17, and 23:00 on the 16th is still the
    // 16th. End reaches back to the third-to-last day: the 27th of leap February 2024 counts and
    // the 26th does not, while in 2023 the 26th does. Day of year reaches 366 in 2024 and 365 in
    // 1969, before the epoch.
    const Case cases[] = {
        {"2024-01-01", {0, 1, 1, 1, 0, 0, 1}},     {"2024-01-07", {6, 1, 7, 0, 0, 0, 7}},
        {"2024-02-27", {1, 2, 27, 0, 0, 1, 58}},   {"2024-02-26", {0, 2, 26, 0, 0, 0, 57}},
        {"2023-02-26", {6, 2, 26, 0, 0, 1, 57}},   {"2024-03-13", {2, 3, 13, 0, 0, 0, 73}},
        {"2024-03-14", {3, 3, 14, 0, 1, 0, 74}},   {"2024-03-16 23:00", {5, 3, 16, 0, 1, 0, 76}},
        {"2024-03-17", {6, 3, 17, 0, 0, 0, 77}},   {"2024-12-31", {1, 12, 31, 0, 0, 1, 366}},
        {"1969-12-31", {2, 12, 31, 0, 0, 1, 365}}, {"2024-04-03", {2, 4, 3, 1, 0, 0, 94}},
    };
    // A single row dated before every case gives each date one prior row.
    const auto history = daily("s", {1.0}, "1900-01-01");
    for (const Case& tc : cases)
        EXPECT_EQ(build_lag_feature_row(layout, "s", history, at(tc.date)), tc.values) << tc.date;
}

TEST(LagFeatureBuilder, CyclicAndElapsedCalendarValues) {
    const LagFeatureLayout layout = layout_of([](LagFeatureConfig& c) {
        c.calendar_features = {{Kind::DayOfWeekSin, 0}, {Kind::DayOfWeekCos, 0}, {Kind::MonthSin, 0},
                               {Kind::MonthCos, 0},     {Kind::DaySin, 0},       {Kind::DayCos, 0},
                               {Kind::ElapsedIndex, 0}, {Kind::ElapsedPhase, 7}};
    });
    // 15 prior rows: elapsed index 15, phase 15 mod 7 = 1. 2024-01-16 is a Tuesday (1), month 1, day 16.
    const auto history = daily("s", std::vector<double>(15, 1.0));
    const auto v = build_lag_feature_row(layout, "s", history, at("2024-01-16"));
    const double pi = std::acos(-1.0);
    // Month 1 enters as phase 0, giving sin 0 and cos 1. Day 16 enters as 15 of 31, and weekday 1
    // as 1 of 7.
    const std::vector<double> expected = {std::sin(2 * pi / 7),       std::cos(2 * pi / 7),       0.0,  1.0,
                                          std::sin(15 * 2 * pi / 31), std::cos(15 * 2 * pi / 31), 15.0, 1.0};
    ASSERT_EQ(v.size(), expected.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        EXPECT_NEAR(v[i], expected[i], 1e-15) << i;
}

TEST(LagFeatureBuilder, TargetFeaturesOfAHandWorkedHistory) {
    const LagFeatureLayout layout = layout_of([](LagFeatureConfig& c) {
        c.lags = {1, 3};
        c.rolling_mean_windows = {3};
        c.partial_rolling_mean_windows = {10};
        c.rolling_min_windows = {2};
        c.rolling_max_windows = {4};
        c.ewm_alpha_percents = {50, 100};
        c.difference_lags = {2};
        c.rolling_trend_windows = {4};
    });
    // y = 4, 1, 6, 3: EWM 50% = ((4*.5+1*.5)*.5+6*.5)*.5+3*.5 = 3.625.
    const auto history = daily("s", {4, 1, 6, 3});
    // Predicting 2024-01-05 from y = 4, 1, 6, 3: lags 1 and 3 give 3 and 1. The 3-window mean is
    // (1 + 6 + 3) / 3, and the partial 10-window mean averages all four, 14 / 4. The min of the
    // last two is 3 and the max of the last four is 6. EWM 100% is the last value, 3. Difference
    // lag 2 is y(t-1) - y(t-3) = 3 - 1. The 4-window trend is (last - first) / (window - 1) = (3 -
    // 4) / 3.
    EXPECT_EQ(build_lag_feature_row(layout, "s", history, at("2024-01-05")),
              (std::vector<double>{3, 1, 10.0 / 3.0, 14.0 / 4.0, 3, 6, 3.625, 3, 3 - 1, (3.0 - 4.0) / 3.0}));
    // A single prior row: the EWM is y(0), the partial mean y(0).
    LagFeatureLayout ewm = layout_of([](LagFeatureConfig& c) {
        c.ewm_alpha_percents = {30};
        c.partial_rolling_mean_windows = {5};
    });
    EXPECT_EQ(build_lag_feature_row(ewm, "s", history, at("2024-01-02")), (std::vector<double>{4.0, 4.0}));
}

TEST(LagFeatureBuilder, ShortHistoriesAndRowsAtOrAfterTheTimestamp) {
    const LagFeatureLayout lag7 = layout_of([](LagFeatureConfig& c) { c.lags = {7}; });
    const auto five = daily("s", {1, 2, 3, 4, 5});
    // No position in five rows has the 7 prior rows a lag of 7 needs, so training yields no rows
    // rather than an error, while a single prediction at 2024-01-06 throws.
    EXPECT_TRUE(
        build_lag_training_rows(lag7, ForecastFrame::with_default_metadata(five, Frequency::Daily)).empty());
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(lag7, "s", five, at("2024-01-06")); },
                           "series s does not have enough prior history for lag features"));
    // Before every row: a = 0.
    const LagFeatureLayout month = layout_of([](LagFeatureConfig& c) {
        c.calendar_features = {{Kind::Month, 0}};
    });
    // A month feature needs no prior rows, so a date before all history still builds.
    EXPECT_EQ(build_lag_feature_row(month, "s", five, at("2023-11-20")), std::vector<double>{11.0});
    const LagFeatureLayout lag1 = layout_of([](LagFeatureConfig& c) { c.lags = {1, 2}; });
    // Lags 1 and 2 need two prior rows, and there are none before 2023-11-20.
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(lag1, "s", five, at("2023-11-20")); },
                           "series s does not have enough prior history for lag features"));
    // Rows at or after the timestamp do not count.
    EXPECT_EQ(build_lag_feature_row(lag1, "s", five, at("2024-01-03")), (std::vector<double>{2, 1}));
    // Passing only the first two rows gives the same result, so rows at or after the timestamp are
    // never read.
    EXPECT_EQ(build_lag_feature_row(lag1, "s", std::span(five).first(2), at("2024-01-03")),
              (std::vector<double>{2, 1}));
}

TEST(LagFeatureBuilder, HistoryChecks) {
    const LagFeatureLayout lag1 = layout_of([](LagFeatureConfig& c) { c.lags = {1}; });
    std::vector<ForecastRow> none;
    // The guards in turn: no rows, a row of another series, and two rows sharing a timestamp,
    // which the strict ordering rule rejects.
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(lag1, "s", none, at("2024-01-03")); },
                           "series s has no history for lag features"));
    auto mixed = daily("s", {1, 2});
    mixed[1].series_id = "t";
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(lag1, "s", mixed, at("2024-01-03")); },
                           "history for series s contains another series"));
    auto repeated = daily("s", {1, 2});
    repeated[1].timestamp = repeated[0].timestamp;
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(lag1, "s", repeated, at("2024-01-03")); },
                           "history for series s must be strictly sorted by timestamp"));
}

TEST(LagFeatureBuilder, NonFiniteWindowValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With y = 1, NaN, 3 and a prediction on 2024-01-04, every window below covers the NaN. Std
    // window 2 and partial window 2 cover NaN and 3, difference lag 1 is 3 - NaN, trend 2 spans
    // NaN to 3, and the EWM runs through all three. Each aggregate fails with its own message
    // instead of returning NaN.
    const auto history = daily("s", {1, nan, 3});
    const auto layout = [](std::function<void(LagFeatureConfig&)> edit) {
        return layout_of(std::move(edit));
    };
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.rolling_mean_windows = {3}; }), "s", history,
                                  at("2024-01-04"));
        },
        "rolling mean for series s is not finite"));
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.rolling_std_windows = {2}; }), "s", history,
                                  at("2024-01-04"));
        },
        "rolling standard deviation for series s is not finite"));
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.ewm_alpha_percents = {10}; }), "s", history,
                                  at("2024-01-04"));
        },
        "exponentially weighted mean for series s is not finite"));
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.difference_lags = {1}; }), "s", history,
                                  at("2024-01-04"));
        },
        "lag delta for series s is not finite"));
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.rolling_trend_windows = {2}; }), "s", history,
                                  at("2024-01-04"));
        },
        "rolling trend for series s is not finite"));
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.partial_rolling_mean_windows = {2}; }), "s", history,
                                  at("2024-01-04"));
        },
        "partial rolling mean for series s is not finite"));
    // Minimum and maximum skip NaN; a lag passes it through.
    const auto v = build_lag_feature_row(layout([](auto& c) {
                                             c.lags = {2};
                                             c.rolling_min_windows = {3};
                                             c.rolling_max_windows = {2};
                                         }),
                                         "s", history, at("2024-01-04"));
    ASSERT_EQ(v.size(), 3u);
    // Lag 2 reads the NaN itself; the min over 1, NaN, 3 is 1 and the max over NaN, 3 is 3.
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], 1.0);
    EXPECT_EQ(v[2], 3.0);
    // With only NaN in the window there is nothing left after skipping, so min and max fail too.
    const auto all_nan = daily("s", {nan, nan});
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.rolling_min_windows = {2}; }), "s", all_nan,
                                  at("2024-01-04"));
        },
        "rolling minimum for series s is not finite"));
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_feature_row(layout([](auto& c) { c.rolling_max_windows = {1}; }), "s", all_nan,
                                  at("2024-01-04"));
        },
        "rolling maximum for series s is not finite"));
}

TEST(LagFeatureBuilder, TrainingCovariatesFallBackToThePreviousRowOnly) {
    const LagFeatureLayout layout = layout_of([](LagFeatureConfig& c) {
        c.covariate_features = {"price"};
        c.covariate_indicator_values = {{"promo", {1.0, 0.0}}};
    });
    auto rows = daily("s", {10, 11, 12, 13});
    rows[0].covariates = {{"price", 2.5}, {"promo", 1.0}};
    rows[2].covariates = {{"price", 3.5}, {"promo", 1e-13}};
    const auto built = build_lag_training_rows(layout, ForecastFrame{rows, Frequency::Daily, {}});
    ASSERT_EQ(built.size(), 4u); // covariates need no history: the first position yields a row
    // Rows 0 and 2 carry covariates and rows 1 and 3 borrow from the row before. Indicator columns
    // follow the configured value order, 1 then 0, and row 2's promo of 1e-13 matches 0.
    const std::vector<std::vector<double>> expected = {{2.5, 1, 0}, {2.5, 1, 0}, {3.5, 0, 1}, {3.5, 0, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(built[i].features, expected[i]) << i;
        EXPECT_EQ(built[i].target, 10.0 + i);
        EXPECT_EQ(built[i].timestamp, rows[i].timestamp);
        EXPECT_EQ(built[i].series_id, "s");
    }
    auto gap = rows;
    // With row 2 cleared, row 2 would borrow from row 1, which has none of its own. The fallback
    // does not reach back to row 0, so the build fails.
    gap[2].covariates.clear();
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_training_rows(layout, ForecastFrame{gap, Frequency::Daily, {}});
        },
        "missing covariate price for series s"));
    auto bad = rows;
    // A present but infinite value fails rather than falling back.
    bad[0].covariates["price"] = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(fails_with(
        [&] {
            build_lag_training_rows(layout, ForecastFrame{bad, Frequency::Daily, {}});
        },
        "covariate price for series s is not finite"));
    // Known future covariates replace the history as the source, even when the history holds the name.
    const CovariateMap known = {{"promo", 0.0}};
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(layout, "s", rows, at("2024-01-05"), &known); },
                           "missing covariate price for series s"));
    // Without them the last prior row is the source; with no prior row there is none.
    EXPECT_EQ(build_lag_feature_row(layout, "s", rows, at("2024-01-04")), (std::vector<double>{3.5, 0, 1}));
    EXPECT_TRUE(fails_with([&] { build_lag_feature_row(layout, "s", rows, at("2023-12-01")); },
                           "missing covariate price for series s"));
}

TEST(LagFeatureBuilder, TrainingAndPredictionRowsAgree) {
    const LagFeatureLayout layout = layout_of([](LagFeatureConfig& c) {
        c.lags = {1, 3};
        c.rolling_mean_windows = {2, 5};
        c.partial_rolling_mean_windows = {4, 40};
        c.rolling_std_windows = {3};
        c.rolling_min_windows = {4};
        c.rolling_max_windows = {4};
        c.ewm_alpha_percents = {7, 55, 100};
        c.calendar_features = {
            {Kind::DayOfWeek, 0}, {Kind::MonthEnd, 0}, {Kind::ElapsedIndex, 0}, {Kind::ElapsedPhase, 3}};
        c.difference_lags = {1, 4};
        c.rolling_trend_windows = {2, 5};
        c.covariate_features = {"price"};
        c.covariate_indicator_values = {{"promo", {0.0, 1.0}}};
        c.covariate_calendar_interactions = true;
    });
    std::vector<ForecastRow> rows;
    // Series b has 40 rows and a has 25, both from 2024-01-20. a is offset by 1e6, so its rolling
    // means are large and may differ in the last bits between the two builders, which the relative
    // tolerance below allows.
    for (const auto& [id, n] : {std::pair<std::string, int>{"b", 40}, {"a", 25}}) {
        Timestamp t = at("2024-01-20");
        for (int i = 0; i < n; ++i) {
            const double y = 100.0 * std::sin(0.37 * i + id.size()) + 0.1 * i * i + (id == "a" ? 1e6 : 0.0);
            rows.push_back(
                ForecastRow::make(id, t, {{"price", 1.0 + 0.25 * i}, {"promo", double(i % 2)}}, y));
            t.seconds += 86400;
        }
    }
    const ForecastFrame frame = ForecastFrame::with_default_metadata(rows, Frequency::Daily);
    // Rolling mean 5, difference lag 4 plus one and trend window 5 each need five prior rows.
    const auto built = build_lag_training_rows(layout, frame);
    // Lookback 5: positions 5.. of each series, ids in byte order.
    ASSERT_EQ(built.size(), (25u - 5) + (40u - 5));
    EXPECT_EQ(built.front().series_id, "a");
    EXPECT_EQ(built.back().series_id, "b");
    const auto groups = group_rows_by_series(frame.rows);
    std::size_t mean_features = 0;
    for (const LagTrainingRow& r : built) {
        const auto& series = groups.at(r.series_id);
        const auto here = std::find_if(series.begin(), series.end(),
                                       [&](const ForecastRow& x) { return x.timestamp == r.timestamp; });
        ASSERT_NE(here, series.end());
        EXPECT_EQ(here->target, r.target);
        // The row's own covariates are passed as known values, so both paths read the same inputs.
        const auto predicted =
            build_lag_feature_row(layout, r.series_id, series, r.timestamp, &here->covariates);
        ASSERT_EQ(predicted.size(), layout.feature_names.size());
        ASSERT_EQ(r.features.size(), layout.feature_names.size());
        for (std::size_t k = 0; k < predicted.size(); ++k) {
            const std::string& name = layout.feature_names[k];
            if (name.starts_with("target_roll_mean_") || name.starts_with("target_partial_roll_mean_")) {
                ++mean_features;
                EXPECT_NEAR(r.features[k], predicted[k], 1e-12 * std::fabs(predicted[k])) << name;
            } else {
                EXPECT_EQ(r.features[k], predicted[k]) << name;
            }
        }
    }
    // Four mean features per row: rolling means 2 and 5 and partial means 4 and 40.
    EXPECT_EQ(mean_features, 4 * built.size());
    // One hand check: series a at position 5 has lag 1 = y(4), and elapsed index 5.
    const auto& a = groups.at("a");
    EXPECT_EQ(built[0].features[0], a[4].target);
    // Feature 1 is lag 3, y(2).
    EXPECT_EQ(built[0].features[1], a[2].target);
    const auto elapsed =
        std::find(layout.feature_names.begin(), layout.feature_names.end(), "calendar_elapsed_index");
    EXPECT_EQ(built[0].features[elapsed - layout.feature_names.begin()], 5.0);
    // The feature after the elapsed index is the phase, 5 mod 3 = 2.
    EXPECT_EQ(built[0].features[elapsed - layout.feature_names.begin() + 1], 2.0);
}

} // namespace
} // namespace zandrel::core
