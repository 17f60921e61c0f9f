// The pull parser over JSON text held in memory or streamed from a file through an 8 KiB buffer. It tracks
// line and column (bytes, from 1), holds the nesting budget of the document and throws ReadError with the
// position.
#pragma once

#include "json/error.h"
#include "json/input.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::json {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s);

// An open file read in 8 KiB chunks; interrupted reads are retried, other failures end the read with the OS
// text.
class FileSource {
public:
    explicit FileSource(const std::string& path); // IoError when the file cannot be opened
    ~FileSource();
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    // Fills the buffer; 0 at the end of the file.
    std::size_t fill();
    const char* data() const { return buffer_.get(); }

private:
    static constexpr std::size_t kBuffer = 8192;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
};

class TextInput final : public Input {
public:
    static constexpr int kDepthBudget = 128;

    // `depth_budget`: nesting levels allowed plus one; only model loaders pass more than the default.
    explicit TextInput(std::string_view text, int depth_budget = kDepthBudget);
    explicit TextInput(FileSource& file, int depth_budget = kDepthBudget);

    // Only whitespace may follow the top-level value.
    void finish();
    // The next value as a tree; sorted objects for a value tree, document order for a buffered member.
    Value parse_value(bool sorted);

    Mode mode() const noexcept override { return Mode::Text; }
    Kind peek() override;
    void take_null() override;
    bool take_bool() override;
    Number take_number() override;
    std::string_view take_string() override;
    void skip_value() override;
    Value take_buffered() override { return parse_value(false); }
    void begin_array() override;
    bool next_element() override;
    void finish_array(std::size_t consumed) override;
    void begin_object() override;
    bool next_key(std::string_view& key) override;
    std::string_view open_enum(bool& has_data) override;
    void close_enum() override;
    void release_nesting(int levels) override { depth_ += levels; }
    void reclaim_nesting(int levels) override { depth_ -= levels; }
    std::string describe_next() override;
    void raise(std::string reason) override;

private:
    // ---- bytes and positions
    bool refill();
    int peek_byte() {
        if (p_ == end_ && !refill()) return -1;
        return static_cast<unsigned char>(*p_);
    }
    void eat() { // consumes the byte peek_byte() returned
        if (*p_++ == '\n') {
            ++line_;
            column_ = 0;
        } else {
            ++column_;
        }
    }
    int next_byte() {
        int c = peek_byte();
        if (c >= 0) eat();
        return c;
    }
    int skip_whitespace();
    Position position() const { return {line_, column_}; }
    Position peek_position();
    [[noreturn]] void error(std::string_view reason);      // at the last consumed byte
    [[noreturn]] void peek_error(std::string_view reason); // at the byte looked at

    // ---- tokens
    void colon();
    void ident(const char* rest);
    Number number(bool skipping);
    std::string_view string_body(bool skipping);
    void escape(bool skipping);
    unsigned hex4();
    void enter();

    const char* p_ = nullptr;
    const char* end_ = nullptr;
    FileSource* file_ = nullptr;
    std::size_t line_ = 1;
    std::size_t column_ = 0;
    int depth_ = kDepthBudget;
    bool colon_pending_ = false;
    std::vector<char> first_; // per open container: no element read yet
    std::uint32_t elements_ = 0; // array elements and object members entered, for the looks for Ctrl-C
    std::string scratch_;
    std::string digits_;
    std::vector<char> skip_stack_;
};

} // namespace zandrel::json
