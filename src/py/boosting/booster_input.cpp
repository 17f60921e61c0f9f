/*
 * Converts the booster classes' feature arguments into a core::FeatureMatrix. Python rows go
 * through rows_to_feature_matrix, which checks shape and finiteness before building a dense
 * matrix. A NumPy array goes through array_to_feature_matrix, which borrows or copies the buffer
 * and rebuilds per-row id lists from paired offset and id columns. Both paths end in
 * finish_matrix, which normalizes the sparse-set columns, reads the optional schema JSON and
 * attaches both. Long loops charge an InterruptBudget per row.
 */
#include "py/boosting/booster_input.h"

#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/data/feature_schema.h"
#include "py/frame/convert.h"
#include "json/error.h"

#include <cmath>

namespace zandrel::py {
namespace {

std::vector<std::uint64_t> to_ids(PyObject* object) {
    return to_u64s(object);
}

// One column holds one id list per row, each converted by to_ids; an empty column gives an empty
// SparseSetRows.
core::SparseSetRows to_sparse_rows(PyObject* object) {
    core::SparseSetRows rows;
    rows.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* row) { rows.push_back(to_ids(row)); });
    return rows;
}

// Absent text gives no schema. Only a reading failure becomes ValueError; other exceptions pass
// through unchanged.
std::optional<core::FeatureSchema> parse_schema(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return core::FeatureSchema::deserialize(*text);
    } catch (const json::ReadError& e) {
        throw value_error(std::string("invalid feature_schema: ") + e.what());
    }
}

// Normalisation, schema reading, then the sparse columns and the schema attached, in that order.
core::FeatureMatrix finish_matrix(core::FeatureMatrix dense, SparseSetColumns sparse_sets,
                                  const std::optional<std::string>& feature_schema_json) {
    // Each column is normalized in place first; the schema text is read only after every column
    // has been processed.
    for (core::SparseSetRows& column : sparse_sets)
        core::normalize_sparse_set_column_in_place(column);
    std::optional<core::FeatureSchema> schema = parse_schema(feature_schema_json);
    core::FeatureMatrix matrix =
        core::FeatureMatrix::with_sparse_sets(std::move(dense), std::move(sparse_sets));
    // The schema is attached last, to the matrix that already holds the sparse columns.
    if (schema) matrix = core::FeatureMatrix::with_feature_schema(std::move(matrix), std::move(*schema));
    return matrix;
}

} // namespace

// The outer sequence is the list of columns, each converted as a list of rows; the checked size
// reserves the vector once.
SparseSetColumns to_sparse_set_columns(PyObject* object) {
    SparseSetColumns columns;
    columns.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* column) { columns.push_back(to_sparse_rows(column)); });
    return columns;
}

// Each column is read as 64-bit unsigned values, then copied element by element into size_t
// offsets.
SparseOffsetColumns to_offset_columns(PyObject* object) {
    SparseOffsetColumns columns;
    columns.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* column) {
        std::vector<std::uint64_t> values = to_u64s(column);
        columns.emplace_back(values.begin(), values.end());
    });
    return columns;
}

SparseIdColumns to_id_columns(PyObject* object) {
    SparseIdColumns columns;
    columns.reserve(static_cast<std::size_t>(checked_sequence_size(object)));
    for_each_item(object, [&](PyObject* column) { columns.push_back(to_u64s(column)); });
    return columns;
}

// Checks run in this order: empty X, then an empty first row, then every value must be finite.
// Only the first row's width is checked here.
core::FeatureMatrix rows_to_feature_matrix(std::vector<std::vector<double>> rows,
                                           std::optional<SparseSetColumns> sparse_sets,
                                           const std::optional<std::string>& feature_schema_json) {
    if (rows.empty()) throw PythonError::fixed(ExcClass::Value, "X must not be empty");
    if (rows.front().empty())
        throw PythonError::fixed(ExcClass::Value, "X rows must contain at least one feature");
    InterruptBudget budget;
    for (const std::vector<double>& row : rows) {
        // Each row costs one plus its length; for example, 1000 rows of 10 features spend 11000
        // units in total.
        budget.spend(1 + row.size());
        for (double v : row)
            if (!std::isfinite(v))
                throw PythonError::fixed(ExcClass::Value, "X must contain only finite values");
    }
    // rows is moved in here and must not be read after this line.
    core::FeatureMatrix dense = core::FeatureMatrix::from_rows(std::move(rows));
    return finish_matrix(std::move(dense), sparse_sets ? std::move(*sparse_sets) : SparseSetColumns{},
                         feature_schema_json);
}

core::FeatureMatrix array_to_feature_matrix(const ArrayRef& x, const SparseOffsetColumns& sparse_offsets,
                                            const SparseIdColumns& sparse_ids,
                                            const std::optional<std::string>& feature_schema_json) {
    const std::size_t rows = x.rows;
    // A C-ordered array is read in place: its reference in x outlives the matrix, and a large input is
    // never held twice.
    core::FeatureMatrix dense =
        x.c_contiguous ? core::FeatureMatrix::borrow_flat(
                             rows, x.cols, std::span<const double>(static_cast<const double*>(x.data),
                                                                   rows * x.cols))
                       : core::FeatureMatrix::from_flat(rows, x.cols, contiguous_values(x));
    // Columns pair by index: offsets column c describes sparse_ids column c.
    if (sparse_offsets.size() != sparse_ids.size())
        throw PythonError::fixed(ExcClass::Value,
                                 "sparse_offsets and sparse_ids must contain the same number of columns");
    SparseSetColumns columns;
    columns.reserve(sparse_offsets.size());
    for (std::size_t c = 0; c < sparse_offsets.size(); ++c) {
        const std::vector<std::size_t>& o = sparse_offsets[c];
        const std::vector<std::uint64_t>& d = sparse_ids[c];
        const std::string column = "sparse_offsets column " + std::to_string(c);
        // The size check comes first, so the reads of o[0] and o[rows] below are always in range.
        if (o.size() != rows + 1) throw value_error(column + " must have rows + 1 entries");
        if (o[0] != 0) throw value_error(column + " must start at 0");
        if (o[rows] != d.size()) throw value_error(column + " final offset must match sparse_ids length");
        // Each offset is compared with its predecessor, slice by slice. A decreasing pair would
        // otherwise give the assign below a reversed range.
        core::for_checked_slices(1, rows + 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k)
                if (o[k] < o[k - 1]) throw value_error(column + " must be non-decreasing");
        });
        core::SparseSetRows per_row(rows);
        InterruptBudget budget;
        for (std::size_t r = 0; r < rows; ++r) {
            // A row costs a fixed 16 plus its id count.
            budget.spend(16 + o[r + 1] - o[r]);
            // Copies ids [o[r], o[r+1]) into row r. For example, with rows 3 and offsets
            // [0,2,2,5], row 0 gets d[0] and d[1], row 1 gets none, and row 2 gets d[2], d[3] and
            // d[4], with d.size() equal to 5.
            per_row[r].assign(d.begin() + static_cast<std::ptrdiff_t>(o[r]),
                              d.begin() + static_cast<std::ptrdiff_t>(o[r + 1]));
        }
        columns.push_back(std::move(per_row));
    }
    // The array path always passes its columns, possibly none, to the same finish as the rows
    // path.
    return finish_matrix(std::move(dense), std::move(columns), feature_schema_json);
}

} // namespace zandrel::py
