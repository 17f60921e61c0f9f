// The three layouts of a float in text. Each has one home here.
#pragma once

#include <string>

namespace zandrel::json {

// Artifact JSON: shortest round-trip digits; fixed notation when the decimal exponent of the leading digit
// lies in -5..15 (100.0, 0.00001, 12.34), else 1e-6, 1.5e-7, 1e+16; -0.0; NaN and infinities as null.
void append_f64(std::string& out, double x);
// The same layout with the shortest digits of the single-precision value, fixed for exponents -6..12
// (0.000001, 1000000000000.0), else 1e-7, 1.5e+13.
void append_f32(std::string& out, float x);
std::string format_f64(double x);
std::string format_f32(float x);

// The value inside "floating point `{}`" of reader messages: plain for 1e-5 <= |x| < 1e16 with ".0" on whole
// numbers (2.0, 0.00001), else mantissa, "e" and exponent without a plus sign (1e16, 1.5e-6).
std::string format_error_f64(double x);

// A float inside plain message text: shortest digits, never an exponent, no ".0" on whole numbers
// (1, 0.5, 10000000000000000, 0.0000001, -0, NaN, inf, -inf).
std::string format_plain_f64(double x);
std::string format_plain_f32(float x);

} // namespace zandrel::json
