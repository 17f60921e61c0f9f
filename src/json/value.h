// The JSON value tree. A tree parsed from text keeps object keys in byte-wise order and a repeated key keeps
// its later value. A buffered value (what an internally tagged enumeration reads first) keeps members in
// document order, repeats included, so the record rules still see them.
#pragma once

#include "json/number.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel::json {

enum class Layout : int;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Value {
public:
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;
    Value(std::nullptr_t) {}
    explicit Value(bool b) : data_(b) {}
    Value(Number n) : data_(n) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    // Members kept exactly as given (document order); see sorted() for the tree form.
    Value(Object o) : data_(std::move(o)) {}
    // Copied and dropped with a loop: a value of any nesting is safe to copy and to drop.
    Value(const Value& other);
    Value(Value&&) noexcept = default;
    Value& operator=(const Value& other) {
        if (this != &other) *this = Value(other);
        return *this;
    }
    Value& operator=(Value&&) noexcept = default;
    ~Value();

    static Value u64(std::uint64_t v) { return Value(Number::of_u64(v)); }
    static Value i64(std::int64_t v) {
        return v >= 0 ? u64(static_cast<std::uint64_t>(v)) : Value(Number::of_i64(v));
    }
    static Value f64(double v) { return Value(Number::of_f64(v)); }
    // An object in tree form: keys byte-wise sorted, the later of repeated keys kept.
    static Value sorted(Object members);

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool as_bool() const { return std::get<bool>(data_); }
    const Number& as_number() const { return std::get<Number>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }
    // The member of a tree-form object, or nullptr.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

private:
    std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

// Text to tree: every nesting level counts against the budget (128 unless a model loader passes its own);
// errors carry their position.
Value parse(std::string_view text, int depth_budget = 128);
// The same through the buffered file reader.
Value parse_file(const std::string& path, int depth_budget = 128);
// Tree to text, members in their stored order.
std::string to_text(const Value& v, Layout layout);
class Writer;
// The same into a writer, at its position.
void write_value(Writer& w, const Value& v);

} // namespace zandrel::json
