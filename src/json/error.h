// Read failures of the JSON layer and every message text they carry. A message is built here once and thrown
// by whichever reader met it; text readers add " at line L column C", value-tree readers add nothing.
#pragma once

#include "base/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zandrel::json {

struct Position {
    std::size_t line = 0;   // from 1
    std::size_t column = 0; // bytes from the start of the line; 0 just after a line feed
};

// The one error of every JSON read. what() is the display text; reason() is the message without position, for
// callers that put their own prefix in front.
class ReadError : public Error {
public:
    explicit ReadError(std::string reason);
    ReadError(std::string reason, Position at);

    const std::string& reason() const noexcept { return reason_; }
    bool has_position() const noexcept { return has_position_; }
    Position position() const noexcept { return at_; }

private:
    std::string reason_;
    Position at_;
    bool has_position_ = false;
};

namespace msg {

// Syntax messages of the text reader.
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view key_must_be_a_string = "key must be a string";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view invalid_unicode_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view recursion_limit_exceeded = "recursion limit exceeded";

// Templates of the record and enumeration rules.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::string_view expected_names);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);
// "3 elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t count);
// "struct X with 3 elements", "struct X with 1 element".
std::string with_elements(std::string_view expecting, std::size_t count);

// How a value met is named in "invalid type" and "invalid value" messages.
std::string found_bool(bool value);
std::string found_u64(std::uint64_t value);
std::string found_i64(std::int64_t value);
std::string found_f64(double value);
std::string found_string(std::string_view text);
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
inline constexpr std::string_view found_unit_variant = "unit variant";

} // namespace msg
} // namespace zandrel::json
