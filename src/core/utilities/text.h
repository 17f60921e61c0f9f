// Small text helpers shared by the core checks.
#pragma once

#include <string_view>

namespace zandrel::core {

// Removes leading and trailing Unicode white space from UTF-8 text (bytes that do not decode are kept).
std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
// The same at the front only.
std::string_view trim_leading_unicode_whitespace(std::string_view text) noexcept;

// Whether text equals a lower-case word once its ASCII capitals are lowered (nothing else is folded).
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) noexcept;

} // namespace zandrel::core

#include <optional>

namespace zandrel::core {

// Reads a decimal floating-point text: optional sign, then digits with an optional fraction and exponent,
// or the words inf, infinity and nan in any case. Nothing else, not even surrounding blanks, is accepted.
// Too large magnitudes read as infinity, too small ones as zero.
std::optional<double> parse_decimal_f64(std::string_view text) noexcept;

} // namespace zandrel::core
