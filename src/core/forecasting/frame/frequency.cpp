/*
 * Maps each Frequency to its step in seconds and its report name by indexing arrays with the
 * enum's underlying value. It parses frequency text by exact match against a fixed alias table and
 * moves timestamps forward by whole steps, raising invalid input on a bad alias, an oversized step
 * count or an unrepresentable result. Both arrays must follow the enum order Hourly, Daily,
 * Weekly.
 */
#include "core/forecasting/frame/frequency.h"

#include "core/error.h"

#include <array>
#include <string>

namespace zandrel::core {
namespace {

constexpr std::array<std::int64_t, 3> kStepSeconds = {3600, 86400, 604800};
constexpr std::array<std::string_view, 3> kNames = {"hourly", "daily", "weekly"};

struct Alias {
    std::string_view text;
    Frequency frequency;
};
// The alias texts are all distinct and matched case-sensitively, so the order of the table does
// not change any result.
constexpr Alias kAliases[] = {
    {"H", Frequency::Hourly},      {"h", Frequency::Hourly},    {"hour", Frequency::Hourly},
    {"hourly", Frequency::Hourly}, {"D", Frequency::Daily},     {"d", Frequency::Daily},
    {"day", Frequency::Daily},     {"daily", Frequency::Daily}, {"W", Frequency::Weekly},
    {"w", Frequency::Weekly},      {"week", Frequency::Weekly}, {"weekly", Frequency::Weekly},
};

} // namespace

std::int64_t frequency_step_seconds(Frequency frequency) noexcept {
    return kStepSeconds[static_cast<std::size_t>(frequency)];
}

std::string_view frequency_name(Frequency frequency) noexcept {
    return kNames[static_cast<std::size_t>(frequency)];
}

Frequency parse_frequency(std::string_view text) {
    for (const Alias& alias : kAliases)
        if (alias.text == text) return alias.frequency;
    raise_invalid_input("unsupported forecast frequency " + std::string(text) + "; expected H, D, or W");
}

Timestamp advance_timestamp(Timestamp timestamp, Frequency frequency, std::uint64_t steps) {
    // The cap keeps steps times the largest step inside int64. 2147483647 × 604800 is about
    // 1.3e15, far below the int64 limit of about 9.2e18.
    if (steps > 2147483647u) raise_invalid_input("forecast horizon is too large");
    const std::int64_t seconds = static_cast<std::int64_t>(steps) * frequency_step_seconds(frequency);
    std::optional<Timestamp> later = add_seconds(timestamp, seconds);
    // add_seconds gives an empty optional when the sum cannot be represented. That case becomes
    // invalid input instead of a wrapped value.
    if (!later) raise_invalid_input("forecast timestamp overflow");
    return *later;
}

} // namespace zandrel::core
