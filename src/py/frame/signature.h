// The text signature of a callable as a compile-time value: "fit($self, x, y, sample_weight=None)".
// A malformed text, a receiver in the wrong place or a required parameter after an optional one fails to
// compile; the names themselves are read once at registration.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zandrel::py {

// Set from a leading "$self" or "$cls" in the parameter list; None when neither appears.
enum class Receiver : std::uint8_t { None, Self, Cls };

// The parser rejects a signature whose parameter count, receiver excluded, exceeds this.
inline constexpr std::size_t kMaxParameters = 64;

namespace sig_detail {
// Reached only during constant evaluation of a bad signature: the compiler reports the call.
void malformed_signature(const char* why);

constexpr bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_ident(char c) {
    return is_ident_start(c) || (c >= '0' && c <= '9');
}
} // namespace sig_detail

// N counts the literal's terminating null, so parsing stops at index N - 1. For "fit($self, x, y,
// sample_weight=None)" it yields receiver Self, n_params 3 and n_required 2.
template <std::size_t N> struct Sig {
    char text[N]{};
    Receiver receiver = Receiver::None;
    std::uint16_t n_params = 0;
    std::uint16_t n_required = 0;

    consteval Sig(const char (&s)[N]) {
        using namespace sig_detail;
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
        std::size_t i = 0;
        // Index of the terminating null; every scan checks i against it before reading.
        const std::size_t end = N - 1;
        if (i >= end || !is_ident_start(text[i]))
            malformed_signature("a signature starts with the callable's name");
        while (i < end && is_ident(text[i]))
            ++i;
        if (i >= end || text[i] != '(') malformed_signature("the name is followed by '('");
        ++i;
        // optional_seen makes a required name after a defaulted one fail. first is true until one
        // item has been parsed, so "f()" is accepted with no parameters.
        bool optional_seen = false;
        bool first = true;
        while (true) {
            while (i < end && text[i] == ' ')
                ++i;
            if (i >= end) malformed_signature("missing ')'");
            if (text[i] == ')') {
                // first is false here only after a ',' was consumed, so a trailing comma as in
                // "f(a, )" fails.
                if (!first) malformed_signature("a parameter list does not end with ','");
                ++i;
                break;
            }
            // The receiver is counted in neither n_params nor n_required, and it must be the
            // list's first item.
            if (text[i] == '$') {
                if (!first) malformed_signature("a receiver comes first");
                ++i;
                std::size_t start = i;
                while (i < end && is_ident(text[i]))
                    ++i;
                std::size_t len = i - start;
                if (len == 4 && text[start] == 's' && text[start + 1] == 'e' && text[start + 2] == 'l' &&
                    text[start + 3] == 'f') {
                    receiver = Receiver::Self;
                } else if (len == 3 && text[start] == 'c' && text[start + 1] == 'l' &&
                           text[start + 2] == 's') {
                    receiver = Receiver::Cls;
                } else {
                    malformed_signature("the receiver is $self or $cls");
                }
            } else {
                if (!is_ident_start(text[i])) malformed_signature("a parameter name is an identifier");
                while (i < end && is_ident(text[i]))
                    ++i;
                ++n_params;
                // A default may be quoted text, which may hold commas and spaces, or a bare token
                // running to the next ',', ')' or space. Its value is never checked.
                if (i < end && text[i] == '=') {
                    ++i;
                    optional_seen = true;
                    if (i >= end) malformed_signature("a default is missing");
                    if (text[i] == '"') {
                        ++i;
                        while (i < end && text[i] != '"')
                            ++i;
                        if (i >= end) malformed_signature("unterminated text default");
                        ++i;
                    } else {
                        std::size_t start = i;
                        while (i < end && text[i] != ',' && text[i] != ')' && text[i] != ' ')
                            ++i;
                        if (i == start) malformed_signature("a default is missing");
                    }
                } else {
                    // For example, "f(a=1, b)" fails here on b.
                    if (optional_seen) malformed_signature("required parameters come before optional ones");
                    ++n_required;
                }
            }
            // Clearing first after the receiver too means a second "$self" fails as not coming
            // first.
            first = false;
            while (i < end && text[i] == ' ')
                ++i;
            if (i < end && text[i] == ',') {
                ++i;
                first = false;
                continue;
            }
            if (i < end && text[i] == ')') {
                ++i;
                break;
            }
            malformed_signature("parameters are separated by ','");
        }
        // Anything after the closing ')', trailing spaces included, fails.
        if (i != end) malformed_signature("nothing follows the parameter list");
        if (n_params > kMaxParameters) malformed_signature("too many parameters");
    }
};

// A getter's attribute name.
template <std::size_t N> struct Name {
    char text[N]{};
    consteval Name(const char (&s)[N]) {
        using namespace sig_detail;
        for (std::size_t i = 0; i < N; ++i)
            text[i] = s[i];
        // N < 2 rejects the empty literal, whose only element is the null.
        if (N < 2 || !is_ident_start(text[0])) malformed_signature("an attribute name is an identifier");
        for (std::size_t i = 1; i + 1 < N; ++i)
            if (!is_ident(text[i])) malformed_signature("an attribute name is an identifier");
    }
};

} // namespace zandrel::py
