// The weighted ensemble: its combination of member forecasts (sums, intervals, contribution details and every
// refusal), member copies that share nothing, a failed fit that keeps every member, and the kind names of
// the forecasters it holds.
#include "core/forecasting/selection/weighted_ensemble.h"

#include "core/forecasting/local/theta.h"
#include "forecast_test_support.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <limits>

namespace zandrel::core {
namespace {

using testing::at;
using testing::daily;
using testing::fails_with;
using testing::means;

// Every combination test passes this CPU backend selection for dense operations as the third
// argument of combine_member_forecasts.
accelerator::BackendSelection cpu() {
    return accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Dense);
}

// Builds one point forecast; the model name defaults to "m", so the tests can check that
// combination replaces it with the ensemble's own name.
ForecastPrediction point(std::string series, std::string_view time, std::uint64_t h, double mean,
                         std::string model = "m") {
    return {std::move(series), at(time), h, std::move(model), mean};
}

// Builds one interval row at the given level, always under model "m".
ForecastIntervalPrediction band(std::string series, std::string_view time, std::uint64_t h, double level,
                                double lower, double upper) {
    return {std::move(series), at(time), h, "m", level, lower, upper};
}

// Two keys of series "a".
ForecastResult two_steps(double first, double second) {
    // The two keys are horizon 1 on 2024-01-02 and horizon 2 on 2024-01-03, so members built with
    // it share one forecast index.
    return ForecastResult::create({point("a", "2024-01-02", 1, first), point("a", "2024-01-03", 2, second)});
}

std::string text(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

// Names members "first", "second" and "third" by position, which are the names the refusal
// messages quote, so callers pass at most three members.
std::vector<MemberForecastPair> pairs_of(std::vector<std::pair<double, ForecastResult>> members) {
    static const char* names[] = {"first", "second", "third"};
    std::vector<MemberForecastPair> out;
    for (std::size_t i = 0; i < members.size(); ++i)
        out.push_back({names[i], members[i].first, std::move(members[i].second)});
    return out;
}

// Each mean is the sum of weight times member mean: 0.25*4 + 0.75*8 = 7 for the first key and
// 0.25*8 + 0.75*0 = 2 for the second. Because no member carries details or intervals, the result
// carries none either.
TEST(WeightedEnsembleCombination, SumsWeightedMeansInKeyOrderWithoutDetails) {
    ForecastResult r = combine_member_forecasts(
        pairs_of({{0.25, two_steps(4.0, 8.0)}, {0.75, two_steps(8.0, 0.0)}}), "weighted_ensemble", cpu());
    ASSERT_EQ(r.predictions().size(), 2u);
    EXPECT_EQ(means(r), (std::vector<double>{7.0, 2.0}));
    EXPECT_EQ(r.predictions()[1].horizon, 2u);
    EXPECT_EQ(r.predictions()[0].model, "weighted_ensemble");
    EXPECT_TRUE(r.details().empty());
    EXPECT_TRUE(r.intervals().empty());
}

// Only the second member has a detail, and only for the second key, yet the result holds a detail
// for both keys. The first member appears with a null detail, and each weighted_mean is weight
// times mean: 0.5*8 = 4 and 0.5*4 = 2.
TEST(WeightedEnsembleCombination, DetailsListEveryMemberWithNullForThoseWithout) {
    ForecastPredictionDetail detail;
    detail.series_id = "a";
    detail.timestamp = at("2024-01-03");
    detail.horizon = 2;
    detail.model = "m";
    detail.base_mean = 1.5;
    ForecastResult with_detail = ForecastResult::with_details(
        {point("a", "2024-01-02", 1, 2.0), point("a", "2024-01-03", 2, 4.0)}, {}, {detail});
    ForecastResult r = combine_member_forecasts(pairs_of({{0.5, two_steps(4.0, 8.0)}, {0.5, with_detail}}),
                                                "weighted_ensemble", cpu());
    ASSERT_EQ(r.details().size(), 2u);
    const ForecastPredictionDetail& second = r.details()[1];
    EXPECT_EQ(second.model, "weighted_ensemble");
    // The member's base_mean of 1.5 survives only inside the decomposition, not as the combined
    // detail's own base_mean.
    EXPECT_FALSE(second.base_mean.has_value());
    EXPECT_TRUE(second.selected_neighbors.empty());
    EXPECT_EQ(text(*second.metadata), R"({"interval_aggregation":"weighted_quantile_average"})");
    EXPECT_EQ(
        text(*second.component_decomposition),
        R"({"aggregation":"weighted_member_contributions","members":[)"
        R"({"detail":null,"mean":8.0,"member":"first","weight":0.5,"weighted_mean":4.0},)"
        R"({"detail":{"base_mean":1.5,"horizon":2,"model":"m","series_id":"a",)"
        R"("timestamp":"2024-01-03T00:00:00"},"mean":4.0,"member":"second","weight":0.5,"weighted_mean":2.0}]})");
    // the first key: the second member has no detail there
    EXPECT_NE(
        text(*r.details()[0].component_decomposition).find(R"({"detail":null,"mean":2.0,"member":"second")"),
        std::string::npos);
}

// Bounds combine like means: lower = 0.25*0 + 0.75*4 = 3 and upper = 0.25*4 + 0.75*8 = 7. The
// shared level 0.8 is kept unchanged.
TEST(WeightedEnsembleCombination, IntervalsAccumulateWeightedBounds) {
    auto with_band = [](double lower, double upper) {
        return ForecastResult::with_intervals({point("a", "2024-01-02", 1, 1.0)},
                                              {band("a", "2024-01-02", 1, 0.8, lower, upper)});
    };
    ForecastResult r = combine_member_forecasts(
        pairs_of({{0.25, with_band(0.0, 4.0)}, {0.75, with_band(4.0, 8.0)}}), "weighted_ensemble", cpu());
    ASSERT_EQ(r.intervals().size(), 1u);
    EXPECT_EQ(r.intervals()[0].lower, 3.0);
    EXPECT_EQ(r.intervals()[0].upper, 7.0);
    EXPECT_EQ(r.intervals()[0].level, 0.8);
    EXPECT_EQ(r.intervals()[0].model, "weighted_ensemble");
}

TEST(WeightedEnsembleCombination, RefusalsNameTheMember) {
    // The inner lambda captures the members by copy, so fails_with can run the combination later
    // as a callable that takes no arguments.
    const auto combine = [](std::vector<std::pair<double, ForecastResult>> members) {
        return [members] { combine_member_forecasts(pairs_of(members), "weighted_ensemble", cpu()); };
    };
    // An empty member list fails with the same message that a list with no positive weight would
    // give.
    EXPECT_TRUE(fails_with([] { combine_member_forecasts({}, "weighted_ensemble", cpu()); },
                           "ensemble requires at least one positive-weight member"));
    // Zero, negative, NaN and infinite weights are each refused, and the message names the member
    // that carries the bad weight.
    for (double bad :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(fails_with(combine({{1.0, two_steps(1, 2)}, {bad, two_steps(1, 2)}}),
                               "ensemble member 'second' must have a finite positive aggregation weight"));
    // one key under two model names: consecutive equal keys
    ForecastResult twice = ForecastResult::create(
        {point("a", "2024-01-02", 1, 1.0, "x"), point("a", "2024-01-02", 1, 2.0, "y")});
    EXPECT_TRUE(fails_with(combine({{1.0, twice}}),
                           "ensemble member 'first' produced duplicate forecast index values"));
    // One key fewer than the first member counts as a mismatched index.
    ForecastResult shorter = ForecastResult::create({point("a", "2024-01-02", 1, 1.0)});
    EXPECT_TRUE(fails_with(combine({{1.0, two_steps(1, 2)}, {1.0, shorter}}),
                           "ensemble member 'second' produced a mismatched forecast index"));
    // The same number of keys with a different timestamp is refused in the same way.
    ForecastResult moved =
        ForecastResult::create({point("a", "2024-01-02", 1, 1.0), point("a", "2024-01-04", 2, 1.0)});
    EXPECT_TRUE(fails_with(combine({{1.0, two_steps(1, 2)}, {1.0, moved}}),
                           "ensemble member 'second' produced a mismatched forecast index"));
    auto level = [](double l) {
        return ForecastResult::with_intervals({point("a", "2024-01-02", 1, 1.0)},
                                              {band("a", "2024-01-02", 1, l, 0.0, 1.0)});
    };
    EXPECT_TRUE(fails_with(combine({{1.0, level(0.8)}, {1.0, level(0.9)}}),
                           "ensemble member 'second' produced mismatched interval levels or indices"));
    // A member with no intervals beside one that has them fails as an interval mismatch, not as an
    // index mismatch.
    EXPECT_TRUE(fails_with(
        combine({{1.0, ForecastResult::create({point("a", "2024-01-02", 1, 1.0)})}, {1.0, level(0.8)}}),
        "ensemble member 'second' produced mismatched interval levels or indices"));
}

// ---- the ensemble

std::vector<WeightedEnsembleMember> members(std::vector<std::pair<std::string, double>> spec) {
    // Every member built here is a NaiveForecaster, so only names and weights differ between them.
    std::vector<WeightedEnsembleMember> out;
    for (auto& [name, weight] : spec)
        out.push_back({name, EnsembleMember::of(NaiveForecaster{}), weight});
    return out;
}

TEST(WeightedEnsemble, CreateChecksAndNormalises) {
    // Weights are divided by their sum of 8, which gives 2/8 = 0.25 and 6/8 = 0.75. A zero weight
    // is allowed as long as some other weight is positive.
    WeightedEnsemble e = WeightedEnsemble::create(members({{"a", 2.0}, {"b", 0.0}, {"c", 6.0}}), "cpu");
    EXPECT_EQ(e.members()[0].weight, 0.25);
    EXPECT_EQ(e.members()[1].weight, 0.0);
    EXPECT_EQ(e.members()[2].weight, 0.75);
    const json::Value meta = e.metadata();
    EXPECT_EQ(text(*meta.find("weights")), R"({"a":0.25,"b":0.0,"c":0.75})");
    EXPECT_EQ(text(*meta.find("model")), R"("weighted_ensemble")");
    EXPECT_EQ(*meta.find("backend"),
              json::parse(accelerator::backend_selection_to_json(e.backend(), json::Layout::Compact)));
    EXPECT_EQ(e.backend().selected, "cpu");
    EXPECT_TRUE(fails_with([] { WeightedEnsemble::create({}, "cpu"); },
                           "weighted ensemble requires at least one member"));
    // A name made only of an ideographic space counts as empty, so the emptiness check looks past
    // Unicode whitespace.
    EXPECT_TRUE(fails_with([] { WeightedEnsemble::create(members({{"a", 1.0}, {"\u3000", 1.0}}), "cpu"); },
                           "weighted ensemble member names must be non-empty"));
    // Yet "a" and "a " are accepted together, so names are not compared after trimming.
    EXPECT_NO_THROW(WeightedEnsemble::create(members({{"a", 1.0}, {"a ", 1.0}}), "cpu"));
    // Negative zero is not positive, so this list has no positive weight.
    EXPECT_TRUE(fails_with([] { WeightedEnsemble::create(members({{"a", 0.0}, {"b", -0.0}}), "cpu"); },
                           "weighted ensemble requires at least one positive weight"));
}

// Copying an EnsembleMember yields a forecaster whose fitted state is not shared. Refitting the
// copy on four rows moves its next timestamp one day later and changes its means, while the
// original keeps its three-row fit.
TEST(WeightedEnsemble, MembersAreIndependentCopies) {
    const ForecastFrame first = daily({{"a", {1, 2, 3}}});
    const ForecastFrame second = daily({{"a", {7, 8, 9, 10}}});
    EnsembleMember original = EnsembleMember::of(ThetaForecaster::create(2.0, 0.2, std::nullopt));
    original->fit(first);
    EnsembleMember copy = original;
    EXPECT_EQ(copy->kind_name(), "theta");
    EXPECT_EQ(means(copy->predict(1)), means(original->predict(1)));
    copy->fit(second);
    EXPECT_NE(means(copy->predict(1)), means(original->predict(1)));
    EXPECT_EQ(original->predict(1).predictions()[0].timestamp, at("2024-01-04"));
    EXPECT_EQ(copy->predict(1).predictions()[0].timestamp, at("2024-01-05"));
}

// Seasonal naive with season 8 needs eight rows, so the five-row refit throws. The ensemble keeps
// both members' earlier fits: naive gives 10, and seasonal naive gives 3 and 4 from one season
// back, each averaged with the normalised weight 0.5.
TEST(WeightedEnsemble, AFailedFitKeepsEveryMember) {
    const ForecastFrame ten = daily({{"a", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}});
    std::vector<WeightedEnsembleMember> list;
    list.push_back({"naive", EnsembleMember::of(NaiveForecaster{}), 1.0});
    list.push_back({"season", EnsembleMember::of(SeasonalNaiveForecaster::create(8)), 1.0});
    WeightedEnsemble e = WeightedEnsemble::create(std::move(list), "cpu");
    e.fit(ten);
    const ForecastResult before = e.predict(2);
    EXPECT_TRUE(fails_with([&] { e.fit(daily({{"a", {5, 4, 3, 2, 1}}})); },
                           "series a has 5 rows; seasonal_naive requires at least 8 rows for one complete "
                           "requested season"));
    EXPECT_EQ(e.predict(2), before);
    EXPECT_EQ(means(before), (std::vector<double>{0.5 * 10 + 0.5 * 3, 0.5 * 10 + 0.5 * 4}));
}

// The horizon is checked before the fitted state, so horizon 0 on an unfitted ensemble reports the
// horizon error.
TEST(WeightedEnsemble, PredictFailsForHorizonZeroThenForAnUnfittedMember) {
    WeightedEnsemble e = WeightedEnsemble::create(members({{"a", 1.0}}), "cpu");
    EXPECT_TRUE(fails_with([&] { e.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { e.predict(1); }, "forecaster must be fitted before predict"));
}

// PiecewiseForecasterMember wraps the piecewise forecaster behind the member interface, keeps its
// kind name and checks, and keeps that kind name after being moved into EnsembleMember::of.
TEST(EnsembleMemberKinds, ThePiecewiseRecordStandsBehindTheInterface) {
    PiecewiseLinearSeasonalForecaster piecewise = PiecewiseLinearSeasonalForecaster::create({});
    PiecewiseForecasterMember member(piecewise);
    EXPECT_EQ(member.kind_name(), "piecewise_linear_seasonal");
    EXPECT_TRUE(fails_with([&] { member.predict(0); }, "forecast horizon must be positive"));
    EXPECT_TRUE(fails_with([&] { member.predict(1); }, "forecaster must be fitted before predict"));
    EXPECT_EQ(EnsembleMember::of(std::move(member))->kind_name(), "piecewise_linear_seasonal");
}

} // namespace
} // namespace zandrel::core
