// Small text helpers shared by the core checks.
#pragma once

#include <string_view>

namespace zandrel::core {

// Removes leading and trailing Unicode white space from UTF-8 text (bytes that do not decode are kept).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
// The same at the front only.
std::string_view trim_leading_unicode_whitespace(std::string_view text) noexcept;

} // namespace zandrel::core

#include <optional>

namespace zandrel::core {

// Reads a decimal floating-point text: optional sign, then digits with an optional fraction and exponent,
// or the words inf, infinity and nan in any case. Nothing else, not even surrounding blanks, is accepted.
// Too large magnitudes read as infinity, too small ones as zero.
std::optional<double> parse_decimal_f64(std::string_view text) noexcept;

} // namespace zandrel::core
