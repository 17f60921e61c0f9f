// The backend selection under its spatio-temporal record name.
#include "geo_st/frame/backend.h"

#include "geo_st/frame/error.h"
#include "json/record.h"

namespace zandrel::st {

// Built once on the first call and shared by the codec, the writer and the reader. The three key
// names are the stored form, so renaming one breaks reading of existing JSON.
const json::RecordDesc& compute_backend_selection_record() {
    static const json::RecordDesc desc = json::record("ComputeBackendSelection")
                                             .field<&ComputeBackendSelection::requested>("requested")
                                             .field<&ComputeBackendSelection::selected>("selected")
                                             .field<&ComputeBackendSelection::available>("available");
    return desc;
}

// Errors are not converted here: a read failure leaves as the JSON family's exception, and only
// compute_backend_selection_from_json maps it to Serde.
void BackendSelectionCodec::read(json::Input& in, ComputeBackendSelection& out) {
    json::read_record(in, compute_backend_selection_record(), &out);
}

void BackendSelectionCodec::write(json::Writer& w, const ComputeBackendSelection& v) {
    json::write_record(w, compute_backend_selection_record(), &v);
}

// write_text works on a type-erased pointer, and the lambda restores the type before handing it to
// the codec.
std::string compute_backend_selection_to_json(const ComputeBackendSelection& selection, json::Layout layout) {
    return json::detail::write_text(
        &selection,
        [](json::Writer& w, const void* v) {
            BackendSelectionCodec::write(w, *static_cast<const ComputeBackendSelection*>(v));
        },
        layout);
}

ComputeBackendSelection compute_backend_selection_from_json(std::string_view text) {
    return with_spatio_temporal_errors([&] {
        ComputeBackendSelection selection;
        // The read is limited by the default nesting depth budget, and its failures become Serde
        // through the surrounding wrapper.
        json::detail::read_text(
            text, &selection,
            [](json::Input& in, void* out) {
                BackendSelectionCodec::read(in, *static_cast<ComputeBackendSelection*>(out));
            },
            json::kDefaultDepthBudget);
        return selection;
    });
}

} // namespace zandrel::st
