#include "json/value.h"

#include "json/text_reader.h"
#include "json/writer.h"

#include <algorithm>

namespace zandrel::json {

namespace {

bool is_filled_container(const Value& v) {
    return (v.kind() == Kind::Array && !v.as_array().empty()) ||
           (v.kind() == Kind::Object && !v.as_object().empty());
}

// A container's elements (or members' values) that hold more, moved out so the container goes without
// reaching into them.
void take_nested(Value& v, std::vector<Value>& into) {
    if (v.kind() == Kind::Array) {
        for (Value& item : v.as_array())
            if (is_filled_container(item)) into.push_back(std::move(item));
    } else if (v.kind() == Kind::Object) {
        for (Value::Member& m : v.as_object())
            if (is_filled_container(m.second)) into.push_back(std::move(m.second));
    }
}

} // namespace

Value::Value(const Value& other) {
    // Each container is made with null places, filled from a stack of (source, place) pairs.
    std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
    while (!todo.empty()) {
        auto [from, to] = todo.back();
        todo.pop_back();
        if (from->kind() == Kind::Array) {
            const Array& items = from->as_array();
            to->data_ = Array(items.size());
            Array& made = to->as_array();
            for (std::size_t k = 0; k < items.size(); ++k)
                todo.push_back({&items[k], &made[k]});
        } else if (from->kind() == Kind::Object) {
            const Object& members = from->as_object();
            Object made;
            made.reserve(members.size());
            for (const Member& m : members)
                made.emplace_back(m.first, Value());
            to->data_ = std::move(made);
            Object& placed = to->as_object();
            for (std::size_t k = 0; k < members.size(); ++k)
                todo.push_back({&members[k].second, &placed[k].second});
        } else {
            to->data_ = from->data_;
        }
    }
}

Value::~Value() {
    if (kind() != Kind::Array && kind() != Kind::Object) return;
    std::vector<Value> todo;
    take_nested(*this, todo);
    while (!todo.empty()) {
        Value v = std::move(todo.back());
        todo.pop_back();
        take_nested(v, todo);
    }
}

Value Value::sorted(Object members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    Object out;
    out.reserve(members.size());
    for (auto& m : members) {
        if (!out.empty() && out.back().first == m.first)
            out.back().second = std::move(m.second); // the later value wins
        else
            out.push_back(std::move(m));
    }
    return Value(std::move(out));
}

const Value* Value::find(std::string_view key) const {
    const Object& members = as_object();
    auto it = std::lower_bound(members.begin(), members.end(), key, [](const Member& m, std::string_view k) {
        return std::string_view(m.first) < k;
    });
    if (it == members.end() || it->first != key) return nullptr;
    return &it->second;
}

Value parse(std::string_view text, int depth_budget) {
    TextInput in(text, depth_budget);
    Value v = in.parse_value(true);
    in.finish();
    return v;
}

Value parse_file(const std::string& path, int depth_budget) {
    FileSource file(path);
    TextInput in(file, depth_budget);
    Value v = in.parse_value(true);
    in.finish();
    return v;
}

void write_value(Writer& w, const Value& v) {
    switch (v.kind()) {
    case Kind::Null:
        w.null();
        break;
    case Kind::Bool:
        w.boolean(v.as_bool());
        break;
    case Kind::Number: {
        const Number& n = v.as_number();
        if (n.kind == Number::Kind::U64)
            w.u64(n.u);
        else if (n.kind == Number::Kind::I64)
            w.i64(n.i);
        else
            w.f64(n.f);
        break;
    }
    case Kind::String:
        w.string(v.as_string());
        break;
    case Kind::Array:
        w.begin_array();
        for (const Value& item : v.as_array())
            write_value(w, item);
        w.end_array();
        break;
    case Kind::Object:
        w.begin_object();
        for (const auto& [key, item] : v.as_object()) {
            w.key(key);
            write_value(w, item);
        }
        w.end_object();
        break;
    }
}

std::string to_text(const Value& v, Layout layout) {
    Writer w(layout);
    write_value(w, v);
    return w.take();
}

} // namespace zandrel::json
