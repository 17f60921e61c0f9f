/*
 * Tests the DCRNN forecaster's construction checks, its seeded initial weights, the
 * teacher-forcing average, its two-way diffusion features and the accelerator dispatch threshold,
 * then its fit, predict and backtest paths, the graph backtest breakdown and the JSON records.
 * Each test builds its configuration through `config`, which pins the backend to the CPU, so
 * results are exact doubles unless a test swaps in another backend selection. Helpers from the
 * shared test support supply small frames (`chain_frame` over `wave` targets), ring graphs and the
 * captured text of thrown errors. Records are checked by writing, reading and writing again and
 * comparing the texts.
 */
#include "geo_st/readout/dcrnn.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "../support.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "json/writer.h"

namespace zandrel::st {
namespace {

using testing::chain_frame;
using testing::error_text;
using testing::ring;
using testing::wave;
using D = std::vector<double>;

// Requested, selected and available backends are all the CPU, in the field order the JSON record
// writes them, so no computation is offloaded.
const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu"}};

// Only the three counts and the backend are set; learning rate, teacher forcing and ridge keep the
// DcrnnConfig defaults that the unfitted record below writes out.
DcrnnConfig config(std::uint64_t k, std::uint64_t hidden, std::uint64_t epochs = 160) {
    DcrnnConfig c;
    c.diffusion_steps = k;
    c.hidden_size = hidden;
    c.epochs = epochs;
    c.backend = kCpu;
    return c;
}

// A zero in any of the three counts gives one shared message, and the learning rate must be finite
// as well as positive, since infinity and NaN are refused like zero and negatives.
TEST(DcrnnForecaster, ConstructionChecksCountsAndLearningRate) {
    struct Case {
        DcrnnConfig config;
        const char* message;
    };
    // The counts stay valid (2, 8, 160) so that only the learning-rate check can fire.
    auto rate = [](double r) {
        DcrnnConfig c = config(2, 8);
        c.learning_rate = r;
        return c;
    };
    const std::vector<Case> cases = {
        {config(0, 8),
         "invalid graph temporal frame: diffusion_steps, hidden_size, and epochs must be positive"},
        {config(2, 0),
         "invalid graph temporal frame: diffusion_steps, hidden_size, and epochs must be positive"},
        {config(2, 8, 0),
         "invalid graph temporal frame: diffusion_steps, hidden_size, and epochs must be positive"},
        {rate(0.0), "invalid graph temporal frame: learning_rate must be positive"},
        {rate(-1.0), "invalid graph temporal frame: learning_rate must be positive"},
        {rate(std::numeric_limits<double>::infinity()),
         "invalid graph temporal frame: learning_rate must be positive"},
        {rate(std::numeric_limits<double>::quiet_NaN()),
         "invalid graph temporal frame: learning_rate must be positive"},
    };
    // Each case must fail in make with exactly its message; a construction that succeeds yields
    // text that does not match.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { DcrnnForecaster::make(c.config); }), c.message);
}

// With one diffusion step and hidden size 2, the encoder is 2 rows by 4 columns; pinning the first
// two values catches any change to the seed or to the order of draws.
TEST(DcrnnForecaster, SeededWeightsFollowTheGenerator) {
    // Worked out separately: state = state * 6364136223846793005 + 1442695040888963407 mod 2^64 from
    // 11400714819323198485, ((state >> 11) * 2^-53 * 2 - 1) / sqrt(4).
    const auto encoder = DcrnnForecaster::initial_encoder_weights(config(1, 2));
    ASSERT_EQ(encoder.size(), 2u);
    ASSERT_EQ(encoder[0].size(), 4u);
    EXPECT_DOUBLE_EQ(encoder[0][0], -0.3245402495965425);
    EXPECT_DOUBLE_EQ(encoder[0][1], 0.1660226166951394);
    // Recurrent weights are hidden by hidden, each strictly inside 1 / sqrt(hidden), here 1 /
    // sqrt(2).
    const auto recurrent = DcrnnForecaster::initial_recurrent_weights(config(1, 2));
    ASSERT_EQ(recurrent.size(), 2u);
    for (const auto& row : recurrent) {
        ASSERT_EQ(row.size(), 2u);
        for (double v : row)
            EXPECT_LT(std::abs(v), 1.0 / std::sqrt(2.0));
    }
}

// The ratio is the mean of a schedule running from start to end over the epochs, with results
// outside [0, 1] coming back as the nearest bound.
TEST(DcrnnForecaster, TeacherForcingRatioAveragesTheSchedule) {
    struct Case {
        std::uint64_t epochs;
        double start, end, expected;
    };
    // One epoch gives just the end value (0.3). 160 epochs from 1.0 to 0.2 average to (1.0 + 0.2)
    // / 2 = 0.6. Start and end both above 1 give 1, and both negative give 0.
    const std::vector<Case> cases = {
        {1, 1.0, 0.3, 0.3}, {160, 1.0, 0.2, 0.6}, {2, 0.0, 1.0, 0.5},
        {3, 1.5, 1.2, 1.0}, {4, -2.0, -1.0, 0.0},
    };
    for (const auto& c : cases) {
        DcrnnConfig cfg = config(1, 1, c.epochs);
        cfg.teacher_forcing_start = c.start;
        cfg.teacher_forcing_end = c.end;
        EXPECT_NEAR(dcrnn_teacher_forcing_ratio(cfg), c.expected, 1e-12) << c.epochs;
    }
}

// A three-node graph checks that the features join the forward diffusion and the reverse diffusion
// of the input.
TEST(DcrnnForecaster, DiffusionFeaturesTakeBothDirections) {
    DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    // Edges 0 -> 1 and 0 -> 2 with weight 2, and 1 -> 2 with weight 1, given as row offsets,
    // column indices, weights and node count.
    const CsrAdjacency graph = CsrAdjacency::make({0, 2, 3, 3}, {1, 2, 2}, {2.0, 2.0, 1.0}, 3);
    const CsrAdjacency forward = graph.row_normalized();
    const CsrAdjacency reverse = graph.transposed_row_normalized(3);
    const D u = {1.0, 10.0, 100.0};
    // Forward (row-normalised): node 0 averages nodes 1 and 2, node 1 takes node 2, node 2 has no out-edges.
    // Reverse: node 1 takes node 0; node 2 takes 2/3 of node 0 and 1/3 of node 1
    // (in-weights 2 and 1); node 0 has no in-edges.
    const D expected = {1.0, 55.0, 0.0, 1.0, 10.0, 100.0, 1.0, 1.0, 100.0, 0.0, 4.0, 1.0};
    const D features = model.diffusion_features(u, forward, reverse);
    // With k = 1 each node contributes 2k + 2 = 4 values, so three nodes give 12.
    ASSERT_EQ(features.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(features[i], expected[i], 1e-12) << i;
}

// Runs the same diffusion once just below and once at the size where work is sent to the
// accelerator, and compares it with a CPU-only model.
TEST(DcrnnForecaster, DiffusionOffloadsFromTheDispatchThreshold) {
    const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
    for (const std::uint64_t n : {8191ull, 8192ull}) { // k * N = 16382 and 16384
        DcrnnConfig c = config(2, 1);
        c.backend = metal;
        const DcrnnForecaster on_metal = DcrnnForecaster::make(c);
        // The reference model keeps the CPU backend, so its features are exact doubles.
        const DcrnnForecaster on_cpu = DcrnnForecaster::make(config(2, 1));
        const CsrAdjacency graph = ring(n);
        const CsrAdjacency reverse = graph.transposed_row_normalized(n);
        D u(n);
        // Values repeat with period 7 (0.0 to 0.6), so node 3 reads distinct values at each power.
        for (std::uint64_t i = 0; i < n; ++i)
            u[i] = 0.1 * static_cast<double>(i % 7);
        const D device = on_metal.diffusion_features(u, graph, reverse);
        const D exact = on_cpu.diffusion_features(u, graph, reverse);
        // Node 3's forward powers are u[4] and u[5]; its reverse powers u[2] and u[1].
        EXPECT_EQ((D{exact[3 * 6 + 1], exact[3 * 6 + 2], exact[3 * 6 + 3], exact[3 * 6 + 4]}),
                  (D{u[4], u[5], u[2], u[1]}));
        // Offloaded powers are 32-bit values widened: 0.4 is not a float.
        const double forward = device[3 * 6 + 1];
        // At 8192 nodes the product reaches 16384, the work is offloaded, and u[4] = 0.4 comes
        // back rounded to float. Just below, the accelerator selection must match the CPU bit for
        // bit.
        if (n == 8192) {
            EXPECT_EQ(forward, static_cast<double>(static_cast<float>(u[4])));
            EXPECT_NE(forward, u[4]);
        } else {
            EXPECT_EQ(device, exact);
        }
    }
}

// The NaN sits in a cell whose mask is false, yet fit still refuses it, so the finiteness check
// covers masked cells too.
TEST(DcrnnForecaster, FitRefusesNonFiniteTargetsAndKeepsTheModel) {
    DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    auto target = wave(8);
    target[3][1] = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::vector<bool>> mask(8, std::vector<bool>(3, true));
    mask[3][1] = false;
    // The frame is built from a clean target and then given the tampered target and mask, so only
    // those two fields differ.
    GraphTemporalFrame frame = chain_frame(wave(8), 2);
    frame.target = target;
    frame.target_mask = mask;
    EXPECT_EQ(error_text([&] { model.fit(frame); }),
              "invalid graph temporal frame: target values must be finite");
    // A refused fit leaves the model as make built it: no read-out, no encoder and horizon 0.
    EXPECT_TRUE(model.weights.empty());
    EXPECT_TRUE(model.encoder_weights.empty());
    EXPECT_EQ(model.horizon, 0u);
}

// The horizon is checked before the fitted state, so predict(0) on an unfitted model reports the
// horizon error.
TEST(DcrnnForecaster, PredictNeedsStepsAndAFit) {
    DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    EXPECT_EQ(error_text([&] { model.predict(0); }),
              "invalid graph temporal frame: prediction horizon must be positive");
    EXPECT_EQ(error_text([&] { model.predict(3); }), "model must be fit before prediction");
}

// A constant target has zero spread, so the scale is floored at 1e-6. The stored history
// standardises to (4 - 4) / 1e-6 = 0, and every forecast de-standardises back to the mean 4.
TEST(DcrnnForecaster, ConstantTargetGivesTheFloorScaleAndAFlatForecast) {
    DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    model.fit(chain_frame(std::vector<std::vector<double>>(6, D{4.0, 4.0, 4.0}), 2));
    EXPECT_EQ(model.target_mean, 4.0);
    EXPECT_EQ(model.target_scale, 1e-6);
    for (const auto& row : model.history)
        EXPECT_EQ(row, (D{0.0, 0.0, 0.0}));
    for (const auto& row : model.predict(3))
        EXPECT_EQ(row, (D{4.0, 4.0, 4.0}));
}

// Two fits of the same config on the same frame must agree exactly, so the training path has no
// unseeded randomness.
TEST(DcrnnForecaster, RefitGivesIdenticalWeightsAndForecastsStayInRange) {
    const auto target = wave(20);
    DcrnnForecaster first = DcrnnForecaster::make(config(2, 4));
    DcrnnForecaster second = DcrnnForecaster::make(config(2, 4));
    first.fit(chain_frame(target, 3));
    second.fit(chain_frame(target, 3));
    EXPECT_EQ(first.weights, second.weights);
    // There is one read-out row per horizon step (3). Each row spans the 2k + 2 = 6 diffusion
    // features plus the 4 hidden units.
    ASSERT_EQ(first.weights.size(), 3u);
    EXPECT_EQ(first.weights[0].size(), 6u + 4u);
    EXPECT_EQ(first.intercepts, (D{0.0, 0.0, 0.0}));
    double lo = target[0][0], hi = target[0][0];
    for (const auto& row : target)
        for (double v : row)
            lo = std::min(lo, v), hi = std::max(hi, v);
    // Every forecast must stay inside the observed target range, with a 1e-12 margin for rounding.
    const auto forecast = first.predict(7);
    ASSERT_EQ(forecast.size(), 7u);
    for (const auto& row : forecast) {
        ASSERT_EQ(row.size(), 3u);
        for (double v : row) {
            EXPECT_GE(v, lo - 1e-12);
            EXPECT_LE(v, hi + 1e-12);
        }
    }
}

// Predict checks the stored read-out against the feature width before using it, both when a weight
// row is shortened and when the intercepts are removed.
TEST(DcrnnForecaster, StoredReadoutOfTheWrongWidthFailsThePrediction) {
    DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    model.fit(chain_frame(wave(8), 2));
    model.weights[0].pop_back();
    EXPECT_EQ(error_text([&] { model.predict(1); }),
              "invalid graph temporal frame: stored read-out weights do not match the model's features");
    // Refitting restores a consistent read-out, so the second failure comes only from the cleared
    // intercepts.
    model.fit(chain_frame(wave(8), 2));
    model.intercepts.clear();
    EXPECT_EQ(error_text([&] { model.predict(1); }),
              "invalid graph temporal frame: stored read-out weights do not match the model's features");
}

// With 12 steps and horizon 3, a train size of 9 leaves exactly one full horizon, while 10 and 13
// leave too few steps and 0 is refused outright.
TEST(DcrnnForecaster, BacktestNeedsAFullHorizon) {
    const DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    const GraphTemporalFrame frame = chain_frame(wave(12), 3);
    const auto breakdown = model.backtest(frame, 9);
    ASSERT_EQ(breakdown.by_horizon.size(), 3u);
    ASSERT_EQ(breakdown.by_node.size(), 3u);
    ASSERT_FALSE(breakdown.graph_distance_residuals.empty());
    // Distance 0 pairs each node with itself, giving 3 steps times 3 nodes = 9 cells.
    EXPECT_EQ(breakdown.graph_distance_residuals[0].distance, 0u);
    EXPECT_EQ(breakdown.graph_distance_residuals[0].count, 9u);
    for (std::uint64_t size : {0ull, 10ull, 13ull})
        EXPECT_EQ(error_text([&] { model.backtest(frame, size); }),
                  "invalid graph temporal frame: train_size must leave a full forecast horizon");
    // The training frame must still hold more steps than the horizon.
    EXPECT_EQ(error_text([&] { model.backtest(frame, 3); }).rfind("invalid graph temporal frame: ", 0), 0u);
}

// The breakdown groups absolute errors by forecast step, by node and by graph hop distance between
// nodes.
TEST(GraphBacktestBreakdown, MatchesHandWorkedErrors) {
    // Graph 0 -> 1 -> 2 plus 2 -> 0 dropped: node 2 reaches nothing.
    const CsrAdjacency graph = CsrAdjacency::make({0, 1, 2, 2}, {1, 2}, {5.0, -1.0}, 3);
    const std::vector<D> forecast = {{1.0, 2.0, 3.0}, {0.0, 0.0, 0.0}};
    const std::vector<D> actual = {{2.0, 2.0, 1.0}, {0.0, 0.0, 0.0}};
    const auto b = graph_backtest_breakdown(forecast, actual, {"x", "y", "z"}, graph);
    ASSERT_EQ(b.by_horizon.size(), 2u);
    // Step 1: errors -1, 0, 2.
    EXPECT_EQ(b.by_horizon[0].horizon, 1u);
    EXPECT_DOUBLE_EQ(b.by_horizon[0].mae, 1.0);
    EXPECT_DOUBLE_EQ(b.by_horizon[0].rmse, std::sqrt(5.0 / 3.0));
    // wape is total absolute error over total absolute actual: (1 + 0 + 2) / (2 + 2 + 1) = 3 / 5.
    EXPECT_DOUBLE_EQ(b.by_horizon[0].wape, 3.0 / 5.0);
    // Step 2: all actuals 0, so wape is 0.
    EXPECT_EQ(b.by_horizon[1].horizon, 2u);
    EXPECT_EQ(b.by_horizon[1].wape, 0.0);
    ASSERT_EQ(b.by_node.size(), 3u);
    EXPECT_EQ(b.by_node[2].node_id, "z");
    EXPECT_DOUBLE_EQ(b.by_node[2].mae, 1.0); // (2 + 0) / 2
    EXPECT_DOUBLE_EQ(b.by_node[2].rmse, std::sqrt(2.0));
    // Node z's absolute error of 2 over its absolute actual of 1 gives 2.
    EXPECT_DOUBLE_EQ(b.by_node[2].wape, 2.0);
    // Residuals per node over both steps: x 1, y 0, z 2. Distance 0: every node (6 cells, sum 3);
    // distance 1: pairs (x, y), (y, z) (4 cells, sum 2); distance 2: pair (x, z) (2 cells, sum 2).
    ASSERT_EQ(b.graph_distance_residuals.size(), 3u);
    const std::vector<std::tuple<std::uint64_t, double, std::uint64_t>> expected = {
        {0, 3.0 / 6.0, 6}, {1, 2.0 / 4.0, 4}, {2, 2.0 / 2.0, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.graph_distance_residuals[i].distance, std::get<0>(expected[i]));
        EXPECT_DOUBLE_EQ(b.graph_distance_residuals[i].mean_abs_residual, std::get<1>(expected[i]));
        EXPECT_EQ(b.graph_distance_residuals[i].count, std::get<2>(expected[i]));
    }
    // A single node with no edges yields only distance 0. Forecast 1 against actual 3 gives mae
    // and rmse 2 and wape 2 / 3, and the JSON keeps this field order.
    EXPECT_EQ(backtest_breakdown_to_json(
                  graph_backtest_breakdown({{1.0}}, {{3.0}}, {"n"}, CsrAdjacency::make({0, 0}, {}, {}, 1))),
              R"({"by_horizon":[{"horizon":1,"mae":2.0,"rmse":2.0,"wape":0.6666666666666666}],)"
              R"("by_node":[{"node_id":"n","mae":2.0,"rmse":2.0,"wape":0.6666666666666666}],)"
              R"("graph_distance_residuals":[{"distance":0,"mean_abs_residual":2.0,"count":1}]})");
}

// The array form lists diffusion_steps, hidden_size, epochs, learning_rate, the two
// teacher-forcing values and ridge, and may end with a backend. Without one, the automatic
// selection is filled in.
TEST(DcrnnRecords, ConfigReadsTheArrayFormWithAnOptionalBackend) {
    const DcrnnConfig c = dcrnn_config_from_json("[3, 4, 5, 0.5, 0.9, 0.1, 0.25]");
    EXPECT_EQ(c.diffusion_steps, 3u);
    EXPECT_EQ(c.hidden_size, 4u);
    EXPECT_EQ(c.epochs, 5u);
    EXPECT_EQ(c.ridge, 0.25);
    EXPECT_EQ(c.backend, auto_compute_backend_selection());
    // Six elements are too few, and the message counts the struct as 8 elements, the backend
    // included.
    const std::string six = error_text([] { dcrnn_config_from_json("[3, 4, 5, 0.5, 0.9, 0.1]"); });
    EXPECT_EQ(
        six.rfind("serialization error: invalid length 6, expected struct DcrnnConfig with 8 elements", 0),
        0u)
        << six;
    // The object form reports the first absent field by name.
    const std::string missing = error_text([] { dcrnn_config_from_json(R"({"diffusion_steps": 1})"); });
    EXPECT_EQ(missing.rfind("serialization error: missing field `hidden_size`", 0), 0u) << missing;
    // Reading runs none of the constructor's checks.
    EXPECT_EQ(dcrnn_config_from_json("[0, 0, 0, -1.0, 0.0, 0.0, 0.0]").learning_rate, -1.0);
}

// An unfitted model writes null adjacencies, empty lists, a target mean of 0 and a scale of 1, and
// reading that text back must reproduce it exactly.
TEST(DcrnnRecords, UnfittedModelWritesNullGraphsAndEmptyLists) {
    const DcrnnForecaster model = DcrnnForecaster::make(config(1, 2));
    const std::string text = dcrnn_forecaster_to_json(model, json::Layout::Compact);
    EXPECT_EQ(text,
              R"({"config":{"diffusion_steps":1,"hidden_size":2,"epochs":160,"learning_rate":0.03,)"
              R"("teacher_forcing_start":1.0,"teacher_forcing_end":0.2,"ridge":0.0001,)"
              R"("backend":{"requested":"cpu","selected":"cpu","available":["cpu"]}},)"
              R"("node_ids":[],"frequency":"","horizon":0,"adjacency":null,"reverse_adjacency":null,)"
              R"("weights":[],"intercepts":[],"encoder_weights":[],"recurrent_weights":[],"history":[],)"
              R"("target_mean":0.0,"target_scale":1.0})");
    EXPECT_EQ(dcrnn_forecaster_to_json(dcrnn_forecaster_from_json(text), json::Layout::Compact), text);
    // An empty object fails on its first field, config.
    const std::string empty = error_text([] { dcrnn_forecaster_from_json("{}"); });
    EXPECT_EQ(empty.rfind("serialization error: missing field `config`", 0), 0u) << empty;
}

// A fitted model must forecast identically after a text round trip and after a save and load
// through a file.
TEST(DcrnnRecords, FittedModelRoundTripsThroughTextAndFiles) {
    DcrnnForecaster model = DcrnnForecaster::make(config(1, 3));
    model.fit(chain_frame(wave(10), 2));
    const std::string text = dcrnn_forecaster_to_json(model, json::Layout::Compact);
    const DcrnnForecaster read = dcrnn_forecaster_from_json(text);
    EXPECT_EQ(read.predict(4), model.predict(4));

    // The folder is made under the system temp directory and removed after the file check.
    const auto folder = std::filesystem::temp_directory_path() / "dcrnn_records_test";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "model.json").string();
    save_dcrnn_forecaster(model, path);
    EXPECT_EQ(dcrnn_forecaster_to_json(load_dcrnn_forecaster(path), json::Layout::Compact), text);
    std::filesystem::remove_all(folder);

    // The folder was just removed, so this path has no parent directory, and both saving and
    // loading must fail with an io error.
    const std::string missing = (folder / "absent" / "model.json").string();
    EXPECT_EQ(error_text([&] { save_dcrnn_forecaster(model, missing); }).rfind("io error: ", 0), 0u);
    EXPECT_EQ(error_text([&] { load_dcrnn_forecaster(missing); }).rfind("io error: ", 0), 0u);
}

} // namespace
} // namespace zandrel::st
