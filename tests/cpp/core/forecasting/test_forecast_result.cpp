/*
 * Tests building forecast results. ForecastResult::create, with_intervals and with_details check
 * predictions, interval bands and detail rows, then sort them. The checks run in a fixed order,
 * and the first failure's message is the one asserted. The builders pred, band, detail and one
 * give a valid default keyed on series a, 2024-01-01, horizon 1, model m, so each case breaks a
 * single field. Level labels, key text, the record table and the to_json/from_json round trip are
 * checked separately. The last block installs a counting g_interrupt_check to test InterruptBudget
 * and that building a long result looks for Ctrl-C and stops when the check throws.
 */
#include "base/interrupt.h"
#include "core/forecasting/frame/result.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ForecastPrediction pred(std::string series, std::string_view time, std::uint64_t h, std::string model,
                        double mean) {
    return {std::move(series), at(time), h, std::move(model), mean};
}

// The defaults point at the one prediction from one(), so only the argument a case overrides can
// make it fail.
ForecastIntervalPrediction band(double level, double lower = 0.0, double upper = 1.0, std::uint64_t h = 1,
                                std::string model = "m") {
    return {"a", at("2024-01-01"), h, std::move(model), level, lower, upper};
}

// Only the key fields are set. The duplicate-detail case shows the remaining defaults pass every
// value check.
ForecastPredictionDetail detail(std::uint64_t h = 1) {
    ForecastPredictionDetail d;
    d.series_id = "a";
    d.timestamp = at("2024-01-01");
    d.horizon = h;
    d.model = "m";
    return d;
}

std::vector<ForecastPrediction> one() {
    return {pred("a", "2024-01-01", 1, "m", 1.0)};
}

TEST(ForecastLevelLabel, WholePercentsAndDecimals) {
    // Levels that are whole percents become pNN, zero-padded as p05 and p01. Other levels become
    // 0_ plus their decimals rounded to six places, with trailing zeros dropped: 0.1234567 gives
    // 0_123457, 0.12345649 gives 0_123456, and 0.0005 gives 0_0005.
    const std::pair<double, const char*> cases[] = {
        {0.05, "p05"},           {0.9, "p90"},
        {0.95, "p95"},           {0.5, "p50"},
        {0.01, "p01"},           {0.975, "0_975"},
        {0.1234567, "0_123457"}, {0.999, "0_999"},
        {0.0005, "0_0005"},      {0.12345649, "0_123456"},
    };
    for (const auto& [level, label] : cases)
        EXPECT_EQ(forecast_level_label(level), label) << level;
}

TEST(ForecastKeyText, JoinsWithUnitSeparator) {
    // Fields are joined by the ASCII unit separator 0x1f, and the timestamp uses the T form. The
    // literal is split after each \x1f so the digits that follow are not taken into the hex
    // escape.
    EXPECT_EQ(forecast_key_text("s", at("2024-03-01 06:30:00"), 12, "naive"), "s\x1f"
                                                                              "2024-03-01T06:30:00\x1f"
                                                                              "12\x1fnaive");
}

TEST(ForecastResultIntervals, ChecksInOrder) {
    struct Case {
        ForecastIntervalPrediction interval;
        const char* message;
    };
    // The cases show the check order. The first band has both a zero horizon and a NaN level and
    // expects the horizon message, so horizon comes before level. Levels must be strictly inside
    // (0, 1), and -0.0 is refused like 0. Bounds must be finite and ordered, and the match to a
    // prediction is checked last.
    const Case cases[] = {
        {band(kNaN, 0, 1, 0), "forecast interval horizon values must be positive"},
        {band(1.0), "forecast interval levels must be finite and in (0, 1)"},
        {band(-0.0), "forecast interval levels must be finite and in (0, 1)"},
        {band(kNaN), "forecast interval levels must be finite and in (0, 1)"},
        {band(0.5, kNaN, 1.0), "forecast interval bounds must be finite"},
        {band(0.5, 2.0, 1.0), "forecast interval lower bounds must not exceed upper bounds"},
        {band(0.5, 0.0, 1.0, 1, "other"), "forecast interval has no matching prediction for series a, "
                                          "timestamp 2024-01-01 00:00:00, horizon 1, "
                                          "model other"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with([&] { ForecastResult::with_intervals(one(), {c.interval}); }, c.message));
}

TEST(ForecastResultIntervals, LevelsCloserThanTinyAreDuplicates) {
    // A level 1e-13 above another counts as the same level and is refused, while 1e-11 apart are
    // kept as two levels.
    EXPECT_TRUE(fails_with([] { ForecastResult::with_intervals(one(), {band(0.9), band(0.9 + 1e-13)}); },
                           "duplicate forecast interval level 0.9000000000001 for series a, timestamp "
                           "2024-01-01 00:00:00, horizon 1, model m"));
    const ForecastResult r =
        ForecastResult::with_intervals(one(), {band(0.9 + 1e-11, 0.25), band(0.9, 0.5), band(0.5, 1.0, 1.0)});
    // The intervals come out sorted by level whatever order they were passed in.
    ASSERT_EQ(r.intervals().size(), 3u);
    EXPECT_EQ(r.intervals()[0].level, 0.5);
    EXPECT_EQ(r.intervals()[1].level, 0.9);
    EXPECT_EQ(r.intervals()[2].level, 0.9 + 1e-11);
    // 1e-11 above 0.9 is a billionth of a percent off: no longer "p90"
    EXPECT_EQ(r.columns(), (std::vector<std::string>{
                               "series_id", "timestamp", "horizon", "model", "prediction",
                               "prediction_lower_p50", "prediction_upper_p50", "prediction_lower_p90",
                               "prediction_upper_p90", "prediction_lower_0_9", "prediction_upper_0_9"}));
    // 5e-12 above is two levels with one label: the record keeps the later interval's bounds
    const ForecastResult shared =
        ForecastResult::with_intervals(one(), {band(0.9 + 5e-12, 0.25), band(0.9, 0.5)});
    // 0.9 and 0.9 + 5e-12 are two distinct levels that share the label p90. columns() lists 5 base
    // columns plus a lower and upper pair per level, 9 in all, even though two pairs carry the
    // same names.
    EXPECT_EQ(shared.columns().size(), 5u + 2u * 2u);
    const json::Value table = shared.table_value();
    const json::Value& record = table.find("records")->as_array()[0];
    // The record holds one pair of p90 keys, so 7 entries in all. The bounds come from the later
    // interval in sorted order, 0.9 + 5e-12 with lower 0.25, which overwrites 0.5.
    EXPECT_EQ(record.find("prediction_lower_p90")->as_number().as_f64(), 0.25);
    EXPECT_EQ(record.as_object().size(), 7u);
}

TEST(ForecastResultIntervals, PredictionErrorsWinOverIntervalErrors) {
    std::vector<ForecastPrediction> twice = {pred("a", "2024-01-01", 1, "m", 1.0),
                                             pred("a", "2024-01-01", 1, "m", 2.0)};
    // band(7.0) has an invalid level, yet the duplicate-prediction message is the one reported, so
    // predictions are checked before intervals.
    EXPECT_TRUE(fails_with([&] { ForecastResult::with_intervals(twice, {band(7.0)}); },
                           "duplicate forecast prediction for series a, timestamp 2024-01-01 00:00:00, "
                           "horizon 1, model m"));
}

TEST(ForecastResultDetails, ChecksAndOrder) {
    // with builds the default detail and applies one mutation, giving a detail that breaks exactly
    // one rule.
    auto with = [](auto set) {
        ForecastPredictionDetail d = detail();
        set(d);
        return d;
    };
    struct Case {
        ForecastPredictionDetail d;
        const char* message;
    };
    // The check order is horizon, then base_mean, spatial_correction and kriging_variance for
    // finiteness, then kriging_variance for sign, then the match to a prediction. Even -1e-300
    // counts as negative.
    const Case cases[] = {
        {detail(0), "forecast detail horizon values must be positive"},
        {with([](auto& d) { d.base_mean = kNaN; }), "forecast detail base_mean values must be finite"},
        {with([](auto& d) { d.spatial_correction = -INFINITY; }),
         "forecast detail spatial_correction values must be finite"},
        {with([](auto& d) { d.kriging_variance = kNaN; }),
         "forecast detail kriging_variance values must be finite"},
        {with([](auto& d) { d.kriging_variance = -1e-300; }),
         "forecast detail kriging_variance values must be nonnegative"},
        {with([](auto& d) { d.model = "x"; }),
         "forecast detail has no matching prediction for series a, timestamp 2024-01-01 00:00:00, horizon 1, "
         "model x"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(fails_with([&] { ForecastResult::with_details(one(), {}, {c.d}); }, c.message));
    EXPECT_TRUE(
        fails_with([] { ForecastResult::with_details(one(), {}, {detail(), detail()}); },
                   "duplicate forecast detail for series a, timestamp 2024-01-01 00:00:00, horizon 1, "
                   "model m"));
    // -0.0 passes the nonnegative check, since it compares equal to zero.
    const ForecastResult r =
        ForecastResult::with_details(one(), {}, {with([](auto& d) { d.kriging_variance = -0.0; })});
    EXPECT_EQ(r.details().size(), 1u);
    // When details are present, the column list ends with metadata.
    EXPECT_EQ(r.columns().back(), "metadata");
}

TEST(ForecastResultTable, IntervalsOfOnePredictionShareARecord) {
    const ForecastResult r = ForecastResult::with_intervals(
        {pred("a", "2024-01-01", 1, "m", 1.0), pred("b", "2024-01-01", 1, "m", 2.0)},
        {band(0.8, 0.5, 1.5), band(0.95, 0.25, 1.75)});
    const json::Value table = r.table_value();
    const json::Value::Array& records = table.find("records")->as_array();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].find("prediction_lower_p80")->as_number().as_f64(), 0.5);
    EXPECT_EQ(records[0].find("prediction_upper_p95")->as_number().as_f64(), 1.75);
    // Series b has no intervals, so its record has no band keys at all rather than null values.
    EXPECT_EQ(records[1].find("prediction_lower_p80"), nullptr);
    // Writing to JSON and reading it back gives an equal result, bands included.
    EXPECT_EQ(ForecastResult::from_json(r.to_json()), r);
}

TEST(ForecastResultJson, RecordFormKeepsDocumentOrderUntilTheConstructorSorts) {
    // In the record form, the predictions are listed b then a. create's sort puts a first, and the
    // .5 fraction reads as 500000000 nanoseconds.
    const ForecastResult r = ForecastResult::from_json(
        R"({"predictions":[{"series_id":"b","timestamp":"2024-01-01T00:00:00","horizon":1,"model":"m","mean":1},
                           {"series_id":"a","timestamp":"2024-01-01T00:00:00.5","horizon":1,"model":"m","mean":2.5}]})");
    ASSERT_EQ(r.predictions().size(), 2u);
    EXPECT_EQ(r.predictions()[0].series_id, "a");
    EXPECT_EQ(r.predictions()[0].timestamp.nanos, 500000000u);
    EXPECT_EQ(r.predictions()[1].mean, 1.0);
}

} // namespace
} // namespace zandrel::core

namespace zandrel::core {
namespace {

// Thrown by the counting check, so a test can tell an interrupt apart from any other exception.
struct Interrupted {};

// Counts the looks for Ctrl-C, and throws from the `throw_at`-th on (0: never); installed for the scope.
struct CountedInterruptCheck {
    // These counters are static so that the captureless lambda stored in g_interrupt_check can
    // reach them.
    static inline int calls = 0;
    static inline int throw_at = 0;
    explicit CountedInterruptCheck(int throw_from) {
        calls = 0;
        throw_at = throw_from;
        g_interrupt_check = [] {
            // With throw_at 0, ++calls is never 0 and the second term needs throw_at above 0, so
            // nothing is thrown; otherwise every look from throw_at on throws.
            if (++calls == throw_at || (throw_at > 0 && calls > throw_at)) throw Interrupted{};
        };
    }
    // Clearing the global on scope exit keeps later code from calling a check tied to these
    // counters.
    ~CountedInterruptCheck() { g_interrupt_check = nullptr; }
};

TEST(InterruptBudget, LooksOnceEachTimeItsShareOfWorkIsSpent) {
    const CountedInterruptCheck counted(0);
    InterruptBudget budget;
    // kInterruptWork - 1 units stay below one share, so there is no look yet; the single unit
    // after it completes the share and triggers the first look.
    budget.spend(kInterruptWork - 1);
    EXPECT_EQ(CountedInterruptCheck::calls, 0);
    budget.spend(1);
    EXPECT_EQ(CountedInterruptCheck::calls, 1);
    // Half a share after a look stays below the next threshold.
    budget.spend(kInterruptWork / 2);
    EXPECT_EQ(CountedInterruptCheck::calls, 1);
    budget.spend(std::numeric_limits<std::uint32_t>::max()); // one long step is one look
    EXPECT_EQ(CountedInterruptCheck::calls, 2);
}

std::vector<ForecastPrediction> long_horizon(std::uint64_t steps) {
    std::vector<ForecastPrediction> rows;
    const ForecastPrediction first = pred("a", "2024-01-01", 1, "m", 1.0);
    // h is unsigned, so the loop relies on the h >= 1 test failing once --h takes 1 to 0. Each row
    // lies h days after 2024-01-01 and has mean h.
    for (std::uint64_t h = steps; h >= 1; --h) // reversed, so the sort has work to do
        rows.push_back({first.series_id,
                        Timestamp{first.timestamp.seconds + static_cast<std::int64_t>(h) * 86400, 0}, h,
                        first.model, static_cast<double>(h)});
    return rows;
}

TEST(ForecastResultInterrupt, ALongResultLooksForCtrlCWhileItIsCheckedAndSortedAndStopsWhenAsked) {
    const std::uint64_t steps = 40000;
    {
        const CountedInterruptCheck counted(0);
        const ForecastResult result = ForecastResult::create(long_horizon(steps));
        ASSERT_EQ(result.predictions().size(), steps);
        // After sorting, horizons run from 1 to steps, the reverse of the input order.
        EXPECT_EQ(result.predictions().front().horizon, 1u);
        EXPECT_EQ(result.predictions().back().horizon, steps);
        EXPECT_GE(CountedInterruptCheck::calls, 2); // sorting and the duplicate scan both look
    }
    // Throwing from the first look shows that create lets the check's exception propagate out of
    // the work.
    const CountedInterruptCheck interrupt(1);
    EXPECT_THROW(ForecastResult::create(long_horizon(steps)), Interrupted);
}

} // namespace
} // namespace zandrel::core
