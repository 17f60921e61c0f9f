/*
 * Checks the temporal-entity helpers. These are a linear solver that pivots and treats tiny
 * entries as zero, an attention readout that softmaxes tanh scores, and window feature extraction
 * used by both training and prediction windows. Expected values are worked by hand or taken from
 * the readout itself. Out-of-range windows must fail with one shared message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../support.h"
#include "neural/deep/temporal_entity.h"

namespace zandrel::neural::deep {
namespace {

using testing::error_text;

TEST(TemporalEntity, SolverPivotsAndSkipsTinyEntries) {
    // a pivot swap: x = 1, y = 2
    EXPECT_EQ(solve_linear_system({{0.0, 1.0}, {2.0, 0.0}}, {2.0, 2.0}), (std::vector<double>{1.0, 2.0}));
    // row 1's entry 1e-13 in column 0 is below the threshold: that row is not eliminated against row 0
    const std::vector<double> x = solve_linear_system({{1.0, 1.0}, {1e-13, 1.0}}, {3.0, 1.0});
    // With no elimination, row 1 gives y = 1 directly and row 0 gives x = 3 - 1 = 2.
    EXPECT_EQ(x, (std::vector<double>{2.0, 1.0}));
    // a singular column is left as it is and the elimination goes on
    EXPECT_EQ(solve_linear_system({{0.0, 0.0}, {0.0, 2.0}}, {5.0, 4.0}), (std::vector<double>{5.0, 2.0}));
}

TEST(TemporalEntity, ReadoutIsASoftmaxOverTheShortestLength) {
    const std::vector<double> x{1.0, 3.0, 100.0}, q{0.5, -0.5}, k{0.0, 0.25, 9.0};
    // Each score is tanh(q_i * x_i + k_i), taken over the two positions that all three inputs
    // share; the third entries are ignored.
    const double s0 = std::tanh(0.5 * 1.0), s1 = std::tanh(-1.5 + 0.25);
    // The maximum score, s0 here, is subtracted before exp, so the largest weight is exactly 1.
    const double w0 = std::exp(s0 - s0), w1 = std::exp(s1 - s0);
    EXPECT_NEAR(temporal_attention_readout(x, q, k), (w0 * 1.0 + w1 * 3.0) / (w0 + w1), 1e-15);
    // An empty query leaves no scores, and the readout returns 0.0.
    EXPECT_EQ(temporal_attention_readout(x, std::vector<double>{}, k), 0.0);
    const std::vector<double> constant{5.0, 5.0, 5.0};
    const std::vector<double> cq{0.1, 0.2, 0.3}, ck{0.3, -0.1, 0.0};
    // Whatever the weights, a constant input reads out as that constant.
    EXPECT_NEAR(temporal_attention_readout(constant, cq, ck), 5.0, 1e-15);
}

TEST(TemporalEntity, FeaturesOfAWindow) {
    const Rows window{{1.0, 3.0}, {2.0, 6.0}};
    const Rows q{{0.1, 0.2}}, k{{0.0, 0.0}};
    // Built over column 1 of a two-row window.
    const std::vector<double> f = temporal_entity_features(window, 1, q, k);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0], 6.0);
    EXPECT_EQ(f[1], 4.0); // (2 + 6) / 2
    EXPECT_EQ(f[2], 1.0);
    EXPECT_EQ(f[3], temporal_attention_readout(std::vector<double>{3.0, 6.0}, q[0], k[0]));
    EXPECT_EQ(f[4], temporal_attention_readout(std::vector<double>{2.0, 4.0}, q[0], k[0]));
    const Rows history{{0.0, 1.0}, {1.0, 3.0}, {2.0, 6.0}};
    // Three history rows give two windows of length 2; the last covers rows 1 and 2, the same
    // window as above.
    const Rows windows = entity_training_windows(history, 1, 2, q, k, 0, 2);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1], f);
    // Prediction inputs built at index 1 match the training window, so training and prediction
    // share one layout.
    EXPECT_EQ(entity_prediction_inputs(history, 1, 0, 2, q, k)[1], f);
    // Asking for a window that runs past the history end throws the shared error.
    EXPECT_EQ(error_text([&] { entity_training_windows(history, 1, 2, q, k, 0, 3); }),
              "invalid argument: temporal entity windows must lie inside the history");
    // Out-of-range arguments for prediction inputs give the same message.
    EXPECT_EQ(error_text([&] { entity_prediction_inputs(history, 3, 0, 2, q, k); }),
              "invalid argument: temporal entity windows must lie inside the history");
}

} // namespace
} // namespace zandrel::neural::deep
