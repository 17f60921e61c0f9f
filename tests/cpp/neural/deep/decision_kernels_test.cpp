/*
 * Tests the decision-selection helpers on candidates that are plain parsed JSON objects, so field
 * types can be varied freely. It covers the numeric check, utilities summed within one nest, the
 * constraint filter, the ordering used to rank candidates, expected calibration error, and finding
 * the first chosen candidate. The helpers take spans of candidate pointers, so each test builds a
 * vector of addresses into its own candidates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support.h"
#include "neural/deep/choice_set.h"
#include "neural/deep/decision_selection.h"
#include "json/value.h"

namespace zandrel::neural::deep {
namespace {

using testing::error_text;

// Any JSON text can stand for a candidate, because a Candidate is built from the Value that parse
// returns.
Candidate object(std::string_view text) {
    return json::parse(text);
}

// Every number kind converts to double, u64 maximum included. Null, strings, booleans, infinity
// and NaN are all refused, with a message naming the field text that was passed in.
TEST(DecisionKernels, FiniteNumberCheckTakesEveryNumberKindAndRefusesTheRest) {
    const json::Value items = json::parse(R"([3, -4, 0.5, 18446744073709551615])");
    const auto& a = items.as_array();
    EXPECT_EQ(finite_number_check(a[0], "f"), 3.0);
    EXPECT_EQ(finite_number_check(a[1], "f"), -4.0);
    EXPECT_EQ(finite_number_check(a[2], "f"), 0.5);
    EXPECT_EQ(finite_number_check(a[3], "f"), 18446744073709551615.0);
    for (const json::Value& bad :
         {json::Value(nullptr), json::Value("1"), json::Value(true),
          json::Value::f64(std::numeric_limits<double>::infinity()), json::Value::f64(std::nan(""))})
        EXPECT_EQ(error_text([&] { finite_number_check(bad, "context_features"); }),
                  "invalid argument: context_features must contain finite numbers");
}

// Only candidates whose nest_id is the string "n" count; the numeric 7 and a missing nest_id are
// skipped. candidate_value 9 leaves the first utility at 1, while candidate_features [1] move the
// last one from 5 to 5.07. A non-array candidate_features is an error once its nest matches.
TEST(DecisionKernels, NestUtilitiesSkipOtherNestsAndIgnoreTheMonotoneMode) {
    const std::vector<Candidate> c{object(R"({"nest_id": "n", "utility": 1, "candidate_value": 9})"),
                                   object(R"({"nest_id": "m", "utility": 2})"),
                                   object(R"({"nest_id": 7, "utility": 3})"), object(R"({"utility": 4})"),
                                   object(R"({"nest_id": "n", "utility": 5, "candidate_features": [1]})")};
    std::vector<const Candidate*> refs;
    for (const auto& x : c)
        refs.push_back(&x);
    EXPECT_EQ(nest_utilities(refs, "n"), (std::vector<double>{1.0, 5.07}));
    EXPECT_TRUE(nest_utilities(refs, "q").empty());
    const Candidate broken = object(R"({"nest_id": "n", "candidate_features": 1})");
    refs.push_back(&broken);
    EXPECT_EQ(error_text([&] { nest_utilities(refs, "n"); }),
              "invalid argument: candidate_features must be an array");
}

// min_candidate_value 2 drops the 1, and the string "5" fails as though it were not a number. The
// soft maximum and the unknown rule remove nothing here, and the survivors keep their input order.
// With no rules at all, all four pass, the string included.
TEST(DecisionKernels, FeasibleCandidatesKeepOrderAndTreatNonNumbersAsFailing) {
    const std::vector<Candidate> c{object(R"({"candidate_value": 5})"), object(R"({"candidate_value": "5"})"),
                                   object(R"({"candidate_value": 1})"), object(R"({"candidate_value": 4})")};
    std::vector<const Candidate*> refs{&c[0], &c[1], &c[2], &c[3]};
    const Constraints rules{{"min_candidate_value", 2.0}, {"soft_max_candidate_value", 0.0}, {"other", 1.0}};
    EXPECT_EQ(feasible_candidates(refs, rules), (std::vector<const Candidate*>{&c[0], &c[3]}));
    EXPECT_EQ(feasible_candidates(refs, {}).size(), 4u);
}

// Higher scores come first under the total order of doubles: positive NaN before +inf, and
// negative NaN after every finite value. Equal scores fall back to candidate_id in ascending
// order. The order is strict, so a candidate never comes before itself.
TEST(DecisionKernels, OrderFollowsTheTotalOrderOfScores) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Candidate pos_nan = json::Value::sorted({{"expected_value", json::Value::f64(nan)}});
    const Candidate neg_nan = json::Value::sorted({{"expected_value", json::Value::f64(-nan)}});
    const Candidate inf =
        json::Value::sorted({{"expected_value", json::Value::f64(std::numeric_limits<double>::infinity())}});
    const Candidate one = object(R"({"expected_value": 1, "candidate_id": "b"})");
    const Candidate one_a = object(R"({"expected_value": 1, "candidate_id": "a"})");
    const Candidate one_none = object(R"({"expected_value": 1})");
    const auto before = [](const Candidate& x, const Candidate& y) {
        return decision_candidate_order(x, y, "expected_value", 0.0, {});
    };
    EXPECT_TRUE(before(pos_nan, inf));
    EXPECT_TRUE(before(inf, one));
    EXPECT_TRUE(before(one, neg_nan));
    EXPECT_TRUE(before(one_a, one));
    EXPECT_TRUE(before(one_none, one_a)); // a missing id counts as the empty text
    EXPECT_FALSE(before(one, one));
}

// Each bin adds |mean q - mean y| times its count divided by N, where N = 5 also counts 1.5 and
// NaN. That gives 0.1 * 1/5 + 0.8 * 1/5 + 0 for the bin holding 1.0. With no input, the result is
// 0.0.
TEST(DecisionKernels, CalibrationErrorBinsAreHalfOpenBelowOne) {
    // 0.2 falls in the second bin, 1.0 in the last; values outside [0, 1] and NaN in none, but count in N
    const std::vector<double> q{0.1, 0.2, 1.0, 1.5, std::nan("")};
    const std::vector<double> y{0.0, 1.0, 1.0, 1.0, 1.0};
    EXPECT_DOUBLE_EQ(expected_calibration_error(q, y), 0.1 * 0.2 + 0.8 * 0.2 + 0.0);
    EXPECT_EQ(expected_calibration_error({}, {}), 0.0);
}

// Returns the zero-based position of the first JSON true. The number 1 and the string "true" do
// not count, and the later true is never reached. Within the first two candidates there is none,
// so the result is nullopt.
TEST(DecisionKernels, FirstChosenNeedsJsonTrue) {
    const std::vector<Candidate> c{object(R"({"chosen": 1})"), object(R"({"chosen": "true"})"),
                                   object(R"({"chosen": true})"), object(R"({"chosen": true})")};
    std::vector<const Candidate*> refs{&c[0], &c[1], &c[2], &c[3]};
    EXPECT_EQ(first_chosen_position(refs), 2u);
    EXPECT_EQ(first_chosen_position(std::span<const Candidate* const>(refs).first(2)), std::nullopt);
}

} // namespace
} // namespace zandrel::neural::deep
