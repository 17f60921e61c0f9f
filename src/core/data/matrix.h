// The training and prediction input of every tree model: a dense row-major matrix of finite f64 values,
// optional sparse-set columns and an optional feature schema. Invariants kept by every constructor:
// rows >= 1, cols >= 1, values.size() == rows * cols, every value finite; every sparse-set column has one
// ascending, repeat-free id list per row (lists may be empty); an attached schema has passed both checks.
// A built matrix is never changed, so worker threads read it without locks. A matrix may borrow its dense
// values instead of owning them (a large input is then never copied); whoever borrows keeps the values alive
// and unchanged for the matrix's whole life, and copies of it borrow the same values.
#pragma once

#include "core/data/feature_schema.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zandrel::core {

// Per-row id lists as they arrive from callers.
using SparseSetRows = std::vector<std::vector<std::uint64_t>>;

// One sparse-set column held flat: row r owns ids[offsets[r] .. offsets[r + 1]).
struct SparseSetColumn {
    std::vector<std::size_t> offsets{0};
    std::vector<std::uint64_t> ids;

    std::size_t rows() const noexcept { return offsets.size() - 1; }
    std::span<const std::uint64_t> row(std::size_t r) const noexcept {
        return {ids.data() + offsets[r], offsets[r + 1] - offsets[r]};
    }
    static SparseSetColumn from_rows(const SparseSetRows& rows);
};

class FeatureMatrix {
public:
    static FeatureMatrix from_rows(std::vector<std::vector<double>> rows);
    static FeatureMatrix from_flat(std::size_t rows, std::size_t cols, std::vector<double> values);
    // The same checks as from_flat over values the caller owns (see above).
    static FeatureMatrix borrow_flat(std::size_t rows, std::size_t cols, std::span<const double> values);
    // Replaces the sparse-set columns (normalised first); an empty list removes them all.
    static FeatureMatrix with_sparse_sets(FeatureMatrix matrix, std::vector<SparseSetRows> columns);
    static FeatureMatrix with_feature_schema(FeatureMatrix matrix, FeatureSchema schema);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::span<const double> values() const noexcept { return {data_, rows_ * cols_}; }
    std::span<const double> row(std::size_t r) const noexcept { return {data_ + r * cols_, cols_}; }
    double at(std::size_t r, std::size_t c) const noexcept { return data_[r * cols_ + c]; }
    const std::vector<SparseSetColumn>& sparse_sets() const noexcept { return sparse_sets_; }
    const std::optional<FeatureSchema>& feature_schema() const noexcept { return feature_schema_; }
    // Dense features first, then one feature per sparse-set column.
    std::size_t feature_count() const noexcept { return cols_ + sparse_sets_.size(); }

    // A copy of the elements [begin, end) of row r; callers pass a range inside the row.
    std::vector<double> dense_row(std::size_t r, std::size_t begin, std::size_t end) const;

    // Membership test of sparse-set splits: does row `row` of `column` hold any id of `query`?
    static bool sparse_set_contains_any(const SparseSetColumn& column, std::size_t row,
                                        std::span<const std::uint64_t> query) noexcept;

    FeatureMatrix(const FeatureMatrix& other);
    FeatureMatrix(FeatureMatrix&& other) noexcept;
    FeatureMatrix& operator=(const FeatureMatrix& other);
    FeatureMatrix& operator=(FeatureMatrix&& other) noexcept;
    ~FeatureMatrix() = default;

private:
    FeatureMatrix() = default;

    std::vector<double> values_; // empty when borrowing
    const double* data_ = nullptr; // values_.data(), or the borrowed values
    bool borrowed_ = false;
    std::vector<SparseSetColumn> sparse_sets_;
    std::optional<FeatureSchema> feature_schema_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// The same test on one id list; an unsorted list is scanned, a sorted one searched by bisection.
bool sparse_set_row_contains_any(std::span<const std::uint64_t> set,
                                 std::span<const std::uint64_t> query) noexcept;

// Sorts every row's ids ascending and drops repeats, in place.
void normalize_sparse_set_column_in_place(SparseSetRows& column);
SparseSetRows normalize_sparse_set_column(SparseSetRows column);

} // namespace zandrel::core
