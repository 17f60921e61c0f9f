// Small result and argument helpers shared by the classifier, ranker and quantile-set classes.
#pragma once

#include "py/booster_input.h"
#include "py/frame/call.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::py {

Ref u64_list(const std::vector<std::uint64_t>& values);
// Row-major values of `width` per row as a list of lists of floats.
Ref row_lists(const std::vector<double>& flat, std::size_t width);
Ref optional_text(const std::optional<std::string>& text);

std::optional<std::vector<std::uint64_t>> opt_u64s(const Call& c, std::size_t i);
std::optional<SparseSetColumns> optional_sparse_sets(const Call& c, std::size_t i);
SparseOffsetColumns offsets_arg(const Call& c, std::size_t i);
SparseIdColumns ids_arg(const Call& c, std::size_t i);
// Signed 8-bit integers; a value outside -128..127 is the interpreter's OverflowError.
std::vector<std::int8_t> to_i8s(PyObject* object);

// The text as a quoted string literal: double quotes around it, quotes, backslashes and control
// characters escaped with a backslash.
std::string quoted_text(std::string_view text);

} // namespace zandrel::py
