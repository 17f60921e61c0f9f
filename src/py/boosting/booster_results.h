// Small result and argument helpers shared by the classifier, ranker and quantile-set classes.
#pragma once

#include "core/error.h"
#include "py/boosting/booster_input.h"
#include "py/frame/call.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The array-form fit arguments after x and y (and anything a class takes between): sample_weight,
// sparse_offsets, sparse_ids and feature_schema_json from position `at` on, converted in that order, then the
// feature matrix and the targets built from them.
struct ArrayFitInputs {
    core::FeatureMatrix matrix;
    std::vector<double> targets;
    std::optional<std::vector<double>> weights;
};
ArrayFitInputs array_fit_inputs(const Call& c, const ArrayRef& x, const ArrayRef& y, std::size_t at);

// Signed 8-bit integers; a value outside -128..127 is the interpreter's OverflowError.
std::vector<std::int8_t> to_i8s(PyObject* object);

// The text as a quoted string literal: double quotes around it, quotes, backslashes and control
// characters escaped with a backslash.
std::string quoted_text(std::string_view text);

// The shared parsers' checks, with the offending text quoted in the message.
void check_splitter_texts_quoted(const std::vector<std::string>& texts);
void check_leaf_predictor_quoted(const std::string& text);
void check_fuzzy_kernel_quoted(const std::string& text);

// Runs a fit step whose plain core errors (the accelerator's own texts) are reported as invalid input.
template <class F> decltype(auto) plain_errors_as_invalid_input(F&& step) {
    try {
        return std::forward<F>(step)();
    } catch (const core::CoreError& error) {
        if (error.detail() == std::string_view(error.what())) core::raise_invalid_input(error.what());
        throw;
    }
}

} // namespace zandrel::py
