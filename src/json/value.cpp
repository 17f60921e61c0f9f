#include "json/value.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "json/text_reader.h"
#include "json/writer.h"

#include <algorithm>

namespace zandrel::json {

namespace {

bool is_filled_container(const Value& v) {
    return (v.kind() == Kind::Array && !v.as_array().empty()) ||
           (v.kind() == Kind::Object && !v.as_object().empty());
}

// Whether a filled container has a filled container among its elements or members' values.
bool holds_containers(const Value& v) {
    if (v.kind() == Kind::Array)
        return std::any_of(v.as_array().begin(), v.as_array().end(), is_filled_container);
    return std::any_of(v.as_object().begin(), v.as_object().end(),
                       [](const Value::Member& m) { return is_filled_container(m.second); });
}

// A container's elements (or members' values) that hold more containers, moved out so the container goes
// without reaching into them. One holding only scalars stays: it goes with the container, one level down,
// so wide documents of small rows are freed without passing every row through the stack.
void take_nested(Value& v, std::vector<Value>& into) {
    auto take = [&](Value& item) {
        if (is_filled_container(item) && holds_containers(item)) into.push_back(std::move(item));
    };
    if (v.kind() == Kind::Array) {
        for (Value& item : v.as_array())
            take(item);
    } else if (v.kind() == Kind::Object) {
        for (Value::Member& m : v.as_object())
            take(m.second);
    }
}

} // namespace

Value::Value(const Value& other) {
    // Each container is made with null places, filled from a stack of (source, place) pairs. A copy of a
    // document of millions of values looks for Ctrl-C per block of them.
    std::vector<std::pair<const Value*, Value*>> todo{{&other, this}};
    std::uint32_t copied = 0;
    while (!todo.empty()) {
        if ((++copied & 0x3fff) == 0) check_interrupt();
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
    checked_stable_sort(members, [](const Member& a, const Member& b) { return a.first < b.first; });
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

namespace {

// Documents are sized by the counts callers chose (horizons, samples): writing one looks for Ctrl-C as it
// goes.
void write_tree(Writer& w, const Value& v, InterruptBudget& budget) {
    budget.spend(8);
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
            write_tree(w, item, budget);
        w.end_array();
        break;
    case Kind::Object:
        w.begin_object();
        for (const auto& [key, item] : v.as_object()) {
            w.key(key);
            write_tree(w, item, budget);
        }
        w.end_object();
        break;
    }
}

} // namespace

void write_value(Writer& w, const Value& v) {
    InterruptBudget budget;
    write_tree(w, v, budget);
}

std::string to_text(const Value& v, Layout layout) {
    Writer w(layout);
    write_value(w, v);
    return w.take();
}

} // namespace zandrel::json
