/*
 * Tests the standalone regressor layer that works on fitted node embeddings.
 * build_graph_feature_rows places each row's dense values before the embedding of its node, or,
 * when targets are given, before both pair embeddings, their absolute difference and their
 * product; StandaloneBoosterConfig validates itself and converts to a core::BoosterConfig; JSON
 * reading accepts object and array forms; artifact headers are checked kind first. score_pairs
 * returns the sigmoid of each pair's embedding dot product, on the CPU for small pair counts and
 * on the selected accelerator for larger ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support.h"
#include "core/error.h"
#include "neural/standalone/standalone.h"
#include "json/error.h"
#include "json/record.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

// Fills a rows x cols matrix row by row with 0.7 * sin(1.3 k) of the flat index k, so the cells
// vary in sign and size without any randomness.
Matrix embeddings_of(std::size_t rows, std::size_t cols) {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    for (std::size_t k = 0; k < rows * cols; ++k)
        m.values.push_back(0.7f * std::sin(1.3f * static_cast<float>(k)));
    return m;
}

TEST(StandaloneRows, NodeAndPairLayouts) {
    const Matrix e = embeddings_of(3, 8);
    // Two rows for nodes 2 and 0 with three dense values each and no targets, so the node layout
    // applies.
    RegressorRows rows{{2, 0}, std::nullopt, DenseRows{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}};
    const DenseRows node = build_graph_feature_rows(e, rows);
    ASSERT_EQ(node.size(), 2u);
    // Three dense values plus an 8-wide embedding give 11 columns, and column 3 starts the
    // embedding.
    ASSERT_EQ(node[0].size(), 11u);
    EXPECT_EQ(node[0][0], 1.0);
    EXPECT_EQ(node[0][3], static_cast<double>(e.row(2)[0]));
    rows.row_targets = std::vector<std::uint64_t>{1, 2};
    const DenseRows pair = build_graph_feature_rows(e, rows);
    // Pair layout: 3 dense + 4 * 8 = 35 columns, in the order source, target, |source - target|,
    // source * target, each computed in float and then widened.
    ASSERT_EQ(pair[1].size(), 35u);
    const float* a = e.row(0);
    const float* b = e.row(2);
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(pair[1][3 + k], static_cast<double>(a[k]));
        EXPECT_EQ(pair[1][11 + k], static_cast<double>(b[k]));
        EXPECT_EQ(pair[1][19 + k], static_cast<double>(std::fabs(a[k] - b[k])));
        EXPECT_EQ(pair[1][27 + k], static_cast<double>(a[k] * b[k]));
    }
}

TEST(StandaloneRows, Refusals) {
    const Matrix e = embeddings_of(3, 2);
    EXPECT_EQ(error_text([&] {
                  build_graph_feature_rows(e, {{0, 1}, std::nullopt, DenseRows{{1.0}}});
              }),
              "invalid argument: dense length 1 does not match row_nodes length 2");
    EXPECT_EQ(error_text([&] {
                  build_graph_feature_rows(e, {{0, 1}, std::vector<std::uint64_t>{1}, {}});
              }),
              "invalid argument: row_targets length 1 does not match row_nodes length 2");
    // Node ids must be below the 3 fitted rows, so id 3 is refused.
    EXPECT_EQ(error_text([&] {
                  build_graph_feature_rows(e, {{0, 3}, std::nullopt, std::nullopt});
              }),
              "invalid argument: row node id exceeds fitted node count");
    EXPECT_EQ(error_text([&] {
                  build_graph_feature_rows(e, {{0, 1}, std::vector<std::uint64_t>{0, 3}, {}});
              }),
              "invalid argument: row target id exceeds fitted node count");
    EXPECT_EQ(error_text([] {
                  common_dense_width(DenseRows{{1.0, 2.0}, {3.0}});
              }),
              "invalid argument: dense rows must have a consistent width");
    EXPECT_EQ(common_dense_width(DenseRows{}), 0u);
    EXPECT_EQ(common_dense_width(std::nullopt), 0u);
}

TEST(StandaloneBooster, ChecksInOrderAndTranslates) {
    StandaloneBoosterConfig config;
    // With both counts at zero only n_estimators is reported, so it is checked before max_depth.
    config.n_estimators = 0;
    config.max_depth = 0;
    EXPECT_EQ(error_text([&] { config.validate(); }), "invalid argument: n_estimators must be positive");
    config = {};
    for (const double bad : {0.0, -1.0, HUGE_VAL, std::nan("")}) {
        config.learning_rate = bad;
        EXPECT_EQ(error_text([&] { config.validate(); }),
                  "invalid argument: learning_rate must be positive and finite");
    }
    config = {};
    // A negative min_gain passes validation and is carried over unchanged.
    config.min_gain = -2.0;
    config.validate();
    const core::BoosterConfig booster = config.to_booster_config();
    // The conversion starts from the core defaults and overrides the five tree settings plus a
    // single 256-bin histogram splitter.
    core::BoosterConfig expected = core::BoosterConfig::default_config();
    expected.n_estimators = 80;
    expected.learning_rate = 0.07;
    expected.max_depth = 4;
    expected.min_samples_leaf = 2;
    expected.min_gain = -2.0;
    expected.splitters = {core::SplitterKind::axis_histogram(256)};
    EXPECT_EQ(booster, expected);
}

TEST(StandaloneBooster, JsonForms) {
    using C = StandaloneBoosterConfig;
    // An object without backend reads as the cpu backend.
    EXPECT_EQ(json::read_text<C>(R"({"n_estimators": 80, "learning_rate": 1, "max_depth": 4,
                                     "min_samples_leaf": 2, "min_gain": 0.0})")
                  .backend,
              "cpu");
    // A five-element array equals the default config, so the defaults are 80, 0.07, 4, 2 and 0
    // with backend cpu; the sixth element, the backend, may be left out.
    EXPECT_EQ(json::read_text<C>("[80, 0.07, 4, 2, 0]"), C{});
    EXPECT_EQ(json::read_text<C>(R"([3, 0.5, 2, 1, 0.0, "metal"])").backend, "metal");
    // Returns the ReadError message, or "no error" when reading succeeds; the checks below match a
    // prefix with rfind(..., 0) or a substring with find.
    const auto message = [](std::string_view text) {
        try {
            json::read_text<C>(text);
        } catch (const json::ReadError& error) {
            return error.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message("[80, 0.07, 4, 2]")
                  .rfind("invalid length 4, expected struct StandaloneBoosterConfig with 6 elements", 0),
              0u);
    EXPECT_EQ(message(R"([80, 0.07, 4, 2, 0.0, "cpu", 1])").rfind("trailing characters", 0), 0u);
    EXPECT_EQ(message("[80, 0.07, 4, 2, 0.0,]").rfind("trailing comma", 0), 0u);
    EXPECT_EQ(message(R"({"n_estimators": 80, "max_depth": 4, "min_samples_leaf": 2})")
                  .rfind("missing field `learning_rate`", 0),
              0u);
    EXPECT_EQ(message(R"({"n_estimators": 80.0})").find("expected usize") != std::string::npos, true);
    // A null backend is refused rather than read as missing.
    EXPECT_EQ(message(R"({"n_estimators": 8, "learning_rate": 1, "max_depth": 4, "min_samples_leaf": 2,
                          "min_gain": 0, "backend": null})")
                      .find("expected a string") != std::string::npos,
              true);
}

TEST(StandaloneMode, JsonForms) {
    // A mode reads from a lowercase string or from a one-key object whose value is null; writing
    // gives the bare string.
    EXPECT_EQ(json::read_text<LinkPredictionMode>(R"("pair")"), LinkPredictionMode::Pair);
    EXPECT_EQ(json::read_text<LinkPredictionMode>(R"({ "pair" : null })"), LinkPredictionMode::Pair);
    EXPECT_EQ(json::read_text<LinkPredictionMode>(R"({"node":null})"), LinkPredictionMode::Node);
    EXPECT_EQ(json::write_text(LinkPredictionMode::Pair, json::Layout::Compact), R"("pair")");
    // Refused: wrong case, a non-null value, two keys, null and a number.
    for (const char* bad : {R"("Pair")", R"({"pair": 1})", R"({"pair": null, "node": null})", "null", "0"}) {
        EXPECT_THROW(json::read_text<LinkPredictionMode>(bad), json::ReadError) << bad;
    }
}

TEST(StandaloneHeader, KindThenVersion) {
    // A wrong kind is reported even with an unsupported version, so the kind is checked first;
    // version 1 with a matching kind passes.
    EXPECT_EQ(
        error_text([] { check_artifact_header("other", 2, "zandrel.neural.standalone_hinsage_regressor"); }),
        "invalid argument: unexpected artifact type: other");
    EXPECT_EQ(error_text([] { check_artifact_header("k", 2, "k"); }),
              "invalid argument: unsupported artifact version: 2");
    check_artifact_header("k", 1, "k");
    EXPECT_EQ(error_text([] {
                  check_pair_scoring_backend({"auto", "tpu", {}});
              }),
              "invalid argument: backend tpu does not implement link-prediction pair scoring");
}

TEST(StandalonePairScoring, RoutesByWorkloadAndMapsRangeErrors) {
    const Matrix e = embeddings_of(64, 16);
    std::vector<NodePair> pairs;
    for (std::uint64_t k = 0; k < 1024; ++k)
        pairs.push_back({k % 64, (k * 7 + 3) % 64});
    const auto metal = accelerator::select_backend(std::string_view("metal"));
    const auto exact = [&](const NodePair& p) {
        double x = 0.0;
        for (std::size_t k = 0; k < 16; ++k)
            x += static_cast<double>(e.row(p.first)[k]) * static_cast<double>(e.row(p.second)[k]);
        return 1.0 / (1.0 + std::exp(-x));
    };
    // 1023 pairs stay on the CPU and match the double-precision sigmoid within 1e-15; all 1024 go
    // to the accelerator, which differs from it but stays within 1e-5.
    const std::vector<NodePair> small(pairs.begin(), pairs.begin() + 1023);
    const std::vector<double> on_cpu = score_pairs(e, small, metal);
    for (std::size_t i = 0; i < small.size(); ++i)
        ASSERT_NEAR(on_cpu[i], exact(small[i]), 1e-15);
    const std::vector<double> accelerated = score_pairs(e, pairs, metal);
    double largest = 0.0;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        largest = std::max(largest, std::fabs(accelerated[i] - exact(pairs[i])));
    EXPECT_GT(largest, 0.0);
    EXPECT_LT(largest, 1e-5);
    EXPECT_TRUE(score_pairs(e, {}, metal).empty());
    EXPECT_EQ(error_text([&] {
                  // Node id 64 equals the node count and is refused.
                  score_pairs(e, {{0, 64}}, testing::cpu());
              }),
              "invalid argument: source or target node id exceeds node count");
}

} // namespace
} // namespace zandrel::neural
