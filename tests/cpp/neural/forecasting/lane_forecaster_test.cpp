/*
 * Tests the lane forecaster, which splits each series id into an origin and a destination and
 * builds tables from the frame with build_lane_tables. The tables hold per-lane biases, hashed
 * embeddings per origin, destination and lane, graph features and fallback key chains.
 * widen_lane_frame copies the generated values into every row as covariates, and an inner
 * NeuralPanelForecaster is fitted on that widened frame, so a direct fit on the same frame must
 * match it. For forecasting, lanes borrow donor lanes through the fallback chain and add a bias. A
 * failed fit must leave the model's state unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../support.h"
#include "core/error.h"
#include "neural/forecasting/lane_forecaster.h"
#include "neural/forecasting/panel_lookup.h"
#include "panel_support.h"
#include "json/record.h"
#include "json/value.h"

namespace zandrel::neural {
namespace {

using testing::core_error_text;
using testing::cpu;
using testing::error_text;
using testing::frame_of;
using testing::series;

// Construction sorts the levels and adds the median, so models built from this config carry 0.1,
// 0.5 and 0.9, which is why level index 1 is read as the median further down.
NeuralPanelConfig small_config() {
    NeuralPanelConfig config;
    config.n_lags = 2;
    config.n_changepoints = 2;
    config.epochs = 2;
    config.quantiles = {0.1, 0.9};
    config.backend = cpu();
    return config;
}

// dim is the embedding width; create checks it before the config.
LaneNeuralPanelForecaster lane_model(std::uint64_t dim = 2, NeuralPanelConfig config = small_config()) {
    return LaneNeuralPanelForecaster::create(std::move(config), dim);
}

// Yields start, start+1, start+2 repeated; for n = 9 the mean is start + 1, so ramp(1) averages 2
// and ramp(13) averages 14.
std::vector<double> ramp(double start, std::size_t n = 9) {
    std::vector<double> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(start + static_cast<double>(i % 3));
    return out;
}

// Four lanes: two ids for the lane A to B, one into B from F, one from D to E.
core::ForecastFrame lanes_frame() {
    // The order A->B, A:B, D:E, F:B is the one the fitted inner model later reports as its
    // series_ids.
    return frame_of(
        {series("A->B", ramp(1)), series("A:B", ramp(5)), series("D:E", ramp(9)), series("F:B", ramp(13))});
}

// The same hash as the model, written out once more from its definition for the key "a" (one byte).
std::vector<double> embedding_of_a(std::uint64_t seed, std::uint64_t salt, std::size_t dim) {
    // Seed and salt are mixed by xor, then multiplied, then xored with the single byte of "a", 97.
    // Unsigned arithmetic wraps modulo 2^64, which the all-ones seed case exercises.
    const std::uint64_t h = ((seed ^ salt) * 16777619u) ^ 97u;
    std::vector<double> v;
    for (std::size_t i = 0; i < dim; ++i)
        v.push_back(std::sin(static_cast<double>(i + 1) * (static_cast<double>(h) + 1.0) * 0.037) * 0.01 *
                    100.0);
    return v;
}

// ---- key embeddings

TEST(LaneKeyEmbedding, EmptyKeyWithSeedZeroIsTheSineOfTheBareStep) {
    // Indexes 0 and 2 check the first and last of three components, steps 1 and 3.
    const std::vector<double> v = hashed_lane_embedding("", 0, 3, kOriginKeySalt);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], std::sin(0.037) * 0.01 * 100.0);
    EXPECT_EQ(v[2], std::sin(3.0 * 0.037) * 0.01 * 100.0);
    // The destination salt is 0xd057: c = 53336.
    EXPECT_EQ(hashed_lane_embedding("", 0, 1, kDestinationKeySalt)[0],
              std::sin(53336.0 * 0.037) * 0.01 * 100.0);
}

TEST(LaneKeyEmbedding, OneByteKeysFollowMultiplyThenXorPerKind) {
    // Every salt kind is tried with seeds 0, 7 and all ones, so both the xor and the wrapping
    // multiplication are checked against the rewritten formula.
    for (const std::uint64_t salt : {kOriginKeySalt, kDestinationKeySalt, kLaneKeySalt})
        for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}})
            EXPECT_EQ(hashed_lane_embedding("a", seed, 4, salt), embedding_of_a(seed, salt, 4))
                << "salt " << salt << " seed " << seed;
    // The same key and seed under different salts must give different vectors, so origin and lane
    // embeddings of one name stay apart.
    EXPECT_NE(hashed_lane_embedding("a", 0, 4, kOriginKeySalt),
              hashed_lane_embedding("a", 0, 4, kLaneKeySalt));
}

TEST(LaneKeyEmbedding, TheCacheKeepsTheFirstVectorOfAKey) {
    LaneKeyCache cache;
    const std::vector<double> first = lane_key_embedding(cache, "A", 0, 2, kOriginKeySalt);
    EXPECT_EQ(first, hashed_lane_embedding("A", 0, 2, kOriginKeySalt));
    // The cache is keyed by the key text alone: a later call with another seed, width or salt
    // returns the first vector, and no second entry is stored.
    EXPECT_EQ(lane_key_embedding(cache, "A", 9, 5, kDestinationKeySalt), first);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(LaneKeyEmbedding, AWidthThatCannotBeHeldIsAnAllocationFailure) {
    // A width of all ones cannot be allocated, so both calls throw std::bad_alloc rather than a
    // core error. The feature-name case divides by 3 because each embedding index yields three
    // names.
    EXPECT_THROW(hashed_lane_embedding("A", 0, ~std::uint64_t{0}, kLaneKeySalt), std::bad_alloc);
    EXPECT_THROW(generated_lane_feature_names(~std::uint64_t{0} / 3), std::bad_alloc);
}

// ---- lane ids

TEST(LaneIds, SplitAtTheFirstColonElseTheFirstArrow) {
    using Parts = std::optional<std::pair<std::string_view, std::string_view>>;
    // Ids split at the first colon if there is one, else at the first "->". Only one separator is
    // removed, so the right side keeps any later ones, and empty sides are allowed. Ids with
    // neither separator, including a bare "-" and the empty string, give nullopt.
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"A:B", std::pair{"A", "B"}},
        {"A->B", std::pair{"A", "B"}},
        {"A:B->C", std::pair{"A", "B->C"}},
        {"A->B:C", std::pair{"A->B", "C"}},
        {"A:B:C", std::pair{"A", "B:C"}},
        {":B", std::pair{"", "B"}},
        {"->", std::pair{"", ""}},
        {"xyz", std::nullopt},
        {"A-B", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [id, parts] : cases)
        EXPECT_EQ(split_lane_id(id), parts) << id;
}

TEST(LaneIds, HashFractionsAndFallbackKeys) {
    // These are fixed values the hash fraction must return exactly; the same values reappear below
    // as the origin_hash and destination_hash of A->B.
    EXPECT_EQ(lane_hash_fraction(""), 0.5603);
    EXPECT_EQ(lane_hash_fraction("A"), 0.4614);
    EXPECT_EQ(lane_hash_fraction("B"), 0.6403);
    // For an id that splits, the chain runs pair, origin_parent, destination_parent, origin,
    // destination, then global. An id that cannot be split keeps only global.
    EXPECT_EQ(fallback_keys("A->B:C"),
              (std::vector<std::string>{"pair:A->B:C", "origin_parent:A->B", "destination_parent:C",
                                        "origin:A->B", "destination:C", "global"}));
    EXPECT_EQ(fallback_keys("xyz"), (std::vector<std::string>{"global"}));
    // Names interleave origin, destination and lane for each index, then four graph names follow:
    // 3 x dim + 4 in all, 10 for width 2.
    EXPECT_EQ(generated_lane_feature_names(2),
              (std::vector<std::string>{"lane_origin_embedding_0", "lane_destination_embedding_0",
                                        "lane_embedding_0", "lane_origin_embedding_1",
                                        "lane_destination_embedding_1", "lane_embedding_1",
                                        "lane_graph_origin_hash", "lane_graph_destination_hash",
                                        "lane_graph_direction_hash_delta", "lane_graph_observed_lane_mean"}));
}

// ---- construction and fit

TEST(LaneFit, ConstructionChecksTheWidthBeforeTheConfiguration) {
    // epochs is 0 here as well, so getting the width message first proves embedding_dim is checked
    // before the config.
    NeuralPanelConfig bad = small_config();
    bad.epochs = 0;
    EXPECT_EQ(error_text([&] { LaneNeuralPanelForecaster::create(bad, 0); }),
              "invalid argument: embedding_dim must be positive");
    EXPECT_EQ(error_text([&] { LaneNeuralPanelForecaster::create(bad, 1); }),
              "invalid argument: epochs must be positive");
    NeuralPanelConfig levels = small_config();
    levels.quantiles = {0.9, 0.1};
    // Descending levels are sorted and the median is inserted. The inner config gets the same
    // list, and nothing is fitted yet: no frequency and no generated names.
    const LaneNeuralPanelForecaster model = lane_model(3, levels);
    EXPECT_EQ(model.config.quantiles, (std::vector<double>{0.1, 0.5, 0.9}));
    EXPECT_EQ(model.inner.config.quantiles, model.config.quantiles);
    EXPECT_FALSE(model.inner.frequency);
    EXPECT_TRUE(model.tables.generated_lane_feature_names.empty());
}

TEST(LaneFit, TablesHoldBiasesEmbeddingsAndGraphFeatures) {
    // Lane means 2, 6, 10 and 14 (each ramp of 9 rows averages start + 1), panel mean 8: with local_l2 1
    // the biases are (mean - 8) / 2 * 0.05.
    const LaneTables t = build_lane_tables(lanes_frame(), 1.0, 0, 2);
    ASSERT_EQ(t.lane_biases.size(), 4u);
    EXPECT_DOUBLE_EQ(t.lane_biases.at("A->B"), -0.15);
    EXPECT_DOUBLE_EQ(t.lane_biases.at("A:B"), -0.05);
    EXPECT_DOUBLE_EQ(t.lane_biases.at("D:E"), 0.05);
    EXPECT_DOUBLE_EQ(t.lane_biases.at("F:B"), 0.15);
    EXPECT_EQ(t.origin_embeddings.size(), 3u);      // A, D, F
    EXPECT_EQ(t.destination_embeddings.size(), 2u); // B, E
    EXPECT_EQ(t.lane_embeddings.size(), 4u);
    EXPECT_EQ(t.origin_embeddings.at("A"), hashed_lane_embedding("A", 0, 2, kOriginKeySalt));
    // A:B and A->B split the same way, but lane embeddings are hashed from the full id, so the two
    // differ.
    EXPECT_NE(t.lane_embeddings.at("A:B"), t.lane_embeddings.at("A->B"));
    EXPECT_EQ(t.fallback_index.at("A:B"), fallback_keys("A:B"));
    const auto& g = t.graph_directional_features.at("A->B");
    // direction_hash_delta is origin_hash minus destination_hash, and observed_lane_mean is the
    // lane's target mean, 2 for ramp(1) and 6 for ramp(5).
    EXPECT_EQ(g.at("origin_hash"), 0.4614);
    EXPECT_EQ(g.at("destination_hash"), 0.6403);
    EXPECT_EQ(g.at("direction_hash_delta"), 0.4614 - 0.6403);
    EXPECT_EQ(g.at("observed_lane_mean"), 2.0);
    EXPECT_EQ(t.graph_directional_features.at("A:B").at("observed_lane_mean"), 6.0);
}

TEST(LaneFit, WideningAddsEveryGeneratedCovariateAndReplacesSameNamedOnes) {
    std::vector<core::ForecastRow> rows = series("A:B", {1, 2, 3});
    rows[0].covariates = {{"lane_embedding_0", 99.0}, {"price", 4.0}};
    const core::ForecastFrame frame = frame_of({rows});
    // One lane with width 1 gives 3 + 4 = 7 generated covariates. Row 0's own lane_embedding_0 of
    // 99 is overwritten by the hashed value, and price survives, giving 8 covariates on that row.
    const LaneTables t = build_lane_tables(frame, 0.0, 3, 1);
    const core::ForecastFrame wide = widen_lane_frame(frame, t, 1);
    ASSERT_EQ(wide.rows.size(), 3u);
    const core::CovariateMap& first = wide.rows[0].covariates;
    EXPECT_EQ(first.size(), 8u); // 3 + 4 generated, and price
    EXPECT_EQ(first.at("price"), 4.0);
    EXPECT_EQ(first.at("lane_embedding_0"), hashed_lane_embedding("A:B", 3, 1, kLaneKeySalt)[0]);
    EXPECT_EQ(first.at("lane_origin_embedding_0"), hashed_lane_embedding("A", 3, 1, kOriginKeySalt)[0]);
    EXPECT_EQ(first.at("lane_destination_embedding_0"),
              hashed_lane_embedding("B", 3, 1, kDestinationKeySalt)[0]);
    EXPECT_EQ(first.at("lane_graph_observed_lane_mean"), 2.0);
    // Row 2 had no covariates of its own, so it carries only the seven generated ones, and its
    // target passes through unchanged.
    EXPECT_EQ(wide.rows[2].covariates.size(), 7u);
    EXPECT_EQ(wide.rows[2].target, 3.0);

    // inner_lane_config adds each generated name as a future regressor, Additive by default, but
    // keeps any mode already set, here Multiplicative for lane_embedding_0.
    const NeuralPanelConfig inner = inner_lane_config(
        [] {
            NeuralPanelConfig c = small_config();
            c.future_regressors["lane_embedding_0"] = NeuralPanelComponentMode::Multiplicative;
            return c;
        }(),
        t.generated_lane_feature_names);
    EXPECT_EQ(inner.future_regressors.size(), 7u);
    EXPECT_EQ(inner.future_regressors.at("lane_embedding_0"), NeuralPanelComponentMode::Multiplicative);
    EXPECT_EQ(inner.future_regressors.at("lane_graph_origin_hash"), NeuralPanelComponentMode::Additive);
}

TEST(LaneFit, FitsTheInnerModelOnTheWidenedFrame) {
    LaneNeuralPanelForecaster model = lane_model();
    // After fit, the caller's config still lists no future regressors, while the inner config
    // lists all 10 generated names for width 2.
    model.fit(lanes_frame());
    EXPECT_EQ(model.inner.series_ids, (std::vector<std::string>{"A->B", "A:B", "D:E", "F:B"}));
    EXPECT_EQ(model.inner.config.future_regressors.size(), 10u);
    EXPECT_TRUE(model.config.future_regressors.empty());
    // Every generated covariate is constant within a lane: the inner fit keeps it as the lane's static value.
    EXPECT_EQ(model.inner.static_future_covariates.at("A:B").at("lane_embedding_1"),
              model.tables.lane_embeddings.at("A:B")[1]);

    // A plain forecaster fitted on the widened frame with the inner config must match the lane
    // model's inner state exactly, so the lane fit adds nothing beyond widening.
    NeuralPanelForecaster direct = NeuralPanelForecaster::create(model.inner.config);
    direct.fit(widen_lane_frame(lanes_frame(), model.tables, 2));
    EXPECT_EQ(forecast_steps(direct, 3, nullptr), forecast_steps(model.inner, 3, nullptr));
    EXPECT_EQ(model.inner.metadata_json(), direct.metadata_json());
    EXPECT_EQ(model.inner.history_components_json(), direct.history_components_json());
    // The generated covariates are kept once per lane, not in each fitted row.
    EXPECT_TRUE(model.inner.fitted_rows.at("A:B").front().covariates.empty());
    ASSERT_EQ(model.inner.series_covariates.size(), 4u);
    // A lane's series_covariates equal the covariates the direct fit keeps on its last row.
    EXPECT_EQ(model.inner.series_covariates.at("D:E"), direct.fitted_rows.at("D:E").back().covariates);
}

TEST(LaneFit, RowsOwnCovariatesAndLaggedGeneratedOnesReadAsInTheWidenedFrame) {
    // Every row carries its own lane_embedding_0, which the generated one replaces, and a price constant
    // within the lane; a lagged regressor reads a generated covariate.
    std::vector<std::vector<core::ForecastRow>> parts;
    const std::vector<std::string> lanes = {"A:B", "A:C", "D:B"};
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        // Each lane has 9 rows, each carrying its own lane_embedding_0 of 99 and a price of 1, 2
        // or 3.
        std::vector<core::CovariateMap> covariates(9, {{"lane_embedding_0", 99.0}, {"price", 1.0 + l}});
        parts.push_back(series(lanes[l], ramp(3.0 * l), covariates));
    }
    const core::ForecastFrame frame = frame_of(parts);
    NeuralPanelConfig config = small_config();
    config.future_regressors = {{"price", NeuralPanelComponentMode::Multiplicative}};
    // lane_graph_origin_hash is lagged even though it exists only after widening, and
    // lane_embedding_0 is lagged so that the tail shows which value it reads.
    config.lagged_regressors = {{"lane_embedding_0", 2}, {"lane_graph_origin_hash", 1}, {"price", 1}};
    config.regressor_global_local = NeuralPanelGlobalLocalMode::Glocal;
    LaneNeuralPanelForecaster model = lane_model(1, config);
    model.fit(frame);

    NeuralPanelForecaster direct = NeuralPanelForecaster::create(model.inner.config);
    direct.fit(widen_lane_frame(frame, model.tables, 1));
    EXPECT_EQ(model.inner.metadata_json(), direct.metadata_json());
    EXPECT_EQ(model.inner.history_components_json(), direct.history_components_json());
    EXPECT_EQ(model.inner.quantiles_json(2), direct.quantiles_json(2));
    const double embedding = model.tables.lane_embeddings.at("A:C")[0];
    // The tail holds the last two generated values, both equal because the embedding is constant
    // within a lane; the row's own 99 is not used.
    EXPECT_EQ(model.inner.lagged_covariate_tails.at("A:C").at("lane_embedding_0"),
              (std::vector<double>{embedding, embedding}));
    // The fitted rows still keep the row's own 99: the replacement exists only in the widened
    // frame the inner model trains on.
    EXPECT_EQ(model.inner.fitted_rows.at("A:C").front().covariates.at("lane_embedding_0"), 99.0);
}

TEST(LaneFit, TheWidenedRowsMeetTheFramesChecks) {
    // A lane with a missing target has a NaN mean: refused as the widened frame refuses it, at the lane's
    // first row, unless missing covariates are allowed.
    std::vector<core::ForecastRow> a = series("A:B", ramp(1)), d = series("D:E", ramp(9));
    // Row 4 of D:E has a NaN target, which allow_missing_targets accepts in the frame, but it
    // makes the lane mean NaN.
    d[4].target = std::numeric_limits<double>::quiet_NaN();
    core::ForecastFrameMetadata metadata;
    metadata.allow_missing_targets = true;
    std::vector<core::ForecastRow> rows = a;
    rows.insert(rows.end(), d.begin(), d.end());
    const core::ForecastFrame frame = core::ForecastFrame::create(rows, core::Frequency::Hourly, metadata);
    LaneNeuralPanelForecaster model = lane_model();
    const std::string message =
        "invalid input: forecast covariate lane_graph_observed_lane_mean for series D:E "
        "at 2024-01-01 00:00:00 must be finite unless allow_missing_covariates is "
        "enabled";
    EXPECT_EQ(core_error_text([&] { model.fit(frame); }), message);
    EXPECT_EQ(core_error_text([&] { widen_lane_frame(frame, build_lane_tables(frame, 0.0, 0, 2), 2); }),
              message);
    // The failed fit leaves the inner model without a frequency, so no partial fit was kept.
    EXPECT_FALSE(model.inner.frequency);
    // An overflowing mean is infinite, which nothing allows.
    const core::ForecastFrame huge = frame_of({series("A:B", std::vector<double>(9, 1.5e308))});
    EXPECT_EQ(core_error_text([&] { model.fit(huge); }),
              "invalid input: forecast covariate lane_graph_observed_lane_mean for series A:B at 2024-01-01 "
              "00:00:00 must not be infinite");
    // A frame without rows (built by hand) is refused as the frame refuses one.
    EXPECT_EQ(core_error_text([&] { model.fit(core::ForecastFrame{}); }),
              "invalid input: forecast frame must contain at least one row");
}

TEST(LaneFit, AFailedFitChangesNothing) {
    LaneNeuralPanelForecaster model = lane_model();
    model.fit(lanes_frame());
    const std::string before = model.metadata_json();
    // The second id has no separator, so the lane split fails before any state changes.
    const core::ForecastFrame bad = frame_of({series("A:B", ramp(1)), series("xyz", ramp(2))});
    EXPECT_EQ(core_error_text([&] { model.fit(bad); }),
              "invalid input: lane neural panel expects series_id='origin:destination', got 'xyz'");
    EXPECT_EQ(model.metadata_json(), before);
    // The inner fit's own failure (a lagged regressor the frame lacks never reaches it; too few rows does).
    const core::ForecastFrame tiny = frame_of({series("A:B", {1.0})});
    NeuralPanelConfig config = small_config();
    // n_lags 4 with a single row leaves too few rows, so this failure comes from the inner fit
    // after widening; the model must still be unchanged afterwards.
    config.n_lags = 4;
    LaneNeuralPanelForecaster strict = lane_model(2, config);
    strict.fit(lanes_frame());
    const std::string strict_before = strict.metadata_json();
    // The comparison only rules out the result for no CoreError, so any failure message is
    // accepted.
    EXPECT_NE(core_error_text([&] { strict.fit(tiny); }), "<no CoreError>");
    EXPECT_EQ(strict.metadata_json(), strict_before);
}

// ---- pooling and forecasts

TEST(LanePooling, DonorsComeFromTheFirstKeyThatHasAny) {
    // local_l2 0, seed 0, width 1.
    LaneTables t = build_lane_tables(lanes_frame(), 0.0, 0, 1);
    // Keys are tried in fallback order, and the first key that names any trained lane supplies all
    // of its lanes, listed in id order. A:Z matches through origin A, and C:B matches through
    // destination B.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"A:B", {"A->B", "A:B"}},               // the pair, both spellings
        {"A:Z", {"A->B", "A:B"}},               // the origin
        {"C:B", {"A->B", "A:B", "F:B"}},        // the destination
        {"Q:Z", {"A->B", "A:B", "D:E", "F:B"}}, // global
        {"xyz", {"A->B", "A:B", "D:E", "F:B"}}, // no separator: global
    };
    for (const auto& [lane, donors] : cases)
        EXPECT_EQ(fallback_lanes(t, lane), donors) << lane;
    // Empty tables have no donors even at the global level, and that is an error rather than an
    // empty list.
    EXPECT_EQ(core_error_text([&] { fallback_lanes(LaneTables{}, "A:B"); }),
              "invalid input: no fallback forecast available for lane 'A:B'");
}

// Biases are set by hand. A stored bias is returned as is; otherwise lane_bias averages the biases
// of the donor lanes.
TEST(LanePooling, BiasesOfUntrainedLanesAverageOriginsThenDestinations) {
    LaneTables t;
    for (const auto& [lane, bias] : std::map<std::string, double>{{"A:B", 1.0}, {"A:C", 2.0}, {"D:C", 4.0}})
        t.lane_biases[lane] = bias;
    // For A->B, origin A gives 1 and 2 and destination B gives 1 again, so the mean of 1, 2 and 1
    // is 4/3.
    const std::vector<std::pair<std::string, double>> cases = {
        {"A:C", 2.0},                      // stored
        {"A->B", (1.0 + 2.0 + 1.0) / 3.0}, // A:B counts once per pass
        {"X:C", (2.0 + 4.0) / 2.0},        // destination only
        {"X:Y", 7.0 / 3.0},                // nothing shared: all lanes
        {"xyz", 7.0 / 3.0},
    };
    for (const auto& [lane, bias] : cases)
        EXPECT_DOUBLE_EQ(lane_bias(t, lane), bias) << lane;
    // With no biases at all the result is 0 rather than a division by zero.
    EXPECT_EQ(lane_bias(LaneTables{}, "A:B"), 0.0);
}

TEST(LanePooling, QuantilesAreDonorMeansPlusTheBias) {
    LaneNeuralPanelForecaster model = lane_model();
    model.fit(lanes_frame());
    // Steps of the fitted inner model, indexed by lane, then by horizon step, then by quantile
    // level.
    const NeuralPanelSteps trained = forecast_steps(model.inner, 2, nullptr);
    // C:B appears twice, but the result is keyed by lane, so it holds two entries.
    const std::vector<std::string> ids = {"C:B", "A:B", "C:B"};
    const NeuralPanelSteps pooled = lane_quantile_forecasts(model, 2, ids);
    ASSERT_EQ(pooled.size(), 2u);
    // C:B is untrained, so its bias is the mean over its destination donors, the same value
    // lane_bias gives for an unknown origin.
    const double bias_c = (model.tables.lane_biases.at("A->B") + model.tables.lane_biases.at("A:B") +
                           model.tables.lane_biases.at("F:B")) /
                          3.0;
    for (std::size_t u = 0; u < 2; ++u)
        for (std::size_t k = 0; k < 3; ++k) {
            const double b = trained.at("A->B")[u][k], a = trained.at("A:B")[u][k],
                         f = trained.at("F:B")[u][k];
            // Each step and level is the plain mean of the donor values plus the bias. A:B, though
            // trained, is pooled from both spellings of its pair.
            EXPECT_EQ(pooled.at("C:B")[u][k], (b + a + f) / 3.0 + bias_c);
            EXPECT_EQ(pooled.at("A:B")[u][k], (b + a) / 2.0 + model.tables.lane_biases.at("A:B"));
        }
    // A zero horizon is rejected, and so is an empty id list.
    EXPECT_EQ(core_error_text([&] { lane_quantile_forecasts(model, 0, {}); }),
              "invalid input: forecast horizon must be positive");
    EXPECT_EQ(core_error_text([&] { lane_quantile_forecasts(model, 1, {}); }),
              "invalid input: series_ids must contain at least one lane");
}

TEST(LaneForecasts, PredictAddsTheBiasAndTheKnownFutureFormDoesNot) {
    LaneNeuralPanelForecaster model = lane_model();
    model.fit(lanes_frame());
    const core::ForecastResult inner = model.inner.predict(2);
    // Eight predictions are four lanes times two steps, in the inner model's order, so the rows
    // line up by index.
    const core::ForecastResult with_bias = model.predict(2);
    // With no known-future rows the means equal the inner ones and keep the same timestamps.
    const core::ForecastResult without = model.predict_with_known_future(2, {});
    ASSERT_EQ(with_bias.predictions().size(), 8u);
    for (std::size_t r = 0; r < 8; ++r) {
        const core::ForecastPrediction& p = inner.predictions()[r];
        EXPECT_EQ(with_bias.predictions()[r].mean, p.mean + model.tables.lane_biases.at(p.series_id));
        EXPECT_EQ(without.predictions()[r].mean, p.mean);
        EXPECT_EQ(with_bias.predictions()[r].model, "lane_neural_panel");
        EXPECT_EQ(without.predictions()[r].timestamp, p.timestamp);
    }
}

TEST(LaneForecasts, PredictForLanesStampsFromTheLatestDonorTail) {
    // D:E ends an hour after A:B: a global fallback starts from there.
    LaneNeuralPanelForecaster model = lane_model();
    // ramp(9, 10) gives D:E ten hourly rows against nine for A:B.
    model.fit(frame_of({series("A:B", ramp(1)), series("D:E", ramp(9, 10))}));
    // Q:Z matches no key but global, so both lanes are its donors, and its stamps continue from
    // the later donor end.
    const core::ForecastResult result = model.predict_for_lanes(2, std::vector<std::string>{"Q:Z", "A:B"});
    ASSERT_EQ(result.predictions().size(), 4u);
    const std::int64_t start = 1704067200;
    std::map<std::string, std::vector<std::int64_t>> stamps;
    for (const core::ForecastPrediction& p : result.predictions())
        stamps[p.series_id].push_back(p.timestamp.seconds);
    // A:B's last row is at start + 8h, so its steps are +9h and +10h. D:E ends at +9h, so Q:Z's
    // steps are +10h and +11h.
    EXPECT_EQ(stamps.at("A:B"), (std::vector<std::int64_t>{start + 9 * 3600, start + 10 * 3600}));
    EXPECT_EQ(stamps.at("Q:Z"), (std::vector<std::int64_t>{start + 10 * 3600, start + 11 * 3600}));
    const NeuralPanelSteps pooled = lane_quantile_forecasts(model, 2, std::vector<std::string>{"A:B"});
    for (const core::ForecastPrediction& p : result.predictions())
        if (p.series_id == "A:B") EXPECT_EQ(p.mean, pooled.at("A:B")[p.horizon - 1][1]); // the median

    LaneNeuralPanelForecaster unfitted = lane_model();
    // predict_for_lanes checks fit state before the horizon, and predict_with_known_future checks
    // the horizon first. predict and quantiles_json_for_lanes report the inner forecaster's
    // message.
    EXPECT_EQ(core_error_text([&] { unfitted.predict_for_lanes(0, {}); }),
              "invalid input: LaneNeuralPanelForecaster must be fit before predict_for_lanes");
    EXPECT_EQ(core_error_text([&] { unfitted.predict_with_known_future(1, {}); }),
              "invalid input: LaneNeuralPanelForecaster must be fit before predict");
    EXPECT_EQ(core_error_text([&] { unfitted.predict_with_known_future(0, {}); }),
              "invalid input: forecast horizon must be positive");
    EXPECT_EQ(core_error_text([&] { unfitted.predict(1); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
    EXPECT_EQ(core_error_text([&] { unfitted.quantiles_json_for_lanes(1, std::vector<std::string>{"A:B"}); }),
              "invalid input: NeuralPanelForecaster must be fit before predict");
}

TEST(LaneReports, MetadataAddsTheLaneTables) {
    // An unfitted model still reports lane_config with its width, empty tables and four graph
    // feature names.
    const json::Value fresh = json::parse(lane_model().metadata_json());
    const json::Value* lane = fresh.find("lane_config");
    ASSERT_NE(lane, nullptr);
    EXPECT_EQ(lane->find("embedding_dim")->as_number(), json::Number::of_u64(2));
    EXPECT_TRUE(lane->find("lane_biases")->as_object().empty());
    EXPECT_TRUE(lane->find("generated_lane_feature_names")->as_array().empty());
    EXPECT_EQ(lane->find("graph_features")->as_array().size(), 4u);
    EXPECT_NE(fresh.find("component_params"), nullptr);

    LaneNeuralPanelForecaster model = lane_model();
    model.fit(lanes_frame());
    const json::Value fitted = json::parse(model.metadata_json());
    const json::Value* tables = fitted.find("lane_config");
    // With width 2 there are 10 static covariates, one per generated name, and the fallback index
    // stores each lane's chain as a JSON array.
    EXPECT_EQ(tables->find("static_covariates")->as_array().size(), 10u);
    EXPECT_EQ(*tables->find("fallback_index")->find("D:E"), json::to_value(fallback_keys("D:E")));
    EXPECT_EQ(fitted.find("config")->find("future_regressors")->as_object().size(), 10u);
}

} // namespace
} // namespace zandrel::neural
