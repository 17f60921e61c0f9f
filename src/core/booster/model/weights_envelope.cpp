/*
 * Writes and reads the regressor's weights envelope. Writing builds an EnvelopeView on the stack
 * and passes it to write_envelope, which emits the envelope keys and then the model in place, so
 * the model is never copied into a WeightsArtifact. Reading goes the other way, converting a
 * parsed value through the WeightsArtifact member table. Both writers take the backend text from
 * weights_backend_text.
 */
#include "core/booster/model/weights_envelope.h"

#include "json/record.h"
#include "json/value.h"

namespace zandrel::core {
namespace {

// Holds only a pointer to the model, which must outlive the write; both writers keep the view on
// their own stack for just that call.
struct EnvelopeView {
    const Model* model;
    std::string backend;
};

// `p` must point at an EnvelopeView, the only type both callers pass. The keys are written in the
// same order as the WeightsArtifact member table, so what is written here reads back through that
// table.
void write_envelope(json::Writer& w, const void* p) {
    const auto& view = *static_cast<const EnvelopeView*>(p);
    w.begin_object();
    w.key("artifact_type");
    w.string(kWeightsArtifactType);
    w.key("weights_artifact_version");
    w.u64(kWeightsArtifactVersion);
    w.key("model_artifact_version");
    // Copies the wrapped model's own artifact_version rather than a constant, so the two versions
    // in the file always agree.
    w.u64(view.model->artifact_version);
    w.key("backend");
    w.string(view.backend);
    w.key("model");
    json::write(w, *view.model);
    w.end_object();
}

} // namespace

const json::RecordDesc& json_record(const WeightsArtifact*) {
    static const json::RecordDesc desc =
        json::record("WeightsArtifact")
            .field<&WeightsArtifact::artifact_type>("artifact_type")
            .field<&WeightsArtifact::weights_artifact_version>("weights_artifact_version")
            .field<&WeightsArtifact::model_artifact_version>("model_artifact_version")
            .field<&WeightsArtifact::backend>("backend")
            .field<&WeightsArtifact::model>("model");
    return desc;
}

WeightsArtifact WeightsArtifact::deserialize_value(const json::Value& value) {
    return json::read_value<WeightsArtifact>(value);
}

// Both the training configuration and its backend entry must be present; if either is absent, the
// default text is used.
std::string weights_backend_text(const Model& model) {
    if (model.training_config && model.training_config->backend)
        return model.training_config->backend->selected;
    return std::string(kDefaultWeightsBackend);
}

void write_weights_file(const std::string& path, const Model& model) {
    EnvelopeView view{&model, weights_backend_text(model)};
    json::detail::write_file(path, &view, &write_envelope, json::Layout::Pretty);
}

std::string weights_to_json(const Model& model, json::Layout layout) {
    EnvelopeView view{&model, weights_backend_text(model)};
    return json::detail::write_text(&view, &write_envelope, layout);
}

} // namespace zandrel::core
