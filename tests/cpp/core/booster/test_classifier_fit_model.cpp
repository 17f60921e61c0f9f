/*
 * Fits small classifier and ranker models end to end on a single column whose value in each row is
 * that row's index, then checks what the fit assembles. The checks cover metadata, the resolved
 * class count, the number of trees per round, the training history, predictions, and a save/load
 * round trip through a temporary JSON file. Each test builds its config through a "cpu" backend
 * selection and then calls the fit. The smoothing test fits twice, once plain and once with a
 * chain graph, and compares the leaves of the first tree.
 */
#include "core/booster/fit/classifier_fit.h"
#include "core/booster/fit/ranker_fit.h"

#include "../data_test_support.h"
#include "core/data/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using G = std::vector<std::uint64_t>;

// Row i holds the value i in its one column, so a depth-one axis split on feature 0 divides the
// rows by index.
FeatureMatrix rows_of(std::size_t n) {
    V xs(n);
    for (std::size_t i = 0; i < n; ++i)
        xs[i] = static_cast<double>(i);
    return FeatureMatrix::from_flat(n, 1, xs);
}

// Builds two rounds of depth-one axis stumps at learning rate 0.5. The class count passes through
// unchanged; the binary test passes 0 and expects the fitted model to report 2.
ClassifierTrainingConfigMetadata stump_classifier(ClassificationObjective objective,
                                                  std::uint64_t class_count) {
    ClassifierConfig c;
    c.n_estimators = 2;
    c.learning_rate = 0.5;
    c.max_depth = 1;
    c.min_samples_leaf = 1;
    c.linear_lambda_l2 = 1.0;
    c.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
    c.objective = objective;
    c.class_count = class_count;
    return select_classifier_fit_backend(c, "cpu");
}

// Rows 0 to 9 are class 0 and rows 10 to 19 are class 1, so one split between rows 9 and 10
// separates the classes perfectly.
V step_targets() {
    V y(20);
    for (std::size_t i = 0; i < 20; ++i)
        y[i] = i >= 10 ? 1.0 : 0.0;
    return y;
}

std::string temp_path(const std::string& name) {
    return (std::filesystem::path(::testing::TempDir()) / name).string();
}

TEST(ClassifierFitModel, BinaryFitAssemblesTheModelOfItsRounds) {
    const auto config = stump_classifier(ClassificationObjective::BinaryLogLoss, 0);
    const FeatureMatrix x = rows_of(20);
    const V y = step_targets();
    const ClassifierModel m = fit_classifier(config, x, y, std::nullopt);
    EXPECT_EQ(m.artifact_version, 1u);
    ASSERT_TRUE(m.metadata.has_value());
    EXPECT_EQ(m.metadata->library_name, "zandrel-core");
    // With ten rows of each class, the expected starting margin is 0.
    EXPECT_EQ(m.init_margins, V{0.0});
    EXPECT_EQ(m.class_values, (V{0.0, 1.0}));
    EXPECT_EQ(m.feature_count, 1u);
    ASSERT_TRUE(m.feature_schema.has_value());
    EXPECT_EQ(m.feature_schema->names, std::vector<std::string>{"feature_0"});
    ASSERT_TRUE(m.training_config.has_value());
    EXPECT_EQ(m.training_config->class_count, 2u); // the resolved K, not the configured 0
    ASSERT_EQ(m.trees.size(), 2u);
    // Under the binary objective each round holds a single tree.
    EXPECT_EQ(m.trees[1].size(), 1u);
    ASSERT_EQ(m.training_history.size(), 2u);
    EXPECT_EQ(m.training_history[0].name, "train/logloss");
    EXPECT_EQ(m.training_history[1].iteration, 2u);
    // After round one every row sits at margin ±1 (0.5 times a leaf of ±2), so each row's loss is
    // ln(1 + e^-1) ≈ 0.31326.
    EXPECT_NEAR(m.training_history[0].value, 0.31326168751822286, 1e-15);
    // After round two the margin is ±1.68394, so the loss is ln(1 + e^-1.68394) ≈ 0.17028.
    EXPECT_NEAR(m.training_history[1].value, 0.1702836908344063, 1e-12);
    // Margins of the training rows: -1 - 0.5 (1 + e^-1) on the left, the negation on the right.
    const V margins = m.decision_function(x);
    EXPECT_NEAR(margins[0], -1.6839397205857212, 1e-12);
    EXPECT_NEAR(margins[19], 1.6839397205857212, 1e-12);
    // Every margin has the sign of its row's class, so the predicted labels equal the targets
    // exactly.
    EXPECT_EQ(m.predict(x), y);
}

TEST(ClassifierFitModel, MulticlassFitStoresEveryClassAndRoundTrips) {
    const auto config = stump_classifier(ClassificationObjective::MulticlassLogLoss, 5);
    const FeatureMatrix x = rows_of(20);
    const ClassifierModel m = fit_classifier(config, x, step_targets(), std::nullopt);
    // Even though only labels 0 and 1 occur, five configured classes give five class values and
    // five trees per round.
    EXPECT_EQ(m.class_values, (V{0, 1, 2, 3, 4}));
    ASSERT_EQ(m.trees.size(), 2u);
    EXPECT_EQ(m.trees[0].size(), 5u);
    EXPECT_EQ(m.training_config->class_count, 5u);
    EXPECT_EQ(m.predict(x), step_targets());

    const std::string path = temp_path("fitted_classifier.json");
    save_classifier_artifact(m, path);
    const ClassifierModel loaded = load_classifier_artifact(path);
    std::filesystem::remove(path);
    // Equality here is exact, so the probabilities read back from the file must match bit for bit.
    EXPECT_EQ(loaded, m);
    EXPECT_EQ(loaded.predict_proba(x), m.predict_proba(x));
}

TEST(ClassifierFitModel, LeafSmoothingPullsLeavesTogether) {
    auto config = stump_classifier(ClassificationObjective::BinaryLogLoss, 2);
    // With a single round, trees[0][0] is the only tree, so its leaves show the smoothing effect
    // directly.
    config.n_estimators = 1;
    const FeatureMatrix x = rows_of(20);
    const ClassifierModel plain = fit_classifier(config, x, step_targets(), std::nullopt);
    // A chain over the rows: the only edge between the two leaves joins rows 9 and 10.
    GraphLeafSmoothing smoothing;
    // The graph is in CSR form: node i's neighbours sit at indices[indptr[i]..indptr[i+1]]. End
    // nodes get one unit edge and interior nodes get two, giving 38 entries and 21 indptr values.
    smoothing.graph.node_count = 20;
    smoothing.graph.indptr.push_back(0);
    for (std::uint64_t i = 0; i < 20; ++i) {
        if (i > 0) {
            smoothing.graph.indices.push_back(i - 1);
            smoothing.graph.weights.push_back(1.0);
        }
        if (i < 19) {
            smoothing.graph.indices.push_back(i + 1);
            smoothing.graph.weights.push_back(1.0);
        }
        smoothing.graph.indptr.push_back(smoothing.graph.indices.size());
    }
    smoothing.lambda = 1.0;
    smoothing.iterations = 5;
    config.graph_leaf_smoothing = smoothing;
    const ClassifierModel smoothed = fit_classifier(config, x, step_targets(), std::nullopt);
    const V before = predict_dataset(plain.trees[0][0], x);
    const V after = predict_dataset(smoothed.trees[0][0], x);
    // The plain stump's left leaf is -2. Smoothing pulls the two leaves toward each other: the
    // left one rises but stays negative, and the right one falls.
    EXPECT_DOUBLE_EQ(before[0], -2.0);
    EXPECT_LT(after[0], 0.0);
    EXPECT_GT(after[0], before[0]);
    EXPECT_LT(after[19], before[19]);
}

TEST(RankerFitModel, HistoryHoldsThreeMetricsPerRoundAndTheModelRoundTrips) {
    RankerConfig c;
    c.n_estimators = 2;
    c.learning_rate = 0.5;
    c.max_depth = 1;
    c.min_samples_leaf = 1;
    c.linear_lambda_l2 = 1.0;
    c.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
    c.objective = RankingObjective::LambdaRank;
    const auto config = select_ranker_fit_backend(c, "cpu");
    const FeatureMatrix x = rows_of(8);
    // Labels rise across the first group and fall across the second, so feature order agrees with
    // relevance in one group and is reversed in the other.
    const V y = {0, 1, 2, 3, 3, 2, 1, 0};
    const G groups = {4, 4};
    const RankerModel m = fit_ranker(config, x, y, groups, std::nullopt);
    EXPECT_EQ(m.init_score, 0.0);
    ASSERT_EQ(m.trees.size(), 2u);
    // Each round records ndcg, map and mrr in that order, so entry i names metric i % 3 and
    // belongs to round i / 3 + 1.
    ASSERT_EQ(m.training_history.size(), 6u);
    const std::vector<std::string> names = {"train/ndcg", "train/map", "train/mrr"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m.training_history[i].name, names[i % 3]);
        EXPECT_EQ(m.training_history[i].iteration, i / 3 + 1);
    }
    EXPECT_EQ(m.training_config, config);
    // Scoring the training rows with the final model must reproduce the round-two ndcg (entry 3)
    // and mrr (entry 5).
    const RankingMetrics last = predict_with_groups(m, x, y, groups);
    EXPECT_DOUBLE_EQ(last.ndcg, m.training_history[3].value);
    EXPECT_DOUBLE_EQ(last.mrr, m.training_history[5].value);

    const std::string path = temp_path("fitted_ranker.json");
    save_ranker_artifact(m, path);
    const RankerModel loaded = load_ranker_artifact(path);
    std::filesystem::remove(path);
    EXPECT_EQ(loaded, m);
    EXPECT_EQ(loaded.predict(x), m.predict(x));
}

} // namespace
} // namespace zandrel::core
