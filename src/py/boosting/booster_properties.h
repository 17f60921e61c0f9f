// Read-only properties that the booster classes (regressor, classifier, ranker) share: the selected backend,
// the graph settings and what the fitted model reports. Each class names its own Self.
#pragma once

#include "py/boosting/booster_results.h"
#include "py/frame/classes.h"
#include "json/writer.h"

#include <cstdint>
#include <string_view>

namespace zandrel::py::booster_properties {

// Takes a reference to the Python object's state through self_ref and hands the state to the
// getter, whose Python value it returns unchanged.
template <class Self, class F> Ref read(Call& c, F&& get) {
    auto self = self_ref<Self>(c);
    return get(*self);
}

template <class Self> Ref selected_backend(Call& c) {
    return read<Self>(c, [](const Self& s) {
        // Prefers the backend the fitted model recorded as selected; if there is no model, no
        // training config or no backend record, it falls back to the requested setting, so an
        // unfitted object built with backend="cpu" reports "cpu".
        if (s.model && s.model->training_config && s.model->training_config->backend)
            return to_py(std::string_view(s.model->training_config->backend->selected));
        return to_py(std::string_view(s.settings.backend));
    });
}

template <class Self> Ref graph_indptr(Call& c) {
    return read<Self>(c, [](const Self& s) {
        // An index array that was not given reads as None rather than as an empty list.
        return s.settings.graph.indptr ? u64_list(*s.settings.graph.indptr) : none();
    });
}

template <class Self> Ref graph_indices(Call& c) {
    return read<Self>(c, [](const Self& s) {
        return s.settings.graph.indices ? u64_list(*s.settings.graph.indices) : none();
    });
}

template <class Self> Ref graph_weights(Call& c) {
    return read<Self>(c, [](const Self& s) {
        return s.settings.graph.weights ? to_py(*s.settings.graph.weights) : none();
    });
}

template <class Self> Ref graph_smoothing(Call& c) {
    return read<Self>(c, [](const Self& s) { return to_py(s.settings.graph.smoothing); });
}

template <class Self> Ref graph_smoothing_iterations(Call& c) {
    return read<Self>(c, [](const Self& s) { return to_py(s.settings.graph.iterations); });
}

template <class Self> Ref feature_count(Call& c) {
    return read<Self>(c, [](const Self& s) {
        // An unfitted object reports 0 features.
        return to_py(static_cast<std::uint64_t>(s.model ? s.model->feature_count : 0));
    });
}

template <class Self> Ref requires_sparse_sets(Call& c) {
    // An unfitted object reports False.
    return read<Self>(c,
                      [](const Self& s) { return to_py_bool(s.model && s.model->requires_sparse_sets()); });
}

template <class Self> Ref feature_schema_json(Call& c) {
    return read<Self>(c, [](const Self& s) {
        // None both when the object is unfitted and when the fitted model carries no schema.
        if (!s.model || !s.model->feature_schema) return none();
        return optional_text(s.model->feature_schema->serialize(json::Layout::Compact));
    });
}

template <class Self> Ref metadata_json(Call& c) {
    return read<Self>(c, [](const Self& s) {
        // Like the schema, None when unfitted or when the model holds no metadata.
        if (!s.model || !s.model->metadata) return none();
        return optional_text(s.model->metadata->serialize(json::Layout::Compact));
    });
}

template <class Self> Ref training_config_json(Call& c) {
    return read<Self>(c, [](const Self& s) {
        if (!s.model || !s.model->training_config) return none();
        return optional_text(s.model->training_config->serialize(json::Layout::Compact));
    });
}

template <class Self> Ref training_history_json(Call& c) {
    return read<Self>(c, [](const Self& s) {
        // An unfitted object gives the text of an empty JSON array, not None as the other JSON
        // properties do.
        if (!s.model) return to_py(std::string_view("[]"));
        return optional_text(
            core::training_history_to_json(s.model->training_history, json::Layout::Compact));
    });
}

} // namespace zandrel::py::booster_properties
