// Reading and writing the JSON documents of the neural artifacts, with the failures as NeuralError Json.
// Included only by the files that hold the record tables.
#pragma once

#include <string>
#include <string_view>

#include "neural/error.h"
#include "json/error.h"
#include "json/record.h"

namespace zandrel::neural {

// Pretty JSON text, two-space indent, no final newline.
template <class T> std::string artifact_to_json(const T& artifact) {
    return json::write_text(artifact, json::Layout::Pretty);
}

// A whole document.
template <class T> T artifact_from_json(std::string_view text) {
    try {
        return json::read_text<T>(text);
    } catch (const json::ReadError& error) {
        throw json_error(error.message());
    }
}

} // namespace zandrel::neural
