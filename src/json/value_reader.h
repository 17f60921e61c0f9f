// Reads records from a value tree (no positions) or from a buffered member (positions of the enclosing text
// reader, taken when the error arises, i.e. at or just after the end of the member).
#pragma once

#include "json/input.h"

#include <cstdint>
#include <vector>

namespace zandrel::json {

class ValueInput final : public Input {
public:
    // `anchor`: the reader whose position buffered errors carry; nullptr for none.
    ValueInput(const Value& root, Mode mode, Input* anchor = nullptr)
        : next_(&root), mode_(mode), anchor_(anchor) {}

    Mode mode() const noexcept override { return mode_; }
    Kind peek() override { return next_->kind(); }
    void take_null() override { next_ = nullptr; }
    bool take_bool() override { return take().as_bool(); }
    Number take_number() override { return take().as_number(); }
    std::string_view take_string() override { return take().as_string(); }
    void skip_value() override { next_ = nullptr; }
    Value take_buffered() override { return take(); }
    void begin_array() override;
    bool next_element() override;
    void finish_array(std::size_t consumed) override;
    void begin_object() override;
    bool next_key(std::string_view& key) override;
    std::string_view open_enum(bool& has_data) override;
    void close_enum() override {}
    std::string describe_next() override;
    void raise(std::string reason) override;

private:
    const Value& take() {
        const Value* v = next_;
        next_ = nullptr;
        return *v;
    }
    struct Frame {
        const Value* container;
        std::size_t index;
    };
    const Value* next_;
    Mode mode_;
    Input* anchor_;
    std::vector<Frame> stack_;
    std::uint32_t elements_ = 0; // array elements and object members entered, for the looks for Ctrl-C
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);

} // namespace zandrel::json
