/*
 * Saves and loads the regressor's model files, the plain model document and the weights envelope,
 * each file or JSON step wrapped so file failures come out as CoreError model IO and JSON failures
 * as CoreError serialization. Loading is two steps: a read that takes the document as it is found,
 * then check_loaded_regressor, which refuses another artifact version and trees that read features
 * the model does not have. The weights reader first parses the whole file into a value tree, so it
 * can accept either a plain model document or an envelope, and it checks the envelope's type and
 * version before converting. splitter_kind_name turns a splitter setting back into its settings
 * text.
 */
#include "core/booster/model/model_file.h"

#include "core/booster/model/weights_envelope.h"
#include "core/error.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zandrel::core {
namespace {

// Runs a file or JSON step, turning its failures into the core family's model IO and serialization kinds.
template <class F> decltype(auto) with_file_errors(F&& step) {
    try {
        return std::forward<F>(step)();
    } catch (const IoError& e) {
        throw CoreError::model_io(e.what());
    } catch (const json::ReadError& e) {
        throw CoreError::serialization(e.what());
    }
}

// True only for a number held as an unsigned 64-bit integer; a missing key, a string, a negative
// or a fractional number all give false, so the caller reports the version as missing instead of
// reading the `u` member of some other kind of number.
bool is_unsigned_integer(const json::Value* v) {
    return v != nullptr && v->kind() == json::Kind::Number && v->as_number().kind == json::Number::Kind::U64;
}

} // namespace

void check_loaded_regressor(const Model& model) {
    if (model.artifact_version != kModelArtifactVersion)
        raise_invalid_input("unsupported model artifact version " + std::to_string(model.artifact_version));
    // Runs after the version check, so a document of another version is refused by its version
    // before any tree is inspected.
    for (const Tree& tree : model.trees)
        check_tree_features(tree.root, model.feature_count);
}

void save_regressor_artifact(const Model& model, const std::string& path) {
    with_file_errors([&] { json::write_file(path, model, json::Layout::Pretty); });
}

Model read_regressor_artifact_file(const std::string& path) {
    // The tree nesting budget is passed because model documents nest trees deeper than ordinary
    // records.
    return with_file_errors([&] { return json::read_file<Model>(path, kTreeNestingBudget); });
}

Model load_regressor_artifact(const std::string& path) {
    Model model = read_regressor_artifact_file(path);
    check_loaded_regressor(model);
    return model;
}

void save_regressor_weights(const Model& model, const std::string& path) {
    with_file_errors([&] { write_weights_file(path, model); });
}

Model read_regressor_weights_file(const std::string& path) {
    // Parsing, copying and dropping a value tree take no machine stack per level, and its tree nodes are
    // read with a loop, so no budget is needed for what a fit wrote; the split reader bounds the rest.
    constexpr int kAnyNesting = std::numeric_limits<int>::max();
    // The file is parsed once into a value tree so its format can be told apart before any
    // conversion; parse failures still come out as serialization or model IO errors.
    json::Value tree = with_file_errors([&] { return json::parse_file(path, kAnyNesting); });
    const bool is_object = tree.kind() == json::Kind::Object;
    // A plain model document is recognised only when it is an object with both keys; an envelope
    // lacks "trees" at its top level and falls through to the envelope checks.
    if (is_object && tree.find("artifact_version") != nullptr && tree.find("trees") != nullptr)
        return with_file_errors([&] { return Model::deserialize_value(tree); });

    // A top-level value that is not an object leaves `type` null and is reported as a missing
    // artifact type.
    const json::Value* type = is_object ? tree.find("artifact_type") : nullptr;
    if (type == nullptr || type->kind() != json::Kind::String)
        raise_invalid_input("missing weights artifact type");
    if (type->as_string() != kWeightsArtifactType)
        raise_invalid_input("unsupported weights artifact type " + type->as_string());
    const json::Value* version = tree.find("weights_artifact_version");
    if (!is_unsigned_integer(version)) raise_invalid_input("missing weights artifact version");
    // Compared before conversion, so a newer envelope reports its version instead of failing on
    // members it might not share.
    if (version->as_number().u != kWeightsArtifactVersion)
        raise_invalid_input("unsupported weights artifact version " + std::to_string(version->as_number().u));
    // Only the inner model is kept; the envelope's model_artifact_version and backend are dropped,
    // and the model's own artifact_version is checked afterwards by load_regressor_weights.
    return with_file_errors([&] { return WeightsArtifact::deserialize_value(tree).model; });
}

Model load_regressor_weights(const std::string& path) {
    Model model = read_regressor_weights_file(path);
    check_loaded_regressor(model);
    return model;
}

std::string splitter_kind_name(const SplitterKind& kind) {
    using Tag = SplitterKind::Tag;
    switch (kind.tag) {
    case Tag::Auto:
        return "auto";
    case Tag::Axis:
        return "axis";
    case Tag::AxisHistogram:
        return "axis_histogram:" + std::to_string(kind.bins);
    case Tag::Diagonal2D:
        return "diagonal_2d";
    case Tag::Gaussian2D:
        return "gaussian_2d";
    case Tag::Periodic: {
        // A period within 1e-12 of 24 takes the short name: 24.0 gives "periodic_time", while 12
        // goes on below and gives "periodic:12".
        if (std::abs(kind.period - 24.0) < 1e-12) return "periodic_time";
        // plain decimal, shortest digits, never an exponent: 12 -> "12", 7.5 -> "7.5"
        char buf[400];
        // Fixed format with no precision gives the shortest digits that read back to the same
        // double; 400 characters hold even the largest double written out in full. On failure
        // `end` is replaced by `buf`, leaving nothing after "periodic:".
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kind.period, std::chars_format::fixed);
        return "periodic:" + std::string(buf, ec == std::errc() ? end : buf);
    }
    case Tag::SparseSet:
        return "sparse_set";
    }
    // Reached only when the tag holds a value outside the listed cases; it falls back to the
    // "auto" text.
    return "auto";
}

} // namespace zandrel::core
