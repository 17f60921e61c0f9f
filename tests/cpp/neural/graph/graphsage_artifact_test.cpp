/*
 * Checks the JSON artifact of the GraphSAGE encoder: the exact pretty text it writes, the keyed
 * and positional forms accepted for configs and models, the kind tag that picks among homogeneous,
 * hetero and hin_sage models, and the checks `from_artifact` applies before rebuilding an encoder.
 * A fixture with a temporary directory covers saving and loading files and their io and json
 * failures. `read_error` is used for direct `json::read_text` calls, whose messages carry no "json
 * error:" prefix.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "../support.h"
#include "neural/graph/graphsage.h"
#include "json/record.h"

namespace zandrel::neural {
namespace {

using testing::cpu_config;
using testing::error_text;
using testing::rows;

// Returns the message of a thrown `Error`, or "<no error>" if the call returns; any other
// exception passes through.
std::string read_error(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "<no error>";
}

// Matches only at position 0; used because many messages end with a line and column the tests do
// not pin.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(GraphSageArtifact, AnEncoderWithoutLayersWritesThisText) {
    GraphSageConfig config = cpu_config({});
    // No hidden dims means no layers, so `output_dim` equals the input dim 2; the text pins the
    // two-space indent, member order and number formats.
    const std::string expected = R"({
  "artifact_type": "zandrel.neural.graphsage_encoder",
  "artifact_version": 1,
  "model": {
    "kind": "homogeneous",
    "input_dim": 2,
    "output_dim": 2,
    "config": {
      "hidden_dims": [],
      "epochs": 20,
      "learning_rate": 0.05,
      "negative_samples": 4,
      "seed": 6491827049810084062,
      "add_self_loop": true,
      "l2_regularization": 0.00001,
      "backend": {
        "requested": "cpu",
        "selected": "cpu",
        "available": [
          "cpu"
        ]
      }
    },
    "layers": [],
    "loss_curve": []
  }
})";
    EXPECT_EQ(GraphSageEncoder::create(config, 2).to_artifact_json(), expected);
}

TEST(GraphSageArtifact, LayerMembersFollowTheirTable) {
    GraphSageEncoder encoder = GraphSageEncoder::create(cpu_config({1}), 1);
    encoder.layers[0].self_weight = {0.5f};
    encoder.layers[0].neigh_weight = {-2.0f};
    encoder.layers[0].bias = {1e-7f};
    encoder.loss_curve = {1.5e13f};
    // Floats print in shortest form: -2.0 keeps its ".0", 1e-7 has no plus sign, while 1.5e+13 has
    // one; only the tail from "layers" is compared.
    const std::string text = encoder.to_artifact_json();
    const std::string layers = R"("layers": [
      {
        "in_dim": 1,
        "out_dim": 1,
        "self_weight": [
          0.5
        ],
        "neigh_weight": [
          -2.0
        ],
        "bias": [
          1e-7
        ]
      }
    ],
    "loss_curve": [
      1.5e+13
    ]
  }
})";
    ASSERT_GE(text.size(), layers.size());
    EXPECT_EQ(text.substr(text.size() - layers.size()), layers);
}

std::string document(const std::string& model, const std::string& type = "zandrel.neural.graphsage_encoder",
                     int version = 1) {
    // Wraps a model text in the artifact header, by default the expected type at version 1.
    return R"({"artifact_type": ")" + type + R"(", "artifact_version": )" + std::to_string(version) +
           R"(, "model": )" + model + "}";
}

// A homogeneous model around the given config text.
std::string with_config(const std::string& config) {
    // A homogeneous model of width 1 with no layers, so only the config text varies between cases.
    return document(R"({"kind": "homogeneous", "input_dim": 1, "output_dim": 1, "config": )" + config +
                    R"(, "layers": [], "loss_curve": []})");
}

TEST(GraphSageConfigJson, PositionalFormsOfWrongLengthAreRefused) {
    // The positional config needs 7 or 8 elements; 6 and 9 fail with differently worded messages.
    const std::string six = R"([[16], 20, 0.05, 4, 7, true])";
    EXPECT_TRUE(
        starts_with(error_text([&] { graphsage_artifact_from_json(with_config(six)); }),
                    "json error: invalid length 6, expected struct GraphSageConfig with 8 elements at line"));
    EXPECT_TRUE(starts_with(read_error([&] { json::read_text<GraphSageConfig>(six); }),
                            "invalid length 6, expected struct GraphSageConfig with 8 elements at line 1"));
    const std::string nine = R"([[16], 20, 0.05, 4, 7, true, 0.1, {"requested": "cpu", "selected": "cpu",
        "available": []}, 1])";
    EXPECT_TRUE(starts_with(error_text([&] { graphsage_artifact_from_json(with_config(nine)); }),
                            "json error: invalid length 9, expected 8 elements in sequence"));
    // Seven elements leave the backend at `auto_backend_selection()`, and the integer 1 is
    // accepted as a float learning rate.
    const GraphSageEncoderArtifact seven =
        graphsage_artifact_from_json(with_config(R"([[16, 2], 20, 1, 4, 7, false, 0.1])"));
    const GraphSageConfig& config = std::get<HomogeneousGraphSageEncoderArtifact>(seven.model).config;
    EXPECT_EQ(config.hidden_dims, (std::vector<std::uint64_t>{16, 2}));
    EXPECT_EQ(config.learning_rate, 1.0f);
    EXPECT_FALSE(config.add_self_loop);
    EXPECT_EQ(config.backend, accelerator::auto_backend_selection());
}

TEST(GraphSageConfigJson, MembersAreTypeChecked) {
    const std::string base =
        R"("hidden_dims": [4], "learning_rate": 0.05, "negative_samples": 4, "seed": 1, )"
        R"("l2_regularization": 0.0)";
    struct Case {
        std::string members;
        std::string message;
    };
    // The first cases omit backend without complaint, so only a null backend is refused; a missing
    // `add_self_loop` is an error.
    const Case cases[] = {
        {R"("epochs": 20.0, "add_self_loop": true)", "invalid type: floating point `20.0`, expected usize"},
        {R"("epochs": 2, "add_self_loop": 1)", "invalid type: integer `1`, expected a boolean"},
        {R"("epochs": 2, "add_self_loop": true, "backend": null)",
         "invalid type: null, expected struct BackendSelection"},
        {R"("epochs": 2)", "missing field `add_self_loop`"},
    };
    for (const Case& c : cases) {
        const std::string text = "{" + base + ", " + c.members + "}";
        EXPECT_TRUE(starts_with(read_error([&] { json::read_text<GraphSageConfig>(text); }), c.message))
            << read_error([&] { json::read_text<GraphSageConfig>(text); });
    }
    const std::string negative_seed = R"({"hidden_dims": [], "epochs": 1, "learning_rate": 1, )"
                                      R"("negative_samples": 1, "seed": -1, "add_self_loop": true, )"
                                      R"("l2_regularization": 0})";
    EXPECT_TRUE(starts_with(read_error([&] { json::read_text<GraphSageConfig>(negative_seed); }),
                            "invalid value: integer `-1`, expected u64"));
}

TEST(GraphSageConfigJson, TheWholeSeedRangeRoundTrips) {
    GraphSageConfig config = cpu_config({3});
    // This seed lies above 2^63, so the round trip shows the full unsigned 64-bit range is written
    // and read.
    config.seed = 11609406442174222900ull;
    const std::string text = json::write_text(config, json::Layout::Compact);
    EXPECT_NE(text.find("\"seed\":11609406442174222900"), std::string::npos) << text;
    EXPECT_EQ(json::read_text<GraphSageConfig>(text), config);
}

TEST(GraphSageConfigJson, RelationAwareConfigsSkipTheOtherRecordsMembers) {
    // A hetero config reads `add_self_loop` and `neighbor_samples` without error but writes
    // neither, whereas a HinSage config writes `neighbor_samples` even when empty.
    const HeteroGraphSageConfig hetero = json::read_text<HeteroGraphSageConfig>(
        R"({"hidden_dims": [2], "epochs": 1, "learning_rate": 0.5, "negative_samples": 1, "seed": 3,
            "add_self_loop": true, "l2_regularization": 0, "neighbor_samples": [1]})");
    const std::string written = json::write_text(hetero, json::Layout::Compact);
    EXPECT_EQ(written.find("add_self_loop"), std::string::npos);
    EXPECT_EQ(written.find("neighbor_samples"), std::string::npos);
    HinSageConfig hin;
    hin.backend = testing::cpu();
    EXPECT_NE(json::write_text(hin, json::Layout::Pretty).find("\"neighbor_samples\": [],"),
              std::string::npos);
}

// A hetero model body without a kind tag; tests prepend one by replacing the opening brace, via
// `substr(1)`.
const char* kHeteroModel = R"({"input_dim": 2, "output_dim": 1, "relation_count": 1,
    "config": {"hidden_dims": [1], "epochs": 1, "learning_rate": 0.1, "negative_samples": 1, "seed": 2,
               "l2_regularization": 0},
    "layers": [{"in_dim": 2, "out_dim": 1, "self_weight": [1, 2], "relation_weights": [[3, 4]], "bias": [0]}],
    "loss_curve": [0.5]})";

TEST(GraphSageModelJson, TheKindTagMayStandAnywhereOrLeadAnArray) {
    const GraphSageEncoder encoder = GraphSageEncoder::create(cpu_config({2}), 3);
    const GraphSageEncoderArtifact artifact = encoder.to_artifact();
    const auto& model = std::get<HomogeneousGraphSageEncoderArtifact>(artifact.model);
    const std::string config = json::write_text(model.config, json::Layout::Compact);
    const std::string layers = json::write_text(model.layers, json::Layout::Compact);
    const std::string members = R"("input_dim": 3, "output_dim": 2, "config": )" + config +
                                R"(, "layers": )" + layers + R"(, "loss_curve": [])";
    // The tag is accepted after the other members, or as the first element of an array followed by
    // the five fields in order.
    EXPECT_EQ(graphsage_artifact_from_json(document("{" + members + R"(, "kind": "homogeneous"})")),
              artifact);
    EXPECT_EQ(graphsage_artifact_from_json(
                  document(R"(["homogeneous", 3, 2, )" + config + ", " + layers + ", []]")),
              artifact);

    struct Case {
        std::string model;
        std::string message;
    };
    const Case cases[] = {
        {"[]", "json error: missing field `kind`"},
        {R"(["homogeneous", 3, 2])",
         "json error: invalid length 2, expected struct HomogeneousGraphSageEncoderArtifact with 5 elements"},
        {R"(["homogeneous", 3, 2, )" + config + ", " + layers + ", [], 9]",
         "json error: invalid length 6, expected 5 elements in sequence"},
        {"{" + members + "}", "json error: missing field `kind`"},
        {R"({"kind": "Homogeneous"})",
         "json error: unknown variant `Homogeneous`, expected one of `homogeneous`, `hetero`, `hin_sage`"},
        {R"({"kind": "hetero", "kind": "hetero"})", "json error: duplicate field `kind`"},
        {"7",
         "json error: invalid type: integer `7`, expected internally tagged enum GraphSageModelArtifact"},
    };
    for (const Case& c : cases) {
        const std::string text = error_text([&] { graphsage_artifact_from_json(document(c.model)); });
        EXPECT_TRUE(starts_with(text, c.message)) << text;
    }
}

TEST(GraphSageModelJson, HinSageInnerRecordsCarryNoKind) {
    // The inner hetero record is read with its kind tag, but the written form carries no "kind"
    // after "inner".
    const std::string hin = std::string(R"({"kind": "hin_sage", "input_dim": 2, "output_dim": 1,
        "node_type_count": 2, "relation_count": 1, "edge_type_triples": [[0, 0, 1]], "neighbor_samples": [],
        "config": {"hidden_dims": [1], "epochs": 1, "learning_rate": 0.1, "negative_samples": 1, "seed": 2,
                   "l2_regularization": 0, "neighbor_samples": []},
        "inner": )") + R"({"kind": "hetero", )" +
                            std::string(kHeteroModel).substr(1) + "}";
    const GraphSageEncoderArtifact artifact = graphsage_artifact_from_json(document(hin));
    const auto& model = std::get<HinSageEncoderArtifact>(artifact.model);
    EXPECT_EQ(model.edge_type_triples, (std::vector<std::array<std::uint64_t, 3>>{{0, 0, 1}}));
    EXPECT_EQ(model.inner.layers[0].relation_weights, (std::vector<std::vector<float>>{{3, 4}}));
    const std::string written = graphsage_artifact_to_json(artifact);
    const std::size_t inner = written.find("\"inner\"");
    ASSERT_NE(inner, std::string::npos);
    EXPECT_EQ(written.find("\"kind\"", inner), std::string::npos);

    std::string short_triple = hin;
    // An edge-type triple of two entries is refused as a tuple of the wrong size.
    short_triple.replace(short_triple.find("[[0, 0, 1]]"), 11, "[[0, 0]]");
    EXPECT_TRUE(starts_with(error_text([&] { graphsage_artifact_from_json(document(short_triple)); }),
                            "json error: invalid length 2, expected a tuple of size 3"));
}

TEST(GraphSageEncoderFromArtifact, ChecksTypeThenVersionThenKind) {
    const std::string homogeneous = GraphSageEncoder::create(cpu_config({2}), 3).to_artifact_json();
    // Cuts out the model object: from just after `"model": ` (9 characters) up to, but excluding,
    // the artifact's closing brace.
    const std::string model = homogeneous.substr(
        homogeneous.find("\"model\": ") + 9, homogeneous.rfind('}') - homogeneous.find("\"model\": ") - 9);
    struct Case {
        std::string text;
        std::string message;
    };
    // The type is matched case-sensitively and checked first, so with a wrong type and version 2
    // only the type is reported; a hetero model parses but `from_artifact` refuses it.
    const Case cases[] = {
        {document(model, "Zandrel.Neural.GraphSage_Encoder"),
         "invalid argument: unsupported artifact type Zandrel.Neural.GraphSage_Encoder"},
        {document(model, "zandrel.neural.graphsage_encoder", 2),
         "invalid argument: unsupported artifact version 2"},
        {document(model, "other", 2), "invalid argument: unsupported artifact type other"},
        {document(std::string(R"({"kind": "hetero", )") + std::string(kHeteroModel).substr(1)),
         "invalid argument: artifact model kind is not homogeneous"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_text([&] { GraphSageEncoder::from_artifact(graphsage_artifact_from_json(c.text)); }),
                  c.message);
}

TEST(GraphSageEncoderFromArtifact, RefusesLayersThatDoNotChain) {
    // Hidden dims {4, 2} on input 3 give layers 3 -> 4 and 4 -> 2; a short weight list is reported
    // by layer index, and a changed `output_dim` breaks the chain check.
    GraphSageEncoderArtifact artifact = GraphSageEncoder::create(cpu_config({4, 2}), 3).to_artifact();
    auto& model = std::get<HomogeneousGraphSageEncoderArtifact>(artifact.model);
    GraphSageEncoderArtifact short_weights = artifact;
    std::get<HomogeneousGraphSageEncoderArtifact>(short_weights.model).layers[1].neigh_weight.pop_back();
    EXPECT_EQ(error_text([&] { GraphSageEncoder::from_artifact(short_weights); }),
              "invalid argument: artifact layer 1 does not match the widths of the encoder");
    model.output_dim = 5;
    EXPECT_EQ(error_text([&] { GraphSageEncoder::from_artifact(artifact); }),
              "invalid argument: artifact layers do not lead from input_dim 3 to output_dim 5");
}

class ArtifactFiles : public ::testing::Test {
protected:
    // `mkdtemp` replaces the XXXXXX, giving each test its own directory, which TearDown deletes.
    void SetUp() override {
        char pattern[] = "/tmp/graphsage-test-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string dir_;
};

TEST_F(ArtifactFiles, SaveWritesTheTextAndLoadRebuildsTheEncoder) {
    GraphSageConfig config = cpu_config({4, 3});
    config.epochs = 3;
    GraphSageEncoder encoder = GraphSageEncoder::create(config, 2);
    const GraphSageGraph graph = GraphSageGraph::create(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
    const FloatRows features = rows({{1, 0}, {0, 1}, {1, 1}, {0.5f, 2}});
    // Three epochs on a four-node cycle, so saved layers hold trained values.
    encoder.fit(graph, features);
    encoder.save_artifact_json(path("a.json"));
    EXPECT_EQ(slurp(path("a.json")), encoder.to_artifact_json());
    const GraphSageEncoder loaded = GraphSageEncoder::load_artifact_json(path("a.json"));
    // The loaded encoder writes identical text and identical encodings, but `training_neighbors`
    // is not restored.
    EXPECT_EQ(loaded.to_artifact_json(), encoder.to_artifact_json());
    EXPECT_EQ(loaded.encode_graph(graph, features).values, encoder.encode_graph(graph, features).values);
    EXPECT_FALSE(loaded.training_neighbors.has_value());

    // Whitespace before and after the document is accepted.
    put(path("spaced.json"), "\n  " + encoder.to_artifact_json() + " \n\n");
    EXPECT_EQ(GraphSageEncoder::load_artifact_json(path("spaced.json")).layers, encoder.layers);
}

TEST_F(ArtifactFiles, FileFailuresAreIoAndJsonErrors) {
    // The lone 0xff byte makes this file invalid UTF-8.
    put(path("bad-utf8.json"), "{\"artifact_type\": \"\xff\"}");
    put(path("trailing.json"), GraphSageEncoder::create(cpu_config({}), 1).to_artifact_json() + " x");
    EXPECT_EQ(error_text([&] { GraphSageEncoder::load_artifact_json(path("missing.json")); }),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(error_text([&] { GraphSageEncoder::load_artifact_json(path("bad-utf8.json")); }),
              "io error: stream did not contain valid UTF-8");
    // A NUL inside the path is refused before any open, both here and when saving.
    EXPECT_EQ(error_text([&] { GraphSageEncoder::load_artifact_json(std::string("a\0b", 3)); }),
              "io error: file name contained an unexpected NUL byte");
    EXPECT_TRUE(starts_with(error_text([&] { GraphSageEncoder::load_artifact_json(path("trailing.json")); }),
                            "json error: trailing characters at line"));
    const GraphSageEncoder encoder = GraphSageEncoder::create(cpu_config({}), 1);
    EXPECT_EQ(error_text([&] { encoder.save_artifact_json(path("no-such-dir/a.json")); }),
              "io error: No such file or directory (os error 2)");
    EXPECT_EQ(error_text([&] { encoder.save_artifact_json(path("x") + std::string("\0y", 2)); }),
              "io error: file name contained an unexpected NUL byte");
    // No file named "x" is left, so the save did not cut the name at the NUL and write there.
    EXPECT_NE(access(path("x").c_str(), F_OK), 0);
}

} // namespace
} // namespace zandrel::neural
