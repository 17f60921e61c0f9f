/*
 * Trims Unicode white space from UTF-8 text and parses decimal floating-point strictly. Trimming
 * decodes one code point at a time and stops at the first sequence that does not decode or is not
 * white space, so undecodable bytes stay in place; the results are views into the input. Parsing
 * strips one sign, then either matches the words inf, infinity or nan, or checks a plain decimal
 * grammar before handing the digits to from_chars, with strtod used only for out-of-range
 * magnitudes.
 */
#include "core/utilities/text.h"

#include <cstdint>

namespace zandrel::core {
namespace {

// The set matches the Unicode White_Space property: the ASCII controls tab through carriage
// return, space, next line, no-break space, ogham space mark, the U+2000 to U+200A spaces, the
// line and paragraph separators, narrow no-break space, medium mathematical space and ideographic
// space.
bool is_white_space(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes the code point starting at `i`; returns its byte length or 0 when the bytes do not decode.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4; a continuation byte or 0xF8 and above gives 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the text does not decode.
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // For C3 A9, c starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        c = (c << 6) | (b & 0x3F);
    }
    out = c;
    return len;
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

std::string_view trim_leading_unicode_whitespace(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t len = decode_at(text, begin, c);
        if (len == 0 || !is_white_space(c)) break;
        begin += len;
    }
    return text.substr(begin);
}

// Walks back over continuation bytes to the candidate lead byte, then requires the decoded length
// to reach exactly the current end, so stray continuation bytes or truncated sequences stop the
// trim; for "a" followed by C2 A0, start steps back from 2 to 1, decodes 2 bytes to U+00A0, and
// end becomes 1.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
    text = trim_leading_unicode_whitespace(text);
    // The front is already trimmed, so the backward scan never goes below the start of the view.
    const std::size_t begin = 0;
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        char32_t c = 0;
        const std::size_t len = decode_at(text, start, c);
        if (len != end - start || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace zandrel::core

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace zandrel::core {

// Only ASCII A to Z are lowered and only in text, so lower_word must already be lower case; other
// bytes, including multi-byte UTF-8, compare exactly.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) noexcept {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Digits with an optional fraction (at least one digit overall), then an optional exponent with digits.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0, mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

} // namespace

std::optional<double> parse_decimal_f64(std::string_view text) noexcept {
    bool negative = false;
    std::string_view body = text;
    // Only one sign is stripped, before the word checks, so "-inf" and "+nan" are read while "--1"
    // fails the grammar.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double value = 0.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (equals_ignoring_case(body, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        // The grammar runs first because from_chars accepts a leading minus of its own, which
        // would let "--1" read as 1 after negation.
        if (!is_decimal_number(body)) return std::nullopt;
        const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
        // On out-of-range results from_chars leaves value untouched, so strtod supplies the
        // infinity or underflowed value.
        if (ec == std::errc::result_out_of_range) {
            // Rare: let strtod pick infinity or the underflowed value.
            try {
                value = std::strtod(std::string(body).c_str(), nullptr);
            } catch (...) {
                // The string copy can throw on allocation, and this function is noexcept, so the
                // failure is turned into no value.
                return std::nullopt;
            }
        } else if (ec != std::errc() || end != body.data() + body.size()) {
            return std::nullopt;
        }
    }
    // Negation comes after parsing, so "-0" yields negative zero and "-inf" negative infinity.
    return negative ? -value : value;
}

} // namespace zandrel::core
