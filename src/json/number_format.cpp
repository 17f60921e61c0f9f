/*
 * Formats floats as decimal text from their shortest round-trip digits. decompose splits the
 * to_chars scientific output into a digit string and the exponent of its first digit, then fixed
 * or exponent lays those digits out. The writer format turns non-finite values into null and adds
 * ".0" and "e+"; the error format writes NaN and inf without "e+"; the plain format is always
 * fixed with no ".0".
 */
#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zandrel::json {

namespace {

// A finite float as its shortest round-trip digits d1 d2 ... dn and the decimal exponent of d1.
struct Digits {
    bool negative = false;
    char d[40];
    int n = 0;
    int exp = 0;
};

// For example, 1234.5 prints as "1.2345e+03", giving digits "12345" with n = 5 and exp = 3. d[40]
// comfortably holds the at most 17 digits of a double.
template <class F> Digits decompose(F x) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    Digits out;
    const char* p = buf;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') out.d[out.n++] = *p;
    ++p; // 'e'
    int sign = 1;
    if (p < r.ptr && (*p == '-' || *p == '+')) sign = (*p++ == '-') ? -1 : 1;
    int e = 0;
    for (; p < r.ptr; ++p)
        e = e * 10 + (*p - '0');
    out.exp = sign * e;
    return out;
}

// Three cases. With exp < 0, 0.00125 (digits 125, exp -3) becomes "0.00125". When all digits are
// integral, 1200 (digits 12, exp 3) is zero-padded to "1200", plus ".0" if point_zero is set.
// Otherwise the point splits the digits, so digits 12345 with exp 3 become "1234.5".
void fixed(std::string& out, const Digits& d, bool point_zero) {
    if (d.negative) out += '-';
    if (d.exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out.append(d.d, static_cast<std::size_t>(d.n));
    } else if (d.n <= d.exp + 1) {
        out.append(d.d, static_cast<std::size_t>(d.n));
        out.append(static_cast<std::size_t>(d.exp + 1 - d.n), '0');
        if (point_zero) out += ".0";
    } else {
        out.append(d.d, static_cast<std::size_t>(d.exp + 1));
        out += '.';
        out.append(d.d + d.exp + 1, static_cast<std::size_t>(d.n - d.exp - 1));
    }
}

// For example, 1.5e20 becomes "1.5e+20" with plus_sign and "1.5e20" without. A single digit gets
// no point, so 1e-7 is written "1e-7".
void exponent(std::string& out, const Digits& d, bool plus_sign) {
    if (d.negative) out += '-';
    out += d.d[0];
    if (d.n > 1) {
        out += '.';
        out.append(d.d + 1, static_cast<std::size_t>(d.n - 1));
    }
    out += 'e';
    if (d.exp < 0)
        out += '-';
    else if (plus_sign)
        out += '+';
    out += std::to_string(std::abs(d.exp));
}

template <class F> void artifact(std::string& out, F x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // Single precision keeps fixed notation for decimal exponents -6..12, double precision for -5..15.
    constexpr int low = sizeof(F) == sizeof(float) ? -6 : -5;
    constexpr int high = sizeof(F) == sizeof(float) ? 12 : 15;
    Digits d = decompose(x);
    // For double, 1e15 is written "1000000000000000.0" while 1e16 becomes "1e+16"; 1e-5 is written
    // "0.00001" while 1e-6 becomes "1e-6".
    if (d.exp >= low && d.exp <= high)
        fixed(out, d, true);
    else
        exponent(out, d, true);
}

// Overwrites out, not appends, and returns true only for NaN or an infinity.
template <class F> bool non_finite(std::string& out, F x) {
    if (std::isnan(x))
        out = "NaN";
    else if (std::isinf(x))
        out = x < 0 ? "-inf" : "inf";
    else
        return false;
    return true;
}

// Never switches to exponent form, so 1e20 is written as 21 digits and 2.0 as "2".
template <class F> std::string plain(F x) {
    std::string out;
    if (non_finite(out, x)) return out;
    fixed(out, decompose(x), false);
    return out;
}

} // namespace

void append_f64(std::string& out, double x) {
    artifact(out, x);
}
void append_f32(std::string& out, float x) {
    artifact(out, x);
}

std::string format_f64(double x) {
    std::string s;
    artifact(s, x);
    return s;
}

std::string format_f32(float x) {
    std::string s;
    artifact(s, x);
    return s;
}

std::string format_error_f64(double x) {
    std::string out;
    if (non_finite(out, x)) return out;
    Digits d = decompose(x);
    if (d.exp >= -5 && d.exp <= 15)
        fixed(out, d, true);
    else
        exponent(out, d, false);
    return out;
}

std::string format_plain_f64(double x) {
    return plain(x);
}
std::string format_plain_f32(float x) {
    return plain(x);
}

} // namespace zandrel::json
