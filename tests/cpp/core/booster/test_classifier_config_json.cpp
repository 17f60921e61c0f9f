/*
 * Checks the JSON form of the classifier and ranker training-configuration records: compact output
 * must match an exact string member by member, compact and pretty text must read back equal,
 * missing defaulted members take their defaults, and malformed input must fail with fixed
 * messages. Both records accept a JSON object or a positional array; a classifier array takes
 * eighteen values, or seventeen without graph leaf smoothing, and a ranker sixteen or fifteen.
 * shared_members holds the text both records write between backend and objective, and
 * full_classifier supplies a value with every member set.
 */
#include "core/booster/config/classifier_config.h"
#include "core/booster/config/ranker_config.h"

#include "json/error.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::core {
namespace {

// Only json::ReadError is caught and its reason returned; a successful read gives "<no error>".
template <class T> std::string read_error(std::string_view text) {
    try {
        T::deserialize(text);
    } catch (const json::ReadError& e) {
        return e.reason();
    }
    return "<no error>";
}

// The thirteen settings shared by both records, after `backend`.
const std::string shared_members =
    R"("n_estimators":3,"learning_rate":0.1,"max_depth":4,"min_samples_leaf":2,"min_gain":1e-8,)"
    R"("splitters":["Auto",{"AxisHistogram":{"bins":16}}],"leaf_predictor":"Linear","linear_leaf_features":[0,2],)"
    R"("linear_lambda_l2":1.0,"constant_lambda_l2":0.5,"fuzzy":true,"fuzzy_bandwidth":0.25,"fuzzy_kernel":"Gaussian")";

// Every member is set, so each one appears in the written text.
ClassifierTrainingConfigMetadata full_classifier() {
    ClassifierTrainingConfigMetadata c;
    // Requested "cpu", selected "cpu", available "cpu" and "metal", written in that order under
    // backend.
    c.backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu", "metal"}};
    c.n_estimators = 3;
    c.learning_rate = 0.1;
    c.max_depth = 4;
    c.min_samples_leaf = 2;
    c.min_gain = 1e-8;
    c.splitters = {SplitterKind::of(SplitterKind::Tag::Auto), SplitterKind::axis_histogram(16)};
    c.leaf_predictor = LeafPredictorKind::Linear;
    c.linear_leaf_features = {0, 2};
    c.linear_lambda_l2 = 1.0;
    c.constant_lambda_l2 = 0.5;
    c.fuzzy = true;
    c.fuzzy_bandwidth = 0.25;
    c.fuzzy_kernel = FuzzyKernel::Gaussian;
    c.objective = ClassificationObjective::MulticlassLogLoss;
    c.class_count = 3;
    c.class_weights = {1.0, 2.0, 0.5};
    // Two nodes with indptr {0, 1, 2} and indices {1, 0}, so each node links to the other with
    // weight 1.0; then lambda 0.5 and three iterations.
    c.graph_leaf_smoothing = GraphLeafSmoothing{CsrGraph{2, {0, 1, 2}, {1, 0}, {1.0, 1.0}}, 0.5, 3};
    return c;
}

TEST(ClassifierTrainingConfigJson, WritesEveryMemberInOrderAndReadsItBack) {
    const auto c = full_classifier();
    const std::string text = c.serialize(json::Layout::Compact);
    // Backend comes first, then the shared members, then the classifier's own objective,
    // class_count, class_weights and graph_leaf_smoothing.
    EXPECT_EQ(text, R"({"backend":{"requested":"cpu","selected":"cpu","available":["cpu","metal"]},)" +
                        shared_members +
                        R"(,"objective":"MulticlassLogLoss","class_count":3,"class_weights":[1.0,2.0,0.5],)"
                        R"("graph_leaf_smoothing":{"graph":{"node_count":2,"indptr":[0,1,2],"indices":[1,0],)"
                        R"("weights":[1.0,1.0]},"lambda":0.5,"iterations":3}})");
    EXPECT_EQ(ClassifierTrainingConfigMetadata::deserialize(text), c);
    // The pretty layout must read back to the same value as the compact one.
    EXPECT_EQ(ClassifierTrainingConfigMetadata::deserialize(c.serialize(json::Layout::Pretty)), c);

    // Absent options are left out, not written as null.
    ClassifierTrainingConfigMetadata bare = c;
    bare.backend.reset();
    bare.graph_leaf_smoothing.reset();
    // An empty class_weights is left out as well, as the expected text shows.
    bare.class_weights.clear();
    const std::string bare_text = bare.serialize(json::Layout::Compact);
    EXPECT_EQ(bare_text, "{" + shared_members + R"(,"objective":"MulticlassLogLoss","class_count":3})");
    EXPECT_EQ(ClassifierTrainingConfigMetadata::deserialize(bare_text), bare);
}

TEST(ClassifierTrainingConfigJson, MissingDefaultedMembersTakeTheirDefaults) {
    // The members come in an order different from the written one, and the unknown loss and
    // monotonic_constraints members are read without error.
    const std::string text =
        R"({"n_estimators":1,"learning_rate":0.5,"max_depth":2,"min_samples_leaf":1,"min_gain":0,"splitters":[],)"
        R"("leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1,"fuzzy":false,)"
        R"("fuzzy_bandwidth":0,"objective":"BinaryLogLoss","class_count":2,"loss":"L1","monotonic_constraints":[1],)"
        R"("backend":null,"graph_leaf_smoothing":null})";
    const auto c = ClassifierTrainingConfigMetadata::deserialize(text);
    // An explicit null for an optional member reads as absent.
    EXPECT_FALSE(c.backend.has_value());
    EXPECT_FALSE(c.graph_leaf_smoothing.has_value());
    // constant_lambda_l2, fuzzy_kernel and class_weights are missing from the text, so these are
    // their defaults.
    EXPECT_EQ(c.constant_lambda_l2, 0.0);
    EXPECT_EQ(c.fuzzy_kernel, FuzzyKernel::Linear);
    EXPECT_TRUE(c.class_weights.empty());
    EXPECT_TRUE(c.splitters.empty());
    EXPECT_EQ(c.objective, ClassificationObjective::BinaryLogLoss);
    EXPECT_EQ(c.class_count, 2u);
}

TEST(ClassifierTrainingConfigJson, RefusesWrongShapesWithTheirMessages) {
    using C = ClassifierTrainingConfigMetadata;
    const std::string full = full_classifier().serialize(json::Layout::Compact);
    // Cuts from the quoted key through the next comma, so it suits only members whose value holds
    // no comma and is followed by another member, as class_count is here.
    auto without = [&](const std::string& key) {
        std::string t = full;
        const auto at = t.find("\"" + key + "\":");
        const auto end = t.find(',', at);
        t.erase(at, end - at + 1);
        return t;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = full;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // "{}" reports n_estimators because backend, the one member before it, is optional;
    // class_weights refuses null even though the optional members accept it.
    const std::vector<Case> cases = {
        {"{}", "missing field `n_estimators`"},
        {without("class_count"), "missing field `class_count`"},
        {"[]", "invalid length 1, expected struct ClassifierTrainingConfigMetadata with 18 elements"},
        {R"([null,1,0.1,2,1,0,[],"Constant",[],1])",
         "invalid length 11, expected struct ClassifierTrainingConfigMetadata with 18 elements"},
        {R"([null,1,0.1,2,1,0,[],"Constant",[],1,0,false,0])",
         "invalid length 14, expected struct ClassifierTrainingConfigMetadata with 18 elements"},
        {"3", "invalid type: integer `3`, expected struct ClassifierTrainingConfigMetadata"},
        {replaced("\"MulticlassLogLoss\"", "\"LambdaRank\""),
         "unknown variant `LambdaRank`, expected `BinaryLogLoss` or `MulticlassLogLoss`"},
        {replaced("\"n_estimators\":3", "\"n_estimators\":100.0"),
         "invalid type: floating point `100.0`, expected usize"},
        {replaced("\"max_depth\":4", "\"max_depth\":-1"), "invalid value: integer `-1`, expected usize"},
        {replaced("\"fuzzy\":true", "\"fuzzy\":0"), "invalid type: integer `0`, expected a boolean"},
        {replaced("\"class_weights\":[1.0,2.0,0.5]", "\"class_weights\":null"),
         "invalid type: null, expected a sequence"},
        {replaced("\"class_count\":3", "\"class_count\":3,\"class_count\":3"),
         "duplicate field `class_count`"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_error<C>(c.text), c.message) << c.text;
    // Seventeen values: no graph leaf smoothing; nineteen are too many.
    const auto short_form = C::deserialize(
        R"([null,1,0.1,2,1,0,["Axis"],"Constant",[],1,0,false,0,"Linear","BinaryLogLoss",2,[]])");
    EXPECT_FALSE(short_form.graph_leaf_smoothing.has_value());
    EXPECT_EQ(short_form.splitters.size(), 1u);
    // A nineteenth value is reported as trailing characters rather than as a length error.
    EXPECT_EQ(read_error<C>(
                  R"([null,1,0.1,2,1,0,[],"Constant",[],1,0,false,0,"Linear","BinaryLogLoss",2,[],null,1])"),
              "trailing characters");
}

TEST(RankerTrainingConfigJson, RoundTripsAndRefusesClassifierNames) {
    using R = RankerTrainingConfigMetadata;
    // The classifier's backend and splitters are reused so the shared text matches.
    const auto c = full_classifier();
    R r;
    r.backend = c.backend;
    r.n_estimators = 3;
    r.learning_rate = 0.1;
    r.max_depth = 4;
    r.min_samples_leaf = 2;
    r.min_gain = 1e-8;
    r.splitters = c.splitters;
    r.leaf_predictor = LeafPredictorKind::Linear;
    r.linear_leaf_features = {0, 2};
    r.linear_lambda_l2 = 1.0;
    r.constant_lambda_l2 = 0.5;
    r.fuzzy = true;
    r.fuzzy_bandwidth = 0.25;
    r.fuzzy_kernel = FuzzyKernel::Gaussian;
    r.objective = RankingObjective::LambdaRank;
    // The ranker writes no class members; its objective follows the shared members directly.
    const std::string text = r.serialize(json::Layout::Compact);
    EXPECT_EQ(text, R"({"backend":{"requested":"cpu","selected":"cpu","available":["cpu","metal"]},)" +
                        shared_members + R"(,"objective":"LambdaRank"})");
    EXPECT_EQ(R::deserialize(text), r);
    EXPECT_EQ(R::deserialize(r.serialize(json::Layout::Pretty)), r);
    // Fifteen values: no graph leaf smoothing.
    EXPECT_EQ(R::deserialize(R"([null,1,0.1,2,1,0,[],"Constant",[],1,0,false,0,"Linear","PairwiseLogit"])")
                  .objective,
              RankingObjective::PairwiseLogit);

    EXPECT_EQ(read_error<R>("[]"),
              "invalid length 1, expected struct RankerTrainingConfigMetadata with 16 elements");
    EXPECT_EQ(read_error<R>("{}"), "missing field `n_estimators`");
    std::string wrong = text;
    // Twelve is the length of "LambdaRank" with its quotes, so the whole quoted name is swapped.
    wrong.replace(wrong.find("\"LambdaRank\""), 12, "\"BinaryLogLoss\"");
    EXPECT_EQ(read_error<R>(wrong),
              "unknown variant `BinaryLogLoss`, expected `PairwiseLogit` or `LambdaRank`");
    // A string where a record is expected.
    EXPECT_EQ(read_error<R>("\"x\""),
              "invalid type: string \"x\", expected struct RankerTrainingConfigMetadata");
}

} // namespace
} // namespace zandrel::core
