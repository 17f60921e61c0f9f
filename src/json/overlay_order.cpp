#include "json/overlay_order.h"

#include "base/checked_sort.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace zandrel::json {
namespace {

// Rows may hold their members in document order, so the member is searched, the later of repeats winning as
// in the tree form.
const Value* member(const Value& row, std::string_view key) {
    if (row.kind() != Kind::Object) return nullptr;
    const Value* found = nullptr;
    for (const Value::Member& m : row.as_object())
        if (m.first == key) found = &m.second;
    return found;
}

// A NaN score (possible only in a tree built in memory) ranks with the missing ones so the order stays a
// strict weak order.
double score(const Value& row) {
    const Value* v = member(row, "boost_score");
    if (v == nullptr || v->kind() != Kind::Number) return -std::numeric_limits<double>::infinity();
    const double x = v->as_number().as_f64();
    return std::isnan(x) ? -std::numeric_limits<double>::infinity() : x;
}

std::string_view id(const Value& row) {
    const Value* v = member(row, "id");
    return v != nullptr && v->kind() == Kind::String ? std::string_view(v->as_string()) : std::string_view();
}

} // namespace

bool weighted_result_row_before(const Value& a, const Value& b) {
    const double sa = score(a), sb = score(b);
    if (sa != sb) return sa > sb;
    return id(a) < id(b); // std::string_view compares bytes as unsigned chars
}

void sort_weighted_result_rows(std::vector<Value>& rows) {
    checked_stable_sort(rows,
                        [](const Value& a, const Value& b) { return weighted_result_row_before(a, b); });
}

} // namespace zandrel::json
