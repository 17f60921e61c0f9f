// The automatic forecast model: the candidate catalogue (effective configuration, history caps, what each
// name builds), eligibility at its bounds, the rolling folds, score averaging, gating into members, the
// weighted forecast and the metadata document.
#include "core/forecasting/selection/auto_forecast.h"

#include "core/forecasting/local/intermittent.h"
#include "core/forecasting/selection/classical_bank.h"
#include "forecast_test_support.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace zandrel::core {
namespace {

using testing::at;
using testing::fails_with;

using Values = std::function<double(std::size_t, std::size_t)>;

// Builds a daily panel with one series per entry of lengths, named 'a', 'b', ... by index unless
// single supplies one shared id; every series starts on the same day, steps 86400 seconds per row
// and takes its targets from f(series index, row index).
ForecastFrame panel(const std::vector<std::size_t>& lengths, const Values& f,
                    const std::string& single = "") {
    std::vector<ForecastRow> rows;
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        Timestamp t = at("2024-01-01");
        for (std::size_t i = 0; i < lengths[s]; ++i) {
            // A non-empty single puts every row under that id, so it is used with one length only;
            // several lengths would merge into one series.
            const std::string id = single.empty() ? std::string(1, static_cast<char>('a' + s)) : single;
            rows.push_back(ForecastRow::make(id, t, {}, f(s, i)));
            t.seconds += 86400;
        }
    }
    return ForecastFrame::create(std::move(rows), Frequency::Daily, {});
}

// Positive for every series, at least 16, with a level 3 higher per series, a slope of 0.1 per row
// and a period-7 sine of amplitude 4.
double seasonal(std::size_t s, std::size_t i) {
    return 20.0 + 3.0 * s + 0.1 * i + 4.0 * std::sin(2.0 * M_PI * static_cast<double>(i % 7) / 7.0);
}

// Short lag set and a small booster of 8 trees of depth 3 with learning rate 0.3.
AutoForecastConfig small_config() {
    AutoForecastConfig c;
    c.lag_config.lags = {1, 2, 7};
    c.lag_config.rolling_mean_windows = {7};
    c.booster.n_estimators = 8;
    c.booster.learning_rate = 0.3;
    c.booster.max_depth = 3;
    c.booster.min_samples_leaf = 2;
    return c;
}

std::vector<ForecastRow> single_rows(std::size_t n) {
    return panel({n}, seasonal).rows;
}

// Inclusive on both ends: iota_list(1, 40) holds the 40 values 1..40.
std::vector<std::uint64_t> iota_list(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out(to - from + 1);
    std::iota(out.begin(), out.end(), from);
    return out;
}

// ---- the catalogue

TEST(AutoCandidates, EffectiveConfigAddsSeasonMultiplesWithinTheCap) {
    AutoForecastConfig c;
    c.lag_config.lags = {1, 7};
    c.lag_config.rolling_mean_windows = {3};
    c.lag_config.partial_rolling_mean_windows = {5, 2};
    c.lag_config.ewm_alpha_percents = {90, 50};
    c.season_length = 7;
    // Shortest 60, window 7, lag-plus among the candidates: cap 60 - 7 - 1 = 52.
    AutoForecastConfig e = effective_auto_config(c, single_rows(60), 7);
    // No window was configured, so the third argument, 7, becomes the effective validation window.
    EXPECT_EQ(e.validation_window, std::optional<std::uint64_t>(7));
    const std::vector<std::uint64_t> four{7, 14, 21, 28};
    // Season multiples are merged into the lags, deduplicated and sorted; 35 would fit under the
    // cap of 52 but is not added, so the multiples stop at four seasons.
    EXPECT_EQ(e.lag_config.lags, (std::vector<std::uint64_t>{1, 7, 14, 21, 28}));
    // Rolling means keep the configured 3 and gain the same multiples.
    EXPECT_EQ(e.lag_config.rolling_mean_windows, (std::vector<std::uint64_t>{3, 7, 14, 21, 28}));
    // These lists were empty in c and receive exactly the four multiples.
    for (const auto* list : {&e.lag_config.rolling_std_windows, &e.lag_config.rolling_min_windows,
                             &e.lag_config.rolling_max_windows, &e.lag_config.rolling_trend_windows,
                             &e.lag_config.difference_lags})
        EXPECT_EQ(*list, four);
    // The partial windows only pass through the history cap.
    EXPECT_EQ(e.lag_config.partial_rolling_mean_windows,
              c.lag_config.cap_to_history(52).partial_rolling_mean_windows);
    // EWM percents come out sorted ascending.
    EXPECT_EQ(e.lag_config.ewm_alpha_percents, (std::vector<std::uint8_t>{50, 90}));
    EXPECT_EQ(c.lag_config.lags, (std::vector<std::uint64_t>{1, 7})) << "the input is not changed";

    // Shortest 28: cap 20 takes 7 and 14 only.
    e = effective_auto_config(c, single_rows(28), 7);
    // With cap 20 the multiples stop at 14, and the lags keep 1 and 7 from the input.
    EXPECT_EQ(e.lag_config.lags, (std::vector<std::uint64_t>{1, 7, 14}));
    EXPECT_EQ(e.lag_config.difference_lags, (std::vector<std::uint64_t>{7, 14}));

    // Season length 1 adds nothing.
    c.season_length = 1;
    // Lists that were empty in c stay empty.
    e = effective_auto_config(c, single_rows(60), 7);
    EXPECT_EQ(e.lag_config.lags, (std::vector<std::uint64_t>{1, 7}));
    EXPECT_TRUE(e.lag_config.rolling_std_windows.empty());
}

TEST(AutoCandidates, EffectiveCapIgnoresTheWindowWithoutLagPlus) {
    AutoForecastConfig c;
    c.lag_config.lags = iota_list(1, 40);
    c.season_length = 1;
    // With 30 rows and window 7, a count of 11 keeps lag_plus out of the candidates, so the cap is
    // 30 - 1 = 29; a count of 12 or more, or no limit, includes it and subtracts the window, 30 -
    // 7 - 1 = 22.
    for (const auto& [count, cap] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {11, 29}, {12, 22}, {std::nullopt, 22}, {20, 22}}) {
        c.max_candidate_count = count;
        const AutoForecastConfig e = effective_auto_config(c, single_rows(30), 7);
        // All lags 1..40 were offered, so the largest one kept is the cap.
        EXPECT_EQ(e.lag_config.lags.back(), cap) << (count ? *count : 0);
    }
}

TEST(AutoCandidates, DirectStyleCandidatesGetTheTighterCap) {
    AutoForecastConfig c;
    c.lag_config.lags = iota_list(1, 40);
    c.validation_window = 7;
    c.validation_origin_count = 2;
    c.max_direct_horizon = 28;
    const std::vector<ForecastRow> rows = single_rows(40);
    // f = 40 - 14 = 26: direct min(12, 19) = 12; rectified min(40-28-1, 26-7-1) = 11.
    EXPECT_EQ(candidate_config("zandrel_direct", c, rows).lag_config.lags.back(), 12u);
    EXPECT_EQ(candidate_config("zandrel_rectified_recursive", c, rows).lag_config.lags.back(), 11u);
    // zandrel_lag gets no direct-style cap and keeps all 40 lags.
    EXPECT_EQ(candidate_config("zandrel_lag", c, rows).lag_config.lags.size(), 40u);
    // Holdouts longer than the series leave nothing.
    c.validation_origin_count = 6;
    // Six origins of 7 rows need 42 rows, more than 40, so no lag survives.
    EXPECT_TRUE(candidate_config("zandrel_direct", c, rows).lag_config.lags.empty());
    EXPECT_TRUE(candidate_config("zandrel_rectified_recursive", c, rows).lag_config.lags.empty());
    // At the largest origin count the list must still be empty, so window times count must not
    // wrap around to a small holdout.
    c.validation_origin_count = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(candidate_config("zandrel_direct", c, rows).lag_config.lags.empty());
}

// Returns a marker instead of dereferencing a missing member, so an absent key fails the
// comparison with a readable value.
std::string member_text(const json::Value& doc, std::string_view key) {
    const json::Value* v = doc.find(key);
    return v == nullptr ? "<absent>" : v->as_string();
}

TEST(AutoCandidates, EveryNameBuildsItsForecaster) {
    const AutoForecastConfig c = small_config();
    // Left is the candidate name, right the kind_name of what it builds; several names build a
    // zandrel_lag forecaster and differ in configuration, as the metadata checks below show for
    // target mode and sample weighting.
    const std::vector<std::pair<std::string_view, std::string_view>> kinds{
        {"zandrel_lag", "zandrel_lag"},
        {"recency_weighted_lag", "zandrel_lag"},
        {"scaled_lag", "scaled_lag"},
        {"delta_lag", "zandrel_lag"},
        {"scaled_delta_lag", "scaled_delta_lag"},
        {"seasonal_delta_lag", "zandrel_lag"},
        {"scaled_seasonal_delta_lag", "scaled_seasonal_delta_lag"},
        {"ewm_lag", "zandrel_lag"},
        {"zandrel_direct", "zandrel_direct"},
        {"zandrel_rectified_recursive", "zandrel_rectified_recursive"},
        {"log1p_scaled_lag", "log1p_scaled_lag"},
        {"lag_plus", "lag_plus"},
        {"intermittent_demand", "intermittent_demand"},
        {"classical_expert_bank", "classical_expert_bank"},
    };
    // The third argument is the fit horizon; zero is rejected for the direct candidate below.
    for (const auto& [name, kind] : kinds)
        EXPECT_EQ(build_auto_candidate(name, c, 3)->kind_name(), kind) << name;
    EXPECT_EQ(member_text(build_auto_candidate("delta_lag", c, 1)->metadata(), "target_mode"),
              "delta_from_last");
    // The mode name carries the season length of the default configuration.
    EXPECT_EQ(member_text(build_auto_candidate("seasonal_delta_lag", c, 1)->metadata(), "target_mode"),
              "seasonal_delta_7");
    EXPECT_EQ(member_text(build_auto_candidate("zandrel_lag", c, 1)->metadata(), "sample_weight_mode"),
              "uniform");

    // Matching is exact and case-sensitive; an empty name and any name outside the catalogue are
    // rejected with the name quoted.
    for (const char* name : {"", "Zandrel_Lag", "naive"})
        EXPECT_TRUE(fails_with([&] { build_auto_candidate(name, c, 1); },
                               "unknown auto forecast candidate '" + std::string(name) + "'"));
    // Season length 0 is rejected by each candidate that needs it: the seasonal delta target mode
    // and LagPlus' bucket period.
    AutoForecastConfig zero = c;
    zero.season_length = 0;
    EXPECT_TRUE(fails_with([&] { build_auto_candidate("seasonal_delta_lag", zero, 1); },
                           "seasonal_delta target_mode requires a positive season length"));
    EXPECT_TRUE(fails_with([&] { build_auto_candidate("lag_plus", zero, 1); },
                           "LagPlus seasonal_bucket_period must be positive"));
    EXPECT_TRUE(fails_with([&] { build_auto_candidate("zandrel_direct", c, 0); },
                           "auto direct fit horizon must be positive"));
}

TEST(AutoCandidates, HalfLifeEwmAndBankWindowFollowTheConfiguration) {
    AutoForecastConfig c = small_config();
    c.season_length = 1;
    // Season length 1 with no window gives a half-life of 2; window 7 with season 12 gives 12.
    EXPECT_EQ(
        member_text(build_auto_candidate("recency_weighted_lag", c, 1)->metadata(), "sample_weight_mode"),
        "exponential_recency_half_life_2");
    c.validation_window = 7;
    c.season_length = 12;
    EXPECT_EQ(
        member_text(build_auto_candidate("recency_weighted_lag", c, 1)->metadata(), "sample_weight_mode"),
        "exponential_recency_half_life_12");

    // Changes c through the reference capture, so later calls in this test see the percents set
    // last.
    const auto ewm = [&](std::vector<std::uint8_t> percents) {
        c.lag_config.ewm_alpha_percents = std::move(percents);
        const json::Value doc = build_auto_candidate("ewm_lag", c, 1)->metadata();
        std::vector<std::uint64_t> out;
        for (const json::Value& v : doc.find("lag_config")->find("ewm_alpha_percents")->as_array())
            out.push_back(v.as_number().u);
        return out;
    };
    // Configured percents are sorted; an empty list falls back to 90.
    EXPECT_EQ(ewm({90, 50}), (std::vector<std::uint64_t>{50, 90}));
    EXPECT_EQ(ewm({}), (std::vector<std::uint64_t>{90}));

    // Reads back the window handed to the expert bank; without a configured window it gets 1 here.
    const auto bank_window = [&](std::optional<std::uint64_t> w) {
        c.validation_window = w;
        const auto bank = build_auto_candidate("classical_expert_bank", c, 1);
        // A dynamic_cast to a reference throws std::bad_cast if the candidate is not a
        // ClassicalExpertBank.
        return dynamic_cast<const ClassicalExpertBank&>(*bank).validation_window();
    };
    EXPECT_EQ(bank_window(std::nullopt), std::optional<std::uint64_t>(1));
    EXPECT_EQ(bank_window(5), std::optional<std::uint64_t>(5));
}

TEST(AutoCandidates, DirectWrapperChecksItsFrameAndReportsItsHorizon) {
    const AutoForecastConfig c = small_config();
    auto direct = build_auto_candidate("zandrel_direct", c, 3);
    // The wrapper checks its frame before fitting and names its own candidate in the message, for
    // missing targets and for irregular history.
    ForecastFrame missing = testing::daily({{"a", {1.0, std::nan(""), 3.0, 4.0}}}, true);
    EXPECT_TRUE(
        fails_with([&] { direct->fit(missing); },
                   "zandrel_direct requires observed finite targets; drop missing target rows or use a "
                   "model that supports allow_missing_targets"));
    ForecastFrame irregular = testing::daily({{"a", {1.0, 2.0, 3.0, 4.0}}}, false, true);
    auto rectified = build_auto_candidate("zandrel_rectified_recursive", c, 3);
    EXPECT_TRUE(
        fails_with([&] { rectified->fit(irregular); },
                   "zandrel_rectified_recursive requires a regular ForecastFrame; use a regularized frame "
                   "or a model that supports irregular history"));
    // Two series of 60 rows with horizon 3 give 2 × 3 = 6 predictions, labelled with the candidate
    // name.
    const ForecastFrame frame = panel({60, 60}, seasonal);
    direct->fit(frame);
    const ForecastResult r = direct->predict(3);
    EXPECT_EQ(r.predictions().size(), 6u);
    EXPECT_EQ(r.predictions().front().model, "zandrel_direct");
    // The metadata reports the fit horizon and nests the inner model's document under inner.
    const json::Value doc = direct->metadata();
    EXPECT_EQ(doc.find("fit_horizon")->as_number().u, 3u);
    EXPECT_EQ(member_text(doc, "model"), "zandrel_direct");
    EXPECT_EQ(member_text(*doc.find("inner"), "model"), "zandrel_direct");
}

// ---- eligibility

TEST(AutoEligibility, ZeroShareSplitsDirectFromIntermittentAtAQuarter) {
    AutoForecastConfig c = small_config();
    // Each frame below is one series of 16 rows: 4 zeros are exactly a quarter and make it
    // intermittent, 3 are not, and the direct-style candidates are eligible exactly when
    // intermittent demand is not.
    c.validation_window = 2;
    c.max_direct_horizon = 4;
    // 16 rows in all; the first `zeros` of series a are 0.
    for (const auto& [zeros, intermittent] :
         std::vector<std::pair<std::size_t, bool>>{{4, true}, {3, false}}) {
        const ForecastFrame f = panel(
            {16}, [&](std::size_t, std::size_t i) { return i < zeros ? 0.0 : 1.0 + static_cast<double>(i); });
        EXPECT_EQ(auto_candidate_eligible("intermittent_demand", f, c), intermittent) << zeros;
        EXPECT_EQ(auto_candidate_eligible("zandrel_direct", f, c), !intermittent) << zeros;
        EXPECT_EQ(auto_candidate_eligible("zandrel_rectified_recursive", f, c), !intermittent) << zeros;
    }
    // One negative target removes the log1p and intermittent candidates.
    const ForecastFrame negative =
        panel({16}, [](std::size_t, std::size_t i) { return i == 3 ? -1.0 : (i < 8 ? 0.0 : 2.0); });
    // Seven of the 16 targets are zero, enough for intermittent on share alone, yet the single
    // -1.0 removes this candidate and intermittent_demand while zandrel_lag stays.
    EXPECT_FALSE(auto_candidate_eligible("log1p_scaled_lag", negative, c));
    EXPECT_FALSE(auto_candidate_eligible("intermittent_demand", negative, c));
    EXPECT_TRUE(auto_candidate_eligible("zandrel_lag", negative, c));
}

TEST(AutoEligibility, DirectNeedsHistoryBeyondTheDirectHorizon) {
    AutoForecastConfig c = small_config();
    c.validation_window = 4;
    c.max_direct_horizon = 28;
    // The other series has n + 5 rows and always passes, so the verdict flips with the shorter
    // series.
    const auto eligible = [&](std::size_t n, std::string_view name) {
        return auto_candidate_eligible(name, panel({n, n + 5}, seasonal), c);
    };
    // With max_direct_horizon 28 the direct candidate needs at least 29 rows in the shortest
    // series; the rectified one needs 31.
    EXPECT_FALSE(eligible(28, "zandrel_direct"));
    EXPECT_TRUE(eligible(29, "zandrel_direct"));
    EXPECT_TRUE(eligible(30, "zandrel_direct"));
    EXPECT_FALSE(eligible(30, "zandrel_rectified_recursive"));
    EXPECT_TRUE(eligible(31, "zandrel_rectified_recursive"));
    // m - k2 * w >= 5 with k2 = min((m - 4) / w, 2): 13 - 8 = 5 passes, 12 - 8 = 4 does not.
    c.max_direct_horizon = 2;
    EXPECT_TRUE(eligible(13, "zandrel_direct"));
    EXPECT_FALSE(eligible(12, "zandrel_direct"));
}

TEST(AutoEligibility, LevelShiftNeedsAQuarterOfTheExaminedSeries) {
    AutoForecastConfig c = small_config();
    c.season_length = 1;
    c.validation_window = 2; // L = 2: the last four targets of a series are examined
    // Levels 1, 1 then x, x: ratio |x - 1| / ((1 + x) / 2); 0.35 at x = 2.35 / 1.65.
    const double bound = 2.35 / 1.65;
    // Series 0 has six rows, four at 1 then two at x, so its last four are 1, 1, x, x; the next
    // flat_series series are constant 5 and never shifted; extra series are all zero with their
    // own lengths.
    const auto frame = [&](double x, std::size_t flat_series, std::vector<std::size_t> extra = {}) {
        std::vector<std::size_t> lengths(flat_series + 1, 6);
        lengths.insert(lengths.end(), extra.begin(), extra.end());
        return panel(lengths, [&, flat_series](std::size_t s, std::size_t i) {
            if (s == 0) return i < 4 ? 1.0 : x;
            if (s <= flat_series) return 5.0;
            return 0.0; // extra series: all zero, examined but never shifted
        });
    };
    // Just above the bound one shifted series out of four examined is a quarter and qualifies;
    // just below, none is shifted.
    EXPECT_TRUE(auto_candidate_eligible("recency_weighted_lag", frame(bound * 1.001, 3), c));
    EXPECT_FALSE(auto_candidate_eligible("recency_weighted_lag", frame(bound * 0.999, 3), c));
    // Four flat series make 1 of 5, under a quarter.
    EXPECT_FALSE(auto_candidate_eligible("recency_weighted_lag", frame(bound * 1.001, 4), c));
    // All-zero extras count as examined: 2 flat plus 2 extras again make 1 of 5, while a single
    // extra makes 1 of 4.
    EXPECT_FALSE(auto_candidate_eligible("recency_weighted_lag", frame(bound * 1.001, 2, {6, 6}), c));
    EXPECT_TRUE(auto_candidate_eligible("recency_weighted_lag", frame(bound * 1.001, 2, {6}), c));
    // Series shorter than 2L are not examined; none examined is not eligible.
    EXPECT_TRUE(auto_candidate_eligible("recency_weighted_lag", frame(bound * 1.001, 0, {3}), c));
    // A single 3-row series is shorter than 2L = 4, so nothing is examined.
    EXPECT_FALSE(auto_candidate_eligible("recency_weighted_lag", panel({3}, seasonal), c));
}

// ---- folds and scores

TEST(AutoFolds, EachSeriesKeepsItsOwnTrainingLength) {
    // Targets 100·s + i show their series and row: a holds 0..11, b holds 100..109.
    const ForecastFrame f = panel({12, 10}, [](std::size_t s, std::size_t i) { return 100.0 * s + i; });
    // The third argument is the validation window, the fourth the origin count; fold 0 is the
    // oldest origin.
    const auto folds = auto_validation_folds(group_rows_by_series(f.rows), f, 2, 2);
    ASSERT_EQ(folds.size(), 2u);
    const auto targets = [](const ForecastFrame& t, const std::string& id) {
        std::vector<double> out;
        for (const ForecastRow& r : t.rows)
            if (r.series_id == id) out.push_back(r.target);
        return out;
    };
    // Each series is cut from its own end: in the oldest fold a keeps 12 - 2·2 = 8 rows and b
    // keeps 10 - 4 = 6, and the next fold keeps two more of each.
    EXPECT_EQ(targets(folds[0].training, "a").size(), 8u);
    EXPECT_EQ(targets(folds[0].training, "b").size(), 6u);
    EXPECT_EQ(targets(folds[1].training, "a").size(), 10u);
    EXPECT_EQ(targets(folds[1].training, "b").size(), 8u);
    std::vector<std::tuple<std::string, std::uint64_t, double>> actuals;
    for (const ForecastActual& a : folds[0].actuals)
        actuals.emplace_back(a.series_id, a.horizon, a.value);
    // Actuals are the window right after each training cut, listed by series then horizon: a's
    // rows 8 and 9, b's rows 6 and 7.
    EXPECT_EQ(actuals, (std::vector<std::tuple<std::string, std::uint64_t, double>>{
                           {"a", 1, 8.0}, {"a", 2, 9.0}, {"b", 1, 106.0}, {"b", 2, 107.0}}));
    // The newest fold ends at b's last row, 109.
    EXPECT_EQ(folds[1].actuals.back().value, 109.0);
}

TEST(AutoScores, RowsAreAveragedOverFoldsInKeyOrder) {
    AutoForecastConfig c = small_config();
    c.validation_window = 3;
    c.objective = ForecastObjective::Rmse;
    const ForecastFrame f = panel({40, 36}, seasonal);
    const auto groups = group_rows_by_series(f.rows);
    const auto folds = auto_validation_folds(groups, f, 3, 2);
    // The result is optional; FoldEligibility below shows an empty one for a candidate skipped on
    // these folds.
    const auto both = evaluate_auto_candidate("zandrel_lag", f, c, folds, true);
    ASSERT_TRUE(both);
    // overall, horizons 1..3, series a and b
    ASSERT_EQ(both->size(), 6u);
    std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> keys;
    for (const ValidationScore& s : *both) {
        EXPECT_EQ(s.expert, "zandrel_lag");
        EXPECT_EQ(s.metric, "rmse");
        keys.emplace_back(s.series_id, s.horizon);
    }
    using K = std::pair<std::optional<std::string>, std::optional<std::uint64_t>>;
    // Row order: the overall score, then each horizon ascending, then each series by id.
    EXPECT_EQ(keys, (std::vector<K>{{std::nullopt, std::nullopt},
                                    {std::nullopt, 1},
                                    {std::nullopt, 2},
                                    {std::nullopt, 3},
                                    {"a", std::nullopt},
                                    {"b", std::nullopt}}));
    // Each row is the mean of the fold scores.
    const auto first = evaluate_auto_candidate("zandrel_lag", f, c, {folds[0]}, true);
    const auto second = evaluate_auto_candidate("zandrel_lag", f, c, {folds[1]}, true);
    // Scoring each fold alone and averaging reproduces the two-fold rows value by value.
    for (std::size_t i = 0; i < both->size(); ++i)
        EXPECT_DOUBLE_EQ((*both)[i].value, ((*first)[i].value + (*second)[i].value) / 2.0) << i;
    // The per-horizon rmse squared, averaged over horizons, is the overall squared rmse of one fold.
    double mean_square = 0.0;
    // Each horizon has one point per series, two here, so the overall mean square is the plain
    // average of the three per-horizon mean squares.
    for (std::size_t h = 1; h <= 3; ++h)
        mean_square += (*first)[h].value * (*first)[h].value / 3.0;
    EXPECT_NEAR(mean_square, (*first)[0].value * (*first)[0].value, 1e-9);

    // One series: no series rows.
    const ForecastFrame one = panel({40}, seasonal);
    const auto single = evaluate_auto_candidate(
        "zandrel_lag", one, c, auto_validation_folds(group_rows_by_series(one.rows), one, 3, 2), true);
    // One series gives the overall row and three horizon rows, and no series rows.
    EXPECT_EQ(single->size(), 4u);
}

TEST(AutoScores, FoldEligibilityAndWrappedFailures) {
    AutoForecastConfig c = small_config();
    c.validation_window = 2;
    c.season_length = 7;
    // Oldest fold keeps 7 rows of series b: the seasonal-delta candidates are skipped, at 8 they compete.
    for (const auto& [length, eligible] :
         std::vector<std::pair<std::size_t, bool>>{{11, false}, {12, true}}) {
        // Series b keeps length - 4 rows in the oldest fold; a too-short history yields an empty
        // result, not an error.
        const ForecastFrame f = panel({30, length}, seasonal);
        const auto folds = auto_validation_folds(group_rows_by_series(f.rows), f, 2, 2);
        EXPECT_EQ(evaluate_auto_candidate("seasonal_delta_lag", f, c, folds, true).has_value(), eligible);
        EXPECT_EQ(evaluate_auto_candidate("scaled_seasonal_delta_lag", f, c, folds, true).has_value(),
                  eligible);
    }
    // An unknown backend makes the candidate fail during validation, and the error is rewrapped
    // with the candidate's name in front of the inner message.
    c.backend = "no_such_backend";
    const ForecastFrame f = panel({30}, seasonal);
    const auto folds = auto_validation_folds(group_rows_by_series(f.rows), f, 2, 2);
    try {
        evaluate_auto_candidate("zandrel_lag", f, c, folds, true);
        FAIL() << "no error";
    } catch (const CoreError& e) {
        // rfind from position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "invalid input: auto forecast candidate zandrel_lag failed validation: "
                      "invalid input: ",
                      0),
                  0u)
            << e.what();
    }
}

// ---- the model

TEST(AutoForecaster, ConstructionChecksInOrder) {
    // Applies one change to a default config and returns a closure that constructs the model, so
    // fails_with sees the constructor's error.
    const auto with = [](auto change) {
        AutoForecastConfig c;
        change(c);
        return [c] { AutoForecaster::create(c); };
    };
    const double nan = std::nan("");
    // Each case breaks two fields and expects the earlier one's message: season_length before
    // validation_window, before validation_origin_count, before max_direct_horizon.
    EXPECT_TRUE(fails_with(with([](auto& c) {
                               c.season_length = 0;
                               c.validation_window = 0;
                           }),
                           "auto forecast season_length must be positive"));
    EXPECT_TRUE(fails_with(with([](auto& c) {
                               c.validation_window = 0;
                               c.validation_origin_count = 0;
                           }),
                           "auto forecast validation_window must be positive"));
    EXPECT_TRUE(fails_with(with([](auto& c) {
                               c.validation_origin_count = 0;
                               c.max_direct_horizon = 0;
                           }),
                           "auto forecast validation_origin_count must be positive"));
    EXPECT_TRUE(fails_with(with([](auto& c) { c.max_direct_horizon = 0; }),
                           "auto forecast max_direct_horizon must be positive"));
    // Both gains must lie in [0, 1]; NaN fails the range test too.
    for (double gain : {-0.01, 1.01, nan}) {
        EXPECT_TRUE(fails_with(with([&](auto& c) { c.baseline_displacement_gain = gain; }),
                               "auto forecast baseline_displacement_gain must be between 0 and 1"));
        EXPECT_TRUE(fails_with(with([&](auto& c) { c.hard_winner_relative_gain = gain; }),
                               "auto forecast hard_winner_relative_gain must be between 0 and 1"));
    }
    // The cases are min above max, min below 0, max above 1 and a NaN min.
    for (const auto& [lo, hi] :
         std::vector<std::pair<double, double>>{{0.9, 0.5}, {-0.1, 0.5}, {0.1, 1.1}, {nan, 1.0}})
        EXPECT_TRUE(fails_with(with([&](auto& c) {
                                   c.min_blend_weight = lo;
                                   c.max_blend_weight = hi;
                               }),
                               "auto forecast blend weights must satisfy 0 <= min <= max <= 1"));
    EXPECT_TRUE(fails_with(with([](auto& c) { c.max_candidate_count = 0; }),
                           "auto forecast max_candidate_count must be positive"));
    // Bounds are inclusive: min 0, max 1 and gains of exactly 0 or 1 are accepted.
    AutoForecastConfig edges;
    edges.min_blend_weight = 0.0;
    edges.max_blend_weight = 1.0;
    edges.baseline_displacement_gain = 1.0;
    edges.hard_winner_relative_gain = 0.0;
    EXPECT_NO_THROW(AutoForecaster::create(edges));
}

TEST(AutoForecaster, ObjectiveNames) {
    EXPECT_EQ(parse_auto_forecast_objective("rmse"), ForecastObjective::Rmse);
    EXPECT_EQ(parse_auto_forecast_objective("wape"), ForecastObjective::Wape);
    // Three spellings select the combined objective; matching is case-sensitive.
    for (const char* text : {"rmse_wape", "rmse+wape", "rmse-wape"})
        EXPECT_EQ(parse_auto_forecast_objective(text), ForecastObjective::RmseWape);
    EXPECT_TRUE(fails_with([] { parse_auto_forecast_objective("RMSE"); },
                           "unknown forecast objective \"RMSE\"; expected 'rmse', 'wape', or 'rmse_wape'"));
    // A quote in the rejected text is escaped with a backslash in the message.
    EXPECT_TRUE(fails_with([] { parse_auto_forecast_objective("a\"b"); },
                           "unknown forecast objective \"a\\\"b\"; expected 'rmse', 'wape', or 'rmse_wape'"));
}

TEST(AutoForecaster, HistoryWindowAndOriginChecks) {
    // Fits two series of shortest and shortest + 3 rows with one candidate, so only the history
    // checks and the window choice vary.
    const auto fit = [](std::size_t shortest, std::optional<std::uint64_t> window, std::uint64_t origins) {
        AutoForecastConfig c = small_config();
        c.validation_window = window;
        c.validation_origin_count = origins;
        c.max_candidate_count = 1;
        AutoForecaster model = AutoForecaster::create(c);
        model.fit(panel({shortest, shortest + 3}, seasonal));
        return model;
    };
    // At least 5 rows are needed, so 4 training rows remain beside a holdout of at least one.
    EXPECT_TRUE(fails_with([&] { fit(4, std::nullopt, 1); },
                           "auto forecast requires more than 4 rows per series for a real holdout; minimum "
                           "history is 4"));
    EXPECT_TRUE(fails_with([&] { fit(3, std::nullopt, 1); },
                           "auto forecast requires more than 4 rows per series for a real holdout; minimum "
                           "history is 3"));
    // The window may be at most 10 - 4 = 6.
    EXPECT_TRUE(
        fails_with([&] { fit(10, 7, 1); },
                   "auto forecast validation_window must be <= 6 to retain 4 training rows per series; "
                   "got 7"));
    // The origin count may be at most (10 - 4) / 2 = 3 for window 2.
    EXPECT_TRUE(fails_with([&] { fit(10, 2, 4); },
                           "auto forecast validation_origin_count must be <= 3 for validation_window=2 while "
                           "retaining 4 training rows per series; got 4"));
    // Without a configured window 20 rows give 4 and 100 give 8, matching the shortest length over
    // five capped at 8; a configured 6 is kept.
    EXPECT_EQ(fit(20, std::nullopt, 2).fitted()->validation_window, 4u);
    EXPECT_EQ(fit(100, std::nullopt, 2).fitted()->validation_window, 8u);
    EXPECT_EQ(fit(10, 6, 1).fitted()->validation_window, 6u);

    // The model's own frame checks name zandrel_auto_forecast rather than a candidate.
    AutoForecaster model = AutoForecaster::create(small_config());
    ForecastFrame missing = testing::daily({{"a", {1.0, std::nan(""), 3.0, 4.0, 5.0, 6.0}}}, true);
    EXPECT_TRUE(
        fails_with([&] { model.fit(missing); },
                   "zandrel_auto_forecast requires observed finite targets; drop missing target rows or use "
                   "a model that supports allow_missing_targets"));
    ForecastFrame irregular = testing::daily({{"a", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}}}, false, true);
    EXPECT_TRUE(
        fails_with([&] { model.fit(irregular); },
                   "zandrel_auto_forecast requires a regular ForecastFrame; use a regularized frame or a "
                   "model that supports irregular history"));
}

TEST(AutoForecaster, OneCandidateIsTheOnlyMember) {
    AutoForecastConfig c = small_config();
    c.max_candidate_count = 1;
    AutoForecaster model = AutoForecaster::create(c);
    model.fit(panel({30, 32}, seasonal));
    const AutoForecasterFit& fit = *model.fitted();
    // With one candidate allowed, zandrel_lag is the sole member and carries the whole panel
    // weight.
    ASSERT_EQ(fit.members.size(), 1u);
    EXPECT_EQ(fit.members[0].first, "zandrel_lag");
    for (const ValidationScore& s : fit.validation_scores)
        EXPECT_EQ(s.expert, "zandrel_lag");
    EXPECT_EQ(fit.weights, (GatingWeights{{"zandrel_lag", 1.0}}));
    // Window 6 from 30 rows; one horizon table per step of that window, and one series table per
    // series because 6 × 2 origins gives at least 4 points.
    EXPECT_EQ(fit.validation_window, 6u);
    EXPECT_EQ(fit.horizon_weights.size(), 6u);
    EXPECT_EQ(fit.series_weights.size(), 2u);
    // All seasonal targets are positive, so the output is marked non-negative.
    EXPECT_TRUE(fit.nonnegative_output);
    // The forecast is the member's own.
    const ForecastResult own = fit.members[0].second->predict(3);
    // The blend equals the member's forecast, relabelled with the auto model's name.
    const ForecastResult blended = model.predict(3);
    ASSERT_EQ(blended.predictions().size(), own.predictions().size());
    for (std::size_t i = 0; i < own.predictions().size(); ++i) {
        EXPECT_EQ(blended.predictions()[i].model, "zandrel_auto_forecast");
        EXPECT_DOUBLE_EQ(blended.predictions()[i].mean, own.predictions()[i].mean);
    }
}

TEST(AutoForecaster, SeriesWeightsNeedAPanelAndFourValidationPoints) {
    AutoForecastConfig c = small_config();
    c.max_candidate_count = 1;
    c.validation_window = 1;
    AutoForecaster model = AutoForecaster::create(c);
    // Window 1 times 2 origins gives 2 validation points per series, too few for series tables.
    model.fit(panel({20, 20}, seasonal)); // w * k = 2
    EXPECT_TRUE(model.fitted()->series_weights.empty());
    c.validation_window = 2;
    model = AutoForecaster::create(c);
    model.fit(panel({20, 20}, seasonal)); // w * k = 4
    EXPECT_EQ(model.fitted()->series_weights.size(), 2u);
    // Refitting on a single series leaves the series tables empty again.
    model.fit(panel({20}, seasonal, "__single__"));
    EXPECT_TRUE(model.fitted()->series_weights.empty());
}

// Lookup order: the series' own table if it has one, else the horizon's table, else the panel
// weights; a member missing from the chosen table gets 0, with no fallback.
TEST(AutoForecaster, WeightLookupPrefersSeriesThenHorizonThenPanel) {
    AutoForecasterFit fit;
    fit.weights = {{"x", 0.25}, {"y", 0.75}};
    fit.horizon_weights = {{1, {{"x", 0.6}, {"y", 0.4}}}, {2, {{"y", 1.0}}}};
    fit.series_weights = {{"own", {{"x", 1.0}}}};
    EXPECT_EQ(auto_member_weight(fit, "x", "other", 1), 0.6);
    // Horizon 2 has a table without x, so x gets 0 rather than the panel's 0.25.
    EXPECT_EQ(auto_member_weight(fit, "x", "other", 2), 0.0);
    EXPECT_EQ(auto_member_weight(fit, "x", "other", 3), 0.25);
    EXPECT_EQ(auto_member_weight(fit, "y", "other", 9), 0.75);
    EXPECT_EQ(auto_member_weight(fit, "x", "own", 1), 1.0);
    // The series table decides even for y, which it omits, so y gets 0.
    EXPECT_EQ(auto_member_weight(fit, "y", "own", 3), 0.0);
}

TEST(AutoForecaster, RowsClampOnlyWithNonnegativeOutput) {
    const Timestamp t = at("2024-01-02");
    // Keys are series, horizon and timestamp; the values include a negative, a larger negative and
    // a NaN.
    const std::vector<std::pair<AutoForecastKey, double>> values{
        {{"a", 1, t}, -0.2}, {{"a", 2, t}, -3.2}, {{"a", 3, t}, std::nan("")}, {{"a", 4, t}, 1.5}};
    std::vector<double> clamped, plain;
    for (const ForecastPrediction& p : auto_forecast_rows(values, true)) {
        EXPECT_EQ(p.model, "zandrel_auto_forecast");
        clamped.push_back(p.mean);
    }
    for (const ForecastPrediction& p : auto_forecast_rows(values, false))
        plain.push_back(p.mean);
    // With non-negative output, negatives and NaN become 0.0; without it, values pass through
    // unchanged, NaN included.
    EXPECT_EQ(clamped, (std::vector<double>{0.0, 0.0, 0.0, 1.5}));
    EXPECT_EQ(plain[1], -3.2);
    EXPECT_TRUE(std::isnan(plain[2]));
}

// Blends the members' own forecasts with the fitted tables, looked up by hand.
std::vector<double> blend_by_hand(const AutoForecasterFit& fit, std::uint64_t horizon) {
    // Follows the same lookup order as auto_member_weight and indexes every member's predictions
    // by the first member's row order and count.
    std::vector<double> out;
    for (std::size_t n = 0; n < fit.members.size(); ++n) {
        const auto& [name, member] = fit.members[n];
        const ForecastResult r = member->predict(horizon);
        if (out.empty()) out.assign(r.predictions().size(), 0.0);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const ForecastPrediction& p = r.predictions()[i];
            const GatingWeights& table =
                fit.series_weights.contains(p.series_id)  ? fit.series_weights.at(p.series_id)
                : fit.horizon_weights.contains(p.horizon) ? fit.horizon_weights.at(p.horizon)
                                                          : fit.weights;
            out[i] += (table.contains(name) ? table.at(name) : 0.0) * p.mean;
        }
    }
    return out;
}

TEST(AutoForecaster, SingleSeriesUsesHorizonWeightsInsideTheWindow) {
    AutoForecastConfig c = small_config();
    c.max_candidate_count = 8;
    c.hard_winner_relative_gain = 1.0; // never a single hard winner
    c.baseline_displacement_gain = 0.0;
    AutoForecaster model = AutoForecaster::create(c);
    // One 20-row series gives window 4, so horizon tables cover steps 1 to 4 and no series tables
    // exist.
    model.fit(panel({20}, seasonal, "__single__"));
    const AutoForecasterFit& fit = *model.fitted();
    EXPECT_EQ(fit.validation_window, 4u);
    EXPECT_TRUE(fit.series_weights.empty());
    ASSERT_EQ(fit.horizon_weights.size(), 4u);
    // At least two members are needed for the blend to differ from a single forecast.
    ASSERT_GE(fit.members.size(), 2u);
    // Six steps run past the four horizon tables.
    const std::vector<double> expected = blend_by_hand(fit, 6);
    const std::vector<double> got = testing::means(model.predict(6));
    ASSERT_EQ(got.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-12 * std::max(1.0, std::abs(expected[i]))) << i;
    // Steps 5 and 6 blend with the panel weights: compare with a blend that ignores the horizon tables.
    AutoForecasterFit panel_only = fit;
    // Dropping the horizon tables leaves only panel weights in the hand blend, which steps 5 and 6
    // must match.
    panel_only.horizon_weights.clear();
    const std::vector<double> panel_blend = blend_by_hand(panel_only, 6);
    EXPECT_NEAR(got[4], panel_blend[4], 1e-9);
    EXPECT_NEAR(got[5], panel_blend[5], 1e-9);
}

TEST(AutoForecaster, FailedFitKeepsTheSelectionAndCloneIsUnfitted) {
    AutoForecastConfig c = small_config();
    c.max_candidate_count = 1;
    AutoForecaster model = AutoForecaster::create(c);
    // The horizon is checked before the fitted state, so 0 reports the horizon error even when
    // unfitted.
    EXPECT_TRUE(fails_with([&] { model.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { model.predict(3); }, "auto forecast model must be fitted"));
    // Before fitting, every fitted-only key is present with a null value while configured values
    // are filled.
    const json::Value unfitted = model.metadata();
    for (const char* key :
         {"effective_lag_config", "horizon_weights", "members", "nonnegative_output", "series_weights",
          "validation_origin_count", "validation_scores", "validation_window", "weights"})
        EXPECT_TRUE(unfitted.find(key)->is_null()) << key;
    EXPECT_EQ(unfitted.find("series_weight_min_validation_points")->as_number().u, 4u);
    EXPECT_EQ(member_text(unfitted, "baseline"), "zandrel_lag");
    EXPECT_EQ(member_text(unfitted, "model"), "zandrel_auto_forecast");

    // After a good fit, a refit on 4 rows throws and must leave the earlier fit and its forecasts
    // in place.
    model.fit(panel({30}, seasonal));
    const std::vector<double> before = testing::means(model.predict(2));
    EXPECT_ANY_THROW(model.fit(panel({4}, seasonal)));
    EXPECT_EQ(testing::means(model.predict(2)), before);
    // clone keeps the configuration but not the fitted state, and the source stays fitted.
    const AutoForecaster copy = model.clone();
    EXPECT_FALSE(copy.fitted().has_value());
    EXPECT_EQ(copy.config().max_candidate_count, std::optional<std::uint64_t>(1));
    EXPECT_TRUE(model.fitted().has_value());
}

TEST(AutoForecaster, MetadataReportsTheFittedTables) {
    AutoForecastConfig c = small_config();
    c.max_candidate_count = 1;
    c.validation_window = 5;
    AutoForecaster model = AutoForecaster::create(c);
    // Row 3 of series b drops by 40 from about 25.0 to about -15, so the output is no longer
    // marked non-negative.
    model.fit(panel(
        {30, 30}, [](std::size_t s, std::size_t i) { return seasonal(s, i) - (s == 1 && i == 3 ? 40 : 0); }));
    const json::Value doc = model.metadata();
    EXPECT_FALSE(doc.find("nonnegative_output")->as_bool());
    EXPECT_EQ(doc.find("validation_window")->as_number().u, 5u);
    EXPECT_EQ(doc.find("validation_origin_count")->as_number().u, 2u);
    std::vector<std::string> horizons;
    for (const auto& [key, value] : doc.find("horizon_weights")->as_object())
        horizons.push_back(key);
    // Horizon keys are the strings 1 to 5, one per step of window 5, in ascending order.
    EXPECT_EQ(horizons, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    const auto& rows = doc.find("validation_scores")->as_array();
    // Eight score rows: overall, five horizons and two series, under the default rmse_wape metric.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_TRUE(rows[0].find("horizon")->is_null());
    EXPECT_TRUE(rows[0].find("series_id")->is_null());
    EXPECT_EQ(rows[1].find("horizon")->as_number().u, 1u);
    EXPECT_EQ(member_text(rows[7], "series_id"), "b");
    EXPECT_EQ(member_text(rows[7], "metric"), "rmse_wape");
    EXPECT_EQ(member_text(*doc.find("members")->find("zandrel_lag"), "model"), "zandrel_lag");
    // Window 5 with two origins gives 10 points per series, so series tables exist and the sole
    // member takes weight 1.0 in a's table.
    EXPECT_EQ(doc.find("series_weights")->find("a")->find("zandrel_lag")->as_number().as_f64(), 1.0);
}

} // namespace
} // namespace zandrel::core
