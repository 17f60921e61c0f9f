/*
 * Builds and holds immutable feature matrices. Dense values arrive as rows, as a flat owned
 * buffer, or as a borrowed span, and each path runs the same shape and finiteness check.
 * Sparse-set columns are normalised, checked against the row count, and flattened into offsets and
 * ids. A schema is attached only after both schema checks pass. `data_` must always point at the
 * values in use, so every copy and move re-points it. Long loops spend an interrupt budget so they
 * can be cancelled.
 */
#include "core/data/matrix.h"

#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "core/data/checked_loops.h"
#include "core/error.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace zandrel::core {

// Example: rows {3,5}, {}, {7} give ids {3,5,7} and offsets {0,2,2,3}.
SparseSetColumn SparseSetColumn::from_rows(const SparseSetRows& rows) {
    SparseSetColumn column;
    std::size_t total = 0;
    // A first pass totals the ids so that `ids` is allocated once.
    for_checked_slices(0, rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            total += rows[i].size();
    });
    column.offsets.reserve(rows.size() + 1);
    column.ids.reserve(total);
    InterruptBudget budget;
    for (const auto& r : rows) {
        // The cost is one unit per row plus one per id copied.
        budget.spend(1 + r.size());
        column.ids.insert(column.ids.end(), r.begin(), r.end());
        // `offsets` already starts at 0, so pushing each row's end offset produces rows()+1
        // entries.
        column.offsets.push_back(column.ids.size());
    }
    return column;
}

namespace {

// What handling one row of a list of rows costs beside its values (an allocation made or let go).
constexpr std::uint64_t kRowWork = 16;

} // namespace

FeatureMatrix FeatureMatrix::from_rows(std::vector<std::vector<double>> rows) {
    if (rows.empty()) raise_invalid_input("dataset must contain at least one row");
    // The column count comes from the first row; every other row must match it.
    const std::size_t cols = rows.front().size();
    if (cols == 0) raise_invalid_input("dataset must contain at least one column");
    for_checked_slices(0, rows.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (rows[i].size() != cols) raise_invalid_input("all rows must have the same number of columns");
    });
    std::vector<double> values;
    values.reserve(rows.size() * cols);
    InterruptBudget budget;
    for (auto& row : rows) {
        budget.spend(kRowWork + cols); // each row is let go once copied
        values.insert(values.end(), row.begin(), row.end());
        // Each source row is freed right after it is copied, which keeps the peak memory near one
        // copy of the data.
        std::vector<double>().swap(row);
    }
    // `from_flat` checks the shape and finiteness again over the flat buffer.
    return from_flat(rows.size(), cols, std::move(values));
}

namespace {

void check_flat(std::size_t rows, std::size_t cols, std::span<const double> values) {
    if (rows == 0) raise_invalid_input("dataset must contain at least one row");
    if (cols == 0) raise_invalid_input("dataset must contain at least one column");
    std::size_t expected = 0;
    // An overflowing rows*cols is treated like a size mismatch. Example: 3x4 needs exactly 12
    // values.
    if (__builtin_mul_overflow(rows, cols, &expected) || expected != values.size()) {
        raise_invalid_input("matrix shape " + std::to_string(rows) + "x" + std::to_string(cols) +
                            " does not match " + std::to_string(values.size()) + " values");
    }
    for_checked_slices(0, values.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (!std::isfinite(values[i])) raise_invalid_input("dataset values must be finite");
    });
}

} // namespace

FeatureMatrix FeatureMatrix::from_flat(std::size_t rows, std::size_t cols, std::vector<double> values) {
    check_flat(rows, cols, values);
    FeatureMatrix matrix;
    matrix.values_ = std::move(values);
    // `data_` is set after the move so that it points into the matrix's own buffer.
    matrix.data_ = matrix.values_.data();
    matrix.rows_ = rows;
    matrix.cols_ = cols;
    return matrix;
}

FeatureMatrix FeatureMatrix::borrow_flat(std::size_t rows, std::size_t cols, std::span<const double> values) {
    check_flat(rows, cols, values);
    FeatureMatrix matrix;
    // `values_` stays empty; the matrix only points at the caller's values.
    matrix.data_ = values.data();
    matrix.borrowed_ = true;
    matrix.rows_ = rows;
    matrix.cols_ = cols;
    return matrix;
}

FeatureMatrix::FeatureMatrix(const FeatureMatrix& other)
    : values_(other.values_), sparse_sets_(other.sparse_sets_), feature_schema_(other.feature_schema_),
      rows_(other.rows_), cols_(other.cols_) {
    borrowed_ = other.borrowed_;
    // An owning copy must point at its own new buffer, not at the source's buffer. A borrowing
    // copy shares the borrowed pointer.
    data_ = borrowed_ ? other.data_ : values_.data();
}

FeatureMatrix::FeatureMatrix(FeatureMatrix&& other) noexcept
    : values_(std::move(other.values_)), sparse_sets_(std::move(other.sparse_sets_)),
      feature_schema_(std::move(other.feature_schema_)), rows_(other.rows_), cols_(other.cols_) {
    borrowed_ = other.borrowed_;
    data_ = borrowed_ ? other.data_ : values_.data();
}

FeatureMatrix& FeatureMatrix::operator=(const FeatureMatrix& other) {
    // Builds a full copy and then move-assigns it, so `data_` is re-pointed by the move path.
    if (this != &other) *this = FeatureMatrix(other);
    return *this;
}

FeatureMatrix& FeatureMatrix::operator=(FeatureMatrix&& other) noexcept {
    if (this == &other) return *this;
    values_ = std::move(other.values_);
    sparse_sets_ = std::move(other.sparse_sets_);
    feature_schema_ = std::move(other.feature_schema_);
    rows_ = other.rows_;
    cols_ = other.cols_;
    borrowed_ = other.borrowed_;
    // `data_` is recomputed from the new `values_` rather than copied, so it follows the moved
    // buffer.
    data_ = borrowed_ ? other.data_ : values_.data();
    return *this;
}

FeatureMatrix FeatureMatrix::with_sparse_sets(FeatureMatrix matrix, std::vector<SparseSetRows> columns) {
    // Normalising first means the flattened columns hold sorted, distinct ids.
    for (auto& column : columns)
        normalize_sparse_set_column_in_place(column);
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (columns[j].size() != matrix.rows_) {
            raise_invalid_input("sparse set column " + std::to_string(j) + " has " +
                                std::to_string(columns[j].size()) + " rows but dense matrix has " +
                                std::to_string(matrix.rows_) + " rows");
        }
    }
    std::vector<SparseSetColumn> flat;
    flat.reserve(columns.size());
    for (auto& column : columns) {
        flat.push_back(SparseSetColumn::from_rows(column));
        // Each source column is freed as soon as it is flattened.
        SparseSetRows().swap(column);
    }
    // An attached schema is re-checked against the new sparse-set count before anything is
    // replaced. If the check raises, the by-value matrix is dropped.
    if (matrix.feature_schema_) matrix.feature_schema_->validate_for_dataset(matrix.cols_, flat.size());
    matrix.sparse_sets_ = std::move(flat);
    return matrix;
}

FeatureMatrix FeatureMatrix::with_feature_schema(FeatureMatrix matrix, FeatureSchema schema) {
    // The schema's own consistency is checked before it is fitted to the matrix's dense and sparse
    // counts.
    schema.validate();
    schema.validate_for_dataset(matrix.cols_, matrix.sparse_sets_.size());
    matrix.feature_schema_ = std::move(schema);
    return matrix;
}

std::vector<double> FeatureMatrix::dense_row(std::size_t r, std::size_t begin, std::size_t end) const {
    // Nothing is bounds-checked, so `r` must be a valid row and `begin <= end <= cols()`.
    const double* base = data_ + r * cols_;
    return std::vector<double>(base + begin, base + end);
}

bool FeatureMatrix::sparse_set_contains_any(const SparseSetColumn& column, std::size_t row,
                                            std::span<const std::uint64_t> query) noexcept {
    // Rows past the column's end hold no ids.
    if (row >= column.rows()) return false;
    return sparse_set_row_contains_any(column.row(row), query);
}

bool sparse_set_row_contains_any(std::span<const std::uint64_t> set,
                                 std::span<const std::uint64_t> query) noexcept {
    // An unsorted list is searched linearly for each query id.
    if (!std::is_sorted(set.begin(), set.end())) {
        for (const std::uint64_t q : query) {
            if (std::find(set.begin(), set.end(), q) != set.end()) return true;
        }
        return false;
    }
    if (query.empty() || set.empty()) return false;
    // With a single id, scanning the query once is cheaper than a search for each query id.
    if (set.size() == 1) return std::find(query.begin(), query.end(), set.front()) != query.end();
    for (const std::uint64_t q : query) {
        // Sorted lists let each query id be found by binary search.
        if (std::binary_search(set.begin(), set.end(), q)) return true;
    }
    return false;
}

void normalize_sparse_set_column_in_place(SparseSetRows& column) {
    InterruptBudget budget;
    for (auto& ids : column) {
        // The cost counts the row plus four units per id, covering the sort and the dedup.
        budget.spend(1 + ids.size() * 4);
        // Lists of zero or one id are already sorted and distinct.
        if (ids.size() < 2) continue;
        checked_sort_distinct(ids); // one row's set may hold most of the ids
        // After sorting, repeats sit next to each other, so `unique` removes them all. Example:
        // {5,3,5} becomes {3,5}.
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
}

SparseSetRows normalize_sparse_set_column(SparseSetRows column) {
    normalize_sparse_set_column_in_place(column);
    return column;
}

} // namespace zandrel::core
