/*
 * Tests ForecastFrame construction and the queries built on it. create sorts rows by series id
 * bytes and then by time, renames an empty series id to __single__, and checks role lists,
 * targets, covariates, duplicate timestamps and step spacing in a fixed order. subset and
 * observed_target_frame derive new frames that pass through the same validation, and
 * from_weighted_rows and from_raw_rows parse text rows and then build a frame the same way. Each
 * expected failure is checked by the error text it reports.
 */
#include "core/forecasting/frame/frame.h"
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
using testing::row;

// These probe the finiteness checks on targets, covariates and sample weights.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the three covariate role lists are set; all other metadata fields keep their defaults.
ForecastFrameMetadata roles(std::vector<std::string> s, std::vector<std::string> k,
                            std::vector<std::string> h) {
    ForecastFrameMetadata m;
    m.static_covariates = std::move(s);
    m.known_future_covariates = std::move(k);
    m.historical_covariates = std::move(h);
    return m;
}

TEST(ForecastFrameCreate, SortsBySeriesBytesThenTimeAndNamesEmptyIdsSingle) {
    std::vector<ForecastRow> rows = {row("b", "2024-01-02", 4),  row("a", "2024-01-02", 2),
                                     row("B", "2024-01-01", 9),  row("a", "2024-01-01", 1),
                                     row("aa", "2024-01-01", 5), row("b", "2024-01-01", 3)};
    rows.push_back(ForecastRow{"", at("2024-01-01"), 7, {}});
    const ForecastFrame f = ForecastFrame::create(rows, Frequency::Daily, {});
    std::vector<std::string> order;
    std::vector<double> targets;
    for (const ForecastRow& r : f.rows) {
        // Characters 8 and 9 of the timestamp text are the day of the month, so each label reads
        // like "a@02".
        order.push_back(r.series_id + "@" + forecast_datetime_text(r.timestamp).substr(8, 2));
        targets.push_back(r.target);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"B@01", "__single__@01", "a@01", "a@02", "aa@01", "b@01", "b@02"}));
    EXPECT_EQ(targets, (std::vector<double>{9, 7, 1, 2, 5, 3, 4}));
    EXPECT_EQ(f.series_ids(), (std::vector<std::string>{"B", "__single__", "a", "aa", "b"}));
}

TEST(ForecastFrameCreate, ChecksInTheStatedOrder) {
    struct Case {
        const char* name;
        std::vector<ForecastRow> rows;
        ForecastFrameMetadata metadata;
        std::string message;
    };
    ForecastFrameMetadata missing_targets;
    missing_targets.allow_missing_targets = true;
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    const std::vector<Case> cases = {
        {"no rows", {}, roles({""}, {}, {}), "forecast frame must contain at least one row"},
        {"empty static name",
         {row("a", "2024-01-01", 1)},
         roles({""}, {}, {}),
         "static_covariates must not contain empty column names"},
        {"twice in a list before the role check",
         {row("a", "2024-01-01", 1)},
         roles({"p", "p"}, {}, {"p"}),
         "static_covariates must not contain duplicate column names"},
        {"two roles without any row carrying it",
         {row("a", "2024-01-01", 1)},
         roles({"p"}, {}, {"p"}),
         "forecast covariate columns must belong to only one role"},
        {"empty historical name after valid lists",
         {row("a", "2024-01-01", 1)},
         roles({"p"}, {"q"}, {""}),
         "historical_covariates must not contain empty column names"},
        {"known-future twice",
         {row("a", "2024-01-01", 1)},
         roles({}, {"q", "q"}, {}),
         "known_future_covariates must not contain duplicate column names"},
        {"role lists before rows",
         {row("a", "2024-01-01", kInf)},
         roles({"p"}, {"p"}, {}),
         "forecast covariate columns must belong to only one role"},
        {"infinite target even when missing ones are allowed",
         {row("a", "2024-01-01", -kInf)},
         missing_targets,
         "forecast targets must not be infinite"},
        {"NaN target",
         {row("a", "2024-01-01", kNaN)},
         {},
         "forecast targets must be finite unless "
         "allow_missing_targets is enabled"},
        {"empty covariate name",
         {row("a", "2024-01-01", 1, {{"", 1.0}})},
         {},
         "forecast covariate names must not be empty"},
        {"infinite covariate",
         {row("a", "2024-01-01 06:00", 1, {{"a", 1.0}, {"b", kInf}})},
         {},
         "forecast covariate b for series a at 2024-01-01 06:00:00 must not be infinite"},
        {"NaN covariate",
         {row("", "2024-01-01", 1, {{"c", kNaN}})},
         {},
         "forecast covariate c for series __single__ at 2024-01-01 00:00:00 must be finite unless "
         "allow_missing_covariates is enabled"},
        {"empty id and __single__ collide",
         {row("__single__", "2024-01-01", 1), row("", "2024-01-01", 2)},
         {},
         "duplicate forecast timestamp 2024-01-01 00:00:00 for series __single__"},
        {"duplicate even when irregular is allowed",
         {row("a", "2024-01-05", 1), row("a", "2024-01-05", 2)},
         irregular,
         "duplicate forecast timestamp 2024-01-05 00:00:00 for series a"},
        {"duplicate before the spacing check",
         {row("a", "2024-01-01", 1), row("a", "2024-01-09", 2), row("a", "2024-01-09", 3)},
         {},
         "duplicate forecast timestamp 2024-01-09 00:00:00 for series a"},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(
            fails_with([&] { ForecastFrame::create(c.rows, Frequency::Daily, c.metadata); }, c.message))
            << c.name;
}

TEST(ForecastFrameCreate, RequiresExactlyOneStepWithinASeries) {
    // The rows are sorted to 00:00, 01:00 and 03:00 before spacing is checked, so the error names
    // the 01:00 to 03:00 pair: 7200 seconds observed against 3600 expected.
    const std::vector<ForecastRow> hourly = {row("s", "2024-01-01 00:00", 1), row("s", "2024-01-01 03:00", 3),
                                             row("s", "2024-01-01 01:00", 2)};
    EXPECT_TRUE(
        fails_with([&] { ForecastFrame::create(hourly, Frequency::Hourly, {}); },
                   "irregular forecast frequency for series s between 2024-01-01 01:00:00 and "
                   "2024-01-01 03:00:00; expected TimeSpan { seconds: 3600, nanoseconds: 0 }, observed "
                   "TimeSpan { seconds: 7200, nanoseconds: 0 }"));
    ForecastFrameMetadata irregular;
    irregular.allow_irregular = true;
    EXPECT_EQ(ForecastFrame::create(hourly, Frequency::Hourly, irregular).rows.size(), 3u);

    // Two hourly series half an hour apart: only neighbours of one series are compared.
    const std::vector<ForecastRow> offset = {row("a", "2024-01-01 00:00", 1), row("b", "2024-01-01 00:30", 1),
                                             row("a", "2024-01-01 01:00", 1),
                                             row("b", "2024-01-01 01:30", 1)};
    // Series are checked one at a time, so the 30-minute offset between a and b never counts as a
    // step.
    EXPECT_EQ(ForecastFrame::create(offset, Frequency::Hourly, {}).rows.size(), 4u);

    // Half a second late: the nanosecond remainder counts.
    ForecastRow late = row("d", "2024-01-02", 2);
    // Half a second over a day makes the observed step 86400 s plus 500000000 ns, which fails the
    // exact comparison; the timestamp text shows it as .500.
    late.timestamp.nanos = 500000000;
    EXPECT_TRUE(fails_with(
        [&] {
            ForecastFrame::create({row("d", "2024-01-01", 1), late}, Frequency::Daily, {});
        },
        "irregular forecast frequency for series d between 2024-01-01 00:00:00 and "
        "2024-01-02 00:00:00.500; expected TimeSpan { seconds: 86400, nanoseconds: 0 }, "
        "observed TimeSpan { seconds: 86400, nanoseconds: 500000000 }"));
    // A single row needs no spacing; weekly steps are 604800 seconds.
    EXPECT_EQ(ForecastFrame::create({row("x", "2024-05-05 13:17:01", 1)}, Frequency::Weekly, {}).rows.size(),
              1u);
    // The rows are given in reverse order and sorted to 01-01 then 01-08, one week apart.
    EXPECT_EQ(
        ForecastFrame::create({row("w", "2024-01-08", 1), row("w", "2024-01-01", 1)}, Frequency::Weekly, {})
            .rows.size(),
        2u);
}

TEST(ForecastFrameCreate, AcceptsMissingValuesOnlyWhereAllowed) {
    ForecastFrameMetadata m;
    m.allow_missing_targets = true;
    m.allow_missing_covariates = true;
    // With both flags set, NaN target and covariate values are kept as NaN rather than refused.
    const ForecastFrame f =
        ForecastFrame::create({row("a", "2024-01-01", kNaN, {{"p", kNaN}})}, Frequency::Daily, m);
    EXPECT_TRUE(std::isnan(f.rows[0].target));
    EXPECT_TRUE(std::isnan(f.rows[0].covariates.at("p")));
}

TEST(ForecastFrameQueries, AnswerFromTheSortedRows) {
    const ForecastFrame f = ForecastFrame::create(
        {row("b", "2024-01-01", 1), row("a", "2024-01-02", 2), row("a", "2024-01-01", 3)}, Frequency::Daily,
        {});
    // series_ids lists each id once in sorted order, and two ids make a panel.
    EXPECT_EQ(f.series_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(f.is_panel());
    const auto a_rows = f.rows_for_series("a");
    ASSERT_EQ(a_rows.size(), 2u);
    // rows_for_series returns pointers into the frame's own sorted rows.
    EXPECT_EQ(a_rows[0], &f.rows[0]);
    EXPECT_EQ(a_rows[1], &f.rows[1]);
    // Lookup is case-sensitive, so "A" matches nothing.
    EXPECT_TRUE(f.rows_for_series("A").empty());
    // Sorted rows are a@01, a@02, b@01; the repeated timestamp adds no extra positions, and the
    // 2030 timestamp matches no row.
    EXPECT_EQ(row_indices_at_timestamps(f.rows, {at("2024-01-01"), at("2024-01-01"), at("2030-01-01")}),
              (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(row_indices_at_timestamps(f.rows, {}).empty());

    const ForecastFrame single = ForecastFrame::create({row("", "2024-01-01", 1)}, Frequency::Daily, {});
    // A frame whose only series is __single__ is not a panel, but adding any other id makes it
    // one.
    EXPECT_FALSE(single.is_panel());
    EXPECT_TRUE(
        ForecastFrame::create({row("", "2024-01-01", 1), row("x", "2024-01-01", 1)}, Frequency::Daily, {})
            .is_panel());
}

TEST(ForecastFrameQueries, SubsetsAreValidatedAgain) {
    ForecastFrameMetadata m;
    m.target_col = "y";
    const ForecastFrame f = ForecastFrame::create(
        {row("a", "2024-01-01", 1), row("a", "2024-01-02", 2), row("b", "2024-01-01", 3)}, Frequency::Daily,
        m);
    // Position 2 is b's row with target 3 and position 1 is a's 01-02 row with target 2; the
    // subset is sorted again, so a comes first and the metadata carries over.
    const ForecastFrame s = f.subset({2, 1});
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_EQ(s.rows[0].target, 2);
    EXPECT_EQ(s.rows[1].target, 3);
    EXPECT_EQ(s.metadata.target_col, "y");
    EXPECT_TRUE(fails_with([&] { f.subset({}); }, "forecast frame must contain at least one row"));
    EXPECT_TRUE(fails_with(
        [&] {
            // A repeated position is not refused directly; it surfaces as a duplicate timestamp
            // when the subset is validated.
            f.subset({1, 1});
        },
        "duplicate forecast timestamp 2024-01-02 00:00:00 for series a"));
    EXPECT_TRUE(fails_with(
        [&] {
            // This out-of-range message is worded differently from the one select_rows reports.
            f.subset({0, 3});
        },
        "forecast frame row position 3 is out of range for 3 rows"));
    // Rows 0 and 2 of series a leave a two-day gap.
    const ForecastFrame three = ForecastFrame::create(
        {row("a", "2024-01-01", 1), row("a", "2024-01-02", 2), row("a", "2024-01-03", 3)}, Frequency::Daily,
        {});
    EXPECT_TRUE(fails_with(
        [&] {
            // The original frame does not allow irregular steps, so dropping the middle row fails
            // the spacing check.
            three.subset({0, 2});
        },
        "irregular forecast frequency for series a between 2024-01-01 00:00:00 and 2024-01-03 "
        "00:00:00; expected TimeSpan { seconds: 86400, nanoseconds: 0 }, observed TimeSpan { "
        "seconds: 172800, nanoseconds: 0 }"));
}

TEST(ForecastFrameQueries, ObservedTargetFrameDropsMissingTargets) {
    ForecastFrameMetadata m;
    m.allow_missing_targets = true;
    m.static_covariates = {"k"};
    const ForecastFrame f = ForecastFrame::create({row("a", "2024-01-01", 1), row("a", "2024-01-02", 2),
                                                   row("b", "2024-01-01", 3), row("b", "2024-01-02", kNaN),
                                                   row("b", "2024-01-03", 5)},
                                                  Frequency::Daily, m);
    // Dropping b's NaN row on 01-02 leaves b with a two-day gap, which is why the observed frame
    // turns allow_irregular on; it also turns allow_missing_targets off and keeps the static
    // covariate list.
    const ForecastFrame observed = f.observed_target_frame("theta");
    std::vector<double> targets;
    for (const ForecastRow& r : observed.rows)
        targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<double>{1, 2, 3, 5}));
    EXPECT_TRUE(observed.metadata.allow_irregular);
    EXPECT_FALSE(observed.metadata.allow_missing_targets);
    EXPECT_EQ(observed.metadata.static_covariates, std::vector<std::string>{"k"});

    // A fully observed frame comes back as it is, flags included.
    const ForecastFrame full = ForecastFrame::create({row("a", "2024-01-01", 1)}, Frequency::Daily, m);
    // When no row is dropped the frame is returned with its flags unchanged, so
    // allow_missing_targets stays true.
    EXPECT_TRUE(full.observed_target_frame("theta").metadata.allow_missing_targets);

    const ForecastFrame lost = ForecastFrame::create(
        {row("a", "2024-01-01", kNaN), row("b", "2024-01-01", kNaN), row("c", "2024-01-01", 1)},
        Frequency::Daily, m);
    // Both a and b lose every row; the message uses the given model name and names a, the first of
    // them in sorted order.
    EXPECT_TRUE(fails_with([&] { lost.observed_target_frame("ets"); },
                           "ets requires at least one observed target row for series a"));
}

TEST(ForecastFrameQueries, MetadataJsonListsKeysInByteOrder) {
    const ForecastFrame f = ForecastFrame::create({row("", "2024-01-01", 1)}, Frequency::Weekly, {});
    // The metadata is printed with two-space indentation and keys in byte order; unset column
    // names are null and the frequency is lower case.
    EXPECT_EQ(f.metadata_json(), "{\n"
                                 "  \"allow_irregular\": false,\n"
                                 "  \"allow_missing_covariates\": false,\n"
                                 "  \"allow_missing_targets\": false,\n"
                                 "  \"frequency\": \"weekly\",\n"
                                 "  \"historical_covariates\": [],\n"
                                 "  \"is_panel\": false,\n"
                                 "  \"known_future_covariates\": [],\n"
                                 "  \"n_rows\": 1,\n"
                                 "  \"series_id_col\": null,\n"
                                 "  \"series_ids\": [\n"
                                 "    \"__single__\"\n"
                                 "  ],\n"
                                 "  \"static_covariates\": [],\n"
                                 "  \"target_col\": null,\n"
                                 "  \"timestamp_col\": null\n"
                                 "}");
}

TEST(WeightedRows, MergeRowsOfOneSeriesAndTimestamp) {
    using Pair = std::pair<RawForecastRow, CovariateMap>;
    std::vector<Pair> raw = {
        {{"a", "2024-01-01", 10}, {{"w", 0.0}, {"price", 4.0}}},
        {{"a", "2024-01-01 00:00", 20}, {{"w", 0.0}}},
        {{"", "2024-01-02", 6}, {}},
        {{"__single__", "2024-01-02T00:00:00Z", 9}, {{"q", 3.0}}},
    };
    // "2024-01-01" and "2024-01-01 00:00" are the same instant, the empty id equals "__single__",
    // and the Z suffix parses, so the four rows merge into two groups with weights 1 and 3 for a
    // and 2 and 1 for __single__.
    const ForecastFrame f =
        ForecastFrame::from_weighted_rows(raw, {1, 3, 2, 1}, std::string("w"), Frequency::Daily, {});
    ASSERT_EQ(f.rows.size(), 2u);
    EXPECT_EQ(f.rows[0].series_id, "__single__");
    // Weighted mean over the group's total weight of 3: (6 × 2 + 9 × 1) / 3 = 7.
    EXPECT_DOUBLE_EQ(f.rows[0].target, (6.0 * 2 + 9.0 * 1) / 3.0);
    EXPECT_DOUBLE_EQ(f.rows[0].covariates.at("q"), 3.0 / 3.0); // carried by one row of weight 1 out of 3
    EXPECT_EQ(f.rows[1].series_id, "a");
    // (10 × 1 + 20 × 3) / 4 = 17.5, and the w covariate is replaced by the group's total weight of
    // 4.
    EXPECT_DOUBLE_EQ(f.rows[1].target, 17.5);
    EXPECT_DOUBLE_EQ(f.rows[1].covariates.at("w"), 4.0);
    EXPECT_DOUBLE_EQ(f.rows[1].covariates.at("price"), 1.0); // 4 x 1 over the total weight 4

    // Weights 1 and 1 with price on one row only: 4 x 1 / 2.
    const ForecastFrame half = ForecastFrame::from_weighted_rows(
        {{{"a", "2024-01-01", 1}, {{"price", 4.0}}}, {{"a", "2024-01-01", 1}, {}}}, {1, 1}, std::nullopt,
        Frequency::Daily, {});
    EXPECT_DOUBLE_EQ(half.rows[0].covariates.at("price"), 2.0);
    // The weight column only replaces a covariate some row carries.
    const ForecastFrame none = ForecastFrame::from_weighted_rows({{{"a", "2024-01-01", 1}, {}}}, {2.5},
                                                                 std::string("w"), Frequency::Daily, {});
    EXPECT_TRUE(none.rows[0].covariates.empty());
    // A subnormal weight is positive and finite.
    EXPECT_EQ(ForecastFrame::from_weighted_rows({{{"a", "2024-01-01", 1}, {}}}, {4.9e-324}, std::nullopt,
                                                Frequency::Daily, {})
                  .rows[0]
                  .target,
              1.0);
}

TEST(WeightedRows, FailInTheStatedOrder) {
    using Pair = std::pair<RawForecastRow, CovariateMap>;
    const std::vector<Pair> three = {
        {{"a", "bad", 1}, {}}, {{"a", "2024-01-02", 1}, {}}, {{"a", "2024-01-03", 1}, {}}};
    EXPECT_TRUE(fails_with(
        [&] {
            // The length mismatch is reported before the unparseable "bad" timestamp is reached.
            ForecastFrame::from_weighted_rows(three, {1, 1}, std::nullopt, Frequency::Daily, {});
        },
        "forecast sample weights length must match rows length"));
    EXPECT_TRUE(fails_with(
        [&] {
            // Timestamps are parsed before the weights are checked, so the zero weight is never
            // reported.
            ForecastFrame::from_weighted_rows(three, {0, 1, 1}, std::nullopt, Frequency::Daily, {});
        },
        "forecast timestamp bad is not parseable"));
    const std::vector<Pair> good = {{{"a", "2024-01-01", 1}, {}}, {{"a", "2024-01-02", 1}, {}}};
    // Negative zero is refused along with zero, negatives, NaN and infinity.
    for (double bad : {0.0, -0.0, -1.0, kNaN, kInf})
        EXPECT_TRUE(fails_with(
            [&] {
                ForecastFrame::from_weighted_rows(good, {1, bad}, std::nullopt, Frequency::Daily, {});
            },
            "forecast sample weights must be positive finite values"));
    EXPECT_TRUE(fails_with(
        [&] {
            // Each weight is finite, but their sum of 1e308 + 1e308 overflows to infinity and the
            // group's total is refused.
            ForecastFrame::from_weighted_rows({{{"a", "2024-01-01", 1}, {}}, {{"a", "2024-01-01", 1}, {}}},
                                              {1e308, 1e308}, std::nullopt, Frequency::Daily, {});
        },
        "forecast sample weights must have positive grouped totals"));
    // A NaN in one row of a group makes the merged target NaN, refused by the frame's flags.
    EXPECT_TRUE(fails_with(
        [&] {
            ForecastFrame::from_weighted_rows({{{"a", "2024-01-01", kNaN}, {}}, {{"a", "2024-01-01", 1}, {}}},
                                              {1, 1}, std::nullopt, Frequency::Daily, {});
        },
        "forecast targets must be finite unless allow_missing_targets is enabled"));
}

TEST(RawRows, ParseInOrderThenBuildTheFrame) {
    EXPECT_TRUE(fails_with(
        [&] {
            // Rows are parsed in input order, and a whitespace-only timestamp counts as empty, so
            // "nope" is never reached.
            ForecastFrame::from_raw_rows({{"a", "2024-01-01", 1}, {"a", " ", 2}, {"a", "nope", 3}},
                                         Frequency::Daily, {});
        },
        "forecast timestamp must not be empty"));
    EXPECT_TRUE(fails_with(
        [&] {
            // "2024-01-01T00:00" parses to the same instant as "2024-01-01", making a duplicate
            // for series a.
            ForecastFrame::from_raw_rows({{"a", "2024-01-01", 1}, {"a", "2024-01-01T00:00", 2}},
                                         Frequency::Daily, {});
        },
        "duplicate forecast timestamp 2024-01-01 00:00:00 for series a"));
    const ForecastFrame f = ForecastFrame::from_raw_rows_with_covariates(
        {{{"b", "2024-01-01", 1}, {{"z", 1.0}, {"a", 2.0}}}, {{"", "2024-01-01", 2}, {}}}, Frequency::Hourly,
        {});
    // Each series has a single row, so the hourly spacing check has nothing to compare.
    ASSERT_EQ(f.rows.size(), 2u);
    EXPECT_EQ(f.rows[0].series_id, "__single__");
    EXPECT_EQ(f.rows[1].covariates, (CovariateMap{{"a", 2.0}, {"z", 1.0}}));
}

TEST(SeriesGrouping, GroupsCopiesByIdInInputOrder) {
    const std::vector<ForecastRow> rows = {row("b", "2024-01-01", 1), row("a", "2024-01-05", 2),
                                           row("b", "2024-01-03", 3), row("aa", "2024-01-01", 4),
                                           row("B", "2024-01-01", 5)};
    // Groups come back keyed in byte order, and rows are copied in input order without being
    // validated or sorted, so b's targets stay 1 then 3.
    const auto groups = group_rows_by_series(rows);
    std::vector<std::string> keys;
    for (const auto& [id, list] : groups)
        keys.push_back(id);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "aa", "b"}));
    ASSERT_EQ(groups.at("b").size(), 2u);
    EXPECT_EQ(groups.at("b")[0].target, 1);
    EXPECT_EQ(groups.at("b")[1].target, 3);
    // Series a, aa and B have one row each and b has two.
    EXPECT_EQ(shortest_series_length(rows), 1u);
    EXPECT_EQ(longest_series_length(rows), 2u);
    EXPECT_EQ(shortest_series_length({}), 0u);
    EXPECT_EQ(longest_series_length({}), 1u);
    // Grouping an empty row list yields no groups.
    EXPECT_TRUE(group_rows_by_series({}).empty());
}

} // namespace
} // namespace zandrel::core
