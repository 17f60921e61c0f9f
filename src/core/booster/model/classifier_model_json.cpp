// JSON member table of the classifier model, and its model file.
#include "core/booster/model/classifier_model.h"

#include "base/error.h"
#include "core/error.h"
#include "json/error.h"
#include "json/record.h"

#include <string>
#include <utility>

namespace zandrel::core {
namespace {

// Runs one file or JSON step and rethrows IoError as CoreError model IO and json::ReadError as
// CoreError serialization; any other exception passes through unchanged. decltype(auto) lets the
// same wrapper return nothing for a save and the model for a read.
template <class F> decltype(auto) with_file_errors(F&& step) {
    try {
        return std::forward<F>(step)();
    } catch (const IoError& e) {
        throw CoreError::model_io(e.what());
    } catch (const json::ReadError& e) {
        throw CoreError::serialization(e.what());
    }
}

} // namespace

const json::RecordDesc& json_record(const ClassifierModel*) {
    using M = ClassifierModel;
    // Built once, on the first call, as a function-local static. The quoted names are the keys of
    // the model document, so renaming one changes the file format and stops earlier files from
    // reading.
    static const json::RecordDesc desc =
        json::record("ClassifierModel")
            .field<&M::artifact_version>("artifact_version") // "u32"
            .field<&M::metadata, json::OptOmit, json::DefaultInit>("metadata")
            .field<&M::objective>("objective")
            .field<&M::init_margins>("init_margins")
            .field<&M::learning_rate>("learning_rate")
            .field<&M::feature_count>("feature_count")
            .field<&M::feature_schema, json::OptOmit, json::DefaultInit>("feature_schema")
            .field<&M::class_values>("class_values")
            .field<&M::training_config, json::OptOmit, json::DefaultInit>("training_config")
            .field<&M::training_history, json::OmitEmpty>("training_history")
            .field<&M::trees>("trees");
    return desc;
}

std::string ClassifierModel::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}

ClassifierModel ClassifierModel::deserialize(std::string_view text, int nesting_budget) {
    return json::read_text<ClassifierModel>(text, nesting_budget);
}

// The version is refused first. validate_rounds then runs before any feature check, and `trees` is
// walked as rounds of trees, so every tree of every round is checked against feature_count.
void ClassifierModel::check_loaded() const {
    if (artifact_version != kClassifierArtifactVersion)
        raise_invalid_input("unsupported classifier model artifact version " +
                            std::to_string(artifact_version));
    validate_rounds();
    for (const auto& round : trees)
        for (const Tree& tree : round)
            check_tree_features(tree.root, feature_count);
}

void save_classifier_artifact(const ClassifierModel& model, const std::string& path) {
    with_file_errors([&] { json::write_file(path, model, json::Layout::Pretty); });
}

ClassifierModel read_classifier_artifact_file(const std::string& path) {
    // The tree nesting budget is passed because model documents nest deeper than ordinary records.
    return with_file_errors([&] { return json::read_file<ClassifierModel>(path, kTreeNestingBudget); });
}

ClassifierModel load_classifier_artifact(const std::string& path) {
    // The read leaves the version unchecked; check_loaded must follow before the model is
    // returned, so a bad version or out-of-range feature becomes an invalid-input error instead of
    // a model.
    ClassifierModel model = read_classifier_artifact_file(path);
    model.check_loaded();
    return model;
}

} // namespace zandrel::core
