// A text as a quoted literal for messages: double quotes, backslash escapes for quotes, backslashes and
// control characters (\u{..} for those without a short form).
#pragma once

#include <string>
#include <string_view>

namespace zandrel {

inline std::string quoted_literal(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u{";
                if (c >= 0x10) out += kHex[c >> 4];
                out += kHex[c & 0xf];
                out += '}';
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace zandrel
