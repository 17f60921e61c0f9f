/*
 * Checks the JSON form of classifier and ranker models. Hand-built models are serialized in
 * compact and pretty layouts, saved to files and loaded back. Reloaded models must predict exactly
 * as the originals did. The reader's handling of absent, null and unknown members is checked,
 * along with the exact error text for malformed documents. The file loaders add further checks on
 * top of parsing: artifact version, round sizes against the margins, feature indices, and IO
 * failures. Each is reported with a category prefix on the error text.
 */
#include "core/booster/model/classifier_model.h"
#include "core/booster/model/ranker_model.h"

#include "../data_test_support.h"
#include "../tree_support.h"
#include "core/data/matrix.h"
#include "json/error.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zandrel::core {
namespace {

using V = std::vector<double>;
using testing::axis;
using testing::branch;
using testing::core_error_text;
using testing::leaf;

// Returns the ReadError reason, or "<no error>" when parsing succeeds, so a case that wrongly
// parses fails the comparison instead of passing silently. Other exception types propagate to the
// test.
template <class T> std::string read_error(const std::string& text) {
    try {
        T::deserialize(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

std::string temp_path(const std::string& name) {
    return (std::filesystem::path(::testing::TempDir()) / name).string();
}

// Binary mode writes the text byte for byte and trunc replaces whatever an earlier step saved at
// the same path.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A three-class model with two rounds of three trees, one tree per init margin. The first tree's
// left leaf is -1 - r, so the two rounds differ.
ClassifierModel fitted_like_classifier() {
    ClassifierModel m;
    m.metadata = ModelMetadata::default_metadata();
    m.objective = ClassificationObjective::MulticlassLogLoss;
    m.init_margins = {0.1, -0.2, 0.3};
    m.learning_rate = 0.5;
    m.feature_count = 2;
    m.feature_schema = FeatureSchema::numeric(2);
    m.class_values = {0, 1, 2};
    m.training_config = ClassifierTrainingConfigMetadata{};
    m.training_config->backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    m.training_config->n_estimators = 2;
    m.training_config->objective = ClassificationObjective::MulticlassLogLoss;
    m.training_config->class_count = 3;
    m.training_history = {{1, "train/logloss", 0.9}, {2, "train/logloss", 0.7}};
    // Each round holds exactly as many trees as there are init margins, which the loader requires.
    for (int r = 0; r < 2; ++r)
        m.trees.push_back({Tree{branch(axis(0, 0.5), leaf(-1.0 - r), leaf(1.0))}, Tree{leaf(0.25)},
                           Tree{branch(axis(1, -0.5), leaf(0.5), leaf(-0.75))}});
    return m;
}

// One tree splitting feature 1 at 0 with leaves -2 and 3, scaled at prediction by learning rate
// 0.1.
RankerModel fitted_like_ranker() {
    RankerModel m;
    m.metadata = ModelMetadata::default_metadata();
    m.objective = RankingObjective::LambdaRank;
    m.init_score = 0.0;
    m.learning_rate = 0.1;
    m.feature_count = 2;
    m.feature_schema = FeatureSchema::numeric(2);
    m.training_config = RankerTrainingConfigMetadata{};
    m.training_config->objective = RankingObjective::LambdaRank;
    m.training_history = {{1, "train/ndcg", 0.8}, {1, "train/map", 0.6}, {1, "train/mrr", 1.0}};
    m.trees = {Tree{branch(axis(1, 0.0), leaf(-2.0), leaf(3.0))}};
    return m;
}

const FeatureMatrix& sample_rows() {
    // Four rows of two columns, read row by row: (0,-1), (1,0), (0.2,3), (2,-2).
    static const FeatureMatrix x = FeatureMatrix::from_flat(4, 2, {0, -1, 1, 0, 0.2, 3, 2, -2});
    return x;
}

TEST(ClassifierModelJson, RoundTripsThroughTextAndFilesAndPredictsTheSame) {
    const ClassifierModel m = fitted_like_classifier();
    EXPECT_EQ(ClassifierModel::deserialize(m.serialize(json::Layout::Compact)), m);
    // Both layouts must parse back to an equal model, so whitespace never affects reading.
    EXPECT_EQ(ClassifierModel::deserialize(m.serialize(json::Layout::Pretty)), m);
    const std::string path = temp_path("classifier_round_trip.json");
    save_classifier_artifact(m, path);
    const ClassifierModel loaded = load_classifier_artifact(path);
    EXPECT_EQ(loaded, m);
    // Predictions are compared with exact equality, so every serialized double must read back to
    // the same value.
    EXPECT_EQ(loaded.predict_proba(sample_rows()), m.predict_proba(sample_rows()));
    EXPECT_EQ(loaded.predict(sample_rows()), m.predict(sample_rows()));
    EXPECT_EQ(loaded.decision_function(sample_rows()), m.decision_function(sample_rows()));
    std::filesystem::remove(path);

    // Members of the document in declaration order; absent options and an empty history are left out.
    ClassifierModel bare = m;
    bare.metadata.reset();
    bare.feature_schema.reset();
    bare.training_config.reset();
    bare.training_history.clear();
    bare.trees.clear();
    // artifact_version appears as 1 without being set, and integral class values are written with
    // a decimal point.
    EXPECT_EQ(bare.serialize(json::Layout::Compact),
              R"({"artifact_version":1,"objective":"MulticlassLogLoss","init_margins":[0.1,-0.2,0.3],)"
              R"("learning_rate":0.5,"feature_count":2,"class_values":[0.0,1.0,2.0],"trees":[]})");
}

TEST(ClassifierModelJson, ReadsOptionalMembersAsAbsentAndSkipsStrangers) {
    // This base leaves out artifact_version and trees so each case below can supply its own.
    const std::string base = R"("objective":"BinaryLogLoss","init_margins":[0.0],"learning_rate":0.1,)"
                             R"("feature_count":1,"class_values":[0,1])";
    // "trees":[[]] reads as one round holding no trees.
    const auto plain = ClassifierModel::deserialize(R"({"artifact_version":1,)" + base + R"(,"trees":[[]]})");
    EXPECT_FALSE(plain.metadata || plain.feature_schema || plain.training_config);
    EXPECT_TRUE(plain.training_history.empty());
    ASSERT_EQ(plain.trees.size(), 1u);
    EXPECT_TRUE(plain.trees[0].empty());
    // Null reads the same as an absent member, and unknown members such as init_prediction, even
    // with nested values, are skipped.
    const auto nulls = ClassifierModel::deserialize(
        R"({"artifact_version":1,"metadata":null,"feature_schema":null,"training_config":null,)" + base +
        R"(,"init_prediction":0.5,"comment":{"a":[1,2]},"trees":[]})");
    EXPECT_FALSE(nulls.metadata || nulls.feature_schema || nulls.training_config);
    EXPECT_TRUE(nulls.trees.empty());
    // Three margins under the binary objective read unchanged: the reader checks types only.
    const auto three = ClassifierModel::deserialize(
        R"({"artifact_version":1,"objective":"BinaryLogLoss","init_margins":[1,2,3],"learning_rate":0.1,)"
        R"("feature_count":1,"class_values":[0,1],"trees":[]})");
    EXPECT_EQ(three.init_margins, (V{1, 2, 3}));
}

TEST(ClassifierModelJson, RefusesWrongShapesWithTheirMessages) {
    using M = ClassifierModel;
    const std::string head = R"({"artifact_version":1,"objective":"BinaryLogLoss","init_margins":[0.0],)"
                             R"("learning_rate":0.1,"feature_count":1,"class_values":[0,1],)";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {head + R"("trees":[{"root":{"Leaf":{"value":1.0,"sample_weight_sum":1.0,"training_loss":0.0}}}]})",
         "invalid type: map, expected a sequence"},
        {R"({"artifact_version":4294967296,"trees":[]})",
         "invalid value: integer `4294967296`, expected u32"},
        {"[1]", "invalid length 2, expected struct ClassifierModel with 11 elements"},
        {"[]", "invalid length 0, expected struct ClassifierModel with 11 elements"},
        {"7", "invalid type: integer `7`, expected struct ClassifierModel"},
        {R"({"artifact_version":1,"objective":"LambdaRank"})",
         "unknown variant `LambdaRank`, expected `BinaryLogLoss` or `MulticlassLogLoss`"},
        {head + R"("training_history":[],"training_history":[],"trees":[]})",
         "duplicate field `training_history`"},
        {R"({"artifact_version":1,"objective":"BinaryLogLoss","init_margins":[0.0],"learning_rate":0.1,)"
         R"("feature_count":1,"trees":[]})",
         "missing field `class_values`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error<M>(c.text), c.message) << c.text;
}

TEST(ClassifierModelFile, LoaderRefusesOtherVersionsAndRoundsThatDisagreeWithTheMargins) {
    const std::string path = temp_path("classifier_checks.json");
    ClassifierModel m = fitted_like_classifier();
    m.artifact_version = 2;
    save_classifier_artifact(m, path);
    // The plain file reader accepts any version; only the loader enforces version 1.
    EXPECT_EQ(read_classifier_artifact_file(path).artifact_version, 2u);
    EXPECT_EQ(core_error_text([&] { load_classifier_artifact(path); }),
              "invalid input: unsupported classifier model artifact version 2");

    // More trees in a round than margins: refused at load, before anything is indexed.
    m = fitted_like_classifier();
    // A fourth tree in round 1 against three margins.
    m.trees[1].push_back(Tree{leaf(1.0)});
    save_classifier_artifact(m, path);
    EXPECT_EQ(core_error_text([&] { load_classifier_artifact(path); }),
              "invalid input: classifier round 1 holds 4 trees, but the model has 3 init_margins");
    m = fitted_like_classifier();
    // With one margin, round 0 already fails, so the error names round 0 rather than round 1.
    m.init_margins = {0.0};
    m.objective = ClassificationObjective::BinaryLogLoss;
    save_classifier_artifact(m, path);
    EXPECT_EQ(core_error_text([&] { load_classifier_artifact(path); }),
              "invalid input: classifier round 0 holds 3 trees, but the model has 1 init_margins");
    // A tree that reads a column the model does not have.
    m = fitted_like_classifier();
    // Feature 5 is out of range for a two-feature model.
    m.trees[0][2] = Tree{branch(axis(5, 0.0), leaf(1), leaf(2))};
    save_classifier_artifact(m, path);
    EXPECT_EQ(core_error_text([&] { load_classifier_artifact(path); }),
              "invalid input: tree uses feature index 5, but the data have 2 features");

    write_text(path, "{\"artifact_version\": 1,\n  \"trees\": 3}");
    const std::string serialization = core_error_text([&] { load_classifier_artifact(path); });
    // rfind(..., 0) == 0 only tests that the message starts with this text, leaving any trailing
    // position detail unchecked.
    EXPECT_EQ(serialization.rfind(
                  "serialization error: invalid type: integer `3`, expected a sequence at line 2", 0),
              0u)
        << serialization;
    std::filesystem::remove(path);
    // Once the file is removed, loading fails as an IO error rather than a parse error.
    EXPECT_EQ(core_error_text([&] { load_classifier_artifact(path); }).rfind("model IO error: ", 0), 0u);
}

TEST(RankerModelJson, RoundTripsAndPredictsTheSame) {
    const RankerModel m = fitted_like_ranker();
    const std::string text = m.serialize(json::Layout::Compact);
    EXPECT_EQ(RankerModel::deserialize(text), m);
    // Members that belong only to the classifier are not written for a ranker.
    EXPECT_EQ(text.find("prediction_transform"), std::string::npos);
    EXPECT_EQ(text.find("init_margins"), std::string::npos);
    EXPECT_EQ(text.find("class_values"), std::string::npos);
    const std::string path = temp_path("ranker_round_trip.json");
    save_ranker_artifact(m, path);
    const RankerModel loaded = load_ranker_artifact(path);
    EXPECT_EQ(loaded, m);
    EXPECT_EQ(loaded.predict(sample_rows()), m.predict(sample_rows()));
    // x1 <= 0 goes left: score = 0.1 x leaf.
    EXPECT_EQ(m.predict(sample_rows()), (V{0.1 * -2.0, 0.1 * -2.0, 0.1 * 3.0, 0.1 * -2.0}));

    RankerModel old = m;
    // The ranker loader also refuses version 2 after a successful parse.
    old.artifact_version = 2;
    save_ranker_artifact(old, path);
    EXPECT_EQ(core_error_text([&] { load_ranker_artifact(path); }),
              "invalid input: unsupported ranker model artifact version 2");
    std::filesystem::remove(path);

    // Classifier objective names are refused for a ranker.
    EXPECT_EQ(read_error<RankerModel>(R"({"artifact_version":1,"objective":"BinaryLogLoss"})"),
              "unknown variant `BinaryLogLoss`, expected `PairwiseLogit` or `LambdaRank`");
    EXPECT_EQ(read_error<RankerModel>("[]"),
              "invalid length 0, expected struct RankerModel with 10 elements");
    EXPECT_EQ(
        read_error<RankerModel>(R"({"artifact_version":1,"objective":"PairwiseLogit","learning_rate":1})"),
        "missing field `init_score`");
    // Classifier-only members and prediction_transform in a ranker document are skipped, not
    // refused.
    const auto extra = RankerModel::deserialize(
        R"({"artifact_version":1,"objective":"PairwiseLogit","init_score":0,"learning_rate":1,"feature_count":0,)"
        R"("init_margins":[1],"class_values":[0],"prediction_transform":"Expm1","trees":[]})");
    EXPECT_TRUE(extra.trees.empty());
}

} // namespace
} // namespace zandrel::core
