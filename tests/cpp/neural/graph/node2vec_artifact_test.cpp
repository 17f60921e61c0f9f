/*
 * Pins down the node2vec encoder's JSON artifact. A fixed small encoder must write exactly
 * kSmallText, and reading that text and writing it again must give the same bytes back.
 * from_artifact turns the read artifact back into a working encoder. Small edits of kSmallText
 * made by edited() produce the reader's error messages and the order of the checks from_artifact
 * runs. The reader takes both an object form and a positional array form, and the trailing backend
 * is optional in both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../support.h"
#include "neural/graph/node2vec.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

// Builds an encoder by hand with values at the edges of float and u64 formatting: a tiny p, a huge
// q, the largest u64 seed, a NaN loss and a small negative embedding value.
Node2VecEncoder small_encoder() {
    Node2VecConfig config;
    config.dim = 2;
    config.learning_rate = 0.1f;
    config.p = 1e-7f;
    config.q = 1.5e13f;
    config.seed = std::numeric_limits<std::uint64_t>::max();
    config.normalize = false;
    Node2VecEncoder encoder;
    encoder.config = config;
    encoder.backend = accelerator::BackendSelection{"CPU", "cpu", {"cpu", "metal"}};
    encoder.embeddings.rows = 1;
    encoder.embeddings.cols = 2;
    encoder.embeddings.values = {0.5f, -0.0001f};
    // The NaN loss is written as null, and reading null back gives NaN, as the round-trip test
    // checks.
    encoder.loss_curve = {std::numeric_limits<float>::quiet_NaN(), 0.6931472f};
    return encoder;
}

// The text uses two-space indents, puts one value per line even inside the embedding row, and
// lists keys in declaration order. Tests compare against it as an exact string, so any change in
// spacing breaks them.
const char* const kSmallText = R"({
  "artifact_type": "zandrel.neural.node2vec_encoder",
  "artifact_version": 1,
  "node_count": 1,
  "output_dim": 2,
  "config": {
    "dim": 2,
    "walk_length": 16,
    "walks_per_node": 8,
    "window_size": 5,
    "epochs": 3,
    "learning_rate": 0.1,
    "min_learning_rate": 0.0001,
    "negative_samples": 5,
    "p": 1e-7,
    "q": 1.5e+13,
    "seed": 18446744073709551615,
    "l2_regularization": 0.0,
    "normalize": false
  },
  "embeddings": [
    [
      0.5,
      -0.0001
    ]
  ],
  "loss_curve": [
    null,
    0.6931472
  ],
  "backend": {
    "requested": "CPU",
    "selected": "cpu",
    "available": [
      "cpu",
      "metal"
    ]
  }
})";

TEST(Node2VecArtifact, AnEncoderWritesThisText) {
    EXPECT_EQ(small_encoder().to_artifact_json(), kSmallText);
}

TEST(Node2VecArtifact, AnUnfittedEncoderWritesEmptyArraysAndLoadsUnfitted) {
    // A default config that has never been fitted writes node_count 0 and empty embedding and loss
    // arrays, yet it still loads and writes the same text back.
    const Node2VecEncoder encoder = Node2VecEncoder::create(Node2VecConfig{}, "cpu");
    const std::string text = encoder.to_artifact_json();
    EXPECT_NE(text.find("\"node_count\": 0,"), std::string::npos);
    EXPECT_NE(text.find("\"embeddings\": [],\n  \"loss_curve\": [],"), std::string::npos);
    // The default seed is written as a plain unsigned integer and the default rate as a short
    // decimal.
    EXPECT_NE(text.find("\"seed\": 11723646991005258292,"), std::string::npos);
    EXPECT_NE(text.find("\"learning_rate\": 0.025,"), std::string::npos);
    const Node2VecEncoder loaded = from_artifact(node2vec_artifact_from_json(text));
    EXPECT_EQ(loaded.node_count(), 0u);
    // Loading an empty artifact gives an encoder that is still unfitted, so encode refuses it.
    EXPECT_EQ(error_text([&] { loaded.encode(); }),
              "invalid argument: Node2VecEncoder must be fitted before encode");
    EXPECT_EQ(loaded.to_artifact_json(), text);
}

TEST(Node2VecArtifact, ReadingAndWritingAgainKeepsEveryValue) {
    // The largest u64 seed must come back exact; a double cannot hold it, so the reader has to
    // keep it as an integer.
    const Node2VecEncoderArtifact read = node2vec_artifact_from_json(kSmallText);
    EXPECT_EQ(read.config, small_encoder().config);
    EXPECT_TRUE(std::isnan(read.loss_curve[0]));
    EXPECT_EQ(node2vec_artifact_to_json(read), kSmallText);
    const Node2VecEncoder loaded = from_artifact(read);
    EXPECT_EQ(loaded.encode().values, small_encoder().embeddings.values);
    EXPECT_EQ(loaded.backend, small_encoder().backend);
    // The artifact stores no context table, so a loaded encoder starts with an empty one.
    EXPECT_TRUE(loaded.context_embeddings.values.empty());
}

// kSmallText with one piece replaced.
std::string edited(const std::string& from, const std::string& to) {
    // If the piece is absent, the expectation reports it and replace at npos throws
    // std::out_of_range, so a mistyped test string cannot pass silently.
    std::string text = kSmallText;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// The leading comma is part of the piece, so removing it leaves loss_curve as the last member and
// the JSON still valid.
const std::string kBackendMember = R"(,
  "backend": {
    "requested": "CPU",
    "selected": "cpu",
    "available": [
      "cpu",
      "metal"
    ]
  })";

TEST(Node2VecArtifact, WithoutABackendTheEncoderRunsOnTheCpuSelection) {
    // An absent backend and an explicit null both read as no backend, and writing the artifact
    // again omits the member in either case. The loaded encoder fills in a cpu selection, so the
    // encoder's own text does contain a backend object.
    for (const std::string& replacement : {std::string(), std::string(",\n  \"backend\": null")}) {
        const std::string text = edited(kBackendMember, replacement);
        const Node2VecEncoderArtifact read = node2vec_artifact_from_json(text);
        EXPECT_FALSE(read.backend.has_value());
        EXPECT_EQ(node2vec_artifact_to_json(read), edited(kBackendMember, ""));
        const Node2VecEncoder loaded = from_artifact(read);
        EXPECT_EQ(loaded.backend.requested, "cpu");
        EXPECT_EQ(loaded.backend.selected, "cpu");
        EXPECT_NE(loaded.to_artifact_json().find("\"backend\": {"), std::string::npos);
    }
}

TEST(Node2VecArtifact, ReaderMessages) {
    // Positional form: config is a 13-element array in field order, and head supplies type,
    // version, node_count and output_dim as the first four artifact elements.
    const std::string config13 = R"([2, 16, 8, 5, 3, 0.1, 0.0001, 5, 1.0, 1.0, 7, 0.0, false])";
    const std::string config12 = R"([2, 16, 8, 5, 3, 0.1, 0.0001, 5, 1.0, 1.0, 7, 0.0])";
    const std::string head = R"(["zandrel.neural.node2vec_encoder", 1, 1, 2, )";
    struct Case {
        std::string text;
        std::string message;
    };
    // Each case gives only a message prefix, because the line and column after it depend on the
    // text. An object of another artifact type fails on its first missing field, node_count,
    // because the reader does not check the type string.
    const Case cases[] = {
        {head + config13 + ", [[1.0, 2.0]]]", "json error: invalid length 6, expected struct "
                                              "Node2VecEncoderArtifact with 8 elements at line 1 column "},
        {head + config12 + ", [[1.0, 2.0]], []]",
         "json error: invalid length 12, expected struct Node2VecConfig with 13 elements at line 1 column "},
        {R"({"artifact_type": "zandrel.neural.graphsage_encoder", "artifact_version": 1, "model": {}})",
         "json error: missing field `node_count` at line "},
        {edited("\"seed\": 18446744073709551615", "\"seed\": -1"),
         "json error: invalid value: integer `-1`, expected u64 at line "},
        {edited("\"dim\": 2", "\"dim\": 16.0"),
         "json error: invalid type: floating point `16.0`, expected usize at line "},
        {edited("\"normalize\": false", "\"normalize\": 1"),
         "json error: invalid type: integer `1`, expected a boolean at line "},
        {"[]",
         "json error: invalid length 0, expected struct Node2VecEncoderArtifact with 8 elements at line 1 "},
        {"3", "json error: invalid type: integer `3`, expected struct Node2VecEncoderArtifact at line 1 "},
    };
    for (const Case& c : cases) {
        const std::string message = error_text([&] { node2vec_artifact_from_json(c.text); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.text;
    }
    // Seven elements: no backend.
    const Node2VecEncoderArtifact seven =
        node2vec_artifact_from_json(head + config13 + ", [[1.0, 2.0]], [0.5]]");
    EXPECT_FALSE(seven.backend.has_value());
    EXPECT_EQ(seven.config.seed, 7u);
    // The loaded encoder returns the given row unchanged, and the positional seed 7 is kept.
    EXPECT_EQ(from_artifact(seven).encode().values, (std::vector<float>{1.0f, 2.0f}));
}

TEST(Node2VecArtifact, MissingFieldsAreNamedInDeclarationOrder) {
    const std::string text =
        R"({"artifact_type": "x", "artifact_version": 1, "node_count": 0, "output_dim": 2,
                                 "embeddings": [], "notes": [1, 2]})";
    // Only config is named, not any later field, and the unknown notes member does not raise the
    // error. The first 41 characters stop just before the location.
    EXPECT_EQ(error_text([&] { node2vec_artifact_from_json(text); }).substr(0, 41),
              "json error: missing field `config` at lin");
}

TEST(Node2VecArtifact, TheEncoderChecksTheDocumentInOrder) {
    struct Case {
        std::string from;
        std::string to;
        std::string message;
    };
    // Each edit still parses, so every error comes from from_artifact. The first case breaks both
    // the type and the version, and only the type is reported, so the type is checked before the
    // version.
    const Case cases[] = {
        {"node2vec_encoder\",\n  \"artifact_version\": 1", "Node2Vec_encoder\",\n  \"artifact_version\": 2",
         "unexpected node2vec artifact type: zandrel.neural.Node2Vec_encoder"},
        {"\"artifact_version\": 1", "\"artifact_version\": 2", "unsupported node2vec artifact version: 2"},
        {"\"dim\": 2", "\"dim\": 0", "dim must be positive"},
        {"\"output_dim\": 2", "\"output_dim\": 8", "node2vec artifact output_dim must match config.dim"},
        {"\"node_count\": 1", "\"node_count\": 3",
         "node2vec artifact node_count must match embeddings length"},
        {"0.5,\n      -0.0001", "0.5", "node2vec artifact embedding row width mismatch"},
    };
    for (const Case& c : cases) {
        const Node2VecEncoderArtifact read = node2vec_artifact_from_json(edited(c.from, c.to));
        // from_artifact reports these as invalid-argument errors, so each expected text gets that
        // prefix.
        EXPECT_EQ(error_text([&] { from_artifact(read); }), "invalid argument: " + c.message) << c.to;
    }
}

} // namespace
} // namespace zandrel::neural
