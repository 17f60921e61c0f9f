// JSON member table of the regressor model and the names of its prediction transform.
#include "core/booster/model/model.h"

#include "json/enum.h"
#include "json/record.h"
#include "json/value.h"

namespace zandrel::core {

// These strings are the stored form of the transform, so changing either one stops files written
// with the old text from reading.
const json::EnumDesc& json_enum(const PredictionTransform*) {
    static const json::EnumDesc desc = json::enumeration<PredictionTransform>("PredictionTransform")
                                           .unit(PredictionTransform::Identity, "Identity")
                                           .unit(PredictionTransform::Expm1, "Expm1");
    return desc;
}

// prediction_transform is the only member given DefaultValue, with Identity. target_name uses
// OptNull, while the other optional members use OptOmit. The member order here is the order the
// document is written in.
const json::RecordDesc& json_record(const Model*) {
    static const json::RecordDesc desc =
        json::record("Model")
            .field<&Model::artifact_version>("artifact_version") // "u32"
            .field<&Model::metadata, json::OptOmit, json::DefaultInit>("metadata")
            .field<&Model::init_prediction>("init_prediction")
            .field<&Model::learning_rate>("learning_rate")
            .field<&Model::feature_count>("feature_count")
            .field<&Model::feature_schema, json::OptOmit, json::DefaultInit>("feature_schema")
            .field<&Model::target_name, json::OptNull, json::DefaultInit>("target_name")
            .field<&Model::training_config, json::OptOmit, json::DefaultInit>("training_config")
            .field<&Model::training_history, json::OmitEmpty>("training_history")
            .field<&Model::prediction_transform, json::DefaultValue<PredictionTransform::Identity>>(
                "prediction_transform")
            .field<&Model::trees>("trees");
    return desc;
}

std::string Model::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}
// nesting_budget bounds how deeply the text may nest while it is read; the header defaults it to
// the tree nesting budget.
Model Model::deserialize(std::string_view text, int nesting_budget) {
    return json::read_text<Model>(text, nesting_budget);
}
// Reads from a value tree that is already parsed; read_regressor_weights_file uses it for plain
// model documents.
Model Model::deserialize_value(const json::Value& value) {
    return json::read_value<Model>(value);
}

} // namespace zandrel::core
