// A JSON number as read: a non-negative integer literal is u64, a negative one i64, anything with a fraction
// or an exponent, beyond 64 bits, or "-0" is f64. The kinds stay apart from reading to writing.
#pragma once

#include <cstdint>

namespace zandrel::json {

struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    union {
        std::uint64_t u = 0;
        std::int64_t i;
        double f;
    };

    static Number of_u64(std::uint64_t v) {
        Number n;
        n.u = v;
        return n;
    }
    static Number of_i64(std::int64_t v) {
        Number n;
        n.kind = Kind::I64;
        n.i = v;
        return n;
    }
    static Number of_f64(double v) {
        Number n;
        n.kind = Kind::F64;
        n.f = v;
        return n;
    }
    double as_f64() const {
        return kind == Kind::U64 ? static_cast<double>(u) : kind == Kind::I64 ? static_cast<double>(i) : f;
    }
    float as_f32() const {
        return kind == Kind::U64   ? static_cast<float>(u)
               : kind == Kind::I64 ? static_cast<float>(i)
                                   : static_cast<float>(f);
    }
    friend bool operator==(const Number& a, const Number& b) {
        if (a.kind != b.kind) return false;
        return a.kind == Kind::U64 ? a.u == b.u : a.kind == Kind::I64 ? a.i == b.i : a.f == b.f;
    }
};

} // namespace zandrel::json
