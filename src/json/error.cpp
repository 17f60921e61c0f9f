/*
 * Builds the JSON layer's read errors and the texts of their messages. A ReadError keeps the bare
 * reason apart from its display text, which gains " at line L column C" only when a position is
 * given. The msg helpers assemble "invalid type", "unknown variant" and similar messages and name
 * the value met. found_f64 uses the error number format, and found_string quotes text in a debug
 * style.
 */
#include "json/error.h"

#include "json/number_format.h"

#include <utility>

namespace zandrel::json {

namespace {

std::string display(const std::string& reason, Position at) {
    return reason + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

} // namespace

// The base Error is initialized before reason_, so it copies reason before the move empties it.
// Without a position, what() and reason() carry the same text.
ReadError::ReadError(std::string reason) : Error(reason), reason_(std::move(reason)) {}

ReadError::ReadError(std::string reason, Position at)
    : Error(display(reason, at)), reason_(std::move(reason)), at_(at), has_position_(true) {}

namespace msg {

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string s = "invalid type: ";
    s.append(found).append(", expected ").append(expected);
    return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string s = "invalid value: ";
    s.append(found).append(", expected ").append(expected);
    return s;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string s = "invalid length " + std::to_string(length) + ", expected ";
    s.append(expected);
    return s;
}

std::string duplicate_field(std::string_view name) {
    std::string s = "duplicate field `";
    s.append(name).append("`");
    return s;
}

std::string missing_field(std::string_view name) {
    std::string s = "missing field `";
    s.append(name).append("`");
    return s;
}

std::string unknown_variant(std::string_view name, std::string_view expected_names) {
    std::string s = "unknown variant `";
    s.append(name).append("`, expected ").append(expected_names);
    return s;
}

// With zero names the result is empty, one name gives "`a`", two give "`a` or `b`", and three or
// more give "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
    std::string s;
    if (count == 0) return s;
    if (count == 1) return s.append("`").append(names[0]).append("`");
    if (count == 2) return s.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    s = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) s += ", ";
        s.append("`").append(names[i]).append("`");
    }
    return s;
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

std::string with_elements(std::string_view expecting, std::size_t count) {
    std::string s(expecting);
    return s.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
}

std::string found_bool(bool value) {
    return value ? "boolean `true`" : "boolean `false`";
}

std::string found_u64(std::uint64_t value) {
    return "integer `" + std::to_string(value) + "`";
}

std::string found_i64(std::int64_t value) {
    return "integer `" + std::to_string(value) + "`";
}

// Non-finite values show as NaN, inf or -inf, and large exponents show without a plus sign, for
// example "floating point `1e20`".
std::string found_f64(double value) {
    return "floating point `" + format_error_f64(value) + "`";
}

// A string shown the way a debug rendering quotes it: quotes, backslashes and control characters escaped.
std::string found_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s = "string \"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        bool escape_code = false;
        // Tab, CR, LF, backslash, quote and NUL get short escapes; continue skips the generic
        // handling below for them.
        switch (c) {
        case '\t':
            s += "\\t";
            continue;
        case '\r':
            s += "\\r";
            continue;
        case '\n':
            s += "\\n";
            continue;
        case '\\':
            s += "\\\\";
            continue;
        case '"':
            s += "\\\"";
            continue;
        case '\0':
            s += "\\0";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f) {
            escape_code = true;
        } else if (c == 0xc2 && i + 1 < text.size()) {
            unsigned char d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) { // C1 control characters
                code = d;
                escape_code = true;
                ++i;
            }
        }
        if (escape_code) {
            s += "\\u{";
            if (code >= 16) s += hex[code >> 4];
            s += hex[code & 15];
            s += '}';
        } else {
            s += static_cast<char>(c);
        }
    }
    s += '"';
    return s;
}

} // namespace msg
} // namespace zandrel::json
