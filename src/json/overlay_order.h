// The ranking order of the weighted overlay's result rows (JSON objects with `boost_score` and `id`).
#pragma once

#include "json/value.h"

#include <vector>

namespace zandrel::json {

// Higher `boost_score` first (any JSON number; missing or not a number ranks as negative infinity), then the
// byte-wise smaller `id` (missing or not a string counts as ""). Equal rows are not before each other.
bool weighted_result_row_before(const Value& a, const Value& b);

// A stable sort by weighted_result_row_before: equal rows keep their input order.
void sort_weighted_result_rows(std::vector<Value>& rows);

} // namespace zandrel::json
