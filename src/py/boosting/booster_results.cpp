/*
 * Converts between Python call arguments and the core inputs the booster classes need. Optional
 * arguments that were not given become nullopt or empty sparse columns. The array-form fit
 * arguments are read from a starting position in a fixed order. Integer lists are narrowed to 8
 * bits with a range check. The parsers of booster_settings are run again so that, on failure, the
 * message quotes the offending text.
 */
#include "py/boosting/booster_results.h"

#include "base/quoted.h"
#include "py/boosting/booster_settings.h"
#include "py/frame/bulk.h"
#include "py/frame/convert.h"
#include "py/frame/numpy.h"

#include <cstdio>

namespace zandrel::py {

Ref u64_list(const std::vector<std::uint64_t>& values) {
    return to_py(values);
}

Ref row_lists(const std::vector<double>& flat, std::size_t width) {
    // Integer division with a guard for width 0, e.g. 7 values of width 3 give 2 rows, and width 0
    // gives no rows instead of a division by zero.
    const std::size_t rows = width == 0 ? 0 : flat.size() / width;
    return float_row_lists(flat.data(), rows, width);
}

Ref optional_text(const std::optional<std::string>& text) {
    return text ? to_py(std::string_view(*text)) : none();
}

std::optional<std::vector<std::uint64_t>> opt_u64s(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.u64s(i);
}

std::optional<SparseSetColumns> optional_sparse_sets(const Call& c, std::size_t i) {
    if (!c.given(i)) return std::nullopt;
    return c.convert(i, to_sparse_set_columns);
}

SparseOffsetColumns offsets_arg(const Call& c, std::size_t i) {
    return c.given(i) ? c.convert(i, to_offset_columns) : SparseOffsetColumns{};
}

SparseIdColumns ids_arg(const Call& c, std::size_t i) {
    return c.given(i) ? c.convert(i, to_id_columns) : SparseIdColumns{};
}

// Positions are relative to `at`: sample_weight at at, sparse offsets at at+1, sparse ids at at+2,
// the schema text at at+3; a given sample_weight must be a 1-D float64 array.
ArrayFitInputs array_fit_inputs(const Call& c, const ArrayRef& x, const ArrayRef& y, std::size_t at) {
    std::optional<ArrayRef> sample_weight;
    if (c.given(at)) sample_weight = array_arg(c, at, ElementType::Float64, 1);
    const SparseOffsetColumns offsets = offsets_arg(c, at + 1);
    const SparseIdColumns ids = ids_arg(c, at + 2);
    const std::optional<std::string> schema = c.opt_str(at + 3);
    core::FeatureMatrix matrix = array_to_feature_matrix(x, offsets, ids, schema);
    std::vector<double> targets = contiguous_values(y);
    std::optional<std::vector<double>> weights;
    // Weights are copied out only when sample_weight was given, so an absent argument stays
    // nullopt through the fit.
    if (sample_weight) weights = contiguous_values(*sample_weight);
    return {std::move(matrix), std::move(targets), std::move(weights)};
}

std::vector<std::int8_t> to_i8s(PyObject* object) {
    std::vector<std::int8_t> values;
    values.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* item) {
        const std::int64_t v = to_i64(item);
        // The range is checked before the narrowing cast, which would otherwise wrap, e.g. 200
        // would become a negative value.
        if (v < -128 || v > 127)
            throw PythonError::fixed(ExcClass::Overflow, "out of range integral type conversion attempted");
        values.push_back(static_cast<std::int8_t>(v));
    });
    return values;
}

std::string quoted_text(std::string_view text) {
    return quoted_literal(text);
}

void check_splitter_texts_quoted(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        // Each text is parsed on its own so the message names the first one that fails; the
        // parser's ValueError is replaced by one with the text quoted.
        try {
            (void)parse_splitter_kinds({text});
        } catch (const PythonError&) {
            throw value_error(
                "unknown splitter " + quoted_text(text) +
                "; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', "
                "'periodic_time', or 'sparse_set'");
        }
    }
}

void check_leaf_predictor_quoted(const std::string& text) {
    // The parser's own ValueError is dropped and re-raised with the leaf predictor text quoted.
    try {
        (void)parse_leaf_predictor(text);
    } catch (const PythonError&) {
        throw value_error("unknown leaf_predictor " + quoted_text(text) +
                          "; expected 'constant' or 'linear'");
    }
}

void check_fuzzy_kernel_quoted(const std::string& text) {
    // Same pattern as the leaf predictor check, quoting the rejected kernel name.
    try {
        (void)parse_fuzzy_kernel(text);
    } catch (const PythonError&) {
        throw value_error("unknown fuzzy_kernel " + quoted_text(text) +
                          "; expected 'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', or "
                          "'tricube'");
    }
}

} // namespace zandrel::py
