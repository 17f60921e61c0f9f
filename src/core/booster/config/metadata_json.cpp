// JSON member tables of the model metadata and the per-round training metric.
#include "core/booster/config/metadata.h"

#include "json/record.h"
#include "json/value.h"

namespace zandrel::core {

const json::RecordDesc& json_record(const ModelMetadata*) {
    // Keys are written in this order: library_name, library_version, then description.
    static const json::RecordDesc desc =
        json::record("ModelMetadata")
            .field<&ModelMetadata::library_name>("library_name")
            .field<&ModelMetadata::library_version>("library_version")
            .field<&ModelMetadata::description, json::OptOmit, json::DefaultInit>("description");
    return desc;
}

const json::RecordDesc& json_record(const TrainingMetric*) {
    // fit_classifier fills these with iteration counted from 1 and a name of "train/" followed by
    // the objective's metric name.
    static const json::RecordDesc desc = json::record("TrainingMetric")
                                             .field<&TrainingMetric::iteration>("iteration")
                                             .field<&TrainingMetric::name>("name")
                                             .field<&TrainingMetric::value>("value");
    return desc;
}

json::Value ModelMetadata::serialize_value() const {
    return json::to_value(*this);
}
std::string ModelMetadata::serialize(json::Layout layout) const {
    return json::write_text(*this, layout);
}

// The whole vector is written as one array, with each element going through the TrainingMetric
// table above.
std::string training_history_to_json(const std::vector<TrainingMetric>& history, json::Layout layout) {
    return json::write_text(history, layout);
}

} // namespace zandrel::core
