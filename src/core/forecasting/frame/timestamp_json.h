// How forecasting records hold a timestamp in JSON: "YYYY-MM-DDTHH:MM:SS" with a 3, 6 or 9 digit fraction
// when there is one. For the *_json.cpp files only.
#pragma once

#include "core/forecasting/frame/timestamp.h"
#include "json/record.h"

#include <string>

namespace zandrel::core {

struct TimestampCodec {
    using type = Timestamp;
    static void read(json::Input& in, Timestamp& out) {
        if (in.peek() != json::Kind::String) in.invalid_type("a formatted date and time string");
        const DateTimeTextResult result = parse_forecast_datetime_text(in.take_string());
        if (result.issue) in.fail(std::string(date_time_text_issue_message(*result.issue)));
        out = result.timestamp;
    }
    static void write(json::Writer& w, Timestamp value) { w.string(forecast_datetime_text(value)); }
};

} // namespace zandrel::core
