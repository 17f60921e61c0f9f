// JSON member table of the ranker model, and its model file.
#include "core/booster/model/ranker_model.h"

#include "base/error.h"
#include "core/error.h"
#include "json/error.h"
#include "json/record.h"

#include <string>
#include <utility>

namespace zandrel::core {
namespace {

// Rethrows IoError as CoreError model IO and json::ReadError as CoreError serialization, leaving
// any other exception unchanged; decltype(auto) carries through either void or the read model.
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

const json::RecordDesc& json_record(const RankerModel*) {
    using M = RankerModel;
    // Built once on the first call. The ranker document stores objective and init_score, and has
    // no prediction_transform member because ranker scores are never transformed.
    static const json::RecordDesc desc =
        json::record("RankerModel")
            .field<&M::artifact_version>("artifact_version") // "u32"
            .field<&M::metadata, json::OptOmit, json::DefaultInit>("metadata")
            .field<&M::objective>("objective")
            .field<&M::init_score>("init_score")
            .field<&M::learning_rate>("learning_rate")
            .field<&M::feature_count>("feature_count")
            .field<&M::feature_schema, json::OptOmit, json::DefaultInit>("feature_schema")
            .field<&M::training_config, json::OptOmit, json::DefaultInit>("training_config")
            .field<&M::training_history, json::OmitEmpty>("training_history")
            .field<&M::trees>("trees");
    return desc;
}

std::string RankerModel::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}

RankerModel RankerModel::deserialize(std::string_view text, int nesting_budget) {
    return json::read_text<RankerModel>(text, nesting_budget);
}

// The version is refused before any tree is inspected. Trees are a flat list here, one level
// shallower than the classifier's rounds, and need no round validation.
void RankerModel::check_loaded() const {
    if (artifact_version != kRankerArtifactVersion)
        raise_invalid_input("unsupported ranker model artifact version " + std::to_string(artifact_version));
    for (const Tree& tree : trees)
        check_tree_features(tree.root, feature_count);
}

void save_ranker_artifact(const RankerModel& model, const std::string& path) {
    with_file_errors([&] { json::write_file(path, model, json::Layout::Pretty); });
}

RankerModel read_ranker_artifact_file(const std::string& path) {
    // The nesting budget is passed because tree documents nest deeper than ordinary records.
    return with_file_errors([&] { return json::read_file<RankerModel>(path, kTreeNestingBudget); });
}

RankerModel load_ranker_artifact(const std::string& path) {
    // The file read skips all checks, so check_loaded must run before the model is handed out.
    RankerModel model = read_ranker_artifact_file(path);
    model.check_loaded();
    return model;
}

} // namespace zandrel::core
