// Sequence records, the reference curve, the state-space step, the path-decoding kernels, and the blending
// and out-of-fold checks that JSON input cannot reach (non-finite values).
#include "core/forecasting/hierarchy/candidates.h"
#include "core/forecasting/hierarchy/reconciliation.h"
#include "core/forecasting/sequence/oof.h"
#include "core/forecasting/sequence/reference_path.h"
#include "core/forecasting/sequence/state_space.h"
#include "forecast_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace zandrel::core {
namespace {

using testing::fails_with;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Knots sit at axis 0, 1, 2 and 4 with signal 1, 3, 2 and 2. The slope tests rely on the last
// segment being flat.
ReferenceSignal curve() {
    return {{0.0, 1.0, 2.0, 4.0}, {1.0, 3.0, 2.0, 2.0}};
}

SequenceRow known(std::string id, double position, double target) {
    SequenceRow r;
    r.row_id = std::move(id);
    r.position = position;
    r.target = target;
    return r;
}

SequenceRow open_row(std::string id, double position) {
    SequenceRow r;
    r.row_id = std::move(id);
    r.position = position;
    return r;
}

TEST(ReferenceSignal, EvaluatesFlatOutsideAndLeftSegmentAtKnots) {
    const ReferenceSignal ref = curve();
    // Outside the knots the value holds at the end signals: 1 before the first knot and 2 after
    // the last.
    EXPECT_EQ(ref.value_at(-5.0), 1.0);
    EXPECT_EQ(ref.value_at(9.0), 2.0);
    EXPECT_EQ(ref.value_at(1.0), 3.0);
    // Halfway along the first segment: 1 + 2 × 0.5 = 2.
    EXPECT_EQ(ref.value_at(0.5), 2.0);
    EXPECT_EQ(ref.value_at(1.5), 2.5);
    EXPECT_EQ(ref.slope_at(0.0), 2.0); // first segment
    EXPECT_EQ(ref.slope_at(1.0), 2.0); // left of an interior knot
    EXPECT_EQ(ref.slope_at(1.5), -1.0);
    EXPECT_EQ(ref.slope_at(4.0), 0.0); // last segment, which is flat
    // Just outside either end the slope is 0, matching the flat extension of the value.
    EXPECT_EQ(ref.slope_at(-1e-9), 0.0);
    EXPECT_EQ(ref.slope_at(4.0 + 1e-9), 0.0);
    // A NaN never reads before the first knot.
    EXPECT_TRUE(std::isnan(ref.value_at(kNan)));
    // For a NaN axis the value is NaN, while the slope lookup lands on the first segment and
    // returns its slope of 2.
    EXPECT_EQ(ref.slope_at(kNan), 2.0);
}

TEST(ReferenceSignal, InitialAxisFromTheNearestSignalOrTheFirstRow) {
    const ReferenceSignal ref{{0.0, 1.0, 2.0, 3.0}, {4.0, 6.0, 5.0, 5.0}};
    std::vector<SequenceRow> rows{known("a", 0.0, 5.0), open_row("b", 1.0)};
    // No row carries an axis here, so the flag is true and the known target 5 is matched against
    // the signal. Axis 2 is the first knot with signal 5, ahead of axis 3 with the same signal.
    EXPECT_EQ(initial_reference_axis(rows, ref), std::make_pair(true, 2.0));
    rows[0].reference_axis = 0.25;
    // Once the first row carries its own axis, that value is used as is and the flag is false.
    EXPECT_EQ(initial_reference_axis(rows, ref), std::make_pair(false, 0.25));
}

TEST(SequenceSeries, ChecksOptionalValuesInOrder) {
    SequenceSeries s{"s", {known("a", 0.0, 1.0), open_row("b", 1.0)}};
    EXPECT_EQ(s.validate(), 1u);
    // Rows without a target are the ones listed for prediction.
    EXPECT_EQ(s.prediction_row_ids(), std::vector<std::string>{"b"});
    s.rows[1].reference_signal = kInf; // validated although no model reads it
    EXPECT_TRUE(fails_with([&] { s.validate(); }, "sequence reference signals must be finite when provided"));
    // Each bad value is added on top of the earlier ones, so the messages show the checks run in
    // this order: positions, then targets, then axes, then signals.
    s.rows[1].reference_axis = kNan;
    EXPECT_TRUE(fails_with([&] { s.validate(); }, "sequence reference axes must be finite when provided"));
    s.rows[0].target = kNan;
    EXPECT_TRUE(fails_with([&] { s.validate(); }, "sequence targets must be finite when provided"));
    s.rows[0].position = kNan;
    EXPECT_TRUE(fails_with([&] { s.validate(); }, "sequence positions must be finite and strictly ordered"));
    // A fresh series is needed, because the one above now fails the position check first.
    SequenceSeries rates{"s", {known("a", 0.0, 1.0), open_row("b", 1.0)}};
    rates.rows[1].auxiliary_rate = -kInf;
    EXPECT_TRUE(
        fails_with([&] { rates.validate(); }, "sequence auxiliary rates must be finite when provided"));
    const ReferenceSignal nan_knot{{0.0, kNan, kNan}, {0.0, 1.0, 2.0}};
    EXPECT_TRUE(fails_with([&] { nan_knot.validate(); }, "reference axis and signal values must be finite"));
}

TEST(StateSpace, OneExtendedStepMatchesTheHandWorkedUpdate) {
    SequenceSeries s{"s", {known("a", 0.0, 1.0), open_row("b", 1.0)}};
    s.rows[0].reference_axis = 0.5; // placed by the row, so its target is measured
    // The signal equals the axis, so the measured target 1 against the predicted signal 0.5 gives
    // an innovation of 0.5.
    const ReferenceSignal ref{{0.0, 2.0}, {0.0, 2.0}};
    const auto out = run_extended_filter(s, ref, SequenceStateSpaceConfig{}, false);
    ASSERT_EQ(out.points.size(), 2u);
    // The expected values fit a prior axis variance of 1 and a measurement variance of 0.01. That
    // gives S = 1.01, gain 1/1.01, and posterior axis variance 1 − 1/1.01 = 0.01/1.01.
    const double gain = 1.0 / 1.01;
    const auto& p0 = out.points[0];
    EXPECT_DOUBLE_EQ(p0.predicted_axis, 0.5 + 0.5 * gain);
    EXPECT_EQ(p0.predicted_rate, 0.0);
    EXPECT_NEAR(p0.covariance[0][0], 0.01 / 1.01, 1e-16);
    EXPECT_EQ(p0.covariance[1][1], 1.0);
    EXPECT_EQ(*p0.innovation, 0.5);
    EXPECT_DOUBLE_EQ(*p0.innovation_variance, 1.01);
    // This is the Gaussian log density of innovation 0.5 with variance 1.01.
    EXPECT_DOUBLE_EQ(out.log_likelihood, -0.5 * (0.25 / 1.01 + std::log(2.0 * std::numbers::pi * 1.01)));
    const auto& p1 = out.points[1];
    // Open row b has no target, so it is only predicted. A position step of 1 with rate 0 leaves
    // the axis in place. The rate variance 1 feeds into the axis variance and the off-diagonals,
    // and 0.001 is added to both diagonals.
    EXPECT_DOUBLE_EQ(p1.predicted_axis, p0.predicted_axis);
    EXPECT_NEAR(p1.covariance[0][0], 0.01 / 1.01 + 1.0 + 0.001, 1e-15);
    EXPECT_EQ(p1.covariance[0][1], 1.0);
    EXPECT_EQ(p1.covariance[1][0], 1.0);
    EXPECT_DOUBLE_EQ(p1.covariance[1][1], 1.001);
    EXPECT_FALSE(p1.innovation.has_value());
}

TEST(StateSpace, FlatReferenceLeavesTheExtendedStateButNotTheUnscentedOne) {
    // The start sits on a flat stretch; only sigma points reach the sloped segment.
    SequenceSeries s{"s", {known("a", 0.0, 1.0), known("b", 1.0, 3.0), open_row("c", 2.0)}};
    s.rows[0].reference_axis = 1.0;
    // The signal is flat at 1 up to axis 1.1, so at axis 1.0 the slope is 0 and the extended
    // filter's measurement tells it nothing about the axis.
    const ReferenceSignal ref{{0.0, 1.1, 3.0}, {1.0, 1.0, 5.0}};
    SequenceStateSpaceConfig config;
    // With alpha 1 the expected values show the sigma points reaching the sloped segment past 1.1.
    config.sigma_point_alpha = 1.0;
    const auto ekf = run_extended_filter(s, ref, config, false);
    EXPECT_EQ(ekf.points[0].predicted_axis, 1.0);
    EXPECT_EQ(ekf.points[1].predicted_axis, 1.0);
    const auto ukf = run_unscented_filter(s, ref, config);
    EXPECT_NE(ukf.points[0].predicted_axis, 1.0);
}

TEST(StateSpace, MethodNamesAreTrimmedAndFolded) {
    // Surrounding whitespace, including a no-break space, is trimmed and case is folded, and
    // several aliases map to each method.
    EXPECT_EQ(state_space_method("\u00a0Forward_EKF\t"), StateSpaceMethod::Ekf);
    EXPECT_EQ(state_space_method("RTS"), StateSpaceMethod::Rts);
    EXPECT_EQ(state_space_method("ukf_reference"), StateSpaceMethod::Ukf);
    EXPECT_EQ(state_space_method("Missing_Target_Continuation"), StateSpaceMethod::Continuation);
    // A hyphen is not treated as an underscore, and the message quotes the name as given.
    EXPECT_TRUE(fails_with([] { state_space_method("forward-ekf"); },
                           "unknown sequence state-space method \"forward-ekf\""));
}

// ---- path kernels

TEST(PathKernels, LogSumExpIgnoresNanInTheMaximumAndStaysStable) {
    const std::vector<double> big{1000.0, 1000.0};
    // Two values of 1000 would overflow exp, so the expected 1000 + log 2 shows the maximum is
    // factored out first.
    EXPECT_DOUBLE_EQ(log_sum_exp(big), 1000.0 + std::log(2.0));
    const std::vector<double> empty_mass{-kInf, -kInf};
    // All −∞ returns −∞, not the NaN that −∞ − (−∞) would give.
    EXPECT_EQ(log_sum_exp(empty_mass), -kInf);
    const std::vector<double> with_nan{kNan, 0.0};
    EXPECT_TRUE(std::isnan(log_sum_exp(with_nan))); // the maximum skips it, the sum does not
    const std::vector<double> only_nan{kNan};
    // With only NaN entries there is no maximum, and the result is −∞.
    EXPECT_EQ(log_sum_exp(only_nan), -kInf);
}

TEST(PathKernels, FreeTransitionsPassScoresThrough) {
    const std::vector<double> axis{0.0, 1.0, 3.0};
    const std::vector<double> previous{-1.0, -2.0, -3.0};
    std::vector<double> out(2);
    forward_step_scores(2, 1, 3, previous, axis, 0.0, out);
    EXPECT_EQ(out, (std::vector<double>{-2.0, -3.0}));
    // The expected values fit out[j] = previous[j] − w × (axis[2] − axis[j])² for j in the range
    // [0, 2). With w = 0.5 that gives −1 − 0.5 × 9 and −2 − 0.5 × 4, while w = 0 copies previous
    // straight through.
    forward_step_scores(2, 0, 2, previous, axis, 0.5, out);
    EXPECT_EQ(out, (std::vector<double>{-1.0 - 0.5 * 9.0, -2.0 - 0.5 * 4.0}));
    const std::vector<double> emission{0.25, 0.5, 0.75};
    std::vector<double> back(3);
    backward_step_scores(0, 0, 3, previous, emission, axis, 0.0, back);
    EXPECT_EQ(back, (std::vector<double>{-1.25, -2.5, -3.75}));
    // Backward scores subtract each state's emission and a penalty measured from axis[0]: for
    // state 2, −3 − 2 × 3² − 0.75.
    backward_step_scores(0, 0, 3, previous, emission, axis, 2.0, back);
    EXPECT_EQ(back, (std::vector<double>{-1.25, -2.0 - 2.0 - 0.5, -3.0 - 18.0 - 0.75}));
}

TEST(PathKernels, EmissionIsTheStudentTNegativeLogDensity) {
    ReferencePathConfig config;
    config.emission_scale = 2.0;
    config.student_t_df = 3.0;
    // A row without a target costs nothing.
    EXPECT_EQ(reference_emission_cost(open_row("a", 0.0), 5.0, config), 0.0);
    EXPECT_EQ(reference_emission_cost(known("a", 0.0, 5.0), 5.0, config), 0.0);
    // Residual 4 over scale 2 is 2, and 2² / df = 4/3. The cost is (df + 1)/2 × log(1 + 4/3) = 2
    // log(7/3), which is zero when the residual is zero.
    EXPECT_DOUBLE_EQ(reference_emission_cost(known("a", 0.0, 1.0), 5.0, config),
                     2.0 * std::log(1.0 + 4.0 / 3.0));
}

TEST(PathKernels, PosteriorRowsNormaliseAndClamp) {
    const ReferenceSignal ref{{0.0, 1.0, 2.0}, {0.0, 10.0, 20.0}};
    const std::vector<SequenceRow> rows{known("a", 0.0, 1.0), open_row("b", 1.0), open_row("c", 2.0)};
    // row 0 all on state 1; row 1 far below zero but equal; row 2 without mass
    const std::vector<double> alpha{-kInf, 0.0, -kInf, -1e6, -1e6, -1e6, -kInf, -kInf, -kInf};
    const std::vector<double> beta(9, 0.0);
    // alpha and beta each hold three states per row, row after row, for rows [0, 3).
    const auto points = posterior_mean_rows(0, 3, alpha, beta, rows, ref);
    ASSERT_EQ(points.size(), 3u);
    // Row a puts all its mass on state 1, whose axis is 1 and signal 10.
    EXPECT_EQ(points[0].axis, 1.0);
    EXPECT_EQ(points[0].signal, 10.0);
    EXPECT_NEAR(points[1].axis, 1.0, 1e-9); // the large common offset costs digits, not the normalisation
    // Row c has no finite mass, so its mean axis is NaN.
    EXPECT_TRUE(std::isnan(points[2].axis));
    EXPECT_EQ(points[1].row_id, "b");
    // The range [1, 2) selects only row b.
    const auto one = posterior_mean_rows(1, 2, alpha, beta, rows, ref);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].row_id, "b");
}

TEST(PathKernels, ViterbiRowsZipStatesWithRows) {
    const ReferenceSignal ref = curve();
    const std::vector<SequenceRow> rows{known("a", 0.5, 1.0), open_row("b", 1.5), open_row("c", 2.5)};
    const std::vector<std::size_t> states{3, 0};
    // Two states zip with the first two rows only. State 3 is the knot at axis 4, and state 0 is
    // the first knot, with signal 1.
    const auto points = viterbi_path_rows(states, rows, ref);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].row_id, "a");
    EXPECT_EQ(points[0].position, 0.5);
    EXPECT_EQ(points[0].axis, 4.0);
    EXPECT_EQ(points[1].signal, 1.0);
}

// ---- blending and out-of-fold checks on values JSON cannot carry

SequenceCandidate candidate(std::string name, std::vector<SequenceCandidatePrediction> rows) {
    return {std::move(name), std::move(rows)};
}

TEST(SequenceBlending, NonFiniteValuesAndWeightsAreRefused) {
    EXPECT_TRUE(fails_with([] { index_candidate_predictions({{"s", "r", kNan}}); },
                           "candidate prediction values must be finite"));
    EXPECT_TRUE(fails_with([] { validate_blend_weights({{"a", kInf}}); },
                           "sequence blend weights must be finite and non-negative"));
    EXPECT_TRUE(fails_with([] { validate_blend_weights({{"a", kNan}}); },
                           "sequence blend weights must be finite and non-negative"));
    // the name is tested before the weight of the same entry
    EXPECT_TRUE(fails_with([] { validate_blend_weights({{" ", -1.0}}); },
                           "sequence blend candidate names must be non-empty"));
    // Each weight is divided by the total of 4.
    const BlendWeights half = normalize_blend_weights({{"a", 3.0}, {"b", 1.0}});
    EXPECT_EQ(half, (BlendWeights{{"a", 0.75}, {"b", 0.25}}));
}

TEST(SequenceBlending, OneConstrainedCandidateKeepsWeightOne) {
    const std::vector<SequenceCandidatePrediction> actual{{"s", "r1", 1.0}, {"s", "r2", -2.0}};
    // The single candidate's rows are listed in a different order from the actuals, and its weight
    // stays 1.
    const auto w =
        constrained_nonnegative_blend_weights({candidate("m", {{"s", "r2", 0.5}, {"s", "r1", 4.0}})}, actual);
    EXPECT_EQ(w, (BlendWeights{{"m", 1.0}}));
}

TEST(SequenceOof, RowsAndSummariesFromTheirKernels) {
    const SequenceRowMap actual{{{"g", "r1"}, 1.0}, {{"g", "r2"}, 2.0}};
    SequenceOofFold fold{"g", {"h"}, {}, {}};
    const std::vector<IndexedCandidate> candidates{{"b", {{{"g", "r1"}, 5.0}, {{"g", "r2"}, 6.0}}},
                                                   {"a", {{{"g", "r1"}, 7.0}, {{"g", "r2"}, 8.0}}}};
    // Candidate predictions land in a std::map keyed by name, so "a" comes before "b" whatever
    // order the input used.
    const auto rows = oof_candidate_rows(actual, fold, candidates);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].row_id, "r2");
    EXPECT_EQ(rows[1].actual, 2.0);
    EXPECT_EQ(rows[1].candidate_predictions, (std::map<std::string, double>{{"a", 8.0}, {"b", 6.0}}));
    EXPECT_EQ(rows[1].train_group_ids, std::vector<std::string>{"h"});

    // Errors of 3 and 4 give RMSE sqrt((9 + 16) / 2) = sqrt(12.5) and MAE 3.5.
    const auto summary = summarize_group_errors({{"g", "r1", 3.0, 0.0}, {"g", "r2", 0.0, 4.0}});
    EXPECT_EQ(summary.at("g").count, 2u);
    EXPECT_DOUBLE_EQ(summary.at("g").rmse, std::sqrt(12.5));
    EXPECT_EQ(summary.at("g").mae, 3.5);
    EXPECT_TRUE(fails_with([] { summarize_group_errors({{"g", "r", 1.0, kNan}}); },
                           "group prediction actuals and predictions must be finite"));
    // One candidate prediction is −∞, which the finiteness check refuses.
    SequenceOofCandidateRow bad{"g", "r", 1.0, {{"a", 1.0}, {"b", -kInf}}, {}};
    EXPECT_TRUE(fails_with([&] { validate_oof_meta_training_rows({bad}); },
                           "OOF actuals and candidate predictions must be finite"));
    bad.candidate_predictions = {};
    bad.actual = kNan;
    bad.train_group_ids = {"g"}; // finiteness is tested before leakage
    EXPECT_TRUE(fails_with([&] { validate_oof_meta_training_rows({bad}); },
                           "OOF actuals and candidate predictions must be finite"));
}

// ---- candidate and reconciliation kernels

TEST(CandidateKernels, BlendNormaliseListAndDenseColumn) {
    const std::vector<double> p{1.0, 2.0}, q{3.0, 5.0};
    // A weight of 1 keeps the first forecast and 0 keeps the second.
    EXPECT_EQ(weighted_blend_values(p, q, 1.0), p);
    EXPECT_EQ(weighted_blend_values(p, q, 0.0), q);
    const std::vector<double> with_nan{kNan, 1.0};
    EXPECT_TRUE(fails_with([&] { weighted_blend_values(with_nan, q, 1.0); },
                           "weighted blend forecast values must be finite"));
    const std::map<std::string, double> huge{{"a", 1e308}, {"b", 1e308}};
    // Two weights of 1e308 would sum to infinity, yet the expected result is still one half each.
    EXPECT_EQ(normalised_weight_entries(huge, 1e308, 2.0), (WeightEntries{{"a", 0.5}, {"b", 0.5}}));
    EXPECT_EQ(normalize_gating_weights({{"x", 2.0}, {"y", 6.0}}), (GatingWeights{{"x", 0.25}, {"y", 0.75}}));
    // Entries come out sorted by name.
    EXPECT_EQ(weight_map_entries({{"b", 1.0}, {"a", 2.0}}), (WeightEntries{{"a", 2.0}, {"b", 1.0}}));

    const std::vector<double> m{1.0, 2.0, 3.0, 4.0}; // 2 × 2
    const ForecastRows b{{5.0, 6.0}, {7.0, 8.0}};
    std::vector<double> column(2);
    // Column 1 of b times the 2 × 2 row-major m over rows [0, 2): 1 × 6 + 2 × 8 and 3 × 6 + 4 × 8.
    dense_product_column(m, 2, b, 1, 0, 2, column);
    EXPECT_EQ(column, (std::vector<double>{1.0 * 6.0 + 2.0 * 8.0, 3.0 * 6.0 + 4.0 * 8.0}));
    std::vector<double> empty_inner(1, 1.0);
    // With an inner size of 0 nothing is added, and the test expects the result to be negative
    // zero, not +0.
    dense_product_column({}, 0, b, 0, 0, 1, empty_inner);
    EXPECT_EQ(empty_inner[0], 0.0);
    EXPECT_TRUE(std::signbit(empty_inner[0]));
}

} // namespace
} // namespace zandrel::core
