/*
 * Reads values out of an in-memory Value tree through the Input interface, keeping no text
 * positions of its own. next_ points at the value the caller reads next; take() and the scalar
 * readers clear it, while begin_array and begin_object push the taken container as a frame holding
 * the container and the index of its next child. next_element and next_key move next_ to that
 * child, or pop the frame once the index reaches the size. raise passes the reason to the anchor
 * reader, when there is one, so a buffered member's errors carry the enclosing text position.
 */
#include "json/value_reader.h"

#include "base/interrupt.h"
#include "json/error.h"

namespace zandrel::json {

// Integers keep the kind they were stored as, so a U64 or I64 number is described as an integer
// and only an F64 as floating point.
std::string describe(const Value& v) {
    switch (v.kind()) {
    case Kind::Null:
        return std::string(msg::found_null);
    case Kind::Bool:
        return msg::found_bool(v.as_bool());
    case Kind::Number: {
        const Number& n = v.as_number();
        if (n.kind == Number::Kind::U64) return msg::found_u64(n.u);
        if (n.kind == Number::Kind::I64) return msg::found_i64(n.i);
        return msg::found_f64(n.f);
    }
    case Kind::String:
        return msg::found_string(v.as_string());
    case Kind::Array:
        return std::string(msg::found_sequence);
    case Kind::Object:
        return std::string(msg::found_map);
    }
    // The switch returns for all six kinds; this is reached only for a kind() outside the enum.
    return {};
}

// The caller must have seen peek() return Array; next_element reads the container with as_array.
void ValueInput::begin_array() {
    stack_.push_back({&take(), 0});
}

// A tree of millions of elements (a saved frame's rows) is read with a look for Ctrl-C per block of them.
constexpr std::uint32_t kElementsPerCheck = 0x3fff;

bool ValueInput::next_element() {
    // The mask fires once every 16384 calls, when the low 14 bits of the count are all zero; the
    // call that finds the array exhausted counts too.
    if ((++elements_ & kElementsPerCheck) == 0) check_interrupt();
    Frame& f = stack_.back();
    const Value::Array& items = f.container->as_array();
    if (f.index < items.size()) {
        next_ = &items[f.index++];
        return true;
    }
    // Exhaustion pops the frame here, so the array's frame is gone once this returns false.
    stack_.pop_back();
    return false;
}

// Finding unread elements (index below the array's size) fails with an invalid length; Tree mode
// names the fewer elements, other modes pass the consumed count to msg::elements_in_sequence.
void ValueInput::finish_array(std::size_t consumed) {
    Frame f = stack_.back();
    stack_.pop_back();
    std::size_t total = f.container->as_array().size();
    if (f.index >= total) return;
    if (mode_ == Mode::Tree) fail(msg::invalid_length(total, "fewer elements in array"));
    fail(msg::invalid_length(total, msg::elements_in_sequence(consumed)));
}

void ValueInput::begin_object() {
    stack_.push_back({&take(), 0});
}

// key views the member's own string, so it stays valid as long as the tree does.
bool ValueInput::next_key(std::string_view& key) {
    if ((++elements_ & kElementsPerCheck) == 0) check_interrupt();
    Frame& f = stack_.back();
    const Value::Object& members = f.container->as_object();
    if (f.index < members.size()) {
        const auto& m = members[f.index++];
        key = m.first;
        next_ = &m.second;
        return true;
    }
    stack_.pop_back();
    return false;
}

// A string is a tag without data and clears next_; a one-member object has the tag as its key,
// e.g. {"A":1} returns "A" with next_ at 1. An empty or wider object fails with invalid_value, and
// any other kind with invalid_type.
std::string_view ValueInput::open_enum(bool& has_data) {
    const Value& v = *next_;
    if (v.kind() == Kind::String) {
        has_data = false;
        next_ = nullptr;
        return v.as_string();
    }
    if (v.kind() == Kind::Object) {
        const Value::Object& members = v.as_object();
        if (members.size() != 1) fail(msg::invalid_value(msg::found_map, "map with a single key"));
        has_data = true;
        next_ = &members[0].second;
        return members[0].first;
    }
    invalid_type("string or map");
}

// next_ must still point at a value, i.e. not be taken yet.
std::string ValueInput::describe_next() {
    return describe(*next_);
}

void ValueInput::raise(std::string reason) {
    if (anchor_ != nullptr) anchor_->fail(std::move(reason));
    throw ReadError(std::move(reason));
}

} // namespace zandrel::json
