// JSON member tables of the booster settings. The training configuration is one flat record whose members
// after `backend` are the settings themselves; its table reuses the settings' members through the nested
// `config`.
#include "core/booster/config/config.h"

#include "json/enum.h"
#include "json/error.h"
#include "json/record.h"
#include "json/value.h"

namespace zandrel::core {
namespace {

// A member of BoosterConfig seen as a member of TrainingConfigMetadata.
template <auto Ptr, class... Opts> json::FieldDesc setting(std::string_view name) {
    // One inner descriptor exists per instantiation of Ptr and Opts. The lambdas below capture
    // nothing and reach it through this static, which lets them stand as plain accessors.
    static const json::FieldDesc inner = json::field<Ptr, Opts...>(name);
    // The copy keeps the name and every option of the inner field; only the accessors below are
    // replaced.
    json::FieldDesc f = inner;
    // The hook receives the outer TrainingConfigMetadata and passes its nested config on, since
    // the inner field addresses BoosterConfig members.
    f.read = [](json::Input& in, void* r) {
        inner.read(in, &static_cast<TrainingConfigMetadata*>(r)->config);
    };
    f.write = [](json::Writer& w, const void* r) {
        inner.write(w, &static_cast<const TrainingConfigMetadata*>(r)->config);
    };
    // The optional hooks are wrapped only when the inner field has them, so a field without
    // omission or absence handling stays without it in the flat record.
    if (inner.omitted != nullptr)
        f.omitted = [](const void* r) {
            return inner.omitted(&static_cast<const TrainingConfigMetadata*>(r)->config);
        };
    if (inner.absent != nullptr)
        f.absent = [](void* r) { inner.absent(&static_cast<TrainingConfigMetadata*>(r)->config); };
    return f;
}

using C = BoosterConfig;

} // namespace

// Every setting always present; absent graph settings as null. Used for the value form only.
const json::RecordDesc& json_record(const BoosterConfig*) {
    // Unlike the training table, no member here carries a default or an omission option. The keys
    // follow the struct's declaration order.
    static const json::RecordDesc desc =
        json::record("BoosterConfig")
            .field<&C::n_estimators>("n_estimators")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::max_depth>("max_depth")
            .field<&C::min_samples_leaf>("min_samples_leaf")
            .field<&C::min_gain>("min_gain")
            .field<&C::splitters>("splitters")
            .field<&C::leaf_predictor>("leaf_predictor")
            .field<&C::linear_leaf_features>("linear_leaf_features")
            .field<&C::linear_lambda_l2>("linear_lambda_l2")
            .field<&C::constant_lambda_l2>("constant_lambda_l2")
            .field<&C::fuzzy>("fuzzy")
            .field<&C::fuzzy_bandwidth>("fuzzy_bandwidth")
            .field<&C::fuzzy_kernel>("fuzzy_kernel")
            .field<&C::loss>("loss")
            .field<&C::monotonic_constraints>("monotonic_constraints")
            .field<&C::interaction_constraints>("interaction_constraints")
            .field<&C::graph_split_regularization, json::OptNull>("graph_split_regularization")
            .field<&C::graph_leaf_smoothing, json::OptNull>("graph_leaf_smoothing");
    return desc;
}

const json::RecordDesc& json_record(const TrainingConfigMetadata*) {
    // The table is built in a lambda because the settings are pushed as ready-made FieldDesc
    // values rather than through the builder's field calls.
    static const json::RecordDesc desc = [] {
        // backend goes in through the builder first, so it is the first key of the flat record.
        json::RecordDesc d =
            json::record("TrainingConfigMetadata")
                .field<&TrainingConfigMetadata::backend, json::OptOmit, json::DefaultInit>("backend");
        d.fields.push_back(setting<&C::n_estimators>("n_estimators"));
        d.fields.push_back(setting<&C::learning_rate>("learning_rate"));
        d.fields.push_back(setting<&C::max_depth>("max_depth"));
        d.fields.push_back(setting<&C::min_samples_leaf>("min_samples_leaf"));
        d.fields.push_back(setting<&C::min_gain>("min_gain"));
        d.fields.push_back(setting<&C::splitters>("splitters"));
        d.fields.push_back(setting<&C::leaf_predictor>("leaf_predictor"));
        d.fields.push_back(setting<&C::linear_leaf_features>("linear_leaf_features"));
        d.fields.push_back(setting<&C::linear_lambda_l2>("linear_lambda_l2"));
        // From here on the options differ from the BoosterConfig table: defaults for
        // constant_lambda_l2, fuzzy_kernel and loss, OmitEmpty for the two constraint lists, and
        // OptOmit for the graph settings.
        d.fields.push_back(setting<&C::constant_lambda_l2, json::DefaultValue<0.0>>("constant_lambda_l2"));
        d.fields.push_back(setting<&C::fuzzy>("fuzzy"));
        d.fields.push_back(setting<&C::fuzzy_bandwidth>("fuzzy_bandwidth"));
        d.fields.push_back(
            setting<&C::fuzzy_kernel, json::DefaultValue<FuzzyKernel::Linear>>("fuzzy_kernel"));
        d.fields.push_back(setting<&C::loss, json::DefaultInit>("loss"));
        d.fields.push_back(setting<&C::monotonic_constraints, json::OmitEmpty>("monotonic_constraints"));
        d.fields.push_back(setting<&C::interaction_constraints, json::OmitEmpty>("interaction_constraints"));
        d.fields.push_back(setting<&C::graph_split_regularization, json::OptOmit, json::DefaultInit>(
            "graph_split_regularization"));
        d.fields.push_back(
            setting<&C::graph_leaf_smoothing, json::OptOmit, json::DefaultInit>("graph_leaf_smoothing"));
        // This is set after the last push so it counts all fields: backend plus the 18 settings,
        // 19 in all.
        d.length_text = json::msg::with_elements(d.expecting, d.fields.size());
        return d;
    }();
    return desc;
}

// The value form goes through the BoosterConfig table rather than the flat training table, so it
// has no backend key.
json::Value BoosterConfig::serialize_value() const {
    return json::to_value(*this);
}

std::string TrainingConfigMetadata::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}
// Text and value reading share the flat table, so both take the same keys and defaults.
TrainingConfigMetadata TrainingConfigMetadata::deserialize(std::string_view text) {
    return json::read_text<TrainingConfigMetadata>(text);
}
TrainingConfigMetadata TrainingConfigMetadata::deserialize_value(const json::Value& value) {
    return json::read_value<TrainingConfigMetadata>(value);
}

} // namespace zandrel::core
