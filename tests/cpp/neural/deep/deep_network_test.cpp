/*
 * Tests the one-hidden-layer tanh network and the model code around it. This includes the
 * deterministic initial weights, the hidden width clamp, packing into a flat float vector, schema
 * hash strings, the binary logit transforms and input validation. SGD training must be repeatable
 * and must fit a small set of targets. Batch prediction must stay on the CPU for small work and
 * otherwise use the stored backend. Prediction rows must be written as compact JSON with NaN and
 * infinity as null, and model fitting, prediction and artifact parsing must refuse malformed
 * input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support.h"
#include "neural/deep/deep_models.h"
#include "neural/deep/deep_network.h"
#include "json/error.h"

namespace zandrel::neural::deep {
namespace {

using testing::cpu;
using testing::error_text;

// Shorthand for the non-finite inputs that the validation tests feed in.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// With width 3 and intercept 0.7, the hidden weights match a fixed table, the output weights
// alternate +0.05 and -0.05, and the biases start at zero. The 1e-17 tolerance allows for rounding
// in how the table is computed.
TEST(DeepNetwork, InitialWeightsFollowTheModularPattern) {
    const TanhNetwork network = initial_tanh_network(3, 0.7);
    ASSERT_EQ(network.hidden_weights.size(), 3u);
    const std::vector<std::vector<double>> expected{{0, 0.03, 0.06}, {0.09, -0.06, 0}, {-0.03, 0.06, -0.06}};
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(network.hidden_weights[j][i], expected[j][i], 1e-17) << j << "," << i;
    EXPECT_EQ(network.output_weights, (std::vector<double>{0.05, -0.05, 0.05}));
    EXPECT_EQ(network.hidden_biases, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(network.intercept, 0.7);
}

// The hidden width is clamped to [2, 8], so 1 gives 2 and 20 gives 8. Trained networks use the
// same width, and each hidden row keeps the full input width w.
TEST(DeepNetwork, HiddenWidthIsClampedBetweenTwoAndEight) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{1, 2}, {2, 2}, {5, 5},
                                                                 {8, 8}, {9, 8}, {20, 8}};
    for (auto [w, h] : cases) {
        EXPECT_EQ(hidden_width(w), h) << w;
        EXPECT_EQ(initial_tanh_network(w, 0).hidden_weights.size(), h) << w;
    }
    for (std::size_t w : {1u, 20u}) {
        Rows rows{std::vector<double>(w, 1.0), std::vector<double>(w, -1.0)};
        const TanhNetwork trained =
            train_tanh_network_sgd(rows, std::vector<double>{1, 0}, std::vector<double>(w, 0.0), 0, true);
        EXPECT_EQ(trained.hidden_weights.size(), hidden_width(w));
        EXPECT_EQ(trained.hidden_weights.front().size(), w);
        EXPECT_EQ(trained.output_weights.size(), hidden_width(w));
    }
}

// The packed order is hidden weights row by row, then the biases, then the output weights, then
// the intercept: 2 * 3 + 2 + 2 + 1 = 11 floats. Unpacking needs the input width 3 and the hidden
// width 2 to split them back.
TEST(DeepNetwork, PackedVectorLayout) {
    TanhNetwork network;
    network.hidden_weights = {{1, 2, 3}, {4, 5, 6}};
    network.hidden_biases = {7, 8};
    network.output_weights = {9, 10};
    network.intercept = 11;
    const std::vector<float> packed = pack_network(network);
    EXPECT_EQ(packed, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(unpack_network(packed, 3, 2), network);
}

// The hash string reads name, then width, then a decimal number, joined by colons.
TEST(DeepNetwork, SchemaHashExamples) {
    EXPECT_EQ(deep_schema_hash("event", 3), "event:3:11052181705626751701");
    EXPECT_EQ(deep_schema_hash("service_residual", 2), "service_residual:2:15904962734898866119");
    EXPECT_EQ(deep_schema_hash("binary", 7), "binary:7:9104381330025265336");
    // no bytes: the start value xor 0 distinct bytes
    EXPECT_EQ(deep_schema_hash("", 0), ":0:1469598103934665603");
}

// The mean is clamped to [0.000001, 0.999999] before the logit, so 1.0 gives about 13.8155 and -3
// lands at the low end. Targets are mapped into [0.05, 0.95] before the logit: 0.5 gives 0, and
// 2.0 gives the same value as 1.0.
TEST(DeepNetwork, BinaryTransforms) {
    EXPECT_EQ(binary_initial_intercept(1.0), std::log(0.999999 / (1.0 - 0.999999)));
    EXPECT_NEAR(binary_initial_intercept(1.0), 13.8155, 1e-4);
    EXPECT_EQ(binary_initial_intercept(-3.0), std::log(0.000001 / (1.0 - 0.000001)));
    EXPECT_EQ(binary_initial_intercept(0.5), 0.0);
    EXPECT_DOUBLE_EQ(binary_regression_target(1.0), std::log(0.95 / 0.05));
    EXPECT_DOUBLE_EQ(binary_regression_target(0.0), std::log(0.05 / 0.95));
    EXPECT_DOUBLE_EQ(binary_regression_target(0.5), 0.0);
    EXPECT_DOUBLE_EQ(binary_regression_target(2.0), std::log(0.95 / 0.05));
}

// No rows and one empty row both count as empty. Ragged, NaN and infinite rows share a single
// message. Training also checks that the label count, 2 here, equals the row count, 1 here.
TEST(DeepNetwork, FeatureMatrixChecks) {
    const std::vector<std::pair<Rows, std::string>> cases{
        {{}, "invalid argument: feature matrix must be non-empty"},
        {{{}}, "invalid argument: feature matrix must be non-empty"},
        {{{1, 2}, {1}}, "invalid argument: feature matrix rows must be finite and have the same width"},
        {{{1, 2}, {1, kNan}}, "invalid argument: feature matrix rows must be finite and have the same width"},
        {{{kInf}}, "invalid argument: feature matrix rows must be finite and have the same width"},
    };
    for (const auto& [rows, message] : cases)
        EXPECT_EQ(error_text([&] { validate_feature_matrix(rows); }), message);
    EXPECT_EQ(
        error_text([] {
            train_tanh_network_sgd({{1.0}}, std::vector<double>{1, 2}, std::vector<double>{0}, 0, false);
        }),
        "invalid argument: labels must match feature row count");
}

// Both column means are 1. Training twice on the same input gives identical networks, and the CPU
// regression trainer matches plain SGD exactly. The loop below recomputes each prediction as
// intercept + sum of output_j * tanh(bias_j + sum_k w_jk (x_k - mean_k)), and the squared error
// over the four rows must stay under 0.05.
TEST(DeepNetwork, SgdIsDeterministicAndMovesTowardTheTargets) {
    const Rows rows{{0, 1}, {1, 0}, {2, 2}, {1, 1}};
    const std::vector<double> targets{1, -1, 2, 0};
    const std::vector<double> means = column_means(rows);
    EXPECT_EQ(means, (std::vector<double>{1, 1}));
    const TanhNetwork a = train_tanh_network_sgd(rows, targets, means, 0.5, false);
    EXPECT_EQ(a, train_tanh_network_sgd(rows, targets, means, 0.5, false));
    const TanhNetwork b = train_regression_network(rows, targets, means, 0.5, cpu());
    EXPECT_EQ(a, b);
    double error = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        double y = a.intercept;
        for (std::size_t j = 0; j < a.hidden_weights.size(); ++j) {
            double s = 0;
            for (std::size_t k = 0; k < 2; ++k)
                s += a.hidden_weights[j][k] * (rows[i][k] - means[k]);
            y += a.output_weights[j] * std::tanh(a.hidden_biases[j] + s);
        }
        error += (y - targets[i]) * (y - targets[i]);
    }
    EXPECT_LT(error, 0.05);
}

// A fourth column that no row reaches stays 0.
TEST(DeepNetwork, LinearFeatureWeightsSkipShortRowsAndMissingOutputs) {
    const Rows hidden{{1, 2, 3}, {4}, {5, 6}};
    const std::vector<double> output{2, 3};
    // column 0: 2*1 + 3*4; column 1: 2*2; column 2: 2*3; unit 2 has no output weight
    EXPECT_EQ(linear_feature_weights(hidden, output, 3), (std::vector<double>{14, 4, 6}));
    EXPECT_EQ(linear_feature_weights(hidden, output, 4), (std::vector<double>{14, 4, 6, 0}));
}

// 2 rows × 10 inputs × 8 hidden units is 160 multiply-adds, which run on the CPU even though the
// stored selection names a missing device. Each unit sums 10 × 0.01 = 0.1, takes tanh in float and
// is weighted by 1. The last argument supplies the per-row base of 1 and 2.
TEST(DeepNetwork, SmallPredictionsRunOnTheCpuWhateverTheStoredSelection) {
    const accelerator::BackendSelection absent{"cuda", "cuda", {"cpu"}};
    const Rows hidden(8, std::vector<double>(10, 0.01));
    const std::vector<double> biases(8, 0.0), output(8, 1.0), means(10, 0.0);
    const Rows two(2, std::vector<double>(10, 1.0));
    const std::vector<double> values =
        predict_tanh_network_batch(absent, two, means, hidden, biases, output, std::vector<double>{1, 2});
    const double expected = 8.0 * static_cast<double>(std::tanh(0.1f));
    EXPECT_NEAR(values[0], 1 + expected, 1e-6);
    EXPECT_NEAR(values[1], 2 + expected, 1e-6);
    // 205 rows: 16400 multiply-adds go to the stored selection, which has no device here
    const Rows many(205, std::vector<double>(10, 1.0));
    const std::string message = error_text([&] {
        predict_tanh_network_batch(absent, many, means, hidden, biases, output,
                                   std::vector<double>(205, 0.0));
    });
    // rfind with position 0 checks the message only for the "invalid argument: " prefix.
    EXPECT_EQ(message.rfind("invalid argument: ", 0), 0u) << message;
    EXPECT_NE(message, "<no NeuralError>");
    // the linear path decides on rows * inputs
    EXPECT_EQ(
        predict_affine_batch(absent, two, means, std::vector<double>(10, 0.5), std::vector<double>{0, 1}),
        (std::vector<double>{5, 6}));
}

// One hidden row with no biases, or one input row with no per-row bases, is refused as a shape
// error.
TEST(DeepNetwork, BatchShapeIsChecked) {
    const Rows rows{{1.0}};
    EXPECT_EQ(error_text([&] {
                  predict_tanh_network_batch(cpu(), rows, std::vector<double>{0}, Rows{{1.0}},
                                             std::vector<double>{}, std::vector<double>{1},
                                             std::vector<double>{0});
              }),
              "invalid argument: invalid batched tanh-network shape");
    EXPECT_EQ(error_text([&] {
                  predict_tanh_network_batch(cpu(), rows, std::vector<double>{0}, Rows{{1.0}},
                                             std::vector<double>{0}, std::vector<double>{1},
                                             std::vector<double>{});
              }),
              "invalid argument: invalid batched tanh-network shape");
    // a hidden row longer than the means is cut, a shorter one counts as zeros
    const std::vector<double> values = predict_tanh_network_batch(
        cpu(), Rows{{1.0, 2.0}}, std::vector<double>{0, 0}, Rows{{0.5, 0.25, 9}, {1}},
        std::vector<double>{0, 0}, std::vector<double>{1, 2}, std::vector<double>{0});
    EXPECT_NEAR(values[0], std::tanh(1.0) + 2 * std::tanh(1.0), 1e-6);
}

// Pairs run over the shorter list, so the third pre-activation has no weight and is ignored. tanh
// is taken in float and then widened. Centred rows are likewise cut to the shorter of the row and
// the means.
TEST(DeepRowKernels, OutputScoreAndCentredRows) {
    const std::vector<float> pre{0.5f, -1.0f, 2.0f};
    const std::vector<double> v{2.0, 3.0};
    EXPECT_EQ(tanh_output_score(pre, v, 1.0), 1.0 + (static_cast<double>(std::tanh(0.5f)) * 2.0 +
                                                     static_cast<double>(std::tanh(-1.0f)) * 3.0));
    EXPECT_EQ(centred_feature_row_f32(std::vector<double>{1.5, 2.5, 3.5}, std::vector<double>{0.5, 0.5}),
              (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(centred_feature_row(std::vector<double>{1.5, 2.5}, std::vector<double>{0.5, 0.5, 9}),
              (std::vector<double>{1.0, 2.0}));
}

// A temperature of zero, a negative one or NaN is floored to 1e-6, so the calibrated probability
// is logistic(1e-7 / 1e-6). A score of 0 gives 0.5 whatever the temperature.
TEST(DeepRowKernels, EventTemperatureFloor) {
    for (double t : {0.0, -1.0, kNan}) {
        const EventPrediction p = event_outcome_prediction_row(1e-7, t);
        EXPECT_EQ(p.calibrated_probability, logistic(1e-7 / 1e-6)) << t;
    }
    const EventPrediction zero = event_outcome_prediction_row(0.0, 3.0);
    EXPECT_EQ(zero.probability, 0.5);
    EXPECT_EQ(zero.calibrated_probability, 0.5);
}

// With baseline weight 0, the baseline of 100 drops out and the prediction equals the residual
// 2.5. The quantiles sit a fixed multiple of the spread 2.0 on either side.
TEST(DeepRowKernels, ServiceRowWithZeroBaselineWeight) {
    const ServiceResidualPrediction p = service_residual_prediction_row(100.0, 2.5, 0.0, 2.0);
    EXPECT_EQ(p.prediction, 2.5);
    EXPECT_EQ(p.residual_mean, 2.5);
    EXPECT_EQ(p.lower_quantile, 2.5 - 1.2815515655446004 * 2.0);
    EXPECT_EQ(p.upper_quantile, 2.5 + 1.2815515655446004 * 2.0);
}

// A missing group and a NaN score become null, and so do both probabilities derived from that
// score. candidate_value keeps ".0". An empty list is written as "[]".
TEST(DeepRowKernels, NanScoreIsWrittenAsNull) {
    const std::vector<ResponsePrediction> rows{
        response_prediction_row(std::nullopt, "c", 1.0, kNan, "binary")};
    EXPECT_EQ(write_response_predictions(rows),
              "[{\"group_id\":null,\"candidate_id\":\"c\",\"candidate_value\":1.0,\"response_score\":null,"
              "\"response_probability\":null,\"calibrated_probability\":null}]");
    EXPECT_EQ(write_event_predictions({}), "[]");
}

// Fields keep their declared order instead of being sorted. Infinity becomes null, the quote
// inside the id is escaped, and 0.0 keeps its decimal point.
TEST(DeepRowKernels, DecisionSelectionsAreCompactObjects) {
    const std::vector<DeepDecisionSelection> rows{{"a2", "c\"1", 2.5, kInf, "constraints_satisfied"},
                                                  {"b1", "c2", 0.0, -1.25, "fallback:best_effort"}};
    EXPECT_EQ(write_decision_selections(rows),
              "[{\"decision_id\":\"a2\",\"candidate_id\":\"c\\\"1\",\"candidate_value\":2.5,\"score\":null,"
              "\"reason_code\":\"constraints_satisfied\"},{\"decision_id\":\"b1\",\"candidate_id\":\"c2\","
              "\"candidate_value\":0.0,\"score\":-1.25,\"reason_code\":\"fallback:best_effort\"}]");
    EXPECT_EQ(write_decision_selections({}), "[]");
}

// Fitting refuses an infinite candidate value. Predicting with a default artifact refuses a NaN
// feature row with the response-specific message.
TEST(DeepModels, ResponseRowsWithNonFiniteCandidatesAreRefused) {
    std::vector<DeepResponseRow> rows(1);
    rows[0].features = {1.0};
    rows[0].candidate_value = kInf;
    rows[0].response = 1.0;
    EXPECT_EQ(error_text([&] { fit_response_curve_model(rows, "regression", std::nullopt, "cpu"); }),
              "invalid argument: candidate values must be finite");
    rows[0].candidate_value = 1.0;
    rows[0].features = {kNan};
    EXPECT_EQ(error_text([&] { predict_response_curve_model(DeepResponseArtifact{}, rows); }),
              "invalid argument: all response feature rows must be finite and have the same width");
}

// The NaN row reaches the shared trainer, so the feature-matrix message is the trainer's own.
TEST(DeepModels, ServiceFitRefusesNonFiniteFeaturesThroughTheTrainer) {
    std::vector<DeepServiceResidualRow> rows(2);
    rows[0].features = {1.0};
    rows[1].features = {kNan};
    EXPECT_EQ(error_text([&] { fit_service_residual_model(rows, "cpu"); }),
              "invalid argument: feature matrix rows must be finite and have the same width");
}

// Eleven positional elements are accepted: the fourth becomes feature_weights, and the missing
// twelfth gives the automatic backend selection. Nine or four elements are refused with a length
// message that names 12 elements.
TEST(DeepModels, ServiceArtifactPositionalLengths) {
    const std::string eleven = R"(["a","b",[1.0],[2.0],0.5,1.0,[],[],[],0.0,"h"])";
    const DeepServiceResidualArtifact artifact = parse_service_residual_artifact(eleven);
    EXPECT_EQ(artifact.feature_weights, std::vector<double>{2.0});
    EXPECT_EQ(artifact.backend, accelerator::auto_backend_selection());
    for (const char* text : {R"(["a","b",[1.0],[2.0],0.5,1.0,[],[],[]])", R"(["a","b",[1.0],[2.0]])"}) {
        try {
            parse_service_residual_artifact(text);
            ADD_FAILURE() << text;
        } catch (const zandrel::json::ReadError& error) {
            const std::string length = std::string(text) == R"(["a","b",[1.0],[2.0]])" ? "4" : "9";
            EXPECT_EQ(error.reason(), "invalid length " + length +
                                          ", expected struct DeepServiceResidualArtifact with 12 elements");
        }
    }
}

} // namespace
} // namespace zandrel::neural::deep
