/*
 * Checks the classical expert bank and its autostats wrapper. Each expert spec reports a kind
 * name, a minimum training length, a tie rank and a JSON form, and it builds an unfitted
 * forecaster. Fitting holds back the last rows of each series and fits every expert whose minimum
 * fits the remaining history. Each fitted expert is scored on the held-back rows by mean squared
 * error or by an sMAPE/MASE average, and the scores are ranked to pick a winner. Predict forecasts
 * with the winner refitted on the whole frame. The tests pin exact messages, the order of checks,
 * values worked out by hand, and that a failed fit keeps the earlier selection.
 */
#include "core/forecasting/evaluation/metrics.h"
#include "core/forecasting/selection/classical_bank.h"
#include "forecast_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using testing::daily;
using testing::fails_with;
using testing::means;

// Quiet NaN serves both as a parameter the spec must carry through, which theta's JSON writes as
// null, and as a validation loss that must rank last.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// optimized_theta's minimum in the table is 2m + 1 (season 5 gives 11), and for m = 2^63 − 1 that
// is exactly this largest value, so it still fits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compact text makes whole-value comparisons exact; keys come out in alphabetical order, as every
// expected string shows.
std::string text(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

// Wraps any expert kind in a spec so the tables below can mix kinds.
ClassicalExpertSpec spec(auto kind) {
    return ClassicalExpertSpec{kind};
}

TEST(ClassicalExpertSpec, KindTableNamesMinimumRowsRanksAndJson) {
    // The tie ranks do not follow the kind order: auto_ets is 5, between theta and
    // optimized_theta. Minimums follow the season: seasonal_window_average 4 × 3 = 12,
    // seasonal_ets 2 × 4 = 8, auto_ets 2 × 12 + 1 = 25.
    const struct {
        ClassicalExpertSpec spec;
        std::string_view name;
        std::optional<std::uint64_t> minimum;
        std::uint32_t rank;
        std::string_view json;
    } cases[] = {
        {spec(expert::Naive{}), "naive", 1, 0, R"({"model":"naive"})"},
        {spec(expert::SeasonalNaive{7}), "seasonal_naive", 7, 1,
         R"({"model":"seasonal_naive","season_length":7})"},
        {spec(expert::WindowAverage{3}), "window_average", 3, 2,
         R"({"model":"window_average","window_size":3})"},
        {spec(expert::SeasonalWindowAverage{4, 3}), "seasonal_window_average", 12, 3,
         R"({"model":"seasonal_window_average","season_length":4,"window_count":3})"},
        {spec(expert::Theta{2.0, 0.3}), "theta", 2, 4, R"({"alpha":0.3,"model":"theta","theta":2.0})"},
        {spec(expert::OptimizedTheta{}), "optimized_theta", 3, 6,
         R"({"model":"optimized_theta","season_length":null})"},
        {spec(expert::OptimizedTheta{5}), "optimized_theta", 11, 6,
         R"({"model":"optimized_theta","season_length":5})"},
        {spec(expert::Ets{0.3, 0.1}), "ets", 2, 7, R"({"alpha":0.3,"beta":0.1,"model":"ets"})"},
        {spec(expert::SeasonalEts{0.5, 0.1, 0.3, 4}), "seasonal_ets", 8, 8,
         R"({"alpha":0.5,"beta":0.1,"gamma":0.3,"model":"seasonal_ets","season_length":4})"},
        {spec(expert::AutoEts{12}), "auto_ets", 25, 5, R"({"model":"auto_ets","season_length":12})"},
        {spec(expert::AutoArima{2, 1}), "auto_arima", 1, 9, R"({"max_d":1,"max_p":2,"model":"auto_arima"})"},
        {spec(expert::LocalLevelKalman{}), "local_level_kalman", 1, 10, R"({"model":"local_level_kalman"})"},
        {spec(expert::Kalman{}), "kalman", 2, 11, R"({"model":"kalman"})"},
        {spec(expert::AutoLocalLevelKalman{}), "auto_local_level_kalman", 2, 12,
         R"({"model":"auto_local_level_kalman"})"},
        {spec(expert::AutoKalman{}), "auto_kalman", 3, 13, R"({"model":"auto_kalman"})"},
        // Minimums that overflow: never eligible.
        {spec(expert::SeasonalWindowAverage{1ull << 40, 1ull << 40}), "seasonal_window_average", std::nullopt,
         3,
         R"({"model":"seasonal_window_average","season_length":1099511627776,"window_count":1099511627776})"},
        {spec(expert::AutoEts{1ull << 63}), "auto_ets", std::nullopt, 5,
         R"({"model":"auto_ets","season_length":9223372036854775808})"},
        {spec(expert::SeasonalEts{0.5, 0.1, 0.1, 1ull << 63}), "seasonal_ets", std::nullopt, 8,
         R"({"alpha":0.5,"beta":0.1,"gamma":0.1,"model":"seasonal_ets","season_length":9223372036854775808})"},
        {spec(expert::OptimizedTheta{(1ull << 63) - 1}), "optimized_theta", kMax, 6,
         R"({"model":"optimized_theta","season_length":9223372036854775807})"},
        {spec(expert::Theta{kNaN, 0.5}), "theta", 2, 4, R"({"alpha":0.5,"model":"theta","theta":null})"},
    };
    // Where the season arithmetic passes 64 bits, as with 2^40 × 2^40 or 2 × 2^63, the minimum is
    // empty rather than wrapped. A NaN theta still yields a minimum of 2 and a null in JSON.
    for (const auto& c : cases) {
        EXPECT_EQ(c.spec.kind_name(), c.name);
        EXPECT_EQ(c.spec.minimum_training_rows(), c.minimum) << c.name;
        EXPECT_EQ(c.spec.tie_rank(), c.rank) << c.name;
        EXPECT_EQ(text(c.spec.to_json()), c.json);
    }
}

TEST(ClassicalExpertSpec, BuildsUnfittedForecastersOfTheKind) {
    // Every default expert for season 12 must build, and the built forecaster must refuse predict
    // until fitted.
    for (const ClassicalExpertSpec& s : ClassicalExpertBank::default_experts(12)) {
        const auto model = s.build_forecaster();
        // A seasonal ETS expert is an ETS model.
        EXPECT_EQ(model->kind_name(), s.kind_name() == "seasonal_ets" ? "ets" : s.kind_name());
        EXPECT_TRUE(fails_with([&] { model->predict(1); }, "forecaster must be fitted before predict"));
    }
    // The spec itself takes any parameters and the build checks them; these are the messages the
    // bank later wraps with the kind and index.
    EXPECT_TRUE(fails_with([] { spec(expert::SeasonalNaive{0}).build_forecaster(); },
                           "season_length must be positive"));
    EXPECT_TRUE(fails_with([] { spec(expert::AutoArima{9, 1}).build_forecaster(); },
                           "max_p must be <= 8 for auto_arima"));
    EXPECT_TRUE(fails_with([] { spec(expert::Theta{0.0, 0.5}).build_forecaster(); },
                           "theta must be a positive finite value with a finite reciprocal"));
}

TEST(ClassicalExpertBank, ConstructionChecksInOrder) {
    using List = std::vector<ClassicalExpertSpec>;
    const List naive_twice = {spec(expert::Naive{}), spec(expert::Naive{})};
    // Each case gives experts, window and seasonality with the first error expected. The empty
    // list is reported before the zero window and seasonality, and the zero window before the zero
    // seasonality.
    const struct {
        List experts;
        std::optional<std::uint64_t> window;
        std::optional<std::uint64_t> seasonality;
        std::string_view message;
    } cases[] = {
        {{}, 0, 0, "classical expert bank requires at least one expert"},
        {{spec(expert::Naive{})}, 0, std::nullopt, "validation_window must be positive when provided"},
        {{spec(expert::Naive{})}, 3, 0, "smape_mase_average seasonality must be positive"},
        {naive_twice, std::nullopt, std::nullopt,
         "classical expert bank contains duplicate expert naive at index 1"},
        {{spec(expert::Naive{}), spec(expert::Kalman{}), spec(expert::SeasonalNaive{0}),
          spec(expert::Kalman{})},
         std::nullopt,
         std::nullopt,
         "classical expert seasonal_naive at index 2 is invalid: invalid input: season_length must be "
         "positive"},
        {{spec(expert::Naive{}), spec(expert::Kalman{}), spec(expert::Kalman{}), spec(expert::Ets{0.3, 0.1}),
          spec(expert::Ets{0.5, 0.1}), spec(expert::WindowAverage{0})},
         std::nullopt,
         std::nullopt,
         "classical expert bank contains duplicate expert kalman at index 2"},
        {{spec(expert::OptimizedTheta{}), spec(expert::OptimizedTheta{})},
         std::nullopt,
         std::nullopt,
         "classical expert bank contains duplicate expert optimized_theta at index 1"},
        {{spec(expert::OptimizedTheta{1})},
         std::nullopt,
         std::nullopt,
         "classical expert optimized_theta at index 0 is invalid: invalid input: season_length must be "
         "greater than 1 "
         "for theta seasonality"},
        {{spec(expert::SeasonalEts{0.5, 0.1, 0.1, 1})},
         std::nullopt,
         std::nullopt,
         "classical expert seasonal_ets at index 0 is invalid: invalid input: ETS season_length must be "
         "greater than 1"},
        {{spec(expert::SeasonalWindowAverage{2, 0})},
         std::nullopt,
         std::nullopt,
         "classical expert seasonal_window_average at index 0 is invalid: invalid input: seasonal "
         "window_count must be "
         "positive"},
        {{spec(expert::AutoArima{2, 3})},
         std::nullopt,
         std::nullopt,
         "classical expert auto_arima at index 0 is invalid: invalid input: max_d must be <= 2 for "
         "auto_arima"},
        {{spec(expert::Theta{2.0, kNaN})},
         std::nullopt,
         std::nullopt,
         "classical expert theta at index 0 is invalid: invalid input: alpha must be finite and in (0, 1]"},
    };
    // Experts are checked by index. In the fifth case the invalid seasonal_naive at 2 is reported
    // before the duplicate kalman at 3; in the sixth the duplicate at 2 comes before the invalid
    // window at 5.
    for (const auto& c : cases)
        EXPECT_TRUE(
            fails_with([&] { ClassicalExpertBank::create(c.experts, c.window, c.seasonality); }, c.message));

    // Distinct parameters are distinct experts.
    const ClassicalExpertBank ok = ClassicalExpertBank::create(
        {spec(expert::Theta{2.0, 0.3}), spec(expert::Theta{2.0, 0.5}), spec(expert::OptimizedTheta{}),
         spec(expert::OptimizedTheta{7}), spec(expert::SeasonalWindowAverage{1ull << 40, 1ull << 40})},
        std::nullopt, std::nullopt);
    // The seasonal window average whose minimum overflows is still accepted at creation; it is
    // only left out when fitting.
    EXPECT_EQ(ok.experts().size(), 5u);
}

TEST(ClassicalExpertBank, DefaultListsBySeasonLength) {
    const ClassicalExpertBank one = ClassicalExpertBank::default_for_season(1);
    EXPECT_EQ(one.experts().size(), 13u);
    // Seasons 0 and 1 give the same 13 experts; season 7 adds seven seasonal ones for 20.
    EXPECT_EQ(ClassicalExpertBank::default_for_season(0).experts().size(), 13u);
    const ClassicalExpertBank seven = ClassicalExpertBank::default_for_season(7);
    ASSERT_EQ(seven.experts().size(), 20u);
    EXPECT_EQ(text(seven.experts()[3].to_json()), R"({"alpha":0.3,"model":"theta","theta":2.0})");
    EXPECT_EQ(text(seven.experts()[19].to_json()), R"({"model":"auto_ets","season_length":7})");
    EXPECT_EQ(text(seven.experts()[13].to_json()), R"({"model":"seasonal_naive","season_length":7})");
    // By default neither a validation window nor a smape_mase seasonality is set, the same as the
    // bank scored by mean squared error below.
    EXPECT_FALSE(seven.validation_window() || seven.smape_mase_seasonality());
    const std::vector<ClassicalExpertSpec> stats = AutoStatsBank::experts_for_season(7);
    EXPECT_EQ(text(stats[3].to_json()), R"({"alpha":0.2,"model":"theta","theta":2.0})");
    EXPECT_EQ(text(stats[4].to_json()), R"({"alpha":0.5,"model":"theta","theta":2.0})");
    // The autostats list equals the classical default everywhere but index 3, where theta's alpha
    // is 0.2 instead of 0.3; index 4, alpha 0.5, is the same in both.
    for (std::size_t i = 0; i < 20; ++i)
        if (i != 3) {
            EXPECT_TRUE(stats[i] == seven.experts()[i]) << i;
        }
}

TEST(ClassicalExpertBank, HoldoutRows) {
    const struct {
        std::uint64_t shortest;
        std::optional<std::uint64_t> window;
        std::uint64_t rows;
    } cases[] = {{2, std::nullopt, 1},
                 {4, std::nullopt, 1},
                 {5, std::nullopt, 1},
                 {12, std::nullopt, 2},
                 {30, std::nullopt, 6},
                 {100, std::nullopt, 8},
                 {4, 3, 3},
                 {1000, 20, 20}};
    // In these cases the count is the shortest history divided by five, rounded down and kept
    // between 1 and 8: 12 gives 2, 30 gives 6, 100 gives 8. A given window is used as is.
    for (const auto& c : cases)
        EXPECT_EQ(bank_holdout_rows(c.shortest, c.window), c.rows) << c.shortest;
    // A single row leaves nothing to train on, and a window must be strictly smaller than the
    // shortest history: 3 with 4 rows passes, 3 with 3 fails.
    EXPECT_TRUE(fails_with([] { bank_holdout_rows(1, std::nullopt); },
                           "classical expert bank requires at least two rows per series for a real holdout"));
    EXPECT_TRUE(
        fails_with([] { bank_holdout_rows(3, 3); },
                   "classical expert validation_window must be smaller than every series history; minimum "
                   "history is 3, got 3"));
}

TEST(ClassicalExpertBank, RanksByLossThenTieRankThenNameNaNLast) {
    // A NaN with its sign bit set must still rank at the end with the positive NaN, not first.
    const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(std::signbit(negative_nan));
    // Fields are expert, mse, validation loss and validation rows; only the loss varies, so mse
    // plays no part in the order.
    std::vector<ClassicalExpertScore> scores = {
        {spec(expert::Theta{2.0, 0.3}), 1, 1.0, 4},   // 0
        {spec(expert::Naive{}), 1, negative_nan, 4},  // 1
        {spec(expert::OptimizedTheta{}), 1, 0.5, 4},  // 2
        {spec(expert::AutoEts{4}), 1, 0.5, 4},        // 3: ranks before optimized_theta
        {spec(expert::Theta{2.0, 0.5}), 1, 1.0, 4},   // 4: keeps its place after expert 0
        {spec(expert::Kalman{}), 1, 2.0, 4},          // 5
        {spec(expert::SeasonalNaive{2}), 1, kNaN, 4}, // 6
        {spec(expert::WindowAverage{3}), 1, -0.0, 4}, // 7: -0 before +0
        {spec(expert::WindowAverage{7}), 1, 0.0, 4},  // 8
        {spec(expert::LocalLevelKalman{}), 1, std::numeric_limits<double>::infinity(), 4}, // 9
    };
    // Sorts in place by ascending loss, with -0 before +0 and infinity before NaN. Equal losses,
    // NaN included, go by tie rank: auto_ets (5) precedes optimized_theta (6) and naive (0)
    // precedes seasonal_naive (1). The two thetas share rank and name and keep their input order.
    rank_expert_scores(scores);
    std::vector<std::string> order;
    for (const ClassicalExpertScore& s : scores)
        order.push_back(text(s.expert.to_json()));
    const std::vector<std::string> expected = {
        R"({"model":"window_average","window_size":3})",
        R"({"model":"window_average","window_size":7})",
        R"({"model":"auto_ets","season_length":4})",
        R"({"model":"optimized_theta","season_length":null})",
        R"({"alpha":0.3,"model":"theta","theta":2.0})",
        R"({"alpha":0.5,"model":"theta","theta":2.0})",
        R"({"model":"kalman"})",
        R"({"model":"local_level_kalman"})",
        R"({"model":"naive"})",
        R"({"model":"seasonal_naive","season_length":2})",
    };
    EXPECT_EQ(order, expected);
}

TEST(ClassicalExpertBank, BankKernels) {
    const ForecastFrame f = daily({{"a", {1, 2}}, {"b", {3}}, {"c", {4, 5, 6}}});
    const std::vector<std::string> ids = {"c", "a", "x"};
    // Targets come back in the order of the requested ids; series b is skipped and the unknown id
    // x gives an empty list.
    EXPECT_EQ(series_target_lists(ids, f.rows), (std::vector<std::vector<double>>{{4, 5, 6}, {1, 2}, {}}));
    const std::vector<ClassicalExpertScore> scores = {{spec(expert::Naive{}), 1.5, kNaN, 6}};
    // The NaN loss is written as null, next to the mse and row count.
    EXPECT_EQ(text(expert_score_entries(scores)),
              R"([{"expert":{"model":"naive"},"mse":1.5,"validation_loss":null,"validation_rows":6}])");
    const std::vector<ForecastPrediction> relabelled =
        relabel_bank_predictions({{"a", f.rows[0].timestamp, 1, "naive", 2.5}}, "autostats_bank");
    EXPECT_EQ(relabelled[0].model, "autostats_bank");
    EXPECT_EQ(relabelled[0].mean, 2.5);
}

// Two series of 10 rows: the holdout is 2 rows each.
ForecastFrame two_series() {
    return daily({{"a", {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}}, {"b", {2, 7, 1, 8, 2, 8, 1, 8, 2, 8}}});
}

TEST(ClassicalExpertBank, ScoresEqualTheHoldoutErrorsWorkedOutByHand) {
    ClassicalExpertBank bank = ClassicalExpertBank::create(
        {spec(expert::Naive{}), spec(expert::WindowAverage{3})}, std::nullopt, std::nullopt);
    bank.fit(two_series());
    // naive: last training values 6 and 8; held out (5, 3) and (2, 8).
    const double naive = ((5 - 6.0) * (5 - 6.0) + (3 - 6.0) * (3 - 6.0) + (2 - 8.0) * (2 - 8.0) + 0.0) / 4;
    // window 3: means (9 + 2 + 6) / 3 and (8 + 1 + 8) / 3.
    const double wa = 17.0 / 3, wb = 17.0 / 3;
    const double window =
        ((5 - wa) * (5 - wa) + (3 - wa) * (3 - wa) + (2 - wb) * (2 - wb) + (8 - wb) * (8 - wb)) / 4;
    ASSERT_TRUE(bank.fitted());
    const std::vector<ClassicalExpertScore>& scores = bank.fitted()->scores;
    ASSERT_EQ(scores.size(), 2u);
    // Naive's MSE is 46 / 4 = 11.5 and the window average's about 26.44 / 4 ≈ 6.61, so the window
    // average ranks first and is selected.
    EXPECT_EQ(scores[0].expert.kind_name(), "window_average");
    EXPECT_NEAR(scores[0].mse, window, 1e-12);
    // Without a smape_mase seasonality the validation loss is the MSE itself; the 4 rows are 2
    // held back from each of 2 series.
    EXPECT_EQ(scores[0].validation_loss, scores[0].mse);
    EXPECT_EQ(scores[0].validation_rows, 4u);
    EXPECT_NEAR(scores[1].mse, naive, 1e-12);
    EXPECT_EQ(bank.fitted()->selected.kind_name(), "window_average");
    // Refitted on the complete frame: means of the last three rows.
    const ForecastResult r = bank.predict(2);
    // The last three rows are 6, 5, 3 for a and 8, 2, 8 for b; the average repeats over both
    // steps, series by series.
    EXPECT_EQ(means(r), (std::vector<double>{14.0 / 3, 14.0 / 3, 6, 6}));
    for (const ForecastPrediction& p : r.predictions())
        EXPECT_EQ(p.model, "classical_expert_bank");
    // Experts stay in construction order while scores appear in rank order, window average first.
    EXPECT_EQ(
        text(bank.metadata()),
        R"({"experts":[{"model":"naive"},{"model":"window_average","window_size":3}],)"
        R"("model":"classical_expert_bank","selected_expert":{"model":"window_average","window_size":3},)"
        R"("validation_objective":"mean_squared_error","validation_scores":[{"expert":{"model":"window_average",)"
        R"("window_size":3},"mse":)" +
            text(json::Value::f64(scores[0].mse)) + R"(,"validation_loss":)" +
            text(json::Value::f64(scores[0].mse)) +
            R"(,"validation_rows":4},{"expert":{"model":"naive"},"mse":)" +
            text(json::Value::f64(scores[1].mse)) + R"(,"validation_loss":)" +
            text(json::Value::f64(scores[1].mse)) + R"(,"validation_rows":4}],"validation_window":null})");
}

TEST(ClassicalExpertBank, SmapeMaseObjectiveAgainstTheCompetitionScale) {
    ClassicalExpertBank bank =
        ClassicalExpertBank::create({spec(expert::Naive{}), spec(expert::WindowAverage{3})}, 2, 1);
    bank.fit(two_series());
    // The scale of the training parts (first eight rows) at seasonality 1, by hand: mean |y[i+1] - y[i]|.
    const std::vector<std::vector<double>> train = {{3, 1, 4, 1, 5, 9, 2, 6}, {2, 7, 1, 8, 2, 8, 1, 8}};
    double abs_diff = 0;
    for (const auto& y : train)
        for (std::size_t i = 1; i < y.size(); ++i)
            abs_diff += std::abs(y[i] - y[i - 1]);
    // One pooled scale over both series: the absolute differences sum to 27 and 44, so 71 over 14
    // terms, about 5.07.
    const double scale = abs_diff / 14;
    ASSERT_DOUBLE_EQ(scale, competition_mase_scale(train, 1));
    const struct {
        std::vector<double> forecast; // a1 a2 b1 b2
    } naive{{6, 6, 8, 8}};
    const std::vector<double> actual = {5, 3, 2, 8};
    double smape = 0, mae = 0;
    // Naive misses by 1, 3, 6 and 0, giving an MAE of 2.5 and an sMAPE, as a fraction, of about
    // 0.512. The loss is then about 0.5 × (0.512 + 2.5 / 5.07) ≈ 0.503.
    for (std::size_t i = 0; i < 4; ++i) {
        const double e = std::abs(naive.forecast[i] - actual[i]);
        mae += e / 4;
        smape += 2 * e / (std::abs(naive.forecast[i]) + std::abs(actual[i])) / 4;
    }
    const ClassicalExpertScore* naive_score = nullptr;
    for (const ClassicalExpertScore& s : bank.fitted()->scores)
        if (s.expert.kind_name() == "naive") naive_score = &s;
    ASSERT_TRUE(naive_score);
    EXPECT_NEAR(naive_score->validation_loss, 0.5 * (smape + mae / scale), 1e-12);
    EXPECT_NE(naive_score->validation_loss, naive_score->mse);
    EXPECT_EQ(text(*bank.metadata().find("validation_objective")), R"("smape_mase_average")");
    EXPECT_EQ(text(*bank.metadata().find("validation_window")), "2");

    // Constant training parts have a zero scale: every expert drops out.
    ClassicalExpertBank flat = ClassicalExpertBank::create({spec(expert::Naive{})}, std::nullopt, 1);
    // With no usable scale no expert gets a score, so fitting fails with the same message as when
    // history is too short.
    EXPECT_TRUE(fails_with([&] { flat.fit(daily({{"a", {4, 4, 4, 4, 4, 9}}})); },
                           "no classical expert has enough training history for an honest validation score"));
    // Seasonality 7 and a training part of seven rows: the scale has no term.
    ClassicalExpertBank weekly = ClassicalExpertBank::create({spec(expert::Naive{})}, std::nullopt, 7);
    EXPECT_TRUE(fails_with([&] { weekly.fit(daily({{"a", {1, 2, 3, 4, 5, 6, 7, 8}}})); },
                           "no classical expert has enough training history for an honest validation score"));
}

TEST(ClassicalExpertBank, ExpertsNeedingMoreHistoryThanTheTrainingPartSitOut) {
    // Six rows: one held out, five to train; the seven seasonal experts and the window of 7 cannot score.
    ClassicalExpertBank bank = ClassicalExpertBank::default_for_season(7);
    // Twenty experts minus the eight that need more than five rows leaves 12; the 2 validation
    // rows are one held back per series.
    bank.fit(daily({{"a", {1, 3, 2, 5, 4, 6}}, {"b", {2, 2, 3, 3, 4, 5}}}));
    const std::vector<ClassicalExpertScore>& scores = bank.fitted()->scores;
    EXPECT_EQ(scores.size(), 12u);
    for (const ClassicalExpertScore& s : scores) {
        // An empty minimum would also pass this check, since std::optional orders nullopt below
        // every value; the overflow case is covered by AnOverflowingMinimumNeverScores.
        EXPECT_TRUE(s.expert.minimum_training_rows() <= 5u) << s.expert.kind_name();
        EXPECT_EQ(s.validation_rows, 2u);
    }
    // Scores come out in ascending loss.
    for (std::size_t i = 1; i < scores.size(); ++i)
        EXPECT_LE(scores[i - 1].validation_loss, scores[i].validation_loss);
}

TEST(ClassicalExpertBank, AnOverflowingMinimumNeverScores) {
    ClassicalExpertBank bank = ClassicalExpertBank::create(
        {spec(expert::SeasonalWindowAverage{1ull << 40, 1ull << 40}), spec(expert::Naive{})}, std::nullopt,
        std::nullopt);
    // The overflowing expert has no minimum, so it is skipped, and naive, the only one scored, is
    // selected.
    bank.fit(daily({{"a", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}));
    ASSERT_EQ(bank.fitted()->scores.size(), 1u);
    EXPECT_EQ(bank.fitted()->selected.kind_name(), "naive");
}

TEST(ClassicalExpertBank, FitChecksAndAFailedFitKeepsTheSelection) {
    ClassicalExpertBank bank =
        ClassicalExpertBank::create({spec(expert::Naive{})}, std::nullopt, std::nullopt);
    // The horizon is checked before the fitted state, so 0 fails with its own message even on an
    // unfitted bank.
    EXPECT_TRUE(fails_with([&] { bank.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { bank.predict(1); }, "forecaster must be fitted before predict"));
    // Before any fit the metadata still has these keys, with a null selection and no scores.
    EXPECT_EQ(text(*bank.metadata().find("selected_expert")), "null");
    EXPECT_EQ(text(*bank.metadata().find("validation_scores")), "[]");

    // A NaN target is reported before the irregular frame.
    EXPECT_TRUE(fails_with(
        [&] { bank.fit(daily({{"a", {1, kNaN, 3}}}, true, true)); },
        "classical_expert_bank requires observed finite targets; drop missing target rows or use a "
        "model that supports allow_missing_targets"));
    EXPECT_TRUE(fails_with(
        [&] { bank.fit(daily({{"a", {1, 2, 3}}}, false, true)); },
        "classical_expert_bank requires a regular ForecastFrame; use a regularized frame or a model "
        "that supports irregular history"));

    // Naive refitted on all three rows forecasts the last value, 3.
    bank.fit(daily({{"a", {1, 2, 3}}}));
    const ForecastResult before = bank.predict(1);
    EXPECT_EQ(means(before), (std::vector<double>{3}));
    // Series b has one row, which fails the holdout check; this failed fit must leave the earlier
    // fit in place.
    EXPECT_TRUE(fails_with([&] { bank.fit(daily({{"a", {1, 2, 3}}, {"b", {4}}})); },
                           "classical expert bank requires at least two rows per series for a real holdout"));
    ClassicalExpertBank seasonal =
        ClassicalExpertBank::create({spec(expert::SeasonalNaive{4})}, std::nullopt, std::nullopt);
    // On a separate bank: four rows leave too little training history for a season of 4.
    EXPECT_TRUE(fails_with([&] { seasonal.fit(daily({{"a", {1, 2, 3, 4}}})); },
                           "no classical expert has enough training history for an honest validation score"));
    // The failed fit left the bank's predictions and its single score as they were.
    EXPECT_TRUE(bank.predict(1) == before);
    ASSERT_TRUE(bank.fitted());
    EXPECT_EQ(bank.fitted()->scores.size(), 1u);
}

TEST(AutoStatsBank, ReportsUnderItsOwnName) {
    // Season 4 yields 20 experts, the same count as the season 7 list above.
    AutoStatsBank bank = AutoStatsBank::create(4, std::nullopt, std::nullopt);
    EXPECT_EQ(bank.bank().experts().size(), 20u);
    // Errors name the wrapper rather than the inner bank, while creation gives the same window
    // message as the bank.
    EXPECT_TRUE(
        fails_with([&] { bank.fit(daily({{"a", {1, kNaN, 3}}}, true, true)); },
                   "autostats_bank requires observed finite targets; drop missing target rows or use a model "
                   "that supports allow_missing_targets"));
    EXPECT_TRUE(fails_with([] { AutoStatsBank::create(1, 0, std::nullopt); },
                           "validation_window must be positive when provided"));
    // Exactly periodic with period 4: seasonal naive scores 0 and wins.
    bank.fit(daily({{"a", {1, 5, 2, 8, 1, 5, 2, 8, 1, 5, 2, 8, 1, 5, 2, 8}}}));
    const ForecastResult r = bank.predict(6);
    // Seasonal naive repeats the last season 1, 5, 2, 8 and starts it again for steps 5 and 6. If
    // another expert also scored 0 its tie rank would be higher, since only naive ranks below
    // seasonal naive and its flat forecast cannot match the changing held-out values.
    EXPECT_EQ(means(r), (std::vector<double>{1, 5, 2, 8, 1, 5}));
    for (const ForecastPrediction& p : r.predictions())
        EXPECT_EQ(p.model, "autostats_bank");
    // The wrapper's metadata carries its own model name and season, with the inner bank's metadata
    // nested under classical_bank.
    const json::Value m = bank.metadata();
    EXPECT_EQ(text(*m.find("selected_expert")), R"({"model":"seasonal_naive","season_length":4})");
    EXPECT_EQ(text(*m.find("model")), R"("autostats_bank")");
    EXPECT_EQ(text(*m.find("season_length")), "4");
    EXPECT_EQ(text(*m.find("classical_bank")->find("model")), R"("classical_expert_bank")");
}

} // namespace
} // namespace zandrel::core
