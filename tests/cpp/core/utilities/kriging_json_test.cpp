/*
 * Checks the compact JSON text written for Kalman filter steps, runs and documents, and for
 * kriging variogram bins, fits and leave-one-out diagnostics. Object members come out in key order
 * whatever order the fields are set in. Non-finite numbers are written as null, and whole-valued
 * doubles keep a ".0". Each expectation compares the exact string, or a substring of it, as
 * written by json::to_text.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utilities/kalman_json.h"
#include "core/utilities/kriging_json.h"
#include "json/writer.h"

namespace zandrel::core {
namespace {

// Compact layout, so the expected strings contain no whitespace.
std::string text(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

// The derived members match fitted = prior_level = 1, residual = observed - fitted = 3, and
// standardized_innovation = 3 / sqrt(4) = 1.5.
TEST(KalmanJson, LevelStepMembersInKeyOrderWithDerivedValues) {
    LocalLevelKalmanStep s;
    s.step = 1;
    s.observed = 4;
    s.prior_level = 1;
    s.prior_variance = 2.5;
    s.level = 2;
    s.variance = 0.5;
    s.innovation = 3;
    s.innovation_variance = 4;
    s.gain = 0.25;
    s.log_likelihood = -1.5;
    EXPECT_EQ(text(kalman_level_step_row(s)),
              "{\"fitted\":1.0,\"gain\":0.25,\"innovation\":3.0,\"innovation_variance\":4.0,\"level\":2.0,"
              "\"log_likelihood\":-1.5,\"observed\":4.0,\"prior_level\":1.0,\"prior_variance\":2.5,"
              "\"residual\":3.0,\"standardized_innovation\":1.5,\"step\":1,\"variance\":0.5}");
    // A zero innovation variance gives a non-finite standardized innovation, written as null.
    LocalLevelKalmanStep degenerate = s;
    degenerate.innovation_variance = 0.0;
    EXPECT_NE(text(kalman_level_step_row(degenerate)).find("\"standardized_innovation\":null"),
              std::string::npos);
}

TEST(KalmanJson, MatricesAndListsWriteNullForNonFinite) {
    // The four values fill a 2x2 matrix row by row, so the infinite last value lands at [1][1] as
    // null.
    EXPECT_EQ(text(matrix2_to_json_value({1, 2, 3, INFINITY})), "[[1.0,2.0],[3.0,null]]");
    LocalLevelKalmanRun run;
    run.forecast = {0.5, NAN};
    // Only the forecast array is checked, as a substring of the whole document.
    EXPECT_NE(local_level_kalman_filter_json(run, 1.96).find("\"forecast\":[0.5,null],"), std::string::npos);
    // The row is built as step, mean, variance, lower, upper, but it is written in key order.
    EXPECT_EQ(text(kalman_forecast_row({2, 1.0, 4.0, -3.0, 5.0})),
              "{\"lower\":-3.0,\"mean\":1.0,\"step\":2,\"upper\":5.0,\"variance\":4.0}");
}

TEST(KalmanJson, TrendStepHasTwentyMembers) {
    // A default-constructed step is enough here, since only the member count and the first and
    // last keys are checked.
    const json::Value row = kalman_trend_step_row(LocalLinearTrendKalmanStep{});
    const auto& members = row.as_object();
    ASSERT_EQ(members.size(), 20u);
    EXPECT_EQ(members.front().first, "covariance");
    EXPECT_EQ(members.back().first, "trend_variance");
}

TEST(KalmanJson, DocumentsOfTheTwoFilters) {
    const std::vector<double> y{3.0};
    // With one observation and no fitted steps, the error statistics are written as null and the
    // estimate and forecast lists are empty; the final and smoothed states hold the observed 3.0
    // with variance 2.0.
    const auto run = run_local_level_kalman_filter(y, 0.5, 2.0, 0, 1.96);
    EXPECT_EQ(
        local_level_kalman_filter_json(run, 1.96),
        "{\"diagnostics\":{\"aic\":4.0,\"bic\":null,\"fitted_count\":0,\"interval_z\":1.96,"
        "\"log_likelihood\":0.0,\"mae\":null,\"max_abs_standardized_innovation\":null,"
        "\"mean_standardized_innovation\":null,\"mse\":null,\"observation_count\":1,\"rmse\":null},"
        "\"estimates\":[],\"final_state\":{\"level\":3.0,\"variance\":2.0},\"forecast\":[],"
        "\"forecast_distribution\":[],\"smoothed_states\":[{\"level\":3.0,\"step\":0,\"variance\":2.0}]}");
    const std::vector<double> two{1.0, 3.0};
    const auto trend = run_kalman_filter(two, KalmanConfig{1, 1, 1}, 1, 2.0);
    const std::string document = kalman_filter_json(trend, 2.0);
    // rfind with start position 0 tests whether the document begins with this prefix.
    EXPECT_EQ(document.rfind("{\"diagnostics\":{\"aic\":", 0), 0u);
    EXPECT_NE(document.find("\"final_state\":{\"covariance\":[["), std::string::npos);
}

TEST(KrigingJson, BinsConfigsAndDiagnostics) {
    // One bin holding 3 pairs; the thirds show that doubles are written with enough digits to
    // round-trip (7/3 prints as 2.3333333333333335).
    const std::vector<EmpiricalVariogramBin> bins{{1.0, 2.0, 1.5, 4.0 / 3.0, 7.0 / 3.0, 3}};
    EXPECT_EQ(
        empirical_variogram_json(bins),
        "{\"bins\":[{\"lag_center\":1.5,\"lag_max\":2.0,\"lag_min\":1.0,\"mean_distance\":1.3333333333333333,"
        "\"pair_count\":3,\"semivariance\":2.3333333333333335}]}");
    // Apart from the model and the SSE, the fit keeps its default config, so the expected text
    // also lists every default config value.
    VariogramFit fit;
    fit.config.variogram_model = VariogramModel::Gaussian;
    fit.weighted_sse = 0.5;
    EXPECT_EQ(
        variogram_fit_json(fit),
        "{\"bins\":[],\"config\":{\"anisotropy_angle_degrees\":0.0,\"anisotropy_scaling\":1.0,"
        "\"drift\":\"Ordinary\",\"max_distance\":null,\"max_neighbors\":null,\"min_neighbors\":1,"
        "\"nugget\":0.0,\"range\":1.0,\"sill\":1.0,\"variogram_model\":\"Gaussian\"},\"weighted_sse\":0.5}");
    // A single prediction with a NaN variance: that variance is written as null, while every
    // summary member comes out 0.0 for this input and y keeps its default 0.
    KrigingDiagnostics d;
    d.observation_count = 1;
    KrigingPrediction p;
    p.weights = {1.0};
    p.neighbor_indices = {1};
    p.x = 2;
    p.estimate = 5;
    p.variance = NAN;
    d.predictions = {p};
    EXPECT_EQ(kriging_leave_one_out_diagnostics_json(d),
              "{\"diagnostics\":{\"average_variance\":0.0,\"interval_coverage_95\":0.0,\"mae\":0.0,"
              "\"max_abs_standardized_error\":0.0,\"mean_error\":0.0,\"mean_standardized_error\":0.0,"
              "\"observation_count\":1,\"rmse\":0.0,\"rmse_standardized_error\":0.0},\"predictions\":[{"
              "\"mean\":5.0,"
              "\"neighbor_indices\":[1],\"variance\":null,\"weights\":[1.0],\"x\":2.0,\"y\":0.0}]}");
}

} // namespace
} // namespace zandrel::core
