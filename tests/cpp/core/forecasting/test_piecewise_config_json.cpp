/*
 * These tests cover the JSON writer and reader of the piecewise seasonal configuration. A
 * hand-written default text fixes the member order and number formatting, and helpers splice a
 * single member's raw value into that text. Each test either writes a configuration, reads text
 * back through a text reader that is then finished, or compares the reader's error message with
 * its position suffix cut off. Round trips are checked by comparing written text rather than
 * fields, so any member that comes back written differently shows up as a text mismatch.
 */
#include "core/forecasting/piecewise/piecewise_config.h"
#include "forecast_test_support.h"
#include "json/error.h"
#include "json/record.h"
#include "json/text_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::at;
using Config = PiecewiseLinearSeasonalConfig;

// The default configuration written by hand from the member table.
const std::string kDefaultText =
    R"({"growth":"Linear","component_mode":"Additive","fit_loss":"Squared","huber_delta":1.345,)"
    R"("irls_iterations":5,"changepoints":25,"changepoint_range":1.0,"changepoint_timestamps":[],)"
    R"("yearly_fourier_order":0,"weekly_fourier_order":3,"daily_fourier_order":0,)"
    R"("auto_yearly_seasonality":true,"auto_weekly_seasonality":true,"auto_daily_seasonality":true,)"
    R"("custom_seasonalities":[],"changepoint_l2_regularization":0.05,"changepoint_l1_regularization":0.0,)"
    R"("seasonality_l2_regularization":0.01,"yearly_l2_regularization":null,"weekly_l2_regularization":null,)"
    R"("daily_l2_regularization":null,"event_l2_regularization":0.01,"regressor_l2_regularization":0.01,)"
    R"("event_l2_regularization_by_name":{},"regressor_l2_regularization_by_name":{},"events":[],)"
    R"("event_mode":null,"extra_regressors":[],"regressor_modes":{},"extra_regressor_monotonic_constraints":{},)"
    R"("regressor_standardization":"Auto","future_regressors":{},"future_regressors_by_series":{},)"
    R"("trend_adjustments":{},"trend_adjustments_by_series":{},"residual_shock_window":0,)"
    R"("residual_shock_scale":0.0,"residual_shock_decay":1.0,"interval_levels":[],"quantile_levels":[],)"
    R"("uncertainty_samples":0,"trend_uncertainty_policy":"Laplace","trend_uncertainty_scale":1.0,)"
    R"("coefficient_uncertainty_scale":1.0,"uncertainty_seed":14172296343723622691,"cap":null,"floor":0.0,)"
    R"("cap_regressor":null,"floor_regressor":null})";

// The buffer is pre-filled so the test proves serialize_json appends to existing content instead
// of replacing it. substr(7) then drops exactly the seven characters of "prefix:".
std::string written(const Config& config) {
    std::string out = "prefix:";
    config.serialize_json(out);
    // rfind starting at position 0 can only match at the very start, so a result of 0 means the
    // prefix survived untouched.
    EXPECT_EQ(out.rfind("prefix:", 0), 0U); // appends
    return out.substr(7);
}

// A failure in either deserialize_json or finish surfaces as json::ReadError, which read_error
// catches.
Config read(const std::string& text) {
    json::TextInput reader(text);
    Config config = Config::deserialize_json(reader);
    reader.finish();
    return config;
}

// The default text with the value of `key` replaced by `value` (raw JSON).
std::string with_member(const std::string& key, const std::string& value) {
    // The value is found by scanning from just after the key's colon to the first comma at nesting
    // depth 0, or to a closing bracket that would take the depth below 0. For example,
    // "changepoints" yields the value 25, and "floor_regressor" ends at the object's final brace.
    std::string text = kDefaultText;
    // The quotes on both sides of the key plus the colon make the match exact. Without them,
    // "event_l2_regularization" would also match inside "event_l2_regularization_by_name".
    const std::string marker = "\"" + key + "\":";
    const std::size_t at_key = text.find(marker);
    EXPECT_NE(at_key, std::string::npos) << key;
    std::size_t start = at_key + marker.size();
    std::size_t end = start;
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
        const char ch = text[end];
        // Brackets and commas inside a quoted string are not structure, so they are skipped until
        // the closing quote.
        if (in_string) {
            if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        if (ch == '[' || ch == '{') ++depth;
        if (ch == ']' || ch == '}') {
            // A closing bracket at depth 0 belongs to the enclosing object, so it ends the last
            // member's value.
            if (depth == 0) break;
            --depth;
        }
        // Commas inside nested values such as the custom_seasonalities array sit at depth 1 or
        // more and do not end the value.
        if (ch == ',' && depth == 0) break;
    }
    // Everything before the value is kept, and so is the terminating comma or brace and everything
    // after it.
    return text.substr(0, start) + value + text.substr(end);
}

// Returns the message up to " at line ", so expectations do not depend on positions. Returns "no
// error" when the read succeeds, which is how the case table checks that a value is accepted.
std::string read_error(const std::string& text) {
    try {
        read(text);
    } catch (const json::ReadError& e) {
        const std::string message = e.what();
        return message.substr(0, message.find(" at line "));
    }
    return "no error";
}

// Both directions must agree with the hand-written text. Float members keep a trailing .0, as in
// 1.0 and 0.0, and optional members with no value write null.
TEST(PiecewiseConfigJson, DefaultsWriteTheMemberTableInOrder) {
    EXPECT_EQ(written(Config{}), kDefaultText);
    const Config back = read(kDefaultText);
    EXPECT_EQ(written(back), kDefaultText);
}

// Almost every member is set away from its default. The test checks selected fragments of the
// output and then a full text round trip.
TEST(PiecewiseConfigJson, FullConfigurationRoundTrips) {
    Config c;
    c.growth = Growth::Logistic;
    c.component_mode = ComponentMode::Multiplicative;
    c.fit_loss = FitLoss::Huber;
    // The 250000000 nanoseconds are expected to come out as the millisecond fraction ".250".
    c.changepoint_timestamps = {{at("2024-01-01 12:30").seconds, 250000000}, at("2024-02-01")};
    c.custom_seasonalities = {{"monthly", 30.5, 3, ComponentMode::Additive, "on", 0.5},
                              {"q", 91.25, 1, std::nullopt, std::nullopt, std::nullopt}};
    c.yearly_l2_regularization = 0.25;
    c.event_l2_regularization_by_name = {{"h", 2.0}};
    c.events = {{"h", at("2024-12-25 23:00"), -2, 1}};
    c.event_mode = ComponentMode::Additive;
    // The list keeps its given order: the expected text has "b" before "a".
    c.extra_regressors = {"b", "a"};
    c.regressor_modes = {{"a", ComponentMode::Multiplicative}};
    c.extra_regressor_monotonic_constraints = {{"a", -1}, {"b", 1}};
    c.regressor_standardization = RegressorStandardization::None;
    // Map members are written in key order, so "a" comes before "b". For trend_adjustments the
    // order is numeric, giving "2" before "10", even though "10" sorts first as a string.
    c.future_regressors = {{"b", {1.0, 2.5}}, {"a", {}}};
    c.future_regressors_by_series = {{"s1", {{"a", {3.0}}}}};
    c.trend_adjustments = {{10, 1.5}, {2, 0.5}};
    c.trend_adjustments_by_series = {{"s1", {{3, 1.1}}}};
    c.interval_levels = {0.8, 0.95};
    c.quantile_levels = {0.1};
    c.trend_uncertainty_policy = UncertaintyDistribution::Normal;
    // The u64 maximum must be written as the exact integer 18446744073709551615, not as a float.
    c.uncertainty_seed = std::numeric_limits<std::uint64_t>::max();
    c.cap = 10.0;
    c.floor = -1.0;
    c.cap_regressor = "capacity";
    c.floor_regressor = "base";
    const std::string text = written(c);
    for (
        const char* piece :
        {R"("changepoint_timestamps":["2024-01-01T12:30:00.250","2024-02-01T00:00:00"])",
         R"("custom_seasonalities":[{"name":"monthly","period_days":30.5,"fourier_order":3,"mode":"Additive",)"
         R"("condition_name":"on","l2_regularization":0.5},{"name":"q","period_days":91.25,"fourier_order":1,)"
         R"("mode":null,"condition_name":null,"l2_regularization":null}])",
         R"("events":[{"name":"h","timestamp":"2024-12-25T23:00:00","lower_window":-2,"upper_window":1}])",
         R"("future_regressors":{"a":[],"b":[1.0,2.5]})", R"("trend_adjustments":{"2":0.5,"10":1.5})",
         R"("trend_adjustments_by_series":{"s1":{"3":1.1}})", R"("uncertainty_seed":18446744073709551615)",
         R"("extra_regressors":["b","a"])", R"("growth":"Logistic")",
         R"("regressor_standardization":"None")"})
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
    // Writing the configuration that was read must reproduce the text exactly.
    EXPECT_EQ(written(read(text)), text);
    EXPECT_EQ(read(text).uncertainty_seed, 18446744073709551615ULL);
}

// A non-finite double writes null. Reading null back gives NaN for a plain double and an empty
// value for an optional member.
TEST(PiecewiseConfigJson, NonFiniteFloatsWriteNull) {
    Config c;
    c.cap = std::numeric_limits<double>::infinity();
    c.huber_delta = std::numeric_limits<double>::quiet_NaN();
    const std::string text = written(c);
    EXPECT_NE(text.find(R"("huber_delta":null)"), std::string::npos);
    // Whatever the writer puts out reads back: null in a plain float member is NaN.
    EXPECT_TRUE(std::isnan(read(text).huber_delta));
    // With huber_delta finite again, this round trip shows that an infinite cap reads back as no
    // cap.
    c.huber_delta = 1.0;
    EXPECT_FALSE(read(written(c)).cap.has_value());
    // Here the seasonality's period_days is infinite and its l2_regularization is NaN, so both
    // must write null.
    PiecewiseLinearSeasonality s{"m",          std::numeric_limits<double>::infinity(), 1, std::nullopt,
                                 std::nullopt, std::numeric_limits<double>::quiet_NaN()};
    c.custom_seasonalities = {s};
    EXPECT_NE(written(c).find(R"("period_days":null,"fourier_order":1,"mode":null,"condition_name":null,)"
                              R"("l2_regularization":null)"),
              std::string::npos);
    EXPECT_TRUE(std::isnan(read(written(c)).custom_seasonalities[0].period_days));
    // Once period_days is finite, the NaN l2_regularization still reads back as empty.
    c.custom_seasonalities[0].period_days = 7.0;
    EXPECT_FALSE(read(written(c)).custom_seasonalities[0].l2_regularization.has_value());
}

// Fractions use the shortest of 3, 6 or 9 digits that holds the nanoseconds. 500000000 gives
// ".500", 2000 gives ".000002", 7 gives ".000000007", and zero nanoseconds gives no fraction at
// all.
TEST(PiecewiseConfigJson, DateTimeFractions) {
    Config c;
    Timestamp base = at("2024-01-01 00:01:01");
    c.changepoint_timestamps = {{base.seconds, 500000000}, {base.seconds, 2000}, {base.seconds, 7}, base};
    EXPECT_NE(written(c).find(R"(["2024-01-01T00:01:01.500","2024-01-01T00:01:01.000002",)"
                              R"("2024-01-01T00:01:01.000000007","2024-01-01T00:01:01"])"),
              std::string::npos);
}

struct ReadCase {
    std::string key;
    std::string value;
    // An empty error string means the value must be accepted.
    std::string error; // empty: reads
};

// Each case splices one value into the default text. Variant names are case-sensitive, and a
// variant may also appear as a one-key object holding null. Integers must fit their target type
// exactly: -128 fits i8 but 128 does not. 2^64 is parsed as a float and rejected for u64. Map keys
// that stand for integers must be integer strings. Events may be written as a positional array and
// may carry unknown nested fields.
TEST(PiecewiseConfigJson, MemberReadingRules) {
    const std::vector<ReadCase> cases = {
        {"growth", R"("linear")", "unknown variant `linear`, expected one of `Linear`, `Flat`, `Logistic`"},
        {"growth", R"("Linear")", ""},
        {"growth", R"({"Logistic":null})", ""},
        {"component_mode", R"("additive")",
         "unknown variant `additive`, expected `Additive` or `Multiplicative`"},
        {"fit_loss", R"({"Huber":null})", ""},
        {"fit_loss", R"({"Huber":0})", "invalid type: integer `0`, expected unit"},
        {"regressor_standardization", R"("None")", ""},
        {"regressor_standardization", "null", "expected value"},
        {"trend_uncertainty_policy", "7", "expected value"},
        {"trend_uncertainty_policy", R"("laplace")",
         "unknown variant `laplace`, expected `Normal` or `Laplace`"},
        {"fit_loss", R"("Absolute")", "unknown variant `Absolute`, expected `Squared` or `Huber`"},
        {"event_mode", "null", ""},
        {"event_mode", R"("Multiplicative")", ""},
        {"irls_iterations", "5.0", "invalid type: floating point `5.0`, expected usize"},
        {"irls_iterations", "-1", "invalid value: integer `-1`, expected usize"},
        {"huber_delta", "2", ""},
        {"uncertainty_seed", "18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, "
         "expected u64"},
        {"extra_regressor_monotonic_constraints", R"({"a":128})",
         "invalid value: integer `128`, expected i8"},
        {"extra_regressor_monotonic_constraints", R"({"a":-128})", ""},
        {"trend_adjustments", R"({"3":1.1})", ""},
        {"trend_adjustments", R"({"three":1.1})", R"(invalid type: string "three", expected u64)"},
        {"trend_adjustments", R"({"3.5":1.1})", R"(invalid type: string "3.5", expected u64)"},
        {"changepoint_timestamps", R"(["2024-01-01T00:00:00"])", ""},
        {"changepoint_timestamps", "null", "invalid type: null, expected a sequence"},
        {"events", R"([{"name":"h","timestamp":"2024-01-01T00:00:00","lower_window":1.5,"upper_window":2}])",
         "invalid type: floating point `1.5`, expected i32"},
        {"events",
         R"([{"name":"h","timestamp":"2024-01-01T00:00:00","lower_window":3000000000,"upper_window":2}])",
         "invalid value: integer `3000000000`, expected i32"},
        {"events", R"([{"name":"h","name":"g"}])", "duplicate field `name`"},
        {"events", R"([{"name":"h","timestamp":"2024-01-01T00:00:00","lower_window":0}])",
         "missing field `upper_window`"},
        {"events", R"([["h","2024-01-01T00:00:00",-2,1]])", ""},
        {"events",
         R"([{"name":"h","timestamp":"2024-01-01T00:00:00","x":[1,{}],"lower_window":0,"upper_window":0}])",
         ""},
        {"custom_seasonalities", R"([["m",7.0,1]])",
         "invalid length 3, expected struct PiecewiseLinearSeasonality with 6 elements"},
        {"custom_seasonalities", R"([{"name":"m","period_days":7,"fourier_order":1}])", ""},
        {"custom_seasonalities", R"([{"name":"m","period_days":7,"fourier_order":-1}])",
         "invalid value: integer `-1`, expected usize"},
    };
    for (const ReadCase& c : cases) {
        const std::string text = with_member(c.key, c.value);
        // The key and value are streamed into the failure message so a failing case can be
        // identified.
        EXPECT_EQ(read_error(text), c.error.empty() ? "no error" : c.error) << c.key << " = " << c.value;
    }
}

TEST(PiecewiseConfigJson, ReadValues) {
    // When a map key repeats, the last value wins, so "3" maps to 1.2. The integer 2 reads as the
    // double 2.0.
    Config c = read(with_member("trend_adjustments", R"({"3":1.1,"3":1.2,"12":2})"));
    EXPECT_EQ(c.trend_adjustments, (TrendAdjustmentMap{{3, 1.2}, {12, 2.0}}));
    c = read(with_member("future_regressors", R"({"b":[1],"a":[2,3]})"));
    // Values read as integers write back as floats, and the keys come out sorted.
    EXPECT_NE(written(c).find(R"("future_regressors":{"a":[2.0,3.0],"b":[1.0]})"), std::string::npos);
    c = read(with_member("growth", R"({"Logistic":null})"));
    EXPECT_EQ(c.growth, Growth::Logistic);
    // The array form of an event is positional: name, timestamp, lower_window, upper_window.
    c = read(with_member("events", R"([["h","2024-01-01T06:00:00",-2,1]])"));
    ASSERT_EQ(c.events.size(), 1U);
    EXPECT_EQ(c.events[0].timestamp, at("2024-01-01 06:00"));
    EXPECT_EQ(c.events[0].lower_window, -2);
    EXPECT_EQ(c.events[0].upper_window, 1);
    // Fields left out of a seasonality object read as empty optionals. The integer 7 is accepted
    // for period_days.
    c = read(with_member("custom_seasonalities", R"([{"name":"m","period_days":7,"fourier_order":1}])"));
    EXPECT_FALSE(c.custom_seasonalities[0].mode || c.custom_seasonalities[0].condition_name ||
                 c.custom_seasonalities[0].l2_regularization);
    EXPECT_EQ(c.custom_seasonalities[0].period_days, 7.0);
    c = read(with_member("extra_regressor_monotonic_constraints", R"({"a":-128})"));
    EXPECT_EQ(c.extra_regressor_monotonic_constraints.at("a"), -128);
}

TEST(PiecewiseConfigJson, ObjectAndArrayForms) {
    // Unknown keys are skipped; a case-changed key is unknown; an escaped letter still names the key.
    std::string text = kDefaultText;
    // Inserting at index 1 places the unknown member right after the opening brace, so it is read
    // before any known key.
    text.insert(1, R"("extra":{"deep":[1,2,null]},)");
    EXPECT_EQ(written(read(text)), kDefaultText);
    std::string renamed = kDefaultText;
    // Characters 2 to 7 are exactly "growth", which sits right after the opening brace and quote.
    // Renaming it leaves the required key absent.
    renamed.replace(2, 6, "Growth");
    EXPECT_EQ(read_error(renamed), "missing field `growth`");
    std::string escaped = kDefaultText;
    escaped.replace(2, 6, R"(gr\u006fwth)");
    EXPECT_EQ(written(read(escaped)), kDefaultText);
    // The duplicate is reported even though every other member is missing, so duplicates are
    // caught as they are met, before the missing-field check.
    EXPECT_EQ(read_error(R"({"growth":"Linear","growth":"Flat"})"), "duplicate field `growth`");
    // The interval levels travel as interval_levels; the constructor keyword is not a key.
    std::string keyword = kDefaultText;
    // 17 is the length of the quoted key: 15 letters plus two quotes.
    keyword.replace(keyword.find("\"interval_levels\""), 17, "\"prediction_interval_levels\"");
    EXPECT_EQ(read_error(keyword), "missing field `interval_levels`");
    // Optional members may be left out.
    std::string without = kDefaultText;
    const std::string optional_tail = R"(,"cap_regressor":null,"floor_regressor":null)";
    // The two members being dropped are the last two in the text, so removing them leaves valid
    // JSON.
    without.replace(without.find(optional_tail), optional_tail.size(), "");
    EXPECT_EQ(written(read(without)), kDefaultText);

    EXPECT_EQ(read_error("3"), "invalid type: integer `3`, expected struct PiecewiseLinearSeasonalConfig");
    // Only the first 12 characters of the message are compared.
    EXPECT_EQ(read_error(R"({"growth":"Linear",})").substr(0, 12), "trailing com");

    // The array form: the 49 values in order, null for the optional ones.
    std::string array = "[";
    std::size_t count = 0;
    for (const char* key : {"growth",
                            "component_mode",
                            "fit_loss",
                            "huber_delta",
                            "irls_iterations",
                            "changepoints",
                            "changepoint_range",
                            "changepoint_timestamps",
                            "yearly_fourier_order",
                            "weekly_fourier_order",
                            "daily_fourier_order",
                            "auto_yearly_seasonality",
                            "auto_weekly_seasonality",
                            "auto_daily_seasonality",
                            "custom_seasonalities",
                            "changepoint_l2_regularization",
                            "changepoint_l1_regularization",
                            "seasonality_l2_regularization",
                            "yearly_l2_regularization",
                            "weekly_l2_regularization",
                            "daily_l2_regularization",
                            "event_l2_regularization",
                            "regressor_l2_regularization",
                            "event_l2_regularization_by_name",
                            "regressor_l2_regularization_by_name",
                            "events",
                            "event_mode",
                            "extra_regressors",
                            "regressor_modes",
                            "extra_regressor_monotonic_constraints",
                            "regressor_standardization",
                            "future_regressors",
                            "future_regressors_by_series",
                            "trend_adjustments",
                            "trend_adjustments_by_series",
                            "residual_shock_window",
                            "residual_shock_scale",
                            "residual_shock_decay",
                            "interval_levels",
                            "quantile_levels",
                            "uncertainty_samples",
                            "trend_uncertainty_policy",
                            "trend_uncertainty_scale",
                            "coefficient_uncertainty_scale",
                            "uncertainty_seed",
                            "cap",
                            "floor",
                            "cap_regressor",
                            "floor_regressor"}) {
        const std::string marker = std::string("\"") + key + "\":";
        const std::size_t start = kDefaultText.find(marker) + marker.size();
        // Replacing the value with the single character "@" shrinks the text by the value's length
        // minus one. For "changepoints", whose value is 25, the text shrinks by 1, so value_length
        // comes out as 2.
        const std::string rest = with_member(key, "@");
        const std::size_t at_mark = rest.find('@');
        const std::size_t value_length = kDefaultText.size() - (rest.size() - 1);
        // The default text has no "@", so the first "@" marks where the value starts. It must
        // match the offset found from the key.
        ASSERT_EQ(at_mark, start);
        array += (count++ ? "," : "") + kDefaultText.substr(start, value_length);
    }
    EXPECT_EQ(count, 49U);
    // Unlike the object form, the array form must list all 49 values, with null written for the
    // empty optional ones.
    EXPECT_EQ(written(read(array + "]")), kDefaultText);
    const std::size_t last_comma = array.rfind(',');
    // Dropping the last value gives 48 elements, one short of the required count.
    EXPECT_EQ(read_error(array.substr(0, last_comma) + "]"),
              "invalid length 48, expected struct PiecewiseLinearSeasonalConfig with 49 elements");
    // The array string has no closing bracket yet, so this text carries a 50th element. That extra
    // element is reported as trailing characters, not as an invalid length.
    EXPECT_EQ(read_error(array + ",1]"), "trailing characters");
}

} // namespace
} // namespace zandrel::core
