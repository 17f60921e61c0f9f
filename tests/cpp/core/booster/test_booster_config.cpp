/*
 * Tests how the booster settings and metadata records are written to and read from JSON text.
 * Writing goes through `serialize_value` or `serialize`, and the result is compared with exact
 * compact text, so key order, number spelling and null handling are all pinned down. Reading goes
 * through `deserialize` or `json::read_text`, in both the object form and the positional array
 * form. Those tests check defaults for optional members, that unknown members are skipped, and
 * that `error_text` captures the exact reader message. Round trips check that text written in
 * either layout reads back equal to the record that wrote it.
 */
#include "core/booster/config/config.h"
#include "core/booster/config/metadata.h"
#include "test_booster_support.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zandrel::core {
namespace {

using namespace testing;

// Compact layout puts no spaces between tokens, so the expectations below can be literal strings
// compared byte for byte.
std::string compact(const json::Value& v) {
    return json::to_text(v, json::Layout::Compact);
}

// The regressor settings written by hand, required members only.
const std::string kRequired =
    R"("n_estimators":3,"learning_rate":0.5,"max_depth":2,"min_samples_leaf":1,)"
    R"("min_gain":0.0,"splitters":["Axis"],"leaf_predictor":"Constant",)"
    R"("linear_leaf_features":[],"linear_lambda_l2":1.0,"fuzzy":false,"fuzzy_bandwidth":0.0)";

// The keys come out in alphabetical order here, while `TrainingConfigMetadata` further down writes
// them in declaration order. Graph settings that are unset are written as null rather than left
// out, and empty constraint lists are written as `[]`.
TEST(BoosterConfig, DefaultSettingsSerialiseWithSortedKeysAutoSplitterL2LossAndNullGraphs) {
    EXPECT_EQ(compact(BoosterConfig::default_config().serialize_value()),
              R"({"constant_lambda_l2":0.0,"fuzzy":false,"fuzzy_bandwidth":0.0,"fuzzy_kernel":"Linear",)"
              R"("graph_leaf_smoothing":null,"graph_split_regularization":null,"interaction_constraints":[],)"
              R"("leaf_predictor":"Constant","learning_rate":0.05,"linear_lambda_l2":1.0,)"
              R"("linear_leaf_features":[],"loss":"L2","max_depth":4,"min_gain":1e-8,"min_samples_leaf":20,)"
              R"("monotonic_constraints":[],"n_estimators":100,"splitters":["Auto"]})");
}

// Splitters and losses that carry a payload become one-member objects keyed by the variant name,
// while unit variants such as `Auto` or `L2` are written as bare strings.
TEST(BoosterConfig, PayloadSettingsSerialiseAsOneMemberObjectsAndNonFiniteRatesAsNull) {
    BoosterConfig c;
    // NaN is written as null. The infinity at the end of the test checks that the other non-finite
    // case does the same.
    c.learning_rate = std::numeric_limits<double>::quiet_NaN();
    c.splitters = {SplitterKind::axis_histogram(64), SplitterKind::periodic(24.0)};
    c.loss = QuantileLossConfig{0.9};
    c.monotonic_constraints = {1, -1};
    c.interaction_constraints = {{0, 1}, {2}};
    const json::Value v = c.serialize_value();
    EXPECT_TRUE(v.find("learning_rate")->is_null());
    EXPECT_EQ(compact(*v.find("splitters")),
              R"([{"AxisHistogram":{"bins":64}},{"Periodic":{"period":24.0}}])");
    EXPECT_EQ(compact(*v.find("loss")), R"({"Quantile":{"alpha":0.9}})");
    EXPECT_EQ(compact(*v.find("monotonic_constraints")), "[1,-1]");
    EXPECT_EQ(compact(*v.find("interaction_constraints")), "[[0,1],[2]]");
    c.learning_rate = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(c.serialize_value().find("learning_rate")->is_null());
}

// An unset description is left out entirely. Once it is set, it follows the two library members in
// insertion order rather than being sorted in among them.
TEST(ModelMetadata, DefaultStampHasExactlyNameAndVersion) {
    EXPECT_EQ(compact(ModelMetadata::default_metadata().serialize_value()),
              R"({"library_name":"zandrel-core","library_version":"0.3.11"})");
    ModelMetadata m = ModelMetadata::default_metadata();
    m.description = "note";
    EXPECT_EQ(m.serialize(json::Layout::Compact),
              R"({"library_name":"zandrel-core","library_version":"0.3.11","description":"note"})");
}

// With defaults there are fourteen members. `backend` and the constraints appear only when set,
// and graph settings are never written by this record.
TEST(TrainingConfigMetadata, WritesFourteenMembersWithoutBackendConstraintsOrGraphs) {
    TrainingConfigMetadata t;
    EXPECT_EQ(
        t.serialize(json::Layout::Compact),
        R"({"n_estimators":100,"learning_rate":0.05,"max_depth":4,"min_samples_leaf":20,"min_gain":1e-8,)"
        R"("splitters":["Auto"],"leaf_predictor":"Constant","linear_leaf_features":[],)"
        R"("linear_lambda_l2":1.0,"constant_lambda_l2":0.0,"fuzzy":false,"fuzzy_bandwidth":0.0,)"
        R"("fuzzy_kernel":"Linear","loss":"L2"})");
    t.backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu", "metal"}};
    t.config.monotonic_constraints = {0, 1};
    const std::string text = t.serialize(json::Layout::Compact);
    // Passing 0 as the start position makes `rfind` test only the very start of the text. It
    // returns 0 only if `backend` leads the object.
    EXPECT_EQ(text.rfind(R"({"backend":{"requested":"cpu","selected":"cpu","available":["cpu","metal"]},)"
                         R"("n_estimators":100,)",
                         0),
              0u);
    // Non-empty monotonic constraints go last, after `loss`.
    EXPECT_NE(text.find(R"("loss":"L2","monotonic_constraints":[0,1]})"), std::string::npos);
    EXPECT_EQ(TrainingConfigMetadata::deserialize(text), t);
    EXPECT_EQ(TrainingConfigMetadata::deserialize(t.serialize(json::Layout::Pretty)), t);
}

// `kRequired` omits `constant_lambda_l2`, `fuzzy_kernel`, `loss` and the constraint and graph
// members, so each of these must take its record default.
TEST(TrainingConfigMetadata, RequiredMembersAloneReadWithTheRecordDefaults) {
    const TrainingConfigMetadata t = TrainingConfigMetadata::deserialize("{" + kRequired + "}");
    EXPECT_FALSE(t.backend.has_value());
    EXPECT_EQ(t.config.constant_lambda_l2, 0.0);
    EXPECT_EQ(t.config.fuzzy_kernel, FuzzyKernel::Linear);
    EXPECT_EQ(loss_kind(t.config.loss), LossKind::L2);
    EXPECT_TRUE(t.config.monotonic_constraints.empty());
    EXPECT_TRUE(t.config.interaction_constraints.empty());
    EXPECT_FALSE(t.config.graph_split_regularization.has_value());
    EXPECT_FALSE(t.config.graph_leaf_smoothing.has_value());
    EXPECT_EQ(t.config.n_estimators, 3u);
    EXPECT_EQ(t.config.learning_rate, 0.5);
    EXPECT_EQ(t.config.splitters, std::vector<SplitterKind>{SplitterKind::of(SplitterKind::Tag::Axis)});
    // Members another model kind carries are skipped.
    EXPECT_EQ(TrainingConfigMetadata::deserialize(R"({"objective":"BinaryLogLoss","class_count":2,)" +
                                                  kRequired + "}"),
              t);
    // An explicit null for an optional member reads the same as leaving the member out.
    EXPECT_EQ(TrainingConfigMetadata::deserialize(R"({"backend":null,"graph_split_regularization":null,)"
                                                  R"("graph_leaf_smoothing":null,)" +
                                                  kRequired + "}"),
              t);
}

TEST(TrainingConfigMetadata, ArrayFormReportsTheFirstMissingPositionThatIsNotDefaulted) {
    // These are the thirteen leading positions: backend (null), then the eleven members of
    // `kRequired` in order, with `constant_lambda_l2` (0.0) placed between `linear_lambda_l2` and
    // `fuzzy`.
    const std::string values = R"(null,3,0.5,2,1,0.0,["Axis"],"Constant",[],1.0,0.0,false,0.0)";
    EXPECT_EQ(TrainingConfigMetadata::deserialize("[" + values + "]"),
              TrainingConfigMetadata::deserialize("{" + kRequired + "}"));
    struct Case {
        std::string text;
        std::string message;
    };
    // The full array has 19 positions, which are the thirteen above plus `fuzzy_kernel`, `loss`,
    // the two constraint lists and the two graph settings.
    const std::string length = ", expected struct TrainingConfigMetadata with 19 elements";
    // Each length error names the first missing position that has no default. For `[]`, position 0
    // (backend) is defaulted, so the error reports 1. For ten values, position 10
    // (`constant_lambda_l2`) is defaulted, so it reports 11, the slot of `fuzzy`. For twelve
    // values, it reports 12, `fuzzy_bandwidth`. A twentieth value fails as trailing characters
    // instead.
    const Case cases[] = {
        {"[]", "invalid length 1" + length},
        {R"([null,3,0.5,2,1,0.0,["Axis"],"Constant",[],1.0])", "invalid length 11" + length},
        {R"([null,3,0.5,2,1,0.0,["Axis"],"Constant",[],1.0,0.0,false])", "invalid length 12" + length},
        {"[" + values + R"(,"Linear","L2",[],[],null,null,7])", "trailing characters"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { TrainingConfigMetadata::deserialize(c.text); }), c.message) << c.text;
}

TEST(TrainingConfigMetadata, ObjectFormRefusesWithTheReaderMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // `with` appends one member after the complete required set, so each case below fails only on
    // that member.
    auto with = [](const std::string& extra) { return "{" + kRequired + "," + extra + "}"; };
    // In the second case, the empty `splitters` array is accepted and the first required member
    // still missing is reported. A `Quantile` loss needs its payload object, so the bare string is
    // refused. Duplicates are refused even for members that have defaults.
    const Case cases[] = {
        {"{}", "missing field `n_estimators`"},
        {R"({"n_estimators":3,"learning_rate":0.5,"max_depth":2,"min_samples_leaf":1,"min_gain":0.0,)"
         R"("splitters":[],"leaf_predictor":"Constant","linear_leaf_features":[],"linear_lambda_l2":1.0,)"
         R"("fuzzy":false})",
         "missing field `fuzzy_bandwidth`"},
        {with(R"("loss":null)"), "expected value"},
        {with(R"("loss":"Quantile")"), "invalid type: unit variant, expected newtype variant"},
        {with(R"("monotonic_constraints":null)"), "invalid type: null, expected a sequence"},
        {with(R"("monotonic_constraints":[128])"), "invalid value: integer `128`, expected i8"},
        {with(R"("monotonic_constraints":[1.0])"), "invalid type: floating point `1.0`, expected i8"},
        {with(R"("interaction_constraints":[0,1])"), "invalid type: integer `0`, expected a sequence"},
        {with(R"("n_estimators":4)"), "duplicate field `n_estimators`"},
        {with(R"("constant_lambda_l2":1,"constant_lambda_l2":1)"), "duplicate field `constant_lambda_l2`"},
        {R"({"splitters":["auto"]})", "unknown variant `auto`, expected one of `Auto`, `Axis`, "
                                      "`AxisHistogram`, `Diagonal2D`, `Gaussian2D`, "
                                      "`Periodic`, `SparseSet`"},
        {R"({"leaf_predictor":"linear"})", "unknown variant `linear`, expected `Constant` or `Linear`"},
        {R"({"n_estimators":100.0})", "invalid type: floating point `100.0`, expected usize"},
        {R"({"max_depth":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"fuzzy":1})", "invalid type: integer `1`, expected a boolean"},
        {"null", "invalid type: null, expected struct TrainingConfigMetadata"},
    };
    // Each case must produce exactly its message; the failing text is streamed with a failure so
    // the case can be found.
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { TrainingConfigMetadata::deserialize(c.text); }), c.message) << c.text;
    // The monotonic range is a fit's concern, not the reader's.
    EXPECT_EQ(TrainingConfigMetadata::deserialize(with(R"("monotonic_constraints":[1,-1,0,2])"))
                  .config.monotonic_constraints,
              (std::vector<std::int8_t>{1, -1, 0, 2}));
    // An empty inner group still counts as one interaction constraint.
    EXPECT_EQ(TrainingConfigMetadata::deserialize(with(R"("interaction_constraints":[[]])"))
                  .config.interaction_constraints.size(),
              1u);
}

// In the array form, positions map to iteration, name and value in that order. The history writer
// emits each metric in the object form.
TEST(TrainingMetric, ReadsBothFormsAndReportsMissingMembersInOrder) {
    EXPECT_EQ(json::read_text<TrainingMetric>(R"([3,"train/rmse",0.41])"),
              (TrainingMetric{3, "train/rmse", 0.41}));
    EXPECT_EQ(error_text([] { json::read_text<TrainingMetric>(R"({"name":"x","value":1})"); }),
              "missing field `iteration`");
    EXPECT_EQ(error_text([] { json::read_text<TrainingMetric>(R"([1,"x"])"); }),
              "invalid length 2, expected struct TrainingMetric with 3 elements");
    EXPECT_EQ(
        error_text([] { json::read_text<TrainingMetric>(R"({"iteration":2.0,"name":"x","value":1})"); }),
        "invalid type: floating point `2.0`, expected usize");
    EXPECT_EQ(
        training_history_to_json({{1, "train/rmse", 0.5}, {2, "train/rmse", 0.25}}, json::Layout::Compact),
        R"([{"iteration":1,"name":"train/rmse","value":0.5},{"iteration":2,"name":"train/rmse","value":0.25}])");
}

TEST(ModelMetadata, ReadsWithoutDescriptionAndRefusesShortArraysAndRepeats) {
    // An absent description and a null description both read as `std::nullopt`. Because the third
    // position is defaulted, a two-element array is enough, while a one-element array reports
    // length 1 against the full count of three.
    const ModelMetadata plain{"a", "b", std::nullopt};
    EXPECT_EQ(json::read_text<ModelMetadata>(R"({"library_name":"a","library_version":"b"})"), plain);
    EXPECT_EQ(
        json::read_text<ModelMetadata>(R"({"library_name":"a","library_version":"b","description":null})"),
        plain);
    EXPECT_EQ(json::read_text<ModelMetadata>(R"(["a","b"])"), plain);
    EXPECT_EQ(error_text([] { json::read_text<ModelMetadata>(R"(["a"])"); }),
              "invalid length 1, expected struct ModelMetadata with 3 elements");
    EXPECT_EQ(error_text([] {
                  json::read_text<ModelMetadata>(
                      R"({"library_name":"a","library_version":"b","description":null,"description":"x"})");
              }),
              "duplicate field `description`");
    EXPECT_EQ(error_text([] { json::read_text<ModelMetadata>(R"({"library_version":"b"})"); }),
              "missing field `library_name`");
}

} // namespace
} // namespace zandrel::core
