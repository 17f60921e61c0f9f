// JSON shapes of the classifier settings and its objective names.
#include "core/booster/config/classifier_config.h"

#include "json/enum.h"
#include "json/record.h"

namespace zandrel::core {

const json::EnumDesc& json_enum(const ClassificationObjective*) {
    // The static local is built once, on the first call, and later calls return the same
    // descriptor.
    static const json::EnumDesc desc =
        json::enumeration<ClassificationObjective>("ClassificationObjective")
            .unit(ClassificationObjective::BinaryLogLoss, "BinaryLogLoss")
            .unit(ClassificationObjective::MulticlassLogLoss, "MulticlassLogLoss");
    return desc;
}

const json::RecordDesc& json_record(const ClassifierTrainingConfigMetadata*) {
    using C = ClassifierTrainingConfigMetadata;
    // Keys are listed in the struct's member order. The defaults given for constant_lambda_l2
    // (0.0) and fuzzy_kernel (Linear) equal the struct's own member initializers. OmitEmpty on
    // class_weights follows the struct's rule that an empty list means no class weights.
    static const json::RecordDesc desc =
        json::record("ClassifierTrainingConfigMetadata")
            .field<&C::backend, json::OptOmit, json::DefaultInit>("backend")
            .field<&C::n_estimators>("n_estimators")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::max_depth>("max_depth")
            .field<&C::min_samples_leaf>("min_samples_leaf")
            .field<&C::min_gain>("min_gain")
            .field<&C::splitters>("splitters")
            .field<&C::leaf_predictor>("leaf_predictor")
            .field<&C::linear_leaf_features>("linear_leaf_features")
            .field<&C::linear_lambda_l2>("linear_lambda_l2")
            .field<&C::constant_lambda_l2, json::DefaultValue<0.0>>("constant_lambda_l2")
            .field<&C::fuzzy>("fuzzy")
            .field<&C::fuzzy_bandwidth>("fuzzy_bandwidth")
            .field<&C::fuzzy_kernel, json::DefaultValue<FuzzyKernel::Linear>>("fuzzy_kernel")
            .field<&C::objective>("objective")
            .field<&C::class_count>("class_count")
            .field<&C::class_weights, json::OmitEmpty>("class_weights")
            .field<&C::graph_leaf_smoothing, json::OptOmit, json::DefaultInit>("graph_leaf_smoothing");
    return desc;
}

// Writing goes through the json_record table above, so the key names and omission options come
// from there.
std::string ClassifierTrainingConfigMetadata::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}

// Reading uses the same table as serialize, so the key names accepted are the ones serialize
// writes.
ClassifierTrainingConfigMetadata ClassifierTrainingConfigMetadata::deserialize(std::string_view text) {
    return json::read_text<ClassifierTrainingConfigMetadata>(text);
}

} // namespace zandrel::core
