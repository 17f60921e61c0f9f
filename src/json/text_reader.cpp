// Sections in reading order: byte source and positions, whitespace and errors, literals, numbers, strings,
// containers, skipping, enumerations, whole values.
#include "json/text_reader.h"

#include "base/interrupt.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace zandrel::json {

// ---- byte source
// --------------------------------------------------------------------------------------------

FileSource::FileSource(const std::string& path) : buffer_(new char[kBuffer]) {
    // Refused before open, since the C string would stop at the NUL and name a different file.
    if (path.find('\0') != std::string::npos) throw IoError(os_error_text(EINVAL)); // never cut short
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoError(os_error_text(errno));
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns the byte count of one read into buffer_, with 0 meaning end of file; EINTR is retried,
// and any other failure becomes ReadError rather than the IoError the constructor throws.
std::size_t FileSource::fill() {
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.get(), kBuffer);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw ReadError(os_error_text(errno));
    }
}

TextInput::TextInput(std::string_view text, int depth_budget)
    : p_(text.data()), end_(text.data() + text.size()), depth_(depth_budget) {}

TextInput::TextInput(FileSource& file, int depth_budget) : file_(&file), depth_(depth_budget) {}

// Each refill overwrites the file's buffer, so any view into earlier buffer contents goes stale.
// In-memory text has no file and reports end at once.
bool TextInput::refill() {
    if (file_ == nullptr) return false;
    std::size_t n = file_->fill();
    p_ = file_->data();
    end_ = p_ + n;
    return n > 0;
}

Position TextInput::peek_position() {
    int c = peek_byte();
    if (c < 0) return position();
    if (c == '\n') return {line_ + 1, 0};
    return {line_, column_ + 1};
}

// Points at the last byte eaten; peek_error points at the byte not yet eaten.
void TextInput::error(std::string_view reason) {
    throw ReadError(std::string(reason), position());
}

void TextInput::peek_error(std::string_view reason) {
    throw ReadError(std::string(reason), peek_position());
}

void TextInput::raise(std::string reason) {
    throw ReadError(std::move(reason), position());
}

int TextInput::skip_whitespace() {
    for (;;) {
        int c = peek_byte();
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        eat();
    }
}

void TextInput::colon() {
    // A key leaves its colon unread; this consumes it before the member's value is looked at.
    colon_pending_ = false;
    int c = skip_whitespace();
    if (c == ':') {
        eat();
        return;
    }
    if (c < 0) peek_error(msg::eof_object);
    peek_error(msg::expected_colon);
}

void TextInput::finish() {
    // Only whitespace may follow the top value.
    if (skip_whitespace() >= 0) peek_error(msg::trailing_characters);
}

// ---- literals
// -----------------------------------------------------------------------------------------------

Kind TextInput::peek() {
    // After next_key or open_enum the colon is still pending and is read here, before the member's
    // value.
    if (colon_pending_) colon();
    int c = skip_whitespace();
    // Classifies by first byte only and eats nothing; the full literal or number is checked when
    // it is taken. peek_error throws, so no case falls through.
    switch (c) {
    case -1:
        peek_error(msg::eof_value);
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Bool;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
    case '-':
        return Kind::Number;
    default:
        if (c >= '0' && c <= '9') return Kind::Number;
        peek_error(msg::expected_value);
    }
}

// Matches the rest of a literal byte by byte: "nul" at the end of input gives eof_value, and
// "nulx" gives expected_ident.
void TextInput::ident(const char* rest) {
    for (; *rest; ++rest) {
        int c = next_byte();
        if (c < 0) error(msg::eof_value);
        if (c != *rest) error(msg::expected_ident);
    }
}

void TextInput::take_null() {
    // Expects peek to have returned Null, so the first byte is 'n'.
    eat();
    ident("ull");
}

bool TextInput::take_bool() {
    // peek has already ruled out anything but 't' or 'f', so a non-'t' byte is taken as the start
    // of "false".
    if (next_byte() == 't') {
        ident("rue");
        return true;
    }
    ident("alse");
    return false;
}

// ---- numbers
// ------------------------------------------------------------------------------------------------

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// After a conversion out of range: whether the magnitude is too large (rather than too small) for a double.
bool overflows(std::string_view s) {
    // lead becomes the decimal exponent of the first nonzero digit: "0.0012" gives lead -3
    // (frac_zeros 2), and "123.4" gives lead 2 via int_digits. number() always writes a lowercase
    // 'e', so only that letter ends the mantissa.
    std::size_t i = s[0] == '-' ? 1 : 0;
    long lead = 0;
    bool found = false;
    long int_digits = 0;
    long frac_zeros = 0;
    bool point = false;
    for (; i < s.size() && s[i] != 'e'; ++i) {
        char c = s[i];
        if (c == '.') {
            point = true;
            continue;
        }
        if (!found && c == '0') {
            if (point) ++frac_zeros;
            continue;
        }
        if (!found) {
            found = true;
            lead = point ? -(frac_zeros + 1) : 0;
        }
        if (!point) ++int_digits;
    }
    // Only zeros were seen, so the value is zero and cannot be too large.
    if (!found) return false;
    if (int_digits > 0) lead = int_digits - 1;
    long exp = 0;
    if (i < s.size()) {
        ++i;
        bool negative = false;
        if (s[i] == '-' || s[i] == '+') negative = s[i++] == '-';
        for (; i < s.size(); ++i)
            exp = std::min(exp * 10 + (s[i] - '0'), 1000000L);
        if (negative) exp = -exp;
    }
    // The sign of the total exponent settles it: "1e400" gives 0 + 400 > 0, which is too large;
    // "0.0012e-320" gives -3 - 320, which is too small.
    return lead + exp > 0;
}

} // namespace

Number TextInput::take_number() {
    return number(false);
}

Number TextInput::number(bool skipping) {
    // digits_ gathers a copy of the number that from_chars accepts: 'E' is written as 'e' and a
    // '+' sign is kept.
    digits_.clear();
    bool negative = false;
    if (peek_byte() == '-') {
        eat();
        negative = true;
        digits_ += '-';
    }
    int c = next_byte();
    if (c < 0) error(msg::eof_value);
    std::uint64_t significand = 0;
    bool overflow = false;
    bool is_float = false;
    if (c == '0') {
        digits_ += '0';
        // A leading zero may not be followed by another digit, so "01" is refused.
        if (is_digit(peek_byte())) peek_error(msg::invalid_number);
    } else if (c >= '1' && c <= '9') {
        digits_ += static_cast<char>(c);
        significand = static_cast<std::uint64_t>(c - '0');
        for (int d = peek_byte(); is_digit(d); d = peek_byte()) {
            eat();
            digits_ += static_cast<char>(d);
            std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
            // The test keeps significand * 10 + digit within UINT64_MAX. With significand
            // 1844674407370955161, digit 5 gives exactly UINT64_MAX, while digit 6 sets overflow,
            // and the number is then read as a double.
            if (overflow || significand > (UINT64_MAX - digit) / 10)
                overflow = true;
            else
                significand = significand * 10 + digit;
        }
    } else {
        error(msg::invalid_number);
    }
    if (peek_byte() == '.') {
        eat();
        digits_ += '.';
        is_float = true;
        int count = 0;
        for (int d = peek_byte(); is_digit(d); d = peek_byte(), ++count) {
            eat();
            digits_ += static_cast<char>(d);
        }
        // A point needs at least one digit after it: "1." at the end of input gives eof_value, and
        // "1.e5" gives invalid_number.
        if (count == 0) peek_error(peek_byte() < 0 ? msg::eof_value : msg::invalid_number);
    }
    int e = peek_byte();
    if (e == 'e' || e == 'E') {
        eat();
        digits_ += 'e';
        is_float = true;
        int sign = peek_byte();
        if (sign == '+' || sign == '-') {
            eat();
            digits_ += static_cast<char>(sign);
        }
        int d = next_byte();
        if (d < 0) error(msg::eof_value);
        // An exponent needs at least one digit after its optional sign.
        if (!is_digit(d)) error(msg::invalid_number);
        digits_ += static_cast<char>(d);
        for (d = peek_byte(); is_digit(d); d = peek_byte()) {
            eat();
            digits_ += static_cast<char>(d);
        }
    }
    // When skipping, only the syntax is checked and no value is built.
    if (skipping) return {};
    if (!is_float && !overflow) {
        if (!negative) return Number::of_u64(significand);
        if (significand == 0) return Number::of_f64(-0.0); // "-0" reads as a float
        // Magnitudes up to 2^63 fit in int64 as negatives. Negating in unsigned arithmetic (~s +
        // 1) avoids signed overflow, so 2^63 wraps to INT64_MIN. Anything larger, such as
        // -9223372036854775809, becomes a double.
        if (significand <= (std::uint64_t{1} << 63))
            return Number::of_i64(static_cast<std::int64_t>(~significand + 1));
        return Number::of_f64(-static_cast<double>(significand));
    }
    double v = 0;
    auto r = std::from_chars(digits_.data(), digits_.data() + digits_.size(), v);
    // Out of range is either overflow, which is an error, or underflow, which reads as a zero of
    // the right sign: "1e-400" gives 0.0 and "-1e-400" gives -0.0.
    if (r.ec == std::errc::result_out_of_range) {
        if (overflows(digits_)) error(msg::number_out_of_range);
        v = negative ? -0.0 : 0.0;
    } else if (std::isinf(v)) {
        error(msg::number_out_of_range);
    }
    return Number::of_f64(v);
}

// ---- strings
// ------------------------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* end = p + s.size();
    while (p < end) {
        // The lead byte fixes how many continuation bytes follow and the smallest code point that
        // length may encode. A stray continuation byte, or a lead byte of five or more bytes,
        // falls to the final else.
        unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        unsigned min;
        unsigned code;
        if ((c & 0xe0) == 0xc0) {
            n = 1;
            min = 0x80;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 2;
            min = 0x800;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 3;
            min = 0x10000;
            code = c & 0x07;
        } else {
            return false;
        }
        // Needs all n continuation bytes after the lead: a three-byte lead 0xE2 with only one byte
        // after it has end - p == 2 <= 2 and is refused.
        if (end - p <= n) return false;
        for (int k = 1; k <= n; ++k) {
            if ((p[k] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[k] & 0x3f);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF, and the
        // surrogate range (ED A0 80 decodes to 0xD800).
        if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        p += n + 1;
    }
    return true;
}

namespace {

void push_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

} // namespace

std::string_view TextInput::take_string() {
    eat(); // the opening quote
    return string_body(false);
}

// Text held in memory lends strings without escapes directly; everything else goes through the scratch
// buffer.
std::string_view TextInput::string_body(bool skipping) {
    scratch_.clear();
    // Only in-memory text that is being kept may return a view into the input itself. A file's
    // buffer is overwritten by refill, so file strings are copied into scratch_.
    bool borrowed = file_ == nullptr && !skipping;
    const char* start = p_;
    for (;;) {
        const char* q = p_;
        // Scans a run of plain bytes up to a quote, a backslash or a control character. The run
        // holds no newline, since '\n' is below 0x20, so the column can advance by the run's
        // length.
        while (q < end_) {
            unsigned char c = static_cast<unsigned char>(*q);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++q;
        }
        column_ += static_cast<std::size_t>(q - p_);
        // Borrowed mode copies nothing until an escape appears; skipping never copies.
        if (!borrowed && !skipping) scratch_.append(p_, q);
        p_ = q;
        if (p_ == end_) {
            // A file string may span buffers, so scanning continues after a refill; in-memory text
            // ends here with eof_string.
            if (!refill()) error(msg::eof_string);
            continue;
        }
        char c = *p_;
        eat();
        if (c == '"') {
            if (skipping) return {};
            // No escape was seen, so the raw bytes from start to the closing quote are the string.
            // The scratch_ view stays valid only until the next string is read, because scratch_
            // is cleared at the start.
            std::string_view s =
                borrowed ? std::string_view(start, static_cast<std::size_t>(q - start)) : scratch_;
            // Checked after escapes are decoded, so raw invalid bytes are refused; skipped strings
            // are not checked.
            if (!valid_utf8(s)) error(msg::invalid_unicode_code_point);
            return s;
        }
        if (c == '\\') {
            if (borrowed) {
                // On the first escape, the plain prefix is copied and every later byte goes to
                // scratch_.
                scratch_.assign(start, q);
                borrowed = false;
            }
            escape(skipping);
            continue;
        }
        // A raw control character below 0x20 may not appear inside a string.
        error(msg::control_character);
    }
}

unsigned TextInput::hex4() {
    // Reads exactly four hex digits of either case: "00e9" gives 0xE9.
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        int c = next_byte();
        if (c < 0) error(msg::eof_string);
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) error(msg::invalid_escape);
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

void TextInput::escape(bool skipping) {
    int c = next_byte();
    char out;
    switch (c) {
    case -1:
        error(msg::eof_string);
    case '"':
        out = '"';
        break;
    case '\\':
        out = '\\';
        break;
    case '/':
        out = '/';
        break;
    case 'b':
        out = '\b';
        break;
    case 'f':
        out = '\f';
        break;
    case 'n':
        out = '\n';
        break;
    case 'r':
        out = '\r';
        break;
    case 't':
        out = '\t';
        break;
    case 'u': {
        unsigned n = hex4();
        if (skipping) return; // skipped strings are checked for syntax only
        // A trailing surrogate may not appear on its own.
        if (n >= 0xdc00 && n <= 0xdfff) error(msg::lone_leading_surrogate);
        if (n < 0xd800 || n > 0xdbff) {
            push_utf8(scratch_, n);
            return;
        }
        for (const char* expect = "\\u"; *expect; ++expect) {
            int d = peek_byte();
            if (d < 0) error(msg::eof_string);
            eat();
            if (d != *expect) error(msg::unexpected_end_of_hex_escape);
        }
        unsigned low = hex4();
        if (low < 0xdc00 || low > 0xdfff) error(msg::lone_leading_surrogate);
        push_utf8(scratch_, 0x10000 + ((n - 0xd800) << 10) + (low - 0xdc00));
        return;
    }
    default:
        error(msg::invalid_escape);
    }
    if (!skipping) scratch_ += out;
}

// ---- containers
// ---------------------------------------------------------------------------------------------

void TextInput::enter() {
    // The budget counts down on each open container and is refused before its bracket is eaten, so
    // the error points at the bracket. A budget of 2 allows one level, and a nested array inside
    // it fails. Each close adds one back.
    if (--depth_ == 0) peek_error(msg::recursion_limit_exceeded);
    eat();
}

void TextInput::begin_array() {
    enter();
    // first_ holds one flag per open container, set until its first element or key is read; it
    // decides whether a comma is required.
    first_.push_back(1);
}

// Documents run to millions of elements (a saved frame's rows): every container step counts, and a look for
// Ctrl-C comes once per block of them.
constexpr std::uint32_t kElementsPerCheck = 0x3fff;

bool TextInput::next_element() {
    // The mask checks for interrupts on every 16384th container step.
    if ((++elements_ & kElementsPerCheck) == 0) check_interrupt();
    int c = skip_whitespace();
    if (c == ']') {
        eat();
        first_.pop_back();
        ++depth_;
        return false;
    }
    // A comma is needed between elements but not before the first, and "[1,]" is refused as a
    // trailing comma. A leading comma in "[,1]" passes here and is refused by the following peek
    // as expected_value.
    if (c == ',' && !first_.back()) {
        eat();
        c = skip_whitespace();
    } else if (c < 0) {
        peek_error(msg::eof_list);
    } else if (!first_.back()) {
        peek_error(msg::expected_list_comma_or_end);
    }
    first_.back() = 0;
    if (c == ']') peek_error(msg::trailing_comma);
    if (c < 0) peek_error(msg::eof_value);
    return true;
}

// Closes an array whose elements have all been read: a further comma is reported as a trailing
// comma if ']' follows it, and as trailing characters otherwise.
void TextInput::finish_array(std::size_t) {
    int c = skip_whitespace();
    if (c == ']') {
        eat();
        first_.pop_back();
        ++depth_;
        return;
    }
    if (c == ',') {
        eat();
        peek_error(skip_whitespace() == ']' ? msg::trailing_comma : msg::trailing_characters);
    }
    peek_error(c < 0 ? msg::eof_list : msg::trailing_characters);
}

void TextInput::begin_object() {
    enter();
    first_.push_back(1);
}

// Works like next_element; the key is read here and its colon is left to the next peek, skip_value
// or open_enum.
bool TextInput::next_key(std::string_view& key) {
    if ((++elements_ & kElementsPerCheck) == 0) check_interrupt();
    int c = skip_whitespace();
    if (c == '}') {
        eat();
        first_.pop_back();
        ++depth_;
        return false;
    }
    if (c == ',' && !first_.back()) {
        eat();
        c = skip_whitespace();
    } else if (c < 0) {
        peek_error(msg::eof_object);
    } else if (!first_.back()) {
        peek_error(msg::expected_object_comma_or_end);
    }
    first_.back() = 0;
    if (c == '"') {
        key = take_string();
        colon_pending_ = true;
        return true;
    }
    if (c == '}') peek_error(msg::trailing_comma);
    if (c < 0) peek_error(msg::eof_value);
    peek_error(msg::key_must_be_a_string);
}

// ---- skipping
// -----------------------------------------------------------------------------------------------

// Scans one value for syntax only, without recursion and without the nesting budget.
void TextInput::skip_value() {
    if (colon_pending_) colon();
    // The stack holds the closing bracket of each open container. The depth budget is not used, so
    // deep nesting costs only this vector.
    std::vector<char>& stack = skip_stack_;
    stack.clear();
    auto member_key = [&](int c) {
        if (c != '"') peek_error(c < 0 ? msg::eof_object : msg::key_must_be_a_string);
        eat();
        string_body(true);
        colon();
    };
    for (;;) {
        int c = skip_whitespace();
        switch (c) {
        case -1:
            peek_error(msg::eof_value);
        case 'n':
            eat();
            ident("ull");
            break;
        case 't':
            eat();
            ident("rue");
            break;
        case 'f':
            eat();
            ident("alse");
            break;
        case '"':
            eat();
            string_body(true);
            break;
        case '[':
        case '{': {
            eat();
            char close = c == '[' ? ']' : '}';
            int d = skip_whitespace();
            if (d == close) {
                eat();
                break;
            }
            stack.push_back(close);
            // The first key of an object and its colon are read right away, so the loop then skips
            // the member's value.
            if (close == '}') member_key(d);
            continue;
        }
        default:
            if (c == '-' || is_digit(c)) {
                number(true);
                break;
            }
            peek_error(msg::expected_value);
        }
        // a value ended: close containers or move to the next element
        for (;;) {
            if (stack.empty()) return;
            char close = stack.back();
            int d = skip_whitespace();
            if (d == ',') {
                if ((++elements_ & kElementsPerCheck) == 0) check_interrupt();
                eat();
                int e = skip_whitespace();
                if (e == close) peek_error(msg::trailing_comma);
                if (close == '}') member_key(e);
                break;
            }
            if (d == close) {
                eat();
                stack.pop_back();
                continue;
            }
            if (d < 0) peek_error(close == ']' ? msg::eof_list : msg::eof_object);
            peek_error(close == ']' ? msg::expected_list_comma_or_end : msg::expected_object_comma_or_end);
        }
    }
}

// ---- enumerations
// -------------------------------------------------------------------------------------------

std::string_view TextInput::open_enum(bool& has_data) {
    // Accepts an enum either as a bare string name with no data or as a one-member object {"Name":
    // data}. The object form counts against the depth budget and leaves its colon pending for the
    // data.
    if (colon_pending_) colon();
    int c = skip_whitespace();
    if (c == '"') {
        has_data = false;
        return take_string();
    }
    if (c == '{') {
        enter();
        c = skip_whitespace();
        if (c == '}') peek_error(msg::expected_value);
        if (c < 0) peek_error(msg::eof_object);
        if (c != '"') peek_error(msg::key_must_be_a_string);
        has_data = true;
        std::string_view name = take_string();
        colon_pending_ = true;
        return name;
    }
    peek_error(c < 0 ? msg::eof_value : msg::expected_value);
}

void TextInput::close_enum() {
    // Gives back the depth that open_enum took. Only one member is allowed, so a comma after the
    // data is refused as expected_value.
    ++depth_;
    int c = skip_whitespace();
    if (c == '}') {
        eat();
        return;
    }
    peek_error(c < 0 ? msg::eof_object : msg::expected_value);
}

// ---- type errors and whole values
// ---------------------------------------------------------------------------

// Scalars are read to be named in the message; an array or object is named by its first byte.
std::string TextInput::describe_next() {
    // A scalar is consumed so that it can be named; peek eats nothing, so a container is left
    // unread.
    switch (peek()) {
    case Kind::Null:
        take_null();
        return std::string(msg::found_null);
    case Kind::Bool:
        return msg::found_bool(take_bool());
    case Kind::Number: {
        Number n = take_number();
        if (n.kind == Number::Kind::U64) return msg::found_u64(n.u);
        if (n.kind == Number::Kind::I64) return msg::found_i64(n.i);
        return msg::found_f64(n.f);
    }
    case Kind::String:
        return msg::found_string(take_string());
    case Kind::Array:
        return std::string(msg::found_sequence);
    case Kind::Object:
        return std::string(msg::found_map);
    }
    return {};
}

// With a stack of open containers rather than recursion: nesting costs heap, never machine stack.
Value TextInput::parse_value(bool sorted) {
    // key holds an object member's name from next_key until its value is complete and placed.
    struct Open {
        bool object;
        Value::Array items;
        Value::Object members;
        std::string key;
    };
    std::vector<Open> open;
    for (;;) {
        Value v;
        bool complete = true;
        // Tracing [1,[]]: the outer array opens, 1 is placed, and the inner array opens. Its
        // next_element sees ']' at once, so it completes empty and is placed in the outer array.
        // The outer ']' then completes the top value, which is returned.
        switch (peek()) {
        case Kind::Null:
            take_null();
            break;
        case Kind::Bool:
            v = Value(take_bool());
            break;
        case Kind::Number:
            v = Value(take_number());
            break;
        case Kind::String:
            v = Value(std::string(take_string()));
            break;
        case Kind::Array:
            begin_array();
            open.push_back({false, {}, {}, {}});
            complete = false;
            break;
        case Kind::Object:
            begin_object();
            open.push_back({true, {}, {}, {}});
            complete = false;
            break;
        }
        // Place the finished value, then close every container that ends here.
        for (;;) {
            if (complete) {
                // No container is open, so this is the top-level value.
                if (open.empty()) return v;
                Open& into = open.back();
                if (into.object)
                    into.members.emplace_back(std::move(into.key), std::move(v));
                else
                    into.items.push_back(std::move(v));
            }
            // Asks the innermost container for its next element or key, and breaks out to read
            // that value; otherwise the container has closed and becomes the next finished value.
            Open& top = open.back();
            if (top.object) {
                std::string_view key;
                if (next_key(key)) {
                    top.key.assign(key);
                    break;
                }
                // sorted selects Value::sorted for the members instead of keeping their order in
                // the text.
                v = sorted ? Value::sorted(std::move(top.members)) : Value(std::move(top.members));
            } else {
                if (next_element()) break;
                v = Value(std::move(top.items));
            }
            open.pop_back();
            complete = true;
        }
    }
}

} // namespace zandrel::json
