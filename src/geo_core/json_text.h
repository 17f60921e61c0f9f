// Reading geo records from JSON text: a reader failure becomes the family's serialization error, carrying the
// reader's message and position.
#pragma once

#include "geo_core/error.h"
#include "json/error.h"
#include "json/record.h"

#include <string_view>

namespace zandrel::geo {

template <class T> T read_geo_json(std::string_view text) {
    try {
        return json::read_text<T>(text);
    } catch (const json::ReadError& e) {
        throw GeoCoreError::serialization(e.what());
    }
}

} // namespace zandrel::geo
