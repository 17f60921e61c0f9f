// Forecast frequencies and stepping a timestamp forward by whole steps.
#pragma once

#include "core/forecasting/frame/timestamp.h"

#include "json/fwd.h"

#include <cstdint>
#include <string_view>

namespace zandrel::core {

enum class Frequency : std::uint8_t { Hourly, Daily, Weekly };

// 3600, 86400 or 604800.
std::int64_t frequency_step_seconds(Frequency frequency) noexcept;
// "hourly", "daily" or "weekly": the report and JSON name.
std::string_view frequency_name(Frequency frequency) noexcept;

// Exact, case-sensitive aliases: H h hour hourly, D d day daily, W w week weekly. Anything else is invalid
// input: "unsupported forecast frequency {}; expected H, D, or W".
Frequency parse_frequency(std::string_view text);

// The timestamp `steps` whole steps later. Invalid input: "forecast horizon is too large" beyond 2^31 - 1
// steps, "forecast timestamp overflow" outside the calendar.
Timestamp advance_timestamp(Timestamp timestamp, Frequency frequency, std::uint64_t steps);

const json::EnumDesc& json_enum(const Frequency*);

} // namespace zandrel::core
