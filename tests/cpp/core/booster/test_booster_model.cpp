/*
 * Checks how a gradient-boosted regressor `Model` turns into JSON text and back, and how the file
 * helpers and the weights envelope wrap that text. Most tests build a model, write it with
 * `serialize`, `save_regressor_artifact` or `save_regressor_weights`, read it back and compare it
 * with the original using `==`. `full_model` gives a model with every optional member set, and
 * `kMinimal` gives one with only the required members. The `ModelFiles` fixture gives each file
 * test its own temporary directory. The error tests pin the exact message text and also the order
 * in which checks are made.
 */
#include "core/booster/model/model.h"
#include "core/booster/model/model_file.h"
#include "core/booster/model/weights_envelope.h"
#include "test_booster_support.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace zandrel::core {
namespace {

using namespace testing;

// Smallest accepted document: the required members plus an empty tree list. It has three features
// and an initial prediction of 0.5.
const std::string kMinimal =
    R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,"trees":[]})";

// Gives each test a fresh directory under /tmp and deletes it afterwards, so files from one test
// never reach another.
class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/zandrel_booster_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Runs even when a test fails, so the directory is removed in every case.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the caller reads it.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

// A fitted-looking model with every optional member present.
Model full_model() {
    Model m =
        model_of({tree_of(branch(axis(1, 0.5, true), leaf(-1.25, 3.0, 0.5), leaf(2.0, 1.0, 0.0), 4.5, 4.0)),
                  tree_of(leaf(0.75, 4.0, 1.0))},
                 3, 0.1, 0.3);
    // Filling every optional member makes the round-trip and member-order checks cover the whole
    // document.
    m.metadata = ModelMetadata::default_metadata();
    m.feature_schema = FeatureSchema::numeric(3);
    m.target_name = "quantile_0.500";
    TrainingConfigMetadata config;
    config.backend = accelerator::BackendSelection{"cpu", "cpu", {"cpu"}};
    config.config.splitters = {SplitterKind::of(SplitterKind::Tag::Axis)};
    m.training_config = config;
    m.training_history = {{1, "train/rmse", 0.5}, {2, "train/rmse", 0.25}};
    return m;
}

TEST(RegressorModel, MinimalDocumentReadsWithDefaultsAndPredictsItsInitialValue) {
    const Model m = Model::deserialize(kMinimal);
    // Members that are absent from the text read as empty optionals, not as default values.
    EXPECT_FALSE(m.metadata || m.feature_schema || m.target_name || m.training_config);
    EXPECT_TRUE(m.training_history.empty());
    EXPECT_EQ(m.prediction_transform, PredictionTransform::Identity);
    // Six values make two rows of three features. With no trees, each prediction is just
    // `init_prediction`.
    const std::vector<double> x{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(m.predict_arrays(dense_arrays(2, 3, x)), (std::vector<double>{0.5, 0.5}));
    // Explicit nulls read the same as absent members, and the unknown `comment` member is ignored
    // whatever its content.
    EXPECT_EQ(Model::deserialize(
                  R"({"artifact_version":1,"metadata":null,"init_prediction":0.5,"learning_rate":0.1,)"
                  R"("feature_count":3,"feature_schema":null,"target_name":null,)"
                  R"("training_config":null,"trees":[],"comment":[1,{"x":2}]})"),
              m);
}

TEST(RegressorModel, WritesMembersInDeclaredOrderWithNullTargetAndOmittedAbsentParts) {
    // Even in the minimal case, `target_name` is written as null and `prediction_transform` is
    // written out, while other absent optional members are left out.
    EXPECT_EQ(Model::deserialize(kMinimal).serialize(json::Layout::Compact),
              R"({"artifact_version":1,"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,)"
              R"("target_name":null,"prediction_transform":"Identity","trees":[]})");
    const std::string text = full_model().serialize(json::Layout::Compact);
    const char* order[] = {"\"artifact_version\"",
                           "\"metadata\"",
                           "\"init_prediction\"",
                           "\"learning_rate\"",
                           "\"feature_count\"",
                           "\"feature_schema\"",
                           "\"target_name\"",
                           "\"training_config\"",
                           "\"training_history\"",
                           "\"prediction_transform\"",
                           "\"trees\""};
    // Each search starts where the previous key was found, so the loop fails if any key comes
    // before the one listed ahead of it.
    std::size_t at = 0;
    for (const char* key : order) {
        std::size_t next = text.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
    EXPECT_NE(text.find(R"("init_prediction":0.1,"learning_rate":0.3,"feature_count":3)"), std::string::npos);
    EXPECT_EQ(Model::deserialize(text), full_model());
    // Compact and pretty layouts must both read back to an equal model.
    EXPECT_EQ(Model::deserialize(full_model().serialize(json::Layout::Pretty)), full_model());
}

TEST(RegressorModel, ReaderRefusesMalformedDocumentsWithItsMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A document with one bad member reports that member instead of the missing required fields.
    // For example, `{"artifact_version":1.0}` gives a type error, not a missing `init_prediction`.
    // Arrays are read by position against the model's eleven members.
    const Case cases[] = {
        {"{}", "missing field `artifact_version`"},
        {R"({"artifact_version":1,"learning_rate":0.1,"feature_count":3})",
         "missing field `init_prediction`"},
        {"[1]", "invalid length 2, expected struct Model with 11 elements"},
        {"[]", "invalid length 0, expected struct Model with 11 elements"},
        {R"({"artifact_version":1.0})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"artifact_version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"feature_count":-3})", "invalid value: integer `-3`, expected usize"},
        {R"({"metadata":null,"metadata":null})", "duplicate field `metadata`"},
        {R"({"training_history":null})", "invalid type: null, expected a sequence"},
        {R"({"prediction_transform":null})", "expected value"},
        {R"({"prediction_transform":"expm1"})", "unknown variant `expm1`, expected `Identity` or `Expm1`"},
        {R"({"target_name":5})", "invalid type: integer `5`, expected a string"},
        {R"({"trees":{}})", "invalid type: map, expected a sequence"},
        {R"({"trees":[7]})", "invalid type: integer `7`, expected struct Tree"},
        {R"({"trees":[[]]})", "invalid length 0, expected struct Tree with 1 element"},
        {R"({"trees":[{}]})", "missing field `root`"},
        {"7", "invalid type: integer `7`, expected struct Model"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { Model::deserialize(c.text); }), c.message) << c.text;
}

TEST(RegressorModel, TreeArrayFormAndExpm1ObjectFormRead) {
    // The first tree uses the positional array form and the second uses the object form with an
    // extra `depth` member. A leaf can be an object or a three-number array, the transform can be
    // written as a one-key object, and the integer `1` is accepted for a double.
    const Model m = Model::deserialize(
        R"({"artifact_version":2,"init_prediction":1,"learning_rate":0.1,"feature_count":3,)"
        R"("prediction_transform":{"Expm1":null},"trees":[[{"Leaf":{"value":1.0,"sample_weight_sum":2.0,)"
        R"("training_loss":0.0}}],{"root":{"Leaf":[3.0,1.0,0.0]},"depth":3}]})");
    EXPECT_EQ(m.artifact_version, 2u);
    EXPECT_EQ(m.init_prediction, 1.0);
    EXPECT_EQ(m.prediction_transform, PredictionTransform::Expm1);
    ASSERT_EQ(m.trees.size(), 2u);
    EXPECT_EQ(std::get<node::Leaf>(m.trees[0].root).value, 1.0);
    EXPECT_EQ(std::get<node::Leaf>(m.trees[1].root).value, 3.0);
}

TEST_F(ModelFiles, SavedModelLoadsBackEqualAndEndsWithTheClosingBrace) {
    save_regressor_artifact(full_model(), path("m.json"));
    EXPECT_EQ(load_regressor_artifact(path("m.json")), full_model());
    const std::string text = read("m.json");
    // The saved file ends at the closing brace, with no trailing newline.
    EXPECT_EQ(text.back(), '}');
    // `rfind(prefix, 0) == 0` is a prefix test. It shows that saved files use the pretty layout
    // with two-space indentation.
    EXPECT_EQ(text.rfind("{\n  \"artifact_version\": 1,\n  \"metadata\": {", 0), 0u);
    // A second save replaces the whole file and keeps its permission bits.
    ASSERT_EQ(chmod(path("m.json").c_str(), 0600), 0);
    save_regressor_artifact(Model::deserialize(kMinimal), path("m.json"));
    EXPECT_EQ(load_regressor_artifact(path("m.json")), Model::deserialize(kMinimal));
    struct stat st {};
    ASSERT_EQ(stat(path("m.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ModelFiles, LoaderRefusesOtherVersionsMissingFilesTrailingTextAndOutOfRangeFeatures) {
    write("v2.json",
          R"({"artifact_version":2,"init_prediction":0.5,"learning_rate":0.1,"feature_count":3,"trees":[]})");
    EXPECT_EQ(error_text([&] { load_regressor_artifact(path("v2.json")); }),
              "invalid input: unsupported model artifact version 2");
    // Reading without loading only parses, so a version-2 file still comes back as a model.
    EXPECT_EQ(read_regressor_artifact_file(path("v2.json")).artifact_version, 2u);

    // Trailing whitespace is accepted.
    write("ws.json", kMinimal + "\n  \n");
    EXPECT_EQ(load_regressor_artifact(path("ws.json")), Model::deserialize(kMinimal));
    write("trail.json", kMinimal + " x");
    // `kMinimal` is 93 characters long, so the space is column 94 and the stray `x` is reported at
    // column 95.
    EXPECT_EQ(error_text([&] { load_regressor_artifact(path("trail.json")); }),
              "serialization error: trailing characters at line 1 column 95");

    try {
        load_regressor_artifact(path("absent.json"));
        FAIL() << "no error";
    } catch (const CoreError& e) {
        // A missing file is reported with the `ModelIo` kind and the operating system's message,
        // not as a parse error.
        EXPECT_EQ(e.kind(), CoreErrorKind::ModelIo);
        EXPECT_EQ(std::string(e.what()), "model IO error: No such file or directory (os error 2)");
    }
    try {
        // Saving does not create missing parent directories; it fails with `ModelIo`.
        save_regressor_artifact(full_model(), path("missing/dir/m.json"));
        FAIL() << "no error";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), CoreErrorKind::ModelIo);
    }

    // A tree that reads column 7 of a three-feature model is refused before it can be used.
    Model wide = Model::deserialize(kMinimal);
    wide.trees.push_back(tree_of(branch(axis(7, 0.0), leaf(1.0), leaf(2.0))));
    // Saving and plain reading accept the out-of-range feature. Only `load_regressor_artifact`
    // compares feature indices with `feature_count`.
    save_regressor_artifact(wide, path("wide.json"));
    EXPECT_EQ(read_regressor_artifact_file(path("wide.json")), wide);
    EXPECT_EQ(error_text([&] { load_regressor_artifact(path("wide.json")); }),
              "invalid input: tree uses feature index 7, but the data have 3 features");
}

TEST_F(ModelFiles, NonFiniteNumbersAndDeepTreesWrittenByTheSystemReadBack) {
    Model m = Model::deserialize(kMinimal);
    m.init_prediction = std::numeric_limits<double>::infinity();
    m.training_history = {{1, "train/rmse", std::numeric_limits<double>::quiet_NaN()}};
    Node deep = leaf(1.0);
    // `d % 3` keeps every split within the three features, so the load's feature check passes. The
    // 600 levels test reading of deeply nested text in both file formats.
    for (int d = 0; d < 600; ++d)
        deep = branch(axis(d % 3, static_cast<double>(d)), std::move(deep), leaf(-1.0));
    m.trees.push_back(tree_of(std::move(deep)));
    save_regressor_artifact(m, path("odd.json"));
    const Model back = load_regressor_artifact(path("odd.json"));
    EXPECT_TRUE(std::isnan(back.init_prediction)); // written as null
    // A NaN in the history is written and read back as NaN as well, the same as the infinite
    // initial prediction.
    EXPECT_TRUE(std::isnan(back.training_history[0].value));
    EXPECT_EQ(back.trees, m.trees);
    save_regressor_weights(m, path("odd_w.json"));
    EXPECT_EQ(load_regressor_weights(path("odd_w.json")).trees, m.trees);
}

TEST_F(ModelFiles, WeightsEnvelopeRoundTripsAndLoadWeightsAlsoTakesAPlainModelFile) {
    save_regressor_weights(full_model(), path("w.json"));
    const std::string text = read("w.json");
    // The envelope writes its type, both version numbers and the backend before the nested model.
    // The model is indented one level deeper, and the file again has no trailing newline.
    EXPECT_EQ(text.rfind("{\n  \"artifact_type\": \"zandrel.weights\",\n  \"weights_artifact_version\": 1,\n"
                         "  \"model_artifact_version\": 1,\n  \"backend\": \"cpu\",\n  \"model\": {\n",
                         0),
              0u);
    EXPECT_EQ(text.substr(text.size() - 6), "\n  }\n}");
    EXPECT_EQ(load_regressor_weights(path("w.json")), full_model());
    // The plain loader does not unwrap an envelope; it fails with a serialization error.
    EXPECT_EQ(error_text([&] { load_regressor_artifact(path("w.json")); }).rfind("serialization error: ", 0),
              0u);

    save_regressor_artifact(full_model(), path("plain.json"));
    // The weights loader also accepts a plain model file.
    EXPECT_EQ(load_regressor_weights(path("plain.json")), full_model());
    // With no training config, the envelope writes this fixed backend name instead of taking it
    // from the model.
    EXPECT_NE(weights_to_json(Model::deserialize(kMinimal), json::Layout::Compact)
                  .find(R"("backend":"kestrel","model":{"artifact_version":1,)"),
              std::string::npos);
}

TEST_F(ModelFiles, WeightsEnvelopeChecksRunInOrderWithTheirMessages) {
    const std::string model = kMinimal;
    struct Case {
        std::string text;
        std::string message;
    };
    // The checks run in this order. First, the type must be present as a string; a non-object, a
    // missing type and a non-string type all give "missing". Next, the type must match
    // case-sensitively. Then the version must be a non-negative integer equal to 1. After that,
    // the whole envelope is parsed, where `backend` is required. Last, the nested model's own
    // `artifact_version` is checked; the envelope's `model_artifact_version` of 9 is not what gets
    // reported.
    const Case cases[] = {
        {"[1,2]", "invalid input: missing weights artifact type"},
        {R"({"artifact_version":1})", "invalid input: missing weights artifact type"},
        {R"({"artifact_type":3})", "invalid input: missing weights artifact type"},
        {R"({"artifact_type":"Zandrel.Weights"})",
         "invalid input: unsupported weights artifact type Zandrel.Weights"},
        {R"({"artifact_type":"zandrel.weights"})", "invalid input: missing weights artifact version"},
        {R"({"artifact_type":"zandrel.weights","weights_artifact_version":1.0})",
         "invalid input: missing weights artifact version"},
        {R"({"artifact_type":"zandrel.weights","weights_artifact_version":-1})",
         "invalid input: missing weights artifact version"},
        {R"({"artifact_type":"zandrel.weights","weights_artifact_version":2})",
         "invalid input: unsupported weights artifact version 2"},
        {R"({"artifact_type":"zandrel.weights","weights_artifact_version":1,"model_artifact_version":1,)"
         R"("model":)" +
             model + "}",
         "serialization error: missing field `backend`"},
        {R"({"artifact_type":"zandrel.weights","weights_artifact_version":1,"model_artifact_version":9,)"
         R"("backend":"x","model":{"artifact_version":3,"init_prediction":0.5,"learning_rate":0.1,)"
         R"("feature_count":3,"trees":[]}})",
         "invalid input: unsupported model artifact version 3"},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file, and opening it for writing truncates the previous
        // case.
        write("e.json", c.text);
        EXPECT_EQ(error_text([&] { load_regressor_weights(path("e.json")); }), c.message) << c.text;
    }
}

TEST(SplitterKindName, NamesEveryFamilyAsTheSettingsAcceptIt) {
    using Tag = SplitterKind::Tag;
    EXPECT_EQ(splitter_kind_name(SplitterKind::of(Tag::Auto)), "auto");
    EXPECT_EQ(splitter_kind_name(SplitterKind::of(Tag::Axis)), "axis");
    EXPECT_EQ(splitter_kind_name(SplitterKind::axis_histogram(64)), "axis_histogram:64");
    EXPECT_EQ(splitter_kind_name(SplitterKind::of(Tag::Diagonal2D)), "diagonal_2d");
    EXPECT_EQ(splitter_kind_name(SplitterKind::of(Tag::Gaussian2D)), "gaussian_2d");
    // A period of exactly 24 gets the name `periodic_time`. Other periods are written after
    // `periodic:` in their shortest form, so 12.0 becomes `12` and 7.5 stays `7.5`.
    EXPECT_EQ(splitter_kind_name(SplitterKind::periodic(24.0)), "periodic_time");
    EXPECT_EQ(splitter_kind_name(SplitterKind::periodic(12.0)), "periodic:12");
    EXPECT_EQ(splitter_kind_name(SplitterKind::periodic(7.5)), "periodic:7.5");
    EXPECT_EQ(splitter_kind_name(SplitterKind::of(Tag::SparseSet)), "sparse_set");
}

} // namespace
} // namespace zandrel::core
