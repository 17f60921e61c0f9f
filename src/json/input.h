// The one source interface the record and enumeration readers consume. The text reader and the value-tree
// reader implement it, so every reading rule is written once, over this interface.
//
// Protocol: every value is read by peek() first, then one take_*/begin_*/skip/open call. In text, peek()
// skips whitespace and fails on the end of input ("EOF while parsing a value") or on a byte that cannot begin
// a value.
#pragma once

#include "json/error.h"
#include "json/number.h"
#include "json/value.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zandrel::json {

// Where values come from. The few rules that differ by source (the message for surplus array elements, the
// shapes an externally tagged enumeration may take) ask for it.
enum class Mode : std::uint8_t {
    Text,     // JSON text; errors carry a position
    Tree,     // a value tree parsed beforehand; no position
    Buffered, // a member buffered in document order (internally tagged enumerations)
};

class Input {
public:
    virtual ~Input() = default;
    virtual Mode mode() const noexcept = 0;

    virtual Kind peek() = 0;
    virtual void take_null() = 0;
    virtual bool take_bool() = 0;
    virtual Number take_number() = 0;
    // Valid until the next call on this input.
    virtual std::string_view take_string() = 0;
    // Drops the next value; text checks its syntax only, without the nesting budget.
    virtual void skip_value() = 0;
    // The next value as a buffered tree (document order, repeats kept).
    virtual Value take_buffered() = 0;

    // Containers. begin_* takes a unit of the nesting budget; next_element/next_key return false once they
    // have consumed the closing bracket or brace. A key is valid until its value is read or skipped.
    virtual void begin_array() = 0;
    virtual bool next_element() = 0;
    // Closes an array of which `consumed` elements were read and no more are wanted.
    virtual void finish_array(std::size_t consumed) = 0;
    virtual void begin_object() = 0;
    virtual bool next_key(std::string_view& key) = 0;

    // A reader that keeps its own stack of open levels (trees are read with a loop) hands back the nesting
    // budget its levels took while it works inside them, and takes it again before closing them. Sources
    // without a budget ignore both.
    virtual void release_nesting(int levels) {}
    virtual void reclaim_nesting(int levels) {}

    // An externally tagged enumeration: the variant name, and whether data follow it (the object form).
    virtual std::string_view open_enum(bool& has_data) = 0;
    virtual void close_enum() = 0;

    // "invalid type: <the next value>, expected <expected>".
    [[noreturn]] void invalid_type(std::string_view expected) {
        fail(msg::invalid_type(describe_next(), expected));
    }
    // Fails the read here.
    [[noreturn]] void fail(std::string reason) {
        raise(std::move(reason));
        std::abort(); // raise always throws
    }

    // How the next value is named in type errors; text reads a scalar to name it, not an array or object.
    virtual std::string describe_next() = 0;
    // Throws ReadError with this reader's position, if it has one.
    virtual void raise(std::string reason) = 0;
};

} // namespace zandrel::json
