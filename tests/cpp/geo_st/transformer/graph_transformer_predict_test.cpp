/*
 * Tests forecasting, scoring, time-feature advancement, conformal calibration and the edge and
 * parameter reports of graph-transformer forecasters. Most prediction tests fit a small periodic
 * frame through fit_core, then overwrite the direct head so every forecast block equals known
 * biases. That makes recursive multi-block prediction, one-step historical fits and the
 * root-mean-square score checkable by hand. Conformal calibration runs on hand-made [origin, step,
 * node] arrays to check its order-statistic radius and the order of its refusals. The report tests
 * use a hand-built four-node model with a fixed CSR graph and chosen embeddings.
 */
#include "geo_st/transformer/forward/graph_transformer_predict.h"

#include "../support.h"
#include "fit_fixture.h"
#include "geo_st/transformer/training/graph_transformer_fit.h"
#include "geo_st/transformer/reports/graph_transformer_reports.h"
#include "geo_st/transformer/model/parameter_blocks.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zandrel::st {
namespace {

using testing::error_text;
using testing::fit_config;
using testing::periodic_frame;
using Profile = PaperGraphTransformerProfile;
using Rows = std::vector<std::vector<double>>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Every frame-validation message checked in this file begins with this prefix.
const std::string kPrefix = "invalid graph temporal frame: ";

// A model fitted with horizon 3 whose direct head is then set to zero weights and the given biases, so that
// every block it forecasts is the biases, whatever the window.
PaperGraphTransformerForecaster constant_head_model(Profile profile, const std::vector<double>& biases) {
    GraphTemporalFrame frame = periodic_frame(30, 3);
    // The frame's horizon is set to the number of biases, so the fitted direct head has exactly
    // one step per bias.
    frame.horizon = biases.size();
    PaperGraphTransformerForecaster model;
    model.config = fit_config(profile);
    fit_core(model, frame, {});
    TrainableGraphTransformerState& state = *model.trainable_state;
    const std::uint64_t base = state.layout().start(kDirectHead), hidden = state.hidden;
    // Each forecast step owns hidden + 1 head entries: the hidden weights followed by the bias.
    // With hidden 4, for example, step 1 uses weights base+5..base+8 and bias base+9.
    for (std::size_t step = 0; step < biases.size(); ++step) {
        for (std::uint64_t d = 0; d < hidden; ++d)
            state.parameters[base + (hidden + 1) * step + d] = 0.0;
        state.parameters[base + (hidden + 1) * step + hidden] = biases[step];
    }
    return model;
}

TEST(GraphTransformerPredict, ResidualProfilesAddEachBlockToTheLastRowBeforeIt) {
    const std::vector<double> b = {0.1, -0.2, 0.3};
    const PaperGraphTransformerForecaster model = constant_head_model(Profile::GatedGraphTemporal, b);
    // Seven steps from a head of horizon 3 need three blocks, each forecast from the window
    // extended by the block before it.
    const Rows rows = graph_transformer_predict(model, 7);
    ASSERT_EQ(rows.size(), 7u);
    // Block 1 builds on the last row, block 2 on its third row (+0.3), block 3 on the sixth (+0.6).
    const std::vector<double> offsets = {b[0],        b[1],     b[2],           b[2] + b[0],
                                         b[2] + b[1], 2 * b[2], 2 * b[2] + b[0]};
    // The offsets are in normalised units, so the expectation adds them to the last normalised
    // history row and then undoes the scaling with target_scale and target_mean.
    const std::vector<double>& last = model.history.back();
    for (std::size_t h = 0; h < 7; ++h) {
        ASSERT_EQ(rows[h].size(), 3u);
        for (std::size_t n = 0; n < 3; ++n)
            EXPECT_NEAR(rows[h][n], (last[n] + offsets[h]) * model.target_scale + model.target_mean, 1e-12);
    }
    // The owned variant returns the same rows for this model.
    EXPECT_EQ(graph_transformer_predict_owned(model, 7), rows);
}

TEST(GraphTransformerPredict, TheLongShortProfileForecastsLevelsDirectly) {
    const std::vector<double> b = {0.5, -1.0};
    const PaperGraphTransformerForecaster model = constant_head_model(Profile::LongShortFusion, b);
    const Rows rows = graph_transformer_predict(model, 5);
    ASSERT_EQ(rows.size(), 5u);
    // With no residual base, every node gets the bias of step h modulo 2. Step 3 gives -1.0 and
    // step 4 gives 0.5, each mapped back to target units.
    for (std::size_t h = 0; h < 5; ++h)
        for (const double v : rows[h])
            EXPECT_NEAR(v, b[h % 2] * model.target_scale + model.target_mean, 1e-12);
}

TEST(GraphTransformerPredict, TimeFeaturesAdvanceByOnePeriodStepAndWrap) {
    const std::vector<double> next =
        advance_time_features({0.96, 0.0, 0.5, 0.999999999999999999, -0.25}, 1.0 / 24);
    ASSERT_EQ(next.size(), 5u);
    EXPECT_NEAR(next[0], 0.96 + 1.0 / 24 - 1.0, 1e-15);
    EXPECT_NEAR(next[1], 1.0 / 24, 1e-15);
    EXPECT_NEAR(next[2], 0.5 + 1.0 / 24, 1e-15);
    EXPECT_NEAR(next[3], 1.0 / 24, 1e-15);
    EXPECT_NEAR(next[4], 0.75 + 1.0 / 24, 1e-15);
    // A value a rounding below a whole number never becomes 1.
    const double almost = std::nextafter(1.0, 0.0);
    EXPECT_EQ(advance_time_features({almost - 0.25}, 0.25), std::vector<double>{almost});
    // Adding 1 to -1e-17 rounds to exactly 1.0, so a plain add-one wrap would land on 1. The
    // result must still lie in [0, 1).
    const std::vector<double> wrapped = advance_time_features({-1e-17}, 0.0);
    EXPECT_GE(wrapped[0], 0.0);
    EXPECT_LT(wrapped[0], 1.0);
}

TEST(GraphTransformerPredict, HistoricalFitsAreOneStepAheadOfEachHistoryRow) {
    for (const Profile profile : {Profile::GatedGraphTemporal, Profile::LongShortFusion}) {
        const PaperGraphTransformerForecaster model = constant_head_model(profile, {0.25, 7.0});
        // start is the index of the first history row with a full lookback window before it, and
        // each fit row lines up with one history row from there on.
        const auto [start, rows] = graph_transformer_historical_fits(model);
        const std::uint64_t lookback = model.config.lookback;
        EXPECT_EQ(start, lookback);
        ASSERT_EQ(rows.size(), model.history.size() - lookback);
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t n = 0; n < 3; ++n) {
                // Each one-step fit uses only the first head bias, 0.25. The residual profile adds
                // it to the preceding history row, and the long-short profile adds it to zero.
                const double level =
                    profile == Profile::LongShortFusion ? 0.0 : model.history[lookback + i - 1][n];
                EXPECT_NEAR(rows[i][n], (level + 0.25) * model.target_scale + model.target_mean, 1e-12);
            }
    }
}

TEST(GraphTransformerPredict, ScoreIsTheRootMeanSquareOverEveryCell) {
    const PaperGraphTransformerForecaster model =
        constant_head_model(Profile::GatedGraphTemporal, {0.0, 0.0});
    Rows actual = graph_transformer_predict(model, 2);
    actual[0][0] += 3.0;
    actual[1][2] -= 4.0;
    // Errors of 3 and -4 spread over 2 x 3 cells give sqrt((9 + 16) / 6).
    EXPECT_NEAR(graph_transformer_score(model, actual), std::sqrt(25.0 / 6.0), 1e-12);
    EXPECT_EQ(error_text([&] { graph_transformer_score(model, Rows{{1.0, 2.0, 3.0}, {1.0}}); }),
              kPrefix + "prediction and actual rows must have the same width");
    EXPECT_EQ(error_text([&] { graph_transformer_score(model, Rows{}); }),
              kPrefix + "actual horizon cannot be empty");
}

TEST(GraphTransformerPredict, StoredModelsThatCannotForecastAreRefused) {
    PaperGraphTransformerForecaster model = constant_head_model(Profile::GatedGraphTemporal, {0.0});
    EXPECT_EQ(error_text([&] { graph_transformer_predict(model, 0); }),
              kPrefix + "prediction horizon must be positive");
    PaperGraphTransformerForecaster broken_graph = model;
    // Node index 3 points past the three nodes, so the stored graph fails validation.
    broken_graph.adjacency->indices[0] = 3;
    EXPECT_NE(error_text([&] { graph_transformer_predict(broken_graph, 1); }).find(kPrefix),
              std::string::npos);
    PaperGraphTransformerForecaster no_graph = model;
    no_graph.adjacency.reset();
    EXPECT_EQ(error_text([&] { graph_transformer_predict(no_graph, 1); }),
              "model must be fit before prediction");
    EXPECT_EQ(error_text([&] { graph_transformer_historical_fits(no_graph); }),
              "model must be fit before prediction");
    // A history shorter than the lookback is refused with a message that starts with the prefix
    // and "paper graph-transformer". rfind at position 0 acts as a starts-with test.
    model.history.resize(model.config.lookback - 1);
    EXPECT_EQ(error_text([&] {
                  graph_transformer_predict(model, 1);
              }).rfind(kPrefix + "paper graph-transformer", 0),
              0u);
}

TEST(GraphTransformerPredict, HostileHorizonsAreMemoryErrors) {
    const PaperGraphTransformerForecaster model = constant_head_model(Profile::GatedGraphTemporal, {0.0});
    // A horizon of the largest uint64 fails while the output is being allocated, not through a
    // validation message.
    EXPECT_THROW(graph_transformer_predict(model, std::numeric_limits<std::uint64_t>::max()), std::bad_alloc);
}

// ---- conformal calibration --------------------------------------------------------------------------------

// One origin per residual, one node, one step: actual r, median 0.
CalibrationArray residual_origins(const std::vector<double>& residuals) {
    CalibrationArray out;
    for (const double r : residuals)
        out.push_back({{r}});
    return out;
}

// radius and coverage are the expected step-0 results for these residuals at the given alpha.
struct RadiusCase {
    std::vector<double> residuals;
    double alpha;
    double radius;
    double coverage;
};

TEST(ConformalCalibration, RadiusIsTheClampedOrderStatistic) {
    std::vector<double> nine, nineteen, ten;
    for (int i = 1; i <= 19; ++i) {
        if (i <= 9) nine.push_back(i);
        if (i <= 10) ten.push_back(11 - i); // descending on input: the calibration sorts
        nineteen.push_back(i);
    }
    // The cases follow k = ceil((n + 1) * (1 - alpha)), clamped to n. The radius is the k-th
    // smallest absolute residual, and coverage is the share of residuals at or below it. For
    // example, four residuals at alpha 0.5 give k = ceil(2.5) = 3, radius 0.3 and coverage 3/4.
    const RadiusCase cases[] = {
        {{0.1, 0.2, 0.3, 0.4}, 0.5, 0.3, 0.75}, // k = ceil(5 * 0.5) = 3
        {nine, 0.1, 9.0, 1.0},                  // k = 9
        {nineteen, 0.1, 18.0, 18.0 / 19.0},     // k = 18
        {ten, 0.99, 1.0, 0.1},                  // k = 1
        {ten, 0.01, 10.0, 1.0},                 // k = 11, clamped
        {{1.0, 1.0, 1.0}, 0.5, 1.0, 1.0},       // ties count as covered
    };
    for (const RadiusCase& c : cases) {
        const CalibrationArray actual = residual_origins(c.residuals);
        const CalibrationArray median = residual_origins(std::vector<double>(c.residuals.size(), 0.0));
        // The forecast {{2.0}} becomes the median and is widened by the radius on each side.
        const ConformalGraphIntervals out = calibrate_conformal_intervals(actual, median, {{2.0}}, c.alpha);
        EXPECT_EQ(out.radius_by_horizon, std::vector<double>{c.radius});
        EXPECT_DOUBLE_EQ(out.calibration_coverage_by_horizon[0], c.coverage);
        EXPECT_EQ(out.calibration_count_by_horizon, std::vector<std::uint64_t>{c.residuals.size()});
        EXPECT_EQ(out.lower, Rows{{2.0 - c.radius}});
        EXPECT_EQ(out.upper, Rows{{2.0 + c.radius}});
        EXPECT_EQ(out.median, Rows{{2.0}});
    }
}

TEST(ConformalCalibration, StepsAreCalibratedIndependentlyOverOriginsAndNodes) {
    // Two origins, two steps, two nodes: step 0 residuals 0.1 .. 0.4, step 1 residuals 1 .. 4.
    const CalibrationArray actual = {{{0.1, -0.2}, {1.0, 2.0}}, {{0.3, 0.4}, {-3.0, 4.0}}};
    const CalibrationArray median(2, Rows(2, std::vector<double>(2, 0.0)));
    const ConformalGraphIntervals out =
        calibrate_conformal_intervals(actual, median, {{0.0, 1.0}, {2.0, 3.0}}, 0.5);
    EXPECT_EQ(out.radius_by_horizon, (std::vector<double>{0.3, 3.0}));
    EXPECT_EQ(out.calibration_count_by_horizon, (std::vector<std::uint64_t>{4, 4}));
    EXPECT_EQ(out.upper, (Rows{{0.3, 1.3}, {5.0, 6.0}}));
}

// Refusals come in the order of these four messages: the arguments as a whole, then the forecast
// matrix, then each array's shape and finiteness.
TEST(ConformalCalibration, RefusalsComeInTheirOrder) {
    const std::string inputs = kPrefix +
                               "conformal calibration requires matching non-empty held-out actual and "
                               "median arrays with alpha in (0, 1)";
    const std::string forecast =
        kPrefix + "forecast median must be a finite non-empty horizon by node matrix";
    const std::string shape =
        kPrefix + "calibration arrays must have shape [origins, forecast_horizon, nodes]";
    const std::string finite = kPrefix + "calibration actual and median values must be finite";
    const CalibrationArray one = {{{1.0, 1.0}, {1.0, 1.0}}};
    const Rows two_by_two = {{0.0, 0.0}, {0.0, 0.0}};
    struct Case {
        CalibrationArray actual, median;
        Rows forecast;
        double alpha;
        std::string text;
    };
    // Mismatched origin counts, as in {one, {}}, are caught by the first check and never reach the
    // shape check.
    const Case cases[] = {
        {one, one, two_by_two, 0.0, inputs},
        {one, one, two_by_two, 1.0, inputs},
        {one, one, two_by_two, kNan, inputs},
        {one, one, {}, 0.1, inputs},
        {{}, {}, two_by_two, 0.1, inputs},
        {one, {}, two_by_two, 0.1, inputs},
        {one, one, {{0.0, 0.0}, {0.0}}, 0.1, forecast},
        {one, one, {{0.0, kInf}, {0.0, 0.0}}, 0.1, forecast},
        {one, one, {{}, {}}, 0.1, forecast},
        {{{{1.0, 1.0}}}, one, two_by_two, 0.1, shape},
        {one, {{{1.0, 1.0}, {1.0}}}, two_by_two, 0.1, shape},
        {{{{1.0, kNan}, {1.0, 1.0}}}, one, two_by_two, 0.1, finite},
        // Within a step each origin is checked whole before the next: origin 0's NaN comes before origin 1's
        // missing step.
        {{{{kNan, 1.0}, {1.0, 1.0}}, {{1.0, 1.0}}}, {one[0], one[0]}, two_by_two, 0.1, finite},
        {{{{1.0, 1.0}, {1.0, 1.0}}, {{1.0, 1.0}}}, {one[0], one[0]}, two_by_two, 0.1, shape},
        // A NaN in step 0 is found before a bad value of step 1.
        {{{{1.0, 1.0}, {kInf, 1.0}}}, {{{1.0, kNan}, {1.0, 1.0}}}, two_by_two, 0.1, finite},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { calibrate_conformal_intervals(c.actual, c.median, c.forecast, c.alpha); }),
                  c.text);
}

// ---- reports ----------------------------------------------------------------------------------------------

TEST(EdgeAdaptiveScores, ClippedDotProductsOfTenWideEmbeddings) {
    // Source table at 0 (3 nodes), target table at 30 (3 nodes); one extra value after it that must not
    // count.
    std::vector<double> values(61, 0.0);
    for (int k = 0; k < 10; ++k) {
        values[10 + k] = 1.0;               // source node 1: all ones
        values[30 + k] = k;                 // target node 0: 0 .. 9
        values[40 + k] = -1.0;              // target node 1: minus ones
        values[50 + k] = k == 4 ? kNan : 2; // target node 2: a NaN
    }
    // values[60] sits just past target node 2's ten entries; no result changes with it, so no
    // score reads beyond the last embedding.
    values[60] = 1e9;
    const std::vector<std::uint64_t> columns = {0, 1, 0, 2};
    // Source node 1 is scored against target columns 0, 1, 0, 2. The dot with 0..9 is 45, the dot
    // with minus ones is -10 clipped to 0, and the NaN row also gives 0. The span 2..3 keeps only
    // the third column, and 2..2 gives nothing.
    EXPECT_EQ(edge_adaptive_scores(1, 0, 4, columns, values, 0, 30),
              (std::vector<double>{45.0, 0.0, 45.0, 0.0}));
    EXPECT_EQ(edge_adaptive_scores(1, 2, 3, columns, values, 0, 30), (std::vector<double>{45.0}));
    EXPECT_TRUE(edge_adaptive_scores(1, 2, 2, columns, values, 0, 30).empty());
}

// A model of four nodes built by hand: row 0 sends three weight-2 edges, row 1 one edge of weight -1 to node
// 0, row 2 none, row 3 one edge of weight 4 to node 1; node 3 is not owned.
PaperGraphTransformerForecaster hand_built_model() {
    PaperGraphTransformerForecaster model;
    model.config = fit_config(Profile::GatedGraphTemporal);
    const PaperGraphTransformerConfig& c = model.config;
    // Initialised with four nodes and horizon 2, so the head has two steps. No fit runs, so every
    // other field is filled by hand.
    model.trainable_state =
        TrainableGraphTransformerState::initialize(4, c.hidden_size, c.attention_heads, c.periodicity,
                                                   c.recent_window, c.lookback, 2, c.experts, c.graph_order);
    model.node_ids = {"a", "b", "c", "d"};
    model.horizon = 2;
    model.history = Rows(c.lookback, std::vector<double>(4, 0.0));
    model.owner_mask = {true, true, true, false};
    // Row offsets 0, 3, 4, 4, 5 give row 0 three edges, row 1 one, row 2 none and row 3 one.
    model.adjacency = CsrAdjacency{{0, 3, 4, 4, 5}, {1, 2, 3, 0, 1}, {2.0, 2.0, 2.0, -1.0, 4.0}};
    return model;
}

TEST(EdgeDiagnostics, ReportTheOwnedRowsFromTheGraphAndTheEmbeddings) {
    PaperGraphTransformerForecaster model = hand_built_model();
    TrainableGraphTransformerState& s = *model.trainable_state;
    const ParameterLayout layout = s.layout();
    std::vector<double>& p = s.parameters;
    const std::uint64_t row = layout.start(kDayRowEmbedding), column = layout.start(kDayColumnEmbedding);
    // Row embeddings: node r holds (r + 1) in entry 0; column embeddings: node c holds (c - 1.5) in entry 0.
    for (std::uint64_t n = 0; n < 4; ++n)
        for (std::uint64_t k = 0; k < 10; ++k) {
            // Only entry 0 of each ten-wide embedding is non-zero, so the logit of row r towards
            // column c is (r + 1) * (c - 1.5), clipped at zero.
            p[row + 10 * n + k] = k == 0 ? n + 1.0 : 0.0;
            p[column + 10 * n + k] = k == 0 ? n - 1.5 : 0.0;
        }
    const std::vector<EdgeDiagnosticRow> rows = edge_diagnostics(model);
    ASSERT_EQ(rows.size(), 4u);
    // Logits of row 0: columns 1, 2, 3 give max(0, -0.5), 0.5, 1.5.
    const double e0 = std::exp(0.0 - 1.5), e1 = std::exp(0.5 - 1.5), e2 = std::exp(0.0);
    const double sum = e0 + e1 + e2;
    struct Expected {
        std::uint64_t source, target;
        double prior, forward, backward, logit, attention;
    };
    // forward_diffusion divides each weight by its row total, and backward_diffusion divides by
    // its column total. Row 1's single weight -1 gives -1 both ways, so the sign is kept.
    const Expected expected[] = {
        {1, 0, 2.0, 2.0 / 6.0, 2.0 / 6.0, 0.0, e0 / sum}, // column 1 collects 2 and 4 (row 3 still counts)
        {2, 0, 2.0, 2.0 / 6.0, 1.0, 0.5, e1 / sum},
        {3, 0, 2.0, 2.0 / 6.0, 1.0, 1.5, e2 / sum},
        {0, 1, -1.0, -1.0, -1.0, 0.0, 1.0}, // logit max(0, 2 * -1.5)
    };
    // Horizon sensitivity sums the absolute direct-head weights and bias of each of the two steps,
    // and every edge reports the same pair.
    double sensitivity[2] = {0.0, 0.0};
    for (std::uint64_t l = 0; l < 2; ++l)
        for (std::uint64_t i = 0; i <= s.hidden; ++i)
            sensitivity[l] += std::fabs(p[layout.start(kDirectHead) + l * (s.hidden + 1) + i]);
    for (std::size_t i = 0; i < 4; ++i) {
        const Expected& e = expected[i];
        EXPECT_EQ(rows[i].source, e.source);
        EXPECT_EQ(rows[i].target, e.target);
        EXPECT_EQ(rows[i].structural_prior, e.prior);
        EXPECT_DOUBLE_EQ(rows[i].forward_diffusion, e.forward);
        EXPECT_DOUBLE_EQ(rows[i].backward_diffusion, e.backward);
        EXPECT_DOUBLE_EQ(rows[i].learned_adaptive_contribution, e.logit);
        EXPECT_DOUBLE_EQ(rows[i].normalized_attention, e.attention);
        EXPECT_EQ(rows[i].horizon_sensitivity, (std::vector<double>{sensitivity[0], sensitivity[1]}));
    }
    // The JSON begins with row 0's first edge, and the structural prior is written as 2.0.
    EXPECT_EQ(edge_diagnostics_json(model).rfind("[{\"source\":1,\"target\":0,\"structural_prior\":2.0,", 0),
              0u);

    // Owning only nodes 2 and 3 leaves just row 3's edge. Owning only node 2, which has no edges,
    // yields an empty array.
    model.owner_mask = {false, false, true, true};
    EXPECT_EQ(edge_diagnostics(model).size(), 1u);
    model.owner_mask = {false, false, true, false};
    EXPECT_EQ(edge_diagnostics_json(model), "[]");
}

TEST(EdgeDiagnostics, RefuseModelsWithoutAStateOrWithAForeignGraph) {
    PaperGraphTransformerForecaster model = hand_built_model();
    // Column index 9 lies outside the four nodes, so the graph is refused before any diagnostics
    // are produced.
    model.adjacency->indices[1] = 9;
    EXPECT_NE(error_text([&] { edge_diagnostics(model); }).find(kPrefix), std::string::npos);
    model.adjacency.reset();
    EXPECT_EQ(error_text([&] { edge_diagnostics(model); }), "model must be fit before prediction");
    model.trainable_state.reset();
    // Without a trainable state, parameter_inventory refuses with the same message as prediction.
    EXPECT_EQ(error_text([&] { parameter_inventory(model); }), "model must be fit before prediction");
}

TEST(ParameterInventory, GroupsFirstThenLocalRangesCoveringTheLayout) {
    PaperGraphTransformerForecaster model = hand_built_model();
    const std::vector<ParameterInventoryRow> rows = parameter_inventory(model);
    const auto groups = model.trainable_state->parameter_groups();
    const auto locals = model.trainable_state->local_ranges();
    ASSERT_EQ(rows.size(), groups.size() + locals.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Every parameter group comes first, then the local ranges named local_0, local_1 and so
        // on. Each row has a one-dimensional shape equal to its length.
        const bool local = i >= groups.size();
        const std::uint64_t length = local
                                         ? locals[i - groups.size()].second - locals[i - groups.size()].first
                                         : groups[i].end - groups[i].start;
        EXPECT_EQ(rows[i].name,
                  local ? "local_" + std::to_string(i - groups.size()) : std::string(groups[i].name));
        EXPECT_EQ(rows[i].shape, std::vector<std::uint64_t>{length});
        EXPECT_EQ(rows[i].ownership, local ? "local" : "shared");
        // Each segment's hash is a 16-character string.
        EXPECT_EQ(rows[i].hash.size(), 16u);
        total += length;
    }
    // The lengths add up to the whole parameter vector, so the groups and local ranges together
    // account for every parameter.
    EXPECT_EQ(total, model.trainable_state->parameters.size());

    // Cutting the vector to one short of group 0's end makes that group overrun the parameters,
    // and the refusal names the group.
    model.trainable_state->parameters.resize(groups[0].end - 1);
    EXPECT_EQ(error_text([&] { parameter_inventory(model); }),
              kPrefix + "shared LSTTN parameter segment " + std::string(groups[0].name) +
                  " is node-count-dependent or out of bounds");
}

} // namespace
} // namespace zandrel::st
