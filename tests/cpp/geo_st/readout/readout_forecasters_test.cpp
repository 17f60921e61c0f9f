/*
 * Tests the GraphWaveNet and STAEformer read-out forecasters: construction checks, feature layouts
 * traced by hand on a three-node chain, the temporal attention helper and the seeded attention
 * arrays, and the accelerator dispatch threshold for diffusion. It also covers the recursive
 * multi-step forecast, thread-independent weights, and JSON records that round-trip and that are
 * read by shape. The helper configs pin the CPU backend, so features are exact unless a test
 * selects the accelerator. Forecasting feeds each step's standardised scores back into the history
 * window that later steps read.
 */
#include "geo_st/readout/readout_forecasters.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "../support.h"
#include "geo_st/frame/graph_temporal_frame.h"
#include "json/writer.h"

#include <tbb/global_control.h>

namespace zandrel::st {
namespace {

using testing::chain_frame;
using testing::error_text;
using testing::ring;
using testing::wave;
using D = std::vector<double>;

const ComputeBackendSelection kCpu{"cpu", "cpu", {"cpu"}};
const ComputeBackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};
const std::string kPrefix = "invalid graph temporal frame: ";

// Other settings keep the GraphWaveNetConfig defaults.
GraphWaveNetConfig wavenet(std::uint64_t lookback, std::uint64_t depth) {
    GraphWaveNetConfig c;
    c.lookback = lookback;
    c.dilation_depth = depth;
    c.backend = kCpu;
    return c;
}

STAEformerConfig staeformer(std::uint64_t lookback, std::uint64_t heads) {
    STAEformerConfig c;
    c.lookback = lookback;
    c.attention_heads = heads;
    c.backend = kCpu;
    return c;
}

// Three nodes: 0 -> 1 (2), 0 -> 2 (2), 1 -> 2 (1); row-normalised, node 0 averages 1 and 2, node 1 takes 2.
CsrAdjacency chain() {
    // Row-normalising turns node 0's two weights of 2 into halves, leaves node 1 with weight 1 on
    // node 2, and leaves node 2 with no out-edges.
    return CsrAdjacency::make({0, 2, 3, 3}, {1, 2, 2}, {2.0, 2.0, 1.0}, 3).row_normalized();
}

double sigmoid(double z) {
    return 1.0 / (1.0 + std::exp(-z));
}

// Counts are checked before the learning rate, and the rate must be strictly positive and finite.
TEST(ReadoutForecasters, ConstructionChecks) {
    const std::string counts = kPrefix + "lookback, dilation_depth, hidden_size, and epochs must be positive";
    const std::string rate = kPrefix + "learning_rate must be positive";
    auto wave_with = [](auto change) {
        GraphWaveNetConfig c = wavenet(8, 3);
        change(c);
        return error_text([&] { GraphWaveNetForecaster::make(c); });
    };
    EXPECT_EQ(wave_with([](auto& c) { c.lookback = 0; }), counts);
    EXPECT_EQ(wave_with([](auto& c) { c.dilation_depth = 0; }), counts);
    EXPECT_EQ(wave_with([](auto& c) {
                  c.epochs = 0;
                  c.learning_rate = 0.0;
              }),
              counts); // counts first
    // Negative zero is not positive, so it is refused like zero.
    EXPECT_EQ(wave_with([](auto& c) { c.learning_rate = -0.0; }), rate);
    EXPECT_EQ(wave_with([](auto& c) { c.learning_rate = std::numeric_limits<double>::quiet_NaN(); }), rate);
    EXPECT_EQ(wave_with([](auto& c) { c.learning_rate = -std::numeric_limits<double>::infinity(); }), rate);
    STAEformerConfig s = staeformer(8, 0);
    EXPECT_EQ(error_text([&] { STAEformerForecaster::make(s); }),
              kPrefix + "lookback, attention_heads, hidden_size, and epochs must be positive");
    // A tiny positive rate and a negative ridge both pass construction, and the new model has no
    // weights, no adjacency and a scale of 1.
    GraphWaveNetConfig tiny = wavenet(8, 3);
    tiny.learning_rate = 1e-300;
    tiny.ridge = -1.0;
    const auto model = GraphWaveNetForecaster::make(tiny);
    EXPECT_TRUE(model.weights.empty() && !model.adjacency && model.target_scale == 1.0);
}

// With K = 3 the features are 3 leading values plus 4 per level, 15 per node.
TEST(ReadoutForecasters, GraphWaveNetFeaturesOfAShortWindow) {
    // L = 2, K = 3: the levels read W[1], W[0], W[0]; at W[0] the difference is 0 and the gate 0.5.
    const auto model = GraphWaveNetForecaster::make(wavenet(2, 3));
    const Rows window = {{1.0, 2.0, 4.0}, {3.0, -1.0, 0.5}};
    const D x = model.node_features(chain(), window);
    ASSERT_EQ(x.size(), 3u * 15u);
    // In the newest row, node 0 averages nodes 1 and 2, node 1 takes node 2, and node 2 has no
    // out-edges so it gets 0.
    const D newest_diffused = {(-1.0 + 0.5) / 2.0, 0.5, 0.0};
    const D oldest_diffused = {(2.0 + 4.0) / 2.0, 4.0, 0.0};
    for (std::size_t i = 0; i < 3; ++i) {
        const double* f = x.data() + i * 15;
        const double newest = window[1][i], oldest = window[0][i];
        EXPECT_EQ(f[0], newest);
        EXPECT_DOUBLE_EQ(f[1], newest_diffused[i]);
        EXPECT_EQ(f[2], 1.0);
        // level 0: c = 1, p = 0
        EXPECT_DOUBLE_EQ(f[3], std::tanh(newest_diffused[i] + newest) * sigmoid(newest - oldest));
        EXPECT_EQ(f[4], newest);
        EXPECT_DOUBLE_EQ(f[5], newest_diffused[i]);
        EXPECT_DOUBLE_EQ(f[6], newest - oldest);
        for (int level = 1; level < 3; ++level) { // c = p = 0
            const double* g = f + 3 + 4 * level;
            // The older levels read the oldest row with a difference of 0, and sigmoid(0) = 0.5
            // halves the tanh.
            EXPECT_DOUBLE_EQ(g[0], std::tanh(oldest_diffused[i] + oldest) * 0.5);
            EXPECT_EQ(g[1], oldest);
            EXPECT_DOUBLE_EQ(g[2], oldest_diffused[i]);
            EXPECT_EQ(g[3], 0.0);
        }
    }
}

// An empty value list gives 0, and a single value receives the whole weight.
TEST(ReadoutForecasters, TemporalAttentionByHand) {
    EXPECT_EQ(temporal_attention(D{}, D{1.0}, D{1.0}), 0.0);
    EXPECT_EQ(temporal_attention(D{2.5}, D{0.3}, D{-0.1}), 2.5); // one weight of 1
    // v = (1, 2), q = (0.5, -0.25), k = (0, 0.1): scores tanh(0.5), tanh(-0.4).
    const double s0 = std::tanh(0.5), s1 = std::tanh(-0.4);
    // The two weights are the softmax of the scores, written relative to the first score. Only as
    // many positions as the queries hold are used, so the third value and third key are ignored.
    const double e1 = std::exp(s1 - s0);
    EXPECT_DOUBLE_EQ(temporal_attention(D{1.0, 2.0, 9.0}, D{0.5, -0.25}, D{0.0, 0.1, 7.0}),
                     (1.0 / (1.0 + e1)) * 1.0 + (e1 / (1.0 + e1)) * 2.0);
}

// Queries and keys are heads-by-lookback arrays of values in [-0.5, 0.5), and they differ from
// each other.
TEST(ReadoutForecasters, StaeformerSeededArrays) {
    const auto config = staeformer(4, 3);
    const Rows q = STAEformerForecaster::initial_temporal_queries(config);
    const Rows k = STAEformerForecaster::initial_temporal_keys(config);
    ASSERT_EQ(q.size(), 3u);
    ASSERT_EQ(k.size(), 3u);
    // The first draw from 0x94d049bb133111eb, worked out separately:
    // state = 0x94d049bb133111eb * 6364136223846793005 + 1442695040888963407 mod 2^64.
    std::uint64_t state = 0x94d049bb133111ebull * 6364136223846793005ull + 1442695040888963407ull;
    EXPECT_EQ(q[0][0], (2.0 * (static_cast<double>(state >> 11) * 0x1p-53) - 1.0) * 0.5);
    for (const auto* rows : {&q, &k})
        for (const auto& row : *rows) {
            ASSERT_EQ(row.size(), 4u);
            for (double v : row) {
                EXPECT_GE(v, -0.5);
                EXPECT_LT(v, 0.5);
            }
        }
    EXPECT_NE(q, k);
    // Spatial weights step from 0.5 by 1 / heads: with 3 heads, 0.5, 0.5 + 1/3 and 0.5 + 2/3.
    EXPECT_EQ(STAEformerForecaster::initial_spatial_weights(config),
              (D{0.5, 0.5 + 1.0 / 3.0, 0.5 + 2.0 / 3.0}));
}

// With two heads each node has 3 + 2 * 2 = 7 features. Each head contributes the value and the
// diffused value scaled by that head's spatial weight, 0.5 or 1.0.
TEST(ReadoutForecasters, StaeformerFeaturesWithOnePosition) {
    // L = 1: each attention is the only value, the diffused one scaled by the head's factor.
    STAEformerForecaster model = STAEformerForecaster::make(staeformer(1, 2));
    // The attention arrays are set from the seeded initialisers, so the scale factors are known.
    model.temporal_queries = STAEformerForecaster::initial_temporal_queries(model.config);
    model.temporal_keys = STAEformerForecaster::initial_temporal_keys(model.config);
    model.spatial_weights = STAEformerForecaster::initial_spatial_weights(model.config);
    const Rows window = {{1.0, 2.0, 4.0}};
    const D x = model.node_features(chain(), window);
    // Node 0 averages 2 and 4 into 3, node 1 takes 4, and node 2 receives nothing.
    const D diffused = {3.0, 4.0, 0.0};
    ASSERT_EQ(x.size(), 3u * 7u);
    for (std::size_t i = 0; i < 3; ++i) {
        const D expected = {window[0][i], diffused[i],      1.0, window[0][i], 0.5 * diffused[i],
                            window[0][i], 1.0 * diffused[i]};
        for (std::size_t j = 0; j < 7; ++j)
            EXPECT_DOUBLE_EQ(x[i * 7 + j], expected[j]) << i << " " << j;
    }
    // With one spatial weight for two heads, the features are refused.
    model.spatial_weights.pop_back();
    EXPECT_EQ(error_text([&] { model.node_features(chain(), window); }),
              kPrefix + "stored attention arrays are shorter than attention_heads");
}

TEST(ReadoutForecasters, DiffusionOffloadsFromTheDispatchThreshold) {
    // A ring of n nodes: A x moves every value one node back. N x (K + 1) = 16380 stays on the CPU and is
    // exact; 16384 goes through 32-bit floats.
    for (const std::uint64_t n : {4095ull, 4096ull}) {
        GraphWaveNetConfig c = wavenet(1, 3);
        c.backend = kMetal;
        const auto model = GraphWaveNetForecaster::make(c);
        Rows window(1, D(n));
        for (std::uint64_t i = 0; i < n; ++i)
            window[0][i] = 1.0 + 1.0 / 3.0 + static_cast<double>(i);
        // x[1] is node 0's diffused value, which on the ring is node 1's value 2 + 1/3, a value
        // that float cannot hold exactly.
        const D x = model.node_features(ring(n), window);
        const double exact = window[0][1];
        const double single = static_cast<float>(exact);
        EXPECT_EQ(x[1], n == 4095 ? exact : single) << n;
    }
}

TEST(ReadoutForecasters, FitStoresTheStandardisedStateAndForecastsEachStepOnItsTime) {
    // Lookback 3 and dilation depth 2 give 3 + 4 * 2 = 11 features per node and one read-out row
    // per forecast step.
    auto model = GraphWaveNetForecaster::make(wavenet(3, 2));
    const Rows target = wave(12);
    // Five steps do not exceed lookback 3 plus horizon 2, so the fit is refused.
    EXPECT_EQ(error_text([&] { model.fit(chain_frame(wave(5), 2)); }),
              kPrefix + "target length must exceed lookback plus horizon");
    model.fit(chain_frame(target, 2));
    ASSERT_EQ(model.weights.size(), 2u);
    EXPECT_EQ(model.weights[0].size(), 11u);
    EXPECT_EQ(model.intercepts, (D{0.0, 0.0}));
    EXPECT_EQ(model.history.size(), 12u);
    EXPECT_EQ(model.node_ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(*model.adjacency, chain());
    // Step s forecasts time 12 + s with read-out h = min(s, 1), fitted on windows ending h + 1 rows before
    // their target: steps 0 and 1 read the observed rows 9..11, steps 2 and 3 the windows ending at the
    // standardised scores of steps 0 and 1.
    const Rows forecast = model.predict(4);
    ASSERT_EQ(forecast.size(), 4u);
    // The forecast is replayed by hand: each step's raw scores are appended to a copy of the
    // standardised history, and later windows read them.
    Rows work = model.history;
    const std::size_t windows_end[] = {12, 12, 13, 14}; // one past each window's newest row
    for (std::size_t step = 0; step < 4; ++step) {
        const auto end = work.begin() + static_cast<std::ptrdiff_t>(windows_end[step]);
        const D x = model.node_features(chain(), Rows(end - 3, end));
        const D& w = model.weights[std::min<std::size_t>(step, 1)];
        D scores(3, 0.0);
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < w.size(); ++j)
                scores[i] += x[i * w.size() + j] * w[j];
            // Each forecast is its score times the target scale plus the target mean.
            EXPECT_NEAR(forecast[step][i], scores[i] * model.target_scale + model.target_mean, 1e-12);
        }
        work.push_back(scores);
    }
    // Scoring the model's own forecast gives exactly zero.
    EXPECT_NEAR(model.score(forecast), 0.0, 0.0);
}

// Both models must yield identical weights with 1 and 8 threads, so their fits add terms in a
// fixed order.
TEST(ReadoutForecasters, WeightsDoNotDependOnTheThreadCount) {
    auto fit = [](std::size_t threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        auto wave_model = GraphWaveNetForecaster::make(wavenet(4, 3));
        wave_model.fit(chain_frame(wave(200), 5));
        auto attention_model = STAEformerForecaster::make(staeformer(6, 3));
        attention_model.fit(chain_frame(wave(200), 5));
        return std::make_pair(wave_model.weights, attention_model.weights);
    };
    EXPECT_EQ(fit(1), fit(8));
}

// A fitted STAEformer must round-trip through text and through a file, and forecast the same after
// reading.
TEST(ReadoutForecasters, RecordsRoundTripAndReadByShape) {
    auto model = STAEformerForecaster::make(staeformer(2, 2));
    model.fit(chain_frame(wave(10), 2));
    const std::string text = staeformer_forecaster_to_json(model, json::Layout::Compact);
    const auto again = staeformer_forecaster_from_json(text);
    EXPECT_EQ(staeformer_forecaster_to_json(again, json::Layout::Compact), text);
    EXPECT_EQ(again.predict(4), model.predict(4));
    const auto path = (std::filesystem::temp_directory_path() / "readout_forecaster_test.json").string();
    save_staeformer_forecaster(model, path);
    EXPECT_EQ(staeformer_forecaster_to_json(load_staeformer_forecaster(path), json::Layout::Compact), text);
    std::filesystem::remove(path);

    // An unfitted GraphWaveNet record ends with empty lists, a null adjacency, a mean of 0 and a
    // scale of 1. Reading it back gives a model that reports the horizon and not-fitted errors
    // just as a new one does.
    const std::string unfitted =
        graph_wavenet_forecaster_to_json(GraphWaveNetForecaster::make(wavenet(8, 3)), json::Layout::Compact);
    EXPECT_EQ(unfitted.substr(unfitted.find("\"node_ids\"")),
              "\"node_ids\":[],\"frequency\":\"\",\"horizon\":0,\"adjacency\":null,\"weights\":[],"
              "\"intercepts\":[],\"history\":[],\"target_mean\":0.0,\"target_scale\":1.0}");
    const auto read = graph_wavenet_forecaster_from_json(unfitted);
    EXPECT_EQ(error_text([&] { read.predict(1); }), "model must be fit before prediction");
    EXPECT_EQ(error_text([&] { read.predict(0); }), kPrefix + "prediction horizon must be positive");
    // A config array of 5 is refused, and the message counts the struct as 7 elements.
    EXPECT_EQ(
        error_text([&] { graph_wavenet_forecaster_from_json("{\"config\":[1,2,3,4,5]}"); })
            .rfind(
                "serialization error: invalid length 5, expected struct GraphWaveNetConfig with 7 elements",
                0),
        0u);
}

} // namespace
} // namespace zandrel::st
